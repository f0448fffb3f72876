// The audio engine on a stack's pins, the control-panel program and the device-channel client.
#include "actors.h"
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>
#include <AsioChannelGroup.h>
#include <AsioDeviceList.h>
#include <sim/audio_engine.h>
#include <chrono>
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
// The control panel's session: its program starts, settles, takes a click and closes, each
// step waiting up to ten seconds for the program.
constexpr uint32_t panel_session_bound_ms = 40000;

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
    d.from = platform::clock_now();
    return d;
}

} // namespace

engine_actor::engine_actor(rig &machine_rig, stack_kind stack)
    : actor(std::string("audio engine (") + (stack == stack_kind::async ? "WaveRT" : "WaveCyclic") + ")", machine_rig),
      m_stack(stack)
{
}

void engine_actor::play(uint32_t ms, bool capture, uint32_t rate, uint32_t bits, uint32_t pick)
{
    const std::vector<device_view> devices = m_rig.started_devices(m_stack);
    if (devices.empty()) {
        return;
    }
    play_on(devices[pick % devices.size()], ms, capture, rate, bits);
}

bool engine_actor::play_on(const device_view &device, uint32_t ms, bool capture, uint32_t rate, uint32_t bits)
{
    return m_stack == stack_kind::async ? play_wavert(device, ms, capture, rate, bits)
                                        : play_wavecyclic(device, ms, capture, rate, bits);
}

bool engine_actor::play_wavert(const device_view &device, uint32_t ms, bool capture, uint32_t rate, uint32_t bits)
{
    std::unique_ptr<sim::wavert_filter> filter;
    std::unique_ptr<sim::wavert_pin> pin;
    NTSTATUS status;
    const char *step = "";
    {
        const call_guard call(m_name, "open the filter and a pin");
        step = "open the filter";
        status = sim::wavert_filter::open(device.wave_path, &filter);
        const LONG id = NT_SUCCESS(status) ? streaming_pin(*filter, capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)
                                           : -1;
        if (NT_SUCCESS(status) && id < 0) {
            step = "find the pin";
            status = STATUS_NOT_FOUND;
        }
        std::vector<UCHAR> format;
        sim::ks_result probe;
        if (NT_SUCCESS(status)) {
            step = "intersect";
            status = filter->intersect((ULONG)id, sim::pcm_data_range(engine_channels, bits, rate), &format, &probe);
        }
        if (NT_SUCCESS(status)) {
            step = "create the pin";
            status = filter->create_pin((ULONG)id, format, &pin);
        }
        if (NT_SUCCESS(status)) {
            step = "allocate the buffer";
            status = pin->allocate_buffer(rate * wavert_buffer_ms / 1000 * engine_channels * bits / 8, 2);
        }
        if (NT_SUCCESS(status)) {
            step = "register the event";
            status = pin->register_event();
        }
    }
    if (!NT_SUCCESS(status)) {
        chaos_log::get().note("%s: device %d refused a %s pin at %u Hz, %u bits: %s %s", m_name.c_str(), device.id,
                              capture ? "capture" : "render", rate, bits, step, status_hex(status).c_str());
        const call_guard call(m_name, "close the pin and filter");
        pin.reset();
        filter.reset();
        return false;
    }
    if (!capture) {
        pin->prefill();
    }
    const size_t mixing = capture ? no_mix : m_rig.disturbed(mix_disturbance(m_stack, device.id));
    {
        const call_guard call(m_name, "RUN");
        status = pin->set_state(KSSTATE_RUN);
    }
    uint64_t late = 0, notifications = 0;
    std::vector<UCHAR> recorded;
    engine_watch watch(m_rig, m_stack, m_name, device.id, capture);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (NT_SUCCESS(status) && std::chrono::steady_clock::now() < until) {
        const call_guard call(m_name, "wait for a notification");
        const size_t had = recorded.size();
        if (pin->stream(1, notification_wait_ms, capture ? &recorded : nullptr)) {
            ++notifications;
            watch.heard(recorded.data() + had, recorded.size() - had, engine_channels * bits / 8);
        } else {
            ++late;
            KSSTATE state = KSSTATE_STOP;
            watch.nothing(notification_wait_ms, !NT_SUCCESS(pin->get_state(&state)) || state != KSSTATE_RUN,
                          "notification");
        }
        if (recorded.size() > 1u << 20) {
            recorded.clear();
        }
    }
    {
        const call_guard call(m_name, "STOP and close");
        pin->set_state(KSSTATE_STOP);
        pin.reset();
        filter.reset();
    }
    if (mixing != no_mix) {
        m_rig.disturbed_until(mixing, platform::clock_now());
    }
    chaos_log::get().note("%s: device %d %s pin at %u Hz, %u bits: RUN %s, %llu notifications, %llu waits timed out",
                          m_name.c_str(), device.id, capture ? "capture" : "render", rate, bits,
                          status_hex(status).c_str(), (unsigned long long)notifications, (unsigned long long)late);
    return NT_SUCCESS(status) && notifications > 0;
}

bool engine_actor::play_wavecyclic(const device_view &device, uint32_t ms, bool capture, uint32_t rate, uint32_t bits)
{
    std::unique_ptr<sim::wavert_filter> filter;
    std::unique_ptr<sim::wavecyclic_pin> pin;
    NTSTATUS status;
    const char *step = "";
    {
        const call_guard call(m_name, "open the filter and a pin");
        step = "open the filter";
        status = sim::wavert_filter::open(device.wave_path, &filter);
        const LONG id = NT_SUCCESS(status) ? streaming_pin(*filter, capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)
                                           : -1;
        if (NT_SUCCESS(status) && id < 0) {
            step = "find the pin";
            status = STATUS_NOT_FOUND;
        }
        if (NT_SUCCESS(status)) {
            step = "create the pin";
            status = sim::create_wavecyclic_pin(*filter, (ULONG)id, sim::pcm_connection_format(engine_channels, bits, rate),
                                                &pin);
        }
    }
    if (!NT_SUCCESS(status)) {
        chaos_log::get().note("%s: device %d refused a %s pin at %u Hz, %u bits: %s %s", m_name.c_str(), device.id,
                              capture ? "capture" : "render", rate, bits, step, status_hex(status).c_str());
        const call_guard call(m_name, "close the filter");
        pin.reset();
        filter.reset();
        return false;
    }
    const size_t mixing = capture ? no_mix : m_rig.disturbed(mix_disturbance(m_stack, device.id));
    {
        const call_guard call(m_name, "ACQUIRE, PAUSE, RUN");
        status = pin->set_state(KSSTATE_ACQUIRE);
        status = NT_SUCCESS(status) ? pin->set_state(KSSTATE_PAUSE) : status;
        status = NT_SUCCESS(status) ? pin->set_state(KSSTATE_RUN) : status;
    }
    const uint32_t request_frames = rate * cyclic_request_ms / 1000;
    uint64_t rounds = 0, failed = 0;
    std::vector<UCHAR> recorded;
    engine_watch watch(m_rig, m_stack, m_name, device.id, capture);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (NT_SUCCESS(status) && std::chrono::steady_clock::now() < until) {
        const call_guard call(m_name, capture ? "read requests" : "write requests");
        const bool ok = capture ? pin->capture_frames(request_frames * cyclic_depth, request_frames, cyclic_depth,
                                                      notification_wait_ms, &recorded)
                                : pin->render_pattern(request_frames * cyclic_depth, request_frames, cyclic_depth,
                                                      notification_wait_ms);
        ++rounds;
        if (ok) {
            watch.heard(recorded.data(), recorded.size(), engine_channels * bits / 8);
        } else {
            ++failed;
            KSSTATE state = KSSTATE_STOP;
            // A request that failed tells the engine; one that stayed in flight does not.
            watch.nothing(notification_wait_ms,
                          pin->last_failure() != STATUS_IO_TIMEOUT || !NT_SUCCESS(pin->get_state(&state)) ||
                              state != KSSTATE_RUN,
                          "completed request");
            Sleep(20);
        }
        recorded.clear();
    }
    {
        const call_guard call(m_name, "STOP and close");
        pin->set_state(KSSTATE_STOP);
        pin.reset();
        filter.reset();
    }
    if (mixing != no_mix) {
        m_rig.disturbed_until(mixing, platform::clock_now());
    }
    chaos_log::get().note("%s: device %d %s pin at %u Hz, %u bits: RUN %s, %llu rounds of requests, %llu failed",
                          m_name.c_str(), device.id, capture ? "capture" : "render", rate, bits,
                          status_hex(status).c_str(), (unsigned long long)rounds, (unsigned long long)failed);
    return NT_SUCCESS(status) && rounds > failed;
}

void panel_actor::change(bool rate, uint32_t value)
{
    const std::shared_ptr<sim::asio_host> host = m_host.host();
    if (host == nullptr || host->state() != sim::asio_host_state::running) {
        return;
    }
    ovmrun::panel_change change;
    change.what = rate ? ovmrun::panel_setting::rate : ovmrun::panel_setting::buffer_index;
    change.value = value;
    ovmrun::panel_companion panel(change);
    {
        const call_guard call(m_name, rate ? "change the rate" : "change the buffer size", panel_session_bound_ms);
        panel.at(ovmrun::stream_point::midway, host.get());
        panel.at(ovmrun::stream_point::ending, host.get());
    }
    const ovmrun::panel_figures &figures = panel.figures();
    chaos_log::get().note("%s: %s to %u: window %s, clicked %s, host reset %s, closed %s%s%s", m_name.c_str(),
                          rate ? "rate" : "buffer-size index", value, figures.window ? "yes" : "no",
                          figures.clicked ? "yes" : "no", figures.reset ? "yes" : "no", figures.closed ? "yes" : "no",
                          figures.failure.empty() ? "" : ": ", figures.failure.c_str());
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
}

} // namespace ovmchaos
