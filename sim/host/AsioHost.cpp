// The ASIO host's life cycle: its process and thread, the driver session (COM creation, init,
// queries, buffers, start, stop, release), reset handling on the host's own thread, and the
// callbacks that the driver calls on its streaming thread.
#include <sim/asio_host.h>
#include <objbase.h>
#include <windows.h>
#include <platform/clock.h>
#include <platform/process.h>
#include <platform/registry.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <thread>

namespace sim {

namespace {

// ASIO callbacks carry no context, so each live host takes one slot with its own trampolines.
constexpr int slot_count = 8;
// Runs an ASIO driver inside a simulated host process and records what the driver does through its
// callbacks. start creates the process and a thread that runs run(), which initialises COM and a
// window, picks and loads the driver, creates buffers and starts streaming. It then loops, acting
// on reset, control panel and latency requests that the callbacks raise from the driver's thread.
// Callbacks reach the host through a global slot table with per-slot trampolines. lock_ guards the
// state, counters and records, stream_lock_ guards driver_ and the streaming data, host_calls_ and
// beside_lock_ decide when the driver may be released, and stop, kill or the destructor end the
// host.
std::array<std::atomic<asio_host *>, slot_count> g_slots{};

// Each slot has its own static functions because the callbacks carry no context. They read the
// slot on every call, so once a host has cleared its slot, later calls do nothing, and message
// answers 0.
template <int N>
struct trampolines {
    static void buffer_switch(int32_t index, ASIOBool direct)
    {
        if (asio_host *host = g_slots[N].load()) {
            host->on_buffer_switch(index, direct, nullptr, false);
        }
    }
    static ASIOTime *buffer_switch_time_info(ASIOTime *params, int32_t index, ASIOBool direct)
    {
        if (asio_host *host = g_slots[N].load()) {
            host->on_buffer_switch(index, direct, params, true);
        }
        return nullptr;
    }
    static void rate_changed(ASIOSampleRate rate)
    {
        if (asio_host *host = g_slots[N].load()) {
            host->on_rate_change(rate);
        }
    }
    static int32_t message(int32_t selector, int32_t value, void *, double *)
    {
        asio_host *host = g_slots[N].load();
        return host != nullptr ? host->on_message(selector, value) : 0;
    }
    static ASIOCallbacks callbacks() { return {buffer_switch, rate_changed, message, buffer_switch_time_info}; }
};

// Expands one callback set per slot into a table and returns the one at slot, which must lie in
// 0..slot_count-1.
template <int... N>
ASIOCallbacks callbacks_for(int slot, std::integer_sequence<int, N...>)
{
    const ASIOCallbacks table[] = {trampolines<N>::callbacks()...};
    return table[slot];
}

// The record handed to a driver lives as long as the module, not on the host thread's stack:
// a killed host's driver may still read it until its own threads have ended.
std::array<ASIOCallbacks, slot_count> g_callbacks{};

// Rewrites the slot's module-lifetime record and returns its address; the driver keeps that
// pointer after createBuffers.
ASIOCallbacks *callbacks_for(int slot)
{
    g_callbacks[slot] = callbacks_for(slot, std::make_integer_sequence<int, slot_count>{});
    return &g_callbacks[slot];
}

// Joins the two 32-bit halves: hi 1 and lo 0 give 4294967296.
int64_t samples_value(uint32_t hi, uint32_t lo)
{
    return (int64_t)(((uint64_t)hi << 32) | lo);
}

constexpr const WCHAR *window_class = L"OvmAsioHostWindow";

// A DSD channel buffer holds one bit per sample, a 32-bit device word 32 samples.
constexpr uint64_t dsd_samples_per_word = 32;

// Registry key names compare without regard to case.
bool same_name(const std::wstring &a, const std::wstring &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// Flags tell teardown which steps of this run succeeded, so dispose_buffers and close_driver undo
// only those.
struct asio_host::session {
    HWND window = nullptr;
    bool com = false;
    bool buffers = false;
    bool started = false;
    ASIOCallbacks *callbacks = nullptr;
};

// Claims the first free slot with a compare-exchange, so two hosts built at once never share one.
// With all 8 slots taken, slot_ stays negative and start fails.
asio_host::asio_host(asio_host_options options) : options_(std::move(options))
{
    for (int i = 0; i < slot_count && slot_ < 0; ++i) {
        asio_host *expected = nullptr;
        if (g_slots[i].compare_exchange_strong(expected, this)) {
            slot_ = i;
        }
    }
}

// A graceful stop comes first and kill only if it times out. The slot is cleared last, so
// callbacks arriving while the process is being ended still find this host.
asio_host::~asio_host()
{
    if (process_ != nullptr) {
        if (!stop()) {
            kill();
        }
        if (thread_ != nullptr) {
            platform::thread_dereference(thread_);
        }
        platform::process_dereference(process_);
    }
    if (slot_ >= 0) {
        g_slots[slot_].store(nullptr);
    }
}

bool asio_host::start(uint32_t timeout_ms)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only an idle host can start, so a second start returns false without touching the
        // process.
        if (state_ != asio_host_state::idle) {
            return false;
        }
        state_ = asio_host_state::starting;
        if (slot_ < 0) {
            state_ = asio_host_state::failed;
            error_ = "too many hosts at once";
            return false;
        }
    }
    process_ = platform::process_create(options_.image_name, options_.image_name);
    if (options_.wow64_32 && process_ != nullptr) {
        // The process is given the 32-bit registry view before its thread runs, so driver
        // enumeration sees the 32-bit registrations.
        platform::registry_set_process_view(process_, platform::registry_view::wow64_32);
    }
    thread_ = platform::process_start_thread(process_, [this] { run(); });
    if (thread_ == nullptr) {
        fail("the host process could not start its thread");
        return false;
    }
    // The wait's result is not used: after a timeout the state is still starting and start returns
    // false.
    wait_for(timeout_ms, [this] { return state_ != asio_host_state::starting; });
    return state() == asio_host_state::running;
}

bool asio_host::stop(uint32_t timeout_ms)
{
    if (process_ == nullptr) {
        return true;
    }
    // run sees the flag between rounds and tears down the session itself; if the threads do not
    // end in time, false is returned and the process is left running.
    stop_requested_ = true;
    if (!platform::process_wait_threads(process_, timeout_ms)) {
        return false;
    }
    platform::process_terminate(process_, 0);
    std::lock_guard<std::mutex> guard(lock_);
    // Only a running or starting state becomes stopped; failed and killed stay as they are.
    if (state_ == asio_host_state::running || state_ == asio_host_state::starting) {
        state_ = asio_host_state::stopped;
    }
    changed_.notify_all();
    return true;
}

void asio_host::kill()
{
    if (process_ == nullptr) {
        return;
    }
    // The state becomes killed before the process ends, so waiters see it even if the terminate
    // wait times out.
    set_state(asio_host_state::killed);
    platform::process_terminate(process_, 1);
    platform::process_wait_threads(process_, 10000);
}

void asio_host::run()
{
    // release_from_callback compares against this id so it never releases the driver on this
    // thread.
    host_thread_id_ = std::this_thread::get_id();
    // The host's thread may call the driver whenever it holds this; it lets go only between
    // rounds, where a callback may release the driver.
    std::unique_lock<std::recursive_mutex> calls(host_calls_);
    session s;
    if (open_driver(s) && create_buffers(s)) {
        set_state(asio_host_state::running);
        while (!stop_requested_ && !released_in_callback_) {
            // exchange(false) clears the request, so several reset messages before the loop gets
            // here fold into one rebuild.
            if (reset_requested_.exchange(false)) {
                // The driver asked from its own thread; rebuild the buffers here, never inside
                // the callback.
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    restarted_at_ = platform::clock_now();
                }
                dispose_buffers(s);
                // Reloading releases the driver and creates it again from the saved clsid_ and
                // window_.
                if (options_.reload_on_reset) {
                    release_driver();
                    const std::shared_ptr<void> watched = watch_step("load the driver again (create, init)");
                    if (!load_driver()) {
                        // A failed reload or rebuild has already set the failed state through
                        // fail; breaking out leads to the same cleanup as a stop.
                        break;
                    }
                }
                const std::shared_ptr<void> watched = watch_step("createBuffers and start after a reset");
                if (!create_buffers(s)) {
                    break;
                }
                // resets_ grows only after a complete rebuild, which is what wait_resets counts.
                std::lock_guard<std::mutex> guard(lock_);
                ++resets_;
                changed_.notify_all();
            }
            if (panel_requested_.exchange(false)) {
                // The control panel is opened on this thread, not from open_control_panel's
                // caller. panel_calls_ grows even if the call fails, so the waiter is always
                // released.
                const ASIOError result = driver_->controlPanel();
                std::lock_guard<std::mutex> guard(lock_);
                panel_result_ = result;
                ++panel_calls_;
                changed_.notify_all();
            }
            if (latencies_changed_.exchange(false)) {
                int32_t in = 0, out = 0;
                // The new latencies are stored and counted only if the driver reports them
                // successfully.
                if (driver_->getLatencies(&in, &out) == ASE_OK) {
                    std::lock_guard<std::mutex> guard(lock_);
                    input_latency_ = in;
                    output_latency_ = out;
                    ++latency_changes_;
                    changed_.notify_all();
                }
            }
            calls.unlock();
            Sleep(2);
            // A callback releasing the driver holds it meanwhile; the host waits in the
            // machine's own waits, so that a paced machine can rest.
            while (!calls.try_lock()) {
                Sleep(1);
            }
        }
    }
    // Cleanup runs whether setup failed or the loop ended; the session flags make steps that never
    // happened into no-ops.
    dispose_buffers(s);
    close_driver(s);
    std::lock_guard<std::mutex> guard(lock_);
    if (state_ == asio_host_state::running) {
        state_ = asio_host_state::stopped;
    }
    changed_.notify_all();
}

bool asio_host::open_driver(session &s)
{
    // Apartment-threaded COM is needed before the driver can be created. s.com records success so
    // CoUninitialize is called only to match it.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        fail("CoInitializeEx failed");
        return false;
    }
    s.com = true;
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = window_class;
    RegisterClassW(&wc);
    // The driver's init receives this window; the window is never shown.
    s.window = CreateWindowExW(0, window_class, L"ASIO host", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr,
                               wc.hInstance, nullptr);
    if (s.window == nullptr) {
        fail("the host window could not be created");
        return false;
    }

    const std::vector<asio_driver_entry> entries = asio_enumerate_drivers(options_.wow64_32);
    const asio_driver_entry *entry = nullptr;
    for (const asio_driver_entry &e : entries) {
        // An empty driver option takes the first registered entry; otherwise names match without
        // regard to case.
        if (options_.driver.empty() || same_name(e.name, options_.driver)) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) {
        fail("no such ASIO driver registered");
        return false;
    }
    // The class ID and window are saved so load_driver can recreate the driver after a reset.
    clsid_ = entry->clsid;
    window_ = s.window;
    return load_driver();
}

// Creates the driver of clsid_ and initialises it with the host's window.
bool asio_host::load_driver()
{
    IASIO *driver = nullptr;
    // The class ID is also passed as the interface ID, as ASIO drivers expect.
    const HRESULT hr = CoCreateInstance(clsid_, nullptr, CLSCTX_INPROC_SERVER, clsid_,
                                        reinterpret_cast<void **>(&driver));
    if (FAILED(hr) || driver == nullptr) {
        fail("CoCreateInstance failed");
        return false;
    }
    {
        // driver_ is set before init, so after a failed init close_driver still finds and releases
        // the instance.
        std::lock_guard<std::mutex> guard(stream_lock_);
        driver_ = driver;
    }
    if (driver->init(window_) != ASIOTrue) {
        char text[128] = {};
        driver->getErrorMessage(text);
        fail(std::string("init failed: ") + text);
        return false;
    }
    // 33 zeroed bytes hold a driver name of up to 32 characters with its terminator.
    char name[33] = {};
    driver->getDriverName(name);
    const int32_t version = driver->getDriverVersion();
    std::lock_guard<std::mutex> guard(lock_);
    driver_name_ = name;
    driver_version_ = version;
    return true;
}

bool asio_host::create_buffers(session &s)
{
    IASIO *driver = driver_;
    int32_t in_count = 0, out_count = 0;
    if (driver->getChannels(&in_count, &out_count) != ASE_OK) {
        fail("getChannels failed");
        return false;
    }
    // A non-PCM format must be accepted by kAsioCanDoIoFormat before kAsioSetIoFormat is sent.
    if (options_.io_format != kASIOPCMFormat) {
        ASIOIoFormat format{};
        format.FormatType = options_.io_format;
        if (driver->future(kAsioCanDoIoFormat, &format) != ASE_SUCCESS) {
            fail("the driver cannot do the io format " + std::to_string((int)options_.io_format));
            return false;
        }
        if (driver->future(kAsioSetIoFormat, &format) != ASE_SUCCESS) {
            fail("kAsioSetIoFormat failed");
            return false;
        }
    }
    if (options_.sample_rate > 0) {
        if (driver->canSampleRate(options_.sample_rate) != ASE_OK) {
            fail("the driver cannot run at the requested sample rate");
            return false;
        }
        if (driver->setSampleRate(options_.sample_rate) != ASE_OK) {
            fail("setSampleRate failed");
            return false;
        }
    }
    double rate = 0;
    if (driver->getSampleRate(&rate) != ASE_OK || rate <= 0) {
        fail("getSampleRate failed");
        return false;
    }
    // The sizes the driver offers depend on its rate and io format, so they are asked last.
    int32_t min_size = 0, max_size = 0, preferred = 0, granularity = 0;
    if (driver->getBufferSize(&min_size, &max_size, &preferred, &granularity) != ASE_OK) {
        fail("getBufferSize failed");
        return false;
    }
    const int32_t size = options_.buffer_size > 0 ? options_.buffer_size : preferred;

    std::vector<asio_channel> inputs, outputs;
    std::vector<ASIOBufferInfo> infos;
    // A negative limit means every channel the driver has; otherwise the smaller of the two counts
    // is used.
    const int32_t ins = options_.max_inputs < 0 ? in_count : std::min(in_count, options_.max_inputs);
    const int32_t outs = options_.max_outputs < 0 ? out_count : std::min(out_count, options_.max_outputs);
    // Inputs are listed before outputs. Within each direction, infos keeps the same order as
    // inputs and outputs, which on_buffer_switch relies on when it counts through buffers_.
    for (int pass = 0; pass < 2; ++pass) {
        const bool input = pass == 0;
        for (int32_t i = 0; i < (input ? ins : outs); ++i) {
            ASIOChannelInfo info{};
            info.channel = i;
            info.isInput = input ? ASIOTrue : ASIOFalse;
            if (driver->getChannelInfo(&info) != ASE_OK) {
                fail("getChannelInfo failed");
                return false;
            }
            asio_channel channel;
            channel.number = i;
            channel.input = input;
            channel.type = info.type;
            // strnlen stops at the end of the array when the driver leaves the name unterminated.
            channel.name.assign(info.name, strnlen(info.name, sizeof(info.name)));
            (input ? inputs : outputs).push_back(channel);
            infos.push_back(ASIOBufferInfo{info.isInput, i, {nullptr, nullptr}});
        }
    }
    s.callbacks = callbacks_for(slot_);
    asio_session_record session;
    {
        std::lock_guard<std::mutex> guard(stream_lock_);
        // buffers_ stays empty until createBuffers has filled in the buffer pointers, so a switch
        // arriving earlier touches no buffer.
        buffers_.clear();
        inputs_ = inputs;
        outputs_ = outputs;
        buffer_size_ = size;
        sample_rate_ = rate;
        // -1 marks that no switch has happened yet, so the first switch of a session can never
        // count as a drop-out.
        last_switch_time_ = -1;
        last_position_ = -1;
        // -1 means outputReady is untested: the first switch tries it and keeps 1 on ASE_OK, or 0
        // to stop calling it.
        output_ready_ = options_.use_output_ready ? -1 : 0;
        capture_.resize(inputs.size());
        // Each input that carries an output's signal back is followed from the session's start.
        followers_.assign(inputs.size(), asio_signal_follower{});
        for (size_t i = 0; i < inputs.size(); ++i) {
            const bool paired = std::any_of(outputs.begin(), outputs.end(), [&](const asio_channel &o) {
                return o.number == inputs[i].number && o.type == inputs[i].type;
            });
            // An input with the same number and type as an output carries that output's signal and
            // is followed with its type; other inputs get type 0.
            followers_[i].reset(paired ? inputs[i].type : 0, inputs[i].number);
        }
        open_gap_input_ = -1;
        // The buffer switch appends captured audio without allocating or faulting in pages:
        // each channel's storage is reserved and touched here, as a recording host prepares
        // its buffers before it starts.
        for (size_t i = 0; i < capture_.size(); ++i) {
            const size_t width = sample_bytes(inputs[i].type);
            const size_t limit = options_.capture_frames * (width != 0 ? width : 1);
            std::vector<uint8_t> &kept = capture_[i];
            // Growing to the limit and shrinking back reserves the capacity and writes every byte
            // once without losing earlier captures. For example, 48000 frames of 4-byte samples
            // reserve 192000 bytes; DSD channels use 1 byte per frame.
            if (kept.capacity() < limit) {
                const size_t have = kept.size();
                kept.resize(limit);
                kept.resize(have);
            }
            // Records where this session's audio begins in each channel's capture.
            session.capture_offsets.push_back(kept.size());
        }
    }
    if (driver->createBuffers(infos.data(), (int32_t)infos.size(), size, s.callbacks) != ASE_OK) {
        fail("createBuffers failed");
        return false;
    }
    s.buffers = true;
    int32_t in_latency = 0, out_latency = 0;
    // Latencies and the rate are read again after createBuffers, once the buffer size is fixed.
    driver->getLatencies(&in_latency, &out_latency);
    driver->getSampleRate(&rate);
    {
        std::lock_guard<std::mutex> guard(stream_lock_);
        buffers_ = infos;
        sample_rate_ = rate;
        // streaming_ turns true before start, so every switch from the first one on is counted
        // inside the session.
        streaming_ = true;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        input_latency_ = in_latency;
        output_latency_ = out_latency;
    }
    session.time = platform::clock_now();
    if (driver->start() != ASE_OK) {
        fail("start failed");
        return false;
    }
    s.started = true;
    session.buffer_size = size;
    session.sample_rate = rate;
    std::lock_guard<std::mutex> guard(lock_);
    // A session is recorded only once the driver has started.
    sessions_.push_back(std::move(session));
    return true;
}

void asio_host::dispose_buffers(session &s)
{
    // stop is called before disposeBuffers. In between, buffers_ is cleared under stream_lock_, so
    // a late switch is treated as outside and never touches buffers the driver is about to free.
    if (s.started) {
        if (driver_ != nullptr) {
            const std::shared_ptr<void> watched = watch_step("stop");
            stop_result_ = driver_->stop();
        }
        s.started = false;
    }
    {
        std::lock_guard<std::mutex> guard(stream_lock_);
        streaming_ = false;
        buffers_.clear();
    }
    if (s.buffers) {
        // driver_ may already be null after a release inside a callback; the flags are cleared
        // anyway.
        if (driver_ != nullptr) {
            const std::shared_ptr<void> watched = watch_step("disposeBuffers");
            driver_->disposeBuffers();
        }
        s.buffers = false;
    }
}

void asio_host::release_driver()
{
    // An exclusive hold on beside_lock_ waits until no call_beside is still using the driver.
    std::unique_lock<std::shared_mutex> beside(beside_lock_, std::try_to_lock);
    while (!beside.owns_lock()) {
        Sleep(1);
        beside.try_lock();
    }
    IASIO *driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(stream_lock_);
        // Swapping driver_ out under stream_lock_ makes callbacks see null before Release runs
        // outside the lock.
        std::swap(driver, driver_);
    }
    if (driver != nullptr) {
        const std::shared_ptr<void> watched = watch_step("Release");
        driver->Release();
    }
}

void asio_host::release_from_callback()
{
    // A release on the host's own thread (a message inside one of its calls) would pull the
    // driver out from under that call.
    if (std::this_thread::get_id() == host_thread_id_) {
        return;
    }
    // The host thread holds host_calls_ except while it sleeps between rounds, so a release can
    // only happen in that window; otherwise it is skipped.
    std::unique_lock<std::recursive_mutex> calls(host_calls_, std::try_to_lock);
    if (!calls.owns_lock()) {
        return;
    }
    std::unique_lock<std::shared_mutex> beside(beside_lock_, std::try_to_lock);
    if (!beside.owns_lock()) {
        return;
    }
    IASIO *driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(stream_lock_);
        std::swap(driver, driver_);
        streaming_ = false;
        buffers_.clear();
    }
    if (driver == nullptr) {
        return;
    }
    // These flags end run's loop; its dispose_buffers then finds driver_ null and skips stop and
    // disposeBuffers.
    released_in_callback_ = true;
    stop_requested_ = true;
    const std::shared_ptr<void> watched = watch_step("Release inside a callback");
    // host_calls_ is still held here, so the host thread keeps spinning on try_lock until Release
    // returns.
    driver->Release();
}

std::shared_ptr<void> asio_host::watch_step(const char *step) const
{
    // Without a hook this returns null; callers keep the result alive for exactly the length of
    // their step.
    return options_.watch_step ? options_.watch_step(step) : nullptr;
}

bool asio_host::call_beside(const std::function<void(IASIO *)> &call)
{
    // The shared hold keeps release_driver from releasing the driver while the call runs.
    const std::shared_lock<std::shared_mutex> beside(beside_lock_);
    IASIO *driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(stream_lock_);
        driver = driver_;
    }
    if (driver == nullptr) {
        return false;
    }
    // The call runs on a thread of the host's process, as a host's own second thread would,
    // so that what the driver makes there (its streaming thread's handle, say) belongs to the
    // host and is closed when the host ends or is killed, not left to the caller's process.
    platform::thread *second = platform::process_start_thread(process_, [&call, driver] { call(driver); });
    if (second == nullptr) {
        return false;
    }
    DISPATCHER_HEADER *ended = &second->header;
    // Waits with no timeout for the thread to end, which is why call and driver may be captured by
    // reference.
    platform::dispatcher_wait(1, &ended, false, nullptr, false);
    platform::thread_dereference(second);
    return true;
}

// The driver is released first, then the window and class it was given, and COM only if it was
// initialised.
void asio_host::close_driver(session &s)
{
    release_driver();
    if (s.window != nullptr) {
        DestroyWindow(s.window);
    }
    UnregisterClassW(window_class, GetModuleHandleW(nullptr));
    if (s.com) {
        CoUninitialize();
    }
}

void asio_host::on_buffer_switch(int32_t index, ASIOBool direct, const ASIOTime *time, bool with_time)
{
    const int64_t now = platform::clock_now();
    asio_callback_record r;
    r.kind = with_time ? asio_callback_kind::buffer_switch_time_info : asio_callback_kind::buffer_switch;
    r.time = now;
    r.index = index;
    r.value = direct;
    r.time_flags = time != nullptr ? time->timeInfo.flags : 0;
    bool drop_out = false;
    bool skipped = false;
    bool outside = false;
    asio_input_gap gap;
    bool gap_began = false;
    int32_t open_input = -1;
    uint64_t open_frames = 0;
    IASIO *driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(stream_lock_);
        // A switch with no streaming session, no driver, or an index other than 0 or 1 only sets
        // outside_session_; it is still recorded.
        if (!streaming_ || driver_ == nullptr || (index != 0 && index != 1)) {
            outside = true;
        } else {
            // Uses the time info's sample position when it is marked valid; otherwise it asks the
            // driver.
            if (time != nullptr && (time->timeInfo.flags & kSamplePositionValid) != 0) {
                r.position = samples_value(time->timeInfo.samplePosition.hi, time->timeInfo.samplePosition.lo);
            } else {
                ASIOSamples position{};
                ASIOTimeStamp stamp{};
                if (driver_->getSamplePosition(&position, &stamp) == ASE_OK) {
                    r.position = samples_value(position.hi, position.lo);
                }
            }
            // Captured audio arrives once per USB frame (1 ms), so a switch can come up to one
            // frame after its ideal time even when nothing is lost: a period shorter than two
            // frames alternates between one and two frames. A switch is late past half a period
            // plus that frame.
            const int64_t period = (int64_t)(buffer_size_ * 10000000.0 / sample_rate_);
            const int64_t usb_frame = 10000;
            if (last_switch_time_ >= 0 && now - last_switch_time_ > period + period / 2 + usb_frame) {
                drop_out = true;
            }
            // The position must advance by exactly one buffer; any other step is counted as both a
            // drop-out and a skip.
            if (last_position_ >= 0 && r.position >= 0 && r.position != last_position_ + buffer_size_) {
                drop_out = true;
                skipped = true;
            }
            last_switch_time_ = now;
            last_position_ = r.position;

            size_t in = 0, out = 0;
            for (const ASIOBufferInfo &b : buffers_) {
                const asio_channel &channel = b.isInput ? inputs_[in] : outputs_[out];
                const size_t width = sample_bytes(channel.type);
                // A DSD buffer holds one bit per sample: 256 samples take 32 bytes.
                const size_t bytes = width != 0 ? (size_t)buffer_size_ * width : (size_t)buffer_size_ / 8;
                auto *data = static_cast<uint8_t *>(b.buffers[index]);
                if (data == nullptr) {
                    // A missing buffer half is skipped, but its direction's counter still advances
                    // so later channels stay matched.
                    b.isInput ? ++in : ++out;
                    continue;
                }
                if (b.isInput) {
                    asio_input_gap heard;
                    // Only the first input that reports a new gap in this switch is recorded.
                    if (followers_[in].follow(data, buffer_size_, &heard) && !gap_began) {
                        gap = heard;
                        gap.input = (int32_t)in;
                        gap_began = true;
                    }
                    std::vector<uint8_t> &kept = capture_[in];
                    const size_t limit = options_.capture_frames * (width != 0 ? width : 1);
                    // Capture stops at its reserved limit; once full, each switch appends 0 bytes.
                    const size_t take = kept.size() < limit ? std::min(bytes, limit - kept.size()) : 0;
                    kept.insert(kept.end(), data, data + take);
                    ++in;
                } else if (width != 0) {
                    for (int32_t f = 0; f < buffer_size_; ++f) {
                        // Frames are numbered from the session's start, so the encoded signal runs
                        // on unbroken across switches.
                        encode_signal(channel.type, channel.number, output_frame_ + (uint64_t)f, data + f * width);
                    }
                    ++out;
                } else {
                    // DSD words are numbered by output_frame_ / 32: frame 1024 starts at word 32.
                    const uint64_t first_word = output_frame_ / dsd_samples_per_word;
                    for (size_t w = 0; w < bytes / 4; ++w) {
                        encode_signal(ASIOSTInt32LSB, channel.number, first_word + w, data + w * 4);
                    }
                    ++out;
                }
            }
            output_frame_ += (uint64_t)buffer_size_;
            // Reads how long the gap left open by an earlier switch has grown.
            if (open_gap_input_ >= 0 && (size_t)open_gap_input_ < followers_.size()) {
                open_frames = followers_[(size_t)open_gap_input_].frames_in_gap();
                open_input = open_gap_input_;
            }
            // A new silence or foreign gap stays open while its follower still counts frames in
            // it. Otherwise the open gap closes once its length reads 0.
            if (gap_began && (gap.kind == asio_gap_kind::silence || gap.kind == asio_gap_kind::foreign)) {
                open_gap_input_ = followers_[(size_t)gap.input].frames_in_gap() != 0 ? gap.input : -1;
            } else if (open_frames == 0) {
                open_gap_input_ = -1;
            }
            // outputReady is called after stream_lock_ is released, and only while it is untested
            // or known to work.
            driver = output_ready_ != 0 ? driver_ : nullptr;
        }
    }
    if (driver != nullptr) {
        const ASIOError result = driver->outputReady();
        std::lock_guard<std::mutex> guard(stream_lock_);
        if (output_ready_ < 0) {
            output_ready_ = result == ASE_OK ? 1 : 0;
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (outside) {
            outside_session_ = true;
        } else {
            ++switches_;
            drop_outs_ += drop_out ? 1 : 0;
            position_skips_ += skipped ? 1 : 0;
            if (drop_out) {
                last_drop_out_time_ = now;
            }
            // The stretch that went on from an earlier switch grows in its record while kept.
            if (open_input >= 0 && open_frames != 0 && gap_count_ - open_gap_sequence_ <= kept_gaps &&
                gap_count_ > open_gap_sequence_) {
                gaps_[open_gap_sequence_ % kept_gaps].frames = open_frames;
            }
            // Gaps go into a ring of kept_gaps entries indexed by sequence, overwriting the
            // oldest.
            if (gap_began) {
                gap.sequence = gap_count_;
                gap.switch_number = switches_;
                gap.time = now;
                gap.last_drop_out = last_drop_out_time_;
                gaps_[gap_count_ % kept_gaps] = gap;
                open_gap_sequence_ = gap_count_;
                ++gap_count_;
            }
        }
        records_.push_back(r);
        changed_.notify_all();
    }
    // Message -1 tells the hook that this call comes from a buffer switch.
    if (!outside && options_.in_callback) {
        call_in_callback(-1);
    }
}

void asio_host::call_in_callback(int32_t message)
{
    IASIO *driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(stream_lock_);
        driver = driver_;
    }
    // A hook that returns true asks for the driver to be released from inside this callback.
    if (driver != nullptr && options_.in_callback(driver, message)) {
        release_from_callback();
    }
}

int32_t asio_host::on_message(int32_t selector, int32_t value)
{
    int32_t result = 0;
    switch (selector) {
    // Only the selectors handled below are reported as supported; time info depends on the option.
    case kAsioSelectorSupported:
        result = (value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioBufferSizeChange ||
                  value == kAsioResyncRequest || value == kAsioLatenciesChanged ||
                  (value == kAsioSupportsTimeInfo && options_.time_info))
                     ? 1
                     : 0;
        break;
    case kAsioEngineVersion:
        result = options_.engine_version;
        break;
    case kAsioResetRequest:
    case kAsioBufferSizeChange:
        // The rebuild happens later on the host thread, never inside this callback.
        reset_requested_ = true;
        result = 1;
        break;
    case kAsioResyncRequest:
        result = 1;
        break;
    case kAsioLatenciesChanged:
        latencies_changed_ = true;
        result = 1;
        break;
    case kAsioSupportsTimeInfo:
        result = options_.time_info ? 1 : 0;
        break;
    default:
        break;
    }
    asio_callback_record r;
    r.kind = asio_callback_kind::asio_message;
    r.time = platform::clock_now();
    // The selector is stored in index and the message's value in value.
    r.index = selector;
    r.value = value;
    r.result = result;
    record(r);
    if (options_.in_callback) {
        call_in_callback(selector);
    }
    return result;
}

void asio_host::on_rate_change(double rate)
{
    asio_callback_record r;
    r.kind = asio_callback_kind::sample_rate_did_change;
    r.time = platform::clock_now();
    // The rate is truncated, 44100.0 becoming 44100; nothing else reacts to the change.
    r.value = (int32_t)rate;
    record(r);
}

void asio_host::record(const asio_callback_record &r)
{
    std::lock_guard<std::mutex> guard(lock_);
    records_.push_back(r);
    changed_.notify_all();
}

void asio_host::fail(const std::string &text)
{
    std::lock_guard<std::mutex> guard(lock_);
    error_ = text;
    // Overrides whatever state came before and wakes all waiters.
    state_ = asio_host_state::failed;
    changed_.notify_all();
}

void asio_host::set_state(asio_host_state state)
{
    std::lock_guard<std::mutex> guard(lock_);
    state_ = state;
    changed_.notify_all();
}

bool asio_host::wait_for(uint32_t timeout_ms, const std::function<bool()> &condition) const
{
    std::unique_lock<std::mutex> guard(lock_);
    // The condition is checked under lock_; after a timeout its last result is returned.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), condition);
}

bool asio_host::wait_buffer_switches(uint64_t count, uint32_t timeout_ms)
{
    return wait_for(timeout_ms, [&] { return switches_ >= count; });
}

bool asio_host::wait_resets(uint64_t count, uint32_t timeout_ms)
{
    return wait_for(timeout_ms, [&] { return resets_ >= count; });
}

bool asio_host::open_control_panel(uint32_t timeout_ms, ASIOError *result)
{
    uint64_t calls = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Requests are only taken while running; a snapshot of panel_calls_ identifies this
        // request's answer.
        if (state_ != asio_host_state::running) {
            return false;
        }
        calls = panel_calls_;
    }
    panel_requested_ = true;
    if (!wait_for(timeout_ms, [&] { return panel_calls_ > calls; })) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    *result = panel_result_;
    return true;
}

} // namespace sim
