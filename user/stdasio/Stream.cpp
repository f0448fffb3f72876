// OVSTREAM: opening, starting, stopping and closing one exclusive-mode WASAPI client, the
// render stream thread and the health check, for both directions.
#include "Stream.h"
#include <avrt.h>
#include <ksmedia.h>
#include <cwchar>
#include <new>
#include "OVASIO.h"
#include "SessionNotifications.h"
#include "OVASIOTrace.h"

namespace {

// Releases at most once and nulls the member, so calling it again, as close does when run from
// both the driver and the destructor, does nothing more.
template <class T>
VOID ReleaseAndNull(T **object)
{
    if (*object != nullptr) {
        (*object)->Release();
        *object = nullptr;
    }
}

// Maps the service type to the IID that GetService needs. The primary template has no body, so
// only the two types specialised below, which are also the two instantiated at the end, can be
// used.
template <class TService>
const IID &ServiceId();
template <>
const IID &ServiceId<IAudioRenderClient>()
{
    return IID_IAudioRenderClient;
}
template <>
const IID &ServiceId<IAudioCaptureClient>()
{
    return IID_IAudioCaptureClient;
}

} // namespace

// Both events are auto-reset and start unsignalled. A failed CreateEventW is only traced and
// leaves that member null.
template <class TService>
OVSTREAM<TService>::OVSTREAM(OVASIO *owner, DWORD flow)
    : m_owner(owner), m_flow(flow), m_thread(nullptr), m_device(nullptr), m_client(nullptr), m_service(nullptr),
      m_sessionControl(nullptr), m_bufferEvent(nullptr), m_stopEvent(nullptr), m_sessionEvents(nullptr),
      m_blockAlign(0), m_bufferFrames(0)
{
    // The buffer event is given to the client in openClient through SetEventHandle, and each
    // signal wakes the stream thread for one period.
    m_bufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_bufferEvent == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "%s: CreateEventW(buffer) failed: %u",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)GetLastError());
    }
    // Auto-reset, so one SetEvent ends one wait; startThread resets it before each new thread.
    m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_stopEvent == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "%s: CreateEventW(stop) failed: %u",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)GetLastError());
    }
}

// The driver joins the thread and closes the stream before it deletes the object; a stream
// deleted open is closed here so that no interface outlives it.
template <class TService>
OVSTREAM<TService>::~OVSTREAM()
{
    // joinThread also calls Stop on the client when one is held, which must come before close
    // releases it.
    if (m_thread != nullptr) {
        signalStop();
        joinThread();
    }
    close();
    if (m_bufferEvent != nullptr) {
        CloseHandle(m_bufferEvent);
    }
    if (m_stopEvent != nullptr) {
        CloseHandle(m_stopEvent);
    }
}

template <class TService>
DWORD OVSTREAM<TService>::getDevice(LPCWSTR endpointId)
{
    // A held device returns OV_STREAM_PRESENT without comparing endpointId, so a different
    // endpoint needs close first.
    if (endpointId == nullptr) {
        return OV_STREAM_INVALID;
    }
    if (m_device != nullptr) {
        return OV_STREAM_PRESENT;
    }
    IMMDeviceEnumerator *enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void **>(&enumerator));
    if (FAILED(hr) || enumerator == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: CoCreateInstance(MMDeviceEnumerator) failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)hr);
        return OV_STREAM_FAILED;
    }
    IMMDevice *device = nullptr;
    hr = enumerator->GetDevice(endpointId, &device);
    // The enumerator is needed only for this lookup; the device reference alone is kept in
    // m_device.
    enumerator->Release();
    if (FAILED(hr) || device == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: GetDevice(%ls) failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), endpointId, (unsigned)hr);
        if (device != nullptr) {
            device->Release();
        }
        // Only E_INVALIDARG is reported as OV_STREAM_NO_ENDPOINT; every other failure is
        // OV_STREAM_FAILED.
        return hr == E_INVALIDARG ? OV_STREAM_NO_ENDPOINT : OV_STREAM_FAILED;
    }
    m_device = device;
    return OV_STREAM_OK;
}

template <class TService>
DWORD OVSTREAM<TService>::activate()
{
    // Requires getDevice first; a held client returns OV_STREAM_PRESENT and is not activated
    // again.
    if (m_device == nullptr) {
        return OV_STREAM_MISSING;
    }
    if (m_client != nullptr) {
        return OV_STREAM_PRESENT;
    }
    IAudioClient *client = nullptr;
    const HRESULT hr =
        m_device->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr, reinterpret_cast<void **>(&client));
    if (FAILED(hr) || client == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: Activate(IAudioClient) failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)hr);
        return OV_STREAM_FAILED;
    }
    m_client = client;
    return OV_STREAM_OK;
}

// A refused IsFormatSupported is only traced: Initialize is the call that decides.
template <class TService>
DWORD OVSTREAM<TService>::openClient(DWORD rate, REFERENCE_TIME duration, WORD bits)
{
    // Only 44100 and 48000 Hz pass; any other rate returns OV_STREAM_INVALID before the client is
    // touched.
    if (m_client == nullptr) {
        return OV_STREAM_MISSING;
    }
    if (rate != 44100 && rate != 48000) {
        return OV_STREAM_INVALID;
    }
    // Bits round up to whole bytes: 16 gives 2 bytes and a block align of 4, while 20 or 24 give 3
    // bytes, a 24-bit container and a block align of 6. At 48000 Hz and 16 bits nAvgBytesPerSec is
    // 4 × 48000 = 192000.
    const WORD bytesPerSample = (WORD)((bits + 7) / 8);
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 2;
    format.Format.nSamplesPerSec = rate;
    format.Format.nBlockAlign = (WORD)(2 * bytesPerSample);
    format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * rate;
    format.Format.wBitsPerSample = (WORD)(8 * bytesPerSample);
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    // The valid bits keep the caller's value, so 20 bits travel in a 24-bit container.
    format.Samples.wValidBitsPerSample = bits;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    const WAVEFORMATEX *wave = reinterpret_cast<const WAVEFORMATEX *>(&format);

    HRESULT hr = m_client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, wave, nullptr);
    if (hr != S_OK) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "%s: IsFormatSupported(%u Hz, %u bits) answers 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)rate, (unsigned)bits, (unsigned)hr);
    }
    // In exclusive event-driven mode the periodicity must equal the buffer duration, which is why
    // duration is passed twice.
    hr = m_client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE,
                              AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST, duration, duration,
                              wave, nullptr);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: Initialize(%u Hz, %lld) failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)rate, (long long)duration, (unsigned)hr);
        return OV_STREAM_FAILED;
    }
    // m_blockAlign is set only after Initialize succeeds. startThread refuses while it is 0, and
    // bits of 0 would give 0 here, so a failed open cannot start a thread.
    m_blockAlign = format.Format.nBlockAlign;
    if (m_blockAlign == 0) {
        return OV_STREAM_FAILED;
    }
    UINT32 frames = 0;
    hr = m_client->GetBufferSize(&frames);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: GetBufferSize failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)hr);
        return OV_STREAM_FAILED;
    }
    // The engine's granted size in frames, which can differ from the requested duration.
    m_bufferFrames = frames;
    // After an Initialize that succeeded, a failure here returns with the client still held; close
    // releases it.
    hr = m_client->SetEventHandle(m_bufferEvent);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: SetEventHandle failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)hr);
        return OV_STREAM_FAILED;
    }
    return OV_STREAM_OK;
}

template <class TService>
DWORD OVSTREAM<TService>::getServices()
{
    if (m_client == nullptr) {
        return OV_STREAM_MISSING;
    }
    // The two members are set together below, so either one being non-null means both are held.
    if (m_service != nullptr || m_sessionControl != nullptr) {
        return OV_STREAM_PRESENT;
    }
    TService *service = nullptr;
    HRESULT hr = m_client->GetService(ServiceId<TService>(), reinterpret_cast<void **>(&service));
    if (FAILED(hr) || service == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: GetService(client) failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)hr);
        return OV_STREAM_FAILED;
    }
    IAudioSessionControl *control = nullptr;
    hr = m_client->GetService(IID_IAudioSessionControl, reinterpret_cast<void **>(&control));
    if (FAILED(hr) || control == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: GetService(IAudioSessionControl) failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)hr);
        // The service is released when the session control cannot be got, so the stream never
        // holds only one of them.
        service->Release();
        return OV_STREAM_FAILED;
    }
    m_service = service;
    m_sessionControl = control;
    return OV_STREAM_OK;
}

template <class TService>
DWORD OVSTREAM<TService>::registerSessionEvents(OVAUDIOSESSIONNOTIFICATIONS **out)
{
    if (m_sessionEvents != nullptr) {
        return OV_STREAM_PRESENT;
    }
    if (m_sessionControl == nullptr) {
        return OV_STREAM_MISSING;
    }
    // The object starts at a count of 0. The AddRef below is this stream's reference, which close
    // releases; at 652 it drops to 0 and deletes the object.
    OVAUDIOSESSIONNOTIFICATIONS *events = new (std::nothrow) OVAUDIOSESSIONNOTIFICATIONS(m_flow);
    if (events == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "%s: no memory for the session events",
                    TRACE_DIRECTION(m_flow != 0));
        return OV_STREAM_FAILED;
    }
    events->AddRef();
    const HRESULT hr = m_sessionControl->RegisterAudioSessionNotification(events);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: RegisterAudioSessionNotification failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)hr);
        events->Release();
        return OV_STREAM_FAILED;
    }
    m_sessionEvents = events;
    // out receives the same pointer with no reference of its own, so it stays valid only until
    // close releases m_sessionEvents.
    if (out != nullptr) {
        *out = events;
    }
    return OV_STREAM_OK;
}

template <class TService>
DWORD OVSTREAM<TService>::startThread()
{
    // Needs openClient and getServices to have succeeded; a held thread handle returns
    // OV_STREAM_PRESENT.
    if (m_client == nullptr || m_service == nullptr || m_blockAlign == 0) {
        return OV_STREAM_MISSING;
    }
    if (m_thread != nullptr) {
        return OV_STREAM_PRESENT;
    }
    // A stop signalled while no thread ran (a failed start) must not end the new thread.
    if (m_stopEvent != nullptr) {
        ResetEvent(m_stopEvent);
    }
    // this is the thread's context, so the object must outlive the thread; the destructor signals
    // and joins before anything is released.
    m_thread = CreateThread(nullptr, 0, threadProc, this, 0, nullptr);
    if (m_thread == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "%s: CreateThread failed: %u", TRACE_DIRECTION(m_flow != 0),
                    (unsigned)GetLastError());
        return OV_STREAM_FAILED;
    }
    return OV_STREAM_OK;
}

template <class TService>
DWORD OVSTREAM<TService>::startClient()
{
    if (m_client == nullptr) {
        return OV_STREAM_MISSING;
    }
    // prime runs on every start, before Start, and its result is not checked.
    prime();
    const HRESULT hr = m_client->Start();
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: Start failed: 0x%08X", TRACE_DIRECTION(m_flow != 0),
                    (unsigned)hr);
        return OV_STREAM_FAILED;
    }
    return OV_STREAM_OK;
}

template <class TService>
DWORD OVSTREAM<TService>::signalStop()
{
    // Without a stop event nothing is signalled, and a running thread then ends only through a
    // failed health check or a failed wait.
    if (m_stopEvent != nullptr) {
        SetEvent(m_stopEvent);
    }
    return OV_STREAM_OK;
}

template <class TService>
DWORD OVSTREAM<TService>::joinThread()
{
    DWORD result = OV_STREAM_OK;
    if (m_thread != nullptr) {
        DWORD exitCode = 0;
        // The wait has no time-out, so the thread must already have been told to stop. A non-zero
        // exit code counts as failure even when the thread streamed.
        if (WaitForSingleObject(m_thread, INFINITE) != WAIT_OBJECT_0) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "%s: wait for the stream thread failed: %u",
                        TRACE_DIRECTION(m_flow != 0), (unsigned)GetLastError());
            result = OV_STREAM_FAILED;
        } else if (!GetExitCodeThread(m_thread, &exitCode) || exitCode != 0) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "%s: stream thread ended with 0x%08X",
                        TRACE_DIRECTION(m_flow != 0), (unsigned)exitCode);
            result = OV_STREAM_FAILED;
        }
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    if (m_client == nullptr) {
        return OV_STREAM_MISSING;
    }
    // Stop runs whether or not a thread was joined and even when the wait failed. A missing client
    // returns OV_STREAM_MISSING, even after a clean join.
    const HRESULT hr = m_client->Stop();
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: Stop failed: 0x%08X", TRACE_DIRECTION(m_flow != 0),
                    (unsigned)hr);
        result = OV_STREAM_FAILED;
    }
    return result;
}

template <class TService>
DWORD OVSTREAM<TService>::close()
{
    // Unregistering first means the session control stops calling the events object before it is
    // released. The releases then run from the newest acquisition to the device.
    if (m_sessionControl != nullptr && m_sessionEvents != nullptr) {
        const HRESULT hr = m_sessionControl->UnregisterAudioSessionNotification(m_sessionEvents);
        if (FAILED(hr)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%s: UnregisterAudioSessionNotification failed: 0x%08X",
                        TRACE_DIRECTION(m_flow != 0), (unsigned)hr);
        }
    }
    ReleaseAndNull(&m_sessionEvents);
    ReleaseAndNull(&m_sessionControl);
    ReleaseAndNull(&m_service);
    ReleaseAndNull(&m_client);
    ReleaseAndNull(&m_device);
    return OV_STREAM_OK;
}

template <class TService>
BOOL OVSTREAM<TService>::checkHealth()
{
    if (m_client == nullptr) {
        return FALSE;
    }
    UINT32 padding = 0;
    // GetCurrentPadding serves only as a probe: any failure is taken as a lost session, and the
    // padding value itself is ignored.
    const HRESULT hr = m_client->GetCurrentPadding(&padding);
    if (SUCCEEDED(hr)) {
        return TRUE;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "%s: GetCurrentPadding failed: 0x%08X, session lost",
                TRACE_DIRECTION(m_flow != 0), (unsigned)hr);
    if (m_owner != nullptr) {
        // Runs on the stream thread: it signals the owner's stop event and reports the loss, then
        // returns FALSE so the stream loop ends.
        if (m_owner->m_stopEvent != nullptr) {
            SetEvent(m_owner->m_stopEvent);
        }
        m_owner->onSessionLost();
    }
    return FALSE;
}

template <class TService>
DWORD WINAPI OVSTREAM<TService>::threadProc(LPVOID context)
{
    // Static entry point for CreateThread, which forwards to the object passed as the context.
    return static_cast<OVSTREAM<TService> *>(context)->streamThread();
}

// Until the engine starts the client no buffer event comes; each time-out checks the client.
template <class TService>
DWORD OVSTREAM<TService>::streamThread()
{
    DWORD exitCode = 0;
    DWORD taskIndex = 0;
    // Registers the thread with the "Pro Audio" MMCSS task; without a task it falls back to
    // time-critical priority.
    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    if (task != nullptr) {
        if (!AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "%s: AvSetMmThreadPriority failed: %u",
                        TRACE_DIRECTION(m_flow != 0), (unsigned)GetLastError());
        }
    } else {
        // This error stays the thread's exit code unless a wait error replaces it, so joinThread
        // reports such a run as failed.
        exitCode = GetLastError();
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "%s: no MMCSS task (%u), time-critical priority instead",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)exitCode);
        if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "%s: SetThreadPriority failed: %u",
                        TRACE_DIRECTION(m_flow != 0), (unsigned)GetLastError());
        }
    }
    // COM is initialised in the multithreaded apartment for this thread only; on failure the
    // HRESULT becomes the exit code after the MMCSS task is reverted.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "%s: CoInitializeEx failed: 0x%08X",
                    TRACE_DIRECTION(m_flow != 0), (unsigned)com);
        if (task != nullptr) {
            AvRevertMmThreadCharacteristics(task);
        }
        return (DWORD)com;
    }
    // Stop is at index 0, and WaitForMultipleObjects reports the lowest signalled index, so a stop
    // wins over a pending buffer event.
    const HANDLE waits[2] = {m_stopEvent, m_bufferEvent};
    for (;;) {
        const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, OV_STREAM_HEALTH_WAIT_MS);
        if (wait == WAIT_OBJECT_0) {
            break;
        }
        if (wait == WAIT_OBJECT_0 + 1) {
            period();
        } else if (wait == WAIT_TIMEOUT) {
            // A time-out means no buffer event came within OV_STREAM_HEALTH_WAIT_MS, which is also
            // the case before Start, so the client is checked instead.
            if (!checkHealth()) {
                break;
            }
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "%s: wait answered 0x%08X (%u)",
                        TRACE_DIRECTION(m_flow != 0), (unsigned)wait, (unsigned)GetLastError());
            exitCode = wait;
            break;
        }
    }
    CoUninitialize();
    if (task != nullptr) {
        AvRevertMmThreadCharacteristics(task);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_STREAM, "%s: stream thread ends with %u",
                TRACE_DIRECTION(m_flow != 0), (unsigned)exitCode);
    return exitCode;
}

// Explicit instantiations emit the template bodies defined in this file for the render and capture
// directions.
template class OVSTREAM<IAudioRenderClient>;
template class OVSTREAM<IAudioCaptureClient>;
