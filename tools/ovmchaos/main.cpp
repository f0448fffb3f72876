// ovmchaos: seeded scenarios that drive both stacks through removal, sleep, more devices,
// injected faults and hosts acting from any thread, all at once, and check what must never
// happen. "--seed N" plays one scenario in this process; "--scenarios K" and "--seeds A,B,..."
// play each in a child process of its own, so that a crash, a verifier stop or a hang of one
// is reported with its seed and its log while the others go on.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#if OVMCHAOS_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif
#include "scenario.h"
#include "watchdog.h"

namespace {

constexpr int exit_pass = 0;
constexpr int exit_broken = 1;
constexpr int exit_usage = 2;
// A child gets its schedule's length and this much more before it is stopped as hung (its
// own watchdog stops it first when a single call hangs).
constexpr int child_margin_seconds = 240;

struct options {
    bool single = false;
    uint64_t seed = 0;
    uint64_t first_seed = 1;
    uint64_t scenarios = 0;
    std::vector<uint64_t> seeds;
    double seconds = 6.0;
    bool coverage = false;
    bool plan_only = false; // print each schedule and what it covers, run nothing
    bool quiet = false;
    bool paced = true;
    int events = -1; // keep only the first events of each schedule (to narrow a failure down)
};

void usage()
{
    std::printf("usage: ovmchaos --seed N [--seconds S]\n"
                "       ovmchaos --scenarios K [--first-seed F] [--seconds S] [--quiet]\n"
                "       ovmchaos --seeds A,B,... [--seconds S] [--coverage] [--quiet]\n"
                "  --real-time  the machine clock and the bus run in real time (default: paced by the machine)\n"
                "  --events N   play only the first N events of each schedule\n"
                "  --plan       print each schedule, its devices and actors and what it covers; run nothing\n"
                "  --coverage   first check that the seeds cover every event and actor (with --plan, only that)\n"
                "  --quiet      write the log of a failed scenario to ovmchaos-seed-N.log instead of the output\n"
                "Plays seeded scenarios of PnP, power, fault and host events against both stacks. The exit code\n"
                "is 0 when no invariant broke, 1 when one did, 2 for a usage error.\n");
}

// A whole decimal number without sign; false for anything else (empty, "abc", "12x", "-3", one
// that does not fit), which strtoull would have read as 0 or wrapped.
bool whole_number(const char *text, uint64_t *out)
{
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno == ERANGE || end == text || *end != '\0') {
        return false;
    }
    *out = value;
    return true;
}

bool parse(int argc, char **argv, options *out)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--seed") {
            const char *v = value();
            if (v == nullptr) return false;
            out->single = true;
            if (!whole_number(v, &out->seed)) return false;
        } else if (arg == "--scenarios") {
            const char *v = value();
            if (v == nullptr) return false;
            if (!whole_number(v, &out->scenarios) || out->scenarios == 0) return false;
        } else if (arg == "--first-seed") {
            const char *v = value();
            if (v == nullptr) return false;
            if (!whole_number(v, &out->first_seed)) return false;
        } else if (arg == "--seeds") {
            const char *v = value();
            if (v == nullptr) return false;
            // Every entry between commas must be a seed: "1,,2", "1,x" and a trailing comma are refused.
            const std::string list = v;
            size_t at = 0;
            for (;;) {
                const size_t comma = list.find(',', at);
                uint64_t seed = 0;
                if (!whole_number(list.substr(at, comma - at).c_str(), &seed)) return false;
                out->seeds.push_back(seed);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (arg == "--seconds") {
            const char *v = value();
            if (v == nullptr) return false;
            char *end = nullptr;
            out->seconds = std::strtod(v, &end);
            if (end == v || *end != '\0' || !(out->seconds >= 1 && out->seconds <= 600)) return false;
        } else if (arg == "--plan") {
            out->plan_only = true;
        } else if (arg == "--coverage") {
            out->coverage = true;
        } else if (arg == "--real-time") {
            out->paced = false;
        } else if (arg == "--events") {
            const char *v = value();
            if (v == nullptr) return false;
            uint64_t events = 0;
            if (!whole_number(v, &events) || events > 1000000) return false;
            out->events = (int)events;
        } else if (arg == "--quiet") {
            out->quiet = true;
        } else {
            return false;
        }
    }
    // One seed, or many: "--seed" together with "--scenarios" or "--seeds" is refused rather
    // than one of them quietly ignored.
    if (out->single && (out->scenarios > 0 || !out->seeds.empty())) {
        return false;
    }
    return out->single || out->scenarios > 0 || !out->seeds.empty();
}

// The command line that replays one seed as it was played: its schedule depends on the length,
// and on how many events were kept.
std::string replay_line(uint64_t seed, const options &opts)
{
    char line[160];
    std::snprintf(line, sizeof(line), "ovmchaos --seed %llu --seconds %g%s", (unsigned long long)seed, opts.seconds,
                  opts.paced ? "" : " --real-time");
    std::string out = line;
    if (opts.events >= 0) {
        out += " --events " + std::to_string(opts.events);
    }
    return out;
}

// Runs the leak check the sanitizer would run at exit, which the _exit that ends a scenario skips.
// A leak breaks the scenario: its report is already on the output, and this names it. A process
// ended while its threads ran (a host killed mid-stream, a program still open at the end) is
// checked too: its threads stop where they stand, so what their frames still reach counts as in
// use (Windows frees it with the process), and the stand-in frees what it kept for the process;
// memory that nothing reaches was leaked before the end, by a driver or by the program.
bool no_leaks()
{
#if OVMCHAOS_LEAK_CHECK
    std::fflush(stdout);
    if (__lsan_do_recoverable_leak_check() != 0) {
        std::printf("  leak: the sanitizer's leak check found memory not freed at the end of the scenario (its report is above)\n");
        return false;
    }
#endif
    return true;
}

ovmchaos::scenario_plan plan_for(uint64_t seed, const options &opts)
{
    ovmchaos::scenario_plan plan = ovmchaos::make_plan(seed, opts.seconds);
    plan.paced = opts.paced;
    if (opts.events >= 0 && (size_t)opts.events < plan.events.size()) {
        plan.events.resize((size_t)opts.events);
    }
    return plan;
}

struct child_outcome {
    bool ok = false;
    std::string verdict;
    std::string output;
    uint64_t events = 0;
    double machine_seconds = 0;
    std::vector<std::string> played;
};

// The kinds a scenario played, on one line for the parent: "played kinds: a b c".
void print_played(const ovmchaos::scenario_result &result)
{
    std::string line = "played kinds:";
    for (const std::string &kind : result.played) {
        line += " " + kind;
    }
    std::printf("%s\n", line.c_str());
}

// Reads the kinds a child played from its "played kinds:" line; none when it ended before it.
void read_played(child_outcome &outcome)
{
    const std::string tag = "played kinds:";
    const size_t at = outcome.output.rfind(tag);
    if (at == std::string::npos) {
        return;
    }
    const size_t end = outcome.output.find('\n', at);
    size_t from = at + tag.size();
    const std::string line = outcome.output.substr(0, end);
    while (from < line.size()) {
        const size_t space = line.find(' ', from + 1);
        const std::string kind = line.substr(from + 1, space == std::string::npos ? std::string::npos : space - from - 1);
        if (!kind.empty()) {
            outcome.played.push_back(kind);
        }
        if (space == std::string::npos) {
            break;
        }
        from = space;
    }
}

// Reads "figures: events=E machine_seconds=X" from a child's output.
void read_figures(child_outcome &outcome)
{
    const size_t at = outcome.output.rfind("figures: events=");
    if (at != std::string::npos) {
        unsigned long long events = 0;
        double seconds = 0;
        if (std::sscanf(outcome.output.c_str() + at, "figures: events=%llu machine_seconds=%lf", &events, &seconds) == 2) {
            outcome.events = events;
            outcome.machine_seconds = seconds;
        }
    }
}

// Prints every kind the seeds did not cover; true when they covered all.
bool report_coverage(const std::set<std::string> &covered, const char *how)
{
    bool all = true;
    for (const std::string &kind : ovmchaos::all_kinds()) {
        if (covered.count(kind) == 0) {
            std::printf("not covered by these seeds (%s): %s\n", how, kind.c_str());
            all = false;
        }
    }
    if (all) {
        std::printf("these seeds %s every event and actor on every stack it has\n", how);
    }
    return all;
}

const char *verdict_of(bool ok, bool leak_free)
{
    return !leak_free ? "sanitizer report (memory leaked)" : ok ? "pass" : "invariant broken";
}

child_outcome run_child(uint64_t seed, const options &opts)
{
    child_outcome outcome;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        outcome.verdict = "no pipe";
        return outcome;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        dup2(pipe_ends[1], STDOUT_FILENO);
        dup2(pipe_ends[1], STDERR_FILENO);
        close(pipe_ends[1]);
        const ovmchaos::scenario_result result = ovmchaos::run_scenario(plan_for(seed, opts));
        const bool leak_free = no_leaks();
        print_played(result);
        std::printf("figures: events=%llu machine_seconds=%.3f\n", (unsigned long long)result.events,
                    result.machine_seconds);
        std::printf("verdict: %s\n", verdict_of(result.ok, leak_free));
        std::fflush(stdout);
        _exit(result.ok && leak_free ? exit_pass : exit_broken);
    }
    close(pipe_ends[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds((int)opts.seconds + child_margin_seconds);
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
        pollfd fd{pipe_ends[0], POLLIN, 0};
        const int ready = poll(&fd, 1, 1000);
        if (ready > 0) {
            const ssize_t got = read(pipe_ends[0], buffer, sizeof(buffer));
            if (got <= 0) {
                break;
            }
            outcome.output.append(buffer, (size_t)got);
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            break;
        }
    }
    if (timed_out) {
        outcome.output += "\nthe scenario did not end in time; its thread stacks:\n";
        std::fflush(stdout);
        const std::string pid = std::to_string(child);
        std::string command = "gdb -p " + pid + " -batch -nx -ex 'thread apply all bt 40' 2>&1";
        if (FILE *gdb = popen(command.c_str(), "r")) {
            while (fgets(buffer, sizeof(buffer), gdb) != nullptr) {
                outcome.output += buffer;
            }
            pclose(gdb);
        }
        kill(child, SIGKILL);
    }
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    read_figures(outcome);
    read_played(outcome);
    if (timed_out) {
        outcome.verdict = "hang (the scenario did not end)";
    } else if (WIFSIGNALED(status)) {
        outcome.verdict = std::string("crash (signal ") + std::to_string(WTERMSIG(status)) + ": " +
                          strsignal(WTERMSIG(status)) + ")";
    } else if (WEXITSTATUS(status) == exit_pass) {
        outcome.ok = true;
        outcome.verdict = "pass";
    } else if (WEXITSTATUS(status) == ovmchaos::exit_hang) {
        outcome.verdict = "hang";
    } else if (WEXITSTATUS(status) == exit_broken && outcome.output.find("verdict: ") != std::string::npos) {
        // The child's own verdict: a broken invariant, or a leak the sanitizer found at its end.
        const size_t at = outcome.output.rfind("verdict: ") + 9;
        outcome.verdict = outcome.output.substr(at, outcome.output.find('\n', at) - at);
    } else if (outcome.output.find("Sanitizer") != std::string::npos ||
               outcome.output.find("runtime error:") != std::string::npos) {
        // The sanitizer ended the child where it found the fault (its exit code is 1 as well).
        outcome.verdict = "sanitizer report (see the child's output)";
    } else {
        outcome.verdict = "ended with exit code " + std::to_string(WEXITSTATUS(status)) +
                          " (a verifier stop or a sanitizer report)";
    }
    return outcome;
}

} // namespace

int main(int argc, char **argv)
{
    options opts;
    if (!parse(argc, argv, &opts)) {
        usage();
        return exit_usage;
    }
    if (opts.single && !opts.plan_only) {
        std::printf("seed %llu\n", (unsigned long long)opts.seed);
        std::fflush(stdout);
        const ovmchaos::scenario_result result = ovmchaos::run_scenario(plan_for(opts.seed, opts));
        const bool leak_free = no_leaks();
        const bool ok = leak_free && result.ok;
        print_played(result);
        std::printf("figures: events=%llu machine_seconds=%.3f\n", (unsigned long long)result.events,
                    result.machine_seconds);
        std::printf("verdict: %s\n", verdict_of(result.ok, leak_free));
        for (const std::string &why : result.breaks) {
            std::printf("  %s\n", why.c_str());
        }
        std::fflush(stdout);
        _exit(ok ? exit_pass : exit_broken);
    }
    std::vector<uint64_t> seeds = opts.seeds;
    for (uint64_t i = 0; i < opts.scenarios; ++i) {
        seeds.push_back(opts.first_seed + i);
    }
    if (opts.plan_only) {
        std::set<std::string> covered;
        for (uint64_t seed : opts.single ? std::vector<uint64_t>{opts.seed} : seeds) {
            const ovmchaos::scenario_plan plan = plan_for(seed, opts);
            std::printf("seed %llu covers:", (unsigned long long)seed);
            for (const std::string &kind : ovmchaos::kinds_of(plan)) {
                std::printf(" %s", kind.c_str());
                covered.insert(kind);
            }
            std::printf("\n  devices:");
            for (int stack : plan.initial_stacks) {
                std::printf(" %s", stack == 0 ? "async" : "standard");
            }
            std::printf("; actors:%s%s%s%s%s%s%s\n", plan.async_host ? " async-host" : "",
                        plan.standard_host ? " standard-host" : "", plan.async_engine ? " engine-WaveRT" : "",
                        plan.standard_engine ? " engine-WaveCyclic" : "", plan.panel ? " panel" : "",
                        plan.channel ? " channel-client" : "", plan.panel_programs ? " panel-programs" : "");
            for (const ovmchaos::scheduled_event &e : plan.events) {
                std::printf("  %6u ms  %s\n", e.at_ms, e.text.c_str());
            }
        }
        if (opts.coverage && !report_coverage(covered, "scheduled")) {
            return exit_broken;
        }
        return exit_pass;
    }
    // The coverage counts what the scenarios played, as their children report it.
    std::set<std::string> played;
    uint64_t passed = 0, events = 0;
    double machine_seconds = 0;
    std::vector<std::string> failures;
    for (uint64_t seed : seeds) {
        std::printf("seed %llu ...", (unsigned long long)seed);
        std::fflush(stdout);
        const child_outcome outcome = run_child(seed, opts);
        played.insert(outcome.played.begin(), outcome.played.end());
        events += outcome.events;
        machine_seconds += outcome.machine_seconds;
        std::printf(" %s (%llu events, %.1f s of machine time)\n", outcome.verdict.c_str(),
                    (unsigned long long)outcome.events, outcome.machine_seconds);
        if (outcome.ok) {
            ++passed;
        } else {
            failures.push_back(std::to_string(seed) + ": " + outcome.verdict + " (replay: " + replay_line(seed, opts) +
                               ")");
            if (!opts.quiet) {
                std::printf("---- log of seed %llu ----\n%s---- end of seed %llu ----\n", (unsigned long long)seed,
                            outcome.output.c_str(), (unsigned long long)seed);
            } else {
                const std::string name = "ovmchaos-seed-" + std::to_string(seed) + ".log";
                if (FILE *f = std::fopen(name.c_str(), "w")) {
                    std::fwrite(outcome.output.data(), 1, outcome.output.size(), f);
                    std::fclose(f);
                }
            }
        }
        std::fflush(stdout);
    }
    std::printf("scenarios %zu, passed %llu, broken %zu, events %llu, machine time %.2f h\n", seeds.size(),
                (unsigned long long)passed, failures.size(), (unsigned long long)events, machine_seconds / 3600.0);
    for (const std::string &failure : failures) {
        std::printf("  seed %s\n", failure.c_str());
    }
    const bool covered = !opts.coverage || report_coverage(played, "played");
    return failures.empty() && covered ? exit_pass : exit_broken;
}
