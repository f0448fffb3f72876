// The WaveCyclic port end to end with a test miniport whose hardware the test moves by hand:
// pins created through the port, state steps, the engine's render and capture requests copied
// through the cyclic buffer only as far as the position allows and bit-exact across its wrap,
// cancellation at STOP and at close, and service groups.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cwctype>
#include <thread>
#include "WaveCyclicTestMiniport.h"
#include <platform/ks_client.h>
#include <platform/machine_state.h>
#include <platform/pool.h>
#include <platform/verifier.h>
#include <sim/audio_engine.h>

using namespace cyclictest;
using sim::wavecyclic_pin;
using sim::wavert_filter;

namespace {

// Pool tags whose outstanding blocks TearDown requires to be zero; test_tag is the same value the
// miniport allocates its objects and buffers with.
constexpr ULONG test_tag = 0x63796354;
constexpr ULONG port_tag = 0x74506350;
// Bounds every wait in these tests, so a request that never completes fails the test instead of
// hanging it.
constexpr ULONG timeout_ms = 10000;

// Returns the first registered audio interface whose path ends in name, ignoring case, or an empty
// string, which SetUp treats as failure. The path must be strictly longer than name, so a bare
// "\Cyclic" would not match.
std::wstring interface_path(const std::wstring &name)
{
    for (const std::wstring &path : sim::audio_interfaces()) {
        if (path.size() > name.size() &&
            std::equal(name.begin(), name.end(), path.end() - name.size(),
                       [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); })) {
            return path;
        }
    }
    return L"";
}

// Consecutive calls join seamlessly. For example, pattern(240, 240) continues where pattern(0,
// 240) stops, so three such chunks together equal pattern(0, 720).
std::vector<UCHAR> pattern(ULONGLONG first, ULONG frames)
{
    std::vector<UCHAR> bytes((size_t)frames * block);
    sim::wavert_write_pattern(bytes.data(), first, frames, channels, bits);
    return bytes;
}

// Spins with yields until condition holds or timeout_ms runs out. It is used for results the port
// produces asynchronously after advance notifies it.
bool wait_for(const std::function<bool()> &condition)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class WaveCyclicPort : public ::testing::Test {
protected:
    // The log is reset before the adapter starts, so every test begins with the defaults from
    // miniport_log::reset. The filter is opened through the interface that start_device registered
    // under the name "Cyclic".
    void SetUp() override
    {
        platform::machine_boot();
        log().reset();
        adapter = std::make_unique<cyclic_adapter>();
        ASSERT_EQ(STATUS_SUCCESS, adapter->start());
        std::wstring path = interface_path(L"\\Cyclic");
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(STATUS_SUCCESS, wavert_filter::open(path, &filter));
    }

    // The pin closes before its filter, and the adapter goes last, so the device is removed only
    // after every handle is closed. The leak checks then cover port objects, miniports, streams,
    // both pool tags and the verifier's thread state.
    void TearDown() override
    {
        pin.reset();
        filter.reset();
        adapter.reset();
        EXPECT_EQ(0, platform::portcls_live_objects());
        EXPECT_EQ(0, log().live_miniports.load());
        EXPECT_EQ(0, log().live_streams.load());
        EXPECT_EQ(0u, platform::pool_outstanding_blocks(test_tag));
        EXPECT_EQ(0u, platform::pool_outstanding_blocks(port_tag));
        std::string why;
        EXPECT_TRUE(platform::verifier_thread_clean(&why)) << why;
        platform::machine_shutdown();
    }

    // Uses the one format the miniport's data range accepts. The pin is stored in the fixture so
    // TearDown closes it.
    void open(ULONG id)
    {
        ASSERT_EQ(STATUS_SUCCESS,
                  sim::create_wavecyclic_pin(*filter, id, sim::pcm_connection_format(channels, bits, rate), &pin));
    }

    // A failed call records a test failure and returns zero offsets.
    KSAUDIO_POSITION position()
    {
        KSAUDIO_POSITION where{};
        EXPECT_EQ(STATUS_SUCCESS, pin->position(&where));
        return where;
    }

    std::unique_ptr<cyclic_adapter> adapter;
    std::unique_ptr<wavert_filter> filter;
    std::unique_ptr<wavecyclic_pin> pin;
};

// Going from STOP straight to RUN must pass ACQUIRE and PAUSE to the stream, and closing a running
// pin must step back down through each state; log().states keeps the calls in order.
TEST_F(WaveCyclicPort, PinWalksTheStreamThroughEveryStateAndBackOnClose)
{
    open(pin_render);
    // The stream's SetNotificationFreq recorded the interval the port asked for when the pin was
    // created.
    EXPECT_EQ(10u, log().notification_interval);
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_RUN));
    KSSTATE state{};
    ASSERT_EQ(STATUS_SUCCESS, pin->get_state(&state));
    EXPECT_EQ(KSSTATE_RUN, state);
    pin.reset();
    const std::vector<std::pair<ULONG, KSSTATE>> expected = {
        {pin_render, KSSTATE_ACQUIRE}, {pin_render, KSSTATE_PAUSE}, {pin_render, KSSTATE_RUN},
        {pin_render, KSSTATE_PAUSE},   {pin_render, KSSTATE_ACQUIRE}, {pin_render, KSSTATE_STOP}};
    EXPECT_EQ(expected, log().states);
}

TEST_F(WaveCyclicPort, StreamRequestsAreCheckedBeforeTheyWait)
{
    open(pin_render);
    std::vector<UCHAR> frames = pattern(0, 8);
    // A write in STOP fails with invalid device state rather than being queued.
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, pin->submit_write(frames.data(), (ULONG)frames.size()));
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_ACQUIRE));
    // Three bytes is not a whole frame, and a read on the render pin is refused; neither of them
    // queues anything.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, pin->submit_write(frames.data(), 3));
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, pin->submit_read(16));
    EXPECT_EQ(0u, pin->in_flight());
    // A new data format goes to the stream: refused, the pin keeps its frames; taken, requests
    // are whole frames of the new one.
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_STOP));
    // reset leaves format_result at STATUS_NOT_SUPPORTED, so this first call reaches SetFormat and
    // is refused.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, pin->set_format(sim::pcm_connection_format(channels, 24, rate)));
    EXPECT_EQ(bits, pin->bits());
    log().format_result = STATUS_SUCCESS;
    EXPECT_EQ(STATUS_SUCCESS, pin->set_format(sim::pcm_connection_format(channels, 24, rate)));
    // One refused call and one accepted call.
    EXPECT_EQ(2u, log().format_calls.load());
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_ACQUIRE));
    // Frames are now channels * 3 bytes, and the old 16-bit frame size block is not a multiple of
    // that; channels * 3 is exactly one new frame.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, pin->submit_write(frames.data(), block));
    EXPECT_EQ(STATUS_PENDING, pin->submit_write(frames.data(), channels * 3));
}

TEST_F(WaveCyclicPort, RenderFillsAheadOfThePlayPositionAndStaysBitExactAcrossTheWrap)
{
    open(pin_render);
    // 1920 after reset; NewStream allocates the cyclic buffer with this size.
    const ULONG size = log().buffer_size;
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_ACQUIRE));
    // Three numbered chunks of 240 frames (960 bytes each, as 720 frames make 2880 bytes), 2880
    // bytes in all.
    for (ULONG i = 0; i < 3; ++i) {
        std::vector<UCHAR> chunk = pattern(i * 240, 240);
        ASSERT_EQ(STATUS_PENDING, pin->submit_write(chunk.data(), (ULONG)chunk.size()));
    }
    // The buffer takes all but one frame before anything has played.
    KSAUDIO_POSITION where = position();
    EXPECT_EQ(0u, where.PlayOffset);
    EXPECT_EQ(size - block, where.WriteOffset);
    // 1920 - 4 = 1916 bytes cover the first request and 956 bytes of the second, so the first
    // completes and two remain.
    EXPECT_TRUE(pin->wait_in_flight(2, timeout_ms));
    EXPECT_EQ(2u, pin->in_flight());

    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_RUN));
    // Once 960 bytes have played, the write offset can move to 960 + 1916 = 2876. That completes
    // the second request and leaves the third 4 bytes short.
    ASSERT_TRUE(advance(false, 960));
    ASSERT_TRUE(wait_for([&] { return position().WriteOffset == size - block + 960; }));
    EXPECT_EQ(960u, position().PlayOffset);
    EXPECT_TRUE(pin->wait_in_flight(1, timeout_ms));

    // The hardware never plays past what the port has written.
    ASSERT_TRUE(advance(false, 1200));
    // Play reaches 2160, which would allow writing up to 4076, but only 2880 bytes were ever
    // submitted.
    ASSERT_TRUE(wait_for([&] { return position().WriteOffset == 2880; }));
    // 960 + 1200 + 720 = 2880 bytes played, so the last request completes.
    ASSERT_TRUE(advance(false, 720));
    EXPECT_TRUE(pin->wait_in_flight(0, timeout_ms));
    EXPECT_EQ(STATUS_SUCCESS, pin->take_completed(nullptr));
    where = position();
    EXPECT_EQ(2880u, where.PlayOffset);
    EXPECT_EQ(2880u, where.WriteOffset);
    // move appends to played under log().lock.
    std::lock_guard<std::mutex> guard(log().lock);
    ASSERT_EQ(2880u, log().played.size());
    // The bytes that crossed the buffer's end at 1920 still come out in submission order.
    EXPECT_EQ(pattern(0, 720), log().played);
}

TEST_F(WaveCyclicPort, CaptureReadsOnlyWhatTheDeviceHasWrittenInOrder)
{
    // Four reads of 960 bytes each, 3840 in all, are submitted while the pin is already running.
    open(pin_capture);
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_RUN));
    for (ULONG i = 0; i < 4; ++i) {
        ASSERT_EQ(STATUS_PENDING, pin->submit_read(960));
    }
    // 1000 bytes written complete the first read and put 40 bytes into the second, so three stay
    // in flight.
    ASSERT_TRUE(advance(true, 1000));
    EXPECT_TRUE(pin->wait_in_flight(3, timeout_ms));
    KSAUDIO_POSITION where = position();
    EXPECT_EQ(1000u, where.PlayOffset);
    EXPECT_EQ(1000u, where.WriteOffset);
    EXPECT_EQ(3u, pin->in_flight());

    // The device position wraps past 1920 here. The port has already read 1000 bytes, so the 1600
    // new bytes overwrite nothing unread.
    ASSERT_TRUE(advance(true, 1600));
    ASSERT_TRUE(wait_for([&] { return position().WriteOffset == 2600; }));
    // 2600 + 1240 = 3840 bytes, which completes every read.
    ASSERT_TRUE(advance(true, 1240));
    EXPECT_TRUE(pin->wait_in_flight(0, timeout_ms));
    std::vector<UCHAR> captured;
    EXPECT_EQ(STATUS_SUCCESS, pin->take_completed(&captured));
    ASSERT_EQ(3840u, captured.size());
    EXPECT_EQ(pattern(0, 960), captured);
    // Copies split at the buffer's end and wherever the device position cut a request, so there
    // are more copies than the four requests.
    EXPECT_GT(log().copies_from, 4u);
}

TEST_F(WaveCyclicPort, StopAndCloseCancelWaitingRequests)
{
    open(pin_render);
    // In PAUSE the port copies only 1916 bytes of the first 1920-byte request, so all three
    // requests stay pending.
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_PAUSE));
    std::vector<UCHAR> chunk = pattern(0, 480);
    for (ULONG i = 0; i < 3; ++i) {
        ASSERT_EQ(STATUS_PENDING, pin->submit_write(chunk.data(), (ULONG)chunk.size()));
    }
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_STOP));
    EXPECT_TRUE(pin->wait_in_flight(0, timeout_ms));
    EXPECT_EQ(STATUS_CANCELLED, pin->take_completed(nullptr));

    // Counters start over with the next run.
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_ACQUIRE));
    KSAUDIO_POSITION where = position();
    EXPECT_EQ(0u, where.PlayOffset);
    EXPECT_EQ(0u, where.WriteOffset);
    for (ULONG i = 0; i < 3; ++i) {
        ASSERT_EQ(STATUS_PENDING, pin->submit_write(chunk.data(), (ULONG)chunk.size()));
    }
    EXPECT_EQ(3u, pin->in_flight());
    // Closing the pin with three requests pending exercises cancellation at close; TearDown then
    // checks that nothing leaked.
    pin.reset();
}

TEST_F(WaveCyclicPort, RequestsFailOnceTheStreamLosesItsPosition)
{
    open(pin_render);
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_RUN));
    std::vector<UCHAR> chunk = pattern(0, 240);
    for (ULONG i = 0; i < 3; ++i) {
        ASSERT_EQ(STATUS_PENDING, pin->submit_write(chunk.data(), (ULONG)chunk.size()));
    }
    EXPECT_TRUE(pin->wait_in_flight(2, timeout_ms));
    // From now on GetPosition returns this failure, and advance's Notify makes the port service
    // the stream with it.
    log().position_result = STATUS_DEVICE_REMOVED;
    ASSERT_TRUE(advance(false, 480));
    EXPECT_TRUE(pin->wait_in_flight(0, timeout_ms));
    EXPECT_EQ(STATUS_DEVICE_REMOVED, pin->take_completed(nullptr));
    // The return value is not checked; the request's completion must carry the same status.
    pin->submit_write(chunk.data(), (ULONG)chunk.size());
    EXPECT_TRUE(pin->wait_in_flight(0, timeout_ms));
    EXPECT_EQ(STATUS_DEVICE_REMOVED, pin->take_completed(nullptr));
}

TEST_F(WaveCyclicPort, FailedStreamCreationGivesTheInstanceBack)
{
    // STATUS_NOT_SUPPORTED too: it is the miniport's failure, not a sign to try another kind of
    // pin (which once released the port a second time).
    for (NTSTATUS failure : {STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED}) {
        SCOPED_TRACE(failure);
        log().new_stream_result = failure;
        // NewStream fails before it creates anything, so no stream or buffer is left for TearDown
        // to find.
        EXPECT_EQ(failure, sim::create_wavecyclic_pin(*filter, pin_render,
                                                      sim::pcm_connection_format(channels, bits, rate), &pin));
    }
    log().new_stream_result = STATUS_SUCCESS;
    open(pin_render);
    std::unique_ptr<wavecyclic_pin> second;
    // The pin descriptors allow one instance per pin, so a second render pin is refused.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              sim::create_wavecyclic_pin(*filter, pin_render, sim::pcm_connection_format(channels, bits, rate),
                                         &second));
    // The data range has the same minimum and maximum rate, so 44100 matches nothing.
    EXPECT_EQ(STATUS_NO_MATCH,
              sim::create_wavecyclic_pin(*filter, pin_capture, sim::pcm_connection_format(channels, bits, 44100),
                                         &second));
}

// A sink that counts its services.
class counting_sink final : public IServiceSink {
public:
    // Refuses every interface; the group only needs the IServiceSink pointer it is given.
    STDMETHODIMP QueryInterface(REFIID, void **object) override
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The count starts at 1 for the stack object, so AddRef and Release only count and never
    // delete.
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++references; }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)--references; }
    STDMETHODIMP_(void) RequestService() override
    {
        // Records the IRQL the service runs at, for the DISPATCH_LEVEL check.
        irql = KeGetCurrentIrql();
        ++services;
    }
    std::atomic<LONG> references{1};
    std::atomic<ULONG> services{0};
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
};

// Members are serviced once per request, and a removed member is no longer serviced. The group
// holds one reference on each member and drops it on RemoveMember and on its own final Release.
// The inner block ends before the pool check.
TEST(WaveCyclicServiceGroup, MembersRunInTheGroupsDpcUntilTheyLeave)
{
    platform::machine_boot();
    {
        PSERVICEGROUP group = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, PcNewServiceGroup(&group, nullptr));
        counting_sink first, second;
        ASSERT_EQ(STATUS_SUCCESS, group->AddMember(&first));
        ASSERT_EQ(STATUS_SUCCESS, group->AddMember(&second));
        EXPECT_EQ(2, first.references.load());
        group->RequestService();
        EXPECT_TRUE(wait_for([&] { return first.services == 1 && second.services == 1; }));
        EXPECT_EQ(DISPATCH_LEVEL, first.irql.load());

        group->RemoveMember(&first);
        EXPECT_EQ(1, first.references.load());
        // A negative time is relative, in 100 ns units: -10000 is 1 ms.
        group->RequestDelayedService((ULONGLONG)-10000LL);
        EXPECT_TRUE(wait_for([&] { return second.services == 2; }));
        EXPECT_EQ(1u, first.services.load());
        EXPECT_EQ(STATUS_INVALID_PARAMETER, group->AddMember(nullptr));
        group->Release();
        EXPECT_EQ(1, second.references.load());
        EXPECT_EQ(STATUS_INVALID_PARAMETER, PcNewServiceGroup(nullptr, nullptr));
    }
    EXPECT_EQ(0u, platform::pool_outstanding_blocks(port_tag));
    platform::machine_shutdown();
}

} // namespace
