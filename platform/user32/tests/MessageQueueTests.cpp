// Message queues across threads: SendMessageW waits for the answer on the window's thread,
// WM_QUIT from another thread ends a message loop, filters of PeekMessageW, and timers on the
// machine clock, killed from another thread.
#include "window_thread.h"
#include <gtest/gtest.h>
#include <platform/clock.h>
#include <platform/machine_state.h>
#include <atomic>
#include <condition_variable>
#include <thread>

using namespace user32_test;

namespace {

// Each test runs on a newly booted machine that is shut down after it, so queues, windows and
// timers do not carry over.
class MessageQueueTest : public ::testing::Test {
protected:
    void SetUp() override { platform::machine_boot(); }
    void TearDown() override { platform::machine_shutdown(); }
};

// Numbers in the WM_APP range, so the system gives them no meaning.
constexpr UINT WM_TEST_DOUBLE = WM_APP + 1;
constexpr UINT WM_TEST_CALLBACK = WM_APP + 2;

TEST_F(MessageQueueTest, SendMessageAcrossThreadsRunsOnTheWindowThreadAndReturnsItsAnswer)
{
    // The handler returns true when it has set *result for the message.
    window_thread target([](UINT msg, WPARAM w, LPARAM, LRESULT *result) {
        if (msg != WM_TEST_DOUBLE) {
            return false;
        }
        *result = (LRESULT)w * 2;
        return true;
    });
    SetLastError(0);
    // 21 doubled on the window's thread gives 42.
    EXPECT_EQ(SendMessageW(target.hwnd(), WM_TEST_DOUBLE, 21, 0), 42);
    auto seen = target.messages(WM_TEST_DOUBLE);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread_id, target.thread_id());
    EXPECT_NE(seen[0].thread_id, platform::current_thread()->id);
}

TEST_F(MessageQueueTest, SenderAnswersMessagesSentBackToItWhileItWaits)
{
    // The receiver sends to a window of the waiting sender before it answers: the sender must
    // handle that nested send, or both threads would wait for ever.
    std::atomic<HWND> sender_window{nullptr};
    window_thread target([&](UINT msg, WPARAM w, LPARAM, LRESULT *result) {
        if (msg != WM_TEST_CALLBACK) {
            return false;
        }
        *result = SendMessageW(sender_window.load(), WM_TEST_DOUBLE, w, 0) + 1;
        return true;
    });

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpszClassName = L"SenderWindow";
    wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        return msg == WM_TEST_DOUBLE ? (LRESULT)w * 2 : DefWindowProcW(h, msg, w, l);
    };
    ASSERT_NE(RegisterClassExW(&wc), 0);
    // Made on the test thread, so its procedure runs only while this thread handles messages, here
    // inside its own SendMessageW wait.
    HWND own = CreateWindowExW(0, L"SenderWindow", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    sender_window = own;
    EXPECT_EQ(SendMessageW(target.hwnd(), WM_TEST_CALLBACK, 5, 0), 11);
    EXPECT_TRUE(DestroyWindow(own));
}

TEST_F(MessageQueueTest, SendToAMissingWindowFailsWithInvalidWindowHandle)
{
    auto target = std::make_unique<window_thread>();
    HWND gone = target->hwnd();
    // WM_QUIT ends the target's loop, and reset then joins its thread, which leaves the window
    // gone.
    ASSERT_TRUE(PostMessageW(gone, WM_QUIT, 0, 0));
    target.reset();
    ASSERT_FALSE(IsWindow(gone));
    SetLastError(0);
    EXPECT_EQ(SendMessageW(gone, WM_TEST_DOUBLE, 1, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(gone, WM_TEST_DOUBLE, 1, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
}

// The time-out bounds the whole wait: an answer in time is returned; a handler still running at
// the time-out is left running while the sender returns 0 with ERROR_TIMEOUT; a thread that has
// not looked at its queue for 5 seconds is hung, and SMTO_ABORTIFHUNG returns at once for it.
TEST_F(MessageQueueTest, SendMessageTimeoutReturnsAtItsTimeOutAndAtOnceForAHungThread)
{
    // With the manual clock, time moves only through clock_advance, so time-outs and the hung test
    // depend on explicit advances.
    platform::clock_use_manual(true);
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, release = false;
    // WM_TEST_CALLBACK signals entered and then blocks the window's thread until release is set.
    window_thread target([&](UINT msg, WPARAM w, LPARAM, LRESULT *result) {
        if (msg == WM_TEST_CALLBACK) {
            std::unique_lock<std::mutex> guard(lock);
            entered = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        }
        *result = (LRESULT)w * 2;
        return msg == WM_TEST_DOUBLE || msg == WM_TEST_CALLBACK;
    });
    DWORD_PTR answer = 7;
    // Answered in time: 21 doubled is 42, stored over the 7.
    EXPECT_EQ(SendMessageTimeoutW(target.hwnd(), WM_TEST_DOUBLE, 21, 0, SMTO_ABORTIFHUNG, 1000, &answer), TRUE);
    EXPECT_EQ(answer, 42u);

    // Waits until the handler is running, then advances the clock by exactly the 1000 ms time-out,
    // which ends the sender's wait while the handler is still blocked.
    std::thread clock([&] {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return entered; });
        guard.unlock();
        platform::clock_advance(1000 * platform::ticks_per_ms);
    });
    answer = 7;
    SetLastError(0);
    EXPECT_EQ(SendMessageTimeoutW(target.hwnd(), WM_TEST_CALLBACK, 1, 0, SMTO_NORMAL, 1000, &answer), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
    // A timed-out send leaves 0 in answer, not the 7.
    EXPECT_EQ(answer, 0u);
    clock.join();

    // The target is still blocked in the handler and not looking at its queue, so 5001 ms more
    // makes it hung.
    platform::clock_advance(5001 * platform::ticks_per_ms);
    std::atomic<bool> returned{false};
    std::atomic<LRESULT> hung{-1};
    std::thread sender([&] {
        SetLastError(0);
        hung = SendMessageTimeoutW(target.hwnd(), WM_TEST_DOUBLE, 1, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 1000, nullptr);
        // -2 records a return with some error other than ERROR_TIMEOUT.
        hung = GetLastError() == ERROR_TIMEOUT ? hung.load() : -2;
        std::lock_guard<std::mutex> guard(lock);
        returned = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        // Up to 20 real seconds for the sender, with the clock not moved; then the handler is
        // released.
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return returned.load(); }))
            << "the send to a hung thread returned without the clock moving";
        release = true;
        changed.notify_all();
    }
    // If the sender has not returned, the clock is moved past its time-out so the join below ends.
    if (!returned) {
        platform::clock_advance(1000 * platform::ticks_per_ms);
    }
    sender.join();
    EXPECT_EQ(hung.load(), 0);
    // Only the first WM_TEST_DOUBLE reached the handler; the send to the hung thread never did.
    EXPECT_EQ(target.messages(WM_TEST_DOUBLE).size(), 1u);
}

TEST_F(MessageQueueTest, QuitPostedFromAnotherThreadEndsTheLoopAndDestroysNothingElse)
{
    auto target = std::make_unique<window_thread>();
    HWND hwnd = target->hwnd();
    // Exit code 7 with WM_QUIT.
    ASSERT_TRUE(PostMessageW(hwnd, WM_QUIT, 7, 0));
    target.reset(); // joins the thread: its GetMessageW returned 0
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(MessageQueueTest, PostQuitMessageComesAfterPostedMessagesWithItsExitCode)
{
    MSG msg{};
    ASSERT_TRUE(PostMessageW(nullptr, WM_APP, 1, 0));
    // Between the two posts, yet both come out first, then WM_QUIT with its exit code 3, and
    // afterwards no quit is left.
    PostQuitMessage(3);
    ASSERT_TRUE(PostMessageW(nullptr, WM_APP, 2, 0));
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, (UINT)WM_APP);
    EXPECT_EQ(msg.wParam, 1u);
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.wParam, 2u);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, (UINT)WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageQueueTest, PeekMessageRemovesOnlyMessagesInsideTheFilterRange)
{
    MSG msg{};
    // Three messages, one each in the key range, the mouse range and neither.
    ASSERT_TRUE(PostMessageW(nullptr, WM_KEYDOWN, 1, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_APP, 2, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_LBUTTONDOWN, 3, 0));

    // The key range takes WM_KEYDOWN and leaves the others in place.
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE));
    EXPECT_EQ(msg.message, (UINT)WM_KEYDOWN);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE));
    // PM_NOREMOVE shows WM_LBUTTONDOWN and leaves it for the next peek to remove.
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE));
    // With no range the remaining WM_APP comes out, and the queue is then empty.
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, (UINT)WM_APP);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageQueueTest, WindowTimerTicksOnTheMachineClockUntilKilledFromAnotherThread)
{
    platform::clock_use_manual(true);
    window_thread target;
    // Set and killed from this thread, a thread of the same process as the window's.
    EXPECT_EQ(SetTimer(target.hwnd(), 2, 100, nullptr), 2u);

    // After 99 of the 100 ms no WM_TIMER has come.
    platform::clock_advance(99 * platform::ticks_per_ms);
    ASSERT_TRUE(target.sync());
    EXPECT_TRUE(target.messages(WM_TIMER).empty());

    platform::clock_advance(1 * platform::ticks_per_ms);
    ASSERT_TRUE(target.wait_for_count(WM_TIMER, 1));
    auto ticks = target.messages(WM_TIMER);
    EXPECT_EQ(ticks[0].wparam, 2u);
    EXPECT_EQ(ticks[0].thread_id, target.thread_id());

    // The next tick is due 100 ms after the first one was taken.
    platform::clock_advance(100 * platform::ticks_per_ms);
    ASSERT_TRUE(target.wait_for_count(WM_TIMER, 2));

    // Killed from the test thread; 1000 ms later the count is still 2.
    EXPECT_TRUE(KillTimer(target.hwnd(), 2));
    platform::clock_advance(1000 * platform::ticks_per_ms);
    ASSERT_TRUE(target.sync());
    EXPECT_EQ(target.messages(WM_TIMER).size(), 2u);

    SetLastError(0);
    // The timer is already gone, so a second kill fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(KillTimer(target.hwnd(), 2));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(MessageQueueTest, SettingATimerAgainRestartsItsPeriod)
{
    platform::clock_use_manual(true);
    window_thread target;
    // Setting again at 80 ms restarts the period: nothing at 160 ms, one tick at 180 ms.
    ASSERT_NE(SetTimer(target.hwnd(), 1, 100, nullptr), 0u);
    platform::clock_advance(80 * platform::ticks_per_ms);
    ASSERT_NE(SetTimer(target.hwnd(), 1, 100, nullptr), 0u);
    platform::clock_advance(80 * platform::ticks_per_ms);
    ASSERT_TRUE(target.sync());
    EXPECT_TRUE(target.messages(WM_TIMER).empty());
    platform::clock_advance(20 * platform::ticks_per_ms);
    EXPECT_TRUE(target.wait_for_count(WM_TIMER, 1));
}

TEST_F(MessageQueueTest, KillTimerWithoutAWindowOrTimerIsHarmless)
{
    SetLastError(0);
    // A null window with id 1 names no timer of this thread: ERROR_INVALID_PARAMETER. A handle
    // that names no window gives ERROR_INVALID_WINDOW_HANDLE instead.
    EXPECT_FALSE(KillTimer(nullptr, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_FALSE(KillTimer((HWND)(ULONG_PTR)0x7777, 1));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(MessageQueueTest, ThreadTimerWithProcedureIsDispatchedToIt)
{
    platform::clock_use_manual(true);
    // Static because the procedure is a lambda without captures, which is what lets it convert to
    // a TIMERPROC function pointer.
    static std::atomic<int> calls;
    static std::atomic<UINT_PTR> last_id;
    calls = 0;
    // A thread timer: null window, id 0, and SetTimer returns the id to use.
    const UINT_PTR id = SetTimer(nullptr, 0, 1, [](HWND, UINT msg, UINT_PTR timer_id, DWORD) {
        EXPECT_EQ(msg, (UINT)WM_TIMER);
        last_id = timer_id;
        calls += 1;
    });
    ASSERT_NE(id, 0u);
    MSG msg{};
    // Nothing is due right after SetTimer.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // Periods below the minimum are raised to it.
    platform::clock_advance((USER_TIMER_MINIMUM - 1) * platform::ticks_per_ms);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    platform::clock_advance(1 * platform::ticks_per_ms);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, (UINT)WM_TIMER);
    EXPECT_EQ(msg.hwnd, nullptr);
    // Its hwnd, id and procedure match a registered timer, so the procedure is called.
    DispatchMessageW(&msg);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(last_id.load(), id);
    EXPECT_TRUE(KillTimer(nullptr, id));

    // With the timer gone the same message no longer reaches the procedure.
    DispatchMessageW(&msg);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(MessageQueueTest, GetMessageWaitsForAMessagePostedLater)
{
    std::atomic<bool> posted{false};
    const DWORD self = GetCurrentThreadId();
    MSG probe{};
    PeekMessageW(&probe, nullptr, 0, 0, PM_NOREMOVE); // makes this thread's queue
    // The post may come before or after GetMessageW starts to wait; either way the message is
    // found.
    std::thread poster([&] {
        posted = true;
        PostThreadMessageW(self, WM_APP + 9, 9, 0);
    });
    MSG msg{};
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_TRUE(posted.load());
    EXPECT_EQ(msg.message, (UINT)(WM_APP + 9));
    poster.join();
}

} // namespace
