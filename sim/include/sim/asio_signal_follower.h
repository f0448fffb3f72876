// Follows what an ASIO host hears on one input, buffer by buffer, against the signal it sends
// (asio_host::encode_signal): silence while the signal has not arrived yet (the path's
// latency), then each frame one on from the one before. A frame that is not starts a gap: a
// skip forward, a step back (audio heard again), silence, or data that is not the signal. It
// keeps a few numbers and neither allocates nor locks, so that a buffer switch can afford it.
#pragma once
#include <cstdint>
#include <AsioInterface.h>

namespace sim {

enum class asio_gap_kind { skip, repeat, silence, foreign };
const char *asio_gap_name(asio_gap_kind kind);

// A gap in one input: where it began and what was heard there.
struct asio_input_gap {
    asio_gap_kind kind = asio_gap_kind::skip;
    uint64_t sequence = 0;      // gaps heard before this one by the host
    uint64_t switch_number = 0; // the host's buffer switch it began in (1 = the first)
    int64_t time = 0;           // machine clock of that switch, 100 ns units
    int64_t last_drop_out = -1; // machine clock of the host's last drop-out at or before it
    int32_t input = 0;          // index in the host's inputs
    int32_t offset = 0;         // frame of the buffer it began at
    uint32_t expected = 0;      // the sample that should have come (little-endian value); 0 for silence
    uint32_t heard = 0;         // the sample that came
    uint64_t frames = 0;        // silence and foreign data: frames it has lasted so far
};

class asio_signal_follower {
public:
    // A new buffer session of channel's signal in type; the signal has not arrived yet.
    void reset(ASIOSampleType type, int32_t channel);
    // Follows one buffer. True when a gap began in it, described in *gap (kind, offset,
    // expected, heard, frames); a silence or foreign stretch that goes on from the previous
    // buffer is not a new gap, its length grows in frames_in_gap().
    bool follow(const uint8_t *data, int32_t frames, asio_input_gap *gap);
    // Whether the signal has arrived in this session.
    bool flowing() const { return m_flowing; }
    // Frames of the current silence or foreign stretch, 0 when the signal flows.
    uint64_t frames_in_gap() const { return m_gap_frames; }

private:
    // What the next frame must carry, given the last one; false when nothing is known yet.
    bool next_expected(uint32_t *value) const;
    void take(uint32_t value, bool stepped_by_two);

    uint32_t m_width = 0;  // bytes per sample; 0 for types it cannot follow
    uint8_t m_tag = 0;
    uint32_t m_mask = 0;   // the counter's bits below the tag
    bool m_flowing = false;
    bool m_known = false;  // m_last holds the last frame's counter
    uint32_t m_last = 0;
    // 16-bit samples carry the frame plus its count of 256s in one byte: they step by two at
    // each 256th frame. Frames since the last such step, -1 while none was seen.
    int32_t m_since_step = -1;
    uint64_t m_gap_frames = 0;
    asio_gap_kind m_gap_kind = asio_gap_kind::silence;
};

} // namespace sim
