// The watchdog's thread and its hang report.
#include "watchdog.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <platform/thread.h>
#include "chaos_log.h"

namespace ovmchaos {

// The instance is created on the heap and never deleted, so no destructor runs at process exit,
// even while the watchdog thread is still joinable.
watchdog &watchdog::get()
{
    static watchdog *dog = new watchdog;
    return *dog;
}

void watchdog::start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A second start while the thread runs does nothing; once stop has joined the thread, start
    // may launch a new one.
    if (m_thread.joinable()) {
        return;
    }
    m_stop = false;
    m_thread = std::thread([this] { run(); });
}

void watchdog::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    // Notifying wakes run at once instead of after its 200 ms wait, so stop does not sit out that
    // delay.
    m_changed.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

uint64_t watchdog::enter(const std::string &actor, const std::string &call, uint32_t bound_ms)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Ids count up from 1 and key the map, so the same actor and call may be open more than once
    // at a time.
    const uint64_t id = m_next++;
    m_open[id] = {actor, call, std::chrono::steady_clock::now(), bound_ms};
    return id;
}

void watchdog::leave(uint64_t id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_open.erase(id);
}

void watchdog::late(const std::string &actor, const std::string &call, uint32_t bound_ms)
{
    // The call is stamped with the current time and is never put in m_open, so the report's list
    // of open calls holds only the others.
    hang({actor, call, std::chrono::steady_clock::now(), bound_ms});
}

void watchdog::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_stop) {
        // Wakes every 200 ms or when notified, so a call with a 5000 ms bound is reported between
        // about 5000 and 5200 ms after it was entered.
        m_changed.wait_for(guard, std::chrono::milliseconds(200));
        const auto now = std::chrono::steady_clock::now();
        for (const auto &[id, call] : m_open) {
            if (now - call.since > std::chrono::milliseconds(call.bound_ms)) {
                // The entry is copied and the lock released because hang takes m_lock itself to
                // list the open calls; hang never returns, so the loop does not go on.
                const open_call late = call;
                guard.unlock();
                hang(late);
            }
        }
    }
}

void print_thread_stacks()
{
    // Flushing first keeps what was printed so far ahead of gdb's output on the same stream.
    std::fflush(stdout);
    // gdb attaches from a child of this process.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(getpid());
    const pid_t child = fork();
    if (child == 0) {
        dup2(STDOUT_FILENO, STDERR_FILENO);
        execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off", "-ex",
               "info threads", "-ex", "thread apply all bt 40", (char *)nullptr);
        std::printf("gdb could not be started: no thread stacks\n");
        // _exit leaves the parent's atexit handlers and copied stdio buffers untouched in the
        // child.
        _exit(127);
    }
    if (child > 0) {
        int status = 0;
        waitpid(child, &status, 0);
    }
    std::fflush(stdout);
}

void watchdog::hang(const open_call &late)
{
    const auto now = std::chrono::steady_clock::now();
    chaos_log::get().broke("HANG: %s: %s has not returned after %u ms", late.actor.c_str(), late.call.c_str(),
                           late.bound_ms);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::printf("calls still open:\n");
        for (const auto &[id, call] : m_open) {
            std::printf("  %s: %s, for %lld ms\n", call.actor.c_str(), call.call.c_str(),
                        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(now - call.since).count());
        }
    }
    std::printf("threads of the machine still running: %u\n", (unsigned)platform::thread_running_count());
    std::printf("thread stacks:\n");
    print_thread_stacks();
    std::printf("verdict: hang\n");
    std::fflush(stdout);
    // _exit skips destructors and unwinding, which could block on a lock the hung call still
    // holds.
    _exit(exit_hang);
}

} // namespace ovmchaos
