// The scenario's log: every event and actor step as it starts and ends, stamped with the
// machine clock, printed at once (so that a crash or a hang leaves the sequence up to it on
// the output) and kept for the report.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ovmchaos {

class chaos_log {
public:
    static chaos_log &get();

    // One line: "[  12.345 s] text".
    void note(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // A broken invariant: noted, and counted for the verdict.
    void broke(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // A step that took effect, by its kind and stack ("host-stop/async"): noted as "played: ..."
    // and kept for the coverage of a set of seeds, which counts what happened, not what was planned.
    void played(const std::string &kind);
    std::vector<std::string> played_kinds() const;

    std::vector<std::string> breaks() const;
    uint64_t events() const;
    void count_event();
    // Clears the breaks and the count (a new scenario in the same process).
    void reset();
    // Machine seconds since the scenario's machine booted.
    void set_origin(int64_t machine_time);

private:
    void line(const std::string &text);
    mutable std::mutex m_lock;
    std::vector<std::string> m_breaks;
    std::set<std::string> m_played;
    uint64_t m_events = 0;
    int64_t m_origin = 0;
};

std::string formatted(const char *format, va_list args);

} // namespace ovmchaos
