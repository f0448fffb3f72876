// Plug and Play of USB devices on the simulated machine: the install table, the bus PDO and
// device node of an attached device, driver loading with AddDevice and start, and removal.
#include <sim/machine.h>
#include <sim/usb_host_controller.h>
#include <wdm.h>
#include <platform/pnp.h>
#include <platform/pool.h>
#include <platform/usb_host.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <optional>

namespace sim {

namespace {

// Upper-cases each code unit with towupper. Install-table ids are stored this way and lookups
// compare against the same form, so matching ignores case.
std::wstring upper(std::wstring text)
{
    for (auto &c : text) {
        c = static_cast<WCHAR>(std::towupper(static_cast<wint_t>(c)));
    }
    return text;
}

// Formats up to three numbers into at most 96 characters; a format uses as many of them as it has
// conversions. L"USB\\VID_%04X&PID_%04X" with 0x3A51 and 0x0201 gives USB\VID_3A51&PID_0201.
std::wstring format_id(const wchar_t *format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    wchar_t text[96];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), format, a, b, c);
    return text;
}

// A string descriptor's UTF-16LE text, or empty.
std::wstring read_string(usb_device &device, std::uint8_t index)
{
    // Index 0 stands for no string, so nothing is asked of the device.
    if (index == 0) {
        return {};
    }
    std::uint8_t bytes[255] = {};
    const control_outcome read = device.handle_control(
        {0x80, 0x06, static_cast<std::uint16_t>(0x0300 | index), 0x0409, sizeof(bytes)}, bytes);
    // A stalled request, or a reply shorter than the two-byte header, gives an empty string.
    if (read.stall || read.length < 2) {
        return {};
    }
    // Uses the smaller of the bytes received and the descriptor's own length byte, then reads
    // little-endian pairs after the header. A length of 8 gives 3 characters, and an odd last byte
    // is dropped.
    const std::uint32_t length = std::min<std::uint32_t>(read.length, bytes[0]);
    std::wstring text;
    for (std::uint32_t at = 2; at + 1 < length; at += 2) {
        text.push_back(static_cast<WCHAR>(bytes[at] | bytes[at + 1] << 8));
    }
    return text;
}

struct completion_event {
    KEVENT event;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays valid for the
// sender to read its status and free it.
NTSTATUS pnp_request_done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(&static_cast<completion_event *>(context)->event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

struct machine::usb_state {
    struct installed {
        // Kept upper case by install_driver, because attach compares it against upper(id).
        std::wstring id; // upper case
        std::string module;
        std::wstring service;
    };
    struct attached {
        DEVICE_OBJECT *pdo = nullptr;
        usb_port *port = nullptr;
        std::shared_ptr<usb_device> device;
    };
    std::optional<host_controller_options> options;
    std::unique_ptr<host_controller> bus;
    std::vector<installed> drivers;
    std::vector<attached> devices;
    // Counts attaches from 1 and goes up on every attach, even when a device's own serial number
    // is used.
    ULONG next_instance = 1;
};

void machine::destroy_usb(usb_state *state) { delete state; }

machine::usb_state &machine::usb_state_ref()
{
    if (!usb_) {
        usb_.reset(new usb_state);
    }
    return *usb_;
}

// Entries are appended without checking for duplicates; attach uses the first entry that matches.
void machine::install_driver(const std::wstring &id, const std::string &module, const std::wstring &service)
{
    usb_state_ref().drivers.push_back({upper(id), module, service});
}

void machine::use_usb_bus(const host_controller_options &options)
{
    usb_state_ref().options = options;
}

host_controller &machine::usb_bus()
{
    usb_state &state = usb_state_ref();
    // The bus is built on first use, from the options given to use_usb_bus or from the defaults;
    // options set later do not change a bus that already exists.
    if (!state.bus) {
        state.bus = std::make_unique<host_controller>(state.options.value_or(host_controller_options{}));
    }
    return *state.bus;
}

usb_port *machine::port_of(DEVICE_OBJECT *pdo) const
{
    if (!usb_) {
        return nullptr;
    }
    for (const auto &entry : usb_->devices) {
        if (entry.pdo == pdo) {
            return entry.port;
        }
    }
    return nullptr;
}

// Sends one PnP IRP to the top of the device's stack and waits for it. The status starts as
// STATUS_NOT_SUPPORTED, as PnP requires, so a request no driver handles reports that. The stack
// reference taken here is dropped on every return path.
NTSTATUS machine::send_pnp(DEVICE_OBJECT *pdo, UCHAR minor)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = nullptr;
    {
        // The PnP manager's own request is not the driver allocation a fault injection aims at.
        const platform::pool_injection_pause pause;
        irp = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    completion_event done;
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    IoSetCompletionRoutine(irp, pnp_request_done, &done, TRUE, TRUE, TRUE);
    // When the call did not pend, the completion routine has already run, so there is no need to
    // wait.
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// A working state is only set; any other state is first queried and then set, stopping at the
// first failure. Hibernate, for example, sends a query and then a set, both with
// PowerActionHibernate.
NTSTATUS machine::send_system_power(DEVICE_OBJECT *pdo, ULONG system_state)
{
    const bool working = system_state == PowerSystemWorking;
    NTSTATUS status = STATUS_SUCCESS;
    for (int step = working ? 1 : 0; step < 2; ++step) {
        const UCHAR minor = step == 0 ? IRP_MN_QUERY_POWER : IRP_MN_SET_POWER;
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        PIRP irp = nullptr;
        {
            const platform::pool_injection_pause pause;
            irp = IoAllocateIrp(top->StackSize, FALSE);
        }
        if (irp == nullptr) {
            ObDereferenceObject(top);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        completion_event done;
        KeInitializeEvent(&done.event, NotificationEvent, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_POWER;
        stack->MinorFunction = minor;
        stack->Parameters.Power.Type = SystemPowerState;
        stack->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(system_state);
        stack->Parameters.Power.ShutdownType =
            system_state == PowerSystemHibernate ? PowerActionHibernate : working ? PowerActionNone : PowerActionSleep;
        IoSetCompletionRoutine(irp, pnp_request_done, &done, TRUE, TRUE, TRUE);
        // Power IRPs go through PoCallDriver; the rest of the sequence is the same as in send_pnp.
        if (PoCallDriver(top, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
        }
        status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        ObDereferenceObject(top);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    return status;
}

// Builds the device node from the device's own descriptors, picks a driver from the install table,
// creates the bus PDO, then loads the driver, calls its AddDevice and starts the device. When no
// entry matches, the device stays attached with no function driver, and the call still succeeds.
NTSTATUS machine::attach(std::shared_ptr<usb_device> device, DEVICE_OBJECT **pdo_out)
{
    if (pdo_out != nullptr) {
        *pdo_out = nullptr;
    }
    usb_state &state = usb_state_ref();
    host_controller &bus = usb_bus();

    std::uint8_t descriptor[18] = {};
    // The result is not checked: a device that stalls leaves the descriptor zeroed and shows as
    // VID_0000&PID_0000.
    device->handle_control({0x80, 0x06, 0x0100, 0, sizeof(descriptor)}, descriptor);
    // Little-endian 16-bit fields: bytes 0x51, 0x3A give 0x3A51.
    const unsigned vid = descriptor[8] | descriptor[9] << 8;
    const unsigned pid = descriptor[10] | descriptor[11] << 8;
    const unsigned rev = descriptor[12] | descriptor[13] << 8;
    platform::device_node fields;
    fields.hardware_ids = {format_id(L"USB\\VID_%04X&PID_%04X&REV_%04X", vid, pid, rev),
                           format_id(L"USB\\VID_%04X&PID_%04X", vid, pid)};
    const std::vector<interface_info> interfaces = device->interfaces();
    if (!interfaces.empty()) {
        const interface_info &first = interfaces.front();
        // Built from the first interface only, from the most specific id to the least.
        fields.compatible_ids = {
            format_id(L"USB\\Class_%02X&SubClass_%02X&Prot_%02X", first.interface_class, first.interface_subclass,
                      first.interface_protocol),
            format_id(L"USB\\Class_%02X&SubClass_%02X", first.interface_class, first.interface_subclass),
            format_id(L"USB\\Class_%02X", first.interface_class)};
    }
    std::wstring serial = read_string(*device, descriptor[16]);
    const std::wstring base = format_id(L"USB\\VID_%04X&PID_%04X\\", vid, pid);
    // The device's serial number is used unless it is empty or another node already has that
    // instance id; in that case a generated id ending in the counter is used instead.
    if (serial.empty() || platform::pnp_node_by_instance(base + serial) != nullptr) {
        serial = format_id(L"5&%X&0&%u", 0x1A2B, state.next_instance);
    }
    ++state.next_instance;
    fields.instance_id = base + serial;
    fields.description = read_string(*device, descriptor[15]);
    fields.manufacturer = read_string(*device, descriptor[14]);
    if (fields.description.empty()) {
        fields.description = L"USB Composite Device";
    }
    fields.friendly_name = fields.description;

    const usb_state::installed *driver_entry = nullptr;
    // Hardware ids are searched before compatible ids, each list in order, and for each id the
    // install table in install order; the first match wins and later matches are ignored.
    for (const auto *ids : {&fields.hardware_ids, &fields.compatible_ids}) {
        for (const std::wstring &id : *ids) {
            for (const auto &entry : state.drivers) {
                if (driver_entry == nullptr && entry.id == upper(id)) {
                    driver_entry = &entry;
                }
            }
        }
    }
    if (driver_entry != nullptr) {
        fields.service = driver_entry->service;
    }

    usb_port *port = bus.connect(device);
    DEVICE_OBJECT *pdo = nullptr;
    NTSTATUS status = platform::usb_create_bus_pdo(port, &pdo);
    if (!NT_SUCCESS(status)) {
        // The port is released again so that a failed PDO does not leave a device connected to the
        // bus.
        bus.remove(port);
        return status;
    }
    platform::pnp_create_node(pdo, fields);
    // Recorded before the driver is loaded, so a device whose driver then fails to load or start
    // stays listed, and detach can still remove it.
    state.devices.push_back({pdo, port, device});
    if (pdo_out != nullptr) {
        *pdo_out = pdo;
    }
    if (driver_entry == nullptr) {
        return STATUS_SUCCESS;
    }

    status = load_driver(driver_entry->module, driver_entry->service);
    // A name collision from load_driver counts as success, and the driver is then looked up by
    // module name.
    if (status == STATUS_OBJECT_NAME_COLLISION) {
        status = STATUS_SUCCESS;
    }
    DRIVER_OBJECT *function_driver = driver(driver_entry->module);
    if (!NT_SUCCESS(status) || function_driver == nullptr) {
        return NT_SUCCESS(status) ? STATUS_OBJECT_NAME_NOT_FOUND : status;
    }
    if (function_driver->DriverExtension->AddDevice == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    status = function_driver->DriverExtension->AddDevice(function_driver, pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = send_pnp(pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        // After a failed start, a remove is sent so the driver can let go of the device; the node
        // and the attached entry stay.
        send_pnp(pdo, IRP_MN_REMOVE_DEVICE);
        return status;
    }
    platform::pnp_lock();
    if (platform::device_node *node = platform::pnp_node_of(pdo)) {
        node->started = true;
    }
    platform::pnp_unlock();
    return status;
}

NTSTATUS machine::detach(DEVICE_OBJECT *pdo)
{
    if (!usb_) {
        return STATUS_NO_SUCH_DEVICE;
    }
    auto &devices = usb_->devices;
    auto it = std::find_if(devices.begin(), devices.end(), [&](const auto &entry) { return entry.pdo == pdo; });
    if (it == devices.end()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Copied before it is erased, because the port is still needed after the erase.
    const usb_state::attached entry = *it;
    devices.erase(it);
    usb_->bus->disconnect(entry.port);
    platform::pnp_mark_removed(pdo);
    // The surprise removal goes first; only the status of the final remove is returned.
    send_pnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    const NTSTATUS status = send_pnp(pdo, IRP_MN_REMOVE_DEVICE);
    platform::pnp_lock();
    if (platform::device_node *node = platform::pnp_node_of(pdo)) {
        node->started = false;
    }
    platform::pnp_unlock();
    platform::usb_delete_bus_pdo(pdo);
    usb_->bus->remove(entry.port);
    return status;
}

void machine::detach_all()
{
    if (!usb_) {
        return;
    }
    // Each detach erases the entry it handles, so the loop ends. Afterwards the state is gone,
    // together with the install table and the instance counter.
    while (!usb_->devices.empty()) {
        detach(usb_->devices.back().pdo);
    }
    usb_->bus.reset();
    usb_.reset();
}

} // namespace sim
