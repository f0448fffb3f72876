// A host that acts on the driver from inside a callback on one of the driver's threads: its
// buffer switch on the engine thread, or its answer to a reset request that a lost session
// (told on the message thread) or a control-panel change (the notification thread) brings. It
// stops, disposes and releases as hosts do; every one of its calls returns, and a driver it
// released is torn down only once the callback it released it from has returned.
#include "DriverFixture.h"
#include <audiopolicy.h>
#include <platform/audio_endpoint.h>

namespace stdasio_test {
namespace {

enum class host_event { buffer_switch, capture_lost, render_removed, panel_change };
// stop_dispose_recreate: the host's own thread creates new buffers while the callback that
// disposed the old ones has not returned yet.
enum class host_act { stop, stop_dispose, stop_dispose_release, stop_dispose_recreate };

struct act_case {
    const char *name;
    host_event event;
    bool outputs_only;
    host_act act;
};

struct act_outcome {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<ASIOError> stopped{ASE_InvalidMode};
    std::atomic<ASIOError> disposed{ASE_InvalidMode};
    std::atomic<bool> unloadable_inside{false};
    std::atomic<bool> created{false};
    std::atomic<bool> created_inside{false};
};

// How long a releasing host stays in its callback after the Release returned.
const DWORD SlowReturnMs = 300;

class DriverHostActs : public DriverTest, public ::testing::WithParamInterface<act_case> {
protected:
    IASIO *driver_for_case(ASIOBufferInfo infos[4], ASIOCallbacks *callbacks)
    {
        if (!GetParam().outputs_only) {
            return prepared_driver(infos, callbacks);
        }
        IASIO *driver = create_driver();
        infos[0] = {ASIOFalse, 0, {}};
        infos[1] = {ASIOFalse, 1, {}};
        if (driver == nullptr || driver->init(nullptr) != ASIOTrue ||
            driver->createBuffers(infos, 2, 512, callbacks) != ASE_OK) {
            ADD_FAILURE() << "no outputs-only driver";
            return nullptr;
        }
        return driver;
    }
};

TEST_P(DriverHostActs, EveryCallReturnsAndTheTeardownWaitsForTheCallback)
{
    const act_case row = GetParam();
    add_device();
    ASIOBufferInfo infos[4];
    ASIOCallbacks callbacks = recording_callbacks();
    IASIO *driver = driver_for_case(infos, &callbacks);
    ASSERT_NE(driver, nullptr);
    const bool release = row.act == host_act::stop_dispose_release;
    if (release) {
        m_drivers.pop_back(); // the callback lets go of the last reference
    }
    const auto can_unload = reinterpret_cast<HRESULT(STDAPICALLTYPE *)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(m_module, "DllCanUnloadNow")));
    ASSERT_NE(can_unload, nullptr);
    auto outcome = std::make_shared<act_outcome>();
    const std::function<void()> act = [outcome, driver, row, release, can_unload] {
        if (outcome->started.exchange(true)) {
            return;
        }
        outcome->stopped = driver->stop();
        if (row.act != host_act::stop) {
            outcome->disposed = driver->disposeBuffers();
        }
        if (release) {
            driver->Release();
            outcome->unloadable_inside = wait_until([&] { return can_unload() == S_OK; }, SlowReturnMs);
        }
        if (row.act == host_act::stop_dispose_recreate) {
            outcome->created_inside = wait_until([&] { return outcome->created.load(); }, SlowReturnMs);
        }
        outcome->done = true;
    };
    if (row.event == host_event::buffer_switch) {
        record().on_switch = [act](int number) {
            if (number == 4) {
                act();
            }
        };
    } else {
        record().on_reset = act;
    }
    ASSERT_EQ(ASE_OK, driver->start());
    ASSERT_TRUE(wait_until([] { return record().switches.load() >= 3; }));
    switch (row.event) {
    case host_event::buffer_switch:
        break;
    case host_event::capture_lost:
        ASSERT_TRUE(platform::audio_endpoint_disconnect(m_captureId, DisconnectReasonExclusiveModeOverride));
        break;
    case host_event::render_removed:
        ASSERT_TRUE(platform::audio_endpoint_remove(m_renderId));
        break;
    case host_event::panel_change: {
        store_setting_dword(L"buffer_size,2", 256);
        const HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"{A35E532A-CC18-4c77-93AF-EAC2AD42F99E}1");
        ASSERT_NE(changed, nullptr);
        SetEvent(changed);
        CloseHandle(changed);
        break;
    }
    }
    if (row.act == host_act::stop_dispose_recreate) {
        ASSERT_TRUE(wait_until([&] { return outcome->disposed.load() == ASE_OK; }));
        EXPECT_EQ(ASE_OK, driver->createBuffers(infos, row.outputs_only ? 2 : 4, 512, &callbacks));
        outcome->created = true;
        std::lock_guard<std::mutex> guard(record().lock);
        for (int half = 0; half < 2; ++half) {
            record().inputs[half] = {infos[0].buffers[half]};
            record().outputs[half] = {infos[2].buffers[half], infos[3].buffers[half]};
        }
    }
    if (!wait_until([&] { return outcome->done.load(); })) {
        // The threads that hang hold the driver: it is left to them rather than released.
        m_drivers.clear();
        FAIL() << "the host's calls from inside its callback did not return";
    }
    EXPECT_EQ(ASE_OK, outcome->stopped.load());
    if (row.act != host_act::stop) {
        EXPECT_EQ(ASE_OK, outcome->disposed.load());
    }
    EXPECT_EQ(row.event == host_event::buffer_switch ? 0 : 1, record().resets.load());
    if (release) {
        EXPECT_FALSE(outcome->unloadable_inside.load()) << "the driver was torn down under the host's callback";
        EXPECT_TRUE(wait_until([&] { return can_unload() == S_OK; })) << "the teardown followed the callback";
        return;
    }
    if (row.act == host_act::stop_dispose_recreate) {
        EXPECT_FALSE(outcome->created_inside.load()) << "new buffers while the old engine thread was in the switch";
        const int switches = record().switches.load();
        ASSERT_EQ(ASE_OK, driver->start());
        EXPECT_TRUE(wait_until([&] { return record().switches.load() >= switches + 3; }));
        EXPECT_EQ(ASE_OK, driver->stop());
    }
    // The host's own thread afterwards: its calls return with the state the callback left.
    EXPECT_EQ(ASE_NotPresent, driver->stop());
    EXPECT_EQ(row.act == host_act::stop_dispose ? ASE_NotPresent : ASE_OK, driver->disposeBuffers());
}

INSTANTIATE_TEST_SUITE_P(
    ThreadAndEvent, DriverHostActs,
    ::testing::Values(
        act_case{"EngineSwitchStopsDisposesReleasesAndReturnsSlowly", host_event::buffer_switch, false,
                 host_act::stop_dispose_release},
        act_case{"EngineSwitchStopsAndDisposesOutputsOnly", host_event::buffer_switch, true, host_act::stop_dispose},
        act_case{"EngineSwitchStopsAndDisposesWhileTheHostRecreates", host_event::buffer_switch, false,
                 host_act::stop_dispose_recreate},
        act_case{"MessageResetOfLostCaptureStops", host_event::capture_lost, false, host_act::stop},
        act_case{"MessageResetOfLostCaptureReleases", host_event::capture_lost, false,
                 host_act::stop_dispose_release},
        act_case{"MessageResetOfRemovedRenderStopsOutputsOnly", host_event::render_removed, true,
                 host_act::stop_dispose},
        act_case{"NotificationResetOfPanelChangeReleases", host_event::panel_change, false,
                 host_act::stop_dispose_release}),
    [](const ::testing::TestParamInfo<act_case> &info) { return std::string(info.param.name); });

} // namespace
} // namespace stdasio_test
