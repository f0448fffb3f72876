// The settings-key watcher: one watch thread per processor package plus one, one WM_APP(0) per
// thread for each change of the key, and no thread left once the watcher is gone.
#include <gtest/gtest.h>
#include <windows.h>
#include <platform/clock.h>
#include <platform/win32_system.h>
#include <sim/machine.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include "CplRegUtil.h"
#include "NamedObjects.h"
#include "RegKeyWatcher.h"

namespace {

const WCHAR TargetClass[] = L"CplWatchTarget";

// Counts every change its watch threads report; the count is atomic because several threads call
// OnKeyChanged at once, and the destructor stops the threads before the counter goes away.
class CountingWatcher : public CRegKeyWatcher {
public:
    ~CountingWatcher() override { Stop(); }
    void OnKeyChanged() override { ++changes; }
    std::atomic<int> changes{0};
};

// The panel's watcher, remembering which watch threads have delivered a change.
class ThreadRecordingNotify : public CRegistryNotify {
public:
    // Stop runs here, in the derived destructor, so that no watch thread can still be calling
    // OnKeyChanged or touching lock and threads while these members are destroyed.
    ~ThreadRecordingNotify() override { Stop(); }
    void OnKeyChanged() override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Thread IDs are gathered under the lock because the watch threads deliver
            // concurrently; the set keeps each thread once, however often it reports.
            threads.insert(GetCurrentThreadId());
        }
        // The base call posts the WM_APP(0) to the target that the tests count.
        CRegistryNotify::OnKeyChanged();
    }
    size_t distinct_threads()
    {
        std::lock_guard<std::mutex> guard(lock);
        return threads.size();
    }
    std::mutex lock;
    std::set<DWORD> threads;
};

class RegKeyWatcherTests : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_machine = std::make_unique<sim::machine>();
        CCplRegUtil settings;
        DWORD probe = 0;
        // The read's value is not used; only its side effect, a settings key that exists, matters
        // to the watcher.
        settings.GetValue(REGVAL_SAMPLING_RATE, &probe, sizeof(probe)); // creates the key
    }
    void TearDown() override
    {
        if (m_window != nullptr) {
            DestroyWindow(m_window);
        }
        m_machine.reset();
    }

    HWND target_window()
    {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = TargetClass;
        // The result is not checked: a class left registered by an earlier test in this process
        // still serves CreateWindowExW.
        RegisterClassExW(&windowClass);
        m_window = CreateWindowExW(0, TargetClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        return m_window;
    }

    // WM_APP messages to the window until count arrived, or the time ran out; then whatever
    // else came within a short grace.
    int collect_app_messages(int count, DWORD timeout_ms)
    {
        int seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            MSG message;
            // Only messages for m_window are taken, and PeekMessageW sees only messages queued to
            // the calling thread, so the window must be created on the test's own thread.
            while (PeekMessageW(&message, m_window, 0, 0, PM_REMOVE)) {
                if (message.message == WM_APP) {
                    EXPECT_EQ(0u, message.wParam);
                    ++seen;
                }
            }
            // Stops as soon as count arrived, so a later call with a short timeout can check that
            // nothing more follows.
            if (seen >= count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return seen;
    }

    static void write_rate(DWORD rate)
    {
        CCplRegUtil settings;
        ASSERT_EQ(REGUTIL_OK, settings.SetDword(REGVAL_SAMPLING_RATE, rate));
    }

    std::unique_ptr<sim::machine> m_machine;
    HWND m_window = nullptr;
};

bool wait_for(const std::function<bool()> &condition, DWORD timeout_ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        // The condition is checked once more after each sleep, so a condition that is already true
        // returns at once, even with a timeout of 0.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(RegKeyWatcherTests, ThreadCountFollowsProcessorPackages)
{
    struct row {
        ULONG packages;
        DWORD threads;
    };
    // Threads are packages plus one, at least two and at most seventeen: 0 gives 2, 4 gives 5, and
    // 20 gives 17. GetProcessorPackages still reports 20 for the last row, so the limit applies
    // only to the thread count.
    for (const row r : {row{0, 2}, row{1, 2}, row{4, 5}, row{16, 17}, row{20, 17}}) {
        SCOPED_TRACE(r.packages);
        platform::set_processor_packages(r.packages);
        CountingWatcher watcher;
        EXPECT_EQ(r.packages, watcher.GetProcessorPackages());
        ASSERT_EQ(0u, watcher.Start());
        EXPECT_EQ(r.threads, watcher.GetThreadCount());
        watcher.Stop();
        EXPECT_EQ(0u, watcher.GetThreadCount());
    }
}

TEST_F(RegKeyWatcherTests, OneChangePostsOneMessagePerThread)
{
    platform::set_processor_packages(4);
    ASSERT_NE(nullptr, target_window());
    ThreadRecordingNotify watcher;
    watcher.SetTarget(m_window);
    ASSERT_EQ(0u, watcher.Start());
    // Four packages give five threads, so one write must bring exactly five messages, one from
    // each distinct thread.
    ASSERT_EQ(5u, watcher.GetThreadCount());

    // Start returns with every thread waiting for a change.
    write_rate(96000);
    EXPECT_EQ(5, collect_app_messages(5, 10000));
    EXPECT_EQ(5u, watcher.distinct_threads());
    // A second, short collection catches any sixth message; the first one returned as soon as it
    // had five.
    EXPECT_EQ(0, collect_app_messages(1, 100)) << "one change, one message per thread";
}

TEST_F(RegKeyWatcherTests, AChangeWhileTheOwnerHandlesTheLastOneIsNotLost)
{
    // Each thread's first call waits until the key has changed again.
    class GatedWatcher : public CRegKeyWatcher {
    public:
        GatedWatcher() { gate = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
        ~GatedWatcher() override
        {
            SetEvent(gate);
            Stop();
            CloseHandle(gate);
        }
        void OnKeyChanged() override
        {
            ++changes;
            WaitForSingleObject(gate, INFINITE);
        }
        HANDLE gate = nullptr;
        std::atomic<int> changes{0};
    };
    // One package gives two threads, so the first write ends with both threads blocked on the gate
    // and changes at 2.
    platform::set_processor_packages(1);
    GatedWatcher watcher;
    ASSERT_EQ(0u, watcher.Start());
    write_rate(48000);
    ASSERT_TRUE(wait_for([&] { return watcher.changes.load() == 2; }));
    // This write happens while both threads are still inside OnKeyChanged; opening the gate must
    // let each of them see it, which brings changes from 2 to 4.
    write_rate(96000);
    SetEvent(watcher.gate);
    EXPECT_TRUE(wait_for([&] { return watcher.changes.load() == 4; }));
}

TEST_F(RegKeyWatcherTests, DestructionStopsAndJoinsTheThreads)
{
    auto watcher = std::make_unique<CountingWatcher>();
    ASSERT_EQ(0u, watcher->Start());
    // Each poll writes again, so the condition does not depend on a single write reaching the
    // threads.
    ASSERT_TRUE(wait_for([&] {
        write_rate(48000);
        return watcher->changes.load() >= 2;
    }));
    watcher.reset();
    // A thread that outlived its watcher would call into freed memory here.
    for (DWORD rate : {44100u, 88200u, 96000u}) {
        write_rate(rate);
    }
}

TEST_F(RegKeyWatcherTests, StopEndsNotificationsAndStartRunsAgain)
{
    CountingWatcher watcher;
    ASSERT_EQ(0u, watcher.Start());
    ASSERT_TRUE(wait_for([&] {
        write_rate(48000);
        return watcher.changes.load() >= 1;
    }));
    watcher.Stop();
    // The second Stop finds nothing left to stop and must return quietly.
    watcher.Stop();
    const int before = watcher.changes.load();
    write_rate(96000);
    EXPECT_EQ(before, watcher.changes.load());

    ASSERT_EQ(0u, watcher.Start());
    // Two threads, as the table above gives for one package or none.
    EXPECT_EQ(2u, watcher.GetThreadCount());
    EXPECT_TRUE(wait_for([&] {
        write_rate(44100);
        return watcher.changes.load() > before;
    }));
}

// A watch thread that is not run in time: Start gives up once its bound has passed on the
// machine's clock, the watch reports no change, and Stop joins the threads once they run.
TEST_F(RegKeyWatcherTests, StartGivesUpOnAThreadThatDoesNotRun)
{
    class HeldWatcher : public CountingWatcher {
    public:
        HeldWatcher() { gate = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
        ~HeldWatcher() override
        {
            SetEvent(gate);
            Stop();
            CloseHandle(gate);
        }
        void OnWatchThreadStart() override
        {
            // Only the first watch thread to start is held; exchange makes sure that a second
            // thread passes without waiting.
            if (held.exchange(false)) {
                WaitForSingleObject(gate, INFINITE);
            }
        }
        HANDLE gate = nullptr;
        std::atomic<bool> held{true};
    };
    platform::set_processor_packages(2);
    HeldWatcher watcher;
    std::atomic<bool> returned{false};
    DWORD result = ERROR_SUCCESS;
    std::thread owner([&] {
        result = watcher.Start();
        returned = true;
    });
    platform::clock_use_manual(true);
    const bool gave_up = wait_for([&] {
        // Each poll moves the manual clock 500 ms forward, so Start's bound passes on the
        // machine's clock without the test waiting in real time.
        platform::clock_advance(500 * platform::ticks_per_ms);
        return returned.load();
    });
    platform::clock_use_manual(false);
    // The gate is opened only after the manual clock is switched off, so the held thread runs only
    // once Start has given up.
    SetEvent(watcher.gate); // lets a Start that does not give up return, so that the test ends
    owner.join();
    EXPECT_TRUE(gave_up) << "Start returned while a thread was held";
    EXPECT_EQ(DWORD(ERROR_TIMEOUT), result);
    write_rate(96000);
    watcher.Stop();
    EXPECT_EQ(0u, watcher.GetThreadCount());
    // After ERROR_TIMEOUT no thread may report the later write, including the thread that was
    // released.
    EXPECT_EQ(0, watcher.changes.load()) << "the watch was given up as a whole";
}

TEST_F(RegKeyWatcherTests, MissingKeyEndsTheThreadsWithoutHanging)
{
    // Deletes the key that SetUp created, so the watch threads find no key to watch.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, OVM_SETTINGS_KEY));
    CountingWatcher watcher;
    ASSERT_EQ(0u, watcher.Start());
    watcher.Stop();
    EXPECT_EQ(0, watcher.changes.load());
}

} // namespace
