// CAsioChannelGroup over devices of the channel test driver: aggregation of differing ranges
// and formats, roll-back order of failed state changes, position alignment, and a duplex stream
// looped back by the test driver, checked bit-exact.
#include "ChannelMachineTest.h"
#include "AsioChannelGroup.h"
#include <cstring>

namespace {

// Devices come from the channel test driver, whose CHANNEL_TEST_DEVICE state each test may shape
// before opening.
class ChannelGroupTest : public ChannelMachineTest {
protected:
    // Builds the instance id for device n. The "000" prefix keeps the PID four digits only for n
    // below 10.
    std::wstring id(int n) { return L"USB\\VID_1234&PID_000" + std::to_wstring(n) + L"\\S" + std::to_wstring(n); }

    // Adds device n, lets configure set its state, then opens it into the group. EXPECT_TRUE lets
    // a failed open go on to the test's own checks.
    template <typename Configure>
    test_device &add_and_open(CAsioChannelGroup &group, int n, Configure configure)
    {
        test_device &device = add_device({id(n), L"Marla " + std::to_wstring(n)}, configure);
        EXPECT_TRUE(group.OpenDevice(channel_path_of(id(n)).c_str(), id(n).c_str(), device.description.c_str()));
        return device;
    }

    // The same as above, with the device's state left as added.
    test_device &add_and_open(CAsioChannelGroup &group, int n)
    {
        return add_and_open(group, n, [](CHANNEL_TEST_DEVICE &) {});
    }
};

TEST_F(ChannelGroupTest, EmptyGroupRefusesEveryCollectiveOperation)
{
    CAsioChannelGroup group;
    // With no channels, every collective operation fails except StopAll.
    EXPECT_FALSE(group.AcquireAll());
    EXPECT_FALSE(group.PrepareAll(64, TRUE, TRUE, 0, FALSE));
    EXPECT_FALSE(group.StartAll());
    EXPECT_FALSE(group.SetSampleRateAll(48000));
    EXPECT_FALSE(group.PingAll());
    EXPECT_FALSE(group.StartCaptureAll());
    EXPECT_FALSE(group.IsDsdSupported());
    EXPECT_FALSE(group.AlignPositions());
    BOOL on = TRUE;
    EXPECT_FALSE(group.IsPowered(&on));
    DWORD in = 0, out = 0;
    EXPECT_FALSE(group.GetLatencies(64, &in, &out));
    EXPECT_TRUE(group.StopAll());
    // An empty group reports 32 bits and zero channels, and overwrites the {1, 1} range with 0..0.
    EXPECT_EQ(32u, group.GetBitsPerSample(TRUE));
    EXPECT_EQ(0u, group.GetInputCount());
    EXPECT_EQ(0u, group.GetOutputCount());
    RateRange range = {1, 1};
    group.GetRateRange(&range);
    EXPECT_EQ(0u, range.Lowest);
    EXPECT_EQ(0u, range.Highest);
    // Opening a path with no device fails and adds no channel.
    EXPECT_FALSE(group.OpenDevice(L"\\\\?\\nothing\\asio", L"x", L"x"));
    EXPECT_EQ(0u, group.GetChannelCount());
}

TEST_F(ChannelGroupTest, CapabilitiesAreAggregatedOverChannels)
{
    struct row {
        RateRange first, second, expected;
    };
    // The group range is the intersection of the channels' ranges. A single shared rate counts as
    // a range, and disjoint ranges give 0..0.
    const row rows[] = {
        {{32000, 192000}, {44100, 96000}, {44100, 96000}},
        {{44100, 44100}, {44100, 48000}, {44100, 44100}}, // one common rate is a range
        {{32000, 44100}, {48000, 96000}, {0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.expected.Lowest << ".." << r.expected.Highest);
        CAsioChannelGroup group;
        add_and_open(group, 1, [&](CHANNEL_TEST_DEVICE &s) {
            s.Range = r.first;
            s.CurrentRate = 44100;
            // Caps rows read as rate, render channels, render bits, capture channels and capture
            // bits, as the expected sums show.
            s.Caps[0] = {44100, 4, 32, 2, 24};
        });
        add_and_open(group, 2, [&](CHANNEL_TEST_DEVICE &s) {
            s.Range = r.second;
            s.CurrentRate = 44100;
            s.DsdNative = 0;
            s.Caps[0] = {44100, 2, 24, 6, 32};
        });
        RateRange range = {};
        group.GetRateRange(&range);
        EXPECT_EQ(r.expected.Lowest, range.Lowest);
        EXPECT_EQ(r.expected.Highest, range.Highest);
        // The second channel is not DSD-native, so the group reports no DSD.
        EXPECT_FALSE(group.IsDsdSupported());
        if (&r == &rows[0]) {
            // Channels add up per direction: inputs 2 + 6 = 8 and outputs 4 + 2 = 6. Bits take the
            // smaller value per direction: 24 each way.
            EXPECT_EQ(8u, group.GetInputCount());
            EXPECT_EQ(6u, group.GetOutputCount());
            EXPECT_EQ(24u, group.GetBitsPerSample(TRUE));
            EXPECT_EQ(24u, group.GetBitsPerSample(FALSE));
        }
        // Each row closes the group and removes its devices, so the next row can add devices 1 and
        // 2 afresh.
        group.CloseAll();
        for (auto &device : m_devices) {
            remove_device(*device);
        }
        m_devices.clear();
    }
}

TEST_F(ChannelGroupTest, FailedAcquireReleasesTheEarlierChannelsInReverseOrder)
{
    CAsioChannelGroup group;
    test_device &first = add_and_open(group, 1);
    test_device &second = add_and_open(group, 2);
    test_device &third = add_and_open(group, 3, [](CHANNEL_TEST_DEVICE &s) {
        s.FailMask = CHANNEL_TEST_BIT(IOCTL_QELASIO_ACQUIRE);
    });
    // The third channel's acquire fails after the first two have succeeded.
    EXPECT_FALSE(group.AcquireAll());
    const ULONG firstRelease = last_sequence_of(first, IOCTL_QELASIO_RELEASE);
    const ULONG secondRelease = last_sequence_of(second, IOCTL_QELASIO_RELEASE);
    // last_sequence_of gives 0 for a request that was never issued. Both earlier channels must
    // have been released.
    ASSERT_NE(0u, firstRelease);
    ASSERT_NE(0u, secondRelease);
    // Roll-back runs after the failure and in reverse order: second, then first. The failed third
    // channel is not released.
    EXPECT_LT(last_sequence_of(third, IOCTL_QELASIO_ACQUIRE), secondRelease);
    EXPECT_LT(secondRelease, firstRelease);
    EXPECT_EQ(0u, last_sequence_of(third, IOCTL_QELASIO_RELEASE));
    EXPECT_EQ(0, first.state->Owner);
    EXPECT_EQ(0, second.state->Owner);
}

TEST_F(ChannelGroupTest, FailedPrepareAndStartRollBackAndStopAllAlwaysSucceeds)
{
    CAsioChannelGroup group;
    test_device &first = add_and_open(group, 1);
    test_device &second = add_and_open(group, 2, [](CHANNEL_TEST_DEVICE &s) {
        s.FailMask = CHANNEL_TEST_BIT(IOCTL_QELASIO_PREPARE);
    });
    ASSERT_TRUE(group.AcquireAll());
    // When the second channel's prepare fails, the first is unprepared and neither channel keeps
    // halves.
    EXPECT_FALSE(group.PrepareAll(64, TRUE, TRUE, 0, FALSE));
    EXPECT_NE(0u, last_sequence_of(first, IOCTL_QELASIO_UNPREPARE));
    EXPECT_EQ(nullptr, group.GetChannel(0)->GetInputBuffer(0));
    EXPECT_EQ(nullptr, group.GetChannel(1)->GetInputBuffer(0));

    // The failure moves to START, so the prepare now succeeds and the first channel's start is
    // walked back.
    second.state->FailMask = CHANNEL_TEST_BIT(IOCTL_QELASIO_START);
    ASSERT_TRUE(group.PrepareAll(64, TRUE, TRUE, 0, FALSE));
    EXPECT_FALSE(group.StartAll());
    EXPECT_NE(0u, last_sequence_of(first, IOCTL_QELASIO_STOP));
    EXPECT_EQ(0, first.state->Running);

    // The second channel is not running, so its STOP fails; the walk goes on regardless.
    first.state->FailMask = CHANNEL_TEST_BIT(IOCTL_QELASIO_STOP);
    second.state->FailMask = 0;
    EXPECT_TRUE(group.StopAll());
    EXPECT_NE(0u, last_sequence_of(second, IOCTL_QELASIO_STOP));
    EXPECT_TRUE(group.UnprepareAll());
    EXPECT_TRUE(group.ReleaseAll());
    EXPECT_EQ(0, second.state->Owner);
}

TEST_F(ChannelGroupTest, PositionsLatenciesPowerAndStreamReset)
{
    CAsioChannelGroup group;
    test_device &first = add_and_open(group, 1, [](CHANNEL_TEST_DEVICE &s) {
        s.Position = 1000;
        s.CurrentRate = 44100;
    });
    test_device &second = add_and_open(group, 2, [](CHANNEL_TEST_DEVICE &s) {
        s.Position = 800;
        s.Caps[1] = {48000, 0, 0, 2, 32};
    });
    // Both channels are set to 800, starting from positions 1000 and 800.
    ASSERT_TRUE(group.AlignPositions());
    EXPECT_EQ(800u, first.state->LastSetPosition);
    EXPECT_EQ(800u, second.state->LastSetPosition);
    second.state->FailMask = CHANNEL_TEST_BIT(IOCTL_QELASIO_GET_POSITION);
    // A single failed position read fails the whole alignment.
    EXPECT_FALSE(group.AlignPositions());
    second.state->FailMask = 0;

    DWORD input = 0, output = 0;
    ASSERT_TRUE(group.GetLatencies(512, &input, &output));
    EXPECT_EQ(512u, input);
    EXPECT_EQ(1377u, output); // the first channel, at 44100 Hz; the second has no outputs

    EXPECT_FALSE(group.HasStreamReset());
    second.state->StreamReset = 1;
    // One channel reporting a stream reset is enough for the group.
    EXPECT_TRUE(group.HasStreamReset());
    first.state->FailMask = CHANNEL_TEST_BIT(IOCTL_QELASIO_GET_STREAM_RESET);
    // A failed query on any channel makes the answer FALSE.
    EXPECT_FALSE(group.HasStreamReset());
    first.state->FailMask = 0;

    BOOL on = FALSE;
    ASSERT_TRUE(group.IsPowered(&on));
    EXPECT_TRUE(on);
    platform::pnp_lock();
    // The PnP node is written under its lock. One device in power state 4 makes the group report
    // not powered.
    platform::pnp_node_of(second.pdo)->device_power_state = 4;
    platform::pnp_unlock();
    ASSERT_TRUE(group.IsPowered(&on));
    EXPECT_FALSE(on);
    // Ping still succeeds with that device powered down.
    EXPECT_TRUE(group.PingAll());
}

TEST_F(ChannelGroupTest, DuplexStreamThroughTwoDevicesIsBitExact)
{
    CAsioChannelGroup group;
    test_device &first = add_and_open(group, 1);
    test_device &second = add_and_open(group, 2, [](CHANNEL_TEST_DEVICE &s) { s.Caps[1] = {48000, 4, 24, 4, 24}; });
    ASSERT_TRUE(group.AcquireAll());
    ASSERT_TRUE(group.PrepareAll(64, TRUE, TRUE, 50, FALSE));
    ASSERT_TRUE(group.StartAll());
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, stop);
    // Reads on both halves are queued before capture starts, so the first loop-back has somewhere
    // to land.
    ASSERT_EQ((DWORD)ERROR_SUCCESS, group.ReadHalfAll(0));
    ASSERT_EQ((DWORD)ERROR_SUCCESS, group.ReadHalfAll(1));
    ASSERT_TRUE(group.StartCaptureAll());

    ULONG seed = 1;
    for (DWORD period = 0; period < 16; ++period) {
        SCOPED_TRACE(period);
        const DWORD half = period % 2;
        for (DWORD position = 0; position < 2; ++position) {
            CAsioDeviceChannel *channel = group.GetChannel(position);
            BYTE *out = channel->GetOutputBuffer(half);
            for (DWORD i = 0; i < channel->GetOutputBufferSize(); ++i) {
                // A fixed-seed pseudo-random sequence, so every run sends the same bytes through
                // each channel.
                seed = seed * 1103515245u + 12345u;
                out[i] = (BYTE)(seed >> 16);
            }
        }
        ASSERT_EQ((DWORD)ERROR_SUCCESS, group.WriteHalfAll(half));
        ASSERT_EQ(WAIT_OBJECT_0, group.WaitHalfAll(half, stop));
        for (DWORD position = 0; position < 2; ++position) {
            CAsioDeviceChannel *channel = group.GetChannel(position);
            // The loop-back compare needs equal sizes in both directions.
            ASSERT_EQ(channel->GetOutputBufferSize(), channel->GetInputBufferSize());
            EXPECT_EQ(0, std::memcmp(channel->GetOutputBuffer(half), channel->GetInputBuffer(half),
                                     channel->GetInputBufferSize()));
        }
        // The half that was just checked is queued for reading again before the next period.
        ASSERT_EQ((DWORD)ERROR_SUCCESS, group.ReadHalfAll(half));
    }
    // The second channel's 4 channels of 24 bits use 3 bytes each: 64 × 4 × 3 = 768.
    EXPECT_EQ(64u * 4 * 3, group.GetChannel(1)->GetInputBufferSize());

    // With reads queued and nothing written, a bounded wait times out (and may be made again),
    // and the stop event ends the wait.
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, group.WaitHalfAll(0, stop, 10));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, group.WaitHalfAll(0, stop, 10));
    SetEvent(stop);
    // WAIT_OBJECT_0 + 1 means the stop event, the second handle, ended the wait.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, group.WaitHalfAll(0, stop));
    EXPECT_TRUE(group.StopAll());
    EXPECT_TRUE(group.UnprepareAll());
    group.CloseAll();
    // CloseAll gives ownership back on both devices.
    EXPECT_EQ(0, first.state->Owner);
    EXPECT_EQ(0, second.state->Owner);
    CloseHandle(stop);
}

} // namespace
