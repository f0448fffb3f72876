// The watchdog over every call a host, the engine, the panel or PnP makes into the system:
// each call is entered with its bound (5 s unless a longer wait is the system's own), and a
// call still running past its bound is a hang. The watchdog then prints the call, every call
// still open, and the stacks of every thread of the process (gdb attached from outside), and
// ends the process with exit_hang, without unwinding anything that may hold the hung lock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ovmchaos {

inline constexpr int exit_hang = 3;
inline constexpr uint32_t call_bound_ms = 5000;

class watchdog {
public:
    static watchdog &get();
    void start();
    void stop();

    uint64_t enter(const std::string &actor, const std::string &call, uint32_t bound_ms);
    void leave(uint64_t id);
    // A call that came back only because its own wait ran out, past its bound: reported as a
    // hang, as the watchdog reports a call that does not come back.
    [[noreturn]] void late(const std::string &actor, const std::string &call, uint32_t bound_ms);

private:
    struct open_call {
        std::string actor;
        std::string call;
        std::chrono::steady_clock::time_point since;
        uint32_t bound_ms = 0;
    };
    void run();
    [[noreturn]] void hang(const open_call &late);

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<uint64_t, open_call> m_open;
    uint64_t m_next = 1;
    bool m_stop = false;
    std::thread m_thread;
};

// Enters a call for the lifetime of the object.
class call_guard {
public:
    call_guard(const std::string &actor, const std::string &call, uint32_t bound_ms = call_bound_ms)
        : m_id(watchdog::get().enter(actor, call, bound_ms))
    {
    }
    ~call_guard() { watchdog::get().leave(m_id); }
    call_guard(const call_guard &) = delete;
    call_guard &operator=(const call_guard &) = delete;

private:
    uint64_t m_id;
};

// Prints the stacks of every thread of this process (gdb in batch mode, attached from a child).
void print_thread_stacks();

} // namespace ovmchaos
