// ovmlsaaso against the client tests' channel driver: a host acting from one of its threads
// while something happens to the stream (a suspend, capture that stops coming, a switch that
// returns slowly or never). Every call returns within its bound, and no thread is ended by
// time-out unless the host's own code never returns.
#include "AsioChannelDriverFixture.h"
#include <platform/pnp.h>
#include <platform/window_station.h>
#include "NamedObjects.h"
#include "SyncObj.h"
#include <array>
#include <memory>
#include <thread>

namespace asio_test {
namespace {

enum class stream_event { running, suspend, capture_stall };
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
            if (row.event == stream_event::suspend) {
                answer->suspender = std::thread([answer] {
                    platform::broadcast_power_event(PBT_APMSUSPEND, 30000);
                    answer->suspended = true;
                });
                wait_until([&] { return device->state->Running == 0; }, 2000);
            }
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

    if (row.event == stream_event::running) {
        // The stream goes on at the new rate on a thread started from inside the switch.
        EXPECT_EQ(m_device->state->CurrentRate, 96000u);
        const int after = record().switches.load();
        ASSERT_TRUE(wait_switches(after + 4)) << "streaming goes on";
        EXPECT_EQ(record().resets.load(), 0);
    } else if (row.event == stream_event::suspend) {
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
                      act_row{"RateInsideTheSwitchWhileRunning", stream_event::running, host_act::set_rate, true},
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

// A host that answers the stream's reset request on the stream thread itself with a full reset
// (stop, disposeBuffers, createBuffers, start): every call succeeds and a new stream runs, the
// old thread ending once the host returns to it.
struct failure_row {
    const char *name;
    stream_event failure; // capture_stall: no period for ten seconds; else a stream error
};

class HostResetsOnTheStreamThread : public AsioChannelDriverTest, public ::testing::WithParamInterface<failure_row> {};

TEST_P(HostResetsOnTheStreamThread, AndItsNewStreamStarts)
{
    const failure_row row = GetParam();
    const bool stall = row.failure == stream_event::capture_stall;
    if (stall) {
        open_with([](CHANNEL_TEST_DEVICE &) {});
        create_buffers(512, true);
    } else {
        open_render_only();
        create_buffers();
    }
    struct full_reset {
        std::atomic<bool> done{false};
        std::array<std::atomic<ASIOError>, 4> results{};
    };
    auto reset = std::make_shared<full_reset>();
    for (auto &result : reset->results) {
        result = ASE_NotPresent;
    }
    std::vector<ASIOBufferInfo> *infos = &m_infos;
    ASIOCallbacks *callbacks = &m_callbacks;
    record().reset_answer = [reset, infos, callbacks](IASIO *driver) {
        if (reset->done.load()) {
            return;
        }
        reset->results[0] = driver->stop();
        {
            std::lock_guard<std::mutex> guard(record().lock);
            record().outputs.clear(); // the switch fills no buffer the host lets go of
        }
        reset->results[1] = driver->disposeBuffers();
        reset->results[2] = driver->createBuffers(infos->data(), (int32_t)infos->size(), 512, callbacks);
        reset->results[3] = driver->start();
        reset->done = true;
    };
    ASSERT_EQ(m_driver->start(), ASE_OK);
    if (stall) {
        ASSERT_TRUE(wait_until([&] { return count_of(calls(*m_device), IOCTL_QELASIO_START_CAPTURE) == 1; }));
        // The stall's ten seconds pass on the machine's clock.
        platform::clock_use_manual(true);
        const bool answered = wait_until([&] {
            platform::clock_advance(500 * platform::ticks_per_ms);
            return reset->done.load();
        }, 20000);
        platform::clock_use_manual(false);
        ASSERT_TRUE(answered);
        EXPECT_TRUE(wait_until([&] { return count_of(calls(*m_device), IOCTL_QELASIO_START_CAPTURE) == 2; }))
            << "the new stream captures";
    } else {
        ASSERT_TRUE(wait_switches(4));
        InterlockedExchange(&m_device->state->Running, 0);
        ASSERT_TRUE(wait_until([&] { return reset->done.load(); }));
        const int after = record().switches.load();
        EXPECT_TRUE(wait_switches(after + 4)) << "the new stream runs";
    }
    for (size_t i = 0; i < reset->results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reset->results[i].load(), ASE_OK);
    }
    EXPECT_EQ(record().resets.load(), 1);
    ASSERT_EQ(m_driver->stop(), ASE_OK);
    EXPECT_EQ(m_driver->disposeBuffers(), ASE_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, HostResetsOnTheStreamThread,
                         ::testing::Values(failure_row{"AfterAStreamError", stream_event::running},
                                           failure_row{"AfterACaptureStall", stream_event::capture_stall}),
                         [](const ::testing::TestParamInfo<failure_row> &info) { return std::string(info.param.name); });

// A host whose reset handler, called on the settings or the message thread, hands the request
// to its window thread and waits for it there (as a sent message does), and whose window
// thread answers by releasing the driver and loading it again: the Release returns while the
// handler still waits; the new creation, which would wait for a teardown that waits for the
// handler, fails once its bound has passed; and the teardown ends once the handler has returned.
enum class reset_source { settings, resume };

class HostReleasesWhileItsResetHandlerWaits : public AsioChannelDriverTest,
                                              public ::testing::WithParamInterface<reset_source> {};

TEST_P(HostReleasesWhileItsResetHandlerWaits, AndTheReleaseReturns)
{
    const reset_source source = GetParam();
    open_render_only();
    create_buffers();
    if (source == reset_source::resume) {
        ASSERT_EQ(m_driver->start(), ASE_OK);
        ASSERT_TRUE(wait_switches(4));
        platform::broadcast_power_event(PBT_APMSUSPEND);
    }
    HANDLE ask = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ask, nullptr);
    ASSERT_NE(answered, nullptr);
    std::atomic<int> handled{0};
    std::atomic<bool> returned{false};
    record().reset_answer = [&](IASIO *) {
        if (handled++ != 0) {
            return;
        }
        SetEvent(ask);
        WaitForSingleObject(answered, 60000);
        returned = true;
    };
    std::atomic<bool> released{false};
    std::atomic<bool> reloaded{false};
    IASIO *reload = nullptr;
    IASIO *driver = m_driver;
    m_driver = nullptr;
    std::thread window_thread([&] {
        WaitForSingleObject(ask, 30000);
        record().driver = nullptr;
        driver->Release();
        released = true;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        reload = create_asio_driver();
        CoUninitialize();
        reloaded = true;
        SetEvent(answered);
    });
    std::thread resumer;
    if (source == reset_source::settings) {
        store(44100, 3);
        SYNCOBJ_ASIO::NotifySettingsChanged();
    } else {
        // The device is gone when the machine resumes: the message thread asks for a reset.
        platform::pnp_node_of(m_device->pdo)->removed = true;
        resumer = std::thread([] { platform::broadcast_power_event(PBT_APMRESUMEAUTOMATIC); });
    }
    const bool ok = wait_until([&] { return released.load(); });
    // The creation's bound passes on the machine's clock, and the handler's wait does not.
    platform::clock_use_manual(true);
    for (int second = 0; second < 30 && !reloaded.load(); ++second) {
        platform::clock_advance(platform::ticks_per_second);
    }
    const bool creation_returned = wait_until([&] { return reloaded.load(); });
    platform::clock_use_manual(false);
    if (!ok || !creation_returned) {
        SetEvent(answered); // lets the cycle go so that the test can end
    }
    window_thread.join();
    if (resumer.joinable()) {
        resumer.join();
    }
    platform::pnp_node_of(m_device->pdo)->removed = false;
    EXPECT_TRUE(ok) << "the Release returned while the reset handler waited for it";
    EXPECT_TRUE(creation_returned) << "the creation inside the handler returned";
    EXPECT_EQ(reload, nullptr) << "and failed";
    if (reload != nullptr) {
        reload->Release();
    }
    EXPECT_TRUE(wait_until([&] { return m_device->state->OpenHandles == 0; })) << "the teardown ended";
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(handled.load(), 1);
    m_driver = create_asio_driver();
    EXPECT_NE(m_driver, nullptr) << "the failed creation left the process's place free";
    CloseHandle(ask);
    CloseHandle(answered);
}

INSTANTIATE_TEST_SUITE_P(Table, HostReleasesWhileItsResetHandlerWaits,
                         ::testing::Values(reset_source::settings, reset_source::resume),
                         [](const ::testing::TestParamInfo<reset_source> &info) {
                             return std::string(info.param == reset_source::settings ? "OnTheSettingsThread"
                                                                                     : "OnTheMessageThread");
                         });

} // namespace
} // namespace asio_test
