// Following the host's own signal on an input, frame by frame, for gaps heard while streaming.
#include <sim/asio_signal_follower.h>
#include <sim/asio_host.h>

namespace sim {

namespace {

// Little-endian value of width bytes; with width 4 all 32 bits are filled.
uint32_t value_of(const uint8_t *sample, uint32_t width)
{
    uint32_t v = 0;
    for (uint32_t b = 0; b < width; ++b) {
        v |= (uint32_t)sample[b] << (8 * b);
    }
    return v;
}

} // namespace

// Text for each gap kind; a value outside the enum gives "?".
const char *asio_gap_name(asio_gap_kind kind)
{
    switch (kind) {
    case asio_gap_kind::skip: return "a skip";
    case asio_gap_kind::repeat: return "audio heard again";
    case asio_gap_kind::silence: return "silence";
    case asio_gap_kind::foreign: return "data that is not its signal";
    }
    return "?";
}

// Must be called before follow. The mask covers the counter bytes below the tag: 0xFF for 16-bit,
// 0xFFFF for 24-bit, 0xFFFFFF for 32-bit. A width of 0 gives mask 0, and follow then refuses.
void asio_signal_follower::reset(ASIOSampleType type, int32_t channel)
{
    m_width = (uint32_t)asio_host::sample_bytes(type);
    m_tag = (uint8_t)((channel + 1) & 0x7F);
    m_mask = m_width == 0 ? 0 : (uint32_t)((1ull << (8 * (m_width - 1))) - 1);
    m_flowing = false;
    m_known = false;
    m_last = 0;
    // -1 means the 16-bit counter's step phase is not known yet.
    m_since_step = -1;
    m_gap_frames = 0;
}

bool asio_signal_follower::next_expected(uint32_t *value) const
{
    if (!m_known) {
        return false;
    }
    // A 16-bit counter whose step phase is not known yet may step by one or two: the caller
    // takes either.
    const uint32_t step = m_width == 2 && m_since_step == 255 ? 2 : 1;
    *value = (m_last + step) & m_mask;
    return true;
}

// For 16-bit, m_since_step counts the frames since the last step by two. An unknown phase (-1)
// stays unknown until a step by two is taken.
void asio_signal_follower::take(uint32_t value, bool stepped_by_two)
{
    if (m_width == 2) {
        m_since_step = stepped_by_two ? 0 : (m_since_step >= 0 ? m_since_step + 1 : -1);
    }
    m_last = value;
    m_known = true;
}

// Walks one buffer frame by frame and reports in gap only the first gap that begins in it,
// returning whether one did. A silence or foreign stretch gets its frame count only if it was that
// first gap. If the stretch runs on into later buffers, the count is what it was at this buffer's
// end, and later calls do not touch it.
bool asio_signal_follower::follow(const uint8_t *data, int32_t frames, asio_input_gap *gap)
{
    bool began = false;
    bool first_open = false; // the stretch that began first in this buffer still lasts
    auto begin = [&](asio_gap_kind kind, int32_t at, uint32_t expected, uint32_t heard) {
        if (!began) {
            began = true;
            gap->kind = kind;
            gap->offset = at;
            gap->expected = expected;
            gap->heard = heard;
            gap->frames = 0;
        }
    };
    if (m_width == 0 || data == nullptr) {
        return false;
    }
    const uint32_t tag = (uint32_t)m_tag << (8 * (m_width - 1));
    for (int32_t f = 0; f < frames; ++f) {
        const uint32_t v = value_of(data + (size_t)f * m_width, m_width);
        const bool silent = v == 0;
        // A sample is signal when its top byte is the tag, whatever the counter below holds. A
        // sample is silent only when all its bytes are zero.
        const bool signal = (v & ~m_mask) == tag;
        if (!m_flowing) {
            // The lead-in: silence, or what the device still held, until the signal arrives.
            if (signal) {
                m_flowing = true;
                m_known = false;
                m_since_step = -1;
                take(v & m_mask, false);
            }
            continue;
        }
        if (!signal) {
            if (m_gap_frames == 0) {
                uint32_t expected = 0;
                next_expected(&expected);
                m_gap_kind = silent ? asio_gap_kind::silence : asio_gap_kind::foreign;
                first_open = !began;
                begin(m_gap_kind, f, tag | expected, v);
                // Clearing m_known makes the first counter after the stretch be taken as heard
                // rather than checked.
                m_known = false;
            }
            ++m_gap_frames;
            continue;
        }
        const uint32_t counter = v & m_mask;
        if (m_gap_frames != 0) {
            // The signal is back after the stretch; it is followed from here.
            if (first_open) {
                gap->frames = m_gap_frames;
                first_open = false;
            }
            m_gap_frames = 0;
            m_since_step = -1;
            take(counter, false);
            continue;
        }
        uint32_t expected = 0;
        next_expected(&expected);
        // While the phase is unknown, a step of two is accepted as the 16-bit step and fixes the
        // phase through take.
        const bool by_two = m_width == 2 && m_since_step < 0 && counter == ((m_last + 2) & m_mask);
        if (counter == expected || by_two) {
            take(counter, m_width == 2 && counter == ((m_last + 2) & m_mask));
            continue;
        }
        // The distance ahead modulo the counter range decides the kind. In the "buffer heard
        // again" row for 24-bit, 1128 is expected and 1064 heard: (1064 - 1128) & 0xFFFF = 65472
        // is more than half, so the gap is a repeat.
        const uint32_t ahead = (counter - expected) & m_mask;
        begin(ahead <= m_mask / 2 ? asio_gap_kind::skip : asio_gap_kind::repeat, f, tag | expected, v);
        // Following resumes from the heard counter. A later mismatch in the same buffer does not
        // replace the first gap, because begin writes only once.
        m_since_step = -1;
        take(counter, false);
    }
    if (first_open) {
        gap->frames = m_gap_frames;
    }
    return began;
}

} // namespace sim
