// The scenario's machine: booted with the package installed (both kernel drivers, both ASIO
// drivers, the control-panel program and stored settings), and the devices on its bus, each
// in a slot that PnP and power events move between present, started, disabled, asleep and
// gone. Every PnP and power event runs on the scheduler's thread, one at a time, as the PnP
// manager serialises them; actors read a slot's state under the rig's lock.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <ntdef.h>
#include <sim/audio_device.h>
#include <sim/audio_endpoints.h>
#include <sim/machine.h>
#include <sim/paced_clock.h>

namespace ovmchaos {

enum class stack_kind { async, standard };
const char *stack_name(stack_kind stack);

struct device_slot {
    int id = 0;
    stack_kind stack = stack_kind::async;
    std::shared_ptr<sim::audio_device> device; // on the bus while present
    DEVICE_OBJECT *pdo = nullptr;              // while present
    bool present = false;                      // on the bus
    bool started = false;                      // its driver stack runs
    bool asleep = false;                       // in D3
    std::wstring wave_path;                    // its KS filter while started
    // The audio engine's endpoints over a standard device's filter (the standard ASIO driver
    // streams through them).
    std::unique_ptr<sim::ks_endpoint_pair> endpoints;
    // Machine times it last began to go (removal, stop, sleep) and last was up again (started,
    // and a standard device's endpoints built).
    int64_t down_at = 0;
    int64_t up_at = 0;
    int64_t started_at = 0; // when its driver stack last started (arrival, enable, rebalance)
};

// What an actor needs of a device: its filter path, when a started device of the stack has one.
struct device_view {
    int id = -1;
    std::wstring wave_path;
    std::wstring serial;     // the USB serial number, part of the device's instance path
    std::wstring engine_key; // a standard device's key in the audio engine's endpoints; empty when none
};

// Something the runner did that may make a gap in what a stream of a stack hears without its
// driver being able to tell: from and to in machine time; to is -1 while it lasts.
struct disturbance {
    std::string what;
    bool whole_machine = false; // every stack's streams
    stack_kind stack = stack_kind::async;
    int64_t from = 0;
    int64_t to = -1;
    // Injected transfer failures on this device's endpoints: the disturbance lasts while any
    // is still to fail (they fail when its pipes next stream), then for a transfer's length.
    int armed_device = -1;
};

class rig {
public:
    // paced: the machine clock and the bus move on only while every thread of the machine
    // waits, so that a loaded computer slows the streams down instead of losing their audio,
    // and the clean run after the schedule can be asked to be exact.
    explicit rig(bool paced);
    ~rig();

    sim::machine &machine() { return m_machine; }
    // Installs the package: kernel drivers, ASIO drivers, settings, control panel. False with
    // the reason noted when a step failed.
    bool install();

    // A new slot of the stack with its own serial number; not yet arrived.
    int add_slot(stack_kind stack);
    size_t slot_count() const;
    stack_kind slot_stack(int id) const;
    bool slot_present(int id) const;
    bool slot_started(int id) const;
    // When its driver stack last started (machine time).
    int64_t slot_started_at(int id) const;

    // The events. Each notes itself and its outcome.
    void arrive(int id);
    void surprise_remove(int id);
    // The end of the scenario: every device leaves, then the machine lets go of its bus.
    void detach_all();
    void orderly_remove(int id);           // query-remove, then remove and leave; cancel when refused
    void query_remove_cancel(int id);
    void stop_start(int id);               // resource rebalance
    void disable(int id);
    void enable(int id);
    // Sleep (S3) or hibernation (S4): the suspend broadcast, then the system request to every
    // started device, whose stack takes it to D3; hibernation cuts the bus's power, so the
    // devices come back from it reset. power_up: S0 to each (D0 follows), then the broadcast.
    void power_down(bool hibernate);
    void power_up(bool hibernate);
    void fail_transfers(int id, int count);
    void bus_gap(ULONG frames);
    void capture_stops(int id);
    void control_stall(int id, int count);
    void rate_stall(int id);
    void clear_faults();
    // A pool allocation from now on will fail (the schedule armed it).
    void allocation_fails();
    // An injected fault (a failed transfer, a stall, a failed allocation ...) may still be
    // pending at machine time t: one was injected by then and not cleared since.
    void note_fault();
    bool fault_pending_at(int64_t t) const;
    // The audio engine builds the endpoints again of every started device that has none, as
    // when a fault made its last try fail.
    void endpoints_again();

    // Started devices of a stack (their filters), for actors.
    std::vector<device_view> started_devices(stack_kind stack) const;
    bool any_asleep() const;
    // A device of the stack is started now, its stack started by machine time started_by, and
    // has been up, without going, since machine time t.
    bool stack_up_since(stack_kind stack, int64_t t, int64_t started_by) const;
    // No device of the stack went down or started between machine times from and to: a reset
    // asked for then may have come from a device that left, and the host's own device may be
    // the one gone.
    bool stack_settled(stack_kind stack, int64_t from, int64_t to) const;
    // While a sleep or hibernation runs (from its broadcast to the resume's), nothing of the
    // machine's programs runs: true then. Otherwise *since is the machine time the last one
    // ended (0 when none).
    bool powered_down(int64_t *since) const;

    // Notes a disturbance; its index, for disturbed_until.
    size_t disturbed(disturbance d);
    void disturbed_until(size_t index, int64_t to);
    // The first disturbance of the stack (or of the whole machine) that overlaps [from, to],
    // by its description; empty when none.
    std::string disturbance_between(stack_kind stack, int64_t from, int64_t to);

private:
    device_slot *slot(int id);
    NTSTATUS start_stack(device_slot &s);  // AddDevice and START on its PDO
    void remove_stack(device_slot &s);     // after a successful query-remove
    NTSTATUS query_remove(device_slot &s); // with the PnP manager's veto for open handles
    void endpoints_up(device_slot &s);
    void endpoints_down(device_slot &s);
    // The power manager's query and set system request to the slot's stack (PowerSystem...).
    NTSTATUS set_system_power(device_slot &s, ULONG system_state);
    // The device's power state as its node records it (PowerDeviceD0 ...).
    static ULONG device_power(const device_slot &s);

    // What a device streamed at when the machine went down: the rate of each streaming
    // interface with an alternate selected, and the feature units' levels.
    struct device_state {
        std::vector<std::pair<uint8_t, uint32_t>> rates;
        std::vector<int32_t> levels;
        uint64_t stalls = 0; // control requests the device has stalled so far
    };
    static device_state state_of(const sim::audio_device &device);
    std::vector<std::pair<int, device_state>> m_before_sleep;

    sim::machine m_machine;
    std::unique_ptr<sim::paced_clock> m_paced;
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<device_slot>> m_slots;
    std::vector<disturbance> m_disturbances; // under m_lock
    std::atomic<bool> m_powered_down{false};
    std::atomic<int64_t> m_resumed_at{0};
    static constexpr size_t no_disturbance = ~(size_t)0;
    size_t m_sleep_disturbance = no_disturbance; // the sleep that lasts (the scheduler's thread)
    size_t m_allocation_disturbance = no_disturbance; // an armed allocation failure, until cleared
    std::atomic<int64_t> m_fault_at{0};
    std::atomic<int64_t> m_faults_cleared_at{0};
};

} // namespace ovmchaos
