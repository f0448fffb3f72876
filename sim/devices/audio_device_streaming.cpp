// Isochronous streaming of sim::audio_device. The device clock of a stream runs at its
// current rate +/- ppm; the frames it moves between two bus times are the difference of
// floor(t x rate x (1e6 + ppm) / 8e9) at both ends, so long runs are exact and repeatable.
// An adaptive render endpoint instead carries the fraction of a frame from step to step, as
// its recovered clock is pulled towards a half-full FIFO.
#include "audio_device_state.h"

#include "descriptor_bytes.h"

#include <algorithm>

namespace sim {

namespace {

using wide = unsigned __int128;

// A ppm offset is applied as a factor of (ppm_scale + ppm) / ppm_scale, so +100 ppm makes a clock
// run 1.0001 times its nominal rate.
constexpr std::uint64_t ppm_scale = 1'000'000;

// Clock recovery of an adaptive render endpoint: ppm of pull per frame the FIFO is off half
// full, and the most the recovered clock can be pulled away from the local one.
constexpr std::int64_t adaptive_pull_per_frame = 10;
// Example: a FIFO of 96 frames that holds 60 is 12 frames over half full, which gives a pull of
// +120 ppm. Any imbalance of 100 frames or more is clamped to ±1000 ppm.
constexpr std::int64_t adaptive_pull_range = 1000;

// Returns the number of frames the clock has produced from microframe 0 to this microframe,
// rounded down: microframe × rate × (1e6 + ppm) / (8000 × 1e6). The 128-bit intermediate keeps
// long runs from overflowing. Example: microframe 8000 (one second) at 48000 Hz gives 48000 at 0
// ppm, and floor(48004.8) = 48004 at +100 ppm.
std::uint64_t clock_position(std::uint64_t microframe, std::uint32_t rate, std::int32_t ppm)
{
    const std::uint64_t scaled_rate = std::uint64_t{rate} * static_cast<std::uint64_t>(
                                                                 static_cast<std::int64_t>(ppm_scale) + ppm);
    return static_cast<std::uint64_t>(wide{microframe} * scaled_rate / (wide{8000} * ppm_scale));
}

// Packet period of an isochronous endpoint in microframes.
std::uint64_t packet_period(const endpoint_info &ep, bool high_speed, bool uac2)
{
    // Clamping keeps the shift below in range and treats a bInterval of 0 as 1.
    const unsigned interval = std::clamp<unsigned>(ep.interval, 1, 16);
    if (high_speed) {
        // At high speed the period is 2^(interval-1) microframes, so an interval of 4 gives 8
        // microframes, which is 1 ms.
        return std::uint64_t{1} << (interval - 1);
    }
    // At full speed, class 2 reads the interval as an exponent counted in 1 ms frames of 8
    // microframes each, so interval 2 gives 16. Class 1 always sends one packet per frame.
    return uac2 ? std::uint64_t{8} << (interval - 1) : 8;
}

// Writes the value little-endian into size bytes. A size of 3 keeps the low three bytes, and any
// byte past the fourth is written as zero.
void write_sample(std::uint8_t *out, std::uint32_t value, std::uint32_t size)
{
    for (std::uint32_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(i < 4 ? value >> (8 * i) : 0);
    }
}

} // namespace

// Produces a counter that runs across every sample of every frame. Example: frame 10, channel 1 of
// 2 gives 21. write_sample keeps only as many low bytes as the subslot holds.
std::uint32_t capture_pattern_sample(std::uint64_t frame, std::uint32_t channel, std::uint32_t channels)
{
    return static_cast<std::uint32_t>(frame * channels + channel);
}

// Each call discards the interface's stream state, even when the same alternate is selected again,
// so the FIFO, clock position, counters and loopback all restart. A stream is created only for a
// non-zero alternate that the topology knows and that has a data endpoint.
void audio_device::state::select_alternate(std::uint8_t interface_number, std::uint8_t alt)
{
    alternates[interface_number] = alt;
    streams.erase(interface_number);
    const stream_alternate *a = topology.alternate(interface_number, alt);
    if (alt == 0 || a == nullptr || !a->data) {
        return;
    }
    stream_state stream;
    stream.alt = a;
    stream.render = !a->data->is_in();
    // A frame size of 0 marks a format the descriptors leave incomplete. Both packet paths and
    // advance_to then move no samples for this stream.
    stream.frame_bytes = a->has_format ? a->format.frame_bytes() : 0;
    // In the endpoint's bmAttributes, bit 3 is set for both the adaptive (10) and synchronous (11)
    // sync types, so both get the recovered-clock path.
    stream.adaptive = stream.render && (a->data->attributes & 0x08) != 0;
    streams[interface_number] = std::move(stream);
}

// Uses the selected alternate, or alternate 1 while none or alternate 0 is selected, so a rate
// exists even before streaming starts. When there is no such alternate, initial_rate is used.
std::uint32_t audio_device::state::rate_of(std::uint8_t interface_number) const
{
    auto current = alternates.find(interface_number);
    const stream_alternate *a =
        topology.alternate(interface_number, current == alternates.end() ? 1 : std::max<std::uint8_t>(current->second, 1));
    if (a == nullptr) {
        return options.initial_rate;
    }
    if (!topology.uac2()) {
        // An alternate with one fixed rate runs at it, whatever the endpoint was set to before.
        if (!a->continuous && a->rates.size() == 1) {
            return a->rates[0];
        }
        if (!a->data) {
            return options.initial_rate;
        }
        // Class 1 falls back to the rate last set on the data endpoint by request, and to
        // initial_rate when no rate has been set.
        auto it = endpoint_rates.find(a->data->address);
        return it == endpoint_rates.end() ? options.initial_rate : it->second;
    }
    // Class 2 follows the terminal's clock source through any selectors using the current selector
    // pins. A clock with no rate set, or with a rate of 0, falls back to initial_rate.
    const audio_entity *terminal = topology.entity(a->terminal_link);
    const std::uint8_t clock =
        terminal == nullptr ? 0 : topology.resolve_clock(terminal->clock_source, selector_pins);
    auto it = clock_rates.find(clock);
    return it == clock_rates.end() || it->second == 0 ? options.initial_rate : it->second;
}

// In class 2 a per-clock entry in clock_ppm, keyed by the resolved clock, overrides the
// device-wide ppm. Class 1 always uses options.ppm.
std::int32_t audio_device::state::ppm_of(std::uint8_t interface_number) const
{
    if (topology.uac2()) {
        auto current = alternates.find(interface_number);
        const stream_alternate *a = topology.alternate(
            interface_number, current == alternates.end() ? 1 : std::max<std::uint8_t>(current->second, 1));
        const audio_entity *terminal = a == nullptr ? nullptr : topology.entity(a->terminal_link);
        if (terminal != nullptr) {
            auto it = options.clock_ppm.find(topology.resolve_clock(terminal->clock_source, selector_pins));
            if (it != options.clock_ppm.end()) {
                return it->second;
            }
        }
    }
    return options.ppm;
}

std::uint64_t audio_device::state::clock_frames(std::uint8_t interface_number, std::uint64_t from,
                                                std::uint64_t to) const
{
    // An empty or backwards interval produces nothing.
    if (to <= from) {
        return 0;
    }
    const std::uint32_t rate = rate_of(interface_number);
    const std::int32_t ppm = ppm_of(interface_number);
    // Because each end is rounded down on its own, splitting an interval anywhere gives the same
    // total. Example at 48000 Hz: microframes 0→3 give 18 frames and 3→8 give 48 − 18 = 30, which
    // adds up to 48 for 0→8.
    return clock_position(to, rate, ppm) - clock_position(from, rate, ppm);
}

std::uint64_t audio_device::state::adaptive_frames(std::uint8_t interface_number, stream_state &stream,
                                                   std::uint64_t to, std::uint64_t capacity)
{
    // Leaves clock_remainder untouched when no time has passed. The caller moves last_microframe
    // afterwards.
    if (to <= stream.last_microframe || stream.frame_bytes == 0) {
        return 0;
    }
    const std::int64_t fill = static_cast<std::int64_t>(stream.fifo.size() / stream.frame_bytes);
    // Pulls the recovered clock faster when the FIFO holds more than half its capacity and slower
    // when it holds less.
    const std::int64_t pull = std::clamp((fill - static_cast<std::int64_t>(capacity / 2)) * adaptive_pull_per_frame,
                                         -adaptive_pull_range, adaptive_pull_range);
    const std::int64_t ppm = static_cast<std::int64_t>(ppm_scale) + ppm_of(interface_number) + pull;
    const wide per_frame = wide{8000} * ppm_scale;
    // The position is counted in units of 1/(8000 × 1e6) of a frame. Example at 48000 Hz with no
    // pull, one microframe gives 4.8e10 units, which is 6 frames with no remainder. A +100 ppm
    // pull also gives 6 frames and carries 4.8e6 units into the next step.
    const wide position = wide{to - stream.last_microframe} * rate_of(interface_number) *
                              static_cast<std::uint64_t>(std::max<std::int64_t>(ppm, 0)) +
                          stream.clock_remainder;
    stream.clock_remainder = static_cast<std::uint64_t>(position % per_frame);
    return static_cast<std::uint64_t>(position / per_frame);
}

std::uint32_t audio_device::state::feedback_bytes(const endpoint_info &feedback) const
{
    if (!high_speed() && options.full_speed_feedback_bytes) {
        return *options.full_speed_feedback_bytes;
    }
    // Only the low 11 bits of wMaxPacketSize give the packet size; at high speed the bits above
    // them count extra transactions. Only a stated size of exactly 3 gives the 10.14 format, and
    // every other size gives 4 bytes.
    const std::uint32_t stated = feedback.max_packet_raw & 0x7FFu;
    return stated == 3 ? 3 : 4;
}

std::uint32_t audio_device::state::feedback_value(std::uint8_t interface_number, std::uint32_t size) const
{
    const wide numerator = wide{rate_of(interface_number)} *
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(ppm_scale) + ppm_of(interface_number));
    // Frames per (micro)frame of the bus: 10.14 in three bytes, 16.16 in four.
    const wide scale = size == 3 ? 16384 : 65536;
    const wide units = high_speed() ? 8000 : 1000;
    const wide denominator = units * ppm_scale;
    // Computes rate × (1e6 + ppm) / (units × 1e6) in fixed point, rounded to nearest. Example:
    // high speed at 48000 Hz and 0 ppm gives 6 frames per microframe, which is 393216 in 16.16.
    // Full speed in 3 bytes gives 48 × 16384 = 786432.
    return static_cast<std::uint32_t>((numerator * scale + denominator / 2) / denominator);
}

void audio_device::state::advance_to(std::uint64_t microframe)
{
    // Time never moves backwards, so a call with an earlier microframe plays nothing.
    microframe = std::max(microframe, now);
    for (auto &[number, stream] : streams) {
        if (!stream.render || stream.frame_bytes == 0) {
            continue;
        }
        const std::uint32_t fb = stream.frame_bytes;
        // Capacity is render_fifo_us worth of frames at the current rate, with a minimum of 2.
        // Example: 48000 Hz and 2000 µs give 96 frames, and playback starts once 48 are queued.
        const std::uint64_t capacity =
            std::max<std::uint64_t>(2, std::uint64_t{rate_of(number)} * options.render_fifo_us / 1'000'000);
        // Until the FIFO first reaches half full, last_microframe follows the bus time, so no
        // backlog is owed when playback starts. After that the stream keeps playing through
        // underruns.
        if (!stream.playing) {
            stream.last_microframe = microframe;
            if (stream.fifo.size() / fb >= capacity / 2) {
                stream.playing = true;
            }
            continue;
        }
        const std::uint64_t frames = stream.adaptive ? adaptive_frames(number, stream, microframe, capacity)
                                                     : clock_frames(number, stream.last_microframe, microframe);
        stream.last_microframe = microframe;
        if (frames == 0) {
            continue;
        }
        // The buffer starts zeroed, so frames missing in an underrun play as silence and are
        // counted.
        std::vector<std::uint8_t> played_bytes(frames * fb, 0);
        const std::size_t available = std::min<std::size_t>(stream.fifo.size(), played_bytes.size());
        std::copy_n(stream.fifo.begin(), available, played_bytes.begin());
        stream.fifo.erase(stream.fifo.begin(), stream.fifo.begin() + static_cast<std::ptrdiff_t>(available));
        if (available < played_bytes.size()) {
            ++counters.render_underruns;
            counters.render_underrun_frames += (played_bytes.size() - available) / fb;
        }
        counters.render_frames_played += frames;
        // Keeps the most recent four seconds of played bytes per interface. This map is keyed by
        // interface and survives select_alternate.
        if (options.record_played) {
            std::deque<std::uint8_t> &kept = played[number];
            kept.insert(kept.end(), played_bytes.begin(), played_bytes.end());
            const std::size_t limit = std::size_t{rate_of(number)} * fb * 4;
            if (kept.size() > limit) {
                kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - limit));
            }
        }
        // In loopback mode, each played frame is converted into the format of every capture stream
        // that has a known format.
        if (options.capture != capture_source::loopback) {
            continue;
        }
        const pcm_format &in = stream.alt->format;
        for (auto &[other, capture] : streams) {
            if (capture.render || capture.frame_bytes == 0) {
                continue;
            }
            const pcm_format &out = capture.alt->format;
            for (std::uint64_t f = 0; f < frames; ++f) {
                const std::uint8_t *frame = played_bytes.data() + f * fb;
                for (std::uint32_t c = 0; c < out.channels; ++c) {
                    // Channel c takes the render channel the map names. Past the end of a
                    // non-empty map, the channel is silent (-1); an empty map passes channels
                    // straight through.
                    const int source = c < options.loopback_channel_map.size()
                                           ? options.loopback_channel_map[c]
                                           : (options.loopback_channel_map.empty() ? static_cast<int>(c) : -1);
                    // Samples keep their most significant bytes when the sample sizes differ.
                    for (std::uint32_t byte = 0; byte < out.subslot_bytes; ++byte) {
                        // Aligns the most significant bytes. Example: a 4-byte render into a
                        // 3-byte capture gives capture bytes 0–2 from source bytes 1–3. A 2-byte
                        // render into a 3-byte capture gives from = −1 for byte 0, which is
                        // written as zero padding.
                        const int from = static_cast<int>(byte) + in.subslot_bytes - out.subslot_bytes;
                        const bool present = source >= 0 && source < in.channels && from >= 0 &&
                                             from < in.subslot_bytes;
                        capture.loopback.push_back(present ? frame[source * in.subslot_bytes + from] : 0);
                    }
                }
            }
            // The loopback queue is capped at one second of capture frames, dropping the oldest
            // first.
            const std::size_t limit = std::size_t{rate_of(other)} * capture.frame_bytes;
            if (capture.loopback.size() > limit) {
                capture.loopback.erase(capture.loopback.begin(),
                                       capture.loopback.begin() +
                                           static_cast<std::ptrdiff_t>(capture.loopback.size() - limit));
            }
        }
    }
    // This is updated only after all streams, so every stream in this call used the same end time.
    now = microframe;
}

// Matches either the data or the feedback endpoint and returns the first matching interface in
// number order. The interface number is returned through the out-parameter.
stream_state *audio_device::state::stream_for_endpoint(std::uint8_t address, std::uint8_t *interface_number)
{
    for (auto &[number, stream] : streams) {
        if ((stream.alt->data && stream.alt->data->address == address) ||
            (stream.alt->feedback && stream.alt->feedback->address == address)) {
            *interface_number = number;
            return &stream;
        }
    }
    return nullptr;
}

packet_status audio_device::state::out_packet(std::uint8_t address, std::uint64_t microframe,
                                              std::span<const std::uint8_t> packet)
{
    if (removed) {
        return packet_status::no_response;
    }
    if (halted.count(address) != 0) {
        ++counters.packets_while_halted;
        return packet_status::stall;
    }
    // This first advance plays out everything due up to this microframe before the packet's frames
    // are queued.
    advance_to(microframe);
    std::uint8_t number = 0;
    stream_state *stream = stream_for_endpoint(address, &number);
    // Only the data endpoint of a render stream takes OUT data. An OUT to a feedback endpoint, to
    // a capture stream or to an unknown address counts as invalid.
    if (stream == nullptr || !stream->render || stream->alt->data->address != address) {
        ++counters.out_invalid;
        return packet_status::error;
    }
    ++counters.out_packets;
    counters.out_bytes += packet.size();
    std::span<const std::uint8_t> payload = packet;
    // An oversized packet is counted as invalid but still processed.
    if (packet.size() > stream->alt->data->max_bytes_per_interval()) {
        ++counters.out_invalid;
    }
    if (options.length_prefixed_render && !packet.empty()) {
        const std::uint32_t count = bytes::get32(packet, 0);
        if (packet.size() < 4 || std::uint64_t{count} + 4 != packet.size()) {
            ++counters.length_prefix_errors;
        }
        // The payload is limited both to the prefixed count and to the bytes that follow it.
        // Example: a 196-byte packet with count 192 gives 192 bytes, while count 500 gives the
        // same 192 bytes and records a prefix error.
        payload = packet.size() < 4 ? packet.first(0) : packet.subspan(4, std::min<std::size_t>(count, packet.size() - 4));
    }
    const std::uint32_t fb = stream->frame_bytes;
    // A stream without a known frame size accepts the packet and discards its data.
    if (fb == 0) {
        return packet_status::ok;
    }
    // A trailing partial frame is counted as invalid and dropped by the division below.
    if (payload.size() % fb != 0) {
        ++counters.out_invalid;
    }
    const std::uint64_t frames = payload.size() / fb;

    // Implicit feedback: each render packet should carry what the matching capture packet did.
    const bool implicit = !stream->alt->feedback;
    // A render stream with no feedback endpoint uses implicit feedback. Each capture stream whose
    // usage bits (0x30) mark implicit-feedback data has its oldest packet size compared with this
    // packet, then removed. Zero-frame packets neither compare nor consume.
    if (implicit && frames != 0) {
        for (auto &[other, capture] : streams) {
            if (!capture.render && capture.alt->data && (capture.alt->data->attributes & 0x30) == 0x20 &&
                !capture.implicit_sizes.empty()) {
                if (capture.implicit_sizes.front() != frames) {
                    ++counters.implicit_slips;
                }
                capture.implicit_sizes.pop_front();
            }
        }
    }

    const std::uint64_t capacity =
        std::max<std::uint64_t>(2, std::uint64_t{rate_of(number)} * options.render_fifo_us / 1'000'000);
    const std::uint64_t held = stream->fifo.size() / fb;
    // Only the free space is filled, and the excess is dropped. Example: capacity 96 holding 90
    // with a 12-frame packet accepts 6 frames and counts 6 as overflow.
    const std::uint64_t accepted = std::min(frames, capacity > held ? capacity - held : 0);
    if (accepted < frames) {
        ++counters.render_overflows;
        counters.render_overflow_frames += frames - accepted;
    }
    stream->fifo.insert(stream->fifo.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(accepted * fb));
    // Advancing again at the same microframe plays nothing more. It can, however, start a stream
    // that this packet has just brought to half full.
    advance_to(microframe);
    return packet_status::ok;
}

iso_in_result audio_device::state::in_packet(std::uint8_t address, std::uint64_t microframe,
                                             std::span<std::uint8_t> buffer)
{
    if (removed) {
        return {0, packet_status::no_response};
    }
    if (halted.count(address) != 0) {
        ++counters.packets_while_halted;
        return {0, packet_status::stall};
    }
    advance_to(microframe);
    std::uint8_t number = 0;
    stream_state *stream = stream_for_endpoint(address, &number);
    if (stream == nullptr) {
        return {0, packet_status::error};
    }

    // The feedback packet index counts from selection, and feedback_faults are keyed by that
    // index. A faulted packet still uses up its index.
    if (stream->alt->feedback && stream->alt->feedback->address == address) {
        ++counters.feedback_packets;
        const std::uint64_t index = stream->feedback_packets++;
        const std::uint32_t size = feedback_bytes(*stream->alt->feedback);
        std::uint32_t value = feedback_value(number, size);
        std::uint32_t length = size;
        auto fault = feedback_faults.find(index);
        if (fault != feedback_faults.end()) {
            // An error fault returns no data. two_bytes shortens the reply to 2 bytes, and any
            // other kind replaces the computed value.
            if (fault->second.kind == feedback_fault_kind::error) {
                return {0, packet_status::error};
            }
            if (fault->second.kind == feedback_fault_kind::two_bytes) {
                length = 2;
            } else {
                value = fault->second.value;
            }
        }
        const unsigned refresh = stream->alt->feedback->refresh;
        // With bRefresh set on a class 1 device, only every 2^refresh frames (microframe / 8)
        // carries a value, and the others are zero length. Example: refresh 3 answers on frames 0,
        // 8, 16 and so on. The exponent is capped at 9.
        if (options.refresh_zero_length && !topology.uac2() && refresh > 0 &&
            (microframe / 8) % (std::uint64_t{1} << std::min(refresh, 9u)) != 0) {
            length = 0;
        }
        length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(buffer.size()));
        write_sample(buffer.data(), value, length);
        return {length, packet_status::ok};
    }

    // An IN to a render stream's data endpoint is an error.
    if (stream->render) {
        return {0, packet_status::error};
    }
    const std::uint64_t period = packet_period(*stream->alt->data, high_speed(), topology.uac2());
    // The first packet after selection counts back one packet period, so it arrives full rather
    // than empty. Example: high speed with interval 1 at 48000 Hz gives 6 frames.
    if (!stream->has_last) {
        stream->last_microframe = microframe >= period ? microframe - period : 0;
        stream->has_last = true;
    }
    std::uint64_t frames = clock_frames(number, stream->last_microframe, microframe);
    // Taking the max means an IN at an earlier microframe cannot rewind the clock.
    stream->last_microframe = std::max(stream->last_microframe, microframe);
    // This counts data packets since selection, and capture_faults are keyed by this index.
    const std::uint64_t index = stream->packets++;
    ++counters.in_packets;
    const std::uint32_t fb = stream->frame_bytes;

    // Frames the clock produced leave the loopback queue whatever the packet carries.
    const std::uint64_t produced = frames;
    bool error = false;
    auto fault = capture_faults.find(index);
    if (fault != capture_faults.end()) {
        switch (fault->second.kind) {
        case capture_fault_kind::zero_length:
            frames = 0;
            break;
        case capture_fault_kind::frames_delta:
            // Adds a signed number of frames, floored at zero. Any excess beyond the buffer is
            // truncated below.
            frames = static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(frames) + fault->second.frames));
            break;
        case capture_fault_kind::error:
            frames = 0;
            error = true;
            break;
        }
    }
    // The silent-packet count is shared by all capture streams, so whichever stream asks next uses
    // it up.
    if (capture_silent_packets > 0) {
        --capture_silent_packets;
        frames = 0;
    }
    if (fb == 0) {
        frames = 0; // a format the descriptors do not state completely carries no samples
    } else if (frames * fb > buffer.size()) {
        ++counters.capture_truncated;
        // Truncates to whole frames that fit in the buffer.
        frames = buffer.size() / fb;
    }
    const std::uint64_t bytes = frames * fb;
    if (options.capture == capture_source::pattern) {
        const std::uint32_t channels = stream->alt->format.channels;
        for (std::uint64_t f = 0; f < frames; ++f) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                write_sample(buffer.data() + f * fb + c * stream->alt->format.subslot_bytes,
                             capture_pattern_sample(stream->pattern_frame + f, c, channels),
                             stream->alt->format.subslot_bytes);
            }
        }
        // Advancing by the larger of the frames sent and the frames produced leaves a gap in the
        // counter after a short or dropped packet. A positive delta advances it further.
        stream->pattern_frame += std::max(frames, produced);
    } else {
        // The output reaches the input through a path of two milliseconds: the input records
        // silence until that much was played, then takes the played frames at its own clock.
        // The delay absorbs the jitter between an output that follows the host's data rate (an
        // adaptive or synchronous endpoint) and an input on the device's clock.
        const std::size_t delay = std::size_t{rate_of(number)} * 2 / 1000 * fb;
        // Example of the delay: 48000 Hz with 6-byte frames gives 96 frames, or 576 bytes. Once
        // flowing, the queue stays flowing until the alternate is selected again. A rate below 500
        // Hz gives a delay of 0, which never starts flowing.
        stream->loopback_flowing = stream->loopback_flowing || (delay != 0 && stream->loopback.size() >= delay);
        const std::size_t available =
            stream->loopback_flowing ? std::min<std::size_t>(stream->loopback.size(), bytes) : 0;
        std::copy_n(stream->loopback.begin(), available, buffer.begin());
        // Whatever the queue cannot supply, up to the packet size, is sent as silence.
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(available),
                  buffer.begin() + static_cast<std::ptrdiff_t>(bytes), 0);
        if (stream->loopback_flowing) {
            // Dropping the larger of the bytes sent and the bytes the clock produced keeps the
            // queue in step with the clock even when a fault shortens the packet.
            const std::size_t drop = std::min<std::size_t>(stream->loopback.size(), std::max(bytes, produced * fb));
            stream->loopback.erase(stream->loopback.begin(),
                                   stream->loopback.begin() + static_cast<std::ptrdiff_t>(drop));
        }
    }
    // Records the frames actually sent, after faults, for out_packet to compare against. Only the
    // most recent 1024 sizes are kept.
    if ((stream->alt->data->attributes & 0x30) == 0x20) {
        stream->implicit_sizes.push_back(static_cast<std::uint32_t>(frames));
        if (stream->implicit_sizes.size() > 1024) {
            stream->implicit_sizes.pop_front();
        }
    }
    // An error fault still uses its index, the loopback frames and an implicit size entry, but no
    // bytes are counted.
    if (error) {
        return {0, packet_status::error};
    }
    counters.in_bytes += bytes;
    return {static_cast<std::uint32_t>(bytes), packet_status::ok};
}

packet_status audio_device::iso_out(std::uint8_t address, std::uint64_t microframe,
                                    std::span<const std::uint8_t> packet)
{
    // These public entry points take the lock, then delegate to state functions that expect it
    // held.
    std::lock_guard guard(m_state->lock);
    return m_state->out_packet(address, microframe, packet);
}

iso_in_result audio_device::iso_in(std::uint8_t address, std::uint64_t microframe,
                                   std::span<std::uint8_t> buffer)
{
    std::lock_guard guard(m_state->lock);
    return m_state->in_packet(address, microframe, buffer);
}

void audio_device::advance(std::uint64_t microframe)
{
    std::lock_guard guard(m_state->lock);
    m_state->advance_to(microframe);
}

} // namespace sim
