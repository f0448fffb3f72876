// CAdapterCommon: stream formats, data-range questions, the device format per direction,
// stream start and stop with their run counts, and the piece queues of the mix path.
#include "AdapterCommon.h"
#include "AsyncDriver.h"
#include "AsyncPoolTags.h"
#include "USBAudioTerminal.h"
#include "UsbAudioTrace.h"

// Answers the format-range and data-range questions, records each direction's stream format, opens
// the device format, starts and stops directions under run counts, and keeps one piece queue per
// direction; index 0 is render and 1 is capture. Most state changes happen under the stream mutex.
// A start prepares the direction (engine reset, interface opened at alternate 0), arms render
// pacing for render, starts threads, then runs and waits for the first completion; failures stop
// the threads and close the interface. In implicit-feedback mode, starting render first starts
// capture and stopping render stops capture, while duplex mode moves both run counts together.
STDMETHODIMP CAdapterCommon::GetFormatRangeByPin(ULONG Pin, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits,
                                                 PULONG MinRate, PULONG MaxRate)
{
    return GetFormatRange(IsCapturePin(Pin), MaxChannels, MinBits, MaxBits, MinRate, MaxRate);
}

// Once a rate is current, the minimum rate is pinned to it and the maximum is left as the terminal
// reports it. The minimum bit depth is lowered to at most 8, so a terminal reporting 16 to 24 bits
// is answered as 8 to 24.
STDMETHODIMP CAdapterCommon::GetFormatRange(BOOLEAN Capture, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits,
                                            PULONG MinRate, PULONG MaxRate)
{
    if (IsRemoved()) {
        return STATUS_DELETE_PENDING;
    }
    if (MaxChannels == nullptr || MinBits == nullptr || MaxBits == nullptr || MinRate == nullptr ||
        MaxRate == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    AcquireStreamMutex();
    NTSTATUS status = m_Usb.GetTerminalFormatRange(Capture ? 1 : 0, MaxChannels, MinBits, MaxBits, MinRate, MaxRate);
    ReleaseStreamMutex();
    if (NT_SUCCESS(status)) {
        if (m_CurrentRate != 0) {
            *MinRate = m_CurrentRate;
        }
        if (*MinBits > 8) {
            *MinBits = 8;
        }
    }
    return status;
}

// Both directions run from one clock: both interfaces exist and, on class 2, their terminals
// name the same clock source.
BOOLEAN CAdapterCommon::IsSharedClock()
{
    USB_STREAMING_INTERFACE *render = m_Usb.GetRecord(0);
    USB_STREAMING_INTERFACE *capture = m_Usb.GetRecord(1);
    if (render == nullptr || capture == nullptr) {
        return FALSE;
    }
    if (!m_Usb.IsUac2()) {
        return TRUE;
    }
    // On class 2, a missing terminal on either side counts as not shared, since there is no clock
    // source to compare.
    if (render->Terminal == nullptr || capture->Terminal == nullptr) {
        return FALSE;
    }
    return render->Terminal->GetClockSourceID() == capture->Terminal->GetClockSourceID();
}

// The direction's queue is flushed before the mutex is taken, whatever the result. A format equal
// to the stored one skips every check and succeeds.
STDMETHODIMP CAdapterCommon::SetFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate)
{
    ULONG index = Capture ? 1 : 0;
    if (IsRemoved()) {
        return STATUS_DELETE_PENDING;
    }
    if (Capture) {
        FlushCaptureQueue();
    } else {
        FlushRenderQueue();
    }
    NTSTATUS status = STATUS_SUCCESS;
    AcquireStreamMutex();
    ADAPTER_FORMAT &format = m_StreamFormat[index];
    if (Channels != format.Channels || Bits != format.BitsPerSample || Rate != format.SampleRate) {
        const ADAPTER_FORMAT &other = m_StreamFormat[1 - index];
        // A changed format must keep the current rate. With a shared clock, it must also match the
        // rate of an other direction that is already set.
        if (Rate != m_CurrentRate) {
            status = STATUS_NO_MATCH;
        } else if (IsSharedClock() && m_FormatSet[1 - index] && other.SampleRate != Rate) {
            status = STATUS_NO_MATCH;
        } else {
            status = m_Usb.IsFormatSupported(index, FormatTag, Channels, Bits, Rate);
        }
        if (NT_SUCCESS(status)) {
            format.FormatTag = FormatTag;
            format.Channels = Channels;
            format.BitsPerSample = Bits;
            format.SampleRate = Rate;
            // For example, 2 channels at 24 bits give 6 bytes per frame.
            format.FrameBytes = Channels * Bits / 8;
        }
    }
    if (NT_SUCCESS(status)) {
        // A successful call reaches this with a rate other than the current one only when the
        // request equals the stored format, because a changed format at such a rate fails above.
        if (Rate != m_CurrentRate) {
            m_PendingRate = Rate;
        }
        m_FormatSet[index] = TRUE;
    }
    ReleaseStreamMutex();
    return status;
}

// The clear comes first, so a failed set leaves the direction without a format.
STDMETHODIMP CAdapterCommon::ChangeFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate)
{
    ClearFormat(Capture);
    return SetFormat(Capture, FormatTag, Channels, Bits, Rate);
}

// In implicit-feedback mode, both stream formats are zeroed together, and only once neither
// direction is set. Otherwise only this direction's format is zeroed. The pending rate is dropped
// once both directions are clear.
STDMETHODIMP CAdapterCommon::ClearFormat(BOOLEAN Capture)
{
    ULONG index = Capture ? 1 : 0;
    AcquireStreamMutex();
    m_FormatSet[index] = FALSE;
    if (m_Usb.IsImplicitFeedbackMode()) {
        if (!m_FormatSet[0] && !m_FormatSet[1]) {
            RtlZeroMemory(m_StreamFormat, sizeof(m_StreamFormat));
        }
    } else {
        RtlZeroMemory(&m_StreamFormat[index], sizeof(m_StreamFormat[index]));
    }
    if (!m_FormatSet[0] && !m_FormatSet[1]) {
        m_PendingRate = 0;
    }
    ReleaseStreamMutex();
    return STATUS_SUCCESS;
}

// Channels and the bit bounds are read as inputs only, while the rate bounds are both input and
// output.
STDMETHODIMP CAdapterCommon::GetDataRangeInfo(ULONG Pin, PULONG Channels, PULONG MinBits, PULONG MaxBits,
                                              PULONG MinRate, PULONG MaxRate)
{
    if (PinElement(Pin) == nullptr || Channels == nullptr ||
        MinBits == nullptr || MaxBits == nullptr || MinRate == nullptr || MaxRate == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_NO_MATCH;
    AcquireStreamMutex();
    // With a current rate, the request must name exactly that rate as both bounds; anything else
    // is STATUS_NO_MATCH without asking the interface.
    if (m_CurrentRate == 0 || (*MaxRate == m_CurrentRate && *MinRate == m_CurrentRate)) {
        status = m_Usb.IntersectFormat(IsCapturePin(Pin) ? 1 : 0, *Channels, *MinBits, *MaxBits, MinRate, MaxRate);
    }
    ReleaseStreamMutex();
    return status;
}

// Opens the direction's interface at the widest PCM format of the rate; the mix path converts
// whatever the stream format is. Records the transfer sizes the streaming engine runs with.
// Under the stream mutex.
NTSTATUS CAdapterCommon::SelectDeviceFormat(BOOLEAN Capture)
{
    ULONG index = Capture ? 1 : 0;
    // A rate recorded by SetFormat takes precedence over the running rate.
    ULONG rate = m_PendingRate != 0 ? m_PendingRate : m_CurrentRate;
    ULONG channels = 0;
    ULONG bits = 0;
    ULONG resolution = 0;
    NTSTATUS status = m_Usb.GetStreamingFormat(index, USB_AUDIO_TAG_PCM, rate, &channels, &bits, &resolution);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The capture and render directions pass different tuning values here, Param3 and Param1
    // respectively.
    ULONG ms = Capture ? m_Tuning.Param3 : m_Tuning.Param1;
    ULONG outChannels = 0;
    ULONG outBits = 0;
    ULONG largest = 0;
    ULONG nominal = 0;
    LONG below = 0;
    LONG above = 0;
    // Only the implicit-feedback form reports nominal, below and above. In the other mode they
    // stay 0, and those zeros are what the engine fields below receive.
    if (m_Usb.IsImplicitFeedbackMode()) {
        status = m_Usb.SelectStreamingFormat(index, USB_AUDIO_TAG_PCM, channels, resolution, rate, ms, &outChannels,
                                             &outBits, &nominal, &below, &above, &largest);
    } else {
        status = m_Usb.SelectStreamingFormat(index, USB_AUDIO_TAG_PCM, channels, resolution, rate, ms, &outChannels,
                                             &outBits, &largest);
    }
    // The device channel sizes its FIFO frames from the widest format (channels x container
    // bytes); an interface opened at any other layout would stream frames of another width.
    if (NT_SUCCESS(status) && (outChannels != channels || outBits != bits)) {
        DeselectDeviceFormat(Capture);
        status = STATUS_NO_MATCH;
    }
    if (NT_SUCCESS(status)) {
        ADAPTER_FORMAT &format = m_DeviceFormat[index];
        format.FormatTag = static_cast<USHORT>(USB_AUDIO_TAG_PCM);
        format.Channels = outChannels;
        format.BitsPerSample = outBits;
        format.SampleRate = rate;
        format.FrameBytes = outChannels * outBits / 8;
        // MixDeviceFormat reads this as the largest transfer per direction.
        m_TransferBytes[index] = largest;
        if (Capture) {
            m_Engine.CaptureBytes = largest;
            m_Engine.CaptureFrameBytes = format.FrameBytes;
            m_Engine.CaptureNominal = nominal;
            m_Engine.CaptureBelow = below;
            m_Engine.CaptureAbove = above;
        } else {
            m_Engine.RenderMaxBytes = largest;
            m_Engine.RenderFrameBytes = format.FrameBytes;
            m_Engine.RenderNominal = nominal;
            m_Engine.RenderBelow = below;
            m_Engine.RenderAbove = above;
        }
    }
    return status;
}

// Selecting an all-zero format puts the interface back to carrying no format, and the values
// returned are discarded. Nothing is done when the direction has no interface.
VOID CAdapterCommon::DeselectDeviceFormat(BOOLEAN Capture)
{
    ULONG index = Capture ? 1 : 0;
    if (m_Usb.GetRecord(index) == nullptr) {
        return;
    }
    ULONG outChannels = 0;
    ULONG outBits = 0;
    ULONG largest = 0;
    if (m_Usb.IsImplicitFeedbackMode()) {
        m_Usb.SelectStreamingFormat(index, 0, 0, 0, 0, 0, &outChannels, &outBits, &largest, nullptr, nullptr,
                                    &largest);
    } else {
        m_Usb.SelectStreamingFormat(index, 0, 0, 0, 0, 0, &outChannels, &outBits, &largest);
    }
}

// Readies one direction of the engine and opens its interface. Under the stream mutex.
NTSTATUS CAdapterCommon::PrepareDirectionLocked(BOOLEAN Capture)
{
    USB_STREAMING_INTERFACE *record = m_Usb.GetRecord(Capture ? 1 : 0);
    if (record == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ResetEngineState(Capture);
    NTSTATUS status = STATUS_SUCCESS;
    if (record->CurrentAlternate == 0) {
        status = SelectDeviceFormat(Capture);
    }
    return status;
}

// Runs a direction whose thread has started and waits for its first completion. Under the
// stream mutex.
NTSTATUS CAdapterCommon::RunDirectionLocked(BOOLEAN Capture)
{
    SetRun(Capture);
    return WaitStreamStarted(Capture, ENGINE_START_WAIT_MS);
}

// One direction from run count 0 to 1 on a device with one streaming interface. Under the
// stream mutex.
NTSTATUS CAdapterCommon::StartDirectionLocked(BOOLEAN Capture)
{
    ULONG index = Capture ? 1 : 0;
    if (IsRemoved()) {
        return STATUS_DELETE_PENDING;
    }
    NTSTATUS status = PrepareDirectionLocked(Capture);
    if (NT_SUCCESS(status) && !Capture) {
        // Render pacing is armed before the render threads exist, so they start with pacing in
        // place.
        ArmRenderPacing();
    }
    if (NT_SUCCESS(status)) {
        status = StartStreamingThreads(Capture);
    }
    if (NT_SUCCESS(status)) {
        status = RunDirectionLocked(Capture);
    }
    if (NT_SUCCESS(status)) {
        m_RunCount[index] = 1;
    } else {
        StopStreamingThread(Capture);
    }
    return status;
}

// One direction from run count 1 to 0. Under the stream mutex.
VOID CAdapterCommon::StopDirectionLocked(BOOLEAN Capture)
{
    m_RunCount[Capture ? 1 : 0] = 0;
    StopStreamingThread(Capture);
    DeselectDeviceFormat(Capture);
    FlushQueue(Capture ? 1 : 0);
}

// In duplex mode the Capture argument is ignored and both directions start together. A running
// direction only gains a count.
STDMETHODIMP CAdapterCommon::StartStream(BOOLEAN Capture)
{
    if (m_Duplex != 0) {
        return StartDuplex();
    }
    ULONG index = Capture ? 1 : 0;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN startedCapture = FALSE;
    AcquireStreamMutex();
    if (m_RunCount[index] != 0) {
        ++m_RunCount[index];
    } else {
        // Any thread left from an earlier run is stopped before a fresh start.
        StopStreamingThread(Capture);
        // Render in implicit-feedback mode follows capture, so capture is started through this
        // same method. Its run count rises by one even if it was already running.
        if (!Capture && m_Usb.IsImplicitFeedbackMode()) {
            status = StartStream(TRUE);
            startedCapture = NT_SUCCESS(status);
        }
        if (NT_SUCCESS(status)) {
            status = StartDirectionLocked(Capture);
        }
        if (!NT_SUCCESS(status)) {
            DeselectDeviceFormat(Capture);
            // The count taken on capture above is given back when render fails, which stops
            // capture if render alone had started it.
            if (startedCapture) {
                StopStream(TRUE);
            }
        }
    }
    ReleaseStreamMutex();
    return status;
}

// Both run counts must agree, and a mismatch fails without touching either. On a fresh start, each
// step runs capture before render. Any failure zeroes both counts and stops and closes both
// directions.
NTSTATUS CAdapterCommon::StartDuplex()
{
    NTSTATUS status = STATUS_SUCCESS;
    AcquireStreamMutex();
    if (m_RunCount[0] != m_RunCount[1]) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "run counts differ: o %lu i %lu", m_RunCount[0],
                    m_RunCount[1]);
        status = STATUS_UNSUCCESSFUL;
    } else if (m_RunCount[0] != 0) {
        ++m_RunCount[0];
        ++m_RunCount[1];
    } else {
        StopStreamingThread(FALSE);
        StopStreamingThread(TRUE);
        status = IsRemoved() ? STATUS_DELETE_PENDING : STATUS_SUCCESS;
        if (NT_SUCCESS(status)) {
            status = PrepareDirectionLocked(TRUE);
        }
        if (NT_SUCCESS(status)) {
            status = PrepareDirectionLocked(FALSE);
        }
        if (NT_SUCCESS(status)) {
            ArmRenderPacing();
            status = StartStreamingThreads(TRUE);
        }
        if (NT_SUCCESS(status)) {
            status = StartStreamingThreads(FALSE);
        }
        if (NT_SUCCESS(status)) {
            status = RunDirectionLocked(TRUE);
        }
        if (NT_SUCCESS(status)) {
            status = RunDirectionLocked(FALSE);
        }
        if (NT_SUCCESS(status)) {
            m_RunCount[0] = m_RunCount[1] = 1;
        } else {
            m_RunCount[0] = m_RunCount[1] = 0;
            StopStreamingThread(FALSE);
            StopStreamingThread(TRUE);
            DeselectDeviceFormat(FALSE);
            DeselectDeviceFormat(TRUE);
        }
    }
    ReleaseStreamMutex();
    return status;
}

// Stopping a direction that is not running only traces, and still returns success.
STDMETHODIMP CAdapterCommon::StopStream(BOOLEAN Capture)
{
    if (m_Duplex != 0) {
        return StopDuplex();
    }
    ULONG index = Capture ? 1 : 0;
    AcquireStreamMutex();
    if (m_RunCount[index] == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, "%s: not running", TRACE_DIRECTION(Capture));
    }
    if (m_RunCount[index] != 0 && --m_RunCount[index] == 0) {
        StopDirectionLocked(Capture);
        // This drops the capture count that StartStream took for implicit-feedback render.
        if (!Capture && m_Usb.IsImplicitFeedbackMode()) {
            StopStream(TRUE);
        }
    }
    ReleaseStreamMutex();
    return STATUS_SUCCESS;
}

// Mismatched counts fail without any change. Both directions are stopped only when the shared
// count reaches zero, render first.
NTSTATUS CAdapterCommon::StopDuplex()
{
    NTSTATUS status = STATUS_SUCCESS;
    AcquireStreamMutex();
    if (m_RunCount[0] != m_RunCount[1]) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "run counts differ: o %lu i %lu", m_RunCount[0],
                    m_RunCount[1]);
        status = STATUS_UNSUCCESSFUL;
    } else if (m_RunCount[0] == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, "not running");
    } else {
        --m_RunCount[0];
        --m_RunCount[1];
        if (m_RunCount[0] == 0) {
            StopDirectionLocked(FALSE);
            StopDirectionLocked(TRUE);
        }
    }
    ReleaseStreamMutex();
    return status;
}

// The piece refers to the caller's buffer rather than a copy. ReadOsRender advances Current
// through it and frees the piece once it is used up. Pieces are silently dropped (apart from a
// trace) after removal or when the lookaside list gives nothing.
VOID CAdapterCommon::QueuePiece(ULONG Index, PUCHAR Buffer, ULONG Length)
{
    if (IsRemoved()) {
        return;
    }
    auto piece = static_cast<QUEUE_PIECE *>(ExAllocateFromNPagedLookasideList(&m_PiecePool));
    if (piece == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "%s: no queue piece, %lu bytes dropped",
                    TRACE_DIRECTION(Index != 0), Length);
        return;
    }
    piece->Start = Buffer;
    piece->Current = Buffer;
    piece->Length = Length;
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock[Index], &irql);
    InsertTailList(&m_Queue[Index], &piece->Links);
    KeReleaseSpinLock(&m_QueueLock[Index], irql);
}

// Only the piece records are freed. The buffers they point into belong to the caller.
VOID CAdapterCommon::FlushQueue(ULONG Index)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock[Index], &irql);
    while (!IsListEmpty(&m_Queue[Index])) {
        PLIST_ENTRY entry = RemoveHeadList(&m_Queue[Index]);
        ExFreeToNPagedLookasideList(&m_PiecePool, CONTAINING_RECORD(entry, QUEUE_PIECE, Links));
    }
    KeReleaseSpinLock(&m_QueueLock[Index], irql);
}

STDMETHODIMP CAdapterCommon::QueueRenderBuffer(PUCHAR Buffer, ULONG Length)
{
    QueuePiece(0, Buffer, Length);
    return STATUS_SUCCESS;
}

STDMETHODIMP CAdapterCommon::QueueCaptureBuffer(PUCHAR Buffer, ULONG Length)
{
    QueuePiece(1, Buffer, Length);
    return STATUS_SUCCESS;
}

STDMETHODIMP CAdapterCommon::FlushRenderQueue()
{
    FlushQueue(0);
    return STATUS_SUCCESS;
}

STDMETHODIMP CAdapterCommon::FlushCaptureQueue()
{
    FlushQueue(1);
    return STATUS_SUCCESS;
}
