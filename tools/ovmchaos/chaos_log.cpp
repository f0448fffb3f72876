// The scenario's log.
#include "chaos_log.h"
#include <cstdarg>
#include <cstdio>
#include <platform/clock.h>

namespace ovmchaos {

// Text longer than 1023 characters is cut by vsnprintf, which always leaves room for the
// terminating null.
std::string formatted(const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    return text;
}

chaos_log &chaos_log::get()
{
    // The log is allocated once and never deleted, so threads that still write to it while the
    // process ends never meet a destroyed object.
    static chaos_log *log = new chaos_log;
    return *log;
}

void chaos_log::line(const std::string &text)
{
    // Clock ticks are 100 ns, so 1e7 per second: a difference of 123450000 ticks prints as "12.345
    // s". Callers hold m_lock, which orders the lines.
    const double seconds = (double)(platform::clock_now() - m_origin) / 1e7;
    std::printf("[%9.3f s] %s\n", seconds, text.c_str());
    std::fflush(stdout);
}

void chaos_log::note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    // The text is formatted before the lock is taken; only printing and storing are serialized, so
    // lines from different threads never interleave.
    std::lock_guard<std::mutex> guard(m_lock);
    line(text);
}

void chaos_log::broke(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(m_lock);
    line("INVARIANT BROKEN: " + text);
    m_breaks.push_back(text);
}

void chaos_log::played(const std::string &kind)
{
    std::lock_guard<std::mutex> guard(m_lock);
    line("played: " + kind);
    // A set keeps each kind once and in sorted order.
    m_played.insert(kind);
}

std::vector<std::string> chaos_log::played_kinds() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return {m_played.begin(), m_played.end()};
}

std::vector<std::string> chaos_log::breaks() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_breaks;
}

uint64_t chaos_log::events() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
}

void chaos_log::count_event()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_events;
}

void chaos_log::reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // m_origin is left as it is; set_origin sets it apart.
    m_breaks.clear();
    m_played.clear();
    m_events = 0;
}

void chaos_log::set_origin(int64_t machine_time)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_origin = machine_time;
}

} // namespace ovmchaos
