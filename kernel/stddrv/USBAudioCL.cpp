// CUSBAudioCL start: the AudioControl interface and its entities, the streaming-interface
// records and their terminals, device configuration and pipe binding.
#include "USBAudioCL.h"
#include "StdPoolTags.h"
#include "USBAudioClock.h"
#include "USBAudioEntity.h"
#include "UsbDescriptor.h"
#include "StdTrace.h"

namespace {

// Alternate setting numbers are one byte, so a limit of 256 covers numbers 0 through 255.
constexpr ULONG MAX_ALTERNATES = 256;
// Seven bytes reach through bInterval; an endpoint descriptor shorter than this is treated as no
// endpoint at all.
constexpr ULONG ENDPOINT_DESC_LENGTH = 7;
// These are the subtypes searched for inside a streaming alternate's span: the AS general
// descriptor, the format type descriptor, and the general descriptor of the class-specific
// endpoint.
constexpr UCHAR AS_GENERAL = 0x01;
constexpr UCHAR AS_FORMAT_TYPE = 0x02;
constexpr UCHAR EP_GENERAL = 0x01;
// Offset of the header's total length: after bcdADC on class 1, after bCategory on class 2.
constexpr ULONG UAC1_TOTAL_LENGTH_OFFSET = 5;
constexpr ULONG UAC2_TOTAL_LENGTH_OFFSET = 6;

// The first class-specific descriptor of a type and subtype in [from, end), or null.
const UCHAR *FindClassDescriptor(const USB_DESC_VIEW &view, const UCHAR *from, const UCHAR *end, UCHAR type,
                                 UCHAR subtype)
{
    // d[1] is bDescriptorType and byte 2 is the class subtype. The walk also ends when view.Next
    // returns null, so a search can stop short of end.
    for (const UCHAR *d = from; d != nullptr && d < end; d = view.Next(d)) {
        if (d[1] == type && UsbDescByte(d, 2) == subtype) {
            return d;
        }
    }
    return nullptr;
}

} // namespace

// The object starts with an empty model; Start fills it and ReleaseModel empties it again.
CUSBAudioCL::CUSBAudioCL()
    : m_IsUac2(FALSE), m_pAcInterface(nullptr), m_pAcHeader(nullptr), m_pEntities(nullptr),
      m_StreamingInterfaceCount(0), m_pStreamingInterfaces(nullptr), m_pRender(nullptr), m_pCapture(nullptr),
      m_pRenderPattern(nullptr), m_RenderPatternPosition(0), m_RenderIntervalFactor(1)
{
}

CUSBAudioCL::~CUSBAudioCL()
{
    ReleaseModel();
}

// This frees each streaming record with its alternates array, then deletes each entity. The
// remaining pointers point into the configuration descriptor, which is not freed here, so they are
// only cleared. Since both lists end at null, a second call does nothing.
VOID CUSBAudioCL::ReleaseModel()
{
    while (m_pStreamingInterfaces != nullptr) {
        USB_STREAMING_INTERFACE *record = m_pStreamingInterfaces;
        // The next link is read before the record holding it is freed.
        m_pStreamingInterfaces = record->Next;
        if (record->Alternates != nullptr) {
            ExFreePoolWithTag(record->Alternates, STD_TAG);
        }
        ExFreePoolWithTag(record, STD_TAG);
    }
    while (m_pEntities != nullptr) {
        CUSBAudioEntity *entity = m_pEntities;
        m_pEntities = entity->m_pNext;
        delete entity;
    }
    m_StreamingInterfaceCount = 0;
    // m_pRender and m_pCapture point at records that were just freed, so they must be cleared with
    // the rest.
    m_pRender = nullptr;
    m_pCapture = nullptr;
    m_pAcInterface = nullptr;
    m_pAcHeader = nullptr;
}

UCHAR CUSBAudioCL::GetAcInterfaceNumber() const
{
    // Byte 2 of an interface descriptor is bInterfaceNumber. This needs a successful Start,
    // because m_pAcInterface is null before it.
    return UsbDescByte(m_pAcInterface, 2);
}

NTSTATUS CUSBAudioCL::Start(PDEVICE_OBJECT lowerDevice)
{
    // A layer that started once keeps its model: it serves one device for its whole life.
    BOOLEAN startedBefore = m_pLowerDevice != nullptr;
    // Each step below runs only if every earlier step succeeded. A second call fails with
    // STATUS_INVALID_DEVICE_STATE and leaves the earlier model in place (see the release at the
    // end).
    NTSTATUS status = startedBefore ? STATUS_INVALID_DEVICE_STATE : Init(lowerDevice);
    USB_DESC_VIEW view = {m_pConfigDescriptor, m_ConfigLength};
    const UCHAR *limit = nullptr;
    if (NT_SUCCESS(status)) {
        // The AudioControl interface is looked up at any interface number, but only its alternate
        // 0 is used.
        m_pAcInterface = view.FindInterface(USB_ANY, 0, USB_AUDIO_CLASS, USB_AUDIO_SUBCLASS_CONTROL);
        if (m_pAcInterface == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "no AudioControl interface\n");
            status = STATUS_NOT_SUPPORTED;
        }
    }
    if (NT_SUCCESS(status)) {
        const UCHAR *acEnd = view.InterfaceSpanEnd(m_pAcInterface);
        const UCHAR *header = view.Next(m_pAcInterface);
        // The class header must be the very next descriptor and must lie inside the AudioControl
        // interface's span.
        if (header == nullptr || header >= acEnd || header[1] != USB_DESC_CS_INTERFACE ||
            UsbDescByte(header, 2) != UAC_AC_HEADER) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "no class header after the AudioControl interface\n");
            status = STATUS_NOT_SUPPORTED;
        } else {
            m_pAcHeader = header;
            // Only a bcdADC of exactly 0x0200 selects UAC2; every other value is parsed with the
            // UAC1 layout.
            m_IsUac2 = UsbDescWord(header, 3) == 0x0200 ? TRUE : FALSE;
            ULONG offset = m_IsUac2 ? UAC2_TOTAL_LENGTH_OFFSET : UAC1_TOTAL_LENGTH_OFFSET;
            ULONG totalLength = UsbDescWord(header, offset);
            // The total length must cover at least the header itself and must stay inside the
            // interface span. For example, with 60 bytes from the header to acEnd, a total length
            // of 70 is refused. The limit computed here bounds the entity walk.
            if (!UsbDescHas(header, offset, 2) || totalLength < header[0] ||
                totalLength > static_cast<ULONG>(acEnd - header)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "header total length %lu past the interface\n",
                            totalLength);
                status = STATUS_NOT_SUPPORTED;
            } else {
                limit = header + totalLength;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        status = ParseAudioControl(limit);
    }
    if (NT_SUCCESS(status)) {
        status = CreateStreamingInterfaceList();
    }
    if (NT_SUCCESS(status)) {
        status = LinkTerminals();
    }
    if (NT_SUCCESS(status)) {
        // Only the first capture record and the first render record in list order are used for
        // streaming; any further records stay in the list and are still configured.
        for (USB_STREAMING_INTERFACE *record = m_pStreamingInterfaces; record != nullptr; record = record->Next) {
            if (record->Direction == USB_STREAM_CAPTURE && m_pCapture == nullptr) {
                m_pCapture = record;
            } else if (record->Direction == USB_STREAM_RENDER && m_pRender == nullptr) {
                m_pRender = record;
            }
        }
        if (m_pCapture == nullptr || m_pRender == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "streaming interfaces: capture %s, render %s\n",
                        m_pCapture != nullptr ? "found" : "missing", m_pRender != nullptr ? "found" : "missing");
            status = STATUS_NOT_SUPPORTED;
        }
    }
    // Only a first start releases what it built on failure, so a refused repeat call never frees
    // the model that is already serving the device.
    if (!NT_SUCCESS(status) && !startedBefore) {
        ReleaseModel();
    }
    return status;
}

NTSTATUS CUSBAudioCL::ParseAudioControl(const UCHAR *limit)
{
    NTSTATUS status = STATUS_SUCCESS;
    USB_DESC_VIEW view = {m_pConfigDescriptor, m_ConfigLength};
    CUSBAudioEntity **tail = &m_pEntities;
    BOOLEAN walking = TRUE;
    // The walk begins just after the header. It stops at the limit, at the end of the
    // configuration, or once a case clears walking.
    for (const UCHAR *d = view.Next(m_pAcHeader); walking && d != nullptr && d < limit; d = view.Next(d)) {
        // A descriptor that would cross the header's total length ends the walk without an error.
        if (d + d[0] > limit) {
            break;
        }
        // Descriptors that are not class-specific interface descriptors are skipped.
        if (d[1] != USB_DESC_CS_INTERFACE) {
            continue;
        }
        CUSBAudioEntity *entity = nullptr;
        switch (UsbDescByte(d, 2)) {
        case UAC_AC_INPUT_TERMINAL:
            entity = new (NonPagedPool, STD_TAG) CUSBAudioInputTerminal(d, this);
            break;
        case UAC_AC_OUTPUT_TERMINAL:
            entity = new (NonPagedPool, STD_TAG) CUSBAudioOutputTerminal(d, this);
            break;
        case UAC_AC_FEATURE_UNIT:
            entity = new (NonPagedPool, STD_TAG) CUSBAudioFeatureUnit(d, this);
            break;
        case UAC2_AC_CLOCK_SOURCE:
            // Clock entities exist only on UAC2. On UAC1 this subtype ends the walk, with the
            // status unchanged and the entities found so far kept.
            entity = m_IsUac2 ? new (NonPagedPool, STD_TAG) CUSBAudioClockSource(d, this) : nullptr;
            walking = m_IsUac2;
            break;
        case UAC2_AC_CLOCK_SELECTOR:
            entity = m_IsUac2 ? new (NonPagedPool, STD_TAG) CUSBAudioClockSelector(d, this) : nullptr;
            walking = m_IsUac2;
            break;
        // Any of these subtypes fails the whole parse, and Start with it.
        case UAC_AC_MIXER_UNIT:
        case UAC_AC_SELECTOR_UNIT:
        case UAC_AC_UNIT_7:
        case UAC_AC_UNIT_8:
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "unit %u of subtype %u is not supported\n",
                        UsbDescByte(d, 3), UsbDescByte(d, 2));
            status = STATUS_NOT_IMPLEMENTED;
            walking = FALSE;
            break;
        case UAC2_AC_EXTENSION_UNIT:
        case UAC2_AC_CLOCK_MULTIPLIER:
        case UAC2_AC_RATE_CONVERTER:
            // On UAC2 these units fail the parse. On UAC1 the same subtype values end the walk
            // with success.
            status = m_IsUac2 ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
            if (m_IsUac2) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "unit %u of subtype %u is not supported\n",
                            UsbDescByte(d, 3), UsbDescByte(d, 2));
            }
            walking = FALSE;
            break;
        default:
            // Any other subtype ends the walk, keeping the entities found so far and leaving the
            // status unchanged.
            walking = FALSE;
            break;
        }
        // walking can still be TRUE with no entity only when a supported entity's allocation
        // failed.
        if (walking && entity == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            walking = FALSE;
        }
        if (entity != nullptr) {
            *tail = entity;
            tail = &entity->m_pNext;
        }
    }
    // Every entity is initialised and the last result decides: a link an earlier entity could
    // not resolve stays null, and every user of a link checks it.
    for (CUSBAudioEntity *entity = m_pEntities; NT_SUCCESS(status) && entity != nullptr; entity = entity->m_pNext) {
        status = entity->Init();
        // For example, with three entities, a failed Init of the second is cleared and the loop
        // goes on, while a failed Init of the third is returned.
        if (!NT_SUCCESS(status) && entity->m_pNext != nullptr) {
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

CUSBAudioEntity *CUSBAudioCL::FindEntity(UCHAR id)
{
    CUSBAudioEntity *found = nullptr;
    // ID 0 never matches and returns null at once. If two entities share an ID, the first in
    // descriptor order is returned.
    for (CUSBAudioEntity *entity = m_pEntities; id != 0 && entity != nullptr; entity = entity->m_pNext) {
        if (entity->GetID() == id) {
            found = entity;
            break;
        }
    }
    return found;
}

CUSBAudioClock *CUSBAudioCL::FindClock(UCHAR id)
{
    CUSBAudioEntity *entity = m_IsUac2 ? FindEntity(id) : nullptr;
    UCHAR subtype = entity != nullptr ? entity->GetSubtype() : 0;
    // The cast happens only for the two clock subtypes, and only on UAC2, so every other entity
    // yields null.
    return subtype == UAC2_AC_CLOCK_SOURCE || subtype == UAC2_AC_CLOCK_SELECTOR ? static_cast<CUSBAudioClock *>(entity)
                                                                                : nullptr;
}

NTSTATUS CUSBAudioCL::CreateStreamingInterfaceList()
{
    NTSTATUS status = STATUS_SUCCESS;
    USB_DESC_VIEW view = {m_pConfigDescriptor, m_ConfigLength};
    USB_STREAMING_INTERFACE **tail = &m_pStreamingInterfaces;
    // Interface numbers are scanned in sequence from the one after the AudioControl interface, and
    // the first gap ends the list. For example, with AudioControl at 0 and streaming interfaces at
    // 1, 2 and 4, only 1 and 2 get records. The 0xFF bound keeps the cast to UCHAR exact.
    for (ULONG number = GetAcInterfaceNumber() + 1u; NT_SUCCESS(status) && number <= 0xFF; ++number) {
        if (view.FindInterface(static_cast<LONG>(number), USB_ANY, USB_AUDIO_CLASS, USB_AUDIO_SUBCLASS_STREAMING) ==
            nullptr) {
            break;
        }
        auto record = static_cast<USB_STREAMING_INTERFACE *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_STREAMING_INTERFACE), STD_TAG));
        if (record == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        RtlZeroMemory(record, sizeof(*record));
        record->InterfaceNumber = static_cast<UCHAR>(number);
        *tail = record;
        tail = &record->Next;
        ++m_StreamingInterfaceCount;
        status = ParseStreamingInterface(record);
    }
    return status;
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(USB_STREAMING_INTERFACE *record)
{
    NTSTATUS status = STATUS_SUCCESS;
    USB_DESC_VIEW view = {m_pConfigDescriptor, m_ConfigLength};
    LONG number = record->InterfaceNumber;
    const UCHAR *first = view.FindInterface(number, 1, USB_ANY, USB_ANY);
    const UCHAR *endpoint = nullptr;
    // The direction is taken from alternate 1. Its byte 4 is bNumEndpoints, and an alternate 1
    // with no endpoints fails with STATUS_NOT_SUPPORTED.
    if (first != nullptr && first[4] != 0) {
        endpoint = view.FindType(first, USB_DESC_ENDPOINT, view.InterfaceSpanEnd(first));
    }
    if (endpoint == nullptr || !UsbDescHas(endpoint, 0, ENDPOINT_DESC_LENGTH)) {
        status = STATUS_NOT_SUPPORTED;
    } else {
        // Bit 7 of bEndpointAddress set means an IN endpoint (device to host), which is capture.
        record->Direction = (endpoint[2] & 0x80) != 0 ? USB_STREAM_CAPTURE : USB_STREAM_RENDER;
        record->AlternateCount = 2;
        // Counting starts from 2, because alternates 0 and 1 are taken to exist, and stops at the
        // first missing number or at 256. For example, alternates 0, 1, 2 and 4 give a count of 3,
        // and alternate 4 is never recorded.
        while (record->AlternateCount < MAX_ALTERNATES &&
               view.FindInterface(number, static_cast<LONG>(record->AlternateCount), USB_ANY, USB_ANY) != nullptr) {
            ++record->AlternateCount;
        }
        SIZE_T size = record->AlternateCount * sizeof(USB_ALTERNATE_SETTING);
        record->Alternates = static_cast<USB_ALTERNATE_SETTING *>(ExAllocatePoolWithTag(NonPagedPool, size, STD_TAG));
        if (record->Alternates == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(record->Alternates, size);
        }
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < record->AlternateCount; ++i) {
        USB_ALTERNATE_SETTING &alternate = record->Alternates[i];
        alternate.InterfaceDescriptor = view.FindInterface(number, static_cast<LONG>(i), USB_ANY, USB_ANY);
        // A missing alternate within the count fails the parse; alternate 0 is the only one this
        // check can catch.
        if (alternate.InterfaceDescriptor == nullptr) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        // Alternates with no endpoints, such as a zero-bandwidth alternate 0, keep a null
        // Endpoint, so BindPipes gives them no pipe.
        if (alternate.InterfaceDescriptor[4] == 0) {
            continue;
        }
        const UCHAR *span = view.Next(alternate.InterfaceDescriptor);
        const UCHAR *spanEnd = view.InterfaceSpanEnd(alternate.InterfaceDescriptor);
        // The first endpoint in the alternate's span is taken as its data endpoint.
        const UCHAR *dataEndpoint = span != nullptr ? view.FindType(span, USB_DESC_ENDPOINT, spanEnd) : nullptr;
        // An endpoint too short to state its packet size and interval is no endpoint.
        if (dataEndpoint == nullptr || !UsbDescHas(dataEndpoint, 0, ENDPOINT_DESC_LENGTH)) {
            continue;
        }
        alternate.Endpoint = dataEndpoint;
        // Each class descriptor is searched for within the alternate's own span and may be null; a
        // caller must check it.
        alternate.AsGeneral = FindClassDescriptor(view, span, spanEnd, USB_DESC_CS_INTERFACE, AS_GENERAL);
        alternate.FormatType = FindClassDescriptor(view, span, spanEnd, USB_DESC_CS_INTERFACE, AS_FORMAT_TYPE);
        alternate.CsEndpoint = FindClassDescriptor(view, span, spanEnd, USB_DESC_CS_ENDPOINT, EP_GENERAL);
    }
    return status;
}

NTSTATUS CUSBAudioCL::LinkTerminals()
{
    NTSTATUS status = STATUS_SUCCESS;
    for (USB_STREAMING_INTERFACE *record = m_pStreamingInterfaces; NT_SUCCESS(status) && record != nullptr;
         record = record->Next) {
        // The terminal link is byte 3 of alternate 1's AS general descriptor, read only when
        // UsbDescHas confirms that byte. It must name an input or output terminal entity, or the
        // whole start fails.
        const UCHAR *general = record->AlternateCount > 1 ? record->Alternates[1].AsGeneral : nullptr;
        CUSBAudioEntity *terminal = UsbDescHas(general, 3, 1) ? FindEntity(general[3]) : nullptr;
        UCHAR subtype = terminal != nullptr ? terminal->GetSubtype() : 0;
        if (subtype != UAC_AC_INPUT_TERMINAL && subtype != UAC_AC_OUTPUT_TERMINAL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "interface %u links to no terminal\n",
                        record->InterfaceNumber);
            status = STATUS_NOT_SUPPORTED;
        } else {
            record->Terminal = static_cast<CUSBAudioTerminal *>(terminal);
        }
    }
    return status;
}

NTSTATUS CUSBAudioCL::Configure()
{
    NTSTATUS status = m_pAcInterface != nullptr ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    // The count covers the AudioControl interface plus each streaming record, and one more zeroed
    // entry ends the list. For example, two streaming interfaces give a count of 3 and four
    // allocated entries, with the fourth left zero.
    ULONG count = m_StreamingInterfaceCount + 1;
    SIZE_T size = (static_cast<SIZE_T>(count) + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    PUSBD_INTERFACE_LIST_ENTRY list = nullptr;
    if (NT_SUCCESS(status)) {
        list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, size, STD_TAG));
        if (list == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(list, size);
        list[0].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR *>(m_pAcInterface));
        ULONG i = 1;
        for (USB_STREAMING_INTERFACE *record = m_pStreamingInterfaces; record != nullptr; record = record->Next) {
            list[i++].InterfaceDescriptor =
                reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR *>(record->Alternates[0].InterfaceDescriptor));
        }
        status = ConfigurationRequest(list, count);
    }
    if (NT_SUCCESS(status)) {
        // Selecting the configuration puts every interface on the alternates listed above, which
        // are alternate 0, so each record's CurrentAlternate is reset to match before the pipes
        // are bound.
        for (USB_STREAMING_INTERFACE *record = m_pStreamingInterfaces; record != nullptr; record = record->Next) {
            record->CurrentAlternate = 0;
        }
        status = BindPipes();
    }
    if (list != nullptr) {
        ExFreePoolWithTag(list, STD_TAG);
    }
    return status;
}

NTSTATUS CUSBAudioCL::BindPipes()
{
    NTSTATUS status = STATUS_SUCCESS;
    // The loop does not stop at a miss, so every record is bound and the status reports whether
    // any endpoint had no pipe. A record whose current alternate has no endpoint gets a null pipe
    // without an error.
    for (USB_STREAMING_INTERFACE *record = m_pStreamingInterfaces; record != nullptr; record = record->Next) {
        const UCHAR *endpoint = record->Alternates[record->CurrentAlternate].Endpoint;
        record->Pipe = endpoint != nullptr ? FindPipe(endpoint[2]) : nullptr;
        if (endpoint != nullptr && record->Pipe == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "interface %u: endpoint 0x%02X has no pipe\n",
                        record->InterfaceNumber, endpoint[2]);
            status = STATUS_NOT_SUPPORTED;
        }
    }
    return status;
}

NTSTATUS CUSBAudioCL::SelectRecordAlternate(USB_STREAMING_INTERFACE *record, ULONG alternate)
{
    // Alternates outside the recorded count are refused before any request is sent to the device.
    NTSTATUS status = alternate < record->AlternateCount ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        status = SelectAlternate(record->InterfaceNumber, static_cast<UCHAR>(alternate));
        // The retry runs only for a non-zero alternate and only while every record is on alternate
        // 0. Configure resets all records to alternate 0, which matches that state.
        if (!NT_SUCCESS(status) && alternate != 0 && !AnyAlternateSelected()) {
            // A device that lost its configuration (its reset on the way back from a
            // hibernation) refuses every alternate from then on, though it answers again. With
            // no interface open nothing streams, so its configuration is selected again and the
            // alternate asked for once more; the first refusal stands if either fails.
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DEVICE,
                        "interface %u: alternate %lu refused: 0x%08X, configuration selected again\n",
                        record->InterfaceNumber, alternate, status);
            if (NT_SUCCESS(Configure()) &&
                NT_SUCCESS(SelectAlternate(record->InterfaceNumber, static_cast<UCHAR>(alternate)))) {
                status = STATUS_SUCCESS;
            }
        }
    }
    // A failed selection keeps the record's earlier CurrentAlternate.
    if (NT_SUCCESS(status)) {
        record->CurrentAlternate = alternate;
    }
    // The interface's pipe information was replaced (or may be): every record is bound anew.
    NTSTATUS bound = BindPipes();
    // A selection failure takes precedence over a binding failure; binding runs in both cases.
    return NT_SUCCESS(status) ? bound : status;
}

BOOLEAN CUSBAudioCL::AnyAlternateSelected() const
{
    for (const USB_STREAMING_INTERFACE *record = m_pStreamingInterfaces; record != nullptr; record = record->Next) {
        // A non-zero alternate on any record means some interface may be streaming.
        if (record->CurrentAlternate != 0) {
            return TRUE;
        }
    }
    return FALSE;
}

PUSBD_PIPE_INFORMATION CUSBAudioCL::GetStreamPipe(ULONG direction)
{
    // The result is null when there is no record for the direction, and also while that record's
    // current alternate has no endpoint, because BindPipes leaves its pipe null then.
    USB_STREAMING_INTERFACE *record = GetStreamingInterface(direction);
    return record != nullptr ? record->Pipe : nullptr;
}
