// The streaming thread of the asynchronous ASIO driver: starting and stopping it, its
// input-clocked and output-clocked loops, the buffer switch with time information, and the
// copies between the host's buffers and the device channels' interleaved halves.
#include "QelAsioDriver.h"
#include "AsioDriverTrace.h"
#include "AsioTraceNames.h"
#include <avrt.h>
#include <mmsystem.h>
#include <cstring>
#include <new>

namespace {

const DWORD StreamStopWaitMs = 10000;
const DWORD TerminateWaitMs = 1000;
const double TimeCodeOffsetSeconds = 600.0;
// How long a period may fail to come, without an error, before the stream counts as failed:
// as long as a stream thread is given to end, so that a machine slowed down for a while (a
// loaded one, a device that takes its time to start) is not taken for a stalled device.
const DWORD StallLimitMs = 10000;

// What a new stream thread is given: its driver and the generation it streams for.
struct StreamStart {
    CQelAsioDriver *Driver;
    ULONG Generation;
};

// The generation of the stream the calling thread runs; 0 on every other thread.
thread_local ULONG t_StreamGeneration = 0;

} // namespace

// Expects the driver critical section.
ASIOError CQelAsioDriver::StartStreaming(BOOL ResetPosition)
{
    const LONG state = m_State.load();
    if ((state != QEL_ASIO_PREPARED && state != QEL_ASIO_SUSPENDED) || m_Callbacks == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, "not started in state %s", AsioStateName(state));
        return ASE_NotPresent;
    }
    if (m_ResetPending.load() != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, "not started: a reset is pending");
        return ASE_NotPresent;
    }
    if (m_InputMap.empty() && m_OutputMap.empty()) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, "not started: no channel has a buffer");
        return ASE_NotPresent;
    }
    // Every other stream thread was joined before the section was entered (StartAfterJoin). The
    // caller's own, told to stop, is one that the host starts anew from inside its callback
    // (a full reset made in a reset request, a rate set in the switch): it ends as soon as the
    // host returns to it, seeing its generation replaced, and the next join collects it.
    for (const StreamThread &entry : m_StreamThreads) {
        if (entry.Generation != t_StreamGeneration) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, "not started while the last stream thread is ending");
            return ASE_NotPresent;
        }
    }
    if (m_StreamThreads.capacity() == m_StreamThreads.size()) {
        m_StreamThreads.reserve(m_StreamThreads.size() + 2);
    }
    // The suspended-position timer and the stream thread never run beside each other.
    const HWND window = m_Window.load();
    if (state == QEL_ASIO_SUSPENDED && window != nullptr) {
        KillTimer(window, QEL_ASIO_RESUME_TIMER);
        KillTimer(window, QEL_ASIO_SUSPENDED_TIMER);
    }
    if (ResetPosition) {
        m_SamplePosition.store(0.0);
        m_CurrentHalf.store(0);
    }
    const ULONG generation = m_StreamGeneration.load() + 1;
    auto *context = new (std::nothrow) StreamStart{this, generation};
    HANDLE thread =
        context != nullptr ? CreateThread(nullptr, 0, StreamThreadProc, context, CREATE_SUSPENDED, nullptr) : nullptr;
    if (thread == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "CreateThread (stream) failed: %u",
                    (unsigned)GetLastError());
        delete context;
        return ASE_NotPresent;
    }
    if (!m_Group.StartAll()) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "StartAll failed: %u", (unsigned)GetLastError());
        // It never ran: it ends at once, holding nothing.
        TerminateThread(thread, 0);
        CloseHandle(thread);
        delete context;
        return ASE_HWMalfunction;
    }
    // Room was made above, so the thread is always recorded.
    m_StreamThreads.push_back(StreamThread{thread, generation});
    m_StreamGeneration.store(generation);
    m_State.store(QEL_ASIO_RUNNING);
    m_StopFlag.store(0);
    m_WriteError.store(0);
    ResetEvent(m_StreamStopEvent);
    ResumeThread(thread);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, "%s -> %s at %u Hz, %u frames, position %.0f",
                AsioStateName(state), AsioStateName(QEL_ASIO_RUNNING), (unsigned)m_CurrentRate,
                (unsigned)m_BufferFrames, m_SamplePosition.load());
    return ASE_OK;
}

// Expects the driver critical section. Tells the stream thread to stop and stops the channels;
// the thread is joined by the caller once it has left the section (JoinStreamThread). A stop
// on the stream thread itself (inside the host's buffer switch) cancels that thread's own
// requests, since a cancel reaches only the calling thread's; its loop ends as soon as the
// host's call returns.
ASIOError CQelAsioDriver::StopStreaming()
{
    m_StopFlag.store(1);
    const LONG state = m_State.load();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, "state %s", AsioStateName(state));
    if (state == QEL_ASIO_SUSPENDED) {
        m_State.store(QEL_ASIO_PREPARED);
    } else if (state == QEL_ASIO_RUNNING) {
        m_State.store(QEL_ASIO_PREPARED);
        if (!m_StreamThreads.empty()) {
            SetEvent(m_StreamStopEvent);
            if (t_StreamGeneration != 0) {
                m_Group.CancelIoAll();
            }
        }
        m_Group.StopAll();
    }
    return ASE_OK;
}

// Threads are told apart by their generation, never by their ID, which the system gives again
// once a thread has ended: a slower joiner must not close the handle of a thread started since,
// nor take itself for a thread that ended.
BOOL CQelAsioDriver::JoinStreamThread()
{
    for (;;) {
        HANDLE thread = nullptr;
        ULONG generation = 0;
        BOOL skipped = FALSE;
        {
            CCritSecLock lock(m_DriverLock);
            const BOOL stopped =
                m_StreamStopEvent != nullptr && WaitForSingleObject(m_StreamStopEvent, 0) == WAIT_OBJECT_0;
            const ULONG current = m_StreamGeneration.load();
            for (const StreamThread &entry : m_StreamThreads) {
                if (entry.Generation == current && !stopped) {
                    continue;
                }
                if (entry.Generation == t_StreamGeneration) {
                    skipped = TRUE;
                    continue;
                }
                // A handle of the joiner's own: another joiner may close the driver's meanwhile.
                if (!DuplicateHandle(GetCurrentProcess(), entry.Handle, GetCurrentProcess(), &thread, 0, FALSE,
                                     DUPLICATE_SAME_ACCESS)) {
                    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "DuplicateHandle failed: %u",
                                (unsigned)GetLastError());
                    return FALSE;
                }
                generation = entry.Generation;
                break;
            }
            if (thread == nullptr) {
                return !skipped;
            }
        }
        if (WaitForSingleObject(thread, StreamStopWaitMs) != WAIT_OBJECT_0) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "the stream thread did not end in %u ms",
                        (unsigned)StreamStopWaitMs);
            // Termination takes effect asynchronously; the thread is given a moment to be gone.
            TerminateThread(thread, 1);
            WaitForSingleObject(thread, TerminateWaitMs);
            RequestReset(1);
            m_Group.CancelIoAll();
        }
        CloseHandle(thread);
        CCritSecLock lock(m_DriverLock);
        for (auto it = m_StreamThreads.begin(); it != m_StreamThreads.end(); ++it) {
            if (it->Generation == generation) {
                CloseHandle(it->Handle);
                m_StreamThreads.erase(it);
                break;
            }
        }
    }
}

VOID CQelAsioDriver::CloseStreamThreads()
{
    CCritSecLock lock(m_DriverLock);
    for (const StreamThread &entry : m_StreamThreads) {
        CloseHandle(entry.Handle);
    }
    m_StreamThreads.clear();
}

ASIOError CQelAsioDriver::StartAfterJoin(BOOL ResetPosition)
{
    JoinStreamThread();
    CCritSecLock lock(m_DriverLock);
    return StartStreaming(ResetPosition);
}

DWORD WINAPI CQelAsioDriver::StreamThreadProc(LPVOID Context)
{
    MarkDriverThread();
    auto *start = static_cast<StreamStart *>(Context);
    CQelAsioDriver *driver = start->Driver;
    t_StreamGeneration = start->Generation;
    delete start;
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    if (task != nullptr) {
        if (!AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "AvSetMmThreadPriority failed: %u",
                        (unsigned)GetLastError());
        }
    } else if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "SetThreadPriority failed: %u", (unsigned)GetLastError());
    }
    DWORD exitCode = 1;
    try {
        exitCode = driver->m_PreparedInputCount != 0 ? driver->DuplexLoop() : driver->OutputLoop();
    } catch (...) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "exception in the stream loop");
        driver->m_Group.CancelIoAll();
    }
    if (task != nullptr) {
        AvRevertMmThreadCharacteristics(task);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_STREAM, "exit code %u", (unsigned)exitCode);
    return exitCode;
}

BOOL CQelAsioDriver::StopRequested()
{
    return StopSeen() || WaitForSingleObject(m_StreamStopEvent, 0) == WAIT_OBJECT_0;
}

// A stream thread whose host started a new stream from inside its callback is told to stop by
// the generation alone: the new start has cleared the stop flag and event for its own thread.
BOOL CQelAsioDriver::StopSeen()
{
    return m_StopFlag.load() != 0 || StreamReplaced();
}

// Only the host's callback on this thread can start a new stream beside it, so once that call
// has returned the answer no longer changes.
BOOL CQelAsioDriver::StreamReplaced()
{
    return t_StreamGeneration != 0 && t_StreamGeneration != m_StreamGeneration.load();
}

// The capture side clocks the periods whenever the device has inputs, whether or not the host
// uses them.
DWORD CQelAsioDriver::DuplexLoop()
{
    for (;;) {
        BOOL failed = m_Group.ReadHalfAll(m_CurrentHalf.load()) != ERROR_SUCCESS ||
                      m_Group.ReadHalfAll(1 - m_CurrentHalf.load()) != ERROR_SUCCESS || !m_Group.StartCaptureAll();
        if (failed) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "capture not started");
        }
        BOOL firstPass = TRUE;
        while (!failed) {
            const DWORD half = m_CurrentHalf.load();
            const DWORD wait = WaitPeriod(half);
            if (wait == WAIT_OBJECT_0 + 1) {
                m_Group.CancelIoAll();
                return 0;
            }
            if (wait != WAIT_OBJECT_0) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "wait for half %u: 0x%X, %u", (unsigned)half,
                            (unsigned)wait, (unsigned)GetLastError());
                failed = TRUE;
                break;
            }
            if (firstPass) {
                m_Group.AlignPositions();
                firstPass = FALSE;
            }
            CopyInputs(half);
            const DWORD readError = m_Group.ReadHalfAll(half);
            if (readError != ERROR_SUCCESS) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "read of half %u: %u", (unsigned)half,
                            (unsigned)readError);
                failed = TRUE;
                break;
            }
            // A stop from another thread is seen by the next wait; one from inside the switch
            // ends the loop here, before anything more of the host's is touched.
            const BOOL switched = BufferSwitch(FALSE);
            if (StopSeen()) {
                m_Group.CancelIoAll();
                return 0;
            }
            // An output half that was not written is audio the device never gets, and the
            // device channel's halves are out of step from then on: the stream ends with a
            // reset request rather than going on with a hole in every round.
            if (!switched) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "write of the outputs of half %u failed",
                            (unsigned)half);
                failed = TRUE;
                break;
            }
        }
        if (StopRequested()) {
            m_Group.CancelIoAll();
            return 0;
        }
        if (!RecoverStreamReset()) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "capture loop failed; the host is asked for a reset");
            EndStreamWithReset();
            return 1;
        }
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "stream reset: the channels were restarted");
    }
}

// After an isochronous error the kernel fails reads and writes until the channels restart.
// The recovery only tries the driver critical section: while a host call holds it (start,
// stop), the host is asked for a reset instead.
BOOL CQelAsioDriver::RecoverStreamReset()
{
    CRITICAL_SECTION *section = m_DriverLock.Get();
    if (section == nullptr || !TryEnterCriticalSection(section)) {
        return FALSE;
    }
    BOOL recovered = FALSE;
    if (!StopRequested() && m_Group.HasStreamReset()) {
        m_Group.CancelIoAll();
        m_Group.ClearBuffersAll();
        recovered = m_Group.StopAll() && m_Group.StartAll();
    }
    LeaveCriticalSection(section);
    return recovered;
}

// The render side clocks the periods of a device without inputs. Both halves are filled and
// written before the first wait.
DWORD CQelAsioDriver::OutputLoop()
{
    BOOL failed = !BufferSwitch(FALSE) || !BufferSwitch(FALSE);
    while (!failed) {
        const DWORD wait = WaitPeriod(m_CurrentHalf.load());
        if (wait == WAIT_OBJECT_0 + 1) {
            m_Group.CancelIoAll();
            return 0;
        }
        failed = wait != WAIT_OBJECT_0 || !BufferSwitch(FALSE);
    }
    // A switch that met the stop flag is a normal stop, not a stream error.
    if (StopRequested()) {
        m_Group.CancelIoAll();
        return 0;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM,
                "render loop failed, write error %u; the host is asked for a reset", (unsigned)m_WriteError.load());
    EndStreamWithReset();
    return 1;
}

// The host is asked for a reset unless the stream was told to stop meanwhile; the request is
// made with no lock held, so a host that answers it from this thread by stopping or releasing
// the driver finds every lock free.
VOID CQelAsioDriver::EndStreamWithReset()
{
    if (!StopRequested()) {
        RequestReset(1);
        FlushReset();
    }
    m_Group.CancelIoAll();
}

// The wait holds no lock (the group lets go of its lock while it waits), so a host call that
// needs the group never waits for the device; capture that stops without an error ends the
// stream through the error path instead of holding it for ever.
DWORD CQelAsioDriver::WaitPeriod(DWORD Half)
{
    const DWORD wait = m_Group.WaitHalfAll(Half, m_StreamStopEvent, StallLimitMs);
    if (wait == WAIT_TIMEOUT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "half %u did not come in %u ms", (unsigned)Half,
                    (unsigned)StallLimitMs);
        return ASIO_WAIT_HALF_FAILED;
    }
    return wait;
}

// TimerOnly: a tick of the suspended-position timer, which only keeps the position moving.
BOOL CQelAsioDriver::BufferSwitch(BOOL TimerOnly)
{
    ASIOTimeStamp stamp;
    GetSystemTime(&stamp);
    m_SystemTime.store(((ULONGLONG)stamp.hi << 32) | stamp.lo);
    m_OutputWritten.store(0);
    m_WriteError.store(0);
    m_SamplePosition.store(m_SamplePosition.load() + (double)m_HostBufferSize);
    if (StopSeen()) {
        m_WriteError.store(1);
        return FALSE;
    }
    ASIOCallbacks *callbacks = m_Callbacks;
    const DWORD half = m_CurrentHalf.load();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_STREAM, "half %u, position %.0f%s", (unsigned)half,
                m_SamplePosition.load(), TimerOnly ? ", timer only" : "");
    if (callbacks != nullptr) {
        if (m_TimeInfoMode != 0 && callbacks->bufferSwitchTimeInfo != nullptr) {
            getSamplePosition(&m_TimeInfo.timeInfo.samplePosition, &m_TimeInfo.timeInfo.systemTime);
            m_TimeInfo.timeInfo.flags |= m_PendingTimeFlags.exchange(0);
            if (m_TimeCode.load() != 0) {
                // Ten minutes ahead of the position; DSD rates overflow 32 bits, so only the
                // low half of the 64-bit value is kept.
                const double code = (double)m_CurrentRate * TimeCodeOffsetSeconds +
                                    (double)m_TimeInfo.timeInfo.samplePosition.lo;
                m_TimeInfo.timeCode.timeCodeSamples.hi = 0;
                m_TimeInfo.timeCode.timeCodeSamples.lo = (uint32_t)(ULONGLONG)code;
            }
            callbacks->bufferSwitchTimeInfo(&m_TimeInfo, (int32_t)half, ASIOTrue);
            if (!StreamReplaced()) {
                m_TimeInfo.timeInfo.flags &= ~(uint32_t)(kSampleRateChanged | kClockSourceChanged);
            }
        } else if (callbacks->bufferSwitch != nullptr) {
            callbacks->bufferSwitch((int32_t)half, ASIOTrue);
        }
    }
    // A host that stopped inside its switch may free its buffers as soon as it returns. One
    // that started a new stream there has a new thread streaming, whose state this one leaves
    // alone.
    if (StopSeen()) {
        if (!StreamReplaced()) {
            m_WriteError.store(1);
        }
        return FALSE;
    }
    if (m_OutputMap.empty() || TimerOnly) {
        m_CurrentHalf.store(1 - half);
    } else if (m_OutputReadyMode.load() != 0) {
        if (m_OutputWritten.load() == 0) {
            WriteOutputs();
        }
        m_CurrentHalf.store(1 - half);
    } else {
        // Without outputReady the half the host filled at the previous switch goes out.
        m_CurrentHalf.store(1 - half);
        WriteOutputs();
    }
    return m_WriteError.load() == 0;
}

VOID CQelAsioDriver::WriteOutputs()
{
    const DWORD half = m_CurrentHalf.load();
    CopyOutputs(half);
    const DWORD error = m_Group.WriteHalfAll(half);
    if (error != ERROR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "write of half %u: %u", (unsigned)half, (unsigned)error);
        m_WriteError.store(1);
    }
}

VOID CQelAsioDriver::CopyOutputs(DWORD Half)
{
    const std::vector<void *> &sources = m_OutputHalves[Half & 1];
    for (size_t i = 0; i < m_OutputMap.size() && i < sources.size(); ++i) {
        const ChannelMap &entry = m_OutputMap[i];
        BYTE *device = entry.Channel->GetOutputBuffer(Half);
        if (device == nullptr) {
            continue;
        }
        device += entry.Offset;
        const BYTE *source = static_cast<const BYTE *>(sources[i]);
        for (DWORD frame = 0; frame < m_BufferFrames; ++frame) {
            std::memcpy(device, source, entry.SampleBytes);
            source += entry.SampleBytes;
            device += entry.Stride;
        }
    }
}

VOID CQelAsioDriver::CopyInputs(DWORD Half)
{
    const std::vector<void *> &targets = m_InputHalves[Half & 1];
    for (size_t i = 0; i < m_InputMap.size() && i < targets.size(); ++i) {
        const ChannelMap &entry = m_InputMap[i];
        const BYTE *device = entry.Channel->GetInputBuffer(Half);
        if (device == nullptr) {
            continue;
        }
        device += entry.Offset;
        BYTE *target = static_cast<BYTE *>(targets[i]);
        for (DWORD frame = 0; frame < m_BufferFrames; ++frame) {
            std::memcpy(target, device, entry.SampleBytes);
            target += entry.SampleBytes;
            device += entry.Stride;
        }
    }
}

VOID CQelAsioDriver::GetSystemTime(ASIOTimeStamp *Stamp)
{
    const ULONGLONG nanoseconds = (ULONGLONG)timeGetTime() * 1000000ull;
    Stamp->hi = (uint32_t)(nanoseconds >> 32);
    Stamp->lo = (uint32_t)nanoseconds;
}
