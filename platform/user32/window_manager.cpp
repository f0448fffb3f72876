// The window manager's state, its reset at machine boot and shutdown, the per-thread message
// queues and the clean-up when a thread or a whole process ends.
#include "window_manager.h"
#include <platform/clock.h>
#include <platform/machine_state.h>
#include <platform/process.h>
#include <cstring>
#include <cwctype>

namespace platform::user32 {
namespace {

// The caller holds the manager lock. Every queued send is completed with result 0 and its
// done_event signalled, so a waiting send_message sees STATUS_WAIT_0 and returns true with 0
// rather than waiting for a thread that will never answer.
void fail_pending_sends_locked(message_queue &q)
{
    for (auto &record : q.sent) {
        record->state = sent_message::phase::done;
        record->result = 0;
        dispatcher_set_event(&record->done_event);
    }
    // Clearing prevents any record from being completed a second time.
    q.sent.clear();
}

// Drops every window of the threads that pred selects, and their queues. No message is sent:
// the threads are gone or going.
template <typename Pred>
void drop_queues(Pred pred)
{
    // Windows are dropped before their queues while one lock is held throughout, which
    // forget_window_locked requires. Erasing a window removes only the manager's reference: a
    // procedure still running through call_window_proc keeps its own.
    window_manager &m = manager();
    std::lock_guard<std::mutex> guard(m.lock);
    for (auto it = m.windows.begin(); it != m.windows.end();) {
        if (pred(*it->second->queue)) {
            forget_window_locked(*it->second);
            it = m.windows.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m.queues.begin(); it != m.queues.end();) {
        if (pred(*it->second)) {
            // Senders still waiting on this queue are released with result 0 before the queue
            // disappears.
            fail_pending_sends_locked(*it->second);
            it = m.queues.erase(it);
        } else {
            ++it;
        }
    }
}

void thread_ended(thread *t)
{
    drop_queues([t](const message_queue &q) { return q.owner == t; });
}

// The process's windows and its window classes go with it.
void process_ended(process *p)
{
    // drop_queues takes and releases the lock itself, so the lock is taken again here only for the
    // class table.
    drop_queues([p](const message_queue &q) { return q.owner_process == p; });
    window_manager &m = manager();
    std::lock_guard<std::mutex> guard(m.lock);
    std::erase_if(m.classes, [p](const std::shared_ptr<window_class> &c) { return c->owner == p; });
}

void reset_state()
{
    // Device notifications are stopped before the tables are cleared.
    stop_device_notifications();
    window_manager &m = manager();
    std::lock_guard<std::mutex> guard(m.lock);
    for (auto &entry : m.queues) {
        // Waiting senders are released before the queues vanish, as in drop_queues.
        fail_pending_sends_locked(*entry.second);
    }
    m.windows.clear();
    m.classes.clear();
    m.queues.clear();
    m.atoms.clear();
    m.notifications.clear();
    m.foreground = nullptr;
    // Atom numbering restarts at 0xC000 on every reset.
    m.next_atom = 0xC000;
}

// reset_state is passed for both hooks, so the state is cleared at boot and again at shutdown.
machine_hooks g_hooks("user32", reset_state, reset_state);
process_end_hook g_process_end("user32", process_ended);

} // namespace

window_manager &manager()
{
    // A function-local static is constructed once, on first use, with thread-safe initialisation.
    static window_manager instance;
    return instance;
}

// The caller must hold the manager lock. The handle value is the map key, and an unknown handle
// yields null.
std::shared_ptr<window> find_window(HWND hwnd)
{
    auto &windows = manager().windows;
    auto it = windows.find((ULONG_PTR)hwnd);
    return it == windows.end() ? nullptr : it->second;
}

// The caller must hold the manager lock. A thread that never asked for a queue yields null.
std::shared_ptr<message_queue> queue_of_thread(thread *t)
{
    auto &queues = manager().queues;
    auto it = queues.find(t);
    return it == queues.end() ? nullptr : it->second;
}

// The queue is created lazily, outside the lock. Only the thread itself inserts its own entry
// here, so two queues for one thread cannot race in.
std::shared_ptr<message_queue> current_queue()
{
    thread *self = current_thread();
    window_manager &m = manager();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        if (auto q = queue_of_thread(self)) {
            return q;
        }
    }
    auto q = std::make_shared<message_queue>();
    q->owner = self;
    q->thread_id = self->id;
    q->owner_process = process_current();
    // Starting last_checked now keeps queue_hung_locked from calling a new queue hung until 5000
    // ms have passed.
    q->last_checked = clock_now();
    // wake is an auto-reset event that starts unsignalled, so each wake releases one wait.
    dispatcher_init(&q->wake, synchronization_event, 0);
    {
        std::lock_guard<std::mutex> guard(m.lock);
        m.queues[self] = q;
    }
    // The thread's windows and queue go with it; the hook runs on this thread as it ends.
    self->exit_hooks.push_back([self]() { thread_ended(self); });
    return q;
}

process *current_process()
{
    return process_current();
}

bool same_process(const window &w)
{
    return w.queue->owner_process == process_current();
}

bool is_top_level(const window &w)
{
    return !w.message_only && (w.style & WS_CHILD) == 0;
}

std::wstring lower(const std::wstring &text)
{
    std::wstring result(text);
    for (auto &c : result) {
        c = (WCHAR)std::towlower((wint_t)c);
    }
    return result;
}

// Sizes are compared first. towlower maps one WCHAR to one, so strings of different length can
// never match.
bool equal_no_case(const std::wstring &a, const std::wstring &b)
{
    return a.size() == b.size() && lower(a) == lower(b);
}

std::wstring text_or_empty(LPCWSTR text)
{
    return text == nullptr ? std::wstring() : std::wstring(text);
}

// Clock ticks are divided by ticks_per_ms, and the DWORD cast wraps the millisecond count.
DWORD tick_count()
{
    return (DWORD)(clock_now() / ticks_per_ms);
}

void set_error(DWORD code)
{
    SetLastError(code);
}

// The caller's objects keep their indices, so STATUS_WAIT_0 + i still means objects[i]. The
// process's terminated event is appended at index count. A thread with no owner process waits on
// the given objects only, and killed stays false.
NTSTATUS wait_for_any(ULONG count, DISPATCHER_HEADER *const *objects, const LONGLONG *deadline, bool *killed)
{
    process *owner = current_thread()->owner_process;
    std::vector<DISPATCHER_HEADER *> headers(objects, objects + count);
    if (owner != nullptr) {
        headers.push_back(&owner->terminated);
    }
    const NTSTATUS status = dispatcher_wait((ULONG)headers.size(), headers.data(), false, deadline, false);
    *killed = owner != nullptr && process_current_thread_killed();
    return status;
}

void stop_killed_thread()
{
    thread_stop_current(process_current()->exit_code);
}

void wake(message_queue &q)
{
    dispatcher_set_event(&q.wake);
}

// The caller holds the lock and erases the window from the map. This step removes the window's
// timers, posted messages and notification registrations, clears the foreground if it was this
// window, decrements the class count without going below zero, marks the window as destroying and
// wakes its thread.
void forget_window_locked(window &w)
{
    window_manager &m = manager();
    message_queue &q = *w.queue;
    std::erase_if(q.timers, [&](const timer &t) { return t.hwnd == w.handle; });
    std::erase_if(q.posted, [&](const MSG &msg) { return msg.hwnd == w.handle; });
    std::erase_if(m.notifications, [&](const device_notification &n) { return n.recipient == w.handle; });
    if (m.foreground == w.handle) {
        m.foreground = nullptr;
    }
    if (w.cls != nullptr && w.cls->window_count > 0) {
        w.cls->window_count -= 1;
    }
    w.destroying = true;
    wake(q);
}

// Control state kept in the first LONG_PTR of the extra bytes is freed when the last reference to
// the record goes, which may be after a running procedure returns. A state of zero is not freed.
window::~window()
{
    LONG_PTR state = 0;
    if (free_control_state != nullptr && extra.size() >= sizeof(state)) {
        std::memcpy(&state, extra.data(), sizeof(state));
        if (state != 0) {
            free_control_state(state);
        }
    }
}

// If the window is unknown or its extra bytes cannot hold a LONG_PTR, the state is freed at once.
// Otherwise the window's destructor frees it later.
void own_control_state(HWND hwnd, LONG_PTR state, void (*free_state)(LONG_PTR state))
{
    std::lock_guard<std::mutex> guard(manager().lock);
    auto w = find_window(hwnd);
    if (w == nullptr || w->extra.size() < sizeof(state)) {
        free_state(state);
        return;
    }
    std::memcpy(w->extra.data(), &state, sizeof(state));
    w->free_control_state = free_state;
}

LRESULT call_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
    // The record is held for the call: a window dropped meanwhile (its process ended) keeps
    // what its procedure works on until the procedure returns.
    std::shared_ptr<window> w;
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(manager().lock);
        w = find_window(hwnd);
        if (w != nullptr) {
            proc = w->proc;
        }
    }
    // The procedure runs outside the lock, so it can call back into the manager. An unknown window
    // yields 0.
    return proc == nullptr ? 0 : proc(hwnd, msg, wparam, lparam);
}

// Each record is taken under the lock and marked running before the call. send_message relies on
// that mark to decide whether a timed-out message may be withdrawn. done_event is signalled only
// after the result is stored.
void handle_sent_messages(const std::shared_ptr<message_queue> &q)
{
    window_manager &m = manager();
    for (;;) {
        std::shared_ptr<sent_message> record;
        {
            std::lock_guard<std::mutex> guard(m.lock);
            if (q->sent.empty()) {
                return;
            }
            record = q->sent.front();
            q->sent.pop_front();
            record->state = sent_message::phase::running;
            q->handling_sent += 1;
        }
        const LRESULT result = call_window_proc(record->hwnd, record->msg, record->wparam, record->lparam);
        {
            std::lock_guard<std::mutex> guard(m.lock);
            q->handling_sent -= 1;
            record->result = result;
            record->state = sent_message::phase::done;
        }
        dispatcher_set_event(&record->done_event);
    }
}

bool queue_hung_locked(const message_queue &q)
{
    // For example, a queue last checked 6000 ms ago and not waiting for input is hung, while one
    // checked exactly 5000 ms ago is not.
    constexpr LONGLONG hung_after = 5000 * ticks_per_ms;
    return !q.waiting_for_input && clock_now() - q.last_checked > hung_after;
}

bool send_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, const LONGLONG *timeout, LRESULT *result,
                  bool abandon_running, bool block)
{
    window_manager &m = manager();
    std::shared_ptr<message_queue> target;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        auto w = find_window(hwnd);
        if (w == nullptr) {
            return false;
        }
        target = w->queue;
    }
    // A send to the calling thread's own window is a direct call, with no queueing and no timeout.
    if (target->owner == current_thread()) {
        *result = call_window_proc(hwnd, msg, wparam, lparam);
        return true;
    }

    auto self = current_queue();
    auto record = std::make_shared<sent_message>();
    record->hwnd = hwnd;
    record->msg = msg;
    record->wparam = wparam;
    record->lparam = lparam;
    dispatcher_init(&record->done_event, notification_event, 0);
    {
        std::lock_guard<std::mutex> guard(m.lock);
        // The target's thread may have ended since the lookup. A record pushed onto a dropped
        // queue would never be answered.
        if (queue_of_thread(target->owner) != target) {
            return false; // the window's thread ended meanwhile
        }
        target->sent.push_back(record);
    }
    wake(*target);

    // deadline is absolute. limited is cleared below once the target has started the message, so
    // later waits have no deadline.
    const LONGLONG deadline = timeout == nullptr ? 0 : clock_now() + *timeout;
    bool limited = timeout != nullptr;
    for (;;) {
        DISPATCHER_HEADER *objects[2] = {&record->done_event, &self->wake};
        bool killed = false;
        // With block, only completion is awaited and sends aimed at this thread wait. Without it,
        // this thread's own wake is also watched, so two threads sending to each other can both
        // make progress.
        const NTSTATUS status = wait_for_any(block ? 1 : 2, objects, limited ? &deadline : nullptr, &killed);
        if (killed) {
            // The receiver is not left with a message from a process that has ended: withdraw
            // it, or let the receiver finish with it, before the thread stops.
            bool withdrawn;
            {
                std::lock_guard<std::mutex> guard(m.lock);
                withdrawn = record->state == sent_message::phase::queued;
                if (withdrawn) {
                    std::erase(target->sent, record);
                }
            }
            if (!withdrawn) {
                DISPATCHER_HEADER *done[1] = {&record->done_event};
                dispatcher_wait(1, done, false, nullptr, false);
            }
            stop_killed_thread();
        }
        // Index 0 is done_event: the target has stored the result.
        if (status == STATUS_WAIT_0) {
            break;
        }
        // Index 1 is this thread's wake: it answers the sends waiting for it, then waits again.
        if (status == STATUS_WAIT_0 + 1) {
            handle_sent_messages(self);
            continue;
        }
        // Timed out: withdraw the message unless the target already runs it, in which case its
        // arguments must stay valid until it returns.
        std::lock_guard<std::mutex> guard(m.lock);
        // The message has not started yet, so it is withdrawn and the send fails.
        if (record->state == sent_message::phase::queued) {
            std::erase(target->sent, record);
            return false;
        }
        // A running message is abandoned only when the caller allows it. The record stays alive
        // through the target's own reference until its procedure returns.
        if (abandon_running && record->state == sent_message::phase::running) {
            return false;
        }
        limited = false;
    }
    *result = record->result;
    return true;
}

} // namespace platform::user32
