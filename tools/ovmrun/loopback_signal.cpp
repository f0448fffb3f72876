// The job's test signal and its loopback check.
#include "loopback_signal.h"
#include <sim/asio_host.h>
#include <algorithm>
#include <cstring>

namespace ovmrun {

// Any other width gives -1, which is not a PCM type, so sample_type_bytes reports 0 for it and the
// check and locate functions return an empty result.
ASIOSampleType sample_type_for_bits(uint32_t bits)
{
    switch (bits) {
    case 16:
        return ASIOSTInt16LSB;
    case 24:
        return ASIOSTInt24LSB;
    case 32:
        return ASIOSTInt32LSB;
    default:
        return -1;
    }
}

uint32_t sample_type_bytes(ASIOSampleType type)
{
    return (uint32_t)sim::asio_host::sample_bytes(type);
}

void write_signal(ASIOSampleType type, int32_t channel, uint64_t first_frame, uint32_t frames, uint8_t *out,
                  uint32_t stride)
{
    for (uint32_t f = 0; f < frames; ++f) {
        sim::asio_host::encode_signal(type, channel, first_frame + f, out + (size_t)f * stride);
    }
}

// Reads the sample little-endian: the bytes below the top one form the counter and the top byte is
// the tag. For example, width 3 with bytes {0x34, 0x12, 0x02} gives counter 0x1234 and tag 2.
signal_sample decode_signal(const uint8_t *sample, uint32_t width)
{
    signal_sample decoded;
    for (uint32_t b = 0; b + 1 < width; ++b) {
        decoded.counter |= (uint64_t)sample[b] << (8 * b);
    }
    decoded.tag = sample[width - 1];
    return decoded;
}

namespace {

// A 16-bit sample's low byte repeats every 256 frames within the 65536 of the period: a run of
// samples from a 256-frame boundary on tells the frame. Resynchronising after a fault looks this
// far around the expected frame.
constexpr uint64_t resync_reach = 1024;
// The next multiple of 256 lies at most 256 frames on, so 257 samples always reach that boundary
// sample.
constexpr uint64_t boundary_window = 257;

// Rebuilds the expected bytes of each of count frames from frame on and compares them byte for
// byte; the first difference fails the whole run. The 4-byte buffer holds the widest sample.
bool matches_from(const uint8_t *samples, uint64_t count, ASIOSampleType type, int32_t channel, uint64_t frame,
                  uint32_t width)
{
    uint8_t expected[4] = {};
    for (uint64_t j = 0; j < count; ++j) {
        sim::asio_host::encode_signal(type, channel, frame + j, expected);
        if (std::memcmp(expected, samples + j * width, width) != 0) {
            return false;
        }
    }
    return true;
}

// For 16-bit samples, tries reach candidate frames from from upward, wrapping through the period
// mask, and returns the first that matches. For example, from 65530 with d = 10 tries frame 4.
// Wider samples decode their counter directly and ignore from and reach.
std::optional<uint64_t> locate_within(const uint8_t *samples, uint64_t count, ASIOSampleType type, int32_t channel,
                                      uint64_t from, uint64_t reach)
{
    const uint32_t width = sample_type_bytes(type);
    if (width == 0 || count == 0 || samples[width - 1] != signal_tag(channel)) {
        return std::nullopt;
    }
    const uint64_t period = signal_period_mask(width);
    if (width != 2) {
        return decode_signal(samples, width).counter;
    }
    // Near the end of a capture fewer than 257 samples remain, so the window shrinks to count; a
    // short tail can then fit several frames, and the one nearest at or after from wins.
    const uint64_t window = std::min(count, boundary_window);
    for (uint64_t d = 0; d < reach; ++d) {
        const uint64_t frame = (from + d) & period;
        if (matches_from(samples, window, type, channel, frame, width)) {
            return frame;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<uint64_t> locate_signal(const uint8_t *samples, uint64_t count, ASIOSampleType type, int32_t channel,
                                      uint64_t from)
{
    // A reach of period + 1 (65536 for 16-bit samples) tries every frame of the period once.
    return locate_within(samples, count, type, channel, from, signal_period_mask(sample_type_bytes(type)) + 1);
}

loopback_result check_loopback(const std::vector<uint8_t> &captured, ASIOSampleType type, int32_t channel,
                               uint64_t first_counter)
{
    loopback_result result;
    const uint32_t width = sample_type_bytes(type);
    if (width == 0) {
        return result;
    }
    const uint8_t tag = signal_tag(channel);
    const uint64_t period = signal_period_mask(width);
    const uint64_t frames = captured.size() / width;
    uint64_t expected = 0;
    uint8_t want[4] = {};
    for (uint64_t f = 0; f < frames; ++f) {
        const uint8_t *sample = captured.data() + f * width;
        if (!result.found) {
            if (sample[width - 1] != tag) {
                continue;
            }
            // A sample that fits no place of the signal starts a sequence that breaks at once.
            const uint64_t frame =
                locate_signal(sample, frames - f, type, channel, first_counter).value_or(first_counter);
            result.found = true;
            result.first_frame = f;
            // For example, an arrival at captured frame 100 that carries frame 0 gives a latency
            // of 100. Carrying frame 5 with first_counter 0 gives 5 frames lost at the start.
            result.latency_frames = (int64_t)((f - frame) & period);
            // A stream that lost its start still runs on in sequence from where it arrived.
            result.lost_at_start = (frame - first_counter) & period;
            if (result.lost_at_start != 0) {
                result.mismatches = result.lost_at_start;
                result.first_mismatch = f;
            }
            expected = frame;
        } else {
            sim::asio_host::encode_signal(type, channel, expected, want);
            if (std::memcmp(want, sample, width) != 0) {
                if (result.mismatches++ == 0) {
                    result.first_mismatch = f;
                }
                // A skip or repeat is one fault, not a fault on every frame after it.
                if (sample[width - 1] == tag) {
                    // Searches 1024 frames starting 512 before the expected one. If expected is
                    // 1000 and the sample repeats frame 990, the search starts at 488 and finds
                    // 990, so the next expected frame is 991.
                    const std::optional<uint64_t> resumed = locate_within(sample, frames - f, type, channel,
                                                                          (expected - resync_reach / 2) & period,
                                                                          resync_reach);
                    // Without a fit, expected keeps advancing, and the frames that follow are
                    // compared with the old sequence.
                    if (resumed) {
                        expected = *resumed;
                    }
                }
            }
        }
        ++result.frames_checked;
        // Masking wraps the frame number at the signal's period, just as the encoded counter
        // wraps.
        expected = (expected + 1) & period;
    }
    return result;
}

} // namespace ovmrun
