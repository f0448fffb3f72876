// CPU time of a benchmark, split by whose it is: the package's (the threads of the machine:
// its drivers' system threads, DPCs, timers and work items, the programs' threads such as the
// ASIO driver's streaming thread), the simulation's (the bus and its frame timer, the devices,
// the host and the benchmark itself) and the idle loop of the shared real-time processor, which
// polls while a real-time bus runs where a real processor would halt.
#pragma once
#include <ctime>
#include <map>
#include <utility>
#include <vector>
#include <platform/realtime_processor.h>
#include <platform/thread.h>

namespace sim {

struct cpu_split {
    double package = 0;      // seconds
    double simulation = 0;
    double idle_polling = 0;
};

// Takes its start at construction; split() gives the time used since.
class cpu_meter {
public:
    cpu_meter()
        : m_process(process_seconds()), m_idle(platform::realtime_processor_idle_seconds()),
          m_machine(platform::machine_thread_cpu_seconds())
    {
    }

    // A thread of the machine that ended in between is not counted with the package, and so
    // counts with the simulation: a steady stream keeps its threads.
    cpu_split split() const
    {
        std::map<ULONG, double> before(m_machine.begin(), m_machine.end());
        cpu_split used;
        for (const auto &[id, seconds] : platform::machine_thread_cpu_seconds()) {
            const auto earlier = before.find(id);
            used.package += seconds - (earlier != before.end() ? earlier->second : 0.0);
        }
        used.idle_polling = platform::realtime_processor_idle_seconds() - m_idle;
        used.simulation = process_seconds() - m_process - used.package - used.idle_polling;
        if (used.simulation < 0) {
            used.simulation = 0;
        }
        return used;
    }

private:
    static double process_seconds()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
    }

    double m_process;
    double m_idle;
    std::vector<std::pair<ULONG, double>> m_machine;
};

} // namespace sim
