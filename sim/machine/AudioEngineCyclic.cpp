// The audio engine's role towards a WaveCyclic pin: its creation, state and position requests,
// and audio in stream requests that stay in flight until the port has moved all their bytes
// through the pin's cyclic buffer; a render and a capture loop over the frame-numbered pattern;
// the PCM connection format and client range both roles ask with.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <wdm.h>
#include <sim/audio_engine.h>
#include <platform/ks_client.h>
#include <platform/user_io.h>

namespace sim {

// Shared with the completion callbacks, which may run on any thread and after the pin has gone.
struct wavecyclic_pin::shared_state {
    // One queued stream request. data is the bytes a write sends or the buffer a read fills; done,
    // status and information are set together by the completion under the lock, and information is
    // the byte count the driver reports.
    struct request {
        std::vector<UCHAR> data;
        bool done = false;
        NTSTATUS status = STATUS_PENDING;
        ULONG_PTR information = 0;
    };
    std::mutex lock;
    std::condition_variable changed;
    // take_completed only pops from the front while the front is done, so completions that arrive
    // out of order still surface in submission order.
    std::deque<std::shared_ptr<request>> requests; // oldest first
    // Requests submitted and not yet completed; submit raises it and the completion callback
    // lowers it, and the waits and in_flight read it.
    ULONG outstanding = 0;
};

// The returned bytes are a KSDATAFORMAT followed by a WAVEFORMATEX, ready to append after a
// KSPIN_CONNECT. For 2 channels, 16 bits and 48000 Hz: block align 2 x 16 / 8 = 4 bytes and 48000
// x 4 = 192000 bytes per second.
std::vector<UCHAR> pcm_connection_format(ULONG channels, ULONG bits, ULONG rate)
{
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.DataFormat.SampleSize = channels * bits / 8;
    format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    format.WaveFormatEx.nChannels = (USHORT)channels;
    format.WaveFormatEx.nSamplesPerSec = rate;
    format.WaveFormatEx.nBlockAlign = (USHORT)(channels * bits / 8);
    format.WaveFormatEx.nAvgBytesPerSec = rate * format.WaveFormatEx.nBlockAlign;
    format.WaveFormatEx.wBitsPerSample = (USHORT)bits;
    std::vector<UCHAR> bytes(sizeof(format));
    std::memcpy(bytes.data(), &format, sizeof(format));
    return bytes;
}

// A range that admits exactly one bit depth and one rate, with channels as its maximum.
KSDATARANGE_AUDIO pcm_data_range(ULONG channels, ULONG bits, ULONG rate)
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = bits;
    range.MaximumBitsPerSample = bits;
    range.MinimumSampleFrequency = rate;
    range.MaximumSampleFrequency = rate;
    return range;
}

NTSTATUS create_wavecyclic_pin(wavert_filter &filter, ULONG pin, const std::vector<UCHAR> &format,
                               std::unique_ptr<wavecyclic_pin> *created)
{
    // The wave fields are read later at offset sizeof(KSDATAFORMAT), so a shorter buffer would be
    // read past its end.
    if (format.size() < sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The pin create name is built from this header-plus-format buffer, so both parts must be in
    // place before ks_pin_create_name runs.
    std::vector<UCHAR> connect(sizeof(KSPIN_CONNECT) + format.size());
    KSPIN_CONNECT header{};
    header.Interface.Set = KSINTERFACESETID_Standard;
    header.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    header.Medium.Set = KSMEDIUMSETID_Standard;
    header.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    header.PinId = pin;
    header.Priority.PriorityClass = KSPRIORITY_NORMAL;
    header.Priority.PrioritySubClass = 1;
    std::memcpy(connect.data(), &header, sizeof(header));
    std::memcpy(connect.data() + sizeof(header), format.data(), format.size());

    KSPIN_DATAFLOW flow = KSPIN_DATAFLOW_IN;
    // The pin's dataflow decides the role: a pin whose data flows out of the filter is a capture
    // pin.
    NTSTATUS status = filter.pin_dataflow(pin, &flow);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::wstring path =
        filter.path() + platform::ks_pin_create_name(reinterpret_cast<const KSPIN_CONNECT *>(connect.data()),
                                                     (ULONG)connect.size());
    platform::user_file *file = nullptr;
    status = platform::user_io_open(path.c_str(), GENERIC_READ | GENERIC_WRITE, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WAVEFORMATEX wave;
    // Channels, bits and rate come from the format bytes the pin was connected with.
    std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof(wave));
    created->reset(new wavecyclic_pin(file, flow == KSPIN_DATAFLOW_OUT, wave.nChannels, wave.wBitsPerSample,
                                      wave.nSamplesPerSec));
    return STATUS_SUCCESS;
}

wavecyclic_pin::wavecyclic_pin(platform::user_file *file, bool capture, ULONG channels, ULONG bits, ULONG rate)
    : m_handle(file), m_capture(capture), m_channels(channels), m_bits(bits), m_rate(rate),
      m_state(std::make_shared<shared_state>())
{
}

wavecyclic_pin::~wavecyclic_pin() { m_handle.close(); }

NTSTATUS wavecyclic_pin::set_state(KSSTATE state)
{
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Connection;
    request.Id = KSPROPERTY_CONNECTION_STATE;
    request.Flags = KSPROPERTY_TYPE_SET;
    // The state travels as a ULONG property value.
    ULONG value = state;
    return m_handle.set(&request, sizeof(request), &value, sizeof(value)).status;
}

NTSTATUS wavecyclic_pin::get_state(KSSTATE *state)
{
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Connection;
    request.Id = KSPROPERTY_CONNECTION_STATE;
    request.Flags = KSPROPERTY_TYPE_GET;
    ULONG value = 0;
    // value starts at 0, so a failed get still writes a defined state before the status is
    // returned.
    NTSTATUS status = m_handle.get(&request, sizeof(request), &value, sizeof(value)).status;
    *state = (KSSTATE)value;
    return status;
}

NTSTATUS wavecyclic_pin::set_format(const std::vector<UCHAR> &format)
{
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Connection;
    request.Id = KSPROPERTY_CONNECTION_DATAFORMAT;
    request.Flags = KSPROPERTY_TYPE_SET;
    const NTSTATUS status = m_handle.set(&request, sizeof(request), format.data(), (ULONG)format.size()).status;
    // The cached format changes only when the driver accepts the new one. m_next_frame goes back
    // to 0, so the pattern restarts at frame 0 in the new format.
    if (NT_SUCCESS(status) && format.size() >= sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
        WAVEFORMATEX wave;
        std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof(wave));
        m_channels = wave.nChannels;
        m_bits = wave.wBitsPerSample;
        m_rate = wave.nSamplesPerSec;
        m_next_frame = 0;
    }
    return status;
}

NTSTATUS wavecyclic_pin::position(KSAUDIO_POSITION *position)
{
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Audio;
    request.Id = KSPROPERTY_AUDIO_POSITION;
    request.Flags = KSPROPERTY_TYPE_GET;
    return m_handle.get(&request, sizeof(request), position, sizeof(*position)).status;
}

NTSTATUS wavecyclic_pin::submit(ULONG code, const UCHAR *data, ULONG bytes)
{
    // The request owns a copy of the bytes, so the caller's buffer may go once submit returns. A
    // read gets a zeroed buffer of the requested size.
    auto entry = std::make_shared<shared_state::request>();
    entry->data.assign(bytes, 0);
    if (data != nullptr) {
        std::memcpy(entry->data.data(), data, bytes);
    }
    // The callback holds this shared_ptr, which keeps the queue alive if the pin is destroyed
    // before its requests complete.
    std::shared_ptr<shared_state> state = m_state;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // The entry is queued and counted before the ioctl, because the completion may run before
        // user_io_ioctl returns.
        state->requests.push_back(entry);
        ++state->outstanding;
    }
    // A write passes its bytes as the input buffer; a read passes the same buffer as the output
    // buffer.
    bool write = code == IOCTL_KS_WRITE_STREAM;
    NTSTATUS sent = platform::user_io_ioctl(
        m_handle.file(), code, write ? entry->data.data() : nullptr, write ? bytes : 0,
        write ? nullptr : entry->data.data(), write ? 0 : bytes, [state, entry](NTSTATUS status, ULONG_PTR information) {
            std::lock_guard<std::mutex> guard(state->lock);
            entry->status = status;
            entry->information = information;
            entry->done = true;
            --state->outstanding;
            state->changed.notify_all();
        });
    if (sent != STATUS_PENDING && !NT_SUCCESS(sent)) {
        // A refused request is not one in flight.
        std::lock_guard<std::mutex> guard(state->lock);
        // Removes this entry by pointer, so a refused request does not sit at the front of the
        // queue and block take_completed.
        std::erase(state->requests, entry);
    }
    return sent;
}

NTSTATUS wavecyclic_pin::submit_write(const UCHAR *data, ULONG bytes)
{
    return submit(IOCTL_KS_WRITE_STREAM, data, bytes);
}

NTSTATUS wavecyclic_pin::submit_read(ULONG bytes) { return submit(IOCTL_KS_READ_STREAM, nullptr, bytes); }

ULONG wavecyclic_pin::in_flight() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->outstanding;
}

// Returns false on timeout. The predicate is checked under the lock, so a completion that lands
// between the check and the wait still wakes it.
bool wavecyclic_pin::wait_in_flight(ULONG max_in_flight, ULONG timeout_ms)
{
    std::unique_lock<std::mutex> guard(m_state->lock);
    return m_state->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                     [&] { return m_state->outstanding <= max_in_flight; });
}

// Drains finished requests from the front and stops at the first one still pending. Failed ones
// are dropped; the first failure's status is returned and later failures do not replace it.
NTSTATUS wavecyclic_pin::take_completed(std::vector<UCHAR> *out)
{
    NTSTATUS result = STATUS_SUCCESS;
    std::lock_guard<std::mutex> guard(m_state->lock);
    while (!m_state->requests.empty() && m_state->requests.front()->done) {
        std::shared_ptr<shared_state::request> entry = m_state->requests.front();
        m_state->requests.pop_front();
        if (!NT_SUCCESS(entry->status)) {
            if (NT_SUCCESS(result)) {
                result = entry->status;
            }
            continue;
        }
        // Only capture pins keep data, and only the information bytes the driver filled, which may
        // be fewer than were asked for.
        if (out != nullptr && m_capture) {
            out->insert(out->end(), entry->data.begin(), entry->data.begin() + entry->information);
        }
    }
    return result;
}

bool wavecyclic_pin::caught_up() const
{
    // True when no loop is streaming (depth 0), once a loop has sent everything, or when the queue
    // is full to depth.
    const ULONG depth = m_streaming_depth;
    return depth == 0 || m_all_sent || in_flight() >= depth;
}

// Keeps at most depth writes in flight by waiting for depth - 1 before each submit, so depth must
// be at least 1. m_next_frame carries over between calls, so successive calls continue one
// pattern: frames 1000 with request_frames 480 sends 480, 480 and 40.
bool wavecyclic_pin::render_pattern(ULONGLONG frames, ULONG request_frames, ULONG depth, ULONG timeout_ms)
{
    std::vector<UCHAR> chunk;
    ULONGLONG end = m_next_frame + frames;
    bool ok = true;
    m_all_sent = false;
    m_streaming_depth = depth;
    while (ok && m_next_frame < end) {
        if (!wait_in_flight(depth - 1, timeout_ms) || !NT_SUCCESS(take_completed(nullptr))) {
            ok = false;
            break;
        }
        ULONG count = (ULONG)std::min<ULONGLONG>(request_frames, end - m_next_frame);
        chunk.assign((size_t)count * block_align(), 0);
        wavert_write_pattern(chunk.data(), m_next_frame, count, m_channels, m_bits);
        NTSTATUS status = submit_write(chunk.data(), (ULONG)chunk.size());
        // The frame position moves only for an accepted write, so a refused chunk is not counted
        // as rendered.
        ok = status == STATUS_PENDING || NT_SUCCESS(status);
        if (ok) {
            m_next_frame += count;
        }
    }
    // Set before the last drain so that caught_up reports true while the tail plays. That drain
    // does not wait: it only collects writes already finished.
    m_all_sent = true;
    ok = ok && NT_SUCCESS(take_completed(nullptr));
    m_streaming_depth = 0;
    return ok;
}

bool wavecyclic_pin::capture_frames(ULONGLONG frames, ULONG request_frames, ULONG depth, ULONG timeout_ms,
                                    std::vector<UCHAR> *captured)
{
    ULONGLONG submitted = 0;
    bool ok = true;
    m_all_sent = false;
    m_streaming_depth = depth;
    while (ok && submitted < frames) {
        if (!wait_in_flight(depth - 1, timeout_ms) || !NT_SUCCESS(take_completed(captured))) {
            ok = false;
            break;
        }
        // submitted counts frames requested, not frames received; captured grows only as reads
        // complete.
        ULONG count = (ULONG)std::min<ULONGLONG>(request_frames, frames - submitted);
        NTSTATUS status = submit_read(count * block_align());
        ok = status == STATUS_PENDING || NT_SUCCESS(status);
        submitted += count;
    }
    m_all_sent = true;
    // Unlike the render loop, this waits for every read to finish, so captured holds all completed
    // data before it returns.
    ok = ok && wait_in_flight(0, timeout_ms) && NT_SUCCESS(take_completed(captured));
    m_streaming_depth = 0;
    return ok;
}

} // namespace sim
