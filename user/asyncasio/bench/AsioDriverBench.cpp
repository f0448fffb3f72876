// Benchmark of ovmlsaaso on the simulated machine: a host streams through the whole stack at
// the smallest buffer size for a fixed span, and the run reports buffer switches, drop-outs,
// the spread of the intervals between switches against the period, and the CPU time per second
// of audio delivered, the package's apart from the simulation's. Usage: ovmlsaaso_bench
// [seconds] [rate] [buffer-size index]. Exit code 0 for a clean run, 1 for a run that was not
// (drop-outs, FIFO underruns, a step that failed), 2 for a bad command line or a rate the device
// lacks, as the main job's.
#include <objbase.h>
#include <windows.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <platform/win32_system.h>
#include <sim/asio_host.h>
#include <sim/cpu_meter.h>
#include <sim/audio_device.h>
#include <sim/machine.h>
#include <sim/uac_descriptors.h>
#include <sim/usb_host_controller.h>
#include "RegUtil2.h"

namespace {

constexpr int exit_clean = 0;
constexpr int exit_not_clean = 1;
constexpr int exit_usage = 2;
constexpr double max_seconds = 3600.0;
constexpr DWORD max_buffer_index = 31;

// The whole text as a number, or nothing ("48k", "5abc", "" and "-1" are not numbers here).
template <typename T>
std::optional<T> number(std::string_view text)
{
    // The parse must use the whole text: "5abc" gives 5 but stops at 'a', so stop differs from end
    // and the text is refused, and empty text is refused outright.
    T value{};
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, (size_t)(fraction * (double)(values.size() - 1) + 0.5));
    return values[at];
}

// The result of the probe read is ignored. Success needs both writes to return REGUTIL_OK, and
// because of the && the buffer-size index is not written when the rate write fails.
bool store_settings(DWORD rate, DWORD index)
{
    CRegUtil2 settings;
    DWORD probe = 0;
    settings.GetValue(REGVAL_SAMPLING_RATE, &probe, sizeof(probe));
    return settings.SetValue(REGVAL_SAMPLING_RATE, &rate, sizeof(rate)) == REGUTIL_OK &&
           settings.SetValue(REGVAL_BUFFER_SIZE_INDEX, &index, sizeof(index)) == REGUTIL_OK;
}

// Attaches a simulated UAC2 device, loads and registers the DLL, stores the rate and index, then
// lets the host stream for the span. Counters are compared before and after, and the result is
// exit_clean only for a run with switches and without drop-outs or underruns.
int run(double seconds, DWORD rate, DWORD index, const sim::audio_device_options &device_options)
{
    sim::machine machine;
    machine.install_driver(L"USB\\Class_01&SubClass_01", "ovmlsaau", L"OVMLSAAU");
    // Two channels each way in 32-bit samples, as the driver's stream tests use.
    sim::uac2_options descriptors;
    descriptors.render_formats = {{2, 4, 32}};
    descriptors.capture_formats = {{2, 4, 32}};
    auto device = std::make_shared<sim::audio_device>(sim::build_uac2_device(descriptors), device_options);
    DEVICE_OBJECT *pdo = nullptr;
    // A pdo is required as well as success, because it is what detach takes at the end.
    if (!NT_SUCCESS(machine.attach(device, &pdo)) || pdo == nullptr) {
        std::fprintf(stderr, "the device could not be attached\n");
        return exit_not_clean;
    }
    // Called before LoadLibraryW loads the DLL by its bare name.
    platform::module_register_path(L"ovmlsaaso.dll", L"C:\\Program Files\\Orvan\\ASIO\\ovmlsaaso.dll");
    HMODULE module = LoadLibraryW(L"ovmlsaaso.dll");
    // A missing module or export leaves reg null. The cast through void(*)() gives the exported
    // address the signature of DllRegisterServer.
    auto reg = module == nullptr ? nullptr
                                 : reinterpret_cast<HRESULT(STDAPICALLTYPE *)()>(
                                       reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
    // Short-circuiting means the settings are stored only once registration returned S_OK.
    if (reg == nullptr || reg() != S_OK || !store_settings(rate, index)) {
        std::fprintf(stderr, "ovmlsaaso could not be registered\n");
        return exit_not_clean;
    }

    sim::asio_host_options options;
    options.driver = L"Orvan Marla Series Async ASIO";
    options.sample_rate = rate;
    options.capture_frames = 0;
    int result = 0;
    {
        sim::asio_host host(options);
        if (!host.start()) {
            std::fprintf(stderr, "the host did not start: %s\n", host.error().c_str());
            return exit_not_clean;
        }
        // The baselines are taken after start succeeded, so the reported counts cover only the
        // streaming span.
        const sim::device_counters device_before = device->counters();
        const uint64_t stalls_before = machine.usb_bus().counters().timer_stalls;
        const sim::cpu_meter cpu_meter;
        const auto began = std::chrono::steady_clock::now();
        const uint64_t first = host.buffer_switches();
        // Sleeping until began plus the span makes elapsed, measured from the same instant, at
        // least the requested span.
        std::this_thread::sleep_until(began + std::chrono::duration<double>(seconds));
        const uint64_t switches = host.buffer_switches() - first;
        const sim::cpu_split cpu = cpu_meter.split();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const sim::device_counters device_after = device->counters();
        const uint64_t stalls = machine.usb_bus().counters().timer_stalls - stalls_before;
        // The records are copied while the host is still running, before stop.
        const std::vector<sim::asio_callback_record> records = host.records();
        host.stop();

        // For example, 64 frames at 48000 Hz give a period of 1.333 ms.
        const double period_ms = host.buffer_size() * 1000.0 / rate;
        std::vector<double> intervals;
        // -1 means no switch has been seen yet, so n switches give n-1 intervals. Dividing by
        // 10000 turns the record times into milliseconds, which treats them as 100 ns units.
        int64_t last = -1;
        for (const sim::asio_callback_record &r : records) {
            if (r.kind == sim::asio_callback_kind::buffer_switch ||
                r.kind == sim::asio_callback_kind::buffer_switch_time_info) {
                if (last >= 0) {
                    intervals.push_back((double)(r.time - last) / 10000.0);
                }
                last = r.time;
            }
        }
        std::printf("ovmlsaaso at %u Hz, buffer-size index %u (%d frames, period %.3f ms), %.1f s\n", (unsigned)rate,
                    (unsigned)index, host.buffer_size(), period_ms, elapsed);
        // For example, 5 s at 48000 Hz with 64 frames is expected to give about 3750 switches.
        std::printf("  buffer switches: %llu (expected about %.0f)\n", (unsigned long long)switches,
                    elapsed * rate / host.buffer_size());
        std::printf("  drop-outs: %llu (%llu with a skipped sample position, the others late)\n",
                    (unsigned long long)host.drop_outs(), (unsigned long long)host.position_skips());
        std::printf("  device render FIFO underruns while streaming: %llu\n",
                    (unsigned long long)(device_after.render_underruns - device_before.render_underruns));
        std::printf("  bus frame timer woken a frame or more late (the machine held its processor): %llu\n",
                    (unsigned long long)stalls);
        std::printf("  switch interval: median %.3f ms, 99th percentile %.3f ms, maximum %.3f ms\n",
                    percentile(intervals, 0.5), percentile(intervals, 0.99), percentile(intervals, 1.0));
        // Per second of the audio the host got, not of the wall clock: a loaded machine delivers
        // less audio in the same time. What the package costs, and apart what the stand-in
        // costs to run it.
        const double audio_seconds = (double)switches * host.buffer_size() / rate;
        // Taking the same 3750 switches of 64 frames at 48000 Hz gives 5 s of audio, so per_second
        // is 200, and each CPU figure is scaled by it to the printed ms per second of audio.
        if (audio_seconds > 0) {
            const double per_second = 1000.0 / audio_seconds;
            std::printf("  CPU time per second of audio delivered (%.2f s): the package's own threads %.1f ms; the "
                        "simulation %.1f ms (bus, device, host); the shared real-time processor's idle polling "
                        "%.1f ms\n",
                        audio_seconds, cpu.package * per_second, cpu.simulation * per_second,
                        cpu.idle_polling * per_second);
        } else {
            std::printf("  CPU time per second of audio: none delivered\n");
        }
        const uint64_t underruns = device_after.render_underruns - device_before.render_underruns;
        // Timer stalls and position skips are reported but do not decide the exit code. A run with
        // no switches at all is not clean.
        result = switches > 0 && host.drop_outs() == 0 && underruns == 0 ? exit_clean : exit_not_clean;
    }
    machine.detach(pdo);
    FreeLibrary(module);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    const char *usage = "usage: ovmlsaaso_bench [seconds] [rate] [buffer-size index]\n"
                        "  seconds: more than 0, at most 3600 (5); rate: one the device offers (48000);\n"
                        "  buffer-size index: 0 to 31 (0)\n";
    // At most three arguments are accepted, and argv[4] is the first extra one.
    if (argc > 4) {
        std::fprintf(stderr, "ovmlsaaso_bench: '%s' is one argument too many\n%s", argv[4], usage);
        return exit_usage;
    }
    // With no argument the default of 5 s applies, so argv[1] is printed only when it exists.
    // isfinite also refuses "inf" and "nan", which from_chars accepts.
    const std::optional<double> seconds = argc > 1 ? number<double>(argv[1]) : 5.0;
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > max_seconds) {
        std::fprintf(stderr, "ovmlsaaso_bench: seconds: '%s' is not a number of seconds above 0 and at most %.0f\n%s",
                     argv[1], max_seconds, usage);
        return exit_usage;
    }
    // The rate must be one of the clock_rates of the same options object that run passes to the
    // simulated device.
    const std::optional<DWORD> rate = argc > 2 ? number<DWORD>(argv[2]) : DWORD(48000);
    const sim::audio_device_options device_options;
    std::string offered;
    // Builds the comma-separated list of offered rates that both rate errors print.
    for (const std::uint32_t r : device_options.clock_rates) {
        offered += (offered.empty() ? "" : ", ") + std::to_string(r);
    }
    if (!rate) {
        std::fprintf(stderr, "ovmlsaaso_bench: rate: '%s' is not a rate in Hz (the device offers %s Hz)\n%s", argv[2],
                     offered.c_str(), usage);
        return exit_usage;
    }
    if (std::find(device_options.clock_rates.begin(), device_options.clock_rates.end(), *rate) ==
        device_options.clock_rates.end()) {
        std::fprintf(stderr, "ovmlsaaso_bench: the device has no %u Hz clock; it offers %s Hz\n", (unsigned)*rate,
                     offered.c_str());
        return exit_usage;
    }
    // The index defaults to 0 and is stored with the rate before the host starts.
    const std::optional<DWORD> index = argc > 3 ? number<DWORD>(argv[3]) : DWORD(0);
    if (!index || *index > max_buffer_index) {
        std::fprintf(stderr, "ovmlsaaso_bench: buffer-size index: '%s' is not an index from 0 to %u\n%s", argv[3],
                     (unsigned)max_buffer_index, usage);
        return exit_usage;
    }
    return run(*seconds, *rate, *index, device_options);
}
