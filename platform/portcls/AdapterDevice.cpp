// The adapter driver side of portcls: driver initialisation, the adapter device (its reserved
// extension area and attachment), Plug and Play and power requests, adapter power management
// registration and the top-level request dispatch.
#include <map>
#include "portcls_internal.h"
#include <platform/machine_state.h>
#include <platform/pnp.h>
#include <platform/verifier.h>

namespace platform {
namespace {

// g_devices_lock guards only the g_devices map; the lists inside each pc_device are guarded
// separately by that device's own lock.
std::mutex g_devices_lock;
// Maps each functional device object created by PcAddAdapterDevice to its pc_device. The entry is
// added once attachment succeeds and erased on IRP_MN_REMOVE_DEVICE, so a null lookup means the
// device was never added or has already been removed.
std::map<PDEVICE_OBJECT, pc_device *> g_devices;

// The resource list handed to StartDevice: a USB adapter has no hardware resources.
class pc_resource_list final : public IResourceList {
public:
    // Answers only IUnknown and IResourceList, each time with this same object and one more
    // reference; any other interface clears *ppv and fails.
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IResourceList)) {
            *ppv = static_cast<IResourceList *>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The count starts at 1 for the creator, so the creator's one Release frees the list unless
    // StartDevice kept a reference of its own.
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // Works from the value the atomic decrement returned, never rereading m_refs, because the
        // object may already be deleted when the count is returned.
        LONG refs = --m_refs;
        if (refs == 0) {
            delete this;
        }
        return (ULONG)refs;
    }
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }

private:
    // The destructor is private, so the list can only be freed through Release and cannot live on
    // the stack.
    ~pc_resource_list() = default;
    std::atomic<LONG> m_refs{1};
};

void pc_forget_device(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(g_devices_lock);
    g_devices.erase(device);
}

// Returns the status it stored so dispatch routines can return it directly; the IRP must not be
// touched after IoCompleteRequest.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// With no lower device the IRP is completed with whatever status is already in IoStatus.Status,
// which is why callers set STATUS_SUCCESS before calling forward.
NTSTATUS forward(pc_device *dev, PIRP irp)
{
    if (dev->lower == nullptr) {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(dev->lower, irp);
}

// Signals only when the lower driver returned pending, the only case in which forward_and_wait
// waits. STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP comes back to the caller,
// who must complete it.
NTSTATUS on_forward_done(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits until the lower driver has completed it; the request is
// the caller's again afterwards. PASSIVE_LEVEL.
NTSTATUS forward_and_wait(pc_device *dev, PIRP irp)
{
    if (dev->lower == nullptr) {
        return STATUS_SUCCESS;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The location is copied, not skipped, because a completion routine is about to be set on the
    // next location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, on_forward_done, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(dev->lower, irp);
    // A non-pending status is already final; after a pending return the final status is read from
    // IoStatus once the event fires.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// Signals unconditionally because query_lower_capabilities always waits on the event; the halted
// IRP is then freed by that caller.
NTSTATUS on_query_done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// IRP_MN_QUERY_CAPABILITIES to the lower device, as the PnP manager builds it. PASSIVE_LEVEL.
NTSTATUS query_lower_capabilities(pc_device *dev, PDEVICE_CAPABILITIES capabilities)
{
    if (dev->lower == nullptr) {
        return STATUS_SUCCESS;
    }
    // The IRP is sized for the lower stack only and this driver has no location in it, so the
    // request is written straight into the next location.
    PIRP irp = IoAllocateIrp(dev->lower->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A lower driver that ignores the query leaves STATUS_NOT_SUPPORTED in place, so the caller
    // sees a failure and records nothing.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = capabilities;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, on_query_done, &done, TRUE, TRUE, TRUE);
    // The result of IoCallDriver is not needed: the completion routine always signals, and the
    // final status is read from IoStatus afterwards.
    IoCallDriver(dev->lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// The stack's capabilities as the PnP manager keeps them.
void record_capabilities(pc_device *dev, const DEVICE_CAPABILITIES &capabilities)
{
    // The device node is looked up and written under the PnP lock; a PDO without a node records
    // nothing.
    pnp_lock();
    if (device_node *node = pnp_node_of(dev->pdo)) {
        node->surprise_removal_ok = capabilities.SurpriseRemovalOK != 0;
    }
    pnp_unlock();
}

// After a start the PnP manager asks the stack for its capabilities again; the port class
// answers with the lower device's, amended by the adapter's power object. The stand-in asks at
// the end of a successful start.
void query_capabilities_after_start(pc_device *dev)
{
    // Size and Version are filled in, and Address and UINumber are preset to MAXULONG, before the
    // lower drivers fill in what they know.
    DEVICE_CAPABILITIES capabilities = {};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    capabilities.Address = MAXULONG;
    capabilities.UINumber = MAXULONG;
    NTSTATUS status = query_lower_capabilities(dev, &capabilities);
    // The adapter's power object amends the capabilities only after the lower query succeeded; a
    // failure from either one leaves the recorded capabilities unchanged.
    if (NT_SUCCESS(status) && dev->power != nullptr) {
        status = dev->power->QueryDeviceCapabilities(&capabilities);
    }
    if (NT_SUCCESS(status)) {
        record_capabilities(dev, capabilities);
    }
}

// Subdevices are unregistered first. The port list is then emptied under dev->lock, and each port
// is told only once the lock is released, so a port can call pc_device_remove_port (which takes
// dev->lock) without blocking; that call then finds nothing to erase.
void remove_device(pc_device *dev)
{
    pc_unregister_all_subdevices(dev);
    std::vector<pc_port *> ports;
    {
        std::lock_guard<std::mutex> guard(dev->lock);
        ports.swap(dev->ports);
    }
    for (pc_port *port : ports) {
        port->subdevice_withdrawn();
    }
    // Drops the reference taken at registration; later power requests find no power object and
    // skip the adapter.
    if (dev->power != nullptr) {
        dev->power->Release();
        dev->power = nullptr;
    }
    // Once removed is set, set_system_power stops requesting device power IRPs for this device.
    dev->removed = true;
}

NTSTATUS dispatch_pnp(pc_device *dev, PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // Starting runs bottom-up: the lower drivers must finish their start before the adapter's
        // StartDevice uses the hardware.
        status = forward_and_wait(dev, irp);
        if (NT_SUCCESS(status)) {
            // Each start gets a fresh list; the Release right after StartDevice drops the
            // creator's reference.
            pc_resource_list *resources = new pc_resource_list();
            status = dev->start_device(device, irp, resources);
            resources->Release();
            // A failed start leaves started false, so system power changes send no device power
            // requests.
            dev->started = NT_SUCCESS(status);
        }
        if (NT_SUCCESS(status)) {
            query_capabilities_after_start(dev);
        }
        return complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_CAPABILITIES:
        status = forward_and_wait(dev, irp);
        if (NT_SUCCESS(status) && dev->power != nullptr) {
            // The adapter may amend the capabilities the lower drivers filled in before they are
            // recorded and returned upwards.
            status = dev->power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
        }
        if (NT_SUCCESS(status) && stack->Parameters.DeviceCapabilities.Capabilities != nullptr) {
            record_capabilities(dev, *stack->Parameters.DeviceCapabilities.Capabilities);
        }
        return complete(irp, status, irp->IoStatus.Information);
    case IRP_MN_SURPRISE_REMOVAL:
        // The subdevices leave at once; their filters and pins stay usable until closed.
        pc_unregister_all_subdevices(dev);
        // The status is marked as success before forwarding, as the PnP rules require of a driver
        // that handles this request.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return forward(dev, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // Teardown runs before the request goes down. Afterwards the FDO leaves the map, is
        // detached and is freed along with its pc_device, so neither dev nor device may be used
        // after these steps.
        remove_device(dev);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = dev->lower;
        status = forward(dev, irp);
        // Once the entry is erased, PcDispatchIrp finds no pc_device for this object and still
        // passes cleanup and close on for handles that remain open.
        pc_forget_device(device);
        if (lower != nullptr) {
            IoDetachDevice(lower);
        }
        delete dev;
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        // An adapter that has not opted in to resource rebalance keeps its resources: the
        // query fails, and the PnP manager cancels the stop instead of restarting the adapter
        // over subdevices that are still registered.
        return complete(irp, STATUS_NOT_SUPPORTED);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return forward(dev, irp);
    // Other minor codes go down untouched, keeping whatever status is already set.
    default:
        return forward(dev, irp);
    }
}

// Device power changes reach the adapter's power object first, then every subdevice's
// miniport that listens (IPowerNotify).
void notify_power_change(pc_device *dev, POWER_STATE state)
{
    if (dev->power != nullptr) {
        dev->power->PowerChangeState(state);
    }
    std::vector<IUnknown *> ports;
    {
        std::lock_guard<std::mutex> guard(dev->lock);
        // References are taken under the lock and the calls are made after it is released, so a
        // port stays alive even if its subdevice is unregistered meanwhile, and a notified
        // miniport cannot block on dev->lock.
        for (pc_subdevice *sub : dev->subdevices) {
            sub->port_unknown->AddRef();
            ports.push_back(sub->port_unknown);
        }
    }
    for (IUnknown *unknown : ports) {
        pc_port *port = nullptr;
        // Only ports that answer IID_pc_port and have a miniport are considered; miniports without
        // IPowerNotify are skipped.
        if (NT_SUCCESS(unknown->QueryInterface(IID_pc_port, reinterpret_cast<void **>(&port))) &&
            port->miniport() != nullptr) {
            IPowerNotify *notify = nullptr;
            if (NT_SUCCESS(port->miniport()->QueryInterface(IID_IPowerNotify, reinterpret_cast<void **>(&notify)))) {
                notify->PowerChangeNotify(state);
                notify->Release();
            }
        }
        unknown->Release();
    }
    // The state is recorded after every listener has heard it; dispatch_power compares later
    // requests with this value.
    dev->power_state = state.DeviceState;
}

// Device power IRPs. Powering down, the adapter and its miniports hear the change before the
// request goes down; powering up, they hear it once the lower drivers have completed it, when
// the hardware answers again. PASSIVE_LEVEL (the device is power pageable).
VOID on_device_power_done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// A system set-power request. As the stack's power policy owner the port driver follows each
// system state with the device state it maps to (D0 for working, D3 for every sleeping
// state): the system request goes down first, then the device request goes through the whole
// stack, and the system request completes after it. PASSIVE_LEVEL.
NTSTATUS set_system_power(pc_device *dev, PIRP irp)
{
    const SYSTEM_POWER_STATE system = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
    NTSTATUS status = forward_and_wait(dev, irp);
    POWER_STATE state;
    // PowerSystemWorking maps to D0, and every other system state maps to D3. For example, a
    // resume to working while power_state is D3 requests D0.
    state.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    // No device request is sent if the system request failed, the adapter never started or was
    // removed, or the device is already in the target state.
    if (NT_SUCCESS(status) && dev->started && !dev->removed && state.DeviceState != dev->power_state) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The new device request starts at the top of the PDO's stack and comes back through
        // dispatch_power as a device set-power. Waiting keeps the system request open until it
        // finishes.
        if (PoRequestPowerIrp(dev->pdo, IRP_MN_SET_POWER, state, on_device_power_done, &done, nullptr) ==
            STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    // PoStartNextPowerIrp lets the power manager send the next power IRP; every path in this file
    // calls it before completing or forwarding a power IRP.
    PoStartNextPowerIrp(irp);
    return complete(irp, status, irp->IoStatus.Information);
}

NTSTATUS dispatch_power(pc_device *dev, PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool device_state = stack->Parameters.Power.Type == DevicePowerState;
    if (stack->MinorFunction == IRP_MN_SET_POWER && !device_state) {
        return set_system_power(dev, irp);
    }
    // The adapter can refuse a device power query, which is then completed here and never goes
    // down. System queries, or devices with no power object, pass straight on.
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && device_state && dev->power != nullptr) {
        NTSTATUS status = dev->power->QueryPowerChangeState(stack->Parameters.Power.State);
        if (!NT_SUCCESS(status)) {
            PoStartNextPowerIrp(irp);
            return complete(irp, status);
        }
    }
    const POWER_STATE state = stack->Parameters.Power.State;
    // change is true only for a set-power to a device state different from power_state; a set to
    // the current state just goes down.
    const bool change = stack->MinorFunction == IRP_MN_SET_POWER && device_state && state.DeviceState != dev->power_state;
    // When powering up, the lower drivers finish first so the hardware responds before listeners
    // are told; a failure leaves power_state unchanged.
    if (change && state.DeviceState == PowerDeviceD0) {
        NTSTATUS status = forward_and_wait(dev, irp);
        if (NT_SUCCESS(status)) {
            notify_power_change(dev, state);
            PoSetPowerState(device, DevicePowerState, state);
        }
        PoStartNextPowerIrp(irp);
        return complete(irp, status, irp->IoStatus.Information);
    }
    // When powering down, listeners are told and the state is recorded while the lower drivers
    // still keep the hardware powered.
    if (change) {
        notify_power_change(dev, state);
        PoSetPowerState(device, DevicePowerState, state);
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return forward(dev, irp);
}

// Nothing is freed at unload: g_devices is emptied only by device removal and by portcls_boot.
void portcls_unload(PDRIVER_OBJECT) {}

// Only the map entries are dropped; any pc_device objects they point to are not freed here.
void portcls_boot()
{
    std::lock_guard<std::mutex> guard(g_devices_lock);
    g_devices.clear();
}

machine_hooks g_hooks("portcls", portcls_boot, nullptr);

} // namespace

// The pointer is used after the lock is released; it stays valid until IRP_MN_REMOVE_DEVICE
// deletes the pc_device.
pc_device *pc_device_of(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(g_devices_lock);
    auto it = g_devices.find(device);
    return it == g_devices.end() ? nullptr : it->second;
}

// A device object with no pc_device is silently ignored.
void pc_device_add_port(PDEVICE_OBJECT device, pc_port *port)
{
    if (pc_device *dev = pc_device_of(device)) {
        std::lock_guard<std::mutex> guard(dev->lock);
        dev->ports.push_back(port);
    }
}

void pc_device_remove_port(PDEVICE_OBJECT device, pc_port *port)
{
    if (pc_device *dev = pc_device_of(device)) {
        std::lock_guard<std::mutex> guard(dev->lock);
        // std::erase removes every copy of the port, so a port that was added twice is removed
        // entirely.
        std::erase(dev->ports, port);
    }
}

NTSTATUS ks_dispatch_create(pc_device *dev, PIRP irp);
NTSTATUS ks_dispatch_close(PIRP irp);
NTSTATUS ks_dispatch_device_control(PIRP irp);
NTSTATUS ks_dispatch_cleanup(PIRP irp);

} // namespace platform

using namespace platform;

extern "C" NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                              PDRIVER_ADD_DEVICE AddDevice)
{
    verifier_check_irql(PASSIVE_LEVEL, "PcInitializeAdapterDriver");
    if (DriverObject == nullptr || AddDevice == nullptr || DriverObject->DriverExtension == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UNREFERENCED_PARAMETER(RegistryPathName);
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // Every major function goes to PcDispatchIrp, which sorts the requests itself.
    for (PDRIVER_DISPATCH &dispatch : DriverObject->MajorFunction) {
        dispatch = PcDispatchIrp;
    }
    DriverObject->DriverUnload = portcls_unload;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                       PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    verifier_check_irql(PASSIVE_LEVEL, "PcAddAdapterDevice");
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr || MaxObjects == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Zero requests the minimum size, and any other value below the minimum is rejected. For
    // example, 0 becomes PORT_CLASS_DEVICE_EXTENSION_SIZE.
    if (DeviceExtensionSize == 0) {
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    }
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The start of the device extension holds the pc_device pointer; the rest of the extension
    // belongs to the adapter.
    pc_device *dev = new pc_device();
    dev->magic = pc_device_magic;
    dev->device = fdo;
    dev->pdo = PhysicalDeviceObject;
    dev->start_device = StartDevice;
    dev->max_subdevices = MaxObjects;
    *static_cast<pc_device **>(fdo->DeviceExtension) = dev;

    // If attaching fails, dev has not yet entered the map, so deleting it and the FDO leaves
    // nothing behind.
    dev->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (dev->lower == nullptr) {
        delete dev;
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    {
        std::lock_guard<std::mutex> guard(g_devices_lock);
        g_devices[fdo] = dev;
    }
    // DO_POWER_PAGABLE makes power IRPs arrive at PASSIVE_LEVEL, which the waits in the power
    // paths need; clearing DO_DEVICE_INITIALIZING last lets I/O reach the device.
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // The device is found through the map rather than the extension, so a removed device yields
    // null.
    pc_device *dev = pc_device_of(DeviceObject);
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    // A filter or pin still open when its device was removed is cleaned up and freed on close.
    if (dev == nullptr && major == IRP_MJ_CLEANUP) {
        return ks_dispatch_cleanup(Irp);
    }
    if (dev == nullptr && major == IRP_MJ_CLOSE) {
        return ks_dispatch_close(Irp);
    }
    if (dev == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return dispatch_pnp(dev, DeviceObject, Irp);
    case IRP_MJ_POWER:
        return dispatch_power(dev, DeviceObject, Irp);
    case IRP_MJ_CREATE:
        return ks_dispatch_create(dev, Irp);
    case IRP_MJ_CLOSE:
        return ks_dispatch_close(Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return ks_dispatch_device_control(Irp);
    case IRP_MJ_CLEANUP:
        return ks_dispatch_cleanup(Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        // System control requests pass down unchanged.
        return forward(dev, Irp);
    default:
        return complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

extern "C" NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    // The IoStatus.Information already in the IRP is kept, and only the status is replaced.
    return complete(Irp, Status, Irp->IoStatus.Information);
}

extern "C" NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1)
{
    verifier_check_irql(PASSIVE_LEVEL, "PcRegisterAdapterPowerManagement");
    // pvContext1 is treated as the adapter's device object; an unknown object fails the call.
    pc_device *dev = pc_device_of(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (Unknown == nullptr || dev == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IAdapterPowerManagement *power = nullptr;
    // The reference added by QueryInterface is held until it is replaced, unregistered or released
    // at removal.
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void **>(&power));
    if (!NT_SUCCESS(status) || power == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (dev->power != nullptr) {
        dev->power->Release();
    }
    dev->power = power;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject)
{
    pc_device *dev = pc_device_of(DeviceObject);
    if (dev == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A second call finds no power object and still succeeds.
    if (dev->power != nullptr) {
        dev->power->Release();
        dev->power = nullptr;
    }
    return STATUS_SUCCESS;
}
