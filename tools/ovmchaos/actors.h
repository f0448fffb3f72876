// The actors of a scenario, each on its own thread, running the steps the schedule posts to it
// in order while the others run theirs: an ASIO host of either stack (streaming, misbehaving
// from its callbacks and from a second thread, killed), the audio engine on a stack's pins,
// the control-panel program, and a client of the device channel that is not the ASIO driver.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <ntdef.h>
#include <sim/asio_host.h>
#include <sim/audio_engine.h>
#include "rig.h"
#include "standard_panel.h"

namespace ovmchaos {

// Starts a host and waits for it to stream or fail, within the bound of a call; a start still
// under way past it is a hang. True when the host streams.
bool start_host_within_bound(sim::asio_host &host, const std::string &actor, const std::string &call);
// Stops a host (stop, disposeBuffers, Release) within the stream thread's 10 s and a margin; a
// stop still under way past it is a hang.
void stop_host_within_bound(sim::asio_host &host, const std::string &actor, const std::string &call);

// The driver's stop joins its stream thread with a time-out of 10 s, the driver's own design:
// a call that waits for it (the stop, a host's answer to a reset) gets that and 2 s.
inline constexpr uint32_t driver_stop_bound_ms = 10000 + 2000;

// An actor's step is several calls, each bound by itself; the step as a whole is bound by the
// longest: a host's stop (the driver's 10 s join of its stream thread) and its start again.
extern const uint32_t actor_step_bound_ms;

class actor {
public:
    actor(std::string name, rig &machine_rig);
    virtual ~actor();
    actor(const actor &) = delete;
    actor &operator=(const actor &) = delete;

    const std::string &name() const { return m_name; }
    void post(std::function<void()> step);
    // Runs what is queued, then ends the thread.
    void finish();
    // Waits until every posted step has run, each within actor_step_bound_ms (a step still
    // under way past it is a hang); false when one ran out of that time.
    bool drain();

protected:
    // Between steps, every 50 ms.
    virtual void idle() {}
    std::string m_name;
    rig &m_rig;

private:
    void run();
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_steps;
    bool m_busy = false;
    uint64_t m_done = 0; // steps and idle passes ended
    bool m_finish = false;
    std::thread m_thread;
};

// What a host does from inside its next callback.
enum class callback_call { none, slow, stop, dispose, release, set_rate, latencies, channel_info, control_panel };
const char *callback_call_name(callback_call call);
// Its short name in the coverage ("stop", "channel-info").
const char *callback_call_key(callback_call call);

class asio_actor final : public actor {
public:
    asio_actor(rig &machine_rig, stack_kind stack);
    ~asio_actor() override;

    stack_kind stack() const { return m_stack; }
    // The steps. Each but arm answers whether it took effect (a host to act on, a start that
    // streams), for the coverage of what was played.
    bool start_host(bool reload_on_reset);
    bool stop_host();
    bool kill_host();
    // The next buffer switch (in_message false) or asioMessage calls this.
    void arm(callback_call call, bool in_message, uint32_t slow_ms, double rate);
    bool beside(uint32_t ms);                // a second host thread calls the driver meanwhile
    bool host_rate(double rate);             // setSampleRate from the host
    bool host_panel();                       // controlPanel on the host's thread

    std::shared_ptr<sim::asio_host> host() const;
    // After the schedule: a running host must hear its stream go on, or have been told why
    // not. Notes a broken invariant otherwise.
    void check_not_silent();
    // A host asked for a reset whose restart failed while a device of its stack stayed up
    // lost its user's session: a broken invariant, noted once per host.
    void check_restart_after_reset();

protected:
    void idle() override;

private:
    bool on_callback(IASIO *driver, int32_t message);
    // Judges the gaps heard so far and takes the host away (null when there is none).
    std::shared_ptr<sim::asio_host> take_host();
    // While the schedule runs: every gap a running host hears in its own signal must be
    // explained by what it was told (a reset request, resync, buffer-size or latency change, a
    // rate change, a drop-out it counted), by its own doing, or by a disturbance of its stack
    // that no driver can tell it of. final judges the last ones without waiting for a late
    // message.
    void check_gaps(bool final);
    // The host's own calls that may make a gap (a rate, the control panel, a slow callback).
    void own_action(int64_t from, int64_t to);
    // While the schedule runs: a running host's buffer switches must not stop for longer than
    // a bound of machine time unless it was told why since its last switch.
    void check_switches_go_on();
    stack_kind m_stack;
    mutable std::mutex m_host_lock;
    std::shared_ptr<sim::asio_host> m_host;
    std::atomic<int> m_armed{0};
    std::atomic<bool> m_armed_in_message{false};
    std::atomic<uint32_t> m_slow_ms{0};
    std::atomic<double> m_armed_rate{48000};
    std::atomic<bool> m_self_stopped{false}; // the host stopped its own stream from a callback
    int64_t m_silence_reported = -1;          // the last switch a silence was reported after
    std::mutex m_gap_lock;                      // check_gaps runs on the actor's and the scenario's thread
    uint64_t m_host_generation = 0;             // under m_host_lock: hosts started so far
    uint64_t m_followed = 0;                    // the generation whose gaps m_gaps_seen counts
    uint64_t m_gaps_seen = 0;
    int64_t m_last_gap_time = -1;               // machine time of the last gap judged, -1 for none
    std::atomic<int64_t> m_own_from{-1};        // the last own action's span, machine time
    std::atomic<int64_t> m_own_to{-1};
    std::atomic<const void *> m_restart_reported{nullptr}; // the host whose failed restart was noted
    // The watchdog's entries of the host's own steps under way: a killed host's thread stops
    // inside its step and never leaves it, so the kill leaves them for it.
    std::mutex m_steps_lock;
    std::set<uint64_t> m_open_steps;
};

// What a pin did in one run.
struct pin_figures {
    bool opened = false;
    NTSTATUS status = STATUS_UNSUCCESSFUL; // RUN's answer
    uint64_t rounds = 0;                   // notifications handled, or rounds of requests
    uint64_t failed = 0;                   // notification waits that timed out, or failed rounds
    uint64_t frames = 0;                   // frames the pin moved
    uint32_t rate = 0;                     // the pin's format's rate
    double measured_rate = 0;              // frames per second of machine time; 0 for a run too short
};

class engine_actor final : public actor {
public:
    engine_actor(rig &machine_rig, stack_kind stack);
    // Opens a pin of a started device of the stack in a format, runs it for ms, stops and
    // closes it.
    void play(uint32_t ms, bool capture, uint32_t rate, uint32_t bits, uint32_t pick);
    // The same on one device; true when the pin ran, moved audio and its position moved at its
    // format's rate.
    bool play_on(const device_view &device, uint32_t ms, bool capture, uint32_t rate, uint32_t bits,
                 pin_figures *figures = nullptr);
    // Runs a pin for half of ms, stops it and gives it a new format as the engine does, and runs
    // it again for the other half: the audio must move at the rate of the format the pin holds.
    void change_format(uint32_t ms, bool capture, uint32_t rate, uint32_t bits, uint32_t new_rate, uint32_t new_bits,
                       uint32_t pick);
    // A run whose rate is measured off its format's breaks the invariant (after the schedule,
    // when no fault or power event bends the machine's time); otherwise it is noted.
    void rate_breaks(bool breaks) { m_rate_breaks = breaks; }

private:
    pin_figures play_wavert(const device_view &device, uint32_t ms, bool capture, uint32_t rate, uint32_t bits);
    pin_figures play_wavecyclic(const device_view &device, uint32_t ms, bool capture, uint32_t rate, uint32_t bits);
    NTSTATUS open_wavecyclic(const device_view &device, bool capture, uint32_t rate, uint32_t bits,
                             std::unique_ptr<sim::wavert_filter> *filter, std::unique_ptr<sim::wavecyclic_pin> *pin,
                             const char **step);
    void change_wavert_format(const device_view &device, uint32_t ms, bool capture, uint32_t bits, uint32_t new_bits);
    void change_wavecyclic_format(const device_view &device, uint32_t ms, bool capture, uint32_t rate, uint32_t bits,
                                  uint32_t new_rate, uint32_t new_bits);
    // Notes a stream of the schedule that ran, and the actor with it, as played.
    void played_stream(const std::string &kind) const;
    // Notes a run; a rate measured off the format's breaks the invariant.
    void note_run(const device_view &device, const char *what, bool capture, uint32_t bits,
                  const pin_figures &figures);
    stack_kind m_stack;
    bool m_rate_breaks = false;
};

class panel_actor final : public actor {
public:
    // The hosts of the asynchronous and of the standard stack, either null when the scenario
    // has none.
    panel_actor(rig &machine_rig, asio_actor *async_host, asio_actor *standard_host);
    // Through the asynchronous host's controlPanel: the user changes the buffer-size index or
    // the rate.
    void change(bool rate, uint32_t value);
    // The asynchronous stack's control-panel program started on its own (from the Control
    // Panel, as a process apart from any host): the user picks another device in its list,
    // then, when they are enabled, a buffer-size index and a rate, and closes it; it stays open
    // open_ms longer, half before the first click and half after, while the schedule goes on.
    // While a host holds the driver the panel moves only its selection.
    void choose_device(uint32_t pick, uint32_t buffer_index, uint32_t rate_pick, uint32_t open_ms);
    // The standard stack's control-panel program: it writes a buffer size, a rate or another
    // device and signals the driver, which asks its host for a reset.
    void standard_change(standard_setting what, uint32_t value);

private:
    asio_actor *m_host;
    asio_actor *m_standard_host;
};

class channel_actor final : public actor {
public:
    explicit channel_actor(rig &machine_rig);
    // Discovery, open, acquire, rate, ping, latencies, release, close.
    void session(uint32_t pick, uint32_t rate);
};

} // namespace ovmchaos
