// The audio engine's check of its own streams for audio lost in silence.
#include "engine_watch.h"
#include <algorithm>
#include <cstring>
#include <platform/clock.h>
#include "chaos_log.h"

namespace ovmchaos {

engine_watch::engine_watch(rig &machine_rig, stack_kind stack, std::string actor, int device, bool capture)
    : m_rig(machine_rig), m_stack(stack), m_actor(std::move(actor)), m_device(device), m_capture(capture),
      m_last_heard(platform::clock_now())
{
}

bool engine_watch::explained(int64_t from, std::string *why) const
{
    *why = m_rig.disturbance_between(m_stack, m_device, from, platform::clock_now());
    return !why->empty();
}

void engine_watch::heard(const unsigned char *data, size_t bytes, size_t frame_bytes)
{
    const int64_t before = m_last_heard;
    m_last_heard = platform::clock_now();
    ++m_periods;
    if (!m_capture || data == nullptr || bytes == 0) {
        return;
    }
    // Only audio that changes from most frames to the next tells one period from another: a
    // host's 32-bit counter seen through a 16- or 24-bit pin changes every 65536 or 256 frames,
    // and a period of it with the same stretches of silence may well come again as it was.
    size_t changes = 0, pairs = 0;
    for (size_t at = frame_bytes; frame_bytes != 0 && at + frame_bytes <= bytes; at += frame_bytes, ++pairs) {
        changes += std::memcmp(data + at - frame_bytes, data + at, frame_bytes) != 0 ? 1 : 0;
    }
    const bool varies = pairs != 0 && changes * 2 >= pairs;
    int again = 0;
    for (int k = 0; k < 2 && again == 0; ++k) {
        if (varies && m_before[k].size() == bytes && std::memcmp(m_before[k].data(), data, bytes) == 0) {
            again = k + 1;
        }
    }
    m_before[1].swap(m_before[0]);
    m_before[0].assign(data, data + bytes);
    std::string why;
    // Such audio carries a counter that does not repeat within seconds: the same bytes again
    // are a period the driver did not fill.
    if (again == 0 || m_reported || explained(before, &why)) {
        return;
    }
    m_reported = true;
    chaos_log::get().broke("audio lost in silence: %s heard the audio of %d period%s before again in period %llu of its "
                           "capture pin on device %d (%zu bytes), and got no error for it",
                           m_actor.c_str(), again, again == 1 ? "" : "s", (unsigned long long)m_periods, m_device, bytes);
}

void engine_watch::nothing(uint32_t timeout_ms, bool told, const char *waited_for)
{
    std::string why;
    if (told || m_reported || explained(m_last_heard, &why)) {
        return;
    }
    m_reported = true;
    chaos_log::get().broke("audio lost in silence: %s waited %u ms for a %s of its %s pin on device %d after %llu "
                           "periods, and the pin answered no error and still runs",
                           m_actor.c_str(), timeout_ms, waited_for, m_capture ? "capture" : "render", m_device,
                           (unsigned long long)m_periods);
}

} // namespace ovmchaos
