// The audio engine's check that a stream it runs is not lost in silence: its periods keep
// coming unless the pin answered an error or left RUN, and a capture pin does not hand over
// the same audio again; a disturbance of the stack that the runner caused (a device leaving,
// sleep, a bus gap, failed transfers, a capture that delivers nothing) explains either.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "rig.h"

namespace ovmchaos {

class engine_watch {
public:
    engine_watch(rig &machine_rig, stack_kind stack, std::string actor, int device, bool capture);
    // A period of bytes of capture data in frames of frame_bytes arrived (render: data is empty).
    void heard(const unsigned char *data, size_t bytes, size_t frame_bytes);
    // The wait for the next period came back empty after timeout_ms; told: the pin answered
    // it with an error or is no longer running.
    void nothing(uint32_t timeout_ms, bool told, const char *waited_for);

private:
    bool explained(int64_t from, std::string *why) const;
    rig &m_rig;
    stack_kind m_stack;
    std::string m_actor;
    int m_device;
    bool m_capture;
    uint64_t m_periods = 0;
    int64_t m_last_heard;
    bool m_reported = false; // one break a stream
    // The last two periods of capture data: a WaveRT buffer's half that was not written again
    // comes back as it was two periods before.
    std::vector<unsigned char> m_before[2];
};

} // namespace ovmchaos
