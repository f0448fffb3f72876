// The actors' threads and the ASIO host actor.
#include "actors.h"
#include <windows.h>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <platform/clock.h>
#include "AsioDriverIds.h"
#include "chaos_log.h"
#include "package_install.h"
#include "watchdog.h"

namespace ovmchaos {

namespace {

// A host's start (create, init, buffers, start) is bound as one call. A host's stop is the
// driver's stop (driver_stop_bound_ms), disposeBuffers and Release, each watched by itself
// (watch_step), and the whole within the sum of their bounds.
constexpr uint32_t host_start_bound_ms = call_bound_ms;
constexpr uint32_t host_stop_bound_ms = driver_stop_bound_ms + 2 * call_bound_ms;
// The host's own waits outlast their bounds, so that the watchdog reports a late start or
// stop with every thread's stack before the wait gives up.
constexpr uint32_t host_wait_margin_ms = 2000;
// Killing a host ends its threads where they stand; the host's teardown waits for that.
constexpr uint32_t host_kill_bound_ms = call_bound_ms;
constexpr size_t host_capture_frames = 2 * 48000;
// After the schedule, a running host must hear a buffer switch within this time.
constexpr uint32_t silence_limit_ms = 3000;
// While the schedule runs, a running host's buffer switches may stop this long (machine time)
// without a word; a slow callback of the host itself lasts at most 500 ms.
constexpr int64_t silence_during_ms = 1000;

bool is_switch(const sim::asio_callback_record &r)
{
    return r.kind == sim::asio_callback_kind::buffer_switch || r.kind == sim::asio_callback_kind::buffer_switch_time_info;
}

// A message that tells the host its stream stops or changes: a reset request, a new buffer
// size.
bool tells_of_a_stop(const sim::asio_callback_record &r)
{
    return r.kind == sim::asio_callback_kind::asio_message &&
           (r.index == kAsioResetRequest || r.index == kAsioBufferSizeChange);
}

// A resync tells the host its stream skipped and goes on: it explains the gap it comes with,
// never buffer switches that stop after it.
bool is_resync(const sim::asio_callback_record &r)
{
    return r.kind == sim::asio_callback_kind::asio_message && r.index == kAsioResyncRequest;
}

} // namespace

const uint32_t actor_step_bound_ms = host_stop_bound_ms + host_start_bound_ms;

bool start_host_within_bound(sim::asio_host &host, const std::string &actor, const std::string &call)
{
    bool started;
    {
        const call_guard guard(actor, call, host_start_bound_ms);
        started = host.start(host_start_bound_ms + host_wait_margin_ms);
    }
    if (!started && host.state() == sim::asio_host_state::starting) {
        watchdog::get().late(actor, call, host_start_bound_ms);
    }
    return started;
}

void stop_host_within_bound(sim::asio_host &host, const std::string &actor, const std::string &call)
{
    bool stopped;
    {
        const call_guard guard(actor, call, host_stop_bound_ms);
        stopped = host.stop(host_stop_bound_ms + host_wait_margin_ms);
    }
    if (!stopped) {
        watchdog::get().late(actor, call, host_stop_bound_ms);
    }
}

actor::actor(std::string name, rig &machine_rig) : m_name(std::move(name)), m_rig(machine_rig)
{
    m_thread = std::thread([this] { run(); });
}

actor::~actor() { finish(); }

void actor::post(std::function<void()> step)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_steps.push_back(std::move(step));
    }
    m_changed.notify_all();
}

void actor::finish()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_finish = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool actor::drain()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_steps.empty() || m_busy) {
        const uint64_t done = m_done;
        const call_guard call(m_name, "the step under way", actor_step_bound_ms);
        if (!m_changed.wait_for(guard, std::chrono::milliseconds(actor_step_bound_ms + host_wait_margin_ms),
                                [this, done] { return (m_steps.empty() && !m_busy) || m_done != done; })) {
            return false;
        }
    }
    return true;
}

void actor::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait_for(guard, std::chrono::milliseconds(50), [this] { return m_finish || !m_steps.empty(); });
        if (m_steps.empty()) {
            if (m_finish) {
                break;
            }
            m_busy = true;
            guard.unlock();
            idle();
            guard.lock();
            m_busy = false;
            ++m_done;
            m_changed.notify_all();
            continue;
        }
        std::function<void()> step = std::move(m_steps.front());
        m_steps.pop_front();
        m_busy = true;
        guard.unlock();
        step();
        guard.lock();
        m_busy = false;
        ++m_done;
        m_changed.notify_all();
    }
}

const char *callback_call_name(callback_call call)
{
    switch (call) {
    case callback_call::none: return "nothing";
    case callback_call::slow: return "a slow return";
    case callback_call::stop: return "stop";
    case callback_call::dispose: return "stop and disposeBuffers";
    case callback_call::release: return "Release";
    case callback_call::set_rate: return "setSampleRate";
    case callback_call::latencies: return "getLatencies";
    case callback_call::channel_info: return "getChannelInfo";
    case callback_call::control_panel: return "controlPanel";
    }
    return "?";
}

const char *callback_call_key(callback_call call)
{
    static const char *const keys[] = {"none",     "slow",      "stop",         "dispose",      "release",
                                       "set-rate", "latencies", "channel-info", "control-panel"};
    const auto index = (size_t)call;
    return index < std::size(keys) ? keys[index] : "?";
}

asio_actor::asio_actor(rig &machine_rig, stack_kind stack)
    : actor(std::string(stack_name(stack)) + " ASIO host", machine_rig), m_stack(stack)
{
}

asio_actor::~asio_actor()
{
    finish();
    std::shared_ptr<sim::asio_host> host;
    {
        std::lock_guard<std::mutex> guard(m_host_lock);
        host = std::move(m_host);
    }
    if (host != nullptr) {
        stop_host_within_bound(*host, m_name, "stop at the end");
    }
}

std::shared_ptr<sim::asio_host> asio_actor::host() const
{
    std::lock_guard<std::mutex> guard(m_host_lock);
    return m_host;
}

bool asio_actor::start_host(bool reload_on_reset)
{
    if (host() != nullptr) {
        stop_host();
    }
    sim::asio_host_options options;
    options.driver = m_stack == stack_kind::async ? std::wstring(QEL_ASIO_DRIVER_NAME)
                                                  : std::wstring(ovmrun::standard_asio_driver_name);
    options.wow64_32 = m_stack == stack_kind::standard;
    options.reload_on_reset = reload_on_reset;
    options.capture_frames = host_capture_frames;
    options.image_name = m_stack == stack_kind::async ? L"chaoshost.exe" : L"chaoshost32.exe";
    options.in_callback = [this](IASIO *driver, int32_t message) { return on_callback(driver, message); };
    // The host's own steps, its answer to a reset and a release inside a callback among them,
    // each within its bound; only the driver's stop may wait for its stream thread.
    options.watch_step = [this](const char *step) -> std::shared_ptr<void> {
        const std::string name = step;
        const uint64_t id = watchdog::get().enter(m_name, "the host's own step: " + name,
                                                  name == "stop" ? driver_stop_bound_ms : call_bound_ms);
        {
            std::lock_guard<std::mutex> guard(m_steps_lock);
            m_open_steps.insert(id);
        }
        return std::shared_ptr<void>(nullptr, [this, id](void *) {
            std::lock_guard<std::mutex> guard(m_steps_lock);
            if (m_open_steps.erase(id) != 0) {
                watchdog::get().leave(id);
            }
        });
    };
    auto host = std::make_shared<sim::asio_host>(options);
    m_self_stopped = false;
    // A call armed for the next callback stays armed for the new host: a host restarted right
    // after the arming would otherwise never make it.
    const bool started = start_host_within_bound(*host, m_name, "start (create, init, buffers, start)");
    chaos_log::get().note("%s started%s: %s", m_name.c_str(), reload_on_reset ? " (reloads on reset)" : "",
                          started ? "streaming" : ("refused: " + host->error()).c_str());
    if (started) {
        chaos_log::get().played("actor:" + std::string(stack_name(m_stack)) + "-host");
    }
    std::lock_guard<std::mutex> guard(m_host_lock);
    m_host = std::move(host);
    ++m_host_generation;
    return started;
}

std::shared_ptr<sim::asio_host> asio_actor::take_host()
{
    // The gaps heard until now are judged before the host goes with them.
    check_gaps(true);
    std::lock_guard<std::mutex> guard(m_host_lock);
    return std::move(m_host);
}

bool asio_actor::stop_host()
{
    const std::shared_ptr<sim::asio_host> host = take_host();
    if (host == nullptr) {
        return false;
    }
    stop_host_within_bound(*host, m_name, "stop (stop, disposeBuffers, Release)");
    chaos_log::get().note("%s stopped after %llu buffer switches, %llu drop-outs, %llu resets", m_name.c_str(),
                          (unsigned long long)host->buffer_switches(), (unsigned long long)host->drop_outs(),
                          (unsigned long long)host->resets());
    return true;
}

bool asio_actor::kill_host()
{
    const std::shared_ptr<sim::asio_host> host = take_host();
    if (host == nullptr) {
        return false;
    }
    {
        const call_guard call(m_name, "killed mid-stream", host_kill_bound_ms);
        host->kill();
    }
    {
        std::lock_guard<std::mutex> guard(m_steps_lock);
        for (const uint64_t id : m_open_steps) {
            watchdog::get().leave(id);
        }
        m_open_steps.clear();
    }
    chaos_log::get().note("%s killed mid-stream after %llu buffer switches", m_name.c_str(),
                          (unsigned long long)host->buffer_switches());
    return true;
}

void asio_actor::arm(callback_call call, bool in_message, uint32_t slow_ms, double rate)
{
    m_slow_ms = slow_ms;
    m_armed_rate = rate;
    m_armed_in_message = in_message;
    m_armed = (int)call;
    chaos_log::get().note("%s: its next %s calls %s", m_name.c_str(), in_message ? "asioMessage" : "bufferSwitch",
                          callback_call_name(call));
}

bool asio_actor::on_callback(IASIO *driver, int32_t message)
{
    const bool in_message = message >= 0;
    // Messages the driver sends while the host's own thread is inside one of its calls (the
    // questions at createBuffers) are not where a host acts; a reset request or a latency
    // change comes from the driver's threads.
    if (in_message && message != kAsioResetRequest && message != kAsioLatenciesChanged &&
        message != kAsioBufferSizeChange && message != kAsioResyncRequest) {
        return false;
    }
    if (in_message != m_armed_in_message.load()) {
        return false;
    }
    const auto call = (callback_call)m_armed.exchange(0);
    if (call == callback_call::none) {
        return false;
    }
    const std::string where = in_message ? "asioMessage" : "bufferSwitch";
    const std::string stack = std::string("/") + stack_name(m_stack);
    chaos_log::get().played(std::string("in-callback:") + callback_call_key(call) + stack);
    chaos_log::get().played((in_message ? "host-in-message" : "host-in-callback") + stack);
    const call_guard guard(m_name, callback_call_name(call) + std::string(" inside ") + where);
    const int64_t began = platform::clock_now();
    struct own_span {
        asio_actor *self;
        int64_t began;
        bool counts;
        ~own_span()
        {
            if (counts) {
                self->own_action(began, platform::clock_now());
            }
        }
    } span{this, began, call == callback_call::slow || call == callback_call::set_rate ||
                            call == callback_call::control_panel};
    switch (call) {
    case callback_call::slow:
        Sleep(m_slow_ms);
        break;
    case callback_call::stop:
        driver->stop();
        m_self_stopped = true;
        break;
    case callback_call::dispose:
        driver->stop();
        driver->disposeBuffers();
        m_self_stopped = true;
        break;
    case callback_call::release:
        m_self_stopped = true;
        return true;
    case callback_call::set_rate:
        driver->setSampleRate(m_armed_rate.load());
        break;
    case callback_call::latencies: {
        long in = 0, out = 0;
        int32_t in32 = 0, out32 = 0;
        driver->getLatencies(&in32, &out32);
        (void)in;
        (void)out;
        break;
    }
    case callback_call::channel_info: {
        ASIOChannelInfo info{};
        info.channel = 0;
        info.isInput = ASIOTrue;
        driver->getChannelInfo(&info);
        break;
    }
    case callback_call::control_panel:
        driver->controlPanel();
        break;
    case callback_call::none:
        break;
    }
    return false;
}

bool asio_actor::beside(uint32_t ms)
{
    const std::shared_ptr<sim::asio_host> host = this->host();
    if (host == nullptr) {
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint64_t calls = 0;
    bool held_any = false; // a call reached the driver
    std::thread second([&] {
        while (std::chrono::steady_clock::now() < until) {
            const call_guard call(m_name, "second thread: getLatencies, getChannelInfo, getSamplePosition");
            const bool held = host->call_beside([](IASIO *driver) {
                int32_t in = 0, out = 0;
                driver->getLatencies(&in, &out);
                ASIOChannelInfo info{};
                info.isInput = ASIOFalse;
                driver->getChannelInfo(&info);
                ASIOSamples position{};
                ASIOTimeStamp stamp{};
                driver->getSamplePosition(&position, &stamp);
                ASIOSampleRate rate = 0;
                driver->getSampleRate(&rate);
            });
            ++calls;
            if (!held) {
                break;
            }
            held_any = true;
            Sleep(5);
        }
    });
    second.join();
    chaos_log::get().note("%s: a second thread called the driver %llu times", m_name.c_str(), (unsigned long long)calls);
    return held_any;
}

bool asio_actor::host_rate(double rate)
{
    const std::shared_ptr<sim::asio_host> host = this->host();
    if (host == nullptr) {
        return false;
    }
    ASIOError result = ASE_NotPresent;
    bool held;
    const int64_t began = platform::clock_now();
    {
        const call_guard call(m_name, "setSampleRate " + std::to_string((int)rate));
        held = host->call_beside([&](IASIO *driver) { result = driver->setSampleRate(rate); });
    }
    own_action(began, platform::clock_now());
    chaos_log::get().note("%s: setSampleRate(%d) answered %d", m_name.c_str(), (int)rate, (int)result);
    return held;
}

bool asio_actor::host_panel()
{
    const std::shared_ptr<sim::asio_host> host = this->host();
    if (host == nullptr) {
        return false;
    }
    ASIOError result = ASE_OK;
    bool answered;
    const int64_t began = platform::clock_now();
    {
        const call_guard call(m_name, "controlPanel on the host's thread");
        answered = host->open_control_panel(call_bound_ms, &result);
    }
    own_action(began, platform::clock_now());
    chaos_log::get().note("%s: controlPanel %s %d", m_name.c_str(), answered ? "answered" : "not called:", (int)result);
    return answered;
}

void asio_actor::check_switches_go_on()
{
    const std::shared_ptr<sim::asio_host> host = this->host();
    if (host == nullptr || host->state() != sim::asio_host_state::running || m_self_stopped ||
        host->released_in_callback()) {
        return;
    }
    const std::vector<sim::asio_session_record> sessions = host->sessions();
    if (sessions.empty()) {
        return;
    }
    // The silence runs from the last switch of the current buffer session, or from its start.
    const int64_t session_start = sessions.back().time;
    int64_t since = session_start;
    const std::vector<sim::asio_callback_record> records = host->records();
    int64_t resynced = 0;
    for (auto it = records.rbegin(); it != records.rend() && it->time >= session_start; ++it) {
        if (is_switch(*it)) {
            since = it->time;
            break;
        }
        if (tells_of_a_stop(*it)) {
            return;
        }
        resynced = is_resync(*it) ? std::max(resynced, it->time) : resynced;
    }
    // A resync says the stream skipped and goes on: the silence counts from it.
    since = std::max(since, resynced);
    // While the machine sleeps no program runs, and a host hears nothing: the silence counts
    // from the resume.
    int64_t resumed = 0;
    if (m_rig.powered_down(&resumed)) {
        return;
    }
    since = std::max(since, resumed);
    const int64_t now = platform::clock_now();
    if (now - since <= silence_during_ms * 10000 || since == m_silence_reported) {
        return;
    }
    m_silence_reported = since;
    chaos_log::get().broke("audio lost in silence: %s heard no buffer switch for %lld ms of machine time after "
                           "%llu switches (the last at %lld ms, its buffer session started at %lld ms), and got no "
                           "reset request, error or drop-out for it",
                           m_name.c_str(), (long long)((now - since) / 10000),
                           (unsigned long long)host->buffer_switches(), (long long)(since / 10000),
                           (long long)(session_start / 10000));
}

void asio_actor::own_action(int64_t from, int64_t to)
{
    m_own_from = from;
    m_own_to = to;
}

void asio_actor::check_gaps(bool final)
{
    std::shared_ptr<sim::asio_host> host;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(m_host_lock);
        host = m_host;
        generation = m_host_generation;
    }
    if (host == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> guard(m_gap_lock);
    if (generation != m_followed) {
        m_followed = generation;
        m_gaps_seen = 0;
        m_last_gap_time = -1;
    }
    if (host->input_gap_count() == m_gaps_seen) {
        return;
    }
    const std::vector<sim::asio_input_gap> gaps = host->input_gaps(m_gaps_seen);
    const std::vector<sim::asio_callback_record> records = host->records();
    const std::vector<sim::asio_session_record> sessions = host->sessions();
    const double rate = std::max(1.0, host->sample_rate());
    const int64_t period = (int64_t)(host->buffer_size() * 1e7 / rate);
    // A gap comes back to the input a round trip after what made it: the path's latencies,
    // a few buffers of the host and the device, and a margin for the bus's frames.
    const int64_t window = (int64_t)((host->input_latency() + host->output_latency()) * 1e7 / rate) + 3 * period +
                           50 * platform::ticks_per_ms;
    // A message that explains a gap may come a little after the gap is heard.
    const int64_t grace = 200 * platform::ticks_per_ms;
    const int64_t now = platform::clock_now();
    // The host keeps its last gaps only: those it no longer keeps were heard between the last
    // one judged and the first one kept, and are judged with it over that whole span.
    uint64_t dropped = !gaps.empty() && gaps.front().sequence > m_gaps_seen ? gaps.front().sequence - m_gaps_seen : 0;
    for (const sim::asio_input_gap &gap : gaps) {
        if (!final && now - gap.time < grace + window) {
            break;
        }
        const uint64_t dropped_before = dropped;
        const int64_t from = (dropped_before != 0 && m_last_gap_time >= 0 ? std::min(m_last_gap_time, gap.time) : gap.time) -
                             window;
        dropped = 0;
        m_gaps_seen = gap.sequence + 1;
        m_last_gap_time = gap.time;
        // What the host heard first in a buffer session is not continuous with what it heard
        // before: the session began with a start or with its answer to a reset request, and
        // the device may still hold the audio of the last one.
        int64_t session_start = -1;
        for (const sim::asio_session_record &session : sessions) {
            if (session.time <= gap.time) {
                session_start = session.time;
            }
        }
        if (session_start >= 0 && (gap.time - session_start <= window || (dropped_before != 0 && session_start >= from))) {
            continue;
        }
        bool told = gap.last_drop_out >= from;
        for (auto it = records.rbegin(); it != records.rend() && !told; ++it) {
            if (it->time > gap.time + grace) {
                continue;
            }
            if (it->time < from) {
                break;
            }
            // A resync explains the gap it comes with, not silence after it.
            told = tells_of_a_stop(*it) || is_resync(*it) ||
                   it->kind == sim::asio_callback_kind::sample_rate_did_change ||
                   (it->kind == sim::asio_callback_kind::asio_message && it->index == kAsioLatenciesChanged);
        }
        const int64_t own_from = m_own_from, own_to = m_own_to;
        told = told || (own_from >= 0 && own_from <= gap.time && own_to + window >= gap.time);
        if (told || !m_rig.disturbance_between(m_stack, -1, from, gap.time).empty()) {
            continue;
        }
        chaos_log::get().broke("audio lost in silence: %s heard %s on input %d at buffer switch %llu (%lld ms, frame "
                               "%d of the buffer; expected %08x, heard %08x%s%s), and got no reset request, resync, "
                               "rate or latency change or drop-out for it (its last drop-out %s, its buffer session "
                               "began at %lld ms; %d frames of %.0f Hz)",
                               m_name.c_str(), sim::asio_gap_name(gap.kind), (int)gap.input,
                               (unsigned long long)gap.switch_number, (long long)(gap.time / platform::ticks_per_ms),
                               (int)gap.offset, (unsigned)gap.expected, (unsigned)gap.heard,
                               gap.frames != 0 ? (", for " + std::to_string(gap.frames) + " frames").c_str() : "",
                               dropped_before != 0
                                   ? ("; " + std::to_string(dropped_before) + " gaps before it since " +
                                      std::to_string(from / platform::ticks_per_ms) + " ms no longer kept")
                                         .c_str()
                                   : "",
                               gap.last_drop_out >= 0
                                   ? ("at " + std::to_string(gap.last_drop_out / platform::ticks_per_ms) + " ms").c_str()
                                   : "none",
                               (long long)(session_start / platform::ticks_per_ms), (int)host->buffer_size(), rate);
    }
}

void asio_actor::check_restart_after_reset()
{
    // A device of the stack that left or started this long before the reset request may be
    // what the request came from.
    constexpr int64_t settle_window = 500 * platform::ticks_per_ms;
    // The standard stack only for now: the asynchronous driver refuses a start after the reset
    // that another client of its device channel brings, which is looked into apart.
    const std::shared_ptr<sim::asio_host> host = this->host();
    if (m_stack != stack_kind::standard || host == nullptr || host->state() != sim::asio_host_state::failed ||
        host->sessions().empty() || m_restart_reported.load() == host.get()) {
        return;
    }
    // The host streamed, was asked for a reset, and failed to stream again: the driver's fault
    // when the device had started before the request and was up all through the answer (not
    // while it went, came or slept) and no injected fault was pending.
    const int64_t restarted = host->restarted_at();
    const std::vector<sim::asio_callback_record> records = host->records();
    const auto asked = std::find_if(records.rbegin(), records.rend(), [restarted](const sim::asio_callback_record &r) {
        return r.kind == sim::asio_callback_kind::asio_message && r.index == kAsioResetRequest && r.time <= restarted;
    });
    int64_t resumed = 0;
    if (restarted == 0 || asked == records.rend() || m_rig.powered_down(&resumed) || resumed >= asked->time ||
        !m_rig.stack_up_since(m_stack, restarted, asked->time) || m_rig.fault_pending_at(restarted) ||
        !m_rig.stack_settled(m_stack, asked->time - settle_window, restarted)) {
        return;
    }
    m_restart_reported = host.get();
    chaos_log::get().broke("%s was asked for a reset at %lld ms and its restart from %lld ms failed (%s) while its "
                           "device was present and started: it stays silent",
                           m_name.c_str(), (long long)(asked->time / 10000), (long long)(restarted / 10000),
                           host->error().c_str());
}

void asio_actor::idle()
{
    check_switches_go_on();
    check_gaps(false);
    check_restart_after_reset();
    // A host that stopped its own stream from a callback knows it: it closes the driver and
    // opens it again.
    if (m_self_stopped.exchange(false)) {
        chaos_log::get().note("%s stopped its own stream from a callback; it closes and opens the driver again",
                              m_name.c_str());
        start_host(false);
    }
}

void asio_actor::check_not_silent()
{
    check_gaps(true);
    const std::shared_ptr<sim::asio_host> host = this->host();
    if (host == nullptr || host->state() != sim::asio_host_state::running || m_self_stopped ||
        host->released_in_callback()) {
        return;
    }
    const uint64_t before = host->buffer_switches();
    const bool moved = host->wait_buffer_switches(before + 1, silence_limit_ms);
    if (moved || host->state() != sim::asio_host_state::running) {
        return;
    }
    // The host still holds running buffers and has heard neither audio nor a reset request:
    // the stream went silent without a word.
    bool told = false;
    const std::vector<sim::asio_callback_record> records = host->records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->kind == sim::asio_callback_kind::buffer_switch || it->kind == sim::asio_callback_kind::buffer_switch_time_info) {
            break;
        }
        if (tells_of_a_stop(*it)) {
            told = true;
            break;
        }
    }
    if (!told) {
        // What the host heard last, for the diagnosis: its messages and its buffer sessions.
        std::string heard;
        for (const sim::asio_callback_record &r : records) {
            if (r.kind == sim::asio_callback_kind::asio_message) {
                heard += " message " + std::to_string(r.index) + " at " + std::to_string(r.time / 10000) + " ms;";
            }
        }
        int64_t last_switch = -1;
        for (const sim::asio_callback_record &r : records) {
            if (r.kind == sim::asio_callback_kind::buffer_switch || r.kind == sim::asio_callback_kind::buffer_switch_time_info) {
                last_switch = r.time;
            }
        }
        std::string sessions;
        for (const sim::asio_session_record &session : host->sessions()) {
            sessions += " " + std::to_string(session.time / 10000) + " ms;";
        }
        chaos_log::get().broke("audio lost in silence: %s heard no buffer switch for %u ms after %llu switches, "
                               "and got no reset request, error or drop-out for it (last switch at %lld ms, "
                               "buffer sessions started at%s heard:%s)",
                               m_name.c_str(), silence_limit_ms, (unsigned long long)before,
                               (long long)(last_switch / 10000), sessions.c_str(), heard.c_str());
    }
}

panel_actor::panel_actor(rig &machine_rig, asio_actor *async_host, asio_actor *standard_host)
    : actor("control panel", machine_rig), m_host(async_host), m_standard_host(standard_host)
{
}

channel_actor::channel_actor(rig &machine_rig) : actor("device-channel client", machine_rig) {}

} // namespace ovmchaos
