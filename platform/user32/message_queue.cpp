// Message retrieval and delivery: posted and thread messages, WM_QUIT, messages sent across
// threads (run while the receiver retrieves messages), and WM_TIMER made from the queue's due
// timers. Waits follow the machine clock.
#include "window_manager.h"
#include <platform/clock.h>
#include <algorithm>

using namespace platform;
using namespace platform::user32;

namespace {

#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

constexpr size_t posted_limit = 10000; // a queue's posted-message quota, as on Windows

// The filter value -1 picks out thread messages, those whose hwnd is null, instead of any
// window's; matches and filter_valid both test for it.
#define THREAD_MESSAGES_ONLY ((HWND)(LONG_PTR)-1)

// A message passes when its window fits the filter (any window for a null filter, only null hwnd
// for THREAD_MESSAGES_ONLY, else exactly that handle) and its number lies in [min, max] inclusive.
// min and max both zero mean no range, e.g. WM_KEYFIRST..WM_KEYLAST admits WM_KEYDOWN but not
// WM_APP.
bool matches(const MSG &msg, HWND filter, UINT min, UINT max)
{
    if (filter == THREAD_MESSAGES_ONLY) {
        if (msg.hwnd != nullptr) {
            return false;
        }
    } else if (filter != nullptr && msg.hwnd != filter) {
        return false;
    }
    return (min == 0 && max == 0) || (msg.message >= min && msg.message <= max);
}

// The same range rule with no window test, for WM_QUIT, which belongs to no window.
bool range_includes(UINT message, UINT min, UINT max)
{
    return (min == 0 && max == 0) || (message >= min && message <= max);
}

// Looks for a message in q without waiting: posted messages first, then WM_QUIT, then timers.
// Expects the lock.
bool take_locked(message_queue &q, MSG *out, HWND filter, UINT min, UINT max, bool remove)
{
    // Posted messages are scanned in arrival order, so the oldest matching one wins; messages
    // outside the filter stay where they are, in their order. The loop returns straight after
    // erase, so the invalidated iterator is never used again.
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (matches(*it, filter, min, max)) {
            *out = *it;
            if (remove) {
                q.posted.erase(it);
            }
            return true;
        }
    }
    // WM_QUIT is built from the quit flag, not queued, so it comes only after every matching
    // posted message, even ones posted after PostQuitMessage; clearing the flag on removal makes
    // the next GetMessageW wait instead of quitting again.
    if (q.quit && range_includes(WM_QUIT, min, max)) {
        *out = MSG{nullptr, WM_QUIT, (WPARAM)q.quit_code, 0, tick_count(), {0, 0}};
        if (remove) {
            q.quit = false;
        }
        return true;
    }
    // Timers are not queued either: a due timer yields a WM_TIMER with its id in wParam and
    // procedure in lParam. Removal sets due to now + period, not due + period, so missed periods
    // give one message: period 100, due 100, taken at 350, next due 450. Without removal the timer
    // stays due.
    const LONGLONG now = clock_now();
    for (auto &t : q.timers) {
        MSG msg{t.hwnd, WM_TIMER, t.id, (LPARAM)t.proc, tick_count(), {0, 0}};
        if (t.due <= now && matches(msg, filter, min, max)) {
            *out = msg;
            if (remove) {
                t.due = now + t.period;
            }
            return true;
        }
    }
    return false;
}

// Earliest due time of the queue's timers, or MAXLONGLONG with none, which wait_for_input takes as
// no deadline.
LONGLONG next_timer_due_locked(const message_queue &q)
{
    LONGLONG due = MAXLONGLONG;
    for (const auto &t : q.timers) {
        due = std::min(due, t.due);
    }
    return due;
}

// Null and THREAD_MESSAGES_ONLY always pass; any other handle must name an existing window whose
// queue the calling thread owns, so a thread never takes another thread's window messages.
bool filter_valid(HWND filter)
{
    if (filter == nullptr || filter == THREAD_MESSAGES_ONLY) {
        return true;
    }
    std::lock_guard<std::mutex> guard(manager().lock);
    auto w = find_window(filter);
    return w != nullptr && w->queue->owner == current_thread();
}

bool peek(const std::shared_ptr<message_queue> &q, MSG *msg, HWND filter, UINT min, UINT max, bool remove)
{
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        // last_checked records when the thread last looked at its queue; it is stamped again after
        // the sent messages have run, because running them can take long.
        q->last_checked = clock_now();
    }
    // Runs without the lock held: the handlers it runs may call functions here that take
    // manager().lock, and std::mutex is not recursive.
    handle_sent_messages(q);
    std::lock_guard<std::mutex> guard(manager().lock);
    q->last_checked = clock_now();
    return take_locked(*q, msg, filter, min, max, remove);
}

// Sleeps until something arrives in q or its earliest timer falls due.
void wait_for_input(const std::shared_ptr<message_queue> &q)
{
    LONGLONG due;
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        due = next_timer_due_locked(*q);
        // Set under the lock before the wait so others can see the thread is sleeping on its
        // queue.
        q->waiting_for_input = true;
    }
    DISPATCHER_HEADER *objects[1] = {&q->wake};
    bool killed = false;
    // The wait ends when q->wake is signalled through wake(), which post_to_queue and
    // PostQuitMessage call, or when the earliest timer falls due; with no timers it has no
    // deadline. killed is acted on only after the flag is cleared.
    wait_for_any(1, objects, due == MAXLONGLONG ? nullptr : &due, &killed);
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        q->waiting_for_input = false;
        // Waking counts as looking at the queue.
        q->last_checked = clock_now();
    }
    if (killed) {
        stop_killed_thread();
    }
}

// Appends under the lock and signals the queue only after releasing it. Once posted_limit messages
// wait, e.g. the 10001st post before any is taken, it fails with ERROR_NOT_ENOUGH_QUOTA and
// nothing is added.
BOOL post_to_queue(const std::shared_ptr<message_queue> &q, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        if (q->posted.size() >= posted_limit) {
            set_error(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        q->posted.push_back(MSG{hwnd, msg, wparam, lparam, tick_count(), {0, 0}});
    }
    wake(*q);
    return TRUE;
}

// Handles are copied out under the lock so broadcasts can post or send to each one without holding
// it; windows being destroyed are left out.
std::vector<HWND> top_level_handles()
{
    std::lock_guard<std::mutex> guard(manager().lock);
    std::vector<HWND> result;
    for (auto &entry : manager().windows) {
        if (is_top_level(*entry.second) && !entry.second->destroying) {
            result.push_back(entry.second->handle);
        }
    }
    return result;
}

} // namespace

extern "C" BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (lpMsg == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!filter_valid(hWnd)) {
        set_error(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only the PM_REMOVE bit of wRemoveMsg is read; without it the message, and a due timer's due
    // time, stay as they are.
    return peek(current_queue(), lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0);
}

// Returns 0 for WM_QUIT, -1 for a bad filter window, else non-zero.
extern "C" BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!filter_valid(hWnd)) {
        set_error(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    auto q = current_queue();
    // Each pass runs pending sent messages and looks again. The wait may end for a message outside
    // the filter or a timer of another window, so this loop, not the wait, decides when a matching
    // message has come.
    while (!peek(q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
        wait_for_input(q);
    }
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

extern "C" BOOL WINAPI WaitMessage()
{
    auto q = current_queue();
    MSG msg;
    // With no filter and nothing removed, anything at all queued or due returns at once; otherwise
    // one sleep, and TRUE whatever ended it.
    if (!peek(q, &msg, nullptr, 0, 0, false)) {
        wait_for_input(q);
    }
    return TRUE;
}

extern "C" BOOL WINAPI TranslateMessage(const MSG *lpMsg)
{
    // No keyboard exists, so there are no key messages to turn into characters.
    return FALSE;
}

extern "C" LRESULT WINAPI DispatchMessageW(const MSG *lpMsg)
{
    if (lpMsg == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        // Only a procedure this thread's timer was set with is called; any other lParam of a
        // WM_TIMER (one posted by hand, say) is not a code address to jump to.
        bool registered = false;
        {
            std::lock_guard<std::mutex> guard(manager().lock);
            // Registered means one of the calling thread's queue timers has the same hwnd, id and
            // procedure.
            if (auto q = queue_of_thread(current_thread())) {
                registered = std::any_of(q->timers.begin(), q->timers.end(), [&](const timer &t) {
                    return t.hwnd == lpMsg->hwnd && t.id == lpMsg->wParam && (LPARAM)t.proc == lpMsg->lParam;
                });
            }
        }
        if (registered) {
            ((TIMERPROC)lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, tick_count());
            return 0;
        }
    }
    // A thread message with no registered procedure has no window to go to, so it is dropped with
    // 0.
    if (lpMsg->hwnd == nullptr) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        auto w = find_window(lpMsg->hwnd);
        if (w == nullptr) {
            set_error(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // A window procedure of another thread is never run here; such a window fails with
        // ERROR_WINDOW_OF_OTHER_THREAD.
        if (w->queue->owner != current_thread()) {
            set_error(ERROR_WINDOW_OF_OTHER_THREAD);
            return 0;
        }
    }
    // Called after the lock is released, since the procedure may call back into these functions.
    return call_window_proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

extern "C" BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == nullptr) {
        // A null window posts a thread message to the caller's own queue.
        return post_to_queue(current_queue(), nullptr, Msg, wParam, lParam);
    }
    if (hWnd == HWND_BROADCAST) {
        for (HWND target : top_level_handles()) {
            PostMessageW(target, Msg, wParam, lParam);
        }
        // TRUE even when single posts fail, say a full queue or a window destroyed after the
        // snapshot.
        return TRUE;
    }
    std::shared_ptr<message_queue> q;
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        auto w = find_window(hWnd);
        if (w == nullptr) {
            set_error(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Holding the queue's shared_ptr keeps it alive after the lock is dropped, even if the
        // window goes meanwhile.
        q = w->queue;
    }
    return post_to_queue(q, hWnd, Msg, wParam, lParam);
}

extern "C" BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<message_queue> q;
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        // All queues are scanned and the last match kept; a thread that has no queue yet fails
        // with ERROR_INVALID_THREAD_ID.
        for (auto &entry : manager().queues) {
            if (entry.second->thread_id == idThread) {
                q = entry.second;
            }
        }
    }
    if (q == nullptr) {
        set_error(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return post_to_queue(q, nullptr, Msg, wParam, lParam);
}

// Across threads the caller waits for the answer and meanwhile answers what is sent to it.
extern "C" LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == HWND_BROADCAST) {
        // Each top-level window gets a send with no time-out; answers are thrown away and the
        // broadcast returns 0.
        for (HWND target : top_level_handles()) {
            LRESULT ignored;
            send_message(target, Msg, wParam, lParam, nullptr, &ignored);
        }
        return 0;
    }
    LRESULT result = 0;
    if (!send_message(hWnd, Msg, wParam, lParam, nullptr, &result)) {
        set_error(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return result;
}

// The time-out bounds the whole wait, also while the window's thread runs the message: the
// caller then returns and the handler goes on. SMTO_ABORTIFHUNG returns at once for a thread
// that does not respond. 0 with ERROR_TIMEOUT for either.
extern "C" LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                                              UINT uTimeout, PDWORD_PTR lpdwResult)
{
    const bool block = (fuFlags & SMTO_BLOCK) != 0;
    // Milliseconds become clock ticks: 1000 ms is 1000 * ticks_per_ms.
    const LONGLONG timeout = (LONGLONG)uTimeout * ticks_per_ms;
    if (hWnd == HWND_BROADCAST) {
        for (HWND target : top_level_handles()) {
            // Each window gets the same flags and time-out; answers are not collected and TRUE is
            // returned regardless.
            SendMessageTimeoutW(target, Msg, wParam, lParam, fuFlags, uTimeout, nullptr);
        }
        return TRUE;
    }
    // Zeroed first so every failure leaves 0 in it.
    if (lpdwResult != nullptr) {
        *lpdwResult = 0;
    }
    bool hung = false;
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        auto w = find_window(hWnd);
        if (w == nullptr) {
            set_error(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Only another thread's queue can count as hung; a window of the caller is never reported
        // hung.
        hung = w->queue->owner != current_thread() && queue_hung_locked(*w->queue);
    }
    if (hung && (fuFlags & SMTO_ABORTIFHUNG) != 0) {
        set_error(ERROR_TIMEOUT);
        return 0;
    }
    LRESULT result = 0;
    // On failure the window is looked up again to tell a time-out from a window destroyed during
    // the wait.
    if (!send_message(hWnd, Msg, wParam, lParam, &timeout, &result, true, block)) {
        bool exists;
        {
            std::lock_guard<std::mutex> guard(manager().lock);
            exists = find_window(hWnd) != nullptr;
        }
        set_error(exists ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwResult != nullptr) {
        *lpdwResult = (DWORD_PTR)result;
    }
    return TRUE;
}

extern "C" VOID WINAPI PostQuitMessage(int nExitCode)
{
    auto q = current_queue();
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        // A flag, not a message: a second call before retrieval replaces the exit code, and the
        // quit still comes after posted messages.
        q->quit = true;
        q->quit_code = nExitCode;
    }
    wake(*q);
}

extern "C" BOOL WINAPI InSendMessage()
{
    auto q = current_queue();
    std::lock_guard<std::mutex> guard(manager().lock);
    // TRUE whenever the queue's handling_sent count is above zero.
    return q->handling_sent > 0;
}
