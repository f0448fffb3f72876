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
#include <platform/thread.h>
#include <platform/user_io.h>
#include <platform/window_station.h>
#include <sim/package_drivers.h>
#include <sim/uac_descriptors.h>
#include <sim/usb_host_controller.h>
#include <chrono>
#include <thread>
#include "chaos_log.h"
#include "package_install.h"
#include "panel_companion.h"
#include "watchdog.h"

namespace ovmchaos {

namespace {

const char *actor = "pnp";

// How long the last of a device's failed transfers may still be heard after it failed: a
// transfer carries at most a few tens of milliseconds.
constexpr int64_t transfer_span = 64 * platform::ticks_per_ms;

// Each window's thread gets this long to answer a power broadcast; a host's window has no
// message loop and is skipped.
constexpr ULONG broadcast_timeout_ms = 200;
// A broadcast visits the windows one after another, each with its time-out: 5 s holds 25
// windows that never answer, more than a scenario opens.
constexpr uint32_t broadcast_bound_ms = call_bound_ms;

std::string status_hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
    return text;
}

std::wstring serial_of(stack_kind stack, int id)
{
    std::wstring serial = stack == stack_kind::async ? L"OVMC00" : L"OVMS00";
    serial += (wchar_t)(L'0' + id / 10 % 10);
    serial += (wchar_t)(L'0' + id % 10);
    return serial;
}

std::shared_ptr<sim::audio_device> make_device(stack_kind stack, int id)
{
    sim::audio_device_options options;
    options.capture = sim::capture_source::loopback;
    const std::wstring wide = serial_of(stack, id);
    const std::u16string serial(wide.begin(), wide.end());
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

// Isochronous packets the device has moved so far, both ways.
uint64_t stream_packets(const sim::audio_device &device)
{
    const sim::device_counters counters = device.counters();
    return counters.out_packets + counters.in_packets;
}

// Whether the device moves a packet within ms of machine time. The caller looks every 5 ms of
// machine time and waits in between in the machine's own wait, as one of its threads (the paced
// bus moves on meanwhile), so that its looks, and how long it takes, are the same under any load.
bool packets_move(const sim::audio_device &device, int ms)
{
    const platform::machine_thread_scope member;
    const uint64_t before = stream_packets(device);
    for (int waited = 0; waited < ms; waited += 5) {
        Sleep(5);
        if (stream_packets(device) != before) {
            return true;
        }
    }
    return false;
}

// Whether a streaming interface of the device has an alternate with endpoints selected: a
// driver that streams, or believes it does.
bool streaming_selected(const sim::audio_device &device)
{
    for (const sim::interface_info &info : device.interfaces()) {
        if (info.alternate_setting != 0 && device.current_alternate(info.number) != 0) {
            return true;
        }
    }
    return false;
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

// A device that leaves or stops takes its streams with it from the moment the event begins;
// its driver stack hears of it only as the event goes on, and a host through the audio
// engine's endpoints only once they go. A gap that begins meanwhile is the event's; a stream
// that goes on silent without a word after it is caught by the hosts' own checks.
class leaving {
public:
    leaving(rig &r, const device_slot &s, const char *what) : m_rig(r)
    {
        disturbance d;
        d.what = "device " + std::to_string(s.id) + " " + what;
        d.stack = s.stack;
        d.from = platform::clock_now();
        m_index = r.disturbed(d);
    }
    ~leaving() { m_rig.disturbed_until(m_index, platform::clock_now()); }
    leaving(const leaving &) = delete;
    leaving &operator=(const leaving &) = delete;

private:
    rig &m_rig;
    size_t m_index = 0;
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

int64_t rig::slot_started_at(int id) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_slots[id]->started_at;
}

std::vector<device_view> rig::started_devices(stack_kind stack) const
{
    std::vector<std::pair<device_view, DEVICE_OBJECT *>> started;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto &s : m_slots) {
            if (s->stack == stack && s->started && !s->asleep) {
                device_view view;
                view.id = s->id;
                view.serial = serial_of(stack, s->id);
                view.engine_key = s->endpoints != nullptr ? s->endpoints->device_key() : std::wstring();
                started.emplace_back(view, s->pdo);
            }
        }
    }
    // The asynchronous driver names its filter after the device's rate, so the path is looked
    // up as it is now.
    std::vector<device_view> out;
    for (auto &[view, pdo] : started) {
        view.wave_path = filter_path(pdo);
        if (!view.wave_path.empty()) {
            out.push_back(view);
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

bool rig::stack_settled(stack_kind stack, int64_t from, int64_t to) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto &s : m_slots) {
        if (s->stack == stack && ((s->down_at >= from && s->down_at <= to) ||
                                  (s->started_at >= from && s->started_at <= to))) {
            return false;
        }
    }
    return true;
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
        const call_guard call(actor, "a device leaves at the end");
        m_machine.detach(*it);
    }
    const call_guard call(actor, "the pacing ends, the bus goes");
    m_paced.reset();
    m_machine.detach_all();
}

void rig::surprise_remove(int id)
{
    device_slot *s = slot(id);
    if (s == nullptr || !s->present) {
        return;
    }
    const leaving event(*this, *s, "left the bus");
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
    const leaving event(*this, *s, "was removed");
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
    const leaving event(*this, *s, "was stopped for a rebalance");
    endpoints_down(*s);
    const std::shared_ptr<sim::audio_device> device = s->device;
    const bool streaming = device != nullptr && packets_move(*device, 200);
    NTSTATUS status;
    {
        const call_guard call(actor, "query-stop of device " + std::to_string(id));
        status = m_machine.send_pnp(s->pdo, IRP_MN_QUERY_STOP_DEVICE);
    }
    if (!NT_SUCCESS(status)) {
        {
            const call_guard call(actor, "cancel-stop of device " + std::to_string(id));
            m_machine.send_pnp(s->pdo, IRP_MN_CANCEL_STOP_DEVICE);
        }
        // A refused stop leaves the device as it was: its filter stays, and a stream that ran
        // runs on (or was ended by its owner, which takes its interfaces back to alternate 0).
        const bool streams_on = streaming && packets_move(*device, 2000);
        chaos_log::get().note("device %d refused the query-stop (%s); cancelled%s", id, status_hex(status).c_str(),
                              !streaming ? "" : streams_on ? "; its streams run on" : "; its streams ended");
        if (filter_path(s->pdo).empty()) {
            chaos_log::get().broke("device %d lost its filter after a refused rebalance", id);
        }
        if (streaming && !streams_on && streaming_selected(*device)) {
            chaos_log::get().broke("device %d holds its streaming interfaces but moves no packets after a refused "
                                   "rebalance", id);
        }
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
    const leaving event(*this, *s, "was disabled");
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

NTSTATUS rig::set_system_power(device_slot &s, ULONG system_state)
{
    const char *names[] = {"S?", "S0", "S1", "S2", "S3", "S4", "S5"};
    const call_guard call(actor, std::string(names[system_state < 7 ? system_state : 0]) + " of device " +
                                     std::to_string(s.id));
    return m_machine.send_system_power(s.pdo, system_state);
}

ULONG rig::device_power(const device_slot &s)
{
    ULONG state = PowerDeviceUnspecified;
    platform::pnp_lock();
    if (const platform::device_node *node = platform::pnp_node_of(s.pdo)) {
        state = node->device_power_state;
    }
    platform::pnp_unlock();
    return state;
}

rig::device_state rig::state_of(const sim::audio_device &device)
{
    device_state state;
    for (const sim::interface_info &info : device.interfaces()) {
        if (info.alternate_setting != 0 && device.current_alternate(info.number) == info.alternate_setting) {
            state.rates.emplace_back(info.number, device.stream_rate(info.number));
        }
    }
    state.stalls = device.counters().stalls;
    for (uint8_t unit : {sim::uac2_ids::render_fu, sim::uac2_ids::capture_fu}) {
        for (uint8_t channel = 0; channel <= 2; ++channel) {
            state.levels.push_back(device.feature_volume(unit, channel));
            state.levels.push_back(device.feature_mute(unit, channel) ? 1 : 0);
        }
    }
    return state;
}

size_t rig::disturbed(disturbance d)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_disturbances.push_back(std::move(d));
    return m_disturbances.size() - 1;
}

void rig::disturbed_until(size_t index, int64_t to)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (index < m_disturbances.size()) {
        m_disturbances[index].to = to;
    }
}

std::string rig::disturbance_between(stack_kind stack, int64_t from, int64_t to)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (disturbance &d : m_disturbances) {
        if (d.armed_device >= 0 && d.to < 0) {
            const device_slot *s = d.armed_device < (int)m_slots.size() ? m_slots[d.armed_device].get() : nullptr;
            sim::usb_port *port = s != nullptr && s->pdo != nullptr ? m_machine.port_of(s->pdo) : nullptr;
            if (port == nullptr || port->transfers_to_fail() == 0) {
                d.to = platform::clock_now() + transfer_span;
            }
        }
        if ((d.whole_machine || d.stack == stack) && d.from <= to && (d.to < 0 || d.to >= from)) {
            return d.what;
        }
    }
    return {};
}

bool rig::powered_down(int64_t *since) const
{
    *since = m_resumed_at;
    return m_powered_down;
}

void rig::power_down(bool hibernate)
{
    m_powered_down = true;
    // While the machine sleeps no program runs and every device is powered down: what every
    // stream hears has a gap that no driver can announce while it lasts; the machine's own
    // power broadcast tells the programs. It lasts to the resume's end.
    disturbance asleep;
    asleep.what = hibernate ? "the machine hibernated" : "the machine slept";
    asleep.whole_machine = true;
    asleep.from = platform::clock_now();
    m_sleep_disturbance = disturbed(asleep);
    const char *what = hibernate ? "hibernate" : "sleep";
    {
        const call_guard call(actor, std::string("power broadcast: ") + what, broadcast_bound_ms);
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
    // The power manager's system request goes to each stack; its power policy owner follows
    // it with the device's D3. Hibernation then cuts the bus's power.
    const ULONG system_state = hibernate ? PowerSystemHibernate : PowerSystemSleeping3;
    m_before_sleep.clear();
    for (device_slot *s : started) {
        endpoints_down(*s);
        if (s->device != nullptr) {
            m_before_sleep.emplace_back(s->id, state_of(*s->device));
        }
        const LONGLONG before = platform::clock_now();
        const NTSTATUS status = set_system_power(*s, system_state);
        const ULONG d_state = device_power(*s);
        chaos_log::get().note("device %d in S%u: %s after %lld ms, D%u", s->id, (unsigned)(system_state - 1),
                              status_hex(status).c_str(),
                              (long long)((platform::clock_now() - before) / platform::ticks_per_ms),
                              (unsigned)(d_state - PowerDeviceD0));
        if (d_state != PowerDeviceD3) {
            chaos_log::get().broke("device %d is not in D3 after the machine's S%u request", s->id,
                                   (unsigned)(system_state - 1));
        }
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
        const NTSTATUS status = set_system_power(*s, PowerSystemWorking);
        const ULONG d_state = device_power(*s);
        chaos_log::get().note("device %d in S0: %s after %lld ms, D%u", s->id, status_hex(status).c_str(),
                              (long long)((platform::clock_now() - before) / platform::ticks_per_ms),
                              (unsigned)(d_state - PowerDeviceD0));
        {
            std::lock_guard<std::mutex> guard(m_lock);
            s->asleep = false;
        }
        if (!NT_SUCCESS(status) || d_state != PowerDeviceD0) {
            chaos_log::get().broke("device %d did not return to D0 (%s)", s->id, status_hex(status).c_str());
        }
        // Back in D0 the device streams as it did, whatever it lost with its power: a stream
        // that kept its interface runs at its rate, and the levels set are the device's again.
        for (const auto &[id, before] : m_before_sleep) {
            if (id != s->id || s->device == nullptr) {
                continue;
            }
            const device_state after = state_of(*s->device);
            if (after.stalls != before.stalls) {
                // A stall injected into the device took one of the requests that bring it back.
                chaos_log::get().note("device %d stalled a request on its way back to D0", s->id);
                continue;
            }
            for (const auto &[number, rate] : before.rates) {
                for (const auto &[now_number, now_rate] : after.rates) {
                    if (now_number == number && now_rate != rate) {
                        chaos_log::get().broke("device %d: interface %u streams at %u Hz after the %s, at %u Hz before",
                                               s->id, (unsigned)number, (unsigned)now_rate,
                                               hibernate ? "hibernation" : "sleep", (unsigned)rate);
                    }
                }
            }
            if (after.levels != before.levels) {
                chaos_log::get().broke("device %d: its volume or mute differs after the %s", s->id,
                                       hibernate ? "hibernation" : "sleep");
            }
        }
        endpoints_up(*s);
    }
    {
        const call_guard call(actor, "power broadcast: resume", broadcast_bound_ms);
        platform::broadcast_power_event(PBT_APMRESUMEAUTOMATIC, broadcast_timeout_ms);
    }
    chaos_log::get().note("the machine resumed from %s: %zu devices in D0", hibernate ? "hibernation" : "sleep",
                          asleep.size());
    m_resumed_at = platform::clock_now();
    if (m_sleep_disturbance != no_disturbance) {
        disturbed_until(m_sleep_disturbance, m_resumed_at);
        m_sleep_disturbance = no_disturbance;
    }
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
    // The audio of a failed transfer never crossed the bus: the device plays silence for what
    // it did not get and its captured frames are gone. The driver sees the failure but can only
    // go on with the next transfer: a host's interface has no word for a stretch lost in the
    // past, and a reset would lose more. The failures come when the endpoints next stream.
    disturbance d;
    d.what = "device " + std::to_string(id) + "'s isochronous transfers failed";
    d.stack = s->stack;
    d.from = platform::clock_now();
    d.armed_device = id;
    disturbed(d);
    chaos_log::get().note("device %d: the next %d transfers of its %d isochronous endpoints fail", id, count, endpoints);
}

void rig::bus_gap(ULONG frames)
{
    // The packets of the skipped frames are never sent while the devices' clocks run on: every
    // stream on the bus loses that stretch, and its drivers hear of it only as late packets.
    // What comes after must be whole again.
    disturbance d;
    d.what = "the bus skipped " + std::to_string(frames) + " frames";
    d.whole_machine = true;
    d.from = platform::clock_now();
    d.to = d.from + (LONGLONG)(frames + 20) * platform::ticks_per_ms;
    disturbed(d);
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
    // The device's capture delivers no frames and no error: its driver cannot tell silence it
    // was sent from silence it was not, so the gap is the device's own. Its 2000 packets last
    // 250 ms at high speed, 2 s at full speed; the loopback frames the device produced meanwhile
    // are gone when it delivers again (a skip).
    disturbance d;
    d.what = "device " + std::to_string(id) + "'s capture delivered nothing";
    d.stack = s->stack;
    d.from = platform::clock_now();
    d.to = d.from + 2000 * platform::ticks_per_ms;
    disturbed(d);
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

void rig::allocation_fails()
{
    // The failure may hit the audio engine's own stream requests (the I/O manager allocates
    // for them): the engine loses that period, and a WASAPI client such as the standard ASIO
    // driver gets no word of it, as on Windows. The asynchronous ASIO driver's own requests
    // fail in its hands, and it must tell its host. Which allocation fails is not known, so
    // the standard stack is excused until the failure is cleared.
    if (m_allocation_disturbance != no_disturbance) {
        return;
    }
    disturbance d;
    d.what = "an allocation failed, perhaps one of the audio engine's requests";
    d.stack = stack_kind::standard;
    d.from = platform::clock_now();
    m_allocation_disturbance = disturbed(d);
}

void rig::note_fault()
{
    // The first fault since the last clearing counts: every later one is pending with it.
    const int64_t first = m_fault_at;
    if (first == 0 || first <= m_faults_cleared_at) {
        m_fault_at = platform::clock_now();
    }
}

bool rig::fault_pending_at(int64_t t) const
{
    // Pending from its injection until the faults were cleared after it; a check made after the
    // clearing still sees the fault pending at a time t before it.
    const int64_t injected = m_fault_at, cleared = m_faults_cleared_at;
    return injected != 0 && injected <= t && (cleared < injected || cleared > t);
}

void rig::clear_faults()
{
    if (m_allocation_disturbance != no_disturbance) {
        disturbed_until(m_allocation_disturbance, platform::clock_now());
        m_allocation_disturbance = no_disturbance;
    }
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
