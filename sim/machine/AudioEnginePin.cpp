// The audio engine's role on a WaveRT pin: state, cyclic buffer, notification event,
// position, and the frame-numbered pattern it renders and checks.
#include <cstring>
#include <wdm.h>
#include <sim/audio_engine.h>
#include <platform/kernel_handles.h>
#include <platform/user_io.h>

namespace sim {
namespace {

// Deleter handed to kernel_handle_insert together with the KEVENT that register_event allocates
// with new, so it frees it with the matching delete.
void delete_event(void *object) { delete static_cast<KEVENT *>(object); }

// Rounds a sample's bit count up to whole bytes: 8 gives 1, 12 and 16 give 2, 24 gives 3.
ULONG bytes_of(ULONG bits) { return (bits + 7) / 8; }

} // namespace

// The sample for a frame and channel is the frame number plus a per-channel offset, kept below
// 2^(bits-1) so that it is never negative in a signed sample. For 16 bits, width is 15, mask
// 0x7FFF and step 1 << 11 = 2048, so frame 10 gives 10 on channel 0 and 2058 on channel 1.
LONG wavert_pattern_sample(ULONGLONG frame, ULONG channel, ULONG bits)
{
    ULONG width = bits >= 32 ? 31 : bits - 1;
    ULONGLONG mask = (1ull << width) - 1;
    ULONGLONG step = 1ull << (width > 4 ? width - 4 : 0);
    // Wraps at the mask: with 16 bits, frame 32767 gives 32767 on channel 0 and frame 32768 gives
    // 0.
    return (LONG)((frame + channel * step) & mask);
}

// Writes count frames numbered from first, channels interleaved within each frame, and each sample
// little-endian in bytes_of(bits) bytes; out must hold count * channels * that many bytes.
void wavert_write_pattern(UCHAR *out, ULONGLONG first, ULONG count, ULONG channels, ULONG bits)
{
    ULONG width = bytes_of(bits);
    for (ULONG f = 0; f < count; ++f) {
        for (ULONG c = 0; c < channels; ++c) {
            ULONG value = (ULONG)wavert_pattern_sample(first + f, c, bits);
            // 8-bit PCM samples are unsigned, so the pattern is offset by 0x80: value 5 is stored
            // as 0x85.
            if (bits == 8) {
                value = (value + 0x80) & 0xFF;
            }
            for (ULONG b = 0; b < width; ++b) {
                *out++ = (UCHAR)(value >> (8 * b));
            }
        }
    }
}

// Takes channel 0 of the first frame as the starting frame number, regenerates the whole run from
// it and compares byte for byte. It returns that number, or -1 on any mismatch or when frames is
// zero. The number comes back only modulo the pattern's mask, so with 16 bits a run that began at
// frame 40000 returns 7232.
LONGLONG wavert_find_pattern(const UCHAR *data, ULONG frames, ULONG channels, ULONG bits)
{
    if (frames == 0) {
        return -1;
    }
    ULONG width = bytes_of(bits);
    ULONG value = 0;
    for (ULONG b = 0; b < width; ++b) {
        value |= (ULONG)data[b] << (8 * b);
    }
    // Undoes the 8-bit offset applied by wavert_write_pattern, so 0x85 reads back as 5.
    if (bits == 8) {
        value = (value - 0x80) & 0xFF;
    }
    std::vector<UCHAR> expected(frames * channels * width);
    wavert_write_pattern(expected.data(), value, frames, channels, bits);
    return std::memcmp(expected.data(), data, expected.size()) == 0 ? (LONGLONG)value : -1;
}

// Nulls the file after closing, so a second call, such as the one made by the destructor, does
// nothing.
void ks_handle::close()
{
    if (m_file != nullptr) {
        platform::user_io_close(m_file);
        m_file = nullptr;
    }
}

wavert_pin::~wavert_pin()
{
    // The unregister request travels through m_handle, so it has to go out before the handle is
    // closed.
    if (m_event_registered) {
        unregister_event();
    }
    // The pin goes before the event it may still signal.
    m_handle.close();
    if (m_event_handle != nullptr) {
        platform::kernel_handle_close(m_event_handle);
    }
}

NTSTATUS wavert_pin::set_state(KSSTATE state)
{
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Connection;
    request.Id = KSPROPERTY_CONNECTION_STATE;
    request.Flags = KSPROPERTY_TYPE_SET;
    ULONG value = state;
    return m_handle.set(&request, sizeof(request), &value, sizeof(value)).status;
}

// On success, and only when the blob holds a KSDATAFORMAT followed by a WAVEFORMATEX, the channel
// count and sample size are recorded; prefill and stream size their frames from them. A failed or
// shorter format leaves the earlier values.
NTSTATUS wavert_pin::set_format(const std::vector<UCHAR> &format)
{
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Connection;
    request.Id = KSPROPERTY_CONNECTION_DATAFORMAT;
    request.Flags = KSPROPERTY_TYPE_SET;
    const NTSTATUS status = m_handle.set(&request, sizeof(request), format.data(), (ULONG)format.size()).status;
    if (NT_SUCCESS(status) && format.size() >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        WAVEFORMATEX wave;
        std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof(wave));
        m_channels = wave.nChannels;
        m_bits = wave.wBitsPerSample;
    }
    return status;
}

NTSTATUS wavert_pin::get_state(KSSTATE *state)
{
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Connection;
    request.Id = KSPROPERTY_CONNECTION_STATE;
    request.Flags = KSPROPERTY_TYPE_GET;
    ULONG value = 0;
    NTSTATUS status = m_handle.get(&request, sizeof(request), &value, sizeof(value)).status;
    *state = (KSSTATE)value;
    return status;
}

// The buffer is requested with a GET that carries the wanted size and notification count. The
// driver answers with the address and the size it actually gave, which stream and prefill use
// instead of the requested size. Success restarts streaming at half 0 and frame 0.
NTSTATUS wavert_pin::allocate_buffer(ULONG size, ULONG notifications)
{
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
    request.Property.Set = KSPROPSETID_RtAudio;
    request.Property.Id = KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.RequestedBufferSize = size;
    request.NotificationCount = notifications;
    KSRTAUDIO_BUFFER buffer{};
    NTSTATUS status = m_handle.get(&request, sizeof(request), &buffer, sizeof(buffer)).status;
    if (NT_SUCCESS(status)) {
        m_buffer = static_cast<UCHAR *>(buffer.BufferAddress);
        m_buffer_size = buffer.ActualBufferSize;
        m_next_half = 0;
        m_next_frame = 0;
    }
    return status;
}

NTSTATUS wavert_pin::position(KSAUDIO_POSITION *position)
{
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Audio;
    request.Id = KSPROPERTY_AUDIO_POSITION;
    request.Flags = KSPROPERTY_TYPE_GET;
    return m_handle.get(&request, sizeof(request), position, sizeof(*position)).status;
}

NTSTATUS wavert_pin::hw_latency(KSRTAUDIO_HWLATENCY *latency)
{
    KSPROPERTY request{};
    request.Set = KSPROPSETID_RtAudio;
    request.Id = KSPROPERTY_RTAUDIO_HWLATENCY;
    request.Flags = KSPROPERTY_TYPE_GET;
    return m_handle.get(&request, sizeof(request), latency, sizeof(*latency)).status;
}

NTSTATUS wavert_pin::register_event()
{
    // The event and its handle are created only once and kept across later registrations; the
    // driver is given the handle, not the KEVENT pointer.
    if (m_event == nullptr) {
        // Cleared once the notification is handled, so that a signalled event means one that
        // is still waiting for the engine (caught_up).
        m_event = new KEVENT;
        KeInitializeEvent(m_event, NotificationEvent, FALSE);
        m_event_handle = platform::kernel_handle_insert(m_event, platform::kernel_handle_type::event, delete_event);
    }
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request{};
    request.Property.Set = KSPROPSETID_RtAudio;
    request.Property.Id = KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.NotificationEvent = m_event_handle;
    NTSTATUS status = m_handle.get(&request, sizeof(request), nullptr, 0).status;
    // Recorded so that the destructor unregisters only an event the driver accepted.
    m_event_registered = NT_SUCCESS(status);
    return status;
}

NTSTATUS wavert_pin::unregister_event()
{
    KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request{};
    request.Property.Set = KSPROPSETID_RtAudio;
    request.Property.Id = KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.NotificationEvent = m_event_handle;
    NTSTATUS status = m_handle.get(&request, sizeof(request), nullptr, 0).status;
    // Cleared even when the request fails, so the destructor does not send it again.
    m_event_registered = false;
    return status;
}

bool wavert_pin::wait_signalled(ULONG timeout_ms)
{
    if (m_event == nullptr) {
        return false;
    }
    LARGE_INTEGER timeout;
    // A negative value is a relative timeout in 100-ns units: 250 ms becomes -2,500,000. Only
    // STATUS_SUCCESS counts as signalled, so a timeout returns false, and the event is left set.
    timeout.QuadPart = -(LONGLONG)timeout_ms * 10000;
    return KeWaitForSingleObject(m_event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

bool wavert_pin::wait_notification(ULONG timeout_ms)
{
    bool signalled = wait_signalled(timeout_ms);
    if (signalled) {
        KeClearEvent(m_event);
    }
    return signalled;
}

bool wavert_pin::caught_up() const
{
    // True while no stream is running, or once every signal has been handled and cleared.
    return !m_streaming || KeReadStateEvent(m_event) == 0;
}

void wavert_pin::prefill()
{
    ULONG block = m_channels * bytes_of(m_bits);
    if (m_buffer == nullptr || block == 0) {
        return;
    }
    // Bytes left over past the last whole frame are not written. Example: 2 channels of 16 bits
    // make a 4-byte block, so a 3840-byte buffer holds 960 frames, numbered 0 to 959.
    ULONG frames = m_buffer_size / block;
    wavert_write_pattern(m_buffer, 0, frames, m_channels, m_bits);
    // The first refill in stream continues from here, writing frame 960 onward in that example.
    m_next_frame = frames;
    m_next_half = 0;
}

// Each notification stands for one half of the cyclic buffer, handled in turn starting at half 0.
// When rendering, the half is refilled with the next run of pattern frames; when capturing, its
// bytes are appended to captured. Returns false on a timeout, or when no buffer or format has been
// set.
bool wavert_pin::stream(ULONG notifications, ULONG timeout_ms, std::vector<UCHAR> *captured)
{
    ULONG block = m_channels * bytes_of(m_bits);
    if (m_buffer == nullptr || block == 0) {
        return false;
    }
    ULONG half = m_buffer_size / 2;
    // Example: a 3840-byte buffer gives 1920-byte halves of 480 four-byte frames. The second half
    // always starts at m_buffer + half, even if half is not a whole number of frames.
    ULONG half_frames = half / block;
    m_streaming = true;
    bool handled = true;
    for (ULONG i = 0; i < notifications && handled; ++i) {
        handled = wait_signalled(timeout_ms);
        if (!handled) {
            break;
        }
        UCHAR *part = m_buffer + m_next_half * half;
        if (m_capture) {
            if (captured != nullptr) {
                captured->insert(captured->end(), part, part + half_frames * block);
            }
        } else {
            wavert_write_pattern(part, m_next_frame, half_frames, m_channels, m_bits);
            m_next_frame += half_frames;
        }
        m_next_half ^= 1;
        // Cleared only after the half is handled. Without this, the NotificationEvent would stay
        // set and the next wait would return at once.
        KeClearEvent(m_event);
    }
    m_streaming = false;
    return handled;
}

} // namespace sim
