// A device's port on the simulated bus: URB dispatch, control transfers answered by the device
// model, configuration and interface selection with their pipe handles, and pipe requests.
#include "usb_port_state.h"

#include <wdm.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Each handler reports two results: the USBD status that goes into the URB header and the NTSTATUS
// that `submit` returns. A default-constructed outcome means success on both.
struct outcome {
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
};

outcome fail(USBD_STATUS usbd, NTSTATUS status) { return {usbd, status}; }

// Bulk/interrupt and isochronous URBs are queued on a pipe and complete later. Every other
// function is answered within `dispatch`, which is why `submit` and `completes_inline` use this
// test to decide which URBs may be deferred.
bool is_transfer(USHORT function)
{
    return function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// Interfaces are matched on the pair (number, alternate setting). The returned pointer points into
// `all`, so it stays valid only while that vector lives.
const interface_info *find_alternate(const std::vector<interface_info> &all, std::uint8_t number, std::uint8_t alt)
{
    for (const interface_info &i : all) {
        if (i.number == number && i.alternate_setting == alt) {
            return &i;
        }
    }
    return nullptr;
}

ULONG interface_information_size(std::size_t pipes)
{
    // Size of an interface entry carrying `pipes` pipe records. With zero pipes it is just the
    // fixed header, which callers use as the minimum length of an entry. For two endpoints it is
    // offsetof(Pipes) + 2 * sizeof(USBD_PIPE_INFORMATION).
    return static_cast<ULONG>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION));
}

// The bmRequestType of a class or vendor URB: type and recipient from the function, direction
// from the transfer flags.
std::optional<std::uint8_t> class_vendor_request_type(USHORT function)
{
    // Bits 5–6 carry the type (0x20 class, 0x40 vendor) and bits 0–1 the recipient. `dispatch` ORs
    // in the 0x80 direction bit afterwards.
    switch (function) {
    case URB_FUNCTION_CLASS_DEVICE: return 0x20;
    case URB_FUNCTION_CLASS_INTERFACE: return 0x21;
    case URB_FUNCTION_CLASS_ENDPOINT: return 0x22;
    case URB_FUNCTION_CLASS_OTHER: return 0x23;
    case URB_FUNCTION_VENDOR_DEVICE: return 0x40;
    case URB_FUNCTION_VENDOR_INTERFACE: return 0x41;
    case URB_FUNCTION_VENDOR_ENDPOINT: return 0x42;
    case URB_FUNCTION_VENDOR_OTHER: return 0x43;
    default: return std::nullopt;
    }
}

} // namespace

// Context for one URB, built by `submit` while it holds the bus lock. The references live only for
// that call. Completions collected in `done` are delivered by `submit` after the lock is released.
struct port_request {
    usb_port::impl &port;
    usb_device &device;
    PURB urb;
    host_counters &counters;
    completion_list &done;

    // Every structurally invalid URB comes through here, so the malformed-URB counter matches the
    // number of these rejections.
    outcome malformed()
    {
        ++counters.malformed_urbs;
        return fail(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }

    // One control transfer on the default pipe; length is the data stage's size in and the
    // bytes moved out.
    outcome control(const setup_packet &setup, std::uint8_t *data, ULONG *length)
    {
        // The device sees a span of exactly *length bytes, or an empty span when there is no
        // buffer. On success the reported length is clamped to what the caller offered. For
        // example, a device answering 18 bytes into a 9-byte buffer reports 9.
        const control_outcome result =
            device.handle_control(setup, std::span<std::uint8_t>(data, data == nullptr ? 0 : *length));
        if (result.stall) {
            *length = 0;
            return fail(USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        }
        *length = std::min<ULONG>(result.length, *length);
        return {};
    }

    // Control URBs with the common transfer prefix: the data stage is TransferBuffer(MDL).
    outcome data_control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index)
    {
        auto &c = urb->UrbControlVendorClassRequest;
        // The length limit exists because the setup packet's wLength is 16 bits. A larger buffer
        // could not be described in it and would be truncated by the cast below.
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) ||
            c.TransferBufferLength > 0xFFFF) {
            return malformed();
        }
        bool ok = true;
        std::uint8_t *data = transfer_address(c.TransferBuffer, c.TransferBufferMDL, c.TransferBufferLength, ok);
        // When `transfer_address` clears `ok`, the buffer description is unusable, and the URB is
        // rejected before the device sees any request.
        if (!ok) {
            return malformed();
        }
        setup_packet setup{request_type, request, value, index, static_cast<std::uint16_t>(c.TransferBufferLength)};
        return control(setup, data, &c.TransferBufferLength);
    }

    // With no interface number, every pipe is removed; otherwise only the pipes of that interface
    // are removed. Pending transfers are counted as cancelled, and their completions go into
    // `done`, so their drivers see them finish once `submit` delivers.
    void drop_pipes(std::optional<std::uint8_t> interface_number)
    {
        for (auto it = port.pipes.begin(); it != port.pipes.end();) {
            if (!interface_number || it->second->interface_number == *interface_number) {
                counters.cancelled += it->second->queue.size();
                cancel_pipe(*it->second, done);
                it = port.pipes.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Fresh handles are issued for the interface and for each pipe. Each new pipe is registered in
    // `port.pipes` under the numeric value of its handle, which is how `pipe_of` later finds it.
    // The caller has already checked that `info` has room for all `alt.endpoints` pipe records.
    void fill_interface(USBD_INTERFACE_INFORMATION &info, const interface_info &alt)
    {
        info.Class = alt.interface_class;
        info.SubClass = alt.interface_subclass;
        info.Protocol = alt.interface_protocol;
        info.InterfaceHandle = port.new_handle();
        info.NumberOfPipes = static_cast<ULONG>(alt.endpoints.size());
        for (std::size_t i = 0; i < alt.endpoints.size(); ++i) {
            const endpoint_info &ep = alt.endpoints[i];
            USBD_PIPE_INFORMATION &p = info.Pipes[i];
            p.MaximumPacketSize = static_cast<USHORT>(ep.max_bytes_per_interval());
            p.EndpointAddress = ep.address;
            p.Interval = ep.interval;
            p.PipeType = static_cast<USBD_PIPE_TYPE>(ep.type());
            p.PipeHandle = port.new_handle();
            auto pipe = std::make_unique<usb_pipe>();
            pipe->endpoint = ep;
            pipe->interface_number = alt.number;
            pipe->handle = p.PipeHandle;
            port.pipes[reinterpret_cast<std::uintptr_t>(p.PipeHandle)] = std::move(pipe);
        }
    }

    outcome select_configuration()
    {
        auto &sc = urb->UrbSelectConfiguration;
        const ULONG header = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        if (urb->UrbHeader.Length < header) {
            return malformed();
        }
        ULONG none = 0;
        // A null descriptor means unconfigure. Pipes are dropped and the configuration handle is
        // cleared first, then SET_CONFIGURATION with value 0 is sent. A stall is reported, but the
        // port stays unconfigured either way.
        if (sc.ConfigurationDescriptor == nullptr) {
            drop_pipes(std::nullopt);
            port.configuration = nullptr;
            return control({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, nullptr, &none);
        }
        // Injected failures are consumed one per call, before any parsing. A count of 2 fails the
        // next two selections.
        if (port.fail_select_configuration > 0) {
            --port.fail_select_configuration;
            return fail(USBD_STATUS_SET_CONFIG_FAILED, STATUS_UNSUCCESSFUL);
        }
        const std::vector<interface_info> all = device.interfaces();
        std::vector<std::pair<USBD_INTERFACE_INFORMATION *, const interface_info *>> chosen;
        auto *base = reinterpret_cast<std::uint8_t *>(urb);
        // The whole interface list is checked before anything is sent to the device, so a
        // malformed or unknown entry leaves the current configuration and its pipes untouched.
        // Each entry must fit inside the URB, and its length must exactly equal the size for its
        // alternate's endpoint count.
        for (ULONG at = header; at < urb->UrbHeader.Length;) {
            if (at + interface_information_size(0) > urb->UrbHeader.Length) {
                return malformed();
            }
            auto *info = reinterpret_cast<USBD_INTERFACE_INFORMATION *>(base + at);
            if (info->Length < interface_information_size(0) || at + info->Length > urb->UrbHeader.Length) {
                return malformed();
            }
            const interface_info *alt = find_alternate(all, info->InterfaceNumber, info->AlternateSetting);
            if (alt == nullptr) {
                return fail(USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER);
            }
            if (info->Length != interface_information_size(alt->endpoints.size())) {
                return malformed();
            }
            chosen.emplace_back(info, alt);
            at += info->Length;
        }
        // A request that names a configuration but lists no interface is rejected instead of
        // configuring with no pipes.
        if (chosen.empty()) {
            return malformed();
        }
        const std::uint8_t value = sc.ConfigurationDescriptor->bConfigurationValue;
        outcome result = control({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, nullptr, &none);
        // A stall on SET_CONFIGURATION is reported as a configuration failure. The pipes of the
        // previous configuration are still in place at this point.
        if (USBD_ERROR(result.usbd)) {
            return fail(USBD_STATUS_SET_CONFIG_FAILED, STATUS_UNSUCCESSFUL);
        }
        // Old pipes go only after the device has accepted the new configuration, and before any
        // new ones are created. This keeps handles from the two configurations from coexisting.
        drop_pipes(std::nullopt);
        for (auto &[info, alt] : chosen) {
            // After SET_CONFIGURATION every interface is on alternate 0, so SET_INTERFACE is sent
            // only for entries that pick another alternate.
            if (alt->alternate_setting != 0) {
                result = control({0x01, USB_REQUEST_SET_INTERFACE, alt->alternate_setting, alt->number, 0}, nullptr, &none);
                if (USBD_ERROR(result.usbd)) {
                    // This also removes the pipes already created for earlier entries of this same
                    // request.
                    drop_pipes(std::nullopt);
                    return fail(USBD_STATUS_SET_CONFIG_FAILED, STATUS_UNSUCCESSFUL);
                }
            }
            fill_interface(*info, *alt);
        }
        // Each successful selection issues a new handle. `select_interface` compares against it,
        // so handles from an earlier configuration are refused.
        port.configuration = port.new_handle();
        sc.ConfigurationHandle = port.configuration;
        return {};
    }

    outcome select_interface()
    {
        auto &si = urb->UrbSelectInterface;
        const ULONG header = offsetof(struct _URB_SELECT_INTERFACE, Interface);
        // There is exactly one interface entry, and it must run to the very end of the URB.
        if (urb->UrbHeader.Length < header + interface_information_size(0) ||
            si.Interface.Length != urb->UrbHeader.Length - header) {
            return malformed();
        }
        // A handle other than the current configuration's, or any handle while unconfigured, is
        // refused before the device is asked.
        if (port.configuration == nullptr || si.ConfigurationHandle != port.configuration) {
            return fail(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
        const std::vector<interface_info> all = device.interfaces();
        const interface_info *alt = find_alternate(all, si.Interface.InterfaceNumber, si.Interface.AlternateSetting);
        if (alt == nullptr) {
            return fail(USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER);
        }
        if (si.Interface.Length != interface_information_size(alt->endpoints.size())) {
            return malformed();
        }
        // This injected fault is checked after validation. Only well-formed requests use up the
        // count, and they fail as if the device had stalled.
        if (port.fail_select_interface > 0) {
            --port.fail_select_interface;
            return fail(USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        }
        ULONG none = 0;
        const outcome result =
            control({0x01, USB_REQUEST_SET_INTERFACE, alt->alternate_setting, alt->number, 0}, nullptr, &none);
        // On a stall the device's error is returned as is, and the interface keeps its old pipes
        // and handles.
        if (USBD_ERROR(result.usbd)) {
            return result;
        }
        // Only this interface's pipes are replaced. Pipes of other interfaces keep their handles
        // and queues.
        drop_pipes(alt->number);
        fill_interface(si.Interface, *alt);
        return {};
    }

    // Handles are looked up by their numeric value. Each miss is counted as an invalid pipe
    // handle.
    usb_pipe *pipe_of(USBD_PIPE_HANDLE handle)
    {
        auto it = port.pipes.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == port.pipes.end()) {
            ++counters.invalid_pipe_handles;
            return nullptr;
        }
        return it->second.get();
    }

    outcome pipe_request()
    {
        if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST)) {
            return malformed();
        }
        usb_pipe *pipe = pipe_of(urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
            return fail(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        }
        const USHORT function = urb->UrbHeader.Function;
        // Abort cancels everything queued on the pipe. It ignores `refuse_reset_while_pending`,
        // because emptying the queue is its purpose.
        if (function == URB_FUNCTION_ABORT_PIPE) {
            counters.cancelled += pipe->queue.size();
            cancel_pipe(*pipe, done);
            return {};
        }
        // When this option is set, a reset or clear-stall on a pipe that still has transfers
        // queued fails as busy. Nothing on the pipe or the device changes.
        if (port.refuse_reset_while_pending && !pipe->queue.empty()) {
            return fail(USBD_STATUS_ERROR_BUSY, STATUS_DEVICE_BUSY);
        }
        // The clear-stall variants (including reset-and-clear) clear the endpoint's halt on the
        // device. The reset variants (including reset-and-clear) drop the pipe's `has_next` state.
        // SYNC_RESET_PIPE_AND_CLEAR_STALL does both.
        if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
            device.clear_halt(pipe->endpoint.address);
        }
        if (function != URB_FUNCTION_SYNC_CLEAR_STALL) {
            pipe->has_next = false;
        }
        return {};
    }

    outcome bulk(platform::usb_request request, std::uint64_t frames)
    {
        auto &b = urb->UrbBulkOrInterruptTransfer;
        if (urb->UrbHeader.Length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
            return malformed();
        }
        usb_pipe *pipe = pipe_of(b.PipeHandle);
        if (pipe == nullptr) {
            return fail(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
        }
        // Isochronous and control endpoints cannot take this URB. Using one of their handles here
        // counts as malformed rather than as an invalid handle.
        if (pipe->endpoint.type() != endpoint_type::bulk && pipe->endpoint.type() != endpoint_type::interrupt) {
            return malformed();
        }
        bool ok = true;
        std::uint8_t *data = transfer_address(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength, ok);
        if (!ok) {
            return malformed();
        }
        // The queued transfer keeps the caller's URB and buffer and the request to complete.
        // `due_frame` is the bus frame count at submission. Direction comes from the endpoint
        // address, not from the URB's transfer flags.
        auto t = std::make_unique<usb_transfer>();
        t->urb = urb;
        t->request = request;
        t->in = pipe->endpoint.is_in();
        t->buffer = data;
        t->length = b.TransferBufferLength;
        t->due_frame = frames;
        t->waits_for_data = t->in;
        // An IN transfer's length starts at 0 so the URB reports only bytes actually received. The
        // requested size is kept in `t->length`.
        if (t->in) {
            b.TransferBufferLength = 0;
        }
        pipe->queue.push_back(std::move(t));
        // Both statuses are PENDING. `submit` sees STATUS_PENDING and does not defer this URB
        // again.
        return fail(USBD_STATUS_PENDING, STATUS_PENDING);
    }

    outcome descriptor(std::uint8_t recipient)
    {
        auto &d = urb->UrbControlDescriptorRequest;
        // wValue carries the descriptor type in its high byte and the index in its low byte. For
        // example, type 3 and index 2 give 0x0302. wIndex carries the language ID. The 0x80 bit
        // makes every descriptor read device-to-host.
        return data_control(static_cast<std::uint8_t>(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                            static_cast<std::uint16_t>(d.DescriptorType << 8 | d.Index), d.LanguageId);
    }

    outcome feature(std::uint8_t recipient, bool set)
    {
        auto &f = urb->UrbControlFeatureRequest;
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_FEATURE_REQUEST)) {
            return malformed();
        }
        ULONG none = 0;
        // Feature requests have no data stage. bmRequestType is the bare recipient
        // (host-to-device, standard), and wLength is 0.
        return control({recipient, static_cast<std::uint8_t>(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE),
                        f.FeatureSelector, f.Index, 0},
                       nullptr, &none);
    }

    outcome raw_control()
    {
        auto &c = urb->UrbControlTransfer;
        if (urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_TRANSFER)) {
            return malformed();
        }
        // The eight setup bytes are read little-endian. For example, bytes 6 and 7 of 0x12 and
        // 0x00 give wLength 18.
        setup_packet setup{c.SetupPacket[0], c.SetupPacket[1],
                           static_cast<std::uint16_t>(c.SetupPacket[2] | c.SetupPacket[3] << 8),
                           static_cast<std::uint16_t>(c.SetupPacket[4] | c.SetupPacket[5] << 8),
                           static_cast<std::uint16_t>(c.SetupPacket[6] | c.SetupPacket[7] << 8)};
        // The buffer must hold at least the data stage the setup packet announces. A longer buffer
        // is allowed.
        if (setup.wLength > c.TransferBufferLength) {
            return malformed();
        }
        bool ok = true;
        std::uint8_t *data = transfer_address(c.TransferBuffer, c.TransferBufferMDL, c.TransferBufferLength, ok);
        if (!ok) {
            return malformed();
        }
        // The data stage is exactly wLength bytes. The buffer length is narrowed to it before
        // `control` writes back the bytes moved.
        c.TransferBufferLength = setup.wLength;
        return control(setup, data, &c.TransferBufferLength);
    }

    outcome dispatch(platform::usb_request request, std::uint64_t frames, const host_controller_options &options)
    {
        const USHORT function = urb->UrbHeader.Function;
        if (auto type = class_vendor_request_type(function)) {
            auto &c = urb->UrbControlVendorClassRequest;
            // A vendor-interface request with the IN flag gives 0x41 | 0x80 = 0xC1. Reserved bits
            // from the URB are passed through into bmRequestType unchanged.
            const bool in = (c.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            return data_control(static_cast<std::uint8_t>(*type | (in ? 0x80 : 0) | c.RequestTypeReservedBits),
                                c.Request, c.Value, c.Index);
        }
        switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return select_configuration();
        case URB_FUNCTION_SELECT_INTERFACE:
            return select_interface();
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            return pipe_request();
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER)) {
                return malformed();
            }
            // Frame numbers are the configured start frame plus frames elapsed on the bus,
            // truncated to 32 bits.
            urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(options.start_frame + frames);
            return {};
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return descriptor(0);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
            return descriptor(1);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
            return descriptor(2);
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
            return data_control(0x80, USB_REQUEST_GET_STATUS, 0, urb->UrbControlGetStatusRequest.Index);
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
            return data_control(0x81, USB_REQUEST_GET_STATUS, 0, urb->UrbControlGetStatusRequest.Index);
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
            return data_control(0x82, USB_REQUEST_GET_STATUS, 0, urb->UrbControlGetStatusRequest.Index);
        case URB_FUNCTION_GET_STATUS_FROM_OTHER:
            return data_control(0x83, USB_REQUEST_GET_STATUS, 0, urb->UrbControlGetStatusRequest.Index);
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE: return feature(0, true);
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE: return feature(1, true);
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT: return feature(2, true);
        case URB_FUNCTION_SET_FEATURE_TO_OTHER: return feature(3, true);
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE: return feature(0, false);
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE: return feature(1, false);
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: return feature(2, false);
        case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: return feature(3, false);
        case URB_FUNCTION_GET_CONFIGURATION:
            return data_control(0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0);
        case URB_FUNCTION_GET_INTERFACE:
            return data_control(0x81, USB_REQUEST_GET_INTERFACE, 0, urb->UrbControlGetInterfaceRequest.Interface);
        case URB_FUNCTION_CONTROL_TRANSFER:
            return raw_control();
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return bulk(request, frames);
        case URB_FUNCTION_ISOCH_TRANSFER: {
            // Only the fixed part before the packet array is checked here. `submit_iso` receives
            // the whole URB together with the counters.
            if (urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket)) {
                return malformed();
            }
            usb_pipe *pipe = pipe_of(urb->UrbIsochronousTransfer.PipeHandle);
            if (pipe == nullptr) {
                return fail(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
            }
            const NTSTATUS status = submit_iso(port, *pipe, urb, request, frames, options, counters);
            // The URB status is read back after `submit_iso` has run, so it carries whatever that
            // call set.
            return {urb->UrbHeader.Status, status};
        }
        default:
            // Functions outside this switch fail with INVALID_URB_FUNCTION and are counted
            // separately from malformed URBs.
            ++counters.unsupported_urbs;
            return fail(USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
        }
    }
};

usb_port::usb_port(host_controller &bus, std::shared_ptr<usb_device> device)
    : bus_(bus), device_(std::move(device)), impl_(std::make_unique<impl>())
{
    // Speed and bcdUSB are captured once, when the port is created.
    impl_->high_speed = device_->speed() == usb_speed::high;
    std::uint8_t descriptor[18] = {};
    // The device descriptor is read straight from the model, without the bus lock and outside
    // `submit`, so injected faults and deferral do not apply. bcdUSB is stored only if the read
    // did not stall and returned at least its first four bytes. bcdUSB is little-endian in bytes
    // 2–3.
    const control_outcome read =
        device_->handle_control({0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, sizeof(descriptor)}, descriptor);
    if (!read.stall && read.length >= 4) {
        impl_->bcd_usb = static_cast<std::uint16_t>(descriptor[2] | descriptor[3] << 8);
    }
}

usb_port::~usb_port() = default;

NTSTATUS usb_port::submit(PURB urb, platform::usb_request request)
{
    if (urb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    completion_list done;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard guard(bus_.lock_);
        host_counters &counters = bus_.counters_;
        // The header length is checked before `Function` or any other field is read. A URB shorter
        // than its header never reaches `dispatch`.
        if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) {
            ++counters.malformed_urbs;
            urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
            return STATUS_INVALID_PARAMETER;
        }
        // A port marked absent and a disconnected device are treated alike: the URB fails as
        // DEVICE_GONE and nothing is dispatched.
        if (!impl_->present || !device_->connected()) {
            ++counters.device_gone;
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        port_request r{*impl_, *device_, urb, counters, done};
        const outcome result = r.dispatch(request, bus_.frames_, bus_.options_);
        urb->UrbHeader.Status = result.usbd;
        status = result.status;
        // With deferral on, any non-transfer URB that finished inline is held back. Its URB status
        // is already written, and its real NTSTATUS is kept in `deferred_status`, while the caller
        // is told PENDING. URBs already pending are not deferred a second time.
        if (status != STATUS_PENDING && impl_->defer_control && !is_transfer(urb->UrbHeader.Function)) {
            auto t = std::make_unique<usb_transfer>();
            t->urb = urb;
            t->request = request;
            t->due_frame = bus_.frames_;
            t->deferred_status = status;
            impl_->deferred.push_back(std::move(t));
            status = STATUS_PENDING;
        }
    }
    // Completions gathered under the lock (cancelled pipes and the like) are delivered only after
    // it is released.
    bus_.deliver(done);
    return status;
}

void usb_port::cancel(platform::usb_request request)
{
    completion_list done;
    {
        std::lock_guard guard(bus_.lock_);
        for (auto &[handle, pipe] : impl_->pipes) {
            // Only queued pipe transfers are searched. At most one matching transfer is removed
            // per pipe, because the loop breaks right after erasing, so the iterator is never used
            // after `erase`.
            for (auto it = pipe->queue.begin(); it != pipe->queue.end(); ++it) {
                if ((*it)->request == request) {
                    (*it)->urb->UrbHeader.Status = USBD_STATUS_CANCELED;
                    done.emplace_back(request, STATUS_CANCELLED);
                    pipe->queue.erase(it);
                    // When the last transfer leaves a pipe, `has_next` is cleared, as a reset
                    // does.
                    if (pipe->queue.empty()) {
                        pipe->has_next = false;
                    }
                    break;
                }
            }
        }
        // This counts every transfer this call cancelled. An unknown request cancels nothing and
        // delivers nothing.
        bus_.counters_.cancelled += done.size();
    }
    bus_.deliver(done);
}

ULONG usb_port::current_frame() const { return bus_.current_frame(); }

bool usb_port::is_high_speed() const { return impl_->high_speed; }

bool usb_port::is_connected() const
{
    std::lock_guard guard(bus_.lock_);
    return impl_->present && device_->connected();
}

bool usb_port::completes_inline(USHORT function) const
{
    std::lock_guard guard(bus_.lock_);
    // This has to agree with `submit`: inline completion happens only for non-transfer functions
    // while deferral is off.
    return !is_transfer(function) && !impl_->defer_control;
}

NTSTATUS usb_port::restore_after_power_loss()
{
    completion_list done;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard guard(bus_.lock_);
        if (!impl_->present || !device_->connected()) {
            return STATUS_SUCCESS;
        }
        // The configuration value and each interface's alternate are saved before `power_loss`, so
        // they can be re-applied afterwards. `std::map` replays the interfaces in ascending number
        // order.
        const std::uint8_t configuration = device_->configuration_value();
        std::map<std::uint8_t, std::uint8_t> selected;
        for (const interface_info &info : device_->interfaces()) {
            selected[info.number] = device_->current_alternate(info.number);
        }
        // Every outstanding request fails before the device loses power.
        fail_all_requests(*impl_, USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL, done);
        device_->power_loss();
        // These are the hub's requests, not the driver's: they bypass the faults injected into
        // the driver's. A device that still refuses one failed its reset on resume; it is not
        // what its driver's handles describe, so the status goes back to fail the D0.
        if (impl_->configuration != nullptr && configuration != 0) {
            // Restoration runs only if the driver holds a configuration handle and the device had
            // a nonzero configuration. After the first refusal no further SET_INTERFACE is sent,
            // and DEVICE_NOT_READY is returned.
            if (device_->handle_hub_control({0x00, USB_REQUEST_SET_CONFIGURATION, configuration, 0, 0}, {}).stall) {
                status = STATUS_DEVICE_NOT_READY;
            }
            for (const auto &[number, alternate] : selected) {
                if (NT_SUCCESS(status) && alternate != 0 &&
                    device_->handle_hub_control({0x01, USB_REQUEST_SET_INTERFACE, alternate, number, 0}, {}).stall) {
                    status = STATUS_DEVICE_NOT_READY;
                }
            }
        }
    }
    bus_.deliver(done);
    return status;
}

void usb_port::fail_transfers(std::uint8_t address, int count)
{
    std::lock_guard guard(bus_.lock_);
    // This sets the number of transfers to fail on one endpoint address. It replaces any earlier
    // count for that address.
    impl_->fail_transfers[address] = count;
}

int usb_port::transfers_to_fail() const
{
    std::lock_guard guard(bus_.lock_);
    int left = 0;
    // Only positive counts are added, so a negative count for one address cannot hide pending
    // failures on another.
    for (const auto &[address, count] : impl_->fail_transfers) {
        left += count > 0 ? count : 0;
    }
    return left;
}

void usb_port::fail_select_configuration(int count)
{
    std::lock_guard guard(bus_.lock_);
    // The count replaces what was left over. `select_configuration` uses up one per failed call,
    // and 0 turns the fault off.
    impl_->fail_select_configuration = count;
}

void usb_port::fail_select_interface(int count)
{
    std::lock_guard guard(bus_.lock_);
    impl_->fail_select_interface = count;
}

void usb_port::refuse_reset_while_pending(bool refuse)
{
    std::lock_guard guard(bus_.lock_);
    // This applies to the reset and clear-stall pipe requests; abort is not affected.
    impl_->refuse_reset_while_pending = refuse;
}

void usb_port::defer_control_requests(bool defer)
{
    std::lock_guard guard(bus_.lock_);
    // This changes only URBs submitted afterwards. URBs already deferred stay queued.
    impl_->defer_control = defer;
}

} // namespace sim
