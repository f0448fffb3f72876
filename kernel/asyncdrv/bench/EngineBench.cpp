// ovmlsaau_bench: streams an asynchronous stereo device duplex through the device channel (a
// client answering every READ with a WRITE) and a WaveRT render and capture stream at once for
// a fixed span. The bus runs frame by frame at the pace of real time, but never ahead of the
// driver's DPCs and threads, so a loaded machine slows the run down instead of glitching it.
// It prints the CPU time per second of audio delivered to the client, the driver's own threads
// (its system threads, DPCs and work items) apart from the simulation's (the bus and device
// that serve them, the client and the engine's pins), the device's render FIFO underruns and the
// pool allocations ovmlsaau made after the first second, which a steady stream must keep at 0.
// It takes no arguments. Exit code 0 for a clean run, 1 for one that was not (a step that
// failed, a restart, a short stream, FIFO underruns, allocations in the steady state), 2 for a
// command line with arguments, as the main job's.
#include <windows.h>
#include <ks.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <platform/pnp.h>
#include <platform/pool.h>
#include <sim/audio_device.h>
#include <sim/audio_engine.h>
#include <sim/cpu_meter.h>
#include <sim/machine.h>
#include "EngineBusPump.h"
#include "../../../user/client/include/QelAsioIoctl.h"

namespace {

constexpr ULONG RATE = 44100; // a new device's rate
// Frames in every READ and WRITE on the device channel, and the buffer size handed to
// IOCTL_QELASIO_PREPARE; one block is 256 * FRAME_BYTES = 2048 bytes.
constexpr ULONG BUFFER_FRAMES = 256;
constexpr ULONG FRAME_BYTES = 8; // two channels in four-byte containers
// Pool allocations, render underruns, delivered buffers and CPU time are all counted only from
// this point on, so setup and start-up costs stay out of the figures.
constexpr int WARM_UP_SECONDS = 1;
constexpr int MEASURED_SECONDS = 5;

// An overlapped I/O whose completion is found by polling: no event is attached, so the status word
// in OVERLAPPED is the only signal that the driver has finished.
struct request {
    OVERLAPPED overlapped = {};
    std::vector<UCHAR> buffer;

    // Reads OVERLAPPED.Internal atomically because the driver writes it on another thread; it
    // stays STATUS_PENDING until the request completes, and then holds the final NTSTATUS,
    // sign-extended back from the pointer-sized field.
    NTSTATUS status() const
    {
        return static_cast<NTSTATUS>(static_cast<LONG_PTR>(
            std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR &>(overlapped.Internal)).load()));
    }
    // Polls every 200 microseconds until the status leaves STATUS_PENDING. It returns false on
    // timeout, and the request is then still pending, so callers must not read a final status from
    // it.
    bool wait(int timeout_ms = 10000) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (status() == STATUS_PENDING) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
};

// Sends an IOCTL with no output buffer and waits up to the default 10 s for it. A request that has
// not completed by then is reported as STATUS_TIMEOUT, not with its pending status.
NTSTATUS control(HANDLE handle, DWORD code, const void *input = nullptr, DWORD length = 0)
{
    request io;
    DeviceIoControl(handle, code, const_cast<void *>(input), length, nullptr, 0, nullptr, &io.overlapped);
    return io.wait() ? io.status() : STATUS_TIMEOUT;
}

// Finds the audio interface that belongs to this PDO and has a "\wave" element, and reports its
// full path through wave. It returns the same prefix with QELASIO_CHANNEL_FILE_NAME appended. If
// no interface matches it returns an empty string and leaves wave unchanged; run treats that as
// failure.
std::wstring channel_path(DEVICE_OBJECT *pdo, std::wstring *wave)
{
    for (const auto &entry : platform::pnp_interfaces(KSCATEGORY_AUDIO, true)) {
        if (entry.pdo != pdo) {
            continue;
        }
        std::wstring lower;
        for (WCHAR c : entry.user_path) {
            lower.push_back(c >= L'A' && c <= L'Z' ? static_cast<WCHAR>(c - L'A' + L'a') : c);
        }
        // The search runs on an ASCII-lowercased copy, so "\Wave" and "\WAVE" both match. The cut
        // position is then applied to the original path, which keeps its case, since the
        // lowercasing keeps the length the same.
        const size_t cut = lower.rfind(L"\\wave");
        if (cut != std::wstring::npos) {
            *wave = entry.user_path;
            return entry.user_path.substr(0, cut) + QELASIO_CHANNEL_FILE_NAME;
        }
    }
    return {};
}

std::unique_ptr<sim::wavert_pin> open_pin(sim::wavert_filter &filter, KSPIN_DATAFLOW flow)
{
    ULONG count = 0;
    filter.pin_count(&count);
    for (ULONG pin = 0; pin < count; ++pin) {
        KSPIN_DATAFLOW pinFlow{};
        KSPIN_COMMUNICATION communication{};
        // Pins whose direction or communication cannot be read are skipped, as are pins of the
        // other direction and bridge pins, which do not stream.
        if (!NT_SUCCESS(filter.pin_dataflow(pin, &pinFlow)) || !NT_SUCCESS(filter.pin_communication(pin, &communication)) ||
            pinFlow != flow || communication == KSPIN_COMMUNICATION_BRIDGE) {
            continue;
        }
        // Asks for at most two channels, exactly 16 bits and exactly RATE. The intersection then
        // either yields a format at the device's current rate or fails.
        KSDATARANGE_AUDIO range = {};
        range.DataRange.FormatSize = sizeof(range);
        range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        range.MaximumChannels = 2;
        range.MinimumBitsPerSample = 16;
        range.MaximumBitsPerSample = 16;
        range.MinimumSampleFrequency = RATE;
        range.MaximumSampleFrequency = RATE;
        std::vector<UCHAR> format;
        sim::ks_result probe;
        std::unique_ptr<sim::wavert_pin> created;
        // Only the first pin that qualifies is tried. A failure in the intersection, the creation,
        // the buffer or the event returns null without moving on to later pins. The buffer
        // argument is 44100 / 10 * 4 = 17640.
        if (!NT_SUCCESS(filter.intersect(pin, range, &format, &probe)) ||
            !NT_SUCCESS(filter.create_pin(pin, format, &created)) ||
            !NT_SUCCESS(created->allocate_buffer(RATE / 10 * 4, 2)) || !NT_SUCCESS(created->register_event())) {
            return nullptr;
        }
        return created;
    }
    return nullptr;
}

constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_NOT_CLEAN = 1;
constexpr int EXIT_USAGE = 2;

int run()
{
    sim::machine machine;
    engine_test::bus_pump pump(machine);
    machine.install_driver(L"USB\\Class_01&SubClass_01", "ovmlsaau", L"OVMLSAAU");
    sim::uac2_options descriptors;
    descriptors.render_formats = {{2, 2, 16}, {2, 4, 24}};
    descriptors.capture_formats = {{2, 2, 16}, {2, 4, 24}};
    auto device = std::make_shared<sim::audio_device>(sim::build_uac2_device(descriptors));
    DEVICE_OBJECT *pdo = nullptr;
    if (!NT_SUCCESS(machine.attach(device, &pdo)) || pdo == nullptr) {
        std::printf("the device did not start\n");
        return EXIT_NOT_CLEAN;
    }
    // The pump is told about the PDO only after the attach has succeeded. It is told to forget it
    // again before the detach at the end.
    pump.watch(pdo);
    std::wstring wave;
    const std::wstring path = channel_path(pdo, &wave);
    std::unique_ptr<sim::wavert_filter> filter;
    // Both the channel path and the wave filter come from the same interface entry, so one failed
    // lookup fails both.
    if (path.empty() || !NT_SUCCESS(sim::wavert_filter::open(wave, &filter))) {
        std::printf("no audio interface\n");
        return EXIT_NOT_CLEAN;
    }
    std::unique_ptr<sim::wavert_pin> render = open_pin(*filter, KSPIN_DATAFLOW_IN);
    std::unique_ptr<sim::wavert_pin> capture = open_pin(*filter, KSPIN_DATAFLOW_OUT);
    if (render == nullptr || capture == nullptr) {
        std::printf("no WaveRT pins\n");
        return EXIT_NOT_CLEAN;
    }
    // The render pin is prefilled before it runs, so it has data from the first period. Capture
    // needs nothing beforehand.
    render->prefill();
    render->set_state(KSSTATE_RUN);
    capture->set_state(KSSTATE_RUN);

    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // Only BUFFER_FRAMES and the PCM mode are given names here; the other fields are passed as
    // they stand. ACQUIRE, PREPARE and START must run in this order, and the first failure stops
    // the run.
    QELASIO_PREPARE_REQUEST prepare = {BUFFER_FRAMES, 1, 1, 100, QELASIO_MODE_PCM};
    if (h == INVALID_HANDLE_VALUE || !NT_SUCCESS(control(h, IOCTL_QELASIO_ACQUIRE)) ||
        !NT_SUCCESS(control(h, IOCTL_QELASIO_PREPARE, &prepare, sizeof(prepare))) ||
        !NT_SUCCESS(control(h, IOCTL_QELASIO_START))) {
        std::printf("the device channel did not start\n");
        return EXIT_NOT_CLEAN;
    }

    const std::string module = machine.module_path("ovmlsaau");
    const int seconds = WARM_UP_SECONDS + MEASURED_SECONDS;
    std::atomic<bool> renderOk{false};
    std::atomic<bool> captureOk{false};
    // Each pin thread streams 20 notifications per second over the whole run, 6 * 20 = 120. Its
    // result becomes renderOk or captureOk, and the exit code needs both.
    const ULONG notifications = static_cast<ULONG>(seconds) * 20;
    std::thread player([&] { renderOk = render->stream(notifications, 10000, nullptr); });
    std::thread recorder([&] { captureOk = capture->stream(notifications, 10000, nullptr); });

    const ULONG blockBytes = BUFFER_FRAMES * FRAME_BYTES;
    // Two READs stay in flight, so the driver always has a buffer queued while the client echoes
    // the other one.
    request reads[2];
    auto issue = [&](request &io) {
        io.buffer.assign(blockBytes, 0);
        ReadFile(h, io.buffer.data(), blockBytes, nullptr, &io.overlapped);
    };
    issue(reads[0]);
    issue(reads[1]);
    // Capture starts only once both READs are queued.
    control(h, IOCTL_QELASIO_START_CAPTURE);

    const auto started = std::chrono::steady_clock::now();
    std::uint64_t allocationsAfterWarmUp = 0;
    std::uint64_t underrunsAfterWarmUp = 0;
    std::unique_ptr<sim::cpu_meter> cpuMeter;
    bool warm = false;
    ULONG buffers = 0;
    ULONG buffersAfterWarmUp = 0;
    ULONG restarts = 0;
    // Each pass first checks the clock. The warm-up snapshot is taken once, at the first pass past
    // one second, and the loop ends after WARM_UP_SECONDS + MEASURED_SECONDS of wall time.
    for (ULONG i = 0;; ++i) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (!warm && elapsed >= std::chrono::seconds(WARM_UP_SECONDS)) {
            warm = true;
            allocationsAfterWarmUp = platform::pool_allocation_count(module);
            underrunsAfterWarmUp = device->counters().render_underruns;
            buffersAfterWarmUp = buffers;
            cpuMeter = std::make_unique<sim::cpu_meter>();
        }
        if (elapsed >= std::chrono::seconds(seconds)) {
            break;
        }
        // READs complete in the order they were issued, so alternating on i % 2 always waits on
        // the older one.
        request &io = reads[i % 2];
        if (!io.wait()) {
            std::printf("a READ did not complete\n");
            return EXIT_NOT_CLEAN;
        }
        NTSTATUS status = io.status();
        // A READ that succeeded is answered with a WRITE of the same bytes, and the client waits
        // for that WRITE before going on. A failed WRITE is handled like a failed READ.
        if (NT_SUCCESS(status)) {
            request out;
            out.buffer = io.buffer;
            WriteFile(h, out.buffer.data(), blockBytes, nullptr, &out.overlapped);
            out.wait();
            status = out.status();
        }
        // The restart sequence is stop, wait out both READs, start, reissue both, and start
        // capture. It leaves the pair in the same state the loop began with.
        if (!NT_SUCCESS(status)) {
            ++restarts;
            control(h, IOCTL_QELASIO_STOP);
            reads[0].wait();
            reads[1].wait();
            control(h, IOCTL_QELASIO_START);
            issue(reads[0]);
            issue(reads[1]);
            control(h, IOCTL_QELASIO_START_CAPTURE);
            // Setting i to 1 means the ++i in the loop makes it 2, so the next wait is on
            // reads[0], the first request reissued.
            i = 1;
            continue;
        }
        // Only echoed blocks count. A block that needed a restart does not.
        ++buffers;
        issue(io);
    }
    // If the loop ended before the warm-up snapshot, no meter exists, and the split is all zero.
    const sim::cpu_split cpu = cpuMeter != nullptr ? cpuMeter->split() : sim::cpu_split{};
    const std::uint64_t allocations = platform::pool_allocation_count(module) - allocationsAfterWarmUp;
    const std::uint64_t underruns = device->counters().render_underruns - underrunsAfterWarmUp;
    // The audio the client got while the CPU was measured: a loaded machine paces the bus down,
    // so this can be less than the wall-clock span.
    const double audioSeconds = static_cast<double>(buffers - buffersAfterWarmUp) * BUFFER_FRAMES / RATE;

    // The order matters: stop the channel so both READs complete, close the handle, join the pin
    // threads, stop and free the pins before the filter, and forget the PDO before detaching it.
    control(h, IOCTL_QELASIO_STOP);
    reads[0].wait();
    reads[1].wait();
    CloseHandle(h);
    player.join();
    recorder.join();
    render->set_state(KSSTATE_STOP);
    capture->set_state(KSSTATE_STOP);
    render.reset();
    capture.reset();
    filter.reset();
    pump.forget();
    machine.detach(pdo);

    std::printf("streamed %d s duplex through the device channel (%lu buffers of %lu frames, %lu restarts) "
                "and a WaveRT render and capture stream (%s, %s)\n",
                seconds, static_cast<unsigned long>(buffers), static_cast<unsigned long>(BUFFER_FRAMES),
                static_cast<unsigned long>(restarts), renderOk ? "render ok" : "render short",
                captureOk ? "capture ok" : "capture short");
    if (audioSeconds > 0) {
        std::printf("cpu time per second of audio delivered (%.2f s in %d s): the driver's own threads %.1f ms; the "
                    "simulation %.1f ms (bus, device, client, engine pins); the shared real-time processor's idle "
                    "polling %.1f ms\n",
                    audioSeconds, MEASURED_SECONDS, cpu.package * 1000.0 / audioSeconds,
                    cpu.simulation * 1000.0 / audioSeconds, cpu.idle_polling * 1000.0 / audioSeconds);
    } else {
        std::printf("cpu time per second of audio: no audio delivered after the first second\n");
    }
    std::printf("device render FIFO underruns after the first second: %llu\n",
                static_cast<unsigned long long>(underruns));
    std::printf("pool allocations by ovmlsaau after the first second: %llu\n",
                static_cast<unsigned long long>(allocations));
    // The run is clean only when nothing restarted, both pin streams finished, audio arrived after
    // warm-up, and the device saw no underruns and the driver made no pool allocations after the
    // first second.
    return restarts == 0 && renderOk && captureOk && audioSeconds > 0 && underruns == 0 && allocations == 0
               ? EXIT_CLEAN
               : EXIT_NOT_CLEAN;
}

} // namespace

int main(int argc, char **argv)
{
    // Any argument at all is refused with exit code 2; nothing is parsed.
    if (argc > 1) {
        std::fprintf(stderr, "ovmlsaau_bench: '%s': it takes no arguments (it streams %d s at %lu Hz, %lu frames)\n"
                     "usage: ovmlsaau_bench\n",
                     argv[1], WARM_UP_SECONDS + MEASURED_SECONDS, static_cast<unsigned long>(RATE),
                     static_cast<unsigned long>(BUFFER_FRAMES));
        return EXIT_USAGE;
    }
    return run();
}
