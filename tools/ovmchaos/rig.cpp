// The scenario's machine and the PnP and power events on its devices.
#include "rig.h"
#include <wdm.h>
#include <ks.h>
#include <ksmedia.h>
#include <windows.h>
#include <platform/clock.h>
#include <platform/pnp.h>
#include <platform/pool.h>
#include <platform/process.h>
#include <platform/registry.h>
#include <platform/user_io.h>
#include <platform/window_station.h>
#include <sim/package_drivers.h>
#include <sim/uac_descriptors.h>
#include <sim/usb_host_controller.h>
#include "chaos_log.h"
#include "package_install.h"
#include "panel_companion.h"
#include "watchdog.h"

namespace ovmchaos {

namespace {

const char *actor = "pnp";

// Each window's thread gets this long to answer a power broadcast; a host's window has no
// message loop and is skipped.
constexpr ULONG broadcast_timeout_ms = 200;

std::string status_hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
    return text;
}

std::shared_ptr<sim::audio_device> make_device(stack_kind stack, int id)
{
    sim::audio_device_options options;
    options.capture = sim::capture_source::loopback;
    std::u16string serial = stack == stack_kind::async ? u"OVMC00" : u"OVMS00";
    serial += (char16_t)(u'0' + id / 10 % 10);
    serial += (char16_t)(u'0' + id % 10);
    if (stack == stack_kind::async) {
        sim::uac2_options descriptors;
        descriptors.serial = serial;
        return std::make_shared<sim::audio_device>(sim::build_uac2_device(descriptors), options);
    }
    sim::uac2_options descriptors = sim::standard_uac2_options(1);
    descriptors.serial = serial;
    return std::make_shared<sim::audio_device>(sim::build_uac2_device(descriptors), options);
}

const char *module_of(stack_kind stack) { return stack == stack_kind::async ? "ovmlsaau" : "ovmlsau"; }

std::wstring filter_path(DEVICE_OBJECT *pdo)
{
    for (const platform::device_interface &entry : platform::pnp_interfaces(KSCATEGORY_AUDIO, true)) {
        if (entry.pdo == pdo) {
            return entry.user_path;
        }
    }
    return {};
}

void set_node_started(DEVICE_OBJECT *pdo, bool started)
{
    platform::pnp_lock();
    if (platform::device_node *node = platform::pnp_node_of(pdo)) {
        node->started = started;
    }
    platform::pnp_unlock();
}

NTSTATUS on_power_done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct process_view_32 {
    process_view_32()
    {
        platform::registry_set_process_view(platform::process_current(), platform::registry_view::wow64_32);
    }
    ~process_view_32()
    {
        platform::registry_set_process_view(platform::process_current(), platform::registry_view::native);
    }
};

} // namespace

const char *stack_name(stack_kind stack) { return stack == stack_kind::async ? "async" : "standard"; }

rig::rig(bool paced)
{
    if (paced) {
        m_paced = std::make_unique<sim::paced_clock>(platform::ticks_per_ms, &m_machine);
    }
}

rig::~rig()
{
    for (auto &s : m_slots) {
        s->endpoints.reset();
    }
    m_paced.reset();
}

bool rig::install()
{
    chaos_log &log = chaos_log::get();
    sim::install_package_drivers(m_machine);
    const ovmrun::registration_outcome async = ovmrun::register_asio_driver();
    if (!async.ok) {
        log.broke("setup: the asynchronous ASIO driver did not register: %s", async.detail.c_str());
        return false;
    }
    {
        const process_view_32 view;
        const ovmrun::registration_outcome standard = ovmrun::register_standard_asio_driver();
        if (!standard.ok) {
            log.broke("setup: the standard ASIO driver did not register: %s", standard.detail.c_str());
            return false;
        }
    }
    if (!ovmrun::store_settings(48000, 7) || !ovmrun::store_standard_settings(48000, 512) ||
        !ovmrun::install_control_panel()) {
        log.broke("setup: the settings or the control panel's setup key could not be written");
        return false;
    }
    log.note("installed the package: both kernel drivers, both ASIO drivers, the control panel");
    return true;
}

int rig::add_slot(stack_kind stack)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto s = std::make_unique<device_slot>();
    s->id = (int)m_slots.size();
    s->stack = stack;
    m_slots.push_back(std::move(s));
    return (int)m_slots.size() - 1;
}

size_t rig::slot_count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_slots.size();
}

device_slot *rig::slot(int id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return id >= 0 && id < (int)m_slots.size() ? m_slots[id].get() : nullptr;
}

stack_kind rig::slot_stack(int id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_slots[id]->stack;
}

bool rig::slot_present(int id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_slots[id]->present;
}

bool rig::slot_started(int id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_slots[id]->started;
}

std::vector<device_view> rig::started_devices(stack_kind stack) const
{
    std::vector<std::pair<int, DEVICE_OBJECT *>> started;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto &s : m_slots) {
            if (s->stack == stack && s->started && !s->asleep) {
                started.emplace_back(s->id, s->pdo);
            }
        }
    }
    // The asynchronous driver names its filter after the device's rate, so the path is looked
    // up as it is now.
    std::vector<device_view> out;
    for (const auto &[id, pdo] : started) {
        const std::wstring path = filter_path(pdo);
        if (!path.empty()) {
            out.push_back({id, path});
        }
    }
    return out;
}

bool rig::any_asleep() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto &s : m_slots) {
        if (s->asleep) {
            return true;
        }
    }
    return false;
}

bool rig::stack_up_since(stack_kind stack, int64_t t, int64_t started_by) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto &s : m_slots) {
        if (s->stack == stack && s->started && !s->asleep && s->started_at != 0 && s->started_at <= started_by &&
            s->up_at != 0 && s->up_at <= t && s->down_at <= s->up_at) {
            return true;
        }
    }
    return false;
}

void rig::endpoints_up(device_slot &s)
{
    if (s.stack != stack_kind::standard && s.started) {
        std::lock_guard<std::mutex> guard(m_lock);
        s.up_at = platform::clock_now();
    }
    if (s.stack != stack_kind::standard || !s.started || s.endpoints != nullptr || s.wave_path.empty()) {
        return;
    }
    std::unique_ptr<sim::ks_endpoint_pair> endpoints;
    NTSTATUS status;
    {
        const call_guard call(actor, "audio engine: endpoints of device " + std::to_string(s.id) + " come");
        status = sim::ks_endpoint_pair::create(s.wave_path, &endpoints);
    }
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(m_lock);
        s.endpoints = std::move(endpoints);
        s.up_at = platform::clock_now();
    } else {
        chaos_log::get().note("device %d: the audio engine could not open its filter (%s)", s.id,
                              status_hex(status).c_str());
    }
}

void rig::endpoints_down(device_slot &s)
{
    std::unique_ptr<sim::ks_endpoint_pair> endpoints;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        endpoints = std::move(s.endpoints);
        s.down_at = platform::clock_now();
    }
    if (endpoints != nullptr) {
        const call_guard call(actor, "audio engine: endpoints of device " + std::to_string(s.id) + " go");
        endpoints.reset();
    }
}

void rig::arrive(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || s->present) {
        return;
    }
    auto device = make_device(s->stack, id);
    DEVICE_OBJECT *pdo = nullptr;
    NTSTATUS status;
    {
        const call_guard call(actor, "arrival of device " + std::to_string(id));
        status = m_machine.attach(device, &pdo);
    }
    bool started = false;
    platform::pnp_lock();
    if (const platform::device_node *node = platform::pnp_node_of(pdo)) {
        started = node->started;
    }
    platform::pnp_unlock();
    const std::wstring path = started ? filter_path(pdo) : std::wstring();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        s->device = device;
        s->pdo = pdo;
        s->present = pdo != nullptr;
        s->started = NT_SUCCESS(status) && started;
        s->started_at = s->started ? platform::clock_now() : 0;
        s->asleep = false;
        s->wave_path = path;
    }
    chaos_log::get().note("device %d (%s) arrived: %s, %s", id, stack_name(s->stack), status_hex(status).c_str(),
                          started ? "started" : "not started");
    endpoints_up(*s);
}

void rig::detach_all()
{
    // The devices leave while the clock still paces the bus (a removal may wait on it); the
    // pacing then ends (the clock runs on in real time) before the machine frees the bus,
    // which the paced clock's thread steps.
    std::vector<DEVICE_OBJECT *> pdos;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto &s : m_slots) {
            if (s->pdo != nullptr) {
                pdos.push_back(s->pdo);
            }
        }
    }
    for (auto it = pdos.rbegin(); it != pdos.rend(); ++it) {
        m_machine.detach(*it);
    }
    m_paced.reset();
    m_machine.detach_all();
}

void rig::surprise_remove(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->present) {
        return;
    }
    DEVICE_OBJECT *pdo = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        pdo = s->pdo;
        s->down_at = platform::clock_now();
        s->present = false;
        s->started = false;
        s->asleep = false;
        s->wave_path.clear();
    }
    NTSTATUS status;
    {
        const call_guard call(actor, "surprise removal of device " + std::to_string(id));
        status = m_machine.detach(pdo);
    }
    endpoints_down(*s);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        s->pdo = nullptr;
        s->device.reset();
    }
    chaos_log::get().note("device %d surprise-removed: %s", id, status_hex(status).c_str());
}

void rig::remove_stack(device_slot &s)
{
    NTSTATUS status;
    {
        const call_guard call(actor, "remove of device " + std::to_string(s.id));
        status = m_machine.send_pnp(s.pdo, IRP_MN_REMOVE_DEVICE);
    }
    set_node_started(s.pdo, false);
    std::lock_guard<std::mutex> guard(m_lock);
    s.started = false;
    s.wave_path.clear();
    (void)status;
}

NTSTATUS rig::query_remove(device_slot &s)
{
    NTSTATUS status;
    {
        const call_guard call(actor, "query-remove of device " + std::to_string(s.id));
        status = m_machine.send_pnp(s.pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    }
    // The PnP manager removes no device that still has handles open: it vetoes the removal
    // and cancels it.
    const ULONG open = NT_SUCCESS(status) ? platform::user_io_open_count(s.pdo) : 0;
    if (open != 0) {
        chaos_log::get().note("device %d: the removal is vetoed, %u handles are open", s.id, (unsigned)open);
        status = STATUS_DEVICE_BUSY;
    }
    return status;
}

void rig::orderly_remove(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->present) {
        return;
    }
    if (!s->started) {
        surprise_remove(id);
        return;
    }
    endpoints_down(*s);
    const NTSTATUS status = query_remove(*s);
    if (!NT_SUCCESS(status)) {
        {
            const call_guard call(actor, "cancel-remove of device " + std::to_string(id));
            m_machine.send_pnp(s->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        }
        chaos_log::get().note("device %d refused the query-remove (%s); cancelled", id, status_hex(status).c_str());
        endpoints_up(*s);
        return;
    }
    remove_stack(*s);
    chaos_log::get().note("device %d removed after its query-remove; it leaves the bus", id);
    surprise_remove(id);
}

void rig::query_remove_cancel(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->started) {
        return;
    }
    endpoints_down(*s);
    const NTSTATUS status = query_remove(*s);
    NTSTATUS cancelled;
    {
        const call_guard call(actor, "cancel-remove of device " + std::to_string(id));
        cancelled = m_machine.send_pnp(s->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
    }
    chaos_log::get().note("device %d query-remove %s, cancel-remove %s", id, status_hex(status).c_str(),
                          status_hex(cancelled).c_str());
    endpoints_up(*s);
}

void rig::stop_start(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->started) {
        return;
    }
    endpoints_down(*s);
    NTSTATUS status;
    {
        const call_guard call(actor, "query-stop of device " + std::to_string(id));
        status = m_machine.send_pnp(s->pdo, IRP_MN_QUERY_STOP_DEVICE);
    }
    if (!NT_SUCCESS(status)) {
        const call_guard call(actor, "cancel-stop of device " + std::to_string(id));
        m_machine.send_pnp(s->pdo, IRP_MN_CANCEL_STOP_DEVICE);
        chaos_log::get().note("device %d refused the query-stop (%s); cancelled", id, status_hex(status).c_str());
        endpoints_up(*s);
        return;
    }
    NTSTATUS stopped, started;
    {
        const call_guard call(actor, "stop of device " + std::to_string(id));
        stopped = m_machine.send_pnp(s->pdo, IRP_MN_STOP_DEVICE);
    }
    {
        const call_guard call(actor, "start after rebalance of device " + std::to_string(id));
        started = m_machine.send_pnp(s->pdo, IRP_MN_START_DEVICE);
    }
    chaos_log::get().note("device %d stopped (%s) and started again (%s) for a rebalance", id,
                          status_hex(stopped).c_str(), status_hex(started).c_str());
    if (!NT_SUCCESS(started)) {
        chaos_log::get().broke("device %d did not start again after a rebalance (%s)", id, status_hex(started).c_str());
        remove_stack(*s);
        return;
    }
    const std::wstring path = filter_path(s->pdo);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        s->wave_path = path;
        s->started_at = platform::clock_now();
    }
    endpoints_up(*s);
}

void rig::disable(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->started) {
        return;
    }
    endpoints_down(*s);
    const NTSTATUS status = query_remove(*s);
    if (!NT_SUCCESS(status)) {
        const call_guard call(actor, "cancel-remove of device " + std::to_string(id));
        m_machine.send_pnp(s->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        chaos_log::get().note("device %d refused to be disabled (%s)", id, status_hex(status).c_str());
        endpoints_up(*s);
        return;
    }
    remove_stack(*s);
    chaos_log::get().note("device %d disabled", id);
}

NTSTATUS rig::start_stack(device_slot &s)
{
    DRIVER_OBJECT *driver = m_machine.driver(module_of(s.stack));
    if (driver == nullptr) {
        const NTSTATUS loaded = m_machine.load_driver(module_of(s.stack), s.stack == stack_kind::async ? L"OVMLSAAU"
                                                                                                      : L"OVMLSAU");
        driver = m_machine.driver(module_of(s.stack));
        if (driver == nullptr) {
            return NT_SUCCESS(loaded) ? STATUS_OBJECT_NAME_NOT_FOUND : loaded;
        }
    }
    NTSTATUS status = driver->DriverExtension->AddDevice(driver, s.pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_machine.send_pnp(s.pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        m_machine.send_pnp(s.pdo, IRP_MN_REMOVE_DEVICE);
        return status;
    }
    set_node_started(s.pdo, true);
    return status;
}

void rig::enable(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->present || s->started) {
        return;
    }
    NTSTATUS status;
    {
        const call_guard call(actor, "enable of device " + std::to_string(id));
        status = start_stack(*s);
    }
    const std::wstring path = NT_SUCCESS(status) ? filter_path(s->pdo) : std::wstring();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        s->started = NT_SUCCESS(status);
        s->started_at = s->started ? platform::clock_now() : 0;
        s->wave_path = path;
    }
    chaos_log::get().note("device %d enabled: %s", id, status_hex(status).c_str());
    endpoints_up(*s);
}

NTSTATUS rig::set_device_power(device_slot &s, int d_state)
{
    const call_guard call(actor, "D" + std::to_string(d_state - 1) + " of device " + std::to_string(s.id));
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(s.pdo);
    PIRP irp = nullptr;
    {
        const platform::pool_injection_pause pause;
        irp = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_SET_POWER;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = (DEVICE_POWER_STATE)d_state;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, on_power_done, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    platform::pnp_lock();
    if (platform::device_node *node = platform::pnp_node_of(s.pdo)) {
        node->device_power_state = (ULONG)d_state;
    }
    platform::pnp_unlock();
    return status;
}

bool rig::powered_down(int64_t *since) const
{
    *since = m_resumed_at;
    return m_powered_down;
}

void rig::power_down(bool hibernate)
{
    m_powered_down = true;
    const char *what = hibernate ? "hibernate" : "sleep";
    {
        const call_guard call(actor, std::string("power broadcast: ") + what, 10000);
        const LONGLONG before = platform::clock_now();
        const ULONG answered = platform::broadcast_power_event(PBT_APMSUSPEND, broadcast_timeout_ms);
        chaos_log::get().note("%u windows answered the suspend broadcast in %lld ms", (unsigned)answered,
                              (long long)((platform::clock_now() - before) / platform::ticks_per_ms));
    }
    std::vector<device_slot *> started;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto &s : m_slots) {
            if (s->started && !s->asleep) {
                started.push_back(s.get());
            }
        }
    }
    for (device_slot *s : started) {
        endpoints_down(*s);
        const LONGLONG before = platform::clock_now();
        const NTSTATUS status = set_device_power(*s, PowerDeviceD3);
        chaos_log::get().note("device %d in D3: %s after %lld ms", s->id, status_hex(status).c_str(),
                              (long long)((platform::clock_now() - before) / platform::ticks_per_ms));
        std::lock_guard<std::mutex> guard(m_lock);
        s->asleep = true;
    }
    chaos_log::get().note("the machine went to %s: %zu devices in D3", what, started.size());
}

void rig::power_up(bool hibernate)
{
    std::vector<device_slot *> asleep;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto &s : m_slots) {
            if (s->asleep) {
                asleep.push_back(s.get());
            }
        }
    }
    for (device_slot *s : asleep) {
        const LONGLONG before = platform::clock_now();
        const NTSTATUS status = set_device_power(*s, PowerDeviceD0);
        chaos_log::get().note("device %d in D0: %s after %lld ms", s->id, status_hex(status).c_str(),
                              (long long)((platform::clock_now() - before) / platform::ticks_per_ms));
        {
            std::lock_guard<std::mutex> guard(m_lock);
            s->asleep = false;
        }
        if (!NT_SUCCESS(status)) {
            chaos_log::get().broke("device %d did not return to D0 (%s)", s->id, status_hex(status).c_str());
        }
        endpoints_up(*s);
    }
    {
        const call_guard call(actor, "power broadcast: resume", 10000);
        platform::broadcast_power_event(PBT_APMRESUMEAUTOMATIC, broadcast_timeout_ms);
    }
    chaos_log::get().note("the machine resumed from %s: %zu devices in D0", hibernate ? "hibernation" : "sleep",
                          asleep.size());
    m_resumed_at = platform::clock_now();
    m_powered_down = false;
}

void rig::fail_transfers(int id, int count)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->present) {
        return;
    }
    sim::usb_port *port = m_machine.port_of(s->pdo);
    if (port == nullptr) {
        return;
    }
    int endpoints = 0;
    for (const sim::interface_info &info : s->device->interfaces()) {
        for (const sim::endpoint_info &ep : info.endpoints) {
            if (ep.type() == sim::endpoint_type::isochronous) {
                port->fail_transfers(ep.address, count);
                ++endpoints;
            }
        }
    }
    chaos_log::get().note("device %d: the next %d transfers of its %d isochronous endpoints fail", id, count, endpoints);
}

void rig::bus_gap(ULONG frames)
{
    m_machine.usb_bus().jump(frames);
    chaos_log::get().note("the bus skips %u frames", (unsigned)frames);
}

void rig::capture_stops(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->present) {
        return;
    }
    s->device->silence_capture(2000);
    chaos_log::get().note("device %d: its capture delivers nothing, without an error, for 2000 packets", id);
}

void rig::control_stall(int id, int count)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->present) {
        return;
    }
    sim::stall_rule rule;
    rule.count = count;
    s->device->add_stall(rule);
    chaos_log::get().note("device %d: its next %d control requests stall", id, count);
}

void rig::rate_stall(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->present) {
        return;
    }
    sim::stall_rule rule;
    rule.bmRequestType = 0x21;
    rule.bRequest = 0x01;   // SET_CUR
    rule.wValue = 0x0100;   // the sampling-frequency control
    rule.count = 2;
    s->device->add_stall(rule);
    chaos_log::get().note("device %d: it answers the next two rate requests with a stall", id);
}

void rig::endpoints_again()
{
    std::vector<device_slot *> bare;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto &s : m_slots) {
            if (s->started && !s->asleep && s->endpoints == nullptr) {
                bare.push_back(s.get());
            }
        }
    }
    for (device_slot *s : bare) {
        endpoints_up(*s);
    }
}

void rig::note_fault()
{
    m_fault_at = platform::clock_now();
}

bool rig::fault_pending_at(int64_t t) const
{
    const int64_t injected = m_fault_at;
    return injected != 0 && injected <= t && m_faults_cleared_at < injected;
}

void rig::clear_faults()
{
    m_faults_cleared_at = platform::clock_now();
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto &s : m_slots) {
        if (s->device != nullptr) {
            s->device->clear_stalls();
            s->device->silence_capture(0);
        }
    }
}

} // namespace ovmchaos
