// The audio engine's WaveCyclic role through ovmlsau as the machine loads it, on the paced bus:
// the "Wave" filter of a standard device that loops its output back, a format from the port's
// intersection, a render and a capture pin streaming at once through the cyclic buffers and the
// transfer engine, and the captured audio a clean run of what was played.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <wdm.h>
#include <ks.h>
#include <ksmedia.h>
#include <platform/ks_client.h>
#include <platform/pool.h>
#include <sim/audio_device.h>
#include <sim/audio_engine.h>
#include <sim/clean_run.h>
#include <sim/machine.h>
#include <sim/package_drivers.h>
#include <sim/paced_bus.h>
#include "StdEnginePacing.h"

namespace {

// Pin 0 is the capture pin, whose data flows out to the client, and pin 2 is the render pin, which
// takes data in; FilterAnswersItsPinsAndComponentId checks both flows.
constexpr ULONG kCapturePin = 0;
constexpr ULONG kRenderPin = 2;
// The wait bound handed to each render, capture and in-flight helper below: 10 seconds.
constexpr ULONG kTimeoutMs = 10000;

// The range offered to the port's intersection: up to two channels, 16 bits only, 44100 to 48000
// Hz. The intersection test expects the top of the rate span, 48000, to be chosen.
KSDATARANGE_AUDIO stereo_range()
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 16;
    range.MinimumSampleFrequency = 44100;
    range.MaximumSampleFrequency = 48000;
    return range;
}

// The parameter picks the device: true builds a UAC2 device from standard_uac2_options(1), and
// false builds a UAC1 device. The instantiation at the end names the cases Uac2 and Uac1.
class CyclicEndToEnd : public ::testing::TestWithParam<bool> {
protected:
    // The package drivers are installed before the bus and the device exist. Exactly one audio
    // interface must appear, and its filter is opened for the test.
    void SetUp() override
    {
        sim::install_package_drivers(machine);
        bus = std::make_unique<sim::paced_bus>(machine);
        auto device = std::make_shared<sim::audio_device>(
            GetParam() ? sim::build_uac2_device(sim::standard_uac2_options(1))
                       : sim::build_uac1_device(sim::standard_uac1_options()));
        ASSERT_EQ(STATUS_SUCCESS, machine.attach(device, &pdo));
        std::vector<std::wstring> paths = sim::audio_interfaces();
        ASSERT_EQ(1u, paths.size());
        ASSERT_EQ(STATUS_SUCCESS, sim::wavert_filter::open(paths[0], &filter));
    }

    // Overruns are read while the bus still exists. The filter closes before the device detaches,
    // and the module path is read before the unload so that pool leaks can be looked up by it. A
    // test that already detached leaves pdo null, so no second detach happens here.
    void TearDown() override
    {
        EXPECT_EQ(0u, bus->overruns()) << "the bus ran ahead of the engine or a pin";
        filter.reset();
        if (pdo != nullptr) {
            EXPECT_EQ(STATUS_SUCCESS, machine.detach(pdo));
        }
        const std::string path = machine.module_path("ovmlsau");
        EXPECT_EQ(STATUS_SUCCESS, machine.unload_driver("ovmlsau"));
        EXPECT_TRUE(platform::pool_leaks(path).empty()) << platform::pool_leak_report(path);
        bus.reset();
    }

    // The started device's adapter: the driver's extension holds it right after portcls's part.
    CAdapterCommon *adapter() const
    {
        // The adapter pointer sits PORT_CLASS_DEVICE_EXTENSION_SIZE bytes into the extension of
        // the device attached above pdo. It can be read only while that stack is attached and
        // started.
        auto extension = static_cast<UCHAR *>(pdo->AttachedDevice->DeviceExtension);
        return static_cast<CAdapterCommon *>(
            *reinterpret_cast<PADAPTERCOMMON *>(extension + PORT_CLASS_DEVICE_EXTENSION_SIZE));
    }

    // If the intersection fails, the EXPECT records the failure and an empty vector comes back;
    // the test is not stopped there.
    std::vector<UCHAR> intersect(ULONG pin)
    {
        std::vector<UCHAR> format;
        sim::ks_result probe;
        EXPECT_EQ(STATUS_SUCCESS, filter->intersect(pin, stereo_range(), &format, &probe));
        return format;
    }

    sim::machine machine;
    std::unique_ptr<sim::paced_bus> bus;
    DEVICE_OBJECT *pdo = nullptr;
    std::unique_ptr<sim::wavert_filter> filter;
};

TEST_P(CyclicEndToEnd, FilterAnswersItsPinsAndComponentId)
{
    ULONG count = 0;
    ASSERT_EQ(STATUS_SUCCESS, filter->pin_count(&count));
    EXPECT_EQ(4u, count);
    KSPIN_DATAFLOW flow{};
    ASSERT_EQ(STATUS_SUCCESS, filter->pin_dataflow(kCapturePin, &flow));
    EXPECT_EQ(KSPIN_DATAFLOW_OUT, flow);
    ASSERT_EQ(STATUS_SUCCESS, filter->pin_dataflow(kRenderPin, &flow));
    EXPECT_EQ(KSPIN_DATAFLOW_IN, flow);
    KSCOMPONENTID id{};
    ASSERT_EQ(STATUS_SUCCESS, filter->component_id(&id));
    EXPECT_EQ(0xD5A47FA8u, id.Manufacturer.Data1);
    EXPECT_EQ(1u, id.Version);
}

// A 24-bit format and a 96000 Hz format fall outside the range and fail with STATUS_NO_MATCH,
// while 44100 Hz opens. A second render pin, opened while the first is still open, is refused with
// STATUS_INSUFFICIENT_RESOURCES.
TEST_P(CyclicEndToEnd, IntersectionGivesTheHighestRateAndOnlySupportedFormatsOpen)
{
    std::vector<UCHAR> format = intersect(kRenderPin);
    ASSERT_GE(format.size(), sizeof(KSDATAFORMAT_WAVEFORMATEX));
    const auto *wave = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX *>(format.data());
    EXPECT_EQ(2u, wave->WaveFormatEx.nChannels);
    EXPECT_EQ(16u, wave->WaveFormatEx.wBitsPerSample);
    EXPECT_EQ(48000u, wave->WaveFormatEx.nSamplesPerSec);

    std::unique_ptr<sim::wavecyclic_pin> pin;
    EXPECT_EQ(STATUS_NO_MATCH,
              sim::create_wavecyclic_pin(*filter, kRenderPin, sim::pcm_connection_format(2, 24, 48000), &pin));
    EXPECT_EQ(STATUS_NO_MATCH,
              sim::create_wavecyclic_pin(*filter, kRenderPin, sim::pcm_connection_format(2, 16, 96000), &pin));
    ASSERT_EQ(STATUS_SUCCESS,
              sim::create_wavecyclic_pin(*filter, kRenderPin, sim::pcm_connection_format(2, 16, 44100), &pin));
    std::unique_ptr<sim::wavecyclic_pin> second;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, sim::create_wavecyclic_pin(*filter, kRenderPin, format, &second));
}

TEST_P(CyclicEndToEnd, RenderLoopsBackIntoCaptureAsACleanRun)
{
    // A cancelled query-remove leaves the device as it was: its pins open and stream cleanly.
    ASSERT_EQ(STATUS_SUCCESS, machine.send_pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE));
    ASSERT_EQ(STATUS_SUCCESS, machine.send_pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE));
    std::unique_ptr<sim::wavecyclic_pin> render;
    std::unique_ptr<sim::wavecyclic_pin> capture;
    ASSERT_EQ(STATUS_SUCCESS, sim::create_wavecyclic_pin(*filter, kCapturePin, intersect(kCapturePin), &capture));
    ASSERT_EQ(STATUS_SUCCESS, sim::create_wavecyclic_pin(*filter, kRenderPin, intersect(kRenderPin), &render));
    CAdapterCommon *engine = adapter();
    ASSERT_NE(nullptr, engine);
    // Until the gate is released, the paced bus waits for both pins to catch up and for the engine
    // to settle. Any overrun the bus still counts fails TearDown.
    sim::paced_bus::gate streaming =
        bus->hold([&] { return render->caught_up() && capture->caught_up() && stddrv_test::std_engine_settled(*engine); });
    // Capture is already running and render is paused before render runs. The recording therefore
    // starts with silence ahead of the looped-back pattern, as the clean-run check allows.
    ASSERT_EQ(STATUS_SUCCESS, render->set_state(KSSTATE_PAUSE));
    ASSERT_EQ(STATUS_SUCCESS, capture->set_state(KSSTATE_RUN));

    const ULONG rate = render->rate();
    const ULONG block = render->block_align();
    std::atomic<bool> rendered{false};
    // At 48000 Hz the player renders 72000 frames (1.5 s) in 480-frame pieces, while capture
    // records 48000 frames (1 s). Render outlasts the recording and still plays after the gate
    // opens.
    std::thread player([&] { rendered = render->render_pattern(rate * 3 / 2, rate / 100, 4, kTimeoutMs); });
    ASSERT_EQ(STATUS_SUCCESS, render->set_state(KSSTATE_RUN));
    std::vector<UCHAR> captured;
    bool recorded = capture->capture_frames(rate, rate / 100, 8, kTimeoutMs, &captured);
    // What was recorded came while every client kept up; the rest of the pattern plays freely.
    streaming.release();
    player.join();
    ASSERT_TRUE(rendered);
    ASSERT_TRUE(recorded);

    // The play offset must have moved from zero and must never pass the write offset.
    KSAUDIO_POSITION played{};
    ASSERT_EQ(STATUS_SUCCESS, render->position(&played));
    EXPECT_GT(played.PlayOffset, 0u);
    EXPECT_LE(played.PlayOffset, played.WriteOffset);

    // Silence, then the pattern from its first frame on, unchanged, to the last frame recorded.
    const sim::clean_run run = sim::check_clean_run(
        captured, block, render->frames_rendered(),
        [&](ULONGLONG k, UCHAR *out) { sim::wavert_write_pattern(out, k, 1, render->channels(), render->bits()); });
    EXPECT_TRUE(run.clean) << run.why;
    EXPECT_GT(run.frames, rate / 2);
    // Both pins close here, before TearDown closes the filter they belong to.
    render.reset();
    capture.reset();
}

// The pins stream briefly first, so that last_failure is known to be STATUS_SUCCESS before
// removal. Four reads of 480 frames each are then left pending when the device detaches.
TEST_P(CyclicEndToEnd, RemovalMidStreamFailsTheRequestsAndThePinsStillClose)
{
    std::unique_ptr<sim::wavecyclic_pin> render;
    std::unique_ptr<sim::wavecyclic_pin> capture;
    ASSERT_EQ(STATUS_SUCCESS, sim::create_wavecyclic_pin(*filter, kCapturePin, intersect(kCapturePin), &capture));
    ASSERT_EQ(STATUS_SUCCESS, sim::create_wavecyclic_pin(*filter, kRenderPin, intersect(kRenderPin), &render));
    ASSERT_EQ(STATUS_SUCCESS, render->set_state(KSSTATE_RUN));
    ASSERT_EQ(STATUS_SUCCESS, capture->set_state(KSSTATE_RUN));
    const ULONG rate = render->rate();
    ASSERT_TRUE(render->render_pattern(rate / 10, rate / 100, 4, kTimeoutMs));
    std::vector<UCHAR> captured;
    ASSERT_TRUE(capture->capture_frames(rate / 20, rate / 100, 4, kTimeoutMs, &captured));
    EXPECT_EQ(STATUS_SUCCESS, capture->last_failure());
    for (ULONG i = 0; i < 4; ++i) {
        ASSERT_EQ(STATUS_PENDING, capture->submit_read(rate / 100 * capture->block_align()));
    }

    ASSERT_EQ(STATUS_SUCCESS, machine.detach(pdo));
    // Clearing pdo keeps TearDown from detaching the device a second time.
    pdo = nullptr;
    // The pending reads must all complete rather than hang, and they complete with a failure
    // status.
    EXPECT_TRUE(capture->wait_in_flight(0, kTimeoutMs));
    EXPECT_FALSE(NT_SUCCESS(capture->take_completed(nullptr)));
    EXPECT_FALSE(render->render_pattern(rate / 10, rate / 100, 1, kTimeoutMs));
    EXPECT_FALSE(NT_SUCCESS(render->last_failure()));
    // Render must fail with the error of one of its requests, not by running out of time.
    EXPECT_NE(STATUS_IO_TIMEOUT, render->last_failure()) << "the engine hears the removal as a request's error";
    EXPECT_EQ(0u, render->in_flight());
    // The pins walk back to STOP on close although the device is gone.
    render.reset();
    capture.reset();
    filter.reset();
    // After the pins and the filter close, no portcls object is left alive, although the device is
    // gone.
    EXPECT_EQ(0, platform::portcls_live_objects());
}

// The false case runs the UAC1 device and the true case the UAC2 device, named Uac1 and Uac2.
INSTANTIATE_TEST_SUITE_P(StandardDevices, CyclicEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Uac2" : "Uac1"; });

} // namespace
