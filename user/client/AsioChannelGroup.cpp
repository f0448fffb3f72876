// CAsioChannelGroup: every operation of the ASIO driver on the current device's channels, run
// over all of them under one lock, with roll-back of state changes that fail half-way.
#include "AsioChannelGroup.h"
#include <UserTrace.h>
#include <algorithm>
#include <new>

// Holds the group's critical section for the life of a scope, so every return path leaves it. A
// critical section can be re-entered by the thread that owns it, which is what lets GetChannelName
// call MapChannel while holding the lock.
struct CAsioChannelGroup::Lock {
    explicit Lock(CAsioChannelGroup *Group) : m_Section(&Group->m_Lock) { EnterCriticalSection(m_Section); }
    ~Lock() { LeaveCriticalSection(m_Section); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    CRITICAL_SECTION *m_Section;
};

CAsioChannelGroup::CAsioChannelGroup() : m_Lock(), m_LockInitialized(FALSE)
{
    InitializeCriticalSection(&m_Lock);
    m_LockInitialized = TRUE;
    // Reserves room up front, so the first few OpenDevice calls do not reallocate the vector.
    m_Channels.reserve(5);
}

CAsioChannelGroup::~CAsioChannelGroup()
{
    // Channels are deleted while the critical section still exists, because CloseAll takes it.
    CloseAll();
    if (m_LockInitialized) {
        DeleteCriticalSection(&m_Lock);
    }
}

// On success the group owns the new channel until CloseAll. A failure at any step deletes the
// channel, so a channel that did not open never enters the list.
BOOL CAsioChannelGroup::OpenDevice(LPCWSTR Path, LPCWSTR InstanceId, LPCWSTR Name)
{
    Lock lock(this);
    auto *channel = new (std::nothrow) CAsioDeviceChannel();
    if (channel == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "no memory for a channel");
        return FALSE;
    }
    if (!channel->Open(Path, InstanceId, Name)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "failed to open device %ls", Path != nullptr ? Path : L"");
        delete channel;
        return FALSE;
    }
    // push_back may throw std::bad_alloc. The catch deletes the channel, which closes the handle
    // it has just opened.
    try {
        m_Channels.push_back(channel);
    } catch (const std::bad_alloc &) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "no memory for a channel");
        delete channel;
        return FALSE;
    }
    return TRUE;
}

VOID CAsioChannelGroup::CloseAll()
{
    Lock lock(this);
    // Each channel's destructor closes its handle and frees its halves.
    for (CAsioDeviceChannel *channel : m_Channels) {
        delete channel;
    }
    m_Channels.clear();
}

DWORD CAsioChannelGroup::GetChannelCount()
{
    Lock lock(this);
    return (DWORD)m_Channels.size();
}

CAsioDeviceChannel *CAsioChannelGroup::GetChannel(DWORD Position)
{
    Lock lock(this);
    // The returned pointer stays usable only until CloseAll. The lock is already released when the
    // caller receives it.
    return Position < m_Channels.size() ? m_Channels[Position] : nullptr;
}

BOOL CAsioChannelGroup::AcquireAll()
{
    Lock lock(this);
    // Roll-back example: with three channels, if channel 2's Acquire fails, the loop leaves with i
    // at 2 and releases channels 1 and then 0. Channel 2 is not released, because it never
    // acquired.
    for (size_t i = 0; i < m_Channels.size(); ++i) {
        if (!m_Channels[i]->Acquire()) {
            while (i-- > 0) {
                m_Channels[i]->Release();
            }
            return FALSE;
        }
    }
    // With no channels the loop never runs, so an empty group counts as failure.
    return !m_Channels.empty();
}

BOOL CAsioChannelGroup::PrepareAll(DWORD Frames, BOOL WithInputs, BOOL WithOutputs, DWORD PrefillPercent, BOOL Dsd)
{
    Lock lock(this);
    for (size_t i = 0; i < m_Channels.size(); ++i) {
        // A channel whose own Prepare fails has already freed its halves, so only the channels
        // before it are unprepared.
        if (!m_Channels[i]->Prepare(Frames, WithInputs, WithOutputs, PrefillPercent, Dsd)) {
            while (i-- > 0) {
                m_Channels[i]->Unprepare();
            }
            return FALSE;
        }
    }
    return !m_Channels.empty();
}

BOOL CAsioChannelGroup::StartAll()
{
    Lock lock(this);
    for (size_t i = 0; i < m_Channels.size(); ++i) {
        if (!m_Channels[i]->Start()) {
            while (i-- > 0) {
                m_Channels[i]->Stop();
            }
            return FALSE;
        }
    }
    return !m_Channels.empty();
}

BOOL CAsioChannelGroup::StopAll()
{
    Lock lock(this);
    // Stop is tried on every channel, even after one fails, so no channel is skipped. A failure is
    // only traced.
    for (CAsioDeviceChannel *channel : m_Channels) {
        if (!channel->Stop()) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "STOP failed: %u", (unsigned)GetLastError());
        }
    }
    return TRUE;
}

BOOL CAsioChannelGroup::UnprepareAll()
{
    Lock lock(this);
    for (CAsioDeviceChannel *channel : m_Channels) {
        if (!channel->Unprepare()) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "UNPREPARE failed: %u", (unsigned)GetLastError());
        }
    }
    return TRUE;
}

BOOL CAsioChannelGroup::ReleaseAll()
{
    Lock lock(this);
    for (CAsioDeviceChannel *channel : m_Channels) {
        // The result of each Release is ignored.
        channel->Release();
    }
    return TRUE;
}

BOOL CAsioChannelGroup::SetSampleRateAll(DWORD Rate)
{
    Lock lock(this);
    for (CAsioDeviceChannel *channel : m_Channels) {
        // Channels before the failing one keep the new rate. Each channel records a rate only
        // after its device accepts it.
        if (!channel->SetSampleRate(Rate)) {
            return FALSE;
        }
    }
    return !m_Channels.empty();
}

BOOL CAsioChannelGroup::PingAll()
{
    Lock lock(this);
    for (CAsioDeviceChannel *channel : m_Channels) {
        if (!channel->Ping()) {
            return FALSE;
        }
    }
    return !m_Channels.empty();
}

BOOL CAsioChannelGroup::StartCaptureAll()
{
    Lock lock(this);
    for (CAsioDeviceChannel *channel : m_Channels) {
        if (!channel->StartCapture()) {
            return FALSE;
        }
    }
    return !m_Channels.empty();
}

VOID CAsioChannelGroup::GetRateRange(RateRange *Range)
{
    Lock lock(this);
    // Starts from the widest range, then raises the lowest and lowers the highest. For example,
    // {44100, 192000} and {48000, 96000} give {48000, 96000}, while {44100, 48000} and {96000,
    // 192000} give 96000 > 48000, so the result is {0, 0}.
    RateRange common = {0, 0xFFFFFFFF};
    for (CAsioDeviceChannel *channel : m_Channels) {
        const RateRange range = channel->GetRange();
        common.Lowest = std::max(common.Lowest, range.Lowest);
        common.Highest = std::min(common.Highest, range.Highest);
    }
    // A single shared rate is a usable range; only a lowest above the highest is empty.
    if (m_Channels.empty() || common.Lowest > common.Highest) {
        common = RateRange{0, 0};
    }
    *Range = common;
}

BOOL CAsioChannelGroup::IsDsdSupported()
{
    Lock lock(this);
    if (m_Channels.empty()) {
        return FALSE;
    }
    for (CAsioDeviceChannel *channel : m_Channels) {
        // One channel without native DSD makes the whole group report no DSD.
        if (channel->IsDsdNative() == 0) {
            return FALSE;
        }
    }
    return TRUE;
}

DWORD CAsioChannelGroup::GetInputCount()
{
    Lock lock(this);
    DWORD count = 0;
    for (CAsioDeviceChannel *channel : m_Channels) {
        // Host channel numbers run on across channels in opening order, so the total is the plain
        // sum, the same walk MapChannel uses.
        count += channel->GetInputCount();
    }
    return count;
}

DWORD CAsioChannelGroup::GetOutputCount()
{
    Lock lock(this);
    DWORD count = 0;
    for (CAsioDeviceChannel *channel : m_Channels) {
        count += channel->GetOutputCount();
    }
    return count;
}

DWORD CAsioChannelGroup::GetBitsPerSample(BOOL IsInput)
{
    Lock lock(this);
    // 32 is both the starting value and the cap. Channels without this direction are skipped so
    // they cannot pull the width down; for example, outputs of 24 and 32 bits give 24.
    DWORD bits = 32;
    for (CAsioDeviceChannel *channel : m_Channels) {
        if ((IsInput ? channel->GetInputCount() : channel->GetOutputCount()) != 0) {
            bits = std::min(bits, channel->GetBitsPerSample(IsInput));
        }
    }
    return bits;
}

VOID CAsioChannelGroup::GetFormatAt(DWORD Rate, BOOL IsInput, DWORD *Count, DWORD *Bits)
{
    Lock lock(this);
    DWORD count = 0;
    DWORD bits = 32;
    for (CAsioDeviceChannel *channel : m_Channels) {
        DWORD channels = 0;
        DWORD width = 0;
        // A channel with no row for Rate, or with no channels in that direction, adds nothing to
        // either value.
        if (channel->GetFormatAt(Rate, IsInput, &channels, &width) && channels != 0) {
            count += channels;
            bits = std::min(bits, width);
        }
    }
    *Count = count;
    *Bits = bits;
}

BOOL CAsioChannelGroup::IsPowered(BOOL *IsOn)
{
    Lock lock(this);
    if (m_Channels.empty()) {
        return FALSE;
    }
    *IsOn = TRUE;
    // The walk stops at the first device that is off. A failed query returns FALSE, even though
    // *IsOn has already been set to TRUE.
    for (CAsioDeviceChannel *channel : m_Channels) {
        BOOL on = FALSE;
        if (!channel->GetDevicePowerState(&on)) {
            return FALSE;
        }
        if (!on) {
            *IsOn = FALSE;
            return TRUE;
        }
    }
    return TRUE;
}

BOOL CAsioChannelGroup::HasStreamReset()
{
    Lock lock(this);
    BOOL reset = FALSE;
    // Every channel is asked even after a reset is found, so a failed query anywhere returns FALSE
    // rather than the reset.
    for (CAsioDeviceChannel *channel : m_Channels) {
        DWORD value = 0;
        if (!channel->GetStreamReset(&value)) {
            return FALSE;
        }
        if (value != 0) {
            reset = TRUE;
        }
    }
    return reset;
}

BOOL CAsioChannelGroup::GetLatencies(DWORD Frames, DWORD *InputLatency, DWORD *OutputLatency)
{
    Lock lock(this);
    if (m_Channels.empty()) {
        return FALSE;
    }
    DWORD input = 0;
    DWORD output = 0;
    for (CAsioDeviceChannel *channel : m_Channels) {
        DWORD in = 0;
        DWORD out = 0;
        if (!channel->GetLatencies(Frames, &in, &out)) {
            return FALSE;
        }
        // The largest value in each direction is kept, so the host is given the slowest channel's
        // latency.
        input = std::max(input, in);
        output = std::max(output, out);
    }
    *InputLatency = input;
    *OutputLatency = output;
    return TRUE;
}

BOOL CAsioChannelGroup::AlignPositions()
{
    Lock lock(this);
    if (m_Channels.empty()) {
        return FALSE;
    }
    // All positions are read before any is set. A failed read therefore changes nothing, while a
    // failed set leaves the earlier channels already moved.
    DWORD lowest = 0xFFFFFFFF;
    for (CAsioDeviceChannel *channel : m_Channels) {
        DWORD position = 0;
        if (!channel->GetPosition(&position)) {
            return FALSE;
        }
        lowest = std::min(lowest, position);
    }
    for (CAsioDeviceChannel *channel : m_Channels) {
        if (!channel->SetPosition(lowest)) {
            return FALSE;
        }
    }
    return TRUE;
}

VOID CAsioChannelGroup::ClearBuffersAll()
{
    Lock lock(this);
    for (CAsioDeviceChannel *channel : m_Channels) {
        channel->ClearBuffers();
    }
}

BOOL CAsioChannelGroup::CancelIoAll()
{
    Lock lock(this);
    for (CAsioDeviceChannel *channel : m_Channels) {
        channel->CancelIo();
    }
    return TRUE;
}

DWORD CAsioChannelGroup::ReadHalfAll(DWORD Half)
{
    Lock lock(this);
    for (CAsioDeviceChannel *channel : m_Channels) {
        // FALSE with ERROR_IO_PENDING means the request is queued, which counts as issued. A
        // failure that leaves ERROR_SUCCESS as the last error becomes ERROR_GEN_FAILURE, so the
        // caller never reads success for a failed request.
        if (!channel->ReadHalf(Half)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
            }
        }
    }
    return ERROR_SUCCESS;
}

DWORD CAsioChannelGroup::WriteHalfAll(DWORD Half)
{
    Lock lock(this);
    for (CAsioDeviceChannel *channel : m_Channels) {
        if (!channel->WriteHalf(Half)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
            }
        }
    }
    return ERROR_SUCCESS;
}

// The lock is taken to find each channel and let go for its wait: a lock held through the wait
// would keep every host call that needs the group waiting for the device (for ever when capture
// stops without an error), and one let go between waits is not fair enough to let them in.
DWORD CAsioChannelGroup::WaitHalfAll(DWORD Half, HANDLE StopEvent, DWORD Milliseconds)
{
    // i advances only once channel i's half has completed. WAIT_IO_COMPLETION means a completion
    // routine ran during the alertable wait, and the same channel is waited on again with the full
    // Milliseconds.
    for (size_t i = 0;;) {
        CAsioDeviceChannel *channel = nullptr;
        {
            Lock lock(this);
            // The channel count is read again under the lock on every pass.
            if (i >= m_Channels.size()) {
                break;
            }
            channel = m_Channels[i];
        }
        const DWORD result = channel->WaitHalf(Half, StopEvent, Milliseconds);
        if (result == WAIT_IO_COMPLETION) {
            continue;
        }
        if (result != WAIT_OBJECT_0) {
            return result;
        }
        ++i;
    }
    return WAIT_OBJECT_0;
}

BOOL CAsioChannelGroup::MapChannel(BOOL IsInput, DWORD AsioIndex, DWORD *Position, DWORD *Index)
{
    Lock lock(this);
    ULONGLONG before = 0;
    for (size_t i = 0; i < m_Channels.size(); ++i) {
        // For example, with channels of 2 and 4 inputs, AsioIndex 3 fails 3 < 0 + 2 and leaves
        // before at 2, then passes 3 < 2 + 4, giving Position 1 and Index 1. Because before is a
        // ULONGLONG, the running sum cannot wrap.
        const DWORD count = IsInput ? m_Channels[i]->GetInputCount() : m_Channels[i]->GetOutputCount();
        if (AsioIndex < before + count) {
            *Position = (DWORD)i;
            *Index = (DWORD)(AsioIndex - before);
            return TRUE;
        }
        before += count;
    }
    return FALSE;
}

BOOL CAsioChannelGroup::GetChannelName(BOOL IsInput, DWORD AsioIndex, CHAR Name[32])
{
    Lock lock(this);
    DWORD position = 0;
    DWORD index = 0;
    // Takes the group lock again from this thread, which a critical section allows.
    if (!MapChannel(IsInput, AsioIndex, &position, &index)) {
        return FALSE;
    }
    return m_Channels[position]->GetChannelName(IsInput, index, Name);
}
