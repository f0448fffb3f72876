// The host's double buffers: createBuffers with its checks, the channel map and the prepared
// device layout it records, and disposeBuffers.
#include "QelAsioDriver.h"
#include "AsioDriverTrace.h"
#include "AsioGuard.h"
#include "AsioTraceNames.h"
#include "RateTables.h"
#include <cstring>
#include <new>

namespace {

// Milliseconds that createBuffers waits for the device to be powered before it answers
// ASE_NotPresent.
const DWORD DevicePowerWaitMs = 3000;
// Fill byte for host buffers in a DSD format; PCM buffers start at zero.
const BYTE DsdSilence = 0x96;

// The kind of failure met while building the buffers, kept so that every failure leaves through
// one cleanup path.
enum class BufferError { None, InvalidArgument, NoMemory };

} // namespace

// Works only from the initialized state and with a powered device; the buffers are built under the
// settings mutex, and FlushReset runs after the lock is released, whatever the result.
ASIOError CQelAsioDriver::createBuffers(ASIOBufferInfo *bufferInfos, int32_t numChannels,
                                        int32_t bufferSize, ASIOCallbacks *callbacks)
{
    const ASIOError result = AsioGuard([&]() -> ASIOError {
        if (m_State.load() != QEL_ASIO_INITIALIZED) {
            return ASE_NotPresent;
        }
        if (!AwaitDevicePower(DevicePowerWaitMs)) {
            return ASE_NotPresent;
        }
        ASIOError created = ASE_OK;
        {
            CMutexLock lock(m_SettingsMutex);
            created = CreateBuffersLocked(bufferInfos, numChannels, bufferSize, callbacks);
        }
        FlushReset();
        return created;
    });
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, "%d buffers of %d: %s, state %s", (int)numChannels,
                (int)bufferSize, AsioResultName(result), AsioStateName(m_State.load()));
    return result;
}

// Runs with m_SettingsMutex held, in this order: device and arguments, rate, buffer size, host
// buffers and channel map, device preparation, layout check, callbacks, and only then the prepared
// state; each failure after allocation frees what was built.
ASIOError CQelAsioDriver::CreateBuffersLocked(ASIOBufferInfo *Infos, int32_t Count, int32_t Size,
                                              ASIOCallbacks *Callbacks)
{
    if (!CheckDevice()) {
        return ASE_NotPresent;
    }
    // The 64-bit sum keeps the input and output counts from overflowing; more channels than the
    // device has can never all be distinct.
    if (Infos == nullptr || Callbacks == nullptr || Count <= 0 ||
        (ULONGLONG)Count > (ULONGLONG)m_InputCount + m_OutputCount) {
        return ASE_InvalidParameter;
    }
    // A reset still pending refuses new buffers.
    if (m_ResetPending.load() != 0) {
        return ASE_InvalidParameter;
    }
    // The rate the device runs at wins over one the control panel stored meanwhile.
    if (m_CurrentRate == m_StoredRate) {
        if (!ApplyDeviceRate(m_CurrentRate)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "%u Hz not applied", (unsigned)m_CurrentRate);
            return ASE_NoClock;
        }
        RefreshFormat();
    } else {
        const ASIOError result = SetSampleRateLocked((double)m_CurrentRate);
        if (result != ASE_OK) {
            return result;
        }
    }
    const DWORD minimum = BufferFramesForIndex(0);
    const DWORD maximum = BufferFramesForIndex(BUFFER_INDEX_MAX);
    // The host's size as asked, before any DSD conversion; a non-positive size records 0.
    m_HostBufferSize = Size > 0 ? (DWORD)Size : 0;
    const BOOL dsd = m_OutputType == ASIOSTDSDInt8MSB1 || m_OutputType == ASIOSTDSDInt8LSB1 ||
                     m_InputType == ASIOSTDSDInt8MSB1 || m_InputType == ASIOSTDSDInt8LSB1;
    LONG frames = Size;
    // For DSD the host counts 1 << DSD_RATE_SHIFT units to the frame, so the size must be an exact
    // multiple and is shifted down to frames.
    if (dsd) {
        if (Size % (1 << DSD_RATE_SHIFT) != 0) {
            return ASE_InvalidParameter;
        }
        frames = Size >> DSD_RATE_SHIFT;
    }
    // A rate without a buffer rule gives no range at all; no size fits it.
    if (frames <= 0 || maximum <= minimum || (DWORD)frames > maximum || (DWORD)frames < minimum) {
        return ASE_InvalidMode;
    }
    m_PendingRate = 0.0;
    m_BufferFrames = (DWORD)frames;

    const BYTE fill = IsDsdFormat() ? DsdSilence : 0;
    const DWORD inputBytes = m_InputBits / 8;
    const DWORD outputBytes = m_OutputBits / 8;
    BufferError error = BufferError::None;
    // assign and reserve may throw std::bad_alloc, while each half comes from nothrow new; both
    // cases end as NoMemory.
    try {
        m_InputUsed.assign(m_InputCount, 0);
        m_OutputUsed.assign(m_OutputCount, 0);
        for (int half = 0; half < 2; ++half) {
            m_InputHalves[half].reserve(m_InputCount);
            m_OutputHalves[half].reserve(m_OutputCount);
        }
        m_InputMap.reserve(m_InputCount);
        m_OutputMap.reserve(m_OutputCount);
        // The loop stops at the first bad channel; buffers already made stay in the halves lists
        // for FreeHostBuffers to release.
        for (int32_t i = 0; i < Count && error == BufferError::None; ++i) {
            ASIOBufferInfo &info = Infos[i];
            const BOOL input = info.isInput != ASIOFalse;
            std::vector<LONG> &used = input ? m_InputUsed : m_OutputUsed;
            // A channel number outside the device's inputs or outputs, or one already given,
            // refuses the whole call.
            if (info.channelNum < 0 || (size_t)info.channelNum >= used.size() || used[(size_t)info.channelNum] != 0) {
                error = BufferError::InvalidArgument;
                break;
            }
            ChannelMap entry{};
            DWORD position = 0;
            // MapChannel gives the device channel's position in the group and the host channel's
            // index within it; a position without a channel is refused too.
            if (!m_Group.MapChannel(input, (DWORD)info.channelNum, &position, &entry.Index) ||
                (entry.Channel = m_Group.GetChannel(position)) == nullptr) {
                error = BufferError::InvalidArgument;
                break;
            }
            // Marked used only once mapped, so a failed mapping leaves the flag clear.
            used[(size_t)info.channelNum] = 1;
            (input ? m_InputMap : m_OutputMap).push_back(entry);
            // Bytes per half, for example 512 frames of 32-bit samples give 512 * 4 = 2048.
            const size_t bytes = (size_t)m_BufferFrames * (input ? inputBytes : outputBytes);
            for (int half = 0; half < 2; ++half) {
                BYTE *buffer = new (std::nothrow) BYTE[bytes];
                if (buffer == nullptr) {
                    error = BufferError::NoMemory;
                    // Leaves only the half loop; the error condition then stops the channel loop.
                    break;
                }
                std::memset(buffer, fill, bytes);
                (input ? m_InputHalves[half] : m_OutputHalves[half]).push_back(buffer);
                info.buffers[half] = buffer;
            }
        }
    } catch (const std::bad_alloc &) {
        error = BufferError::NoMemory;
    }
    // Any failure frees every half made so far and clears the maps before returning.
    if (error != BufferError::None) {
        TraceEvents(error == BufferError::NoMemory ? TRACE_LEVEL_ERROR : TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, "%s",
                    error == BufferError::NoMemory ? "no memory for the host buffers"
                                                   : "a channel is out of range or overlapped");
        FreeHostBuffers();
        return error == BufferError::NoMemory ? ASE_NoMemory : ASE_InvalidParameter;
    }

    // Where the size lies in the allowed range, truncated: were the range 32 to 1024 frames, 512
    // frames would give 480 * 100 / 992 = 48 percent.
    const DWORD percent = (DWORD)(((ULONGLONG)(m_BufferFrames - minimum) * 100) / (maximum - minimum));
    if (!m_Group.PrepareAll(m_BufferFrames, m_InputCount != 0, m_OutputCount != 0, percent, IsDsdFormat())) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "PrepareAll %u frames, %u%% failed: %u",
                    (unsigned)m_BufferFrames, (unsigned)percent, (unsigned)GetLastError());
        FreeHostBuffers();
        return ASE_HWMalfunction;
    }
    // The copy routines use the layout the halves were prepared with, whatever the device
    // reports later; a layout that does not fit the halves is refused here, never overrun.
    BOOL layoutFits = TRUE;
    // Pass 0 lays out the inputs and pass 1 the outputs; for two 4-byte channels, index 1 and 512
    // frames give stride 8, offset 4 and end 4 + 511 * 8 + 4 = 4096 bytes, which must not exceed
    // the half's size.
    for (int pass = 0; pass < 2; ++pass) {
        const BOOL input = pass == 0;
        for (ChannelMap &entry : input ? m_InputMap : m_OutputMap) {
            CAsioDeviceChannel *channel = entry.Channel;
            entry.SampleBytes = channel->GetBitsPerSample(input) / 8;
            entry.Stride = (input ? channel->GetInputCount() : channel->GetOutputCount()) * entry.SampleBytes;
            entry.Offset = entry.Index * entry.SampleBytes;
            const ULONGLONG end = entry.Offset + (ULONGLONG)(m_BufferFrames - 1) * entry.Stride + entry.SampleBytes;
            const DWORD halfSize = input ? channel->GetInputBufferSize() : channel->GetOutputBufferSize();
            // The device's sample size must also equal the one the host buffers were sized with.
            if (entry.SampleBytes != (input ? inputBytes : outputBytes) || end > halfSize) {
                layoutFits = FALSE;
            }
        }
    }
    if (!layoutFits) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "the prepared layout does not fit %u frames",
                    (unsigned)m_BufferFrames);
        // The group is unprepared before the host buffers go, undoing the steps in reverse.
        m_Group.UnprepareAll();
        FreeHostBuffers();
        return ASE_HWMalfunction;
    }
    // Kept as the layout the device halves were prepared with.
    m_PreparedInputCount = m_Group.GetInputCount();
    m_PreparedOutputCount = m_Group.GetOutputCount();
    m_PreparedInputBits = m_Group.GetBitsPerSample(TRUE);
    m_PreparedOutputBits = m_Group.GetBitsPerSample(FALSE);

    m_Callbacks = Callbacks;
    // Hosts without asioMessage, or with an engine version below 2, get output-ready mode turned
    // off; otherwise the mode is left as it was.
    if (Callbacks->asioMessage == nullptr ||
        Callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr) < 2) {
        m_OutputReadyMode.store(0);
    }
    // Time info is cleared, and it is offered only if the host says it supports it; rate, speed
    // and flags are then filled in once here.
    m_TimeInfoMode = 0;
    std::memset(&m_TimeInfo, 0, sizeof(m_TimeInfo));
    if (Callbacks->asioMessage != nullptr && Callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0) {
        m_TimeInfoMode = 1;
        m_TimeInfo.timeInfo.speed = 1.0;
        m_TimeInfo.timeInfo.sampleRate = (double)m_CurrentRate;
        m_TimeInfo.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        m_TimeInfo.timeCode.speed = 1.0;
        m_TimeInfo.timeCode.flags = kTcValid | kTcRunning;
    }
    // The prepared state is set last, so disposeBuffers, which requires it, never meets half-built
    // buffers.
    m_State.store(QEL_ASIO_PREPARED);
    return ASE_OK;
}

// Deletes every host half in both directions and clears the channel flags, maps, time info and
// m_ResetPending. It leaves the device group alone, so callers that prepared it unprepare it
// themselves, and it always returns ASE_OK.
ASIOError CQelAsioDriver::FreeHostBuffers()
{
    for (int half = 0; half < 2; ++half) {
        for (void *buffer : m_OutputHalves[half]) {
            delete[] static_cast<BYTE *>(buffer);
        }
        for (void *buffer : m_InputHalves[half]) {
            delete[] static_cast<BYTE *>(buffer);
        }
        m_OutputHalves[half].clear();
        m_InputHalves[half].clear();
    }
    m_InputUsed.clear();
    m_OutputUsed.clear();
    m_InputMap.clear();
    m_OutputMap.clear();
    m_TimeInfoMode = 0;
    std::memset(&m_TimeInfo, 0, sizeof(m_TimeInfo));
    m_ResetPending.store(0);
    return ASE_OK;
}

// Works only in the prepared state: waits for the stream thread, then under the settings mutex
// drops the callbacks, frees the host buffers, unprepares the group and returns to the initialized
// state.
ASIOError CQelAsioDriver::disposeBuffers()
{
    const ASIOError result = AsioGuard([&]() -> ASIOError {
        if (m_State.load() != QEL_ASIO_PREPARED) {
            return ASE_NotPresent;
        }
        // A stream that the host stopped from its own buffer switch may still be ending; its
        // buffers go only after it. On that thread itself nothing more of them is touched once
        // the switch returns.
        JoinStreamThread();
        CMutexLock lock(m_SettingsMutex);
        m_Callbacks = nullptr;
        // A reset asked for these buffers has nothing left to reset; it must not reach the
        // host's next buffers.
        m_ResetNeeded.store(0);
        FreeHostBuffers();
        // A channel's refusal is traced by the group, which unprepares every channel anyway.
        m_Group.UnprepareAll();
        m_State.store(QEL_ASIO_INITIALIZED);
        // A pending reselection runs only once the buffers are gone and the state is initialized
        // again, with its flag cleared first.
        if (m_ReselectPending) {
            m_ReselectPending = FALSE;
            SelectDevice();
        }
        return ASE_OK;
    });
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, "%s, state %s", AsioResultName(result),
                AsioStateName(m_State.load()));
    return result;
}
