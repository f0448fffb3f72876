// A WaveRT pin instance: created from a connect request through the miniport's NewStream,
// it steps the stream's state one neighbour at a time, allocates and maps the cyclic buffer,
// registers notification events, reports position and latency, and on close walks the stream
// back to STOP and frees what it holds.
#include <cstring>
#include "portcls_internal.h"
#include <platform/kernel_handles.h>
#include <platform/verifier.h>

namespace platform {
namespace {

// Fills a caller's output buffer in three cases. With a size of 0 it reports the needed size and
// returns STATUS_BUFFER_OVERFLOW. With a buffer that is too small it sets the size to 0. Otherwise
// it copies and reports the bytes written. For a 16-byte answer, a size of 0 comes back as 16, a
// size of 8 comes back as 0, and a size of 32 copies 16 and comes back as 16.
NTSTATUS put(void *value, ULONG *value_size, const void *data, ULONG size)
{
    if (*value_size == 0) {
        *value_size = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (*value_size < size) {
        *value_size = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(value, data, size);
    *value_size = size;
    return STATUS_SUCCESS;
}

// Keeps only the GET, SET and BASICSUPPORT bits. A request with two of them set matches no single
// verb, so the callers' equality tests reject it.
ULONG verb_of(const KSPROPERTY *property)
{
    return property->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
}

class ks_pin final : public ks_object {
public:
    // The IUnknown reference passed in is adopted, not added to; the destructor releases it.
    ks_pin(IUnknown *unknown, pc_port *port, ULONG pin_id)
        : ks_object(ks_kind::pin), m_port_unknown(unknown), m_port(port), m_pin_id(pin_id)
    {
        ++pc_live_objects();
    }
    ~ks_pin() override;

    NTSTATUS open(const KSDATAFORMAT *format, ULONG format_size, bool capture);
    NTSTATUS property(const UCHAR *request, ULONG request_size, void *value, ULONG *value_size,
                      PIRP irp) override;

private:
    NTSTATUS set_state(KSSTATE target);
    NTSTATUS allocate_buffer(ULONG requested, ULONG notifications, bool with_notification, void *value,
                             ULONG *value_size);
    void free_buffer();
    NTSTATUS notification_event(const UCHAR *request, ULONG request_size, bool add);
    NTSTATUS rt_audio(const UCHAR *request, ULONG request_size, void *value, ULONG *value_size);

    IUnknown *m_port_unknown; // counted
    pc_port *m_port;
    ULONG m_pin_id;
    // Set only after the port grants the instance, so the destructor gives back only what open
    // took.
    bool m_instance_held = false;
    IMiniportWaveRTStream *m_stream = nullptr;                    // counted
    IMiniportWaveRTStreamNotification *m_notification = nullptr; // counted, null without support
    IPortWaveRTStream *m_port_stream = nullptr;                   // counted
    KSSTATE m_state = KSSTATE_STOP;
    PMDL m_buffer_mdl = nullptr;
    ULONG m_buffer_size = 0;
    // Records which miniport call allocated the buffer, so free_buffer hands it back through the
    // matching free call.
    bool m_buffer_notifies = false;
    PVOID m_port_mapping = nullptr; // our own mapping when the miniport left the MDL unmapped
    // Every event the notification interface accepted; it stays non-empty only when m_notification
    // is non-null.
    std::vector<PKEVENT> m_events;
};

// The teardown runs in this order: stop the stream, drop its events, free its buffer, then release
// the interfaces. The buffer is thus returned only once the stream has walked down to STOP.
ks_pin::~ks_pin()
{
    if (m_stream != nullptr) {
        // Any refused step is ignored here; teardown continues from whatever state was reached.
        set_state(KSSTATE_STOP);
        for (PKEVENT event : m_events) {
            m_notification->UnregisterNotificationEvent(event);
        }
        m_events.clear();
        free_buffer();
        if (m_notification != nullptr) {
            m_notification->Release();
        }
        m_stream->Release();
    }
    if (m_port_stream != nullptr) {
        m_port_stream->Release();
    }
    // The instance is returned only if open acquired it, because open can fail before that point.
    if (m_instance_held) {
        m_port->release_pin_instance(m_pin_id);
    }
    m_port->object_closed();
    // The counted port reference is dropped only after the last call through m_port.
    m_port_unknown->Release();
    --pc_live_objects();
}

// object_opened comes first, before anything that can fail. The destructor's object_closed then
// balances it even when ks_create_pin deletes a pin whose open failed.
NTSTATUS ks_pin::open(const KSDATAFORMAT *format, ULONG format_size, bool capture)
{
    m_port->object_opened();
    if (!m_port->acquire_pin_instance(m_pin_id)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_instance_held = true;
    // The miniport receives a writable copy of the connect format that lives only for the duration
    // of the NewStream call.
    std::vector<UCHAR> copy(reinterpret_cast<const UCHAR *>(format), reinterpret_cast<const UCHAR *>(format) + format_size);
    NTSTATUS status = m_port->new_pin_stream(m_pin_id, capture ? TRUE : FALSE,
                                             reinterpret_cast<PKSDATAFORMAT>(copy.data()), &m_stream, &m_port_stream);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A stream without the notification interface still opens. Its notification buffer and event
    // requests later return STATUS_NOT_SUPPORTED.
    if (!NT_SUCCESS(m_stream->QueryInterface(IID_IMiniportWaveRTStreamNotification,
                                             reinterpret_cast<void **>(&m_notification)))) {
        m_notification = nullptr;
    }
    return STATUS_SUCCESS;
}

// The stream walks to the target through each neighbouring state; a refused step leaves the
// pin in the last state reached.
NTSTATUS ks_pin::set_state(KSSTATE target)
{
    while (m_state != target) {
        // The states are numbered STOP 0, ACQUIRE 1, PAUSE 2, RUN 3. A request from STOP to RUN
        // calls SetState(1), SetState(2), then SetState(3). If SetState(2) fails, m_state stays
        // ACQUIRE.
        KSSTATE next = (KSSTATE)(m_state < target ? m_state + 1 : m_state - 1);
        NTSTATUS status = m_stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_state = next;
    }
    return STATUS_SUCCESS;
}

// The fields are reset at the end, so a second call, or a call with no buffer, does nothing.
void ks_pin::free_buffer()
{
    if (m_buffer_mdl == nullptr) {
        return;
    }
    // The port's own mapping is undone while the MDL is still held, before the MDL goes back to
    // the miniport.
    if (m_port_mapping != nullptr) {
        MmUnmapLockedPages(m_port_mapping, m_buffer_mdl);
        m_port_mapping = nullptr;
    }
    if (m_buffer_notifies) {
        m_notification->FreeBufferWithNotification(m_buffer_mdl, m_buffer_size);
    } else {
        m_stream->FreeAudioBuffer(m_buffer_mdl, m_buffer_size);
    }
    m_buffer_mdl = nullptr;
    m_buffer_size = 0;
    m_buffer_notifies = false;
}

// Answers the RTAUDIO buffer properties with a KSRTAUDIO_BUFFER. The size probe is answered before
// any other check, so a caller can learn the size even when the allocation itself would be
// refused.
NTSTATUS ks_pin::allocate_buffer(ULONG requested, ULONG notifications, bool with_notification, void *value,
                                 ULONG *value_size)
{
    if (*value_size == 0) {
        *value_size = sizeof(KSRTAUDIO_BUFFER);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (*value_size < sizeof(KSRTAUDIO_BUFFER)) {
        *value_size = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (with_notification && m_notification == nullptr) {
        *value_size = 0;
        return STATUS_NOT_SUPPORTED;
    }
    // A buffer is only handed out or replaced while the stream is stopped.
    if (m_state != KSSTATE_STOP) {
        *value_size = 0;
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Any earlier buffer is returned first, so the pin never holds more than one.
    free_buffer();
    PMDL mdl = nullptr;
    ULONG actual = 0;
    ULONG offset = 0;
    // MmCached is only the starting value. The miniport may change it, and the chosen type is used
    // if the port has to map the pages itself.
    MEMORY_CACHING_TYPE cache = MmCached;
    NTSTATUS status = with_notification
                          ? m_notification->AllocateBufferWithNotification(notifications, requested, &mdl, &actual,
                                                                           &offset, &cache)
                          : m_stream->AllocateAudioBuffer(requested, &mdl, &actual, &offset, &cache);
    // A success without an MDL counts as failure, since nothing could be mapped or freed later.
    if (NT_SUCCESS(status) && mdl == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        *value_size = 0;
        return status;
    }
    m_buffer_mdl = mdl;
    m_buffer_size = actual;
    m_buffer_notifies = with_notification;
    PUCHAR base = nullptr;
    // The miniport's system mapping is reused when the MDL has one. Only otherwise does the port
    // map the pages and record that mapping for free_buffer.
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0 && mdl->MappedSystemVa != nullptr) {
        base = static_cast<PUCHAR>(mdl->MappedSystemVa);
    } else {
        m_port_mapping = MmMapLockedPagesSpecifyCache(mdl, KernelMode, cache, nullptr, FALSE, NormalPagePriority);
        base = static_cast<PUCHAR>(m_port_mapping);
    }
    // free_buffer also undoes a mapping that succeeded, so a failed map leaves no buffer behind.
    if (base == nullptr) {
        free_buffer();
        *value_size = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KSRTAUDIO_BUFFER answer{};
    // The miniport's offset is added to the base. With an offset of 0x40, the client's data starts
    // 0x40 bytes into the mapped pages.
    answer.BufferAddress = base + offset;
    answer.ActualBufferSize = actual;
    answer.CallMemoryBarrier = FALSE;
    return put(value, value_size, &answer, sizeof(answer));
}

NTSTATUS ks_pin::notification_event(const UCHAR *request, ULONG request_size, bool add)
{
    if (request_size < sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_notification == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    // The client's event handle is resolved to a kernel event object. A handle of any other type,
    // or no handle at all, gives STATUS_INVALID_HANDLE.
    HANDLE handle = reinterpret_cast<const KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY *>(request)->NotificationEvent;
    PKEVENT event = static_cast<PKEVENT>(kernel_handle_lookup(handle, kernel_handle_type::event));
    if (event == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (add) {
        NTSTATUS status = m_notification->RegisterNotificationEvent(event);
        if (NT_SUCCESS(status)) {
            m_events.push_back(event);
        } else {
            // The miniport drops an event registered twice; the pin forgets it as well.
            std::erase(m_events, event);
        }
        return status;
    }
    // The event is dropped from m_events whatever the miniport answers, so the destructor never
    // unregisters it again.
    NTSTATUS status = m_notification->UnregisterNotificationEvent(event);
    std::erase(m_events, event);
    return status;
}

NTSTATUS ks_pin::rt_audio(const UCHAR *request, ULONG request_size, void *value, ULONG *value_size)
{
    const KSPROPERTY *property = reinterpret_cast<const KSPROPERTY *>(request);
    switch (property->Id) {
    // Each request is checked to be at least as long as its property structure before its fields
    // are read.
    case KSPROPERTY_RTAUDIO_BUFFER: {
        if (request_size < sizeof(KSRTAUDIO_BUFFER_PROPERTY)) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto *ask = reinterpret_cast<const KSRTAUDIO_BUFFER_PROPERTY *>(request);
        return allocate_buffer(ask->RequestedBufferSize, 0, false, value, value_size);
    }
    case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION: {
        if (request_size < sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION)) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto *ask = reinterpret_cast<const KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION *>(request);
        return allocate_buffer(ask->RequestedBufferSize, ask->NotificationCount, true, value, value_size);
    }
    case KSPROPERTY_RTAUDIO_HWLATENCY: {
        KSRTAUDIO_HWLATENCY latency{};
        // GetHWLatency gives no status, so the zeroed structure is returned as it stands.
        m_stream->GetHWLatency(&latency);
        return put(value, value_size, &latency, sizeof(latency));
    }
    case KSPROPERTY_RTAUDIO_POSITIONREGISTER:
    case KSPROPERTY_RTAUDIO_CLOCKREGISTER: {
        KSRTAUDIO_HWREGISTER reg{};
        NTSTATUS status = property->Id == KSPROPERTY_RTAUDIO_POSITIONREGISTER ? m_stream->GetPositionRegister(&reg)
                                                                              : m_stream->GetClockRegister(&reg);
        if (!NT_SUCCESS(status)) {
            *value_size = 0;
            return status;
        }
        return put(value, value_size, &reg, sizeof(reg));
    }
    // Registering and unregistering return no data, so the output size is cleared before
    // dispatching.
    case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
        *value_size = 0;
        return notification_event(request, request_size, true);
    case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT:
        *value_size = 0;
        return notification_event(request, request_size, false);
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS ks_pin::property(const UCHAR *request, ULONG request_size, void *value, ULONG *value_size, PIRP irp)
{
    const KSPROPERTY *property = reinterpret_cast<const KSPROPERTY *>(request);
    ULONG verb = verb_of(property);
    // Topology requests go to the filter handler ahead of every set this pin handles itself.
    if ((property->Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0) {
        return ks_filter_property(m_port, m_stream, request, request_size, value, value_size, irp);
    }
    if (IsEqualGUID(property->Set, KSPROPSETID_Connection) && property->Id == KSPROPERTY_CONNECTION_STATE) {
        if (verb == KSPROPERTY_TYPE_GET) {
            ULONG state = m_state;
            return put(value, value_size, &state, sizeof(state));
        }
        if (verb == KSPROPERTY_TYPE_SET) {
            // The SET reads a ULONG state from the value buffer and then reports no bytes written.
            // Values above RUN are refused before any step is taken.
            if (*value_size < sizeof(ULONG)) {
                *value_size = 0;
                return STATUS_BUFFER_TOO_SMALL;
            }
            ULONG target;
            std::memcpy(&target, value, sizeof(target));
            *value_size = 0;
            if (target > KSSTATE_RUN) {
                return STATUS_INVALID_PARAMETER;
            }
            return set_state((KSSTATE)target);
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (IsEqualGUID(property->Set, KSPROPSETID_Connection) && property->Id == KSPROPERTY_CONNECTION_DATAFORMAT &&
        verb == KSPROPERTY_TYPE_SET) {
        // The stream takes a new format or refuses it with its own status.
        const ULONG size = *value_size;
        *value_size = 0;
        KSDATAFORMAT header{};
        if (size < sizeof(header)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(&header, value, sizeof(header));
        // FormatSize must cover at least the header and must not exceed the bytes supplied. Only
        // those FormatSize bytes are copied for the stream.
        if (header.FormatSize < sizeof(header) || header.FormatSize > size) {
            return STATUS_INVALID_PARAMETER;
        }
        std::vector<UCHAR> format(static_cast<const UCHAR *>(value), static_cast<const UCHAR *>(value) + header.FormatSize);
        return m_stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(format.data()));
    }
    // Every RtAudio property is served as GET only; SET and BASICSUPPORT are refused.
    if (IsEqualGUID(property->Set, KSPROPSETID_RtAudio)) {
        if (verb != KSPROPERTY_TYPE_GET) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return rt_audio(request, request_size, value, value_size);
    }
    if (IsEqualGUID(property->Set, KSPROPSETID_Audio) && property->Id == KSPROPERTY_AUDIO_POSITION &&
        verb == KSPROPERTY_TYPE_GET) {
        KSAUDIO_POSITION position{};
        NTSTATUS status = m_stream->GetPosition(&position);
        if (!NT_SUCCESS(status)) {
            *value_size = 0;
            return status;
        }
        return put(value, value_size, &position, sizeof(position));
    }
    // Anything not handled above goes to the pin's automation table with PCFILTER_NODE. The bytes
    // after the KSPROPERTY header are passed as instance data. A request that no table entry
    // matched becomes STATUS_NOT_FOUND.
    const PCPIN_DESCRIPTOR *pin = pc_pin_descriptor(m_port->filter(), m_pin_id);
    bool found = false;
    NTSTATUS status = pc_dispatch_automation(pin != nullptr ? pin->AutomationTable : nullptr, property,
                                             m_port->miniport(), m_stream,
                                             PCFILTER_NODE, const_cast<UCHAR *>(request) + sizeof(KSPROPERTY),
                                             request_size - sizeof(KSPROPERTY), value, value_size, irp, &found);
    return found ? status : STATUS_NOT_FOUND;
}

} // namespace

// Consumes the caller's reference on port_unknown on every path. It is released on rejection,
// passed to the port's own pin creator, or adopted by the new ks_pin, whose destructor releases it
// even when open fails.
NTSTATUS ks_create_pin(IUnknown *port_unknown, pc_port *port, const KSPIN_CONNECT *connect, ULONG connect_size,
                       ks_object **pin_object)
{
    *pin_object = nullptr;
    // PinId is read only after connect_size shows the KSPIN_CONNECT is all there.
    const PCPIN_DESCRIPTOR *pin =
        connect_size >= sizeof(KSPIN_CONNECT) ? pc_pin_descriptor(port->filter(), connect->PinId) : nullptr;
    // The connect buffer must also hold at least a KSDATAFORMAT header, which follows the
    // KSPIN_CONNECT.
    if (pin == nullptr || connect_size < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
        port_unknown->Release();
        return STATUS_INVALID_PARAMETER;
    }
    KSPIN_COMMUNICATION communication = pin->KsPinDescriptor.Communication;
    // Only pins that can act as a sink may be connected through this path.
    if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_BOTH) {
        port_unknown->Release();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const KSDATAFORMAT *format = reinterpret_cast<const KSDATAFORMAT *>(connect + 1);
    // The format gets the whole rest of the connect buffer, and pc_format_matches_pin checks it
    // against that length.
    ULONG format_size = connect_size - sizeof(KSPIN_CONNECT);
    if (!pc_format_matches_pin(pin, format, format_size)) {
        port_unknown->Release();
        return STATUS_NO_MATCH;
    }
    // Data flowing out of the pin means the stream captures.
    bool capture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    // Ports that build their own pin objects receive the PinId, the format and the capture flag
    // instead of a ks_pin.
    if (port->makes_own_pins()) {
        return port->create_pin_object(port_unknown, connect->PinId, format, capture, pin_object);
    }
    ks_pin *object = new ks_pin(port_unknown, port, connect->PinId);
    NTSTATUS status = object->open(format, format->FormatSize, pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT);
    // Deleting the pin undoes whatever open had reached, through the destructor.
    if (!NT_SUCCESS(status)) {
        delete object;
        return status;
    }
    *pin_object = object;
    return STATUS_SUCCESS;
}

} // namespace platform
