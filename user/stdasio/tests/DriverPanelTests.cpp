// What the standard ASIO driver object tells a running control panel: the stream-state message
// after init, createBuffers and start and at destruction, the reset-request message, and the
// rate message.
#include "DriverFixture.h"
#include <platform/window_station.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace stdasio_test {
namespace {

// Serves both as the window's title and, in SetUp, as the name registered for the rate message, so
// the 'F' kind is the ID this same string yields.
const WCHAR PanelTitle[] = L"Orvan Marla Series Audio Driver Control Panel";

// One registered message as the panel received it; lParam is not kept.
struct panel_message {
    UINT message;
    WPARAM wparam;
};

// Guards g_panel_messages and g_panel_answer, which the panel thread uses while the test thread
// reads, clears or replaces them.
std::mutex g_panel_lock;
std::vector<panel_message> g_panel_messages;
// Called on the panel's thread for each registered message, after it is recorded: the panel
// takes its time to answer.
std::function<void(UINT, WPARAM)> g_panel_answer;

// Records each registered message, runs the test's answer on the panel thread and returns 0; every
// other message goes to DefWindowProcW.
LRESULT CALLBACK panel_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // RegisterWindowMessageW hands out IDs in 0xC000 through 0xFFFF, so this range takes in the
    // registered messages and leaves system messages alone.
    if (message >= 0xC000 && message <= 0xFFFF) {
        // Copied under the lock so a test or TearDown can clear g_panel_answer while this call is
        // under way.
        std::function<void(UINT, WPARAM)> answer;
        {
            std::lock_guard<std::mutex> guard(g_panel_lock);
            g_panel_messages.push_back({message, wparam});
            answer = g_panel_answer;
        }
        // Runs after the lock is released: an answer that blocks holds only the panel thread, and
        // received() and forget() still work.
        if (answer) {
            answer(message, wparam);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A window with the control panel's title on a thread of its own, recording registered
// messages.
class panel_window {
public:
    // Clears earlier records, starts the panel thread and waits up to 10 s for the window; on
    // failure or timeout m_window stays null and ready() is false.
    panel_window()
    {
        {
            std::lock_guard<std::mutex> guard(g_panel_lock);
            g_panel_messages.clear();
        }
        m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
        WaitForSingleObject(m_ready, 10000);
    }
    // WM_QUIT makes GetMessageW return 0 and ends the loop in run; the wait for the thread is
    // bounded at 10 s.
    ~panel_window()
    {
        if (m_window != nullptr) {
            PostMessageW(m_window, WM_QUIT, 0, 0);
        }
        WaitForSingleObject(m_thread, 10000);
        CloseHandle(m_thread);
        CloseHandle(m_ready);
    }
    bool ready() const { return m_window != nullptr; }

private:
    // The window is created on this thread, so this thread's loop runs panel_proc for every
    // message sent to it.
    static DWORD WINAPI run(LPVOID context)
    {
        panel_window *self = static_cast<panel_window *>(context);
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = panel_proc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"DriverPanelTestWindow";
        RegisterClassW(&windowClass);
        // Zero-sized and without WS_VISIBLE, so it is never shown; only its title and procedure
        // matter.
        const HWND window = CreateWindowExW(0, L"DriverPanelTestWindow", PanelTitle, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                            nullptr, nullptr, windowClass.hInstance, nullptr);
        // Stored before SetEvent, so the constructor reads the final value after its wait; a null
        // window skips the loop and DestroyWindow.
        self->m_window = window;
        SetEvent(self->m_ready);
        MSG message;
        while (window != nullptr && GetMessageW(&message, nullptr, 0, 0) > 0) {
            DispatchMessageW(&message);
        }
        if (window != nullptr) {
            DestroyWindow(window);
        }
        UnregisterClassW(L"DriverPanelTestWindow", windowClass.hInstance);
        return 0;
    }

    HANDLE m_ready = nullptr;
    HANDLE m_thread = nullptr;
    // Written by the panel thread, read by the test thread in ready() and the destructor.
    HWND volatile m_window = nullptr;
};

class DriverPanel : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // RegisterWindowMessageW gives the same ID for the same string within the session, so
        // these IDs identify the messages in received().
        m_stateMessage = RegisterWindowMessageW(L"{D0DD3551-B394-450b-A261-839C13B405C3}.NRC");
        m_resetMessage = RegisterWindowMessageW(L"{D0DD3551-B394-450b-A261-839C13B405C3}.NRA");
        m_rateMessage = RegisterWindowMessageW(PanelTitle);
        m_panel = std::make_unique<panel_window>();
        ASSERT_TRUE(m_panel->ready());
    }
    void TearDown() override
    {
        // The panel still exists while the fixture tears down, so messages sent then are still
        // received; only afterwards is its thread ended and the answer cleared.
        DriverTest::TearDown();
        m_panel.reset();
        std::lock_guard<std::mutex> guard(g_panel_lock);
        g_panel_answer = nullptr;
    }
    // The messages the panel has received, as {message, wParam}, with the message replaced by
    // 'S' (stream state), 'R' (reset request) or 'F' (rate).
    std::vector<std::pair<char, WPARAM>> received() const
    {
        std::vector<std::pair<char, WPARAM>> out;
        std::lock_guard<std::mutex> guard(g_panel_lock);
        for (const panel_message &m : g_panel_messages) {
            // '?' marks any other registered message, so an unexpected one makes the compared
            // vectors differ.
            const char kind = m.message == m_stateMessage ? 'S'
                              : m.message == m_resetMessage ? 'R'
                              : m.message == m_rateMessage  ? 'F'
                                                            : '?';
            out.emplace_back(kind, m.wparam);
        }
        return out;
    }
    void forget()
    {
        std::lock_guard<std::mutex> guard(g_panel_lock);
        g_panel_messages.clear();
    }
    // Drops the first matching entry from m_drivers before the Release, so the list no longer
    // holds the released pointer.
    void release(IASIO *driver)
    {
        for (auto it = m_drivers.begin(); it != m_drivers.end(); ++it) {
            if (*it == driver) {
                m_drivers.erase(it);
                break;
            }
        }
        driver->Release();
    }

    using messages = std::vector<std::pair<char, WPARAM>>;
    UINT m_stateMessage = 0;
    UINT m_resetMessage = 0;
    UINT m_rateMessage = 0;
    std::unique_ptr<panel_window> m_panel;
};

// No device was added: init fails and createBuffers and start return ASE_NotPresent, yet each call
// sends stream state 1; the release then sends 2.
TEST_F(DriverPanel, FailedInitCreateBuffersAndStartReportOneAndDestructionTwo)
{
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(ASIOFalse, driver->init(nullptr));
    EXPECT_EQ((messages{{'S', 1}}), received());
    ASIOBufferInfo infos[1] = {{ASIOTrue, 0, {}}};
    ASIOCallbacks callbacks = recording_callbacks();
    EXPECT_EQ(ASE_NotPresent, driver->createBuffers(infos, 1, 512, &callbacks));
    EXPECT_EQ(ASE_NotPresent, driver->start());
    EXPECT_EQ((messages{{'S', 1}, {'S', 1}, {'S', 1}}), received());
    release(driver);
    EXPECT_EQ((messages{{'S', 1}, {'S', 1}, {'S', 1}, {'S', 2}}), received());
}

// The second init returns ASIOFalse and sends nothing; setSampleRate sends the rate message with
// the rate, 48000, as its wParam.
TEST_F(DriverPanel, StreamingSessionReportsEachStepAndTheRate)
{
    add_device();
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    EXPECT_EQ(ASIOFalse, driver->init(nullptr));
    EXPECT_EQ(ASE_OK, driver->setSampleRate(48000.0));
    EXPECT_EQ((messages{{'S', 1}, {'F', 48000}}), received());
    forget();

    ASIOBufferInfo infos[4] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks callbacks = recording_callbacks();
    ASSERT_EQ(ASE_OK, driver->createBuffers(infos, 4, 512, &callbacks));
    ASSERT_EQ(ASE_OK, driver->start());
    // A second start returns ASE_NotPresent and adds no message, so only start's 0 and stop's 1
    // are expected.
    EXPECT_EQ(ASE_NotPresent, driver->start());
    ASSERT_EQ(ASE_OK, driver->stop());
    EXPECT_EQ((messages{{'S', 0}, {'S', 1}}), received());
    forget();
    ASSERT_EQ(ASE_OK, driver->disposeBuffers());
    release(driver);
    // disposeBuffers sends nothing; the release alone sends state 2.
    EXPECT_EQ((messages{{'S', 2}}), received());
}

TEST_F(DriverPanel, ResetRequestIsAnnouncedOnceAndDestructionThenSaysNothing)
{
    add_device();
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    forget();
    ASIOBufferInfo infos[4] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks callbacks = recording_callbacks();
    // 1024 frames are refused; only the first refusal sends a reset request, ahead of its stream
    // state 1.
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(infos, 4, 1024, &callbacks));
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(infos, 4, 1024, &callbacks));
    EXPECT_EQ((messages{{'R', 0}, {'S', 1}, {'S', 1}}), received());
    EXPECT_EQ(1, record().resets.load());
    forget();
    release(driver);
    // After the reset request the destruction sends no stream state.
    EXPECT_TRUE(received().empty());
}

// A panel that does not answer holds the host's call only for a bounded time: init returns
// with its answer while the panel still hangs in the stream-state message.
TEST_F(DriverPanel, HungPanelDoesNotHoldTheHostsCall)
{
    // Shared by the panel's answer, the host thread and the test thread; changed is notified
    // whenever one of the flags changes.
    std::mutex lock;
    std::condition_variable changed;
    bool hung = false, release = false, returned = false;
    {
        std::lock_guard<std::mutex> guard(g_panel_lock);
        g_panel_answer = [&](UINT, WPARAM) {
            std::unique_lock<std::mutex> held(lock);
            hung = true;
            changed.wait(held, [&] { return release; });
        };
    }
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    // Starts at ASIOTrue so the final expectation holds only if init itself returned ASIOFalse.
    std::atomic<ASIOBool> initialised{ASIOTrue};
    std::thread host([&] {
        initialised = driver->init(nullptr);
        std::lock_guard<std::mutex> guard(lock);
        returned = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        // init must return within 20 s while the panel still hangs; hung true shows the message
        // came before init returned.
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return returned; }));
        EXPECT_TRUE(hung);
        // Lets the hung panel finish so its thread can end before TearDown destroys the window.
        release = true;
        changed.notify_all();
    }
    host.join();
    {
        std::lock_guard<std::mutex> guard(g_panel_lock);
        g_panel_answer = nullptr;
    }
    EXPECT_EQ(ASIOFalse, initialised.load());
    EXPECT_EQ((messages{{'S', 1}}), received());
}

// A host that lets go of the driver without stop while the resume restart is under way (held in
// the panel's answer to the message that the stream started): the release waits for the restart
// and then stops and disposes what it started.
TEST_F(DriverPanel, ReleaseWithoutStopDuringTheResumeRestartWaitsForIt)
{
    add_device();
    ASIOBufferInfo infos[4];
    ASIOCallbacks callbacks = recording_callbacks();
    IASIO *driver = prepared_driver(infos, &callbacks);
    ASSERT_NE(driver, nullptr);
    // Removes the pointer from m_drivers so the Release on the host thread below is the one that
    // lets go of it.
    m_drivers.pop_back();
    ASSERT_EQ(ASE_OK, driver->start());
    ASSERT_TRUE(wait_until([] { return record().switches.load() >= 3; }));
    ASSERT_GE(platform::broadcast_power_event(PBT_APMSUSPEND), 1u);
    // Shared pointers, because the answer is copied into g_panel_answer and into the host thread.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto released_inside = std::make_shared<std::atomic<bool>>(false);
    auto host = std::make_shared<std::thread>();
    {
        std::lock_guard<std::mutex> guard(g_panel_lock);
        g_panel_answer = [this, driver, released, released_inside, host](UINT message, WPARAM wparam) {
            // Acts only on the first stream-state 0 message, the one the restarted stream sends;
            // host->joinable() keeps a later one from starting a second thread.
            if (message != m_stateMessage || wparam != 0 || host->joinable()) {
                return;
            }
            *host = std::thread([driver, released] {
                driver->Release();
                *released = true;
            });
            *released_inside = wait_until([&] { return released->load(); }, 300);
        };
    }
    // The second resume restarts at once.
    ASSERT_GE(platform::broadcast_power_event(PBT_APMRESUMEAUTOMATIC), 1u);
    ASSERT_GE(platform::broadcast_power_event(PBT_APMRESUMEAUTOMATIC), 1u);
    // A joinable host shows the answer ran, so the restart sent its stream-started message.
    ASSERT_TRUE(host->joinable()) << "no restart";
    // A release that never returns leaves the thread running; detaching keeps the joinable
    // std::thread from calling std::terminate when destroyed.
    if (!wait_until([&] { return released->load(); })) {
        host->detach();
        FAIL() << "the release did not return";
    }
    host->join();
    EXPECT_FALSE(released_inside->load()) << "the release went ahead of the restart";
}

} // namespace
} // namespace stdasio_test
