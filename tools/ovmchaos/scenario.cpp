// The seeded schedule and its play against a fresh machine.
#include "scenario.h"
#include <windows.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <cwchar>
#include <platform/clock.h>
#include <platform/heap.h>
#include <platform/pool.h>
#include <platform/process.h>
#include <platform/win32_handles.h>
#include <platform/window_station.h>
#include <platform/thread.h>
#include <sim/asio_host.h>
#include <AsioDeviceList.h>
#include "AsioDriverIds.h"
#include "actors.h"
#include "chaos_log.h"
#include "package_install.h"
#include "rig.h"
#include "watchdog.h"

namespace ovmchaos {

namespace {

constexpr int max_slots = 4;
constexpr uint32_t first_event_ms = 400;
// The clean run after the schedule: this long through the ASIO driver on each device.
constexpr double clean_run_seconds = 0.6;
// And this long on each of a device's pins through the audio engine.
constexpr uint32_t engine_route_ms = 400; // long enough to measure a rate on a loaded machine

struct kind_info {
    const char *name;
    int weight;
    int needs; // 0 nothing, 1 async host, 2 any host, 3 async engine, 4 standard engine, 5 panel, 6 channel
};

// Every kind, with its weight in the draw.
const kind_info kinds[] = {
    {"surprise-removal", 4, 0},   {"arrival", 5, 0},           {"query-remove-remove", 2, 0},
    {"query-remove-cancel", 3, 0}, {"rebalance", 3, 0},        {"disable", 2, 0},
    {"enable", 3, 0},             {"sleep", 2, 0},             {"hibernate", 1, 0},
    {"device-arrives", 2, 0},     {"device-leaves", 2, 0},     {"fault-iso-fail", 3, 0},
    {"fault-iso-late", 2, 0},     {"fault-bus-gap", 2, 0},     {"fault-capture-stops", 2, 0},
    {"fault-control-stall", 2, 0}, {"fault-rate-stall", 2, 0}, {"fault-alloc", 2, 0},
    {"host-start", 4, 2},         {"host-reload-start", 2, 2}, {"host-stop", 2, 2},
    {"host-kill", 2, 2},          {"host-in-callback", 5, 2},  {"host-in-message", 3, 2},
    {"host-beside", 3, 2},        {"host-rate", 2, 2},         {"host-panel", 1, 1},
    {"engine-play", 4, 3},        {"engine-cyclic-play", 4, 4}, {"panel-buffer", 1, 5},
    {"panel-rate", 1, 5},         {"channel-session", 3, 6},
};

// The control-panel programs' steps. They are drawn apart from the kinds above, on a random
// stream of their own, so that a seed's other events stay as they were before these existed.
const char *const panel_program_kinds[] = {"panel-device", "panel-standard-buffer", "panel-standard-rate",
                                           "panel-standard-device"};
// Sizes a user may pick in the standard panel: each lasts at least one device period at both rates.
const uint32_t standard_buffer_frames[] = {144, 192, 256, 512, 1024, 2048};

const uint32_t rates[] = {44100, 48000, 96000};
const uint32_t bits_choices[] = {16, 24};

} // namespace

namespace {

const char *const both_stacks[] = {"async", "standard"};

// Kinds that happen on one stack alone: the asynchronous host's own control panel, each
// engine actor's pins (WaveRT on the asynchronous stack, WaveCyclic on the standard one), the
// panel through the asynchronous host, the device channel. A failed allocation is of the pool
// or of the heap, on whichever stack asks next.
bool on_one_stack(const std::string &kind)
{
    return kind == "host-panel" || kind == "engine-play" || kind == "engine-cyclic-play" || kind == "panel-buffer" ||
           kind == "panel-rate" || kind == "channel-session" || kind == "fault-alloc";
}

} // namespace

std::vector<std::string> all_kinds()
{
    std::vector<std::string> out;
    for (const kind_info &k : kinds) {
        const std::string name = k.name;
        if (name == "fault-alloc") {
            out.insert(out.end(), {"fault-alloc/pool", "fault-alloc/heap"});
        } else if (on_one_stack(name)) {
            out.push_back(name);
        } else {
            for (const char *stack : both_stacks) {
                out.push_back(name + "/" + stack);
            }
        }
    }
    for (int c = 1; c <= 8; ++c) {
        for (const char *stack : both_stacks) {
            out.push_back(std::string("in-callback:") + callback_call_key((callback_call)c) + "/" + stack);
        }
    }
    out.insert(out.end(), std::begin(panel_program_kinds), std::end(panel_program_kinds));
    out.insert(out.end(), {"engine-format/async", "engine-format/standard"});
    out.insert(out.end(), {"actor:async-host", "actor:standard-host", "actor:async-engine", "actor:standard-engine",
                           "actor:panel", "actor:channel", "actor:panel-programs"});
    return out;
}

std::vector<std::string> kinds_of(const scenario_plan &plan)
{
    std::set<std::string> seen;
    std::vector<int> slots = plan.initial_stacks;
    for (const scheduled_event &e : plan.events) {
        const std::string &k = e.kind;
        if (k == "device-arrives") {
            slots.push_back((int)e.a);
        }
        if (k == "fault-alloc") {
            seen.insert(e.b == 0 ? "fault-alloc/pool" : "fault-alloc/heap");
        } else if (on_one_stack(k) || k.rfind("panel-", 0) == 0) {
            seen.insert(k);
        } else if (k.rfind("host-", 0) == 0 || k == "engine-format") {
            seen.insert(k + "/" + both_stacks[e.target]);
            if (k == "host-in-callback" || k == "host-in-message") {
                seen.insert(std::string("in-callback:") + callback_call_key((callback_call)e.a) + "/" +
                            both_stacks[e.target]);
            }
        } else if (k == "sleep" || k == "hibernate" || k == "fault-iso-late" || k == "fault-bus-gap") {
            for (int stack : slots) {
                seen.insert(k + "/" + both_stacks[stack]);
            }
        } else if (e.target >= 0 && e.target < (int)slots.size()) {
            seen.insert(k + "/" + both_stacks[slots[(size_t)e.target]]);
        }
    }
    if (plan.async_host) seen.insert("actor:async-host");
    if (plan.standard_host) seen.insert("actor:standard-host");
    if (plan.async_engine) seen.insert("actor:async-engine");
    if (plan.standard_engine) seen.insert("actor:standard-engine");
    if (plan.panel) seen.insert("actor:panel");
    if (plan.channel) seen.insert("actor:channel");
    if (plan.panel_programs) seen.insert("actor:panel-programs");
    return {seen.begin(), seen.end()};
}

namespace {

// The control-panel programs' steps, merged into the schedule by time.
void add_panel_programs(scenario_plan &plan, uint64_t seed, uint32_t end)
{
    std::mt19937_64 random(seed * 0xD1B54A32D192ED03ull + 7);
    auto pick = [&](uint32_t n) { return n == 0 ? 0u : (uint32_t)(random() % n); };
    plan.panel_programs = pick(100) < 50;
    if (!plan.panel_programs) {
        return;
    }
    std::vector<scheduled_event> added;
    for (uint32_t at = first_event_ms + 200 + pick(1200); at < end; at += 700 + pick(1800)) {
        scheduled_event e;
        e.at_ms = at;
        e.kind = panel_program_kinds[pick(4)];
        if (e.kind == "panel-device") {
            // a: which other device, and how long the panel stays open above it; b: the
            // buffer-size index, and a rate row above it.
            e.a = pick(8) | pick(8) << 4;
            e.b = pick(12) | pick(8) << 8;
            e.text = "control-panel program on its own for " + std::to_string(100 * (e.a >> 4)) +
                     " ms more: another device (pick " + std::to_string(e.a & 0xF) + "), buffer-size index " +
                     std::to_string(e.b & 0xFF) + ", rate row (pick " + std::to_string(e.b >> 8) + ")";
        } else if (e.kind == "panel-standard-buffer") {
            e.a = standard_buffer_frames[pick(6)];
            e.text = "standard control panel: buffer size " + std::to_string(e.a);
        } else if (e.kind == "panel-standard-rate") {
            e.a = rates[pick(2)];
            e.text = "standard control panel: rate " + std::to_string(e.a);
        } else {
            e.a = pick(4);
            e.text = "standard control panel: device (pick " + std::to_string(e.a) + ")";
        }
        added.push_back(e);
    }
    plan.events.insert(plan.events.end(), added.begin(), added.end());
    std::stable_sort(plan.events.begin(), plan.events.end(),
                     [](const scheduled_event &l, const scheduled_event &r) { return l.at_ms < r.at_ms; });
}

// The audio engine's format changes of a running pin, drawn on a random stream of their own as
// the panel programs' steps are, and merged into the schedule by time.
void add_format_changes(scenario_plan &plan, uint64_t seed, uint32_t end)
{
    if (!plan.async_engine && !plan.standard_engine) {
        return;
    }
    std::mt19937_64 random(seed * 0xA24BAED4963EE407ull + 11);
    auto pick = [&](uint32_t n) { return n == 0 ? 0u : (uint32_t)(random() % n); };
    std::vector<scheduled_event> added;
    for (uint32_t at = first_event_ms + 100 + pick(1500); at < end; at += 900 + pick(2400)) {
        scheduled_event e;
        e.at_ms = at;
        e.kind = "engine-format";
        e.target = plan.async_engine && plan.standard_engine ? (int)pick(2) : (plan.async_engine ? 0 : 1);
        e.a = 200 + pick(1200);
        // capture, rate and bits, the new rate and bits, the device
        e.b = pick(2) | pick(3) << 1 | pick(2) << 3 | pick(3) << 4 | pick(2) << 6 | pick(4) << 7;
        e.text = std::string("audio engine (") + (e.target == 0 ? "WaveRT" : "WaveCyclic") + "): a " +
                 ((e.b & 1) ? "capture" : "render") + " stream for " + std::to_string(e.a) +
                 " ms changes its format to " +
                 (e.target == 0 ? std::string("the device's rate") : std::to_string(rates[(e.b >> 4) % 3]) + " Hz") +
                 ", " + std::to_string(bits_choices[(e.b >> 6) & 1]) + " bits halfway";
        added.push_back(e);
    }
    plan.events.insert(plan.events.end(), added.begin(), added.end());
    std::stable_sort(plan.events.begin(), plan.events.end(),
                     [](const scheduled_event &l, const scheduled_event &r) { return l.at_ms < r.at_ms; });
}

} // namespace

scenario_plan make_plan(uint64_t seed, double seconds)
{
    scenario_plan plan;
    plan.seed = seed;
    plan.seconds = seconds;
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 1);
    auto pick = [&](uint32_t n) { return n == 0 ? 0u : (uint32_t)(random() % n); };
    auto chance = [&](int percent) { return pick(100) < (uint32_t)percent; };
    switch (pick(4)) {
    case 0: plan.initial_stacks = {0}; break;
    case 1: plan.initial_stacks = {1}; break;
    case 2: plan.initial_stacks = {0, 1}; break;
    default: plan.initial_stacks = {0, 0}; break;
    }
    const bool has_async = std::count(plan.initial_stacks.begin(), plan.initial_stacks.end(), 0) > 0;
    const bool has_standard = std::count(plan.initial_stacks.begin(), plan.initial_stacks.end(), 1) > 0;
    plan.async_host = has_async && chance(85);
    plan.standard_host = has_standard && chance(85);
    plan.async_engine = chance(55);
    plan.standard_engine = chance(55);
    plan.channel = chance(45);
    plan.panel = plan.async_host && chance(45);
    int slots = (int)plan.initial_stacks.size();

    uint32_t at = first_event_ms;
    const uint32_t end = (uint32_t)(seconds * 1000);
    while (at < end) {
        std::vector<const kind_info *> candidates;
        int total = 0;
        for (const kind_info &k : kinds) {
            const bool fits = k.needs == 0 || (k.needs == 1 && plan.async_host) ||
                              (k.needs == 2 && (plan.async_host || plan.standard_host)) ||
                              (k.needs == 3 && plan.async_engine) || (k.needs == 4 && plan.standard_engine) ||
                              (k.needs == 5 && plan.panel) || (k.needs == 6 && plan.channel);
            if (fits && !(k.name == std::string("device-arrives") && slots >= max_slots)) {
                candidates.push_back(&k);
                total += k.weight;
            }
        }
        uint32_t draw = pick((uint32_t)total);
        const kind_info *chosen = candidates.back();
        for (const kind_info *k : candidates) {
            if (draw < (uint32_t)k->weight) {
                chosen = k;
                break;
            }
            draw -= (uint32_t)k->weight;
        }
        scheduled_event e;
        e.at_ms = at;
        e.kind = chosen->name;
        e.target = (int)pick((uint32_t)slots);
        const std::string &kind = e.kind;
        if (kind == "device-arrives") {
            e.target = slots++;
            e.a = pick(2);
            e.text = std::string("a new ") + (e.a == 0 ? "asynchronous" : "standard") + " device arrives (device " +
                     std::to_string(e.target) + ")";
        } else if (kind == "device-leaves") {
            // The device that arrived last leaves (a device of the initial set when none arrived).
            e.target = slots - 1;
            e.text = "device-leaves: the last device to arrive leaves (device " + std::to_string(e.target) + ")";
        } else if (kind.rfind("host-", 0) == 0) {
            e.target = plan.async_host && plan.standard_host ? (int)pick(2) : (plan.async_host ? 0 : 1);
            if (kind == "host-panel") {
                e.target = 0;
            }
            const char *host = e.target == 0 ? "async host" : "standard host";
            if (kind == "host-in-callback" || kind == "host-in-message") {
                e.a = 1 + pick(8);
                e.b = e.a == (uint32_t)callback_call::slow ? 50 + pick(451) : rates[pick(2)];
                e.text = std::string(host) + ": inside its next " +
                         (kind == "host-in-callback" ? "bufferSwitch" : "asioMessage") + " it calls " +
                         callback_call_name((callback_call)e.a) +
                         (e.a == (uint32_t)callback_call::slow ? " of " + std::to_string(e.b) + " ms" : "");
            } else if (kind == "host-beside") {
                e.a = 100 + pick(900);
                e.text = std::string(host) + ": a second thread calls the driver for " + std::to_string(e.a) + " ms";
            } else if (kind == "host-rate") {
                e.a = rates[pick(e.target == 0 ? 3 : 2)];
                e.text = std::string(host) + ": setSampleRate(" + std::to_string(e.a) + ")";
            } else {
                e.text = std::string(host) + ": " + kind.substr(5);
            }
        } else if (kind == "engine-play" || kind == "engine-cyclic-play") {
            e.a = 100 + pick(1400);
            e.b = pick(2) | pick(3) << 1 | pick(2) << 3;
            e.text = std::string("audio engine (") + (kind == "engine-play" ? "WaveRT" : "WaveCyclic") + "): a " +
                     ((e.b & 1) ? "capture" : "render") + " stream for " + std::to_string(e.a) + " ms at " +
                     std::to_string(rates[(e.b >> 1) % 3]) + " Hz, " + std::to_string(bits_choices[(e.b >> 3) & 1]) +
                     " bits";
        } else if (kind == "panel-buffer") {
            e.a = pick(12);
            e.text = "control panel: buffer-size index " + std::to_string(e.a);
        } else if (kind == "panel-rate") {
            e.a = rates[pick(3)];
            e.text = "control panel: rate " + std::to_string(e.a);
        } else if (kind == "channel-session") {
            e.a = pick(4);
            e.b = rates[pick(3)];
            e.text = "device-channel client: a session at " + std::to_string(e.b) + " Hz";
        } else if (kind == "sleep" || kind == "hibernate") {
            e.a = 200 + pick(800);
            e.text = kind + " for " + std::to_string(e.a) + " ms";
        } else if (kind == "fault-iso-fail") {
            e.a = 1 + pick(8);
            e.text = "device " + std::to_string(e.target) + ": " + std::to_string(e.a) + " isochronous transfers fail";
        } else if (kind == "fault-iso-late") {
            e.a = 2 + pick(6);
            e.text = "the bus runs " + std::to_string(e.a) + " frames late";
        } else if (kind == "fault-bus-gap") {
            e.a = 20 + pick(300);
            e.text = "a bus gap of " + std::to_string(e.a) + " frames";
        } else if (kind == "fault-control-stall") {
            e.a = 1 + pick(4);
            e.text = "device " + std::to_string(e.target) + ": " + std::to_string(e.a) + " control requests stall";
        } else if (kind == "fault-alloc") {
            e.a = 1 + pick(200);
            // Pool or heap comes from a draw of its own, so that every other event of a seed
            // stays as it was before the heap could fail. The drivers' user-mode parts allocate
            // from the heap far less often than the kernel drivers from pool: a heap failure
            // comes among the next 20.
            const uint64_t side = std::mt19937_64(seed ^ ((uint64_t)at << 32))();
            e.b = (uint32_t)(side % 2);
            if (e.b == 1) {
                e.a = 1 + (uint32_t)((side >> 1) % 20);
            }
            e.text = std::string(e.b == 0 ? "pool" : "heap") + " allocation number " + std::to_string(e.a) +
                     " from now fails";
        } else {
            e.text = kind + " of device " + std::to_string(e.target);
        }
        plan.events.push_back(e);
        at += 150 + pick(450);
    }
    add_panel_programs(plan, seed, end);
    add_format_changes(plan, seed, end);
    return plan;
}

namespace {

struct cast {
    std::unique_ptr<asio_actor> hosts[2];
    std::unique_ptr<engine_actor> engines[2];
    std::unique_ptr<panel_actor> panel;
    std::unique_ptr<channel_actor> channel;

    std::vector<actor *> all()
    {
        std::vector<actor *> out;
        for (auto *a : {(actor *)panel.get(), (actor *)channel.get(), (actor *)engines[0].get(),
                        (actor *)engines[1].get(), (actor *)hosts[0].get(), (actor *)hosts[1].get()}) {
            if (a != nullptr) {
                out.push_back(a);
            }
        }
        return out;
    }
};

// The stacks that have a started device now.
std::vector<stack_kind> started_stacks(const rig &r)
{
    std::vector<stack_kind> out;
    for (stack_kind stack : {stack_kind::async, stack_kind::standard}) {
        for (int id = 0; id < (int)r.slot_count(); ++id) {
            if (r.slot_stack(id) == stack && r.slot_started(id)) {
                out.push_back(stack);
                break;
            }
        }
    }
    return out;
}

std::string on_stack(const std::string &kind, stack_kind stack) { return kind + "/" + stack_name(stack); }

// A machine event (PnP, power, fault) as it found the machine, to tell afterwards whether it
// took effect.
struct before_event {
    bool present = false;                // its device was on the bus
    bool started = false;                // and its stack ran
    std::vector<stack_kind> stacks;      // the stacks with a started device
};

// Notes a machine event as played on the stacks it took effect on: a device event on its
// device's stack when the device was there to take it, a bus or power event on every stack
// with a started device. Nothing for an event that found nothing to act on.
void note_played(const scheduled_event &e, const rig &r, const before_event &before)
{
    const std::string &k = e.kind;
    chaos_log &log = chaos_log::get();
    if (k == "sleep" || k == "hibernate" || k == "fault-iso-late" || k == "fault-bus-gap") {
        for (stack_kind stack : before.stacks) {
            log.played(on_stack(k, stack));
        }
        return;
    }
    if (k == "fault-alloc") {
        log.played(e.b == 0 ? "fault-alloc/pool" : "fault-alloc/heap");
        return;
    }
    if (e.target < 0 || e.target >= (int)r.slot_count()) {
        return;
    }
    bool took = false;
    if (k == "surprise-removal" || k == "device-leaves") {
        took = before.present;
    } else if (k == "arrival" || k == "device-arrives") {
        took = !before.present && r.slot_present(e.target);
    } else if (k == "enable") {
        took = before.present && !before.started;
    } else if (k == "query-remove-remove" || k == "query-remove-cancel" || k == "rebalance" || k == "disable" ||
               k == "fault-iso-fail" || k == "fault-capture-stops" || k == "fault-control-stall" ||
               k == "fault-rate-stall") {
        // A fault armed on a device whose stack does not run is never used.
        took = before.started;
    }
    if (took) {
        log.played(on_stack(k, r.slot_stack(e.target)));
    }
}

// An actor's step, posted to it, notes itself as played on its stack when it took effect.
void post_played(asio_actor *h, const std::string &kind, std::function<bool()> step)
{
    const std::string played = on_stack(kind, h->stack());
    h->post([played, step] {
        if (step()) {
            chaos_log::get().played(played);
        }
    });
}

void dispatch_step(const scheduled_event &e, rig &r, cast &c);

// Waits until the machine clock reaches `until` (100 ns units). The caller joins the machine
// only while it waits there, in the machine's own wait, so that the paced clock moves on as the
// machine rests; once the wait ends the machine is no longer at rest, and the clock holds still
// until the caller leaves (what it does meanwhile happens at `until`). Returns how late, in ms,
// the wait began: a step before it ran past `until`.
int64_t wait_machine_until(LONGLONG until)
{
    platform::thread_join_machine();
    const LONGLONG began = platform::clock_now();
    for (LONGLONG now = began; now < until; now = platform::clock_now()) {
        Sleep((DWORD)((until - now + platform::ticks_per_ms - 1) / platform::ticks_per_ms));
    }
    return began > until ? (began - until) / platform::ticks_per_ms : 0;
}

// A sleep's or hibernation's length, in machine time.
void machine_sleep(uint32_t ms)
{
    wait_machine_until(platform::clock_now() + (LONGLONG)ms * platform::ticks_per_ms);
    platform::thread_leave_machine();
}

void dispatch(const scheduled_event &e, rig &r, cast &c)
{
    const std::string &k = e.kind;
    const bool machine_event = k.rfind("host-", 0) != 0 && k.rfind("engine-", 0) != 0 &&
                               k.rfind("panel-", 0) != 0 && k != "channel-session";
    if (!machine_event) {
        dispatch_step(e, r, c);
        return;
    }
    before_event before;
    if (e.target >= 0 && e.target < (int)r.slot_count()) {
        before.present = r.slot_present(e.target);
        before.started = r.slot_started(e.target);
    }
    before.stacks = started_stacks(r);
    dispatch_step(e, r, c);
    note_played(e, r, before);
}

void dispatch_step(const scheduled_event &e, rig &r, cast &c)
{
    const std::string &k = e.kind;
    const int id = e.target;
    if (k.rfind("fault-", 0) == 0) {
        r.note_fault();
    }
    if (k == "surprise-removal" || k == "device-leaves") {
        r.surprise_remove(id);
    } else if (k == "arrival") {
        r.arrive(id);
    } else if (k == "query-remove-remove") {
        r.orderly_remove(id);
    } else if (k == "query-remove-cancel") {
        r.query_remove_cancel(id);
    } else if (k == "rebalance") {
        r.stop_start(id);
    } else if (k == "disable") {
        r.disable(id);
    } else if (k == "enable") {
        r.enable(id);
    } else if (k == "sleep" || k == "hibernate") {
        r.power_down(k == "hibernate");
        machine_sleep(e.a);
        r.power_up(k == "hibernate");
    } else if (k == "device-arrives") {
        while ((int)r.slot_count() <= id) {
            r.add_slot(e.a == 0 ? stack_kind::async : stack_kind::standard);
        }
        r.arrive(id);
    } else if (k == "fault-iso-fail") {
        r.fail_transfers(id, (int)e.a);
    } else if (k == "fault-iso-late" || k == "fault-bus-gap") {
        r.bus_gap(e.a);
    } else if (k == "fault-capture-stops") {
        r.capture_stops(id);
    } else if (k == "fault-control-stall") {
        r.control_stall(id, (int)e.a);
    } else if (k == "fault-rate-stall") {
        r.rate_stall(id);
    } else if (k == "fault-alloc") {
        if (e.b == 0) {
            platform::pool_fail_nth(e.a);
            r.allocation_fails();
        } else {
            platform::heap_fail_nth(e.a);
        }
    } else if (k.rfind("host-", 0) == 0) {
        asio_actor *h = c.hosts[id].get();
        if (h == nullptr) {
            return;
        }
        // A call armed for a callback notes itself when it fires (on_callback).
        if (k == "host-start" || k == "host-reload-start") {
            const bool reload = k == "host-reload-start";
            post_played(h, k, [h, reload] { return h->start_host(reload); });
        } else if (k == "host-stop") {
            post_played(h, k, [h] { return h->stop_host(); });
        } else if (k == "host-kill") {
            post_played(h, k, [h] { return h->kill_host(); });
        } else if (k == "host-in-callback" || k == "host-in-message") {
            h->arm((callback_call)e.a, k == "host-in-message", e.b, e.b);
        } else if (k == "host-beside") {
            const uint32_t ms = e.a;
            post_played(h, k, [h, ms] { return h->beside(ms); });
        } else if (k == "host-rate") {
            const double rate = e.a;
            post_played(h, k, [h, rate] { return h->host_rate(rate); });
        } else if (k == "host-panel") {
            // Only the asynchronous host has a control panel of its own to open from here.
            const std::string played = k;
            h->post([h, played] {
                if (h->host_panel()) {
                    chaos_log::get().played(played);
                }
            });
        }
    } else if (k == "engine-play" || k == "engine-cyclic-play") {
        engine_actor *a = c.engines[k == "engine-play" ? 0 : 1].get();
        const uint32_t ms = e.a, flags = e.b;
        a->post([a, ms, flags] {
            a->play(ms, (flags & 1) != 0, rates[(flags >> 1) % 3], bits_choices[(flags >> 3) & 1], flags);
        });
    } else if (k == "engine-format") {
        engine_actor *a = c.engines[id].get();
        const uint32_t ms = e.a, flags = e.b;
        a->post([a, ms, flags] {
            a->change_format(ms, (flags & 1) != 0, rates[(flags >> 1) % 3], bits_choices[(flags >> 3) & 1],
                             rates[(flags >> 4) % 3], bits_choices[(flags >> 6) & 1], flags >> 7);
        });
    } else if (k == "panel-buffer" || k == "panel-rate") {
        panel_actor *p = c.panel.get();
        const bool rate = k == "panel-rate";
        const uint32_t value = e.a;
        p->post([p, rate, value] { p->change(rate, value); });
    } else if (k == "panel-device") {
        panel_actor *p = c.panel.get();
        const uint32_t pick = e.a & 0xF, open_ms = 100 * (e.a >> 4), index = e.b & 0xFF, rate = e.b >> 8;
        p->post([p, pick, index, rate, open_ms] { p->choose_device(pick, index, rate, open_ms); });
    } else if (k.rfind("panel-standard-", 0) == 0) {
        panel_actor *p = c.panel.get();
        const standard_setting what = k == "panel-standard-buffer" ? standard_setting::buffer_frames
                                      : k == "panel-standard-rate" ? standard_setting::rate
                                                                   : standard_setting::device;
        const uint32_t value = e.a;
        p->post([p, what, value] { p->standard_change(what, value); });
    } else if (k == "channel-session") {
        channel_actor *ch = c.channel.get();
        const uint32_t pick = e.a, rate = e.b;
        ch->post([ch, pick, rate] { ch->session(pick, rate); });
    }
}

// The ASIO driver's key for a device: the asynchronous driver's device instance ID, as its
// device list names it, or the standard driver's key of the device's endpoints.
std::wstring driver_key(stack_kind stack, const device_view &device)
{
    if (stack == stack_kind::standard) {
        return device.engine_key;
    }
    CAsioDeviceList list;
    if (!list.EnumerateDevices()) {
        return {};
    }
    for (INT i = 0; i < (INT)list.GetCount(); ++i) {
        const AsioDeviceRecord *record = list.GetDevice(i);
        if (record != nullptr && std::wcsstr(record->InstanceId, device.serial.c_str()) != nullptr) {
            return record->InstanceId;
        }
    }
    return {};
}

// A fresh host streams through the stack's ASIO driver on the device, chosen as the user
// chooses it in the control panel: the run must be clean.
void clean_asio_run(stack_kind stack, const device_view &device)
{
    chaos_log &log = chaos_log::get();
    const std::wstring key = driver_key(stack, device);
    if (key.empty()) {
        log.broke("after the schedule, the %s ASIO driver does not list device %d", stack_name(stack), device.id);
        return;
    }
    if (!ovmrun::store_selected(stack == stack_kind::standard, key)) {
        log.broke("after the schedule, device %d could not be chosen for the %s ASIO driver", device.id,
                  stack_name(stack));
        return;
    }
    sim::asio_host_options options;
    options.driver = stack == stack_kind::async ? std::wstring(QEL_ASIO_DRIVER_NAME)
                                                : std::wstring(ovmrun::standard_asio_driver_name);
    options.wow64_32 = stack == stack_kind::standard;
    options.capture_frames = (size_t)(96000 * (clean_run_seconds + 2));
    options.image_name = L"cleanhost.exe";
    sim::asio_host host(options);
    if (!start_host_within_bound(host, "clean run", std::string(stack_name(stack)) + " host start")) {
        log.broke("after the schedule, the %s ASIO driver does not stream on device %d: %s", stack_name(stack),
                  device.id, host.error().c_str());
        stop_host_within_bound(host, "clean run", "stop");
        return;
    }
    const uint64_t periods = (uint64_t)(clean_run_seconds * host.sample_rate() / std::max(1, host.buffer_size()));
    bool complete;
    {
        const call_guard call("clean run", "streaming", (uint32_t)(clean_run_seconds * 1000) + 5000);
        complete = host.wait_buffer_switches(periods, (uint32_t)(clean_run_seconds * 1000) + 4000);
    }
    stop_host_within_bound(host, "clean run", "stop");
    std::string why;
    if (host.stop_result() != ASE_OK) {
        log.broke("after the schedule, the %s ASIO driver's stop on device %d answered %d, not ASE_OK",
                  stack_name(stack), device.id, (int)host.stop_result());
    }
    if (ovmrun::stored_selected(stack == stack_kind::standard) != key) {
        log.broke("after the schedule, the %s ASIO driver streamed on another device than device %d, the one chosen",
                  stack_name(stack), device.id);
    } else if (!complete) {
        log.broke("after the schedule, the %s ASIO driver on device %d stalled after %llu of %llu buffer switches",
                  stack_name(stack), device.id, (unsigned long long)host.buffer_switches(),
                  (unsigned long long)periods);
    } else if (!host.clean_run(&why)) {
        log.broke("after the schedule, the %s ASIO driver's run on device %d is not clean: %s", stack_name(stack),
                  device.id, why.c_str());
    } else {
        log.note("clean run through the %s ASIO driver on device %d: %llu buffer switches of %d frames at %.0f Hz",
                 stack_name(stack), device.id, (unsigned long long)host.buffer_switches(), (int)host.buffer_size(),
                 host.sample_rate());
    }
}

// After the schedule, every route of every device of a stack: the audio engine's render and
// capture pins, each moving audio at its format's rate, and the stack's ASIO driver on the
// device with a clean run.
void check_routes(rig &r, stack_kind stack)
{
    std::vector<device_view> devices = r.started_devices(stack);
    const auto filtered = [&devices](int id) {
        return std::any_of(devices.begin(), devices.end(), [id](const device_view &d) { return d.id == id; });
    };
    for (int id = 0; id < (int)r.slot_count(); ++id) {
        if (r.slot_stack(id) != stack || !r.slot_started(id) || filtered(id)) {
            continue;
        }
        // A device whose start met an injected fault (a failed allocation, a stalled request)
        // may start without its filter, as its driver does when one cannot be registered; the
        // user disables and enables it, and it must come back whole.
        if (r.fault_pending_at(r.slot_started_at(id))) {
            chaos_log::get().note("device %d (%s) started without a filter while a fault was injected: disabled "
                                  "and enabled again",
                                  id, stack_name(stack));
            r.disable(id);
            r.enable(id);
            r.endpoints_again();
            devices = r.started_devices(stack);
            if (filtered(id)) {
                continue;
            }
        }
        chaos_log::get().broke("after the schedule, device %d (%s) runs without a filter for the audio engine", id,
                               stack_name(stack));
    }
    if (devices.empty()) {
        return;
    }
    engine_actor engine(r, stack);
    engine.rate_breaks(true);
    for (const device_view &device : devices) {
        // The asynchronous filter offers the device's rate alone, which its name carries; a
        // standard device takes the rate it was last set to, and the engine asks for the other
        // one when it refuses the first.
        const size_t named = device.wave_path.rfind(L"Wave_");
        const uint32_t rate = named != std::wstring::npos
                                  ? (uint32_t)std::wcstoul(device.wave_path.c_str() + named + 5, nullptr, 10)
                                  : 48000;
        for (const bool capture : {false, true}) {
            // A route streams when every wait of the run got its period and the position moved
            // long enough to measure its rate: a pin that stalls after its first period moved
            // frames but fails the rest.
            pin_figures figures;
            const auto streams = [&](uint32_t at) {
                return engine.play_on(device, engine_route_ms, capture, at, 16, &figures) && figures.failed == 0 &&
                       figures.measured_rate != 0;
            };
            if (!streams(rate) && (stack == stack_kind::async || figures.opened || !streams(44100))) {
                chaos_log::get().broke("after the schedule, device %d (%s) does not %s through the audio engine (%llu "
                                       "rounds, %llu failed, %llu frames, measured %.0f Hz)",
                                       device.id, stack_name(stack), capture ? "record" : "play",
                                       (unsigned long long)figures.rounds, (unsigned long long)figures.failed,
                                       (unsigned long long)figures.frames, figures.measured_rate);
            }
        }
        clean_asio_run(stack, device);
    }
}

} // namespace

scenario_result run_scenario(const scenario_plan &plan)
{
    chaos_log &log = chaos_log::get();
    log.reset();
    watchdog::get().start();
    scenario_result result;
    const ULONG threads_before = platform::thread_running_count();
    int64_t booted = 0, ended = 0;
    {
        // The machine ends (every driver's DriverUnload, the machine's shutdown) within a guard
        // of its own, after the checks below.
        std::optional<rig> machine;
        machine.emplace(plan.paced);
        rig &r = *machine;
        booted = platform::clock_now();
        log.set_origin(booted);
        std::string stacks;
        for (int s : plan.initial_stacks) {
            stacks += s == 0 ? " async" : " standard";
        }
        log.note("scenario seed %llu, %.1f s, %zu events%s; devices:%s; actors:%s%s%s%s%s%s%s",
                 (unsigned long long)plan.seed, plan.seconds, plan.events.size(), plan.paced ? ", paced" : "",
                 stacks.c_str(),
                 plan.async_host ? " async-host" : "", plan.standard_host ? " standard-host" : "",
                 plan.async_engine ? " engine-WaveRT" : "", plan.standard_engine ? " engine-WaveCyclic" : "",
                 plan.panel ? " panel" : "", plan.channel ? " channel-client" : "",
                 plan.panel_programs ? " panel-programs" : "");
        ULONG handles_before = 0, heap_before = 0, windows_before = 0, classes_before = 0;
        platform::process *const own = platform::process_default();
        const bool installed = r.install();
        if (installed) {
            handles_before = platform::win32_handle_count(own);
            heap_before = platform::heap_outstanding_blocks(own);
            windows_before = platform::window_count(own);
            classes_before = platform::window_class_count(own);
        }
        if (installed) {
            for (int s : plan.initial_stacks) {
                r.arrive(r.add_slot(s == 0 ? stack_kind::async : stack_kind::standard));
            }
            cast c;
            if (plan.async_host) c.hosts[0] = std::make_unique<asio_actor>(r, stack_kind::async);
            if (plan.standard_host) c.hosts[1] = std::make_unique<asio_actor>(r, stack_kind::standard);
            if (plan.async_engine) c.engines[0] = std::make_unique<engine_actor>(r, stack_kind::async);
            if (plan.standard_engine) c.engines[1] = std::make_unique<engine_actor>(r, stack_kind::standard);
            if (plan.panel || plan.panel_programs) {
                c.panel = std::make_unique<panel_actor>(r, c.hosts[0].get(), c.hosts[1].get());
            }
            if (plan.channel) c.channel = std::make_unique<channel_actor>(r);
            for (auto &h : c.hosts) {
                if (h != nullptr) {
                    asio_actor *a = h.get();
                    a->post([a] { a->start_host(false); });
                }
            }
            // The events fall on the machine clock, so that a seed's events meet the machine at
            // the same machine time under any load: each is logged while the clock holds still
            // at its time, and dispatched after.
            const LONGLONG start = platform::clock_now();
            size_t index = 0;
            for (const scheduled_event &e : plan.events) {
                const int64_t late = wait_machine_until(start + (LONGLONG)e.at_ms * platform::ticks_per_ms);
                log.count_event();
                log.note("event %zu at +%u ms: %s", ++index, e.at_ms, e.text.c_str());
                if (late > 0) {
                    log.note("(event %zu comes %lld ms late: the step before it ran past its time)", index,
                             (long long)late);
                }
                platform::thread_leave_machine();
                dispatch(e, r, c);
            }
            log.note("the schedule is over; every device comes back and every fault is cleared");
            for (actor *a : c.all()) {
                if (!a->drain()) {
                    watchdog::get().late(a->name(), "the step under way", actor_step_bound_ms);
                }
            }
            platform::pool_fail_reset();
            platform::heap_fail_reset();
            r.clear_faults();
            if (r.any_asleep()) {
                r.power_up(false);
            }
            for (int id = 0; id < (int)r.slot_count(); ++id) {
                if (!r.slot_present(id)) {
                    r.arrive(id);
                } else if (!r.slot_started(id)) {
                    r.enable(id);
                }
            }
            r.endpoints_again();
            for (auto &h : c.hosts) {
                if (h != nullptr) {
                    if (!h->drain()) {
                        watchdog::get().late(h->name(), "the step under way", actor_step_bound_ms);
                    }
                    h->check_restart_after_reset();
                    h->check_not_silent();
                }
            }
            // The actors' threads end first, so that none starts its host again meanwhile.
            for (actor *a : c.all()) {
                a->finish();
            }
            for (auto &h : c.hosts) {
                if (h != nullptr) {
                    h->stop_host();
                }
            }
            // Every device that is there (all of them now) streams again.
            for (int id = 0; id < (int)r.slot_count(); ++id) {
                if (!r.slot_started(id)) {
                    log.broke("device %d (%s) did not start again after the schedule", id,
                              stack_name(r.slot_stack(id)));
                }
            }
            for (stack_kind stack : {stack_kind::async, stack_kind::standard}) {
                check_routes(r, stack);
            }
            log.note("tearing down: every device leaves, every driver unloads with its leak checks");
        }
        ended = platform::clock_now();
        r.detach_all();
        // With every device gone, the handles the clients of this process (the device-channel
        // client, the engine) opened since the package was installed are closed again. Programs
        // still open (a control panel nobody closed) keep theirs until the machine ends them.
        if (installed) {
            const ULONG handles = platform::win32_handle_count(own);
            if (handles > handles_before) {
                log.broke("%u handles of the machine's own process left open after every device left (%u before "
                          "the first device)", (unsigned)handles, (unsigned)handles_before);
            }
            // So are its heap blocks, its windows and its window classes.
            const ULONG heap = platform::heap_outstanding_blocks(own);
            const ULONG windows = platform::window_count(own);
            const ULONG classes = platform::window_class_count(own);
            if (heap > heap_before || windows > windows_before || classes > classes_before) {
                log.broke("the machine's own process holds %u heap blocks, %u windows and %u window classes after "
                          "every device left (%u, %u and %u before the first device)", (unsigned)heap,
                          (unsigned)windows, (unsigned)classes, (unsigned)heap_before, (unsigned)windows_before,
                          (unsigned)classes_before);
            }
        }
        const call_guard call("machine", "unload every driver (DriverUnload with its leak checks) and shut down");
        machine.reset();
    }
    // A library unloaded during the machine's life must not have left a window or window class
    // behind: either would call into code that is gone.
    for (const std::wstring &left : platform::windows_left_at_unload()) {
        log.broke("%ls after it was unloaded", left.c_str());
    }
    // The machine's end waits for the threads of its processes; what runs on was left behind.
    // A thread that has been told to end may still be on its way out: it gets two seconds.
    ULONG threads_after = platform::thread_running_count();
    for (int i = 0; i < 200 && threads_after > threads_before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threads_after = platform::thread_running_count();
    }
    if (threads_after > threads_before) {
        log.broke("%u threads of the machine still run after it shut down", (unsigned)(threads_after - threads_before));
        print_thread_stacks();
    }
    watchdog::get().stop();
    result.breaks = log.breaks();
    result.ok = result.breaks.empty();
    result.events = log.events();
    result.machine_seconds = (double)(ended - booted) / 1e7;
    result.played = log.played_kinds();
    return result;
}

} // namespace ovmchaos
