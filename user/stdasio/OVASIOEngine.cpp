// The standard ASIO driver's engine thread: one period per captured packet (or per free render
// queue block without inputs), the host's buffer switch, the drop-out measurement and the hand
// over of the host's output half to the render stream thread.
#include "OVASIO.h"
#include <interlockedapi.h>
#include "PerfLog.h"
#include "Queue.h"
#include "Stream.h"
#include <avrt.h>
#include <mmsystem.h>
#include "OVASIOTrace.h"

// m_engineRun is set before the thread exists so that the loop's check after the first period does
// not end it at once. If CreateThread fails, the failure is only traced and m_engineThread stays
// null, which joinEngineThread treats as already joined.
VOID OVASIO::startEngineThread()
{
    m_engineRun = 1;
    m_engineThread = CreateThread(nullptr, 0, engineThreadProc, this, 0, &m_engineThreadId);
    if (m_engineThread == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "CreateThread failed: %u", (unsigned)GetLastError());
    }
}

BOOL OVASIO::joinEngineThread()
{
    m_engineRun = 0;
    if (m_engineThread == nullptr) {
        return TRUE;
    }
    // This is called from the engine thread itself, for instance when a host stops inside its
    // buffer switch. Waiting here would wait on this very thread, so the method returns FALSE;
    // m_engineRun is already 0, so the loop ends after the current period.
    if (GetCurrentThreadId() == m_engineThreadId) {
        return FALSE;
    }
    WaitForSingleObject(m_engineThread, INFINITE);
    CloseHandle(m_engineThread);
    m_engineThread = nullptr;
    m_engineThreadId = 0;
    return TRUE;
}

DWORD WINAPI OVASIO::engineThreadProc(LPVOID context)
{
    markDriverThread();
    OVASIO *const driver = static_cast<OVASIO *>(context);
    if (driver == nullptr || driver->m_stopEvent == nullptr) {
        return 0;
    }
    DWORD taskIndex = 0;
    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    if (task != nullptr) {
        if (!AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "AvSetMmThreadPriority failed: %u",
                        (unsigned)GetLastError());
        }
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "no MMCSS task (%u), time-critical priority instead",
                    (unsigned)GetLastError());
        if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "SetThreadPriority failed: %u", (unsigned)GetLastError());
        }
    }
    // The stop conditions are checked after each period, so every run processes at least one
    // period. The stop event is only polled; the blocking wait happens inside processPeriod.
    for (;;) {
        driver->processPeriod();
        if (WaitForSingleObject(driver->m_stopEvent, 0) == WAIT_OBJECT_0 || driver->m_engineRun == 0) {
            break;
        }
    }
    // The capture and render threads are joined only for the directions that have active channels.
    // Streams are closed here only after a lost session.
    if (driver->m_activeInputs > 0) {
        driver->m_capture->joinThread();
    }
    if (driver->m_activeOutputs > 0) {
        driver->m_render->joinThread();
    }
    if (driver->m_sessionLost != 0) {
        driver->closeStreams();
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_STREAM, "engine thread ends at position %.0f, session lost %u",
                driver->m_samplePosition, (unsigned)driver->m_sessionLost);
    AvRevertMmThreadCharacteristics(task);
    return 0;
}

VOID OVASIO::refreshSystemTime()
{
    // timeGetTime's milliseconds are turned into nanoseconds and split into two 32-bit words. For
    // 5000 ms, that is 5e9 ns: hi = 1 and lo = 5e9 - 4294967296 = 705032704.
    const double nanoseconds = (double)timeGetTime() * 1000000.0;
    const double twoTo32 = 4294967296.0;
    m_systemTime.hi = (uint32_t)(nanoseconds / twoTo32);
    m_systemTime.lo = (uint32_t)(nanoseconds - (double)m_systemTime.hi * twoTo32);
}

// Two periods in whole milliseconds; a short period's streams run at 3 ms, so 6 ms there.
DWORD OVASIO::dropOutLimit() const
{
    // m_periodTenths is in tenths of a millisecond and the division truncates. For example, 107
    // gives 214 / 10 = 21 ms.
    return m_shortPeriod != 0 ? OVASIO_SHORT_PERIOD_DROPOUT_MS : (m_periodTenths * 2) / 10;
}

VOID OVASIO::bufferSwitchTimeInfo()
{
    // Other threads add bits to these two words with interlocked operations. Exchanging them with
    // 0 takes each batch exactly once, and a bit posted during this switch waits for the next one.
    // The clear mask is applied before the set mask, so a bit that is in both ends up set.
    const uint32_t clear = (uint32_t)InterlockedExchange(&m_timeFlagsClear, 0);
    const uint32_t set = (uint32_t)InterlockedExchange(&m_timeFlagsSet, 0);
    m_asioTime.timeInfo.flags = (m_asioTime.timeInfo.flags & ~clear) | set;
    getSamplePosition(&m_asioTime.timeInfo.samplePosition, &m_asioTime.timeInfo.systemTime);
    if (m_timeCodeOn != 0) {
        // Ten minutes ahead of the position; the low word wraps as the position's does.
        const ULONGLONG shifted =
            (ULONGLONG)m_asioTime.timeInfo.samplePosition.lo + (ULONGLONG)((double)m_sampleRate * 600.0);
        m_asioTime.timeCode.timeCodeSamples.hi = 0;
        m_asioTime.timeCode.timeCodeSamples.lo = (uint32_t)shifted;
    }
    ASIOCallbacks *const callbacks = m_callbacks;
    if (callbacks != nullptr && callbacks->bufferSwitchTimeInfo != nullptr) {
        callbacks->bufferSwitchTimeInfo(&m_asioTime, (int32_t)m_halfIndex, ASIOTrue);
    }
    // These two bits are cleared after the callback, so the host sees them in one switch only,
    // unless they are posted again.
    m_asioTime.timeInfo.flags &= ~(uint32_t)(kSampleRateChanged | kClockSourceChanged);
}

VOID OVASIO::callHost()
{
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_STREAM, "half %u, position %.0f", (unsigned)m_halfIndex,
                m_samplePosition);
    if (m_timeInfoMode != 0) {
        bufferSwitchTimeInfo();
        return;
    }
    ASIOCallbacks *const callbacks = m_callbacks;
    if (callbacks != nullptr && callbacks->bufferSwitch != nullptr) {
        callbacks->bufferSwitch((int32_t)m_halfIndex, ASIOTrue);
    }
}

// The box is shown by the message-window thread: a modal box on the engine thread would hold
// the stream and make a host's stop wait for the user. One box at a time.
VOID OVASIO::showDropOut()
{
    MessageBoxW(nullptr, L"ASIO Streaming Drop-Out", L"Orvan Marla Series ASIO : Notification", MB_OK | MB_TOPMOST);
    InterlockedExchange(&m_dropOutShowing, 0);
}

VOID OVASIO::processPeriod()
{
    refreshSystemTime();
    // While not running, the loop sleeps about one period, truncated to whole milliseconds (107
    // tenths gives 10 ms), so that it does not spin.
    if (m_state != OVASIO_STATE_RUNNING) {
        Sleep(m_periodTenths / 10);
        return;
    }
    // Only the second handle starts a period. A timeout only checks capture health, and any other
    // answer returns to the loop's stop check.
    const DWORD wait = WaitForMultipleObjects(2, m_waitHandles, FALSE, OVASIO_PERIOD_WAIT_MS);
    if (wait == WAIT_TIMEOUT) {
        if (m_activeInputs > 0) {
            m_capture->checkHealth();
        }
        return;
    }
    if (wait != WAIT_OBJECT_0 + 1) {
        return;
    }
    // Half 1 uses the second half of each channel buffer. m_halfBytes is bytes per sample times
    // m_currentFrames.
    const DWORD offset = m_halfIndex == 1 ? m_halfBytes : 0;
    PerfLogRecord(PERF_EVENT_ENGINE_PERIOD);
    // With a short period or a differing rate, the input buffers get silence, the render queue
    // gets silent blocks and the host's output is not used.
    const BOOL silent = m_shortPeriod != 0 || m_rateDiffers != 0;
    if (m_activeInputs > 0) {
        SHORT *const left = reinterpret_cast<SHORT *>(m_inputBuffers[0] + offset);
        SHORT *const right = reinterpret_cast<SHORT *>(m_inputBuffers[1] + offset);
        if (m_shortPeriod != 0) {
            m_capture->readSilence(left, right, m_capture->bufferFrames());
        } else if (m_rateDiffers != 0) {
            m_capture->readSilence(left, right, m_currentFrames);
        } else {
            m_capture->readPeriod(left, right);
        }
    }
    const SHORT *const outLeft = reinterpret_cast<const SHORT *>(m_outputBuffers[0]);
    const SHORT *const outRight = reinterpret_cast<const SHORT *>(m_outputBuffers[1]);
    // In the first period the position is not advanced. After the host's switch, both halves are
    // queued, second half first, so render starts with two blocks; then the half index is set to
    // 1.
    if (m_firstPeriod != 0) {
        if (m_skipOnce != 0) {
            m_skipOnce = 0;
            return;
        }
        callHost();
        if (m_engineRun == 0) {
            return;
        }
        m_lastSwitchTime = timeGetTime();
        if (m_activeOutputs > 0) {
            DWORD queued = 0;
            if (silent) {
                queued += m_renderQueue->pushSilence();
                queued += m_renderQueue->pushSilence();
            } else {
                // The pointers are SHORT pointers, so the byte offset becomes a sample count. For
                // example, 256 frames of 2 bytes gives m_halfBytes 512 and halfSamples 256.
                const DWORD halfSamples = m_halfBytes / sizeof(SHORT);
                queued += m_renderQueue->push(outLeft + halfSamples, outRight + halfSamples, m_currentFrames);
                queued += m_renderQueue->push(outLeft, outRight, m_currentFrames);
            }
            if (queued != 2) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "render queue took %u of the first 2 blocks",
                            (unsigned)queued);
            }
            const DWORD started = m_render->startClient();
            if (started != OV_STREAM_OK) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "render startClient gives %u", (unsigned)started);
            }
        }
        m_halfIndex = 1;
        m_firstPeriod = 0;
        return;
    }
    // The position advances before the host is called. With 256 frames, the first later switch
    // reports 256.
    m_samplePosition += (double)m_currentFrames;
    callHost();
    // A host that stopped inside its switch may free its buffers as soon as it returns.
    if (m_engineRun == 0) {
        return;
    }
    const DWORD now = timeGetTime();
    // The unsigned subtraction stays correct across timeGetTime's wrap. With a 21 ms limit, a 25
    // ms gap counts as a drop-out.
    if (m_activeInputs > 0 && now - m_lastSwitchTime >= dropOutLimit()) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "drop-out: %u ms between switches (limit %u)",
                    (unsigned)(now - m_lastSwitchTime), (unsigned)dropOutLimit());
    }
    if (m_activeInputs > 0 && m_notify != 0 && now - m_lastSwitchTime >= dropOutLimit()) {
        // The flag goes from 0 to 1 only when no box is showing. If there is no window or posting
        // fails, the flag is given back so that a later drop-out can try again; otherwise
        // showDropOut clears it when the box closes.
        if (InterlockedCompareExchange(&m_dropOutShowing, 1, 0) == 0 &&
            (m_window == nullptr || !PostMessageW(m_window, OVASIO_WM_DROPOUT, 0, 0))) {
            InterlockedExchange(&m_dropOutShowing, 0);
        }
    }
    m_lastSwitchTime = now;
    if (m_activeOutputs > 0) {
        const DWORD offsetSamples = offset / sizeof(SHORT);
        const DWORD queued =
            silent ? m_renderQueue->pushSilence()
                   : m_renderQueue->push(outLeft + offsetSamples, outRight + offsetSamples, m_currentFrames);
        // A full queue loses this half; it is not pushed again.
        if (queued == 0) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "render queue full, half %u dropped",
                        (unsigned)m_halfIndex);
        }
        // onSuspend sets m_restartRender when it stops a running stream. The render client is
        // started again in the first period after that, once a block has been queued.
        if (m_restartRender != 0) {
            const DWORD started = m_render->startClient();
            if (started != OV_STREAM_OK) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "render startClient gives %u", (unsigned)started);
            }
            m_restartRender = 0;
        }
    }
    // The half alternates between 0 and 1.
    m_halfIndex = 1 - m_halfIndex;
}
