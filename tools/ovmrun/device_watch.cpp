// The device-side figures of a run.
#include "device_watch.h"
#include <platform/clock.h>
#include <chrono>

namespace ovmrun {

namespace {

// How often the device is sampled for the picture of the run.
constexpr auto sample_period = std::chrono::milliseconds(2);

// Looks for an isochronous data endpoint going the asked way: render streams out of the host, so
// it needs an endpoint with is_in false, and capture needs an IN one. Bits 5:4 of the attributes
// are the USB usage type, and only zero there means data, so feedback endpoints never match.
bool has_data_endpoint(const sim::interface_info &info, bool render)
{
    for (const sim::endpoint_info &endpoint : info.endpoints) {
        const bool data_usage = (endpoint.attributes & 0x30) == 0;
        if (endpoint.type() == sim::endpoint_type::isochronous && data_usage && endpoint.is_in() != render) {
            return true;
        }
    }
    return false;
}

} // namespace

// High speed: frames per 125 us microframe in 16.16; full speed: frames per 1 ms frame in
// 10.14 (3 bytes) or 16.16 (4 bytes).
double feedback_to_rate(uint32_t value, bool high_speed, bool four_bytes)
{
    // Example: 6.0 frames per microframe is 393216 in 16.16, and 393216 / 65536 * 8000 gives 48000
    // Hz.
    if (high_speed) {
        return value / 65536.0 * 8000.0;
    }
    // Example: 48 frames per frame in 10.14 is 786432, and 786432 / 16384 * 1000 gives 48000 Hz;
    // in 16.16 the same rate is 3145728.
    return value / (four_bytes ? 65536.0 : 16384.0) * 1000.0;
}

feedback_mode async_feedback_mode(const sim::uac2_options &descriptors)
{
    // Both directions on one clock, or a capture endpoint that says it carries the feedback:
    // render follows the captured amount.
    if (descriptors.render && descriptors.capture &&
        (!descriptors.separate_clocks || descriptors.feedback == sim::feedback_kind::implicit)) {
        return feedback_mode::implicit;
    }
    // Otherwise only a render side with its own feedback endpoint gets explicit mode; anything
    // else, a capture-only device included, falls back to pattern.
    if (descriptors.render && descriptors.feedback == sim::feedback_kind::explicit_endpoint) {
        return feedback_mode::explicit_endpoint;
    }
    return feedback_mode::pattern;
}

device_watch::device_watch(std::shared_ptr<sim::audio_device> device, const sim::audio_device_options &options,
                           const sim::uac2_options &descriptors)
    : m_device(std::move(device)), m_drift_ppm(options.ppm), m_four_byte_feedback(options.full_speed_feedback_bytes == 4),
      m_render_formats(descriptors.render_formats), m_capture_formats(descriptors.capture_formats),
      m_mode(async_feedback_mode(descriptors))
{
    // Interfaces are walked in order, alternates included, and the first match in each direction
    // is kept; because of the else, an interface with data endpoints both ways counts only as
    // render.
    for (const sim::interface_info &info : m_device->interfaces()) {
        if (has_data_endpoint(info, true) && !m_render_interface) {
            m_render_interface = info.number;
        } else if (has_data_endpoint(info, false) && !m_capture_interface) {
            m_capture_interface = info.number;
        }
    }
}

device_watch::~device_watch()
{
    stop_sampling();
}

void device_watch::set_feedback_mode(feedback_mode mode)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_mode = mode;
}

void device_watch::sample_while_streaming()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sampling_wanted = true;
}

// Runs on m_sampler, one sample every 2 ms until stop_sampling; only this thread appends to
// m_samples. Without a render interface, fifo and feedback stay at their defaults.
void device_watch::sample_loop()
{
    while (!m_sampling_stop) {
        device_sample sample;
        sample.time = platform::clock_now();
        if (m_render_interface) {
            sample.fifo_frames = m_device->render_fifo_frames(*m_render_interface);
            sample.feedback_value = m_device->nominal_feedback(*m_render_interface);
        }
        const sim::device_counters counters = m_device->counters();
        sample.captured_bytes = counters.in_bytes;
        sample.render_underruns = counters.render_underruns;
        m_samples.push_back(sample);
        std::this_thread::sleep_for(sample_period);
    }
}

void device_watch::stop_sampling()
{
    m_sampling_stop = true;
    // Called from streaming_ending and again from the destructor; the second time the thread is no
    // longer joinable, so nothing waits.
    if (m_sampler.joinable()) {
        m_sampler.join();
    }
}

std::optional<sim::interface_info> device_watch::streaming_interface(bool render) const
{
    for (const sim::interface_info &info : m_device->interfaces()) {
        // Keeps only the interface description whose alternate setting is the one now selected, so
        // settings the device is not using are skipped.
        if (m_device->current_alternate(info.number) == info.alternate_setting && has_data_endpoint(info, render)) {
            return info;
        }
    }
    return std::nullopt;
}

sim::pcm_format device_watch::current_format(bool render) const
{
    const std::optional<sim::interface_info> info = streaming_interface(render);
    const std::vector<sim::pcm_format> &formats = render ? m_render_formats : m_capture_formats;
    // Formats are indexed by alternate setting minus one, so alternate 2 gives formats[1]; no
    // streaming interface, alternate 0, or an alternate past the list all give the zero format.
    if (!info || info->alternate_setting == 0 || info->alternate_setting > formats.size()) {
        return {0, 0, 0};
    }
    return formats[info->alternate_setting - 1];
}

void device_watch::watch_bus(const sim::host_controller &bus)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_bus = &bus;
}

void device_watch::streaming_started()
{
    const sim::device_counters now = m_device->counters();
    std::lock_guard<std::mutex> guard(m_lock);
    // Only the first call sets the baseline; timer stalls start at 0 when no bus is watched, and
    // the sampler starts here only if sample_while_streaming came earlier.
    if (!m_start) {
        m_start = now;
        m_stalls_start = m_bus != nullptr ? m_bus->counters().timer_stalls : 0;
        if (m_sampling_wanted) {
            m_sampler = std::thread([this] { sample_loop(); });
        }
    }
}

void device_watch::streaming_midway()
{
    const std::optional<sim::interface_info> render = streaming_interface(true);
    const sim::pcm_format render_format = current_format(true);
    const sim::pcm_format capture_format = current_format(false);
    // Device queries run before m_lock is taken, and their results are then stored together under
    // it.
    const uint8_t render_mode = m_render_interface ? m_device->vendor_mode(*m_render_interface) : 0;
    const uint8_t capture_mode = m_capture_interface ? m_device->vendor_mode(*m_capture_interface) : 0;
    const uint32_t capture_rate = m_capture_interface ? m_device->stream_rate(*m_capture_interface) : 0;
    std::lock_guard<std::mutex> guard(m_lock);
    m_render_format = render_format;
    m_capture_format = capture_format;
    m_render_vendor_mode = render_mode;
    m_capture_vendor_mode = capture_mode;
    m_capture_rate = capture_rate;
    // Feedback and rate are updated only when a render interface is streaming; otherwise the
    // earlier values stay.
    if (render) {
        m_feedback = m_device->nominal_feedback(render->number);
        m_rate = m_device->stream_rate(render->number);
    }
}

void device_watch::streaming_ending()
{
    // The end counters are read before the sampler is joined, so waiting out its last 2 ms period
    // does not fall inside the counted window.
    const sim::device_counters now = m_device->counters();
    stop_sampling();
    std::lock_guard<std::mutex> guard(m_lock);
    m_end = now;
    m_stalls_end = m_bus != nullptr ? m_bus->counters().timer_stalls : 0;
}

device_figures device_watch::figures() const
{
    device_figures figures;
    figures.drift_ppm = m_drift_ppm;
    const bool high_speed = m_device->speed() == sim::usb_speed::high;
    for (const sim::interface_info &info : m_device->interfaces()) {
        for (const sim::endpoint_info &endpoint : info.endpoints) {
            // Usage type 01 in bits 5:4 marks an explicit feedback endpoint; sync type 10 in bits
            // 3:2 of an OUT endpoint marks adaptive render.
            const bool feedback_usage = (endpoint.attributes & 0x30) == 0x10;
            if (endpoint.type() == sim::endpoint_type::isochronous && endpoint.is_in() && feedback_usage) {
                figures.feedback_endpoint = true;
            }
            if (endpoint.type() == sim::endpoint_type::isochronous && !endpoint.is_in() &&
                (endpoint.attributes & 0x0C) == 0x08) {
                figures.adaptive_render = true;
            }
        }
    }
    figures.high_speed = high_speed;
    figures.four_byte_feedback = m_four_byte_feedback;
    std::lock_guard<std::mutex> guard(m_lock);
    figures.mode = m_mode;
    figures.nominal_rate = m_rate;
    figures.render_format = m_render_format;
    figures.capture_format = m_capture_format;
    figures.render_vendor_mode = m_render_vendor_mode;
    figures.capture_vendor_mode = m_capture_vendor_mode;
    figures.capture_rate = m_capture_rate;
    // Samples are copied only when no sampler thread is joinable, so they are never read while
    // sample_loop may still append.
    if (!m_sampler.joinable()) {
        figures.samples = m_samples;
    }
    if (m_feedback) {
        figures.feedback_value = *m_feedback;
        figures.feedback_rate = feedback_to_rate(*m_feedback, high_speed, m_four_byte_feedback);
    }
    // Counter differences need both snapshots, so before streaming_ending has run they keep their
    // default values.
    if (m_start && m_end) {
        figures.feedback_packets = m_end->feedback_packets - m_start->feedback_packets;
        figures.render_underruns = m_end->render_underruns - m_start->render_underruns;
        figures.render_overflows = m_end->render_overflows - m_start->render_overflows;
        figures.frames_played = m_end->render_frames_played - m_start->render_frames_played;
        figures.timer_stalls = m_stalls_end - m_stalls_start;
    }
    return figures;
}

} // namespace ovmrun
