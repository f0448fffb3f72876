// The audio engine on a stack's pins, the control-panel program and the device-channel client.
#include "actors.h"
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>
#include <AsioChannelGroup.h>
#include <AsioDeviceList.h>
#include <sim/audio_engine.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <platform/clock.h>
#include "chaos_log.h"
#include "engine_watch.h"
#include "panel_companion.h"
#include "watchdog.h"

namespace ovmchaos {

namespace {

constexpr uint32_t engine_channels = 2;
// The engine's WaveRT buffer: 20 ms in two halves, each one notification.
constexpr uint32_t wavert_buffer_ms = 20;
constexpr uint32_t notification_wait_ms = 500;
// WaveCyclic requests of 10 ms, four in flight.
constexpr uint32_t cyclic_request_ms = 10;
constexpr uint32_t cyclic_depth = 4;

std::string status_hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
    return text;
}

LONG streaming_pin(sim::wavert_filter &filter, KSPIN_DATAFLOW flow)
{
    ULONG count = 0;
    if (!NT_SUCCESS(filter.pin_count(&count))) {
        return -1;
    }
    for (ULONG pin = 0; pin < count; ++pin) {
        KSPIN_DATAFLOW pin_flow{};
        KSPIN_COMMUNICATION communication{};
        if (NT_SUCCESS(filter.pin_dataflow(pin, &pin_flow)) && NT_SUCCESS(filter.pin_communication(pin, &communication)) &&
            pin_flow == flow && (communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_BOTH)) {
            return (LONG)pin;
        }
    }
    return -1;
}

constexpr size_t no_mix = ~(size_t)0;

// The engine's render stream plays beside an ASIO host's on the stack's device, mixed into
// what the device plays: what the host hears back then is not its signal alone.
disturbance mix_disturbance(stack_kind stack, int device)
{
    disturbance d;
    d.what = "the audio engine rendered on device " + std::to_string(device);
    d.stack = stack;
    d.device = device;
    d.mix = true;
    d.from = platform::clock_now();
    return d;
}

// Who runs a pin, for the check that its stream is not lost in silence and for the mix a
// render stream puts into what a host hears.
struct pin_runner {
    rig &machine_rig;
    stack_kind stack;
    int device;
    const std::string &name;
};

} // namespace

engine_actor::engine_actor(rig &machine_rig, stack_kind stack)
    : actor(std::string("audio engine (") + (stack == stack_kind::async ? "WaveRT" : "WaveCyclic") + ")", machine_rig),
      m_stack(stack)
{
}

namespace {

// The frame size and rate of a KSDATAFORMAT followed by its WAVEFORMATEX.
void wave_of(const std::vector<UCHAR> &format, uint32_t *block, uint32_t *rate)
{
    WAVEFORMATEX wave{};
    if (format.size() >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof(wave));
    }
    *block = wave.nBlockAlign;
    *rate = wave.nSamplesPerSec;
}

// A rate measured on the machine clock over a run of a few hundred milliseconds is its format's
// to within the step the device's position moves in; a pin that runs at another rate (another
// format's, the device's old one) is measured nearer to that one, or far off.
constexpr uint32_t known_rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr double rate_tolerance = 0.15;
// Rounds of a run between its first and last one the rate is measured over, at least, and the
// machine time (100 ns units) a WaveRT pin's position steps are summed over, at least.
constexpr uint64_t rate_rounds = 4;
constexpr int64_t rate_span = 800000;

bool rate_off(const pin_figures &figures)
{
    if (figures.measured_rate == 0) {
        return false;
    }
    const double off = std::fabs(figures.measured_rate - figures.rate);
    bool nearer = false;
    for (uint32_t other : known_rates) {
        nearer = nearer || (other != figures.rate && std::fabs(figures.measured_rate - other) < off);
    }
    return nearer || off > rate_tolerance * figures.rate;
}

NTSTATUS open_wavert_pin(sim::wavert_filter &filter, bool capture, uint32_t rate, uint32_t bits,
                         std::unique_ptr<sim::wavert_pin> *pin, std::vector<UCHAR> *format, const char **step)
{
    const LONG id = streaming_pin(filter, capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
    if (id < 0) {
        *step = "find the pin";
        return STATUS_NOT_FOUND;
    }
    sim::ks_result probe;
    *step = "intersect";
    NTSTATUS status = filter.intersect((ULONG)id, sim::pcm_data_range(engine_channels, bits, rate), format, &probe);
    if (NT_SUCCESS(status)) {
        *step = "create the pin";
        status = filter.create_pin((ULONG)id, *format, pin);
    }
    if (NT_SUCCESS(status)) {
        *step = "allocate the buffer";
        status = (*pin)->allocate_buffer(rate * wavert_buffer_ms / 1000 * engine_channels * bits / 8, 2);
    }
    if (NT_SUCCESS(status)) {
        *step = "register the event";
        status = (*pin)->register_event();
    }
    return status;
}

// RUN for ms, a notification at a time, then PAUSE: the frames moved and the rate the position
// moved at between the first and the last notification. The position wraps at the buffer's end,
// so its steps count only between wakes less than three quarters of the buffer apart in machine
// time: the engine here is no real-time thread, and a wake that comes a whole buffer late would
// see the position where it was.
pin_figures run_wavert(sim::wavert_pin &pin, const std::vector<UCHAR> &format, uint32_t ms, bool capture,
                       const pin_runner &runner)
{
    const std::string &name = runner.name;
    pin_figures figures;
    uint32_t block = 0;
    wave_of(format, &block, &figures.rate);
    const uint64_t half_frames = block != 0 ? pin.buffer_size() / 2 / block : 0;
    if (!capture) {
        pin.prefill();
    }
    const size_t mixing = capture ? no_mix : runner.machine_rig.disturbed(mix_disturbance(runner.stack, runner.device));
    {
        const call_guard call(name, "RUN");
        figures.status = pin.set_state(KSSTATE_RUN);
    }
    engine_watch watch(runner.machine_rig, runner.stack, name, runner.device, capture);
    std::vector<UCHAR> recorded;
    int64_t last = 0, span = 0;
    ULONG previous = 0;
    uint64_t moved = 0;
    const ULONG size = pin.buffer_size();
    const int64_t wrap_bound =
        block != 0 && figures.rate != 0 ? (int64_t)size / block * 7500000 / figures.rate : 0; // 3/4 of the buffer
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (NT_SUCCESS(figures.status) && std::chrono::steady_clock::now() < until) {
        const call_guard call(name, "wait for a notification");
        const size_t had = recorded.size();
        if (pin.stream(1, notification_wait_ms, capture ? &recorded : nullptr)) {
            watch.heard(recorded.data() + had, recorded.size() - had, block);
            KSAUDIO_POSITION position{};
            if (size != 0 && NT_SUCCESS(pin.position(&position))) {
                const ULONG at = (ULONG)(position.PlayOffset % size);
                const int64_t now = platform::clock_now();
                if (last != 0 && now - last < wrap_bound) {
                    moved += (at + size - previous) % size;
                    span += now - last;
                }
                last = now;
                previous = at;
            }
            ++figures.rounds;
        } else {
            ++figures.failed;
            KSSTATE state = KSSTATE_STOP;
            watch.nothing(notification_wait_ms, !NT_SUCCESS(pin.get_state(&state)) || state != KSSTATE_RUN,
                          "notification");
        }
        if (recorded.size() > 1u << 20) {
            recorded.clear();
        }
    }
    {
        const call_guard call(name, "PAUSE");
        pin.set_state(KSSTATE_PAUSE);
    }
    if (mixing != no_mix) {
        runner.machine_rig.disturbed_until(mixing, platform::clock_now());
    }
    figures.frames = figures.rounds * half_frames;
    if (span >= rate_span && block != 0) {
        figures.measured_rate = (double)(moved / block) * 1e7 / (double)span;
    }
    return figures;
}

// ACQUIRE, PAUSE, RUN, requests for ms, STOP: the frames moved, and the rate the device's
// position moved at between the end of the first round of requests and the end of the last.
pin_figures run_wavecyclic(sim::wavecyclic_pin &pin, uint32_t ms, const pin_runner &runner)
{
    const std::string &name = runner.name;
    pin_figures figures;
    figures.rate = pin.rate();
    const size_t mixing =
        pin.capture() ? no_mix : runner.machine_rig.disturbed(mix_disturbance(runner.stack, runner.device));
    {
        const call_guard call(name, "ACQUIRE, PAUSE, RUN");
        figures.status = pin.set_state(KSSTATE_ACQUIRE);
        figures.status = NT_SUCCESS(figures.status) ? pin.set_state(KSSTATE_PAUSE) : figures.status;
        figures.status = NT_SUCCESS(figures.status) ? pin.set_state(KSSTATE_RUN) : figures.status;
    }
    const uint32_t request_frames = pin.rate() * cyclic_request_ms / 1000;
    std::vector<UCHAR> recorded;
    engine_watch watch(runner.machine_rig, runner.stack, name, runner.device, pin.capture());
    int64_t first = 0, last = 0;
    ULONGLONG first_bytes = 0, last_bytes = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (NT_SUCCESS(figures.status) && std::chrono::steady_clock::now() < until) {
        const call_guard call(name, pin.capture() ? "read requests" : "write requests");
        const bool ok = pin.capture() ? pin.capture_frames(request_frames * cyclic_depth, request_frames, cyclic_depth,
                                                           notification_wait_ms, &recorded)
                                      : pin.render_pattern(request_frames * cyclic_depth, request_frames, cyclic_depth,
                                                           notification_wait_ms);
        ++figures.rounds;
        if (!ok) {
            ++figures.failed;
            KSSTATE state = KSSTATE_STOP;
            // A request that failed tells the engine; one that stayed in flight does not.
            watch.nothing(notification_wait_ms,
                          pin.last_failure() != STATUS_IO_TIMEOUT || !NT_SUCCESS(pin.get_state(&state)) ||
                              state != KSSTATE_RUN,
                          "completed request");
            Sleep(20);
        } else {
            watch.heard(recorded.data(), recorded.size(), pin.block_align());
            figures.frames += request_frames * cyclic_depth;
            KSAUDIO_POSITION position{};
            if (NT_SUCCESS(pin.position(&position))) {
                last = platform::clock_now();
                last_bytes = position.PlayOffset;
                if (first == 0) {
                    first = last;
                    first_bytes = last_bytes;
                }
            }
        }
        recorded.clear();
    }
    {
        const call_guard call(name, "STOP");
        pin.set_state(KSSTATE_STOP);
    }
    if (mixing != no_mix) {
        runner.machine_rig.disturbed_until(mixing, platform::clock_now());
    }
    if (figures.rounds - figures.failed > rate_rounds && last > first && last_bytes > first_bytes) {
        figures.measured_rate = (double)((last_bytes - first_bytes) / pin.block_align()) * 1e7 / (double)(last - first);
    }
    return figures;
}

} // namespace

void engine_actor::play(uint32_t ms, bool capture, uint32_t rate, uint32_t bits, uint32_t pick)
{
    const std::vector<device_view> devices = m_rig.started_devices(m_stack);
    if (devices.empty()) {
        return;
    }
    pin_figures figures;
    play_on(devices[pick % devices.size()], ms, capture, rate, bits, &figures);
    if (figures.opened && NT_SUCCESS(figures.status) && figures.frames > 0) {
        played_stream(m_stack == stack_kind::async ? "engine-play" : "engine-cyclic-play");
    }
}

void engine_actor::played_stream(const std::string &kind) const
{
    chaos_log::get().played(kind);
    chaos_log::get().played("actor:" + std::string(stack_name(m_stack)) + "-engine");
}

bool engine_actor::play_on(const device_view &device, uint32_t ms, bool capture, uint32_t rate, uint32_t bits,
                           pin_figures *out)
{
    pin_figures figures = m_stack == stack_kind::async ? play_wavert(device, ms, capture, rate, bits)
                                                       : play_wavecyclic(device, ms, capture, rate, bits);
    if (out != nullptr) {
        *out = figures;
    }
    return figures.opened && NT_SUCCESS(figures.status) && figures.frames > 0 && !rate_off(figures);
}

void engine_actor::note_run(const device_view &device, const char *what, bool capture, uint32_t bits,
                            const pin_figures &figures)
{
    chaos_log::get().note("%s: device %d %s pin%s at %u Hz, %u bits: RUN %s, %llu %s, %llu failed, %llu frames, "
                          "measured %.0f Hz",
                          m_name.c_str(), device.id, capture ? "capture" : "render", what, figures.rate, bits,
                          status_hex(figures.status).c_str(), (unsigned long long)figures.rounds,
                          m_stack == stack_kind::async ? "notifications" : "rounds of requests",
                          (unsigned long long)figures.failed, (unsigned long long)figures.frames,
                          figures.measured_rate);
    if (rate_off(figures) && m_rate_breaks) {
        chaos_log::get().broke("%s: device %d's %s pin%s runs at %.0f Hz, not at its format's %u Hz", m_name.c_str(),
                               device.id, capture ? "capture" : "render", what, figures.measured_rate, figures.rate);
    }
}

pin_figures engine_actor::play_wavert(const device_view &device, uint32_t ms, bool capture, uint32_t rate,
                                      uint32_t bits)
{
    pin_figures figures;
    std::unique_ptr<sim::wavert_filter> filter;
    std::unique_ptr<sim::wavert_pin> pin;
    std::vector<UCHAR> format;
    const char *step = "open the filter";
    NTSTATUS status;
    {
        const call_guard call(m_name, "open the filter and a pin");
        status = sim::wavert_filter::open(device.wave_path, &filter);
        if (NT_SUCCESS(status)) {
            status = open_wavert_pin(*filter, capture, rate, bits, &pin, &format, &step);
        }
    }
    if (NT_SUCCESS(status)) {
        figures = run_wavert(*pin, format, ms, capture, {m_rig, m_stack, device.id, m_name});
        figures.opened = true;
        note_run(device, "", capture, bits, figures);
    } else {
        chaos_log::get().note("%s: device %d refused a %s pin at %u Hz, %u bits: %s %s", m_name.c_str(), device.id,
                              capture ? "capture" : "render", rate, bits, step, status_hex(status).c_str());
    }
    const call_guard call(m_name, "STOP and close");
    if (pin != nullptr) {
        pin->set_state(KSSTATE_STOP);
    }
    pin.reset();
    filter.reset();
    return figures;
}

pin_figures engine_actor::play_wavecyclic(const device_view &device, uint32_t ms, bool capture, uint32_t rate,
                                          uint32_t bits)
{
    pin_figures figures;
    std::unique_ptr<sim::wavert_filter> filter;
    std::unique_ptr<sim::wavecyclic_pin> pin;
    const char *step = "open the filter";
    NTSTATUS status = open_wavecyclic(device, capture, rate, bits, &filter, &pin, &step);
    if (NT_SUCCESS(status)) {
        figures = run_wavecyclic(*pin, ms, {m_rig, m_stack, device.id, m_name});
        figures.opened = true;
        note_run(device, "", capture, bits, figures);
    } else {
        chaos_log::get().note("%s: device %d refused a %s pin at %u Hz, %u bits: %s %s", m_name.c_str(), device.id,
                              capture ? "capture" : "render", rate, bits, step, status_hex(status).c_str());
    }
    const call_guard call(m_name, "close the pin and filter");
    pin.reset();
    filter.reset();
    return figures;
}

NTSTATUS engine_actor::open_wavecyclic(const device_view &device, bool capture, uint32_t rate, uint32_t bits,
                                       std::unique_ptr<sim::wavert_filter> *filter,
                                       std::unique_ptr<sim::wavecyclic_pin> *pin, const char **step)
{
    const call_guard call(m_name, "open the filter and a pin");
    *step = "open the filter";
    NTSTATUS status = sim::wavert_filter::open(device.wave_path, filter);
    const LONG id = NT_SUCCESS(status) ? streaming_pin(**filter, capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)
                                       : -1;
    if (NT_SUCCESS(status) && id < 0) {
        *step = "find the pin";
        status = STATUS_NOT_FOUND;
    }
    if (NT_SUCCESS(status)) {
        *step = "create the pin";
        status = sim::create_wavecyclic_pin(**filter, (ULONG)id, sim::pcm_connection_format(engine_channels, bits, rate),
                                            pin);
    }
    return status;
}

void engine_actor::change_format(uint32_t ms, bool capture, uint32_t rate, uint32_t bits, uint32_t new_rate,
                                 uint32_t new_bits, uint32_t pick)
{
    const std::vector<device_view> devices = m_rig.started_devices(m_stack);
    if (devices.empty()) {
        return;
    }
    const device_view &device = devices[pick % devices.size()];
    if (m_stack == stack_kind::async) {
        change_wavert_format(device, ms, capture, bits, new_bits);
    } else {
        change_wavecyclic_format(device, ms, capture, rate, bits, new_rate, new_bits);
    }
}

// The filter offers the device's rate alone, so the new format differs in its bits. A WaveRT
// stream's format is fixed for its life: the stream refuses a new one with STATUS_NOT_SUPPORTED,
// and the engine closes the pin and opens one in the new format.
void engine_actor::change_wavert_format(const device_view &device, uint32_t ms, bool capture, uint32_t bits,
                                        uint32_t new_bits)
{
    const size_t named = device.wave_path.rfind(L"Wave_");
    const uint32_t rate =
        named != std::wstring::npos ? (uint32_t)std::wcstoul(device.wave_path.c_str() + named + 5, nullptr, 10) : 48000;
    std::unique_ptr<sim::wavert_filter> filter;
    std::unique_ptr<sim::wavert_pin> pin;
    std::vector<UCHAR> format, new_format;
    const char *step = "open the filter";
    NTSTATUS status;
    {
        const call_guard call(m_name, "open the filter and a pin");
        status = sim::wavert_filter::open(device.wave_path, &filter);
        if (NT_SUCCESS(status)) {
            status = open_wavert_pin(*filter, capture, rate, bits, &pin, &format, &step);
        }
    }
    if (NT_SUCCESS(status)) {
        const pin_figures figures = run_wavert(*pin, format, ms / 2, capture, {m_rig, m_stack, device.id, m_name});
        note_run(device, "", capture, bits, figures);
        NTSTATUS answer = STATUS_SUCCESS;
        {
            const call_guard call(m_name, "STOP, a new format on the pin, close it and open one in the new format");
            pin->set_state(KSSTATE_STOP);
            sim::ks_result probe;
            const LONG id = streaming_pin(*filter, capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN);
            status = id < 0 ? STATUS_NOT_FOUND
                            : filter->intersect((ULONG)id, sim::pcm_data_range(engine_channels, new_bits, rate),
                                                &new_format, &probe);
            if (NT_SUCCESS(status)) {
                answer = pin->set_format(new_format);
            }
            pin.reset();
            if (NT_SUCCESS(status)) {
                status = open_wavert_pin(*filter, capture, rate, new_bits, &pin, &format, &step);
            }
        }
        // A request that could not get the memory it needed fails with that error before the
        // stream is asked (an injected allocation failure): the engine is told either way.
        if (NT_SUCCESS(status) && answer != STATUS_NOT_SUPPORTED && answer != STATUS_INSUFFICIENT_RESOURCES) {
            chaos_log::get().broke("%s: device %d's %s stream answered a new format with %s, not STATUS_NOT_SUPPORTED "
                                   "(its format is fixed for its life)",
                                   m_name.c_str(), device.id, capture ? "capture" : "render",
                                   status_hex(answer).c_str());
        }
        if (NT_SUCCESS(status)) {
            const pin_figures again = run_wavert(*pin, format, ms / 2, capture, {m_rig, m_stack, device.id, m_name});
            note_run(device, " in its new format", capture, new_bits, again);
            if (again.frames > 0) {
                played_stream("engine-format/async");
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        chaos_log::get().note("%s: device %d refused a %s pin at %u Hz, %u then %u bits: %s %s", m_name.c_str(),
                              device.id, capture ? "capture" : "render", rate, bits, new_bits, step,
                              status_hex(status).c_str());
    }
    const call_guard call(m_name, "STOP and close");
    if (pin != nullptr) {
        pin->set_state(KSSTATE_STOP);
    }
    pin.reset();
    filter.reset();
}

// The stream takes a new format while it is stopped, or refuses it with an error and keeps the
// one it has: either way it runs again at the rate of the format it holds.
void engine_actor::change_wavecyclic_format(const device_view &device, uint32_t ms, bool capture, uint32_t rate,
                                            uint32_t bits, uint32_t new_rate, uint32_t new_bits)
{
    std::unique_ptr<sim::wavert_filter> filter;
    std::unique_ptr<sim::wavecyclic_pin> pin;
    const char *step = "open the filter";
    const NTSTATUS status = open_wavecyclic(device, capture, rate, bits, &filter, &pin, &step);
    if (NT_SUCCESS(status)) {
        const pin_figures figures = run_wavecyclic(*pin, ms / 2, {m_rig, m_stack, device.id, m_name});
        note_run(device, "", capture, bits, figures);
        NTSTATUS answer;
        {
            const call_guard call(m_name, "a new format on the stopped pin");
            answer = pin->set_format(sim::pcm_connection_format(engine_channels, new_bits, new_rate));
        }
        chaos_log::get().note("%s: device %d's %s pin: a new format of %u Hz, %u bits: %s", m_name.c_str(), device.id,
                              capture ? "capture" : "render", new_rate, new_bits, status_hex(answer).c_str());
        if (NT_SUCCESS(figures.status)) {
            const pin_figures again = run_wavecyclic(*pin, ms / 2, {m_rig, m_stack, device.id, m_name});
            note_run(device, NT_SUCCESS(answer) ? " in its new format" : " in its old format", capture,
                     pin->bits(), again);
            if (again.frames > 0) {
                played_stream("engine-format/standard");
            }
        }
    } else {
        chaos_log::get().note("%s: device %d refused a %s pin at %u Hz, %u bits: %s %s", m_name.c_str(), device.id,
                              capture ? "capture" : "render", rate, bits, step, status_hex(status).c_str());
    }
    const call_guard call(m_name, "close the pin and filter");
    pin.reset();
    filter.reset();
}

void panel_actor::change(bool rate, uint32_t value)
{
    const std::shared_ptr<sim::asio_host> host = m_host != nullptr ? m_host->host() : nullptr;
    if (host == nullptr || host->state() != sim::asio_host_state::running) {
        return;
    }
    ovmrun::panel_change change;
    change.what = rate ? ovmrun::panel_setting::rate : ovmrun::panel_setting::buffer_index;
    change.value = value;
    ovmrun::panel_companion panel(change);
    // The session's steps (controlPanel, the window, the click, closing) are each watched; the
    // host's answer to the reset a new buffer size brings stops the driver, which may wait for
    // its stream thread (driver_stop_bound_ms).
    const std::string session = rate ? "change the rate: " : "change the buffer size: ";
    panel.watch_steps([this, session](const char *step) -> std::shared_ptr<void> {
        const std::string name = step;
        return std::make_shared<call_guard>(m_name, session + name,
                                            name.rfind("the reset", 0) == 0 ? driver_stop_bound_ms : call_bound_ms);
    });
    panel.at(ovmrun::stream_point::midway, host.get());
    panel.at(ovmrun::stream_point::ending, host.get());
    const ovmrun::panel_figures &figures = panel.figures();
    chaos_log::get().note("%s: %s to %u: window %s, clicked %s, host reset %s, closed %s%s%s", m_name.c_str(),
                          rate ? "rate" : "buffer-size index", value, figures.window ? "yes" : "no",
                          figures.clicked ? "yes" : "no", figures.reset ? "yes" : "no", figures.closed ? "yes" : "no",
                          figures.failure.empty() ? "" : ": ", figures.failure.c_str());
    if (figures.clicked) {
        chaos_log::get().played(rate ? "panel-rate" : "panel-buffer");
        chaos_log::get().played("actor:panel");
    }
}

void channel_actor::session(uint32_t pick, uint32_t rate)
{
    CAsioDeviceList list;
    BOOL listed;
    {
        const call_guard call(m_name, "enumerate devices");
        listed = list.EnumerateDevices();
    }
    if (!listed || list.GetCount() == 0) {
        return;
    }
    const AsioDeviceRecord *record = list.GetDevice((INT)(pick % (uint32_t)list.GetCount()));
    const int64_t began = platform::clock_now();
    CAsioChannelGroup group;
    BOOL opened, acquired = FALSE, rate_set = FALSE, pinged = FALSE;
    DWORD in_latency = 0, out_latency = 0;
    {
        const call_guard call(m_name, "open the device channel");
        opened = group.OpenDevice(record->ChannelPath, record->InstanceId, record->Description);
    }
    if (opened) {
        {
            const call_guard call(m_name, "acquire");
            acquired = group.AcquireAll();
        }
        if (acquired) {
            const call_guard call(m_name, "rate, ping, latencies");
            rate_set = group.SetSampleRateAll(rate);
            pinged = group.PingAll();
            group.GetLatencies(256, &in_latency, &out_latency);
        }
        {
            const call_guard call(m_name, "release and close");
            if (acquired) {
                group.ReleaseAll();
            }
            group.CloseAll();
        }
    }
    chaos_log::get().note("%s: open %s, acquire %s, rate %u %s, ping %s", m_name.c_str(), opened ? "yes" : "no",
                          acquired ? "yes" : "no (in use)", rate, rate_set ? "set" : "not set", pinged ? "yes" : "no");
    if (opened) {
        chaos_log::get().played("channel-session");
        chaos_log::get().played("actor:channel");
    }
    // A device the list named opens, and once acquired answers its ping, unless something
    // happened to a device meanwhile (it left, slept, or a fault was injected). Acquiring it
    // fails while a host holds it, and a rate may be refused while a stream runs: no fault.
    int64_t resumed = 0;
    if ((opened && (!acquired || pinged)) || m_rig.powered_down(&resumed) || resumed >= began ||
        !m_rig.disturbance_between(stack_kind::async, -1, began, platform::clock_now()).empty() ||
        m_rig.fault_pending_at(platform::clock_now()) || !m_rig.stack_up_since(stack_kind::async, began, began)) {
        return;
    }
    chaos_log::get().broke("%s: a session on a device that stayed up failed (open %s, acquire %s, ping %s)",
                           m_name.c_str(), opened ? "yes" : "no", acquired ? "yes" : "no", pinged ? "yes" : "no");
}

} // namespace ovmchaos
