// CAdapterCommon: construction, interface queries, Init, the tuning values, stream formats,
// direction start and stop, the piece queues, power and surprise removal.
#include "AdapterCommon.h"
#include "StdPoolTags.h"
#include "StdTrace.h"

// Absolute registry path that ReadTuning passes to RtlQueryRegistryValues with
// RTL_REGISTRY_ABSOLUTE; render reads its values under param1 and param2, capture under param3 and
// param4.
const WCHAR STD_TUNING_KEY[] = L"\\Registry\\Machine\\SOFTWARE\\Orvan\\Marla Series performance";

namespace {

// Driver-wide: the values the last start of each direction read.
STD_TUNING g_LastTuning[2] = {{STD_RENDER_MS_DEFAULT, STD_RENDER_IN_FLIGHT_DEFAULT},
                              {STD_CAPTURE_MS_DEFAULT, STD_CAPTURE_IN_FLIGHT_DEFAULT}};

// Room for every transfer a direction may keep in flight; StartStream narrows it to the tuning.
constexpr LONG INITIAL_SLOTS = STD_IN_FLIGHT_MAX;

// Query routine of the tuning entries: only a four-byte REG_DWORD replaces the default that
// its variable holds. A value of another type or size is passed over (STATUS_SUCCESS), so the
// other entry is still read; a direct entry would store a string or an oversized value over
// the variable and whatever follows it.
NTSTATUS StoreTuningDword(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                          PVOID EntryContext)
{
    // Only the type, length and data decide; each table row carries its own destination in
    // EntryContext, so the name and the table-wide context are not needed.
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(Context);
    // Example: a REG_DWORD of 5 for the render milliseconds writes 5 into ReadTuning's local ms,
    // while a REG_SZ, or a binary value of eight bytes, leaves the default there.
    if (ValueType == REG_DWORD && ValueLength == sizeof(ULONG) && ValueData != nullptr) {
        RtlCopyMemory(EntryContext, ValueData, sizeof(ULONG));
    }
    // Success for a skipped value keeps RtlQueryRegistryValues walking the table, so a bad first
    // entry does not keep the second from being read.
    return STATUS_SUCCESS;
}

// A 0 stands for the default and anything else is capped at the maximum: ClampTuning(0, 2, 10)
// gives 2, ClampTuning(25, 2, 10) gives 10, and ClampTuning(4, 2, 10) gives 4.
ULONG ClampTuning(ULONG value, ULONG defaultValue, ULONG maximum)
{
    if (value == 0) {
        return defaultValue;
    }
    return value > maximum ? maximum : value;
}

} // namespace

// Every member is set here: the block comes from pool, which holds no zeros to rely on.
CAdapterCommon::CAdapterCommon(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter), m_PowerState(PowerDeviceD0), m_Callback(nullptr), m_Format(), m_Thread(), m_InFlight(),
      m_BytesPerTransfer(), m_Tuning(), m_Recoveries(), m_RenderFillOwner(nullptr), m_RenderOwed(0)
{
    // Not signalled, so IsDeviceRemoved reports a new adapter as present.
    KeInitializeEvent(&m_RemovedEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&m_CallbackLock);
    KeInitializeMutex(&m_FormatMutex, 0);
    KeInitializeSpinLock(&m_RenderFillLock);
    for (ULONG i = 0; i < 2; ++i) {
        // A stop event starts signalled, which SetFormatLocked reads as a stopped direction that
        // may change its format; the idle event starts signalled because no transfer is in flight.
        KeInitializeEvent(&m_StopEvent[i], NotificationEvent, TRUE);
        KeInitializeEvent(&m_ErrorEvent[i], NotificationEvent, FALSE);
        KeInitializeEvent(&m_RunEvent[i], NotificationEvent, FALSE);
        KeInitializeEvent(&m_IdleEvent[i], NotificationEvent, TRUE);
        // Full count for now; StartStream sets it again to the tuned number of transfers in
        // flight.
        KeInitializeSemaphore(&m_Slots[i], INITIAL_SLOTS, INITIAL_SLOTS);
        KeInitializeSpinLock(&m_InFlightLock[i]);
        KeInitializeSpinLock(&m_QueueLock[i]);
        InitializeListHead(&m_Queue[i]);
        // A new adapter starts with the tuning that the last start of that direction read,
        // whichever adapter of the driver it ran on.
        m_Tuning[i] = g_LastTuning[i];
    }
    // Pieces serve AppendPiece and FreeQueue; contexts are the per-transfer STD_TRANSFER_CONTEXT
    // records of the engine.
    ExInitializeNPagedLookasideList(&m_PiecePool, nullptr, nullptr, 0, sizeof(STD_QUEUE_PIECE), STD_TAG, 0);
    ExInitializeNPagedLookasideList(&m_ContextPool, nullptr, nullptr, 0, sizeof(STD_TRANSFER_CONTEXT), STD_TAG, 0);
}

CAdapterCommon::~CAdapterCommon()
{
    // A worker thread and its transfers use this object until they end.
    JoinWorker(STD_RENDER);
    // Workers are joined before anything they use is freed, since a running thread reads the
    // queues and the pools.
    JoinWorker(STD_CAPTURE);
    // The last chain to end set the idle event under its in-flight lock; taking each lock once
    // waits until that completion has let go of it, the last thing it touches here.
    for (ULONG i = 0; i < 2; ++i) {
        // Acquiring and releasing at once works as a barrier: it returns only after a completion
        // still inside its in-flight section has left it.
        KIRQL irql;
        KeAcquireSpinLock(&m_InFlightLock[i], &irql);
        KeReleaseSpinLock(&m_InFlightLock[i], irql);
    }
    // The queues are emptied only once no thread or completion can walk them, and the lookaside
    // lists are deleted after every piece has gone back to them.
    FreeQueue(STD_RENDER);
    FreeQueue(STD_CAPTURE);
    ExDeleteNPagedLookasideList(&m_ContextPool);
    ExDeleteNPagedLookasideList(&m_PiecePool);
}

STDMETHODIMP CAdapterCommon::NonDelegatingQueryInterface(REFIID iid, PVOID *ppvObject)
{
    // A null output pointer fails before anything is written.
    if (ppvObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppvObject = nullptr;
    // IUnknown is answered with the IAdapterCommon view, so both IIDs give the same pointer.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterCommon)) {
        *ppvObject = QICAST(IAdapterCommon *);
    } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *ppvObject = QICAST(IAdapterPowerManagement *);
    } else {
        // An unknown IID leaves *ppvObject null.
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is taken through the interface returned, so the caller owns exactly one
    // reference and must release it.
    static_cast<IUnknown *>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

STD_TUNING CAdapterCommon::ReadTuning(BOOLEAN Capture)
{
    const ULONG msDefault = Capture ? STD_CAPTURE_MS_DEFAULT : STD_RENDER_MS_DEFAULT;
    const ULONG countDefault = Capture ? STD_CAPTURE_IN_FLIGHT_DEFAULT : STD_RENDER_IN_FLIGHT_DEFAULT;
    ULONG ms = msDefault;
    ULONG count = countDefault;
    // The third row stays zeroed and ends the table for RtlQueryRegistryValues.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].QueryRoutine = StoreTuningDword;
    table[0].Name = const_cast<PWSTR>(Capture ? L"param3" : L"param1");
    table[0].EntryContext = &ms;
    // No default data is supplied, so a value that is missing leaves ms or count at the default
    // set above.
    table[0].DefaultType = REG_NONE;
    table[1].QueryRoutine = StoreTuningDword;
    table[1].Name = const_cast<PWSTR>(Capture ? L"param4" : L"param2");
    table[1].EntryContext = &count;
    table[1].DefaultType = REG_NONE;
    STD_TUNING tuning = {msDefault, countDefault};
    // A failing query, such as one on a missing key, keeps both defaults. Example: param1 = 0 and
    // param2 = 30 give a render tuning of 2 ms and 20 transfers in flight.
    if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, STD_TUNING_KEY, table, nullptr, nullptr))) {
        tuning.MsPerTransfer = ClampTuning(ms, msDefault, STD_MS_PER_TRANSFER_MAX);
        tuning.TransfersInFlight = ClampTuning(count, countDefault, STD_IN_FLIGHT_MAX);
    }
    return tuning;
}

STD_TUNING CAdapterCommon::LastTuning(BOOLEAN Capture)
{
    // This is the driver-wide copy, not this adapter's m_Tuning.
    return g_LastTuning[Capture ? STD_CAPTURE : STD_RENDER];
}

STDMETHODIMP CAdapterCommon::Init(PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();
    // Init puts every direction back into the stopped state, with its stop and idle events set and
    // its other events clear, and marks the device present again.
    m_PowerState = PowerDeviceD0;
    RtlZeroMemory(m_Format, sizeof(m_Format));
    KeClearEvent(&m_RemovedEvent);
    for (ULONG i = 0; i < 2; ++i) {
        m_Thread[i] = nullptr;
        KeInitializeSemaphore(&m_Slots[i], INITIAL_SLOTS, INITIAL_SLOTS);
        KeSetEvent(&m_IdleEvent[i], IO_NO_INCREMENT, FALSE);
        KeClearEvent(&m_ErrorEvent[i]);
        KeClearEvent(&m_RunEvent[i]);
        KeSetEvent(&m_StopEvent[i], IO_NO_INCREMENT, FALSE);
        m_InFlight[i] = 0;
        m_BytesPerTransfer[i] = 0;
        m_Recoveries[i] = 0;
    }
    // Configure runs only after Start succeeds; the first failing status is the one returned.
    NTSTATUS status = m_Usb.Start(PhysicalDeviceObject);
    if (NT_SUCCESS(status)) {
        status = m_Usb.Configure();
    }
    return status;
}

STDMETHODIMP_(void) CAdapterCommon::SetCallback(PMINIPORTCALLBACK Callback)
{
    KIRQL irql;
    // The lock makes a new callback pointer, including the miniport's null, wait for a callback in
    // progress to end.
    KeAcquireSpinLock(&m_CallbackLock, &irql);
    m_Callback = Callback;
    KeReleaseSpinLock(&m_CallbackLock, irql);
}

STDMETHODIMP CAdapterCommon::GetFormatRange(BOOLEAN Capture, PULONG MaxChannels, PULONG MinBits, PULONG MaxBits,
                                            PULONG MinRate, PULONG MaxRate)
{
    // Removal is checked before the arguments, so a removed device reports STATUS_DELETE_PENDING
    // even for null pointers.
    if (IsDeviceRemoved()) {
        return STATUS_DELETE_PENDING;
    }
    if (MaxChannels == nullptr || MinBits == nullptr || MaxBits == nullptr || MinRate == nullptr ||
        MaxRate == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return m_Usb.GetFormatRange(Capture, MaxChannels, MinBits, MaxBits, MinRate, MaxRate);
}

VOID CAdapterCommon::AcquireFormatMutex()
{
    // KMUTEX may be taken again by the thread that already holds it; StartStream, StopStream, the
    // format calls, PowerChangeState and SurpriseRemoval all serialize on it.
    KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, nullptr);
}

VOID CAdapterCommon::ReleaseFormatMutex()
{
    KeReleaseMutex(&m_FormatMutex, FALSE);
}

// Expects the format mutex. The stored format stands while the direction runs.
NTSTATUS CAdapterCommon::SetFormatLocked(ULONG Direction, ULONG Channels, ULONG Bits, ULONG Rate)
{
    STD_STREAM_FORMAT &format = m_Format[Direction];
    // An unchanged format succeeds even while the direction runs, so repeating the same format
    // does no harm.
    if (format.Channels == Channels && format.Bits == Bits && format.Rate == Rate) {
        return STATUS_SUCCESS;
    }
    // A clear stop event means a running direction; its format may not change until StopStream
    // sets the event again.
    if (KeReadStateEvent(&m_StopEvent[Direction]) == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = m_Usb.IsFormatSupported(Direction == STD_CAPTURE, Channels, Bits, Rate);
    if (NT_SUCCESS(status)) {
        format.Channels = Channels;
        format.Bits = Bits;
        format.Rate = Rate;
        // Example: 2 channels of 24 bits give 2 * 3 = 6 bytes per frame; 8 channels of 32 bits
        // give 32.
        format.BytesPerFrame = Channels * (Bits / 8);
    }
    return status;
}

STDMETHODIMP CAdapterCommon::SetStreamFormat(BOOLEAN Capture, ULONG Channels, ULONG Bits, ULONG Rate)
{
    PAGED_CODE();
    if (IsDeviceRemoved()) {
        return STATUS_DELETE_PENDING;
    }
    AcquireFormatMutex();
    NTSTATUS status = SetFormatLocked(Index(Capture), Channels, Bits, Rate);
    ReleaseFormatMutex();
    return status;
}

STDMETHODIMP CAdapterCommon::ChangeStreamFormat(BOOLEAN Capture, ULONG Channels, ULONG Bits, ULONG Rate)
{
    // ChangeStreamFormat takes exactly the same path, with the same refusal while a different
    // format is asked of a running direction.
    return SetStreamFormat(Capture, Channels, Bits, Rate);
}

STDMETHODIMP_(void) CAdapterCommon::ClearStreamFormat(BOOLEAN Capture)
{
    PAGED_CODE();
    AcquireFormatMutex();
    // An all-zero format differs from any real format, so the next SetStreamFormat always runs the
    // support check.
    RtlZeroMemory(&m_Format[Index(Capture)], sizeof(STD_STREAM_FORMAT));
    ReleaseFormatMutex();
}

STDMETHODIMP CAdapterCommon::StartStream(BOOLEAN Capture)
{
    PAGED_CODE();
    const ULONG direction = Index(Capture);
    NTSTATUS status = STATUS_SUCCESS;
    AcquireFormatMutex();
    // The whole start runs under the format mutex; SurpriseRemoval and a D0 in PowerChangeState
    // wait here until the thread has been stored or the start has failed.
    if (IsDeviceRemoved()) {
        status = STATUS_DELETE_PENDING;
    } else if (m_Thread[direction] != nullptr) {
        // The direction runs already (its thread may have ended on a device-gone status and
        // still waits to be joined by StopStream).
        status = STATUS_UNSUCCESSFUL;
    } else {
        const STD_STREAM_FORMAT &format = m_Format[direction];
        // The tuning is read afresh at each start and recorded both driver-wide and for this
        // adapter.
        STD_TUNING tuning = ReadTuning(Capture);
        g_LastTuning[direction] = tuning;
        m_Tuning[direction] = tuning;
        // Sized to the tuning: with the render defaults, at most 4 transfers wait in flight.
        KeInitializeSemaphore(&m_Slots[direction], (LONG)tuning.TransfersInFlight, (LONG)tuning.TransfersInFlight);
        KeClearEvent(&m_ErrorEvent[direction]);
        if (!Capture) {
            // Silence owed from an earlier run must not delay the audio of this one.
            InterlockedExchange(&m_RenderOwed, 0);
        }
        ULONG bytes = 0;
        status = m_Usb.SelectStreamingFormat(Capture, format.Channels, format.Bits, format.Rate,
                                             tuning.MsPerTransfer, &bytes);
        // A selection that succeeds with zero bytes per transfer could move no audio, so it counts
        // as unsupported.
        if (NT_SUCCESS(status) && bytes == 0) {
            status = STATUS_NOT_SUPPORTED;
        }
        if (NT_SUCCESS(status)) {
            m_BytesPerTransfer[direction] = bytes;
            // Cleared before the worker exists so that the thread does not see a stop at once; on
            // failure it is set again so that SetFormatLocked accepts changes.
            KeClearEvent(&m_StopEvent[direction]);
            status = CreateWorker(direction);
            if (!NT_SUCCESS(status)) {
                KeSetEvent(&m_StopEvent[direction], IO_NO_INCREMENT, FALSE);
            }
        }
        if (!NT_SUCCESS(status)) {
            // Any failure asks the USB layer for the all-zero format, as StopStream does, undoing
            // the selection.
            ULONG none = 0;
            m_Usb.SelectStreamingFormat(Capture, 0, 0, 0, 0, &none);
            m_BytesPerTransfer[direction] = 0;
        }
    }
    ReleaseFormatMutex();
    return status;
}

VOID CAdapterCommon::JoinWorker(ULONG Direction)
{
    // The exchange hands the thread to one caller only, so the destructor, StopStream and
    // SurpriseRemoval never join or dereference it twice.
    auto thread = static_cast<PKTHREAD>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&m_Thread[Direction]), nullptr));
    if (thread != nullptr) {
        // The stop is signalled before the wait; otherwise the worker would never end and the wait
        // would never return.
        KeSetEvent(&m_StopEvent[Direction], IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
}

STDMETHODIMP CAdapterCommon::StopStream(BOOLEAN Capture)
{
    PAGED_CODE();
    // After a removal this returns at once; SurpriseRemoval has joined the workers already.
    if (IsDeviceRemoved()) {
        return STATUS_DELETE_PENDING;
    }
    const ULONG direction = Index(Capture);
    AcquireFormatMutex();
    JoinWorker(direction);
    // A direction that never started has its stop event set already; one whose start failed
    // set it again.
    KeSetEvent(&m_StopEvent[direction], IO_NO_INCREMENT, FALSE);
    ULONG none = 0;
    // The deselect comes only after the worker has ended, so no transfer of the thread is still
    // being built on the interface.
    m_Usb.SelectStreamingFormat(Capture, 0, 0, 0, 0, &none);
    m_BytesPerTransfer[direction] = 0;
    ReleaseFormatMutex();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CAdapterCommon::SetRunEvent(BOOLEAN Capture)
{
    KeSetEvent(&m_RunEvent[Index(Capture)], IO_NO_INCREMENT, FALSE);
}

STDMETHODIMP_(void) CAdapterCommon::ClearRunEvent(BOOLEAN Capture)
{
    KeClearEvent(&m_RunEvent[Index(Capture)]);
}

VOID CAdapterCommon::AppendPiece(ULONG Direction, PUCHAR Buffer, ULONG Length)
{
    // Pieces are dropped silently after removal and for a null or empty buffer.
    if (IsDeviceRemoved() || Buffer == nullptr || Length == 0) {
        return;
    }
    auto piece = static_cast<STD_QUEUE_PIECE *>(ExAllocateFromNPagedLookasideList(&m_PiecePool));
    if (piece == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "%s: no queue entry, %lu bytes dropped\n",
                    TRACE_DIRECTION(Direction == STD_CAPTURE), Length);
        return;
    }
    // Only the caller's pointer is recorded, not a copy, so the buffer must stay valid until it is
    // consumed or flushed.
    piece->Start = Buffer;
    piece->Current = Buffer;
    piece->BytesLeft = Length;
    // Appending at the tail under the queue lock keeps the pieces in the order they were queued.
    ExInterlockedInsertTailList(&m_Queue[Direction], &piece->Link, &m_QueueLock[Direction]);
}

STDMETHODIMP_(void) CAdapterCommon::QueueRenderBuffer(PUCHAR Buffer, ULONG Length)
{
    AppendPiece(STD_RENDER, Buffer, Length);
}

STDMETHODIMP_(void) CAdapterCommon::QueueCaptureBuffer(PUCHAR Buffer, ULONG Length)
{
    AppendPiece(STD_CAPTURE, Buffer, Length);
}

VOID CAdapterCommon::FreeQueue(ULONG Direction)
{
    PLIST_ENTRY entry;
    while ((entry = ExInterlockedRemoveHeadList(&m_Queue[Direction], &m_QueueLock[Direction])) != nullptr) {
        // Only the queue entries go back to the pool; the buffers they point at stay with the
        // caller.
        ExFreeToNPagedLookasideList(&m_PiecePool, CONTAINING_RECORD(entry, STD_QUEUE_PIECE, Link));
    }
}

STDMETHODIMP_(void) CAdapterCommon::FlushRenderQueue()
{
    KIRQL irql;
    // The fill lock keeps a flush from freeing a piece that a render fill is copying from at that
    // moment.
    KeAcquireSpinLock(&m_RenderFillLock, &irql);
    FreeQueue(STD_RENDER);
    KeReleaseSpinLock(&m_RenderFillLock, irql);
}

STDMETHODIMP_(void) CAdapterCommon::FlushCaptureQueue()
{
    // Capture has no fill lock; the queue lock alone guards its removal.
    FreeQueue(STD_CAPTURE);
}

ULONG CAdapterCommon::QueuedPieces(BOOLEAN Capture)
{
    const ULONG direction = Index(Capture);
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_QueueLock[direction], &irql);
    // The count is a snapshot taken under the queue lock and may be out of date once the lock is
    // released.
    for (PLIST_ENTRY entry = m_Queue[direction].Flink; entry != &m_Queue[direction]; entry = entry->Flink) {
        ++count;
    }
    KeReleaseSpinLock(&m_QueueLock[direction], irql);
    return count;
}

STDMETHODIMP_(void) CAdapterCommon::SurpriseRemoval()
{
    PAGED_CODE();
    // Signalled first, so that starts, stops, format calls and appends refuse from now on.
    KeSetEvent(&m_RemovedEvent, IO_NO_INCREMENT, FALSE);
    // Transfers in flight fail as the device goes; a second lets them come back first.
    LARGE_INTEGER second;
    // -10,000,000 units of 100 ns is a relative delay of one second.
    second.QuadPart = -10000000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &second);
    ClearRunEvent(FALSE);
    ClearRunEvent(TRUE);
    // Under the format mutex, so that a start in progress has stored its thread to be joined.
    AcquireFormatMutex();
    JoinWorker(STD_RENDER);
    JoinWorker(STD_CAPTURE);
    ReleaseFormatMutex();
    // Flushed after the joins, so that no worker takes a piece that is being freed.
    FlushRenderQueue();
    FlushCaptureQueue();
}

STDMETHODIMP_(BOOLEAN) CAdapterCommon::IsDeviceRemoved()
{
    return KeReadStateEvent(&m_RemovedEvent) != 0 ? TRUE : FALSE;
}

STDMETHODIMP_(void) CAdapterCommon::PowerChangeState(POWER_STATE NewState)
{
    const ULONG state = (ULONG)NewState.DeviceState;
    // Only a real change within D0 to D3 counts; a value of PowerDeviceD3 + 1 is passed over and
    // leaves the recorded state as it was.
    if (state != m_PowerState && state >= PowerDeviceD0 && state <= PowerDeviceD3) {
        m_PowerState = state;
        if (state == PowerDeviceD0) {
            // A device back from a power loss (hibernation) runs at its power-on rate: a
            // running direction gets the rate of its stream again.
            AcquireFormatMutex();
            for (ULONG direction = 0; direction < 2; ++direction) {
                // A non-null thread marks a running direction; a direction that is stopped gets
                // its rate at its next start.
                if (m_Thread[direction] != nullptr) {
                    m_Usb.RestoreStreamRate(direction, m_Format[direction].Rate);
                }
            }
            ReleaseFormatMutex();
        }
    }
}

STDMETHODIMP CAdapterCommon::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    // Every power change that is asked about is agreed to.
    UNREFERENCED_PARAMETER(NewStateQuery);
    return STATUS_SUCCESS;
}

STDMETHODIMP CAdapterCommon::QueryDeviceCapabilities(struct _DEVICE_CAPABILITIES *PowerDeviceCaps)
{
    if (PowerDeviceCaps != nullptr) {
        // A null capabilities pointer is tolerated; the call succeeds either way.
        PowerDeviceCaps->SurpriseRemovalOK = 1;
    }
    return STATUS_SUCCESS;
}
