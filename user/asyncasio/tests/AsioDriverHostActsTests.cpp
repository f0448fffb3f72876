// ovmlsaaso against the client tests' channel driver: a host acting from one of its threads
// while something happens to the stream (a suspend, capture that stops coming, a switch that
// returns slowly or never). Every call returns within its bound, and no thread is ended by
// time-out unless the host's own code never returns.
#include "AsioChannelDriverFixture.h"
#include <platform/window_station.h>
#include <memory>
#include <thread>

namespace asio_test {
namespace {

enum class stream_event { suspend, capture_stall };
enum class host_act { stop, set_rate, query };

struct act_row {
    const char *name;
    stream_event event;
    host_act act;
    bool in_switch; // on the stream thread, inside the buffer switch; else on a host thread
};

// What the host's act answered, shared with the thread that makes it.
struct act_answer {
    std::atomic<bool> begun{false};
    std::atomic<bool> done{false};
    std::atomic<ASIOError> result{ASE_NotPresent};
    std::atomic<bool> suspended{false}; // the suspend broadcast has returned
    std::thread suspender;
    std::thread host;
};

ASIOError act(IASIO *driver, host_act what)
{
    switch (what) {
    case host_act::stop:
        return driver->stop();
    case host_act::set_rate:
        return driver->setSampleRate(96000);
    case host_act::query: {
        int32_t a = 0, b = 0;
        const ASIOError latencies = driver->getLatencies(&a, &b);
        const ASIOError channels = driver->getChannels(&a, &b);
        return latencies != ASE_OK ? latencies : channels;
    }
    }
    return ASE_NotPresent;
}

class HostActsDuring : public AsioChannelDriverTest, public ::testing::WithParamInterface<act_row> {};

TEST_P(HostActsDuring, EveryCallReturnsAndNoThreadIsEndedByTimeOut)
{
    const act_row row = GetParam();
    auto answer = std::make_shared<act_answer>();
    if (row.event == stream_event::capture_stall) {
        open_with([](CHANNEL_TEST_DEVICE &) {}); // duplex; nothing is ever captured
        create_buffers(512, true);
    } else {
        open_render_only();
        create_buffers();
    }
    test_device *device = m_device;
    if (row.in_switch) {
        // The suspend comes while the switch runs, and the host acts once the suspend has
        // stopped the channels (or, where a suspend waits for the switch, after a while).
        record().in_switch = [answer, device, row](IASIO *driver, int before) {
            if (before != 4 || answer->begun.exchange(true)) {
                return;
            }
            answer->suspender = std::thread([answer] {
                platform::broadcast_power_event(PBT_APMSUSPEND, 30000);
                answer->suspended = true;
            });
            wait_until([&] { return device->state->Running == 0; }, 2000);
            answer->result = act(driver, row.act);
            answer->done = true;
        };
    }
    ASSERT_EQ(m_driver->start(), ASE_OK);
    if (row.event == stream_event::capture_stall) {
        ASSERT_TRUE(wait_until([&] { return count_of(calls(*m_device), IOCTL_QELASIO_START_CAPTURE) == 1; }));
        IASIO *driver = m_driver;
        answer->host = std::thread([answer, driver, row] {
            answer->result = act(driver, row.act);
            answer->done = true;
        });
    }
    const bool done = wait_until([&] { return answer->done.load(); }, 8000);
    if (!done) {
        m_driver->stop(); // lets a call held by the stream go, so that the test can end
    }
    ASSERT_TRUE(done) << "the host's call returned";
    EXPECT_EQ(answer->result.load(), ASE_OK);
    EXPECT_EQ(record().resets.load(), 0) << "before the stream gave up on the device";
    if (answer->host.joinable()) {
        answer->host.join();
    }

    if (row.event == stream_event::suspend) {
        ASSERT_TRUE(wait_until([&] { return answer->suspended.load(); }, 8000)) << "the suspend returned";
        answer->suspender.join();
        EXPECT_EQ(record().resets.load(), 0) << "no stream thread was ended by time-out";
        platform::broadcast_power_event(PBT_APMRESUMEAUTOMATIC);
        if (row.act == host_act::stop) {
            EXPECT_EQ(m_device->state->Running, 0) << "a stopped host is not restarted by the resume";
            ASSERT_EQ(m_driver->start(), ASE_OK);
        } else {
            EXPECT_EQ(m_device->state->CurrentRate, 96000u);
        }
        const int after = record().switches.load();
        ASSERT_TRUE(wait_switches(after + 4)) << "streaming goes on";
        EXPECT_EQ(record().resets.load(), 0);
    } else {
        // The stall's ten seconds pass on the machine's clock.
        platform::clock_use_manual(true);
        const bool reset = wait_until([] {
            platform::clock_advance(500 * platform::ticks_per_ms);
            return record().resets.load() == 1;
        }, 20000);
        platform::clock_use_manual(false);
        ASSERT_TRUE(reset) << "the stall asks for a reset";
        EXPECT_EQ(record().switches.load(), 0);
    }
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostActsDuring,
    ::testing::Values(act_row{"StopInsideTheSwitchDuringASuspend", stream_event::suspend, host_act::stop, true},
                      act_row{"RateInsideTheSwitchDuringASuspend", stream_event::suspend, host_act::set_rate, true},
                      act_row{"QueriesFromAHostThreadWhileCaptureStalls", stream_event::capture_stall,
                              host_act::query, false}),
    [](const ::testing::TestParamInfo<act_row> &info) { return std::string(info.param.name); });

// A host that stops inside its switch and then never returns from it, and disposes its buffers
// from another thread: the dispose ends the stream thread by time-out, which on Windows stops
// the host's thread inside its own code for good. The reset that the time-out asks for concerns
// the buffers just disposed; it must not reach the host's next buffers.
TEST_F(HostActsDuring, ASwitchThatNeverReturnsIsEndedByTheDisposeAndItsResetGoesWithTheBuffers)
{
    open_render_only();
    create_buffers();
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(never, nullptr);
    struct hung_switch {
        std::atomic<bool> stopped{false};
        std::atomic<bool> returned{false};
    };
    auto hung = std::make_shared<hung_switch>();
    record().in_switch = [hung, never](IASIO *driver, int before) {
        if (before != 4 || hung->stopped.load()) {
            return;
        }
        driver->stop();
        hung->stopped = true;
        WaitForSingleObject(never, INFINITE);
        hung->returned = true;
    };
    ASSERT_EQ(m_driver->start(), ASE_OK);
    ASSERT_TRUE(wait_until([&] { return hung->stopped.load(); }));

    // The join's ten seconds pass on the machine's clock.
    platform::clock_use_manual(true);
    std::atomic<bool> disposed{false};
    std::atomic<ASIOError> dispose_result{ASE_NotPresent};
    IASIO *driver = m_driver;
    std::thread host([&] {
        dispose_result = driver->disposeBuffers();
        disposed = true;
    });
    const bool ended = wait_until([&] {
        platform::clock_advance(250 * platform::ticks_per_ms);
        return disposed.load();
    }, 20000);
    if (!ended) {
        SetEvent(never);
    }
    host.join();
    platform::clock_use_manual(false);
    ASSERT_TRUE(ended);
    EXPECT_EQ(dispose_result.load(), ASE_OK);
    SetEvent(never);
    EXPECT_FALSE(wait_until([&] { return hung->returned.load(); }, 200)) << "the host's thread was stopped for good";

    record().in_switch = nullptr;
    create_buffers();
    ASSERT_EQ(m_driver->start(), ASE_OK);
    const int after = record().switches.load();
    ASSERT_TRUE(wait_switches(after + 4));
    EXPECT_EQ(record().resets.load(), 0) << "no reset for the new buffers";
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
    CloseHandle(never);
}

// A host that ends its session inside its buffer switch (stop, disposeBuffers, Release) and
// then takes a while to return: every call returns at once, and the teardown waits for the
// switch to return before the object goes.
TEST_F(HostActsDuring, StopDisposeAndReleaseInsideTheSwitchWaitForItsSlowReturn)
{
    open_render_only();
    create_buffers();
    HANDLE slow = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(slow, nullptr);
    struct session_end {
        std::atomic<bool> done{false};
        std::atomic<ASIOError> stopped{ASE_NotPresent};
        std::atomic<ASIOError> disposed{ASE_NotPresent};
        std::atomic<bool> returned{false};
    };
    auto end = std::make_shared<session_end>();
    record().in_switch = [end, slow](IASIO *driver, int before) {
        if (before != 4 || end->done.load()) {
            return;
        }
        end->stopped = driver->stop();
        end->disposed = driver->disposeBuffers();
        record().driver = nullptr;
        driver->Release();
        end->done = true;
        WaitForSingleObject(slow, 10000);
        end->returned = true;
    };
    ASSERT_EQ(m_driver->start(), ASE_OK);
    m_driver = nullptr; // the switch holds the last reference
    ASSERT_TRUE(wait_until([&] { return end->done.load(); })) << "the calls inside the switch returned";
    EXPECT_EQ(end->stopped.load(), ASE_OK);
    EXPECT_EQ(end->disposed.load(), ASE_OK);
    EXPECT_EQ(m_device->state->OpenHandles, 1) << "the teardown waits for the switch";
    SetEvent(slow);
    ASSERT_TRUE(wait_until([&] { return m_device->state->OpenHandles == 0; })) << "then ends";
    EXPECT_TRUE(end->returned.load());
    EXPECT_EQ(record().switches.load(), 5);
    EXPECT_EQ(record().resets.load(), 0);
    m_driver = create_asio_driver();
    ASSERT_NE(m_driver, nullptr);
    EXPECT_EQ(m_driver->init(nullptr), ASIOTrue);
    CloseHandle(slow);
}

} // namespace
} // namespace asio_test
