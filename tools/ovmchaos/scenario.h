// One scenario: the seeded schedule of events and actor steps, played against a fresh machine,
// and the checks after it. The schedule is a pure function of the seed and the length, so that
// a seed replays the same sequence; the interleaving of the actors is the machine's own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ovmchaos {

struct scheduled_event {
    uint32_t at_ms = 0;       // from the start of the schedule
    std::string kind;         // the event or step, e.g. "surprise-removal", "host:in-callback"
    int target = 0;           // a device slot or an actor's index
    uint32_t a = 0, b = 0;    // parameters
    std::string text;         // what it does, for the log
};

struct scenario_plan {
    uint64_t seed = 0;
    double seconds = 0;
    bool async_host = false, standard_host = false;
    bool async_engine = false, standard_engine = false;
    bool panel = false, channel = false;
    // The control-panel programs of both stacks, played apart from the hosts.
    bool panel_programs = false;
    std::vector<int> initial_stacks; // 0 async, 1 standard
    std::vector<scheduled_event> events;
    bool paced = true;
};

scenario_plan make_plan(uint64_t seed, double seconds);

// Every event kind and actor the runner knows, for the coverage of a set of seeds: per stack
// ("host-stop/async", "surprise-removal/standard") where a kind has both.
std::vector<std::string> all_kinds();
// What a plan schedules, by the same names: an upper bound of what it plays, for choosing
// seeds before running them.
std::vector<std::string> kinds_of(const scenario_plan &plan);

struct scenario_result {
    bool ok = false;
    std::vector<std::string> breaks;
    uint64_t events = 0;
    double machine_seconds = 0;
    std::vector<std::string> played; // the kinds that took effect, by the names of all_kinds
};

// Boots a machine and plays the plan in this process.
scenario_result run_scenario(const scenario_plan &plan);

} // namespace ovmchaos
