// ovmlsaaso's stream thread against the client tests' channel driver, whose render-only devices
// take every write at once: buffer switches with positions, time info and time code, the order
// of the written halves with and without outputReady, stop and rate changes while running,
// format changes that must not reuse the prepared layout, suspend and resume, and a duplex
// stream's recovery from a stream reset and its stop while nothing is captured.
#include "AsioChannelDriverFixture.h"
#include <sim/asio_host.h>
#include <platform/pnp.h>
#include <platform/window_station.h>
#include <cstring>
#include <thread>
#include <string>
#include "RegUtil2.h"
#include "SyncObj.h"

namespace asio_test {
namespace {

// Fixture for the thread tests: every test opens a device through the channel driver, creates
// buffers and counts switches, positions, halves, flags and resets in the shared recorder.
class AsioDriverThread : public AsioChannelDriverTest {
protected:
    // The first bytes each write put into the device, one per write of 2 x 4 x 512 bytes.
    std::vector<uint8_t> written_tags(size_t writes)
    {
        // Collects the first byte of each of the first `writes` writes. The device's Loop holds
        // the writes back to back, so write i begins at i * 4096.
        std::vector<uint8_t> tags;
        for (size_t i = 0; i < writes; ++i) {
            // The offset 4096 is one write of 2 channels x 4 bytes x 512 frames. A Loop shorter
            // than writes * 4096 bytes is not checked here.
            tags.push_back(m_device->state->Loop[i * 4096]);
        }
        return tags;
    }
};

TEST_F(AsioDriverThread, SwitchesCarryPositionsTimeInfoAndTimeCodeAndAStopAsksForNoReset)
{
    open_render_only();
    create_buffers();
    // Enables time-code reading, so each recorded switch carries a time code that is checked
    // below.
    EXPECT_EQ(m_driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_switches(4));
    // The clock source is set while the stream runs. Exactly one of the later switches must then
    // carry kClockSourceChanged.
    EXPECT_EQ(m_driver->setClockSource(0), ASE_OK);
    // The switch count at the change. Waiting for four more guarantees that switches after the
    // change were recorded.
    const int marked = record().switches.load();
    ASSERT_TRUE(wait_switches(marked + 4));
    // A running stream refuses to dispose of its buffers with ASE_NotPresent.
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_NotPresent) << "running";
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(record().resets.load(), 0) << "an output-only stop is a normal stop";
    // A second stop on a stream that is already stopped still returns ASE_OK.
    EXPECT_EQ(m_driver->stop(), ASE_OK);

    // The recorder's vectors are filled from the switch callback, so they are read under its lock.
    std::lock_guard<std::mutex> guard(record().lock);
    const recorder &r = record();
    ASSERT_GE(r.positions.size(), 8u);
    int changed = 0;
    for (size_t i = 0; i < r.positions.size(); ++i) {
        SCOPED_TRACE(i);
        // Positions count whole periods from the start: switch i reports (i + 1) * 512, so the
        // first reports 512, not 0.
        EXPECT_EQ(r.positions[i], (int64_t)(i + 1) * 512);
        EXPECT_EQ(r.halves[i], (int32_t)(i & 1));
        // The time code is 48000 * 600 plus the position. For the second switch that is 28800000 +
        // 1024 = 28801024, as checked on its own below.
        EXPECT_EQ(r.time_codes[i], (uint32_t)(48000 * 600 + r.positions[i]));
        EXPECT_EQ(r.flags[i] & 7u, 7u);
        changed += (r.flags[i] & kClockSourceChanged) != 0 ? 1 : 0;
    }
    EXPECT_EQ(r.time_codes[1], 28801024u);
    EXPECT_EQ(changed, 1) << "a clock-source change is reported once";
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    ASSERT_EQ(m_driver->getSamplePosition(&position, &stamp), ASE_OK);
    // The position read after the stop is no earlier than the last one handed to the host.
    EXPECT_GE((int64_t)position.lo, r.positions.back());
}

TEST_F(AsioDriverThread, WithoutOutputReadyTheFilledHalfGoesOutOnePeriodLater)
{
    open_render_only();
    create_buffers();
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_switches(6));
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    // Without outputReady a half is only written a period after its switch. The tag sequence
    // therefore lags the outputReady case below by one.
    const std::vector<uint8_t> tags = written_tags(4);
    EXPECT_EQ(tags, (std::vector<uint8_t>{0, 1, 2, 3})) << "the first write is the untouched other half";
}

TEST_F(AsioDriverThread, WithOutputReadyTheHalfJustFilledGoesOut)
{
    open_render_only();
    // Set before createBuffers, so the host side calls outputReady from its first switch on.
    record().call_output_ready = true;
    create_buffers();
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_switches(6));
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(written_tags(4), (std::vector<uint8_t>{1, 2, 3, 4})) << "the first write is the first filled half";
}

TEST_F(AsioDriverThread, RateChangeWhileRunningRestartsAtOnceWithoutAResetOrAStall)
{
    open_render_only();
    create_buffers();
    // The host's switch asks for the rate and the channels, as hosts do, while the rate
    // change stops the stream.
    record().query_in_switch = true;
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_switches(4));
    // Times setSampleRate: if it waited for a stream thread that is blocked in a switch, it would
    // take past the 5000 ms bound.
    const ULONGLONG began = GetTickCount64();
    ASSERT_EQ(m_driver->setSampleRate(96000), ASE_OK);
    EXPECT_LT(GetTickCount64() - began, 5000u) << "no wait for a stream thread stuck on the settings mutex";
    EXPECT_EQ(m_device->state->CurrentRate, 96000u);
    // Switch count after the restart. The next four switches must come at 96000 without a reset.
    const int after = record().switches.load();
    ASSERT_TRUE(wait_switches(after + 4)) << "streaming goes on at the new rate";
    EXPECT_EQ(record().resets.load(), 0);
    double rate = 0;
    ASSERT_EQ(m_driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 96000.0);
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
    std::lock_guard<std::mutex> guard(record().lock);
    int changed = 0;
    // Counts the switches flagged kSampleRateChanged over the whole run; only the first switch at
    // the new rate may carry it.
    for (uint32_t flags : record().flags) {
        changed += (flags & kSampleRateChanged) != 0 ? 1 : 0;
    }
    EXPECT_EQ(changed, 1) << "the first switch at the new rate says so, once";
}

TEST_F(AsioDriverThread, RateChangeThatAltersTheDeviceFormatAsksForAResetInsteadOfReusingTheBuffers)
{
    // 96000 offers 6 channels and 48000 offers 2. The rate change alters the channel layout, so
    // the prepared buffers cannot be reused.
    open_device([](CHANNEL_TEST_DEVICE &s) {
        s.Caps[3] = {96000, 6, 32, 0, 32};
        s.Caps[1] = {48000, 2, 32, 0, 32};
    });
    create_buffers();
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_switches(4));
    ASSERT_EQ(m_driver->setSampleRate(96000), ASE_OK);
    // The layout change is reported to the host as a single reset request, not handled by
    // restarting.
    EXPECT_EQ(record().resets.load(), 1);
    // start is refused with ASE_NotPresent while the old buffers exist. Only disposeBuffers clears
    // them.
    EXPECT_EQ(m_driver->start(), ASE_NotPresent) << "the old buffers stay blocked until disposed";
    EXPECT_EQ(m_driver->stop(), ASE_OK);
    ASSERT_EQ(m_driver->disposeBuffers(), ASE_OK);
    int32_t in = 0, out = 0;
    ASSERT_EQ(m_driver->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(out, 6) << "the new format is in force for the next buffers";
    // Six output buffer infos, one per channel number 0 to 5, to match the 6-channel format now in
    // force.
    m_infos.assign(6, ASIOBufferInfo{ASIOFalse, 0, {}});
    for (int32_t i = 0; i < 6; ++i) {
        m_infos[(size_t)i].channelNum = i;
    }
    ASSERT_EQ(m_driver->createBuffers(m_infos.data(), 6, 1024, &m_callbacks), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
}

TEST_F(AsioDriverThread, SuspendKeepsThePositionMovingWithoutTheHostAndResumeGoesOnFromIt)
{
    open_render_only();
    create_buffers();
    // A suspend while stopped must neither start switches nor change any state that a later start
    // depends on.
    platform::broadcast_power_event(PBT_APMSUSPEND);
    EXPECT_EQ(record().switches.load(), 0) << "suspend while not running changes nothing";
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_switches(4));
    platform::broadcast_power_event(PBT_APMSUSPEND);
    const int at_suspend = record().switches.load();
    ASIOSamples first{}, later{};
    ASIOTimeStamp stamp{};
    ASSERT_EQ(m_driver->getSamplePosition(&first, &stamp), ASE_OK);
    // While suspended, the position must move at least three periods (1536 frames) beyond the
    // first reading, driven by the timer alone.
    ASSERT_TRUE(wait_until([&] {
        m_driver->getSamplePosition(&later, &stamp);
        return later.lo >= first.lo + 3 * 512;
    })) << "timer ticks move the position";
    // The switch count stays where it was at the suspend, so the host is not called.
    EXPECT_EQ(record().switches.load(), at_suspend) << "the host is not called while suspended";
    platform::broadcast_power_event(PBT_APMRESUMEAUTOMATIC);
    ASSERT_TRUE(wait_switches(at_suspend + 4));
    {
        std::lock_guard<std::mutex> guard(record().lock);
        // The first switch after resume sits at index at_suspend. Its position jumps by more than
        // one period, because the ticks moved it while the host was not called.
        EXPECT_GT(record().positions[(size_t)at_suspend], record().positions[(size_t)at_suspend - 1] + 512)
            << "the position goes on from where the ticks left it";
    }
    EXPECT_EQ(record().resets.load(), 0);
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
}

TEST_F(AsioDriverThread, ReleaseWhileRunningStopsTheThreadAndFreesTheChannel)
{
    open_render_only();
    create_buffers();
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_switches(4));
    // The driver is released while its stream runs. m_driver is cleared so it is not used again.
    // The device must end stopped, with no handles open and no owner.
    m_driver->Release();
    m_driver = nullptr;
    EXPECT_EQ(m_device->state->Running, 0);
    EXPECT_EQ(m_device->state->OpenHandles, 0);
    EXPECT_EQ(m_device->state->Owner, 0);
}

TEST_F(AsioDriverThread, AStreamErrorAsksForOneResetAndAGoneDeviceStillStopsDisposesAndReleases)
{
    open_render_only();
    create_buffers();
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_switches(4));
    // The device stops taking data: every write fails from now on.
    InterlockedExchange(&m_device->state->Running, 0);
    ASSERT_TRUE(wait_until([] { return record().resets.load() >= 1; }));
    // The device node is marked removed, so stop now reports ASE_NotPresent. The stream is still
    // stopped, as disposeBuffers then succeeds.
    platform::pnp_node_of(m_device->pdo)->removed = true;
    EXPECT_EQ(m_driver->stop(), ASE_NotPresent) << "the device is gone";
    EXPECT_EQ(record().resets.load(), 1) << "one reset for the error, none for the stop";
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK) << "the stream was stopped all the same";
    m_driver->Release();
    m_driver = nullptr;
    EXPECT_EQ(m_device->state->OpenHandles, 0);
    // The removed mark is cleared after the handle count has been checked.
    platform::pnp_node_of(m_device->pdo)->removed = false;
}

// A duplex device whose capture begins with one half of data: each half the driver writes
// comes back as the next half read, so the input side clocks the periods.
TEST_F(AsioDriverThread, DuplexStreamResetIsClearedWithoutTheHostAndThePositionsAreAlignedAgain)
{
    open_with([](CHANNEL_TEST_DEVICE &s) {
        // 512 * 2 * 4 = 4096 bytes, one half of two 4-byte channels. Capture therefore starts one
        // half ahead and the reads can clock each period.
        s.PrimeCaptureBytes = 512 * 2 * 4;
        // The device's starting position. It must be the value the driver sets back after each
        // start, as LastSetPosition shows.
        s.Position = 777;
    });
    create_buffers(512, true);
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_switches(8));
    // Index of the next device call, so only the calls made after the reset are compared.
    const size_t marker = calls(*m_device).size();
    // Setting StreamReset makes the next write fail, and the reads with it. The driver must
    // recover on its own.
    m_device->state->StreamReset = 1; // the next write fails, and the reads with it
    const int at_reset = record().switches.load();
    ASSERT_TRUE(wait_switches(at_reset + 8)) << "streaming goes on";
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(record().resets.load(), 0) << "recovered without the host";

    std::vector<ULONG> after = calls_since(*m_device, marker);
    const std::vector<ULONG> recovery = {CHANNEL_TEST_FUNCTION(IOCTL_QELASIO_GET_STREAM_RESET),
                                         CHANNEL_TEST_FUNCTION(IOCTL_QELASIO_STOP),
                                         CHANNEL_TEST_FUNCTION(IOCTL_QELASIO_START),
                                         CHANNEL_TEST_FUNCTION(IOCTL_QELASIO_START_CAPTURE),
                                         CHANNEL_TEST_FUNCTION(IOCTL_QELASIO_GET_POSITION),
                                         CHANNEL_TEST_FUNCTION(IOCTL_QELASIO_SET_POSITION)};
    // Only the first six calls after the marker are compared, so later streaming calls do not
    // matter.
    after.resize(std::min(after.size(), recovery.size()));
    EXPECT_EQ(after, recovery) << "restarted, then aligned on its first completed half";
    EXPECT_EQ(m_device->state->LastSetPosition, 777u);
    // SET_POSITION comes once for the first start and once for the restart, so two in all.
    EXPECT_EQ(count_of(calls(*m_device), IOCTL_QELASIO_SET_POSITION), 2u) << "once per start";

    std::lock_guard<std::mutex> guard(record().lock);
    const recorder &r = record();
    ASSERT_GE(r.positions.size(), (size_t)at_reset + 8);
    for (size_t i = 0; i < r.positions.size(); ++i) {
        SCOPED_TRACE(i);
        // Positions and halves go on unbroken across the recovery, as if no reset had happened.
        EXPECT_EQ(r.positions[i], (int64_t)(i + 1) * 512) << "the position goes on across the recovery";
        EXPECT_EQ(r.halves[i], (int32_t)(i & 1)) << "and so does the half";
    }
}

TEST_F(AsioDriverThread, StopWhileCaptureReadsNeverCompleteEndsTheThreadAtOnce)
{
    // Duplex with no primed capture bytes: no read ever completes and no switch can happen.
    open_with([](CHANNEL_TEST_DEVICE &) {}); // duplex; nothing is ever captured
    create_buffers(512, true);
    ASSERT_EQ(m_driver->start(), ASE_OK);
    // Waits until capture has started once, so the stop below hits a thread that is waiting on
    // reads.
    ASSERT_TRUE(wait_until([&] {
        return count_of(calls(*m_device), IOCTL_QELASIO_START_CAPTURE) == 1;
    })) << "the thread waits for its first half";
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_device->state->Running, 0);
    EXPECT_EQ(record().switches.load(), 0);
    EXPECT_EQ(record().resets.load(), 0) << "the thread ended by itself, not by time-out";
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
    // After disposeBuffers, start has no buffers and returns ASE_NotPresent.
    ASSERT_EQ(m_driver->start(), ASE_NotPresent) << "disposed";
}

// A host that stops from inside its fifth buffer switch, on a render-only device or a duplex
// one: stop returns at once with the channels stopped, the thread ends by itself (no time-out,
// no reset) and no switch follows; a start from the host's thread then streams again.
class StopInsideSwitch : public AsioDriverThread, public ::testing::WithParamInterface<bool> {};

TEST_P(StopInsideSwitch, ReturnsAtOnceAndNoSwitchFollows)
{
    const bool duplex = GetParam();
    if (duplex) {
        // Duplex runs are primed with one half of capture (4096 bytes), so switches happen at all.
        open_with([](CHANNEL_TEST_DEVICE &s) { s.PrimeCaptureBytes = 512 * 2 * 4; });
    } else {
        open_render_only();
    }
    create_buffers(512, duplex);
    // The results live in a shared_ptr copied into the callback. The callback stored in the
    // recorder keeps them alive, whatever the test's stack does.
    struct stop_answer {
        std::atomic<bool> done{false};
        std::atomic<ASIOError> result{ASE_NotPresent};
        std::atomic<ULONGLONG> took_ms{0};
        std::atomic<LONG> running{1};
    };
    auto stopped = std::make_shared<stop_answer>();
    test_device *device = m_device;
    // `before` is the switch count before this switch, so 4 means the fifth switch. done keeps a
    // later switch from calling stop again.
    record().in_switch = [stopped, device](IASIO *driver, int before) {
        if (before != 4 || stopped->done.load()) {
            return;
        }
        const ULONGLONG began = GetTickCount64();
        stopped->result = driver->stop();
        stopped->took_ms = GetTickCount64() - began;
        // Running is sampled inside the callback right after stop returns. This proves the
        // channels were stopped before control came back to the switch.
        stopped->running = device->state->Running;
        stopped->done = true;
    };
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_until([&] { return stopped->done.load(); }, 20000));
    EXPECT_EQ(stopped->result.load(), ASE_OK);
    EXPECT_LT(stopped->took_ms.load(), 5000u) << "no wait for the thread that called";
    EXPECT_EQ(stopped->running.load(), 0) << "the channels stopped before stop returned";
    // start only succeeds once the stopped stream thread has ended by itself.
    ASSERT_EQ(m_driver->start(), ASE_OK) << "once the stopped thread has ended";
    ASSERT_TRUE(wait_switches(9));
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(record().resets.load(), 0) << "the thread ended by itself, not by time-out";

    std::lock_guard<std::mutex> guard(record().lock);
    const std::vector<int64_t> &p = record().positions;
    ASSERT_GE(p.size(), 9u);
    for (size_t i = 0; i < p.size(); ++i) {
        SCOPED_TRACE(i);
        // The first five switches report 512 to 2560. The new start begins again at 512, so index
        // 5 gives (5 - 4) * 512 = 512.
        EXPECT_EQ(p[i], (int64_t)(i < 5 ? i + 1 : i - 4) * 512) << "five switches, then the new start's";
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, StopInsideSwitch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Duplex" : "RenderOnly");
                         });

// A host that stops from its own thread while its buffer switch stops too, in either order:
// the switch's stop returns at once, the other returns ASE_OK once the stream thread has ended.
class StopFromTwoThreads : public AsioDriverThread, public ::testing::WithParamInterface<bool> {};

TEST_P(StopFromTwoThreads, TheSwitchsStopReturnsAndTheOtherWaitsForTheStream)
{
    const bool switch_first = GetParam();
    open_render_only();
    create_buffers(512, false);
    struct answers {
        std::atomic<bool> done{false};
        std::atomic<ASIOError> in_switch{ASE_NotPresent};
        std::atomic<ULONGLONG> took_ms{0};
        std::atomic<ASIOError> other{ASE_NotPresent};
        std::atomic<bool> other_after_switch{false};
        // The thread that makes the second stop is kept here so the test can join it before
        // reading the results.
        std::thread other_thread;
    };
    auto stops = std::make_shared<answers>();
    record().in_switch = [stops, switch_first](IASIO *driver, int before) {
        if (before != 4 || stops->done.load()) {
            return;
        }
        const ULONGLONG began = GetTickCount64();
        if (switch_first) {
            // With switch_first, the switch's own stop runs before the other thread even exists.
            stops->in_switch = driver->stop();
        }
        // The other stop runs on a new thread. other_after_switch records whether done was already
        // set when that stop returned, meaning the switch had finished first.
        stops->other_thread = std::thread([stops, driver] {
            stops->other = driver->stop();
            stops->other_after_switch = stops->done.load();
        });
        // Gives the other stop time to be under way (waiting for this thread, or for the section).
        Sleep(100);
        if (!switch_first) {
            stops->in_switch = driver->stop();
        }
        stops->took_ms = GetTickCount64() - began;
        stops->done = true;
    };
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_until([&] { return stops->done.load(); }, 20000));
    // Joined before any result is read, so `other` and `other_after_switch` hold their final
    // values.
    stops->other_thread.join();
    EXPECT_EQ(stops->in_switch.load(), ASE_OK);
    EXPECT_LT(stops->took_ms.load(), 5000u) << "the switch's stop waited for no one";
    EXPECT_EQ(stops->other.load(), ASE_OK);
    EXPECT_TRUE(stops->other_after_switch.load()) << "the other stop returned once the stream had ended";
    // Exactly five switches: none followed the stops, in either order.
    EXPECT_EQ(record().switches.load(), 5);
    ASSERT_EQ(m_driver->start(), ASE_OK);
    // The switch counter keeps counting across starts, so 7 means two switches from the new start.
    ASSERT_TRUE(wait_switches(7));
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(record().resets.load(), 0) << "no thread ended by time-out";
}

INSTANTIATE_TEST_SUITE_P(Order, StopFromTwoThreads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "SwitchFirst" : "OtherFirst");
                         });

TEST_F(AsioDriverThread, DsdFormatCountsBufferSizesInDsdSamplesAndRefusesPartialWords)
{
    open_device([](CHANNEL_TEST_DEVICE &s) {
        // A PCM range of 44100 to 192000 plus a 176400 two-channel 32-bit entry for the DSD rates
        // to map onto.
        s.Range = {44100, 192000};
        s.Caps[s.CapsCount++] = {176400, 2, 32, 0, 32};
    });
    ASIOIoFormat format{};
    format.FormatType = kASIODSDFormat;
    ASSERT_EQ(m_driver->future(kAsioCanDoIoFormat, &format), ASE_SUCCESS);
    ASSERT_EQ(m_driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    // A DSD rate is accepted even when it lies far outside the PCM range, while the PCM rate 48000
    // is refused with ASE_NoClock.
    EXPECT_EQ(m_driver->canSampleRate(22579200), ASE_OK) << "any DSD rate, whatever the range";
    EXPECT_EQ(m_driver->canSampleRate(48000), ASE_NoClock);
    ASSERT_EQ(m_driver->setSampleRate(5644800), ASE_OK);
    // 5644800 / 32 = 176400: the device runs at the DSD rate divided by 32.
    EXPECT_EQ(m_device->state->CurrentRate, 176400u) << "the device runs at the DSD rate over 32";
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(m_driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    // Buffer sizes are counted in DSD samples: the preferred 65536 samples make 65536 / 32 = 2048
    // device frames, as LastPrepare shows below.
    EXPECT_EQ(preferred, 65536);
    ASIOChannelInfo info{};
    ASSERT_EQ(m_driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTDSDInt8MSB1);

    m_infos = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    // 1000 is not a multiple of 32 (31.25 words), so it is refused as a partial word. 65536 is
    // 2048 whole words.
    EXPECT_EQ(m_driver->createBuffers(m_infos.data(), 2, 1000, &m_callbacks), ASE_InvalidParameter);
    ASSERT_EQ(m_driver->createBuffers(m_infos.data(), 2, 65536, &m_callbacks), ASE_OK);
    // New DSD buffers are filled with the 0x96 silence byte rather than zero.
    EXPECT_EQ(static_cast<uint8_t *>(m_infos[0].buffers[0])[0], 0x96) << "DSD silence";
    EXPECT_EQ(m_device->state->LastPrepare.BufferFrames, 2048u);

    format.FormatType = kASIOPCMFormat;
    // Switching back to PCM while buffers are prepared for DSD asks the host for one reset instead
    // of reusing them.
    ASSERT_EQ(m_driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    EXPECT_EQ(record().resets.load(), 1) << "the prepared buffers carry the old format";
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
}

TEST_F(AsioDriverThread, ChoosingADeviceOfAnotherWidthChangesTheSampleType)
{
    open_render_only();
    const std::wstring other = OtherDeviceId;
    // The second device offers only 24-bit formats at four rates, so choosing it changes the
    // sample width.
    add_device({other, L"Marla Narrow"}, [](CHANNEL_TEST_DEVICE &s) {
        s.CapsCount = 0;
        for (ULONG rate : {44100u, 48000u, 88200u, 96000u}) {
            s.Caps[s.CapsCount++] = {rate, 2, 24, 0, 24};
        }
    });
    {
        // The settings object lives only in this block, so it is gone before the change is
        // announced.
        CRegUtil2 settings;
        ASSERT_EQ(REGUTIL_OK, settings.SetSelected(other.c_str()));
    }
    SYNCOBJ_ASIO::NotifySettingsChanged();
    ASIOChannelInfo info{};
    // The driver picks up the new device asynchronously. The test polls until the channel name
    // shows the narrow device.
    ASSERT_TRUE(wait_until([&] {
        info = ASIOChannelInfo{};
        return m_driver->getChannelInfo(&info) == ASE_OK && std::string(info.name).find("Narrow") != std::string::npos;
    }));
    // The 24-bit device gives the packed three-byte type, ASIOSTInt24LSB.
    EXPECT_EQ(info.type, ASIOSTInt24LSB) << "three bytes per sample, as the buffers will hold";
    m_infos = {{ASIOFalse, 0, {}}};
    ASSERT_EQ(m_driver->createBuffers(m_infos.data(), 1, 512, &m_callbacks), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
}

// DSD support belongs to the device: one chosen in the panel without it is opened in PCM,
// and the host is no longer offered DSD.
TEST_F(AsioDriverThread, ChoosingADeviceWithoutDsdLeavesTheDsdFormat)
{
    open_device([](CHANNEL_TEST_DEVICE &s) {
        s.Range = {44100, 192000};
        s.Caps[s.CapsCount++] = {176400, 2, 32, 0, 32};
    });
    ASIOIoFormat format{};
    format.FormatType = kASIODSDFormat;
    // The first device is put into DSD at 5644800 before the plain device without DSD is chosen.
    ASSERT_EQ(m_driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    ASSERT_EQ(m_driver->setSampleRate(5644800), ASE_OK);
    add_device({OtherDeviceId, L"Marla Plain"}, [](CHANNEL_TEST_DEVICE &s) {
        render_only(s);
        s.DsdNative = 0;
    });
    {
        CRegUtil2 settings;
        ASSERT_EQ(REGUTIL_OK, settings.SetSelected(OtherDeviceId.c_str()));
    }
    SYNCOBJ_ASIO::NotifySettingsChanged();
    ASIOChannelInfo info{};
    ASSERT_TRUE(wait_until([&] {
        info = ASIOChannelInfo{};
        return m_driver->getChannelInfo(&info) == ASE_OK && std::string(info.name).find("Plain") != std::string::npos;
    }));
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    // After the switch, DSD is refused as a format and the current format reads back as PCM.
    EXPECT_EQ(m_driver->future(kAsioCanDoIoFormat, &format), ASE_InvalidParameter);
    ASIOIoFormat current{};
    ASSERT_EQ(m_driver->future(kAsioGetIoFormat, &current), ASE_SUCCESS);
    EXPECT_EQ(current.FormatType, kASIOPCMFormat);
    m_infos = {{ASIOFalse, 0, {}}};
    ASSERT_EQ(m_driver->createBuffers(m_infos.data(), 1, 512, &m_callbacks), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
}

TEST_F(AsioDriverThread, AKilledHostLeavesTheDeviceToTheNextHost)
{
    // m_device is set here by hand because this test streams through sim hosts, not the fixture's
    // own driver instance.
    m_device = &add_device({DeviceId}, render_only);
    sim::asio_host_options options;
    options.driver = L"Orvan Marla Series Async ASIO";
    options.sample_rate = 48000;
    {
        sim::asio_host first(options);
        ASSERT_TRUE(first.start()) << first.error();
        ASSERT_TRUE(first.wait_buffer_switches(4, 10000));
        // The first host is killed while streaming. Its scope then ends, so the checks below see
        // the state after the dead process is gone.
        first.kill();
        EXPECT_EQ(first.state(), sim::asio_host_state::killed);
    }
    EXPECT_EQ(m_device->state->Owner, 0) << "closing the dead host's handle gave the channel back";
    EXPECT_EQ(m_device->state->OpenHandles, 0);
    // The named event must no longer open once its only holder has been killed.
    HANDLE in_use = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\{18ACAFF7-A601-4B99-A38D-A3B7A418AB30}");
    EXPECT_EQ(in_use, nullptr) << "the dead host's named objects went with it";

    // A new host with the same options must be able to take the device, stream and stop normally.
    sim::asio_host next(options);
    ASSERT_TRUE(next.start()) << next.error();
    ASSERT_TRUE(next.wait_buffer_switches(4, 10000));
    ASSERT_TRUE(next.stop());
    EXPECT_EQ(next.state(), sim::asio_host_state::stopped);
    EXPECT_EQ(m_device->state->OpenHandles, 0);
}

} // namespace
} // namespace asio_test
