// Threads and waits: suspended start, termination, exit codes, priorities, the thread-local
// last error, user APCs in alertable waits, critical sections and the manual clock.
#include "Kernel32Test.h"
#include <mmsystem.h>
#include <avrt.h>
#include <platform/process.h>
#include <platform/realtime_processor.h>
#include <platform/thread.h>
#include <atomic>
#include <sched.h>

namespace {

using ThreadTests = Kernel32Test;

// Counts runs of count_run across tests, so each test that uses it resets it to 0 first.
std::atomic<int> g_runs{0};

// Adds one to g_runs and returns its parameter as the thread's exit code: a parameter of 42 gives
// exit code 42.
DWORD WINAPI count_run(LPVOID parameter)
{
    g_runs.fetch_add(1);
    return (DWORD)(ULONG_PTR)parameter;
}

TEST_F(ThreadTests, SuspendedThreadRunsOnlyAfterItsLastResume)
{
    g_runs = 0;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, count_run, (LPVOID)(ULONG_PTR)42, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(thread), id);
    // The thread was created with a suspend count of 1, so SuspendThread returns that previous
    // count and raises it to 2.
    EXPECT_EQ(SuspendThread(thread), 1u);
    // ResumeThread returns the previous count, 2, and leaves 1, so the start gate stays shut and
    // count_run must not have run yet.
    EXPECT_EQ(ResumeThread(thread), 2u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), (DWORD)WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    EXPECT_EQ(g_runs.load(), 0);

    // The previous count 1 drops to 0, which opens the start gate and lets count_run run once.
    EXPECT_EQ(ResumeThread(thread), 1u);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(g_runs.load(), 1);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    // On a thread whose count is already 0, ResumeThread changes nothing and returns 0.
    EXPECT_EQ(ResumeThread(thread), 0u);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST_F(ThreadTests, TerminatingANeverResumedThreadEndsItWithoutRunningIt)
{
    g_runs = 0;
    HANDLE thread = CreateThread(nullptr, 0, count_run, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread never passed its start gate, so it ends at once with exit code 0 and count_run
    // never runs.
    EXPECT_TRUE(TerminateThread(thread, 0));
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    // Starting from 99 shows that GetExitCodeThread really wrote the 0.
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(g_runs.load(), 0);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST_F(ThreadTests, TerminatingAWaitingThreadEndsItAndAbandonsItsMutex)
{
    // A manual-reset event that nothing signals, so the worker blocks on it until it is
    // terminated.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    struct context {
        HANDLE mutex;
        HANDLE never;
        std::atomic<bool> holding{false};
    } ctx{mutex, never};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto *c = static_cast<context *>(parameter);
            WaitForSingleObject(c->mutex, INFINITE);
            // Set only after the mutex is owned, so the main thread terminates an owner and there
            // is something to abandon.
            c->holding = true;
            WaitForSingleObject(c->never, INFINITE);
            return 7;
        },
        &ctx, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([&] { return ctx.holding.load(); }));

    EXPECT_TRUE(TerminateThread(thread, 1));
    // The worker ended without releasing the mutex, so this wait gets WAIT_ABANDONED and the main
    // thread now owns it, which is why it releases it below.
    EXPECT_EQ(WaitForSingleObject(mutex, 10000), (DWORD)WAIT_ABANDONED);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    // The exit code is the one passed to TerminateThread, not the 7 the worker would have
    // returned.
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(thread);
    CloseHandle(mutex);
    CloseHandle(never);
}

// As on Windows, a terminated thread runs nothing more of its own: no catch block swallows the
// end, no destructor runs, and a critical section it held stays held.
TEST_F(ThreadTests, TerminatingAThreadStopsItWhereItStandsAndLeavesWhatItHeldHeld)
{
    // Each flag marks a step the worker reaches only if it keeps running after termination, so all
    // of them must stay false.
    struct context {
        CRITICAL_SECTION section;
        HANDLE never;
        std::atomic<bool> holding{false};
        std::atomic<bool> caught{false};
        std::atomic<bool> destroyed{false};
        std::atomic<bool> returned{false};
    } ctx;
    InitializeCriticalSection(&ctx.section);
    ctx.never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto *c = static_cast<context *>(parameter);
            // Its destructor runs on normal scope exit and on unwinding, so destroyed reveals
            // either one.
            struct marker {
                context *c;
                ~marker() { c->destroyed = true; }
            } guard{c};
            // The catch-all would see an end that the platform carried out by throwing through the
            // worker.
            try {
                EnterCriticalSection(&c->section);
                c->holding = true;
                WaitForSingleObject(c->never, INFINITE);
            } catch (...) {
                c->caught = true;
            }
            c->returned = true;
            return 7;
        },
        &ctx, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([&] { return ctx.holding.load(); }));

    EXPECT_TRUE(TerminateThread(thread, 3));
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_FALSE(ctx.caught.load());
    EXPECT_FALSE(ctx.destroyed.load());
    EXPECT_FALSE(ctx.returned.load());
    // The stopped thread still owns the section, so a try from the main thread fails. The section
    // is never deleted.
    EXPECT_FALSE(TryEnterCriticalSection(&ctx.section)) << "the section stays held by the stopped thread";
    CloseHandle(thread);
    CloseHandle(ctx.never);
}

TEST_F(ThreadTests, ExitThreadSetsTheExitCode)
{
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { ExitThread((DWORD)-1); }, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, (DWORD)-1);
    CloseHandle(thread);
}

TEST_F(ThreadTests, PrioritiesAreKeptPerThread)
{
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    // TIME_CRITICAL maps to kernel priority 15, and 15 maps back to TIME_CRITICAL, so the value
    // round-trips.
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    // 7 is not a THREAD_PRIORITY_* value, so the priority mapping rejects it with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Restores normal priority, because later tests run on this same thread.
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
}

// One snapshot of a thread's scheduling, read from the platform thread and from the OS.
struct scheduling_seen {
    KPRIORITY priority = 0;
    bool realtime = false;
    // -1 cannot match SCHED_FIFO or SCHED_OTHER, so an unset policy fails the checks.
    int policy = -1;
    int processors = 0; // processors the thread may run on
};

// Reads the calling thread's platform priority and real-time flag, its OS scheduling policy and
// the number of processors in its affinity set.
scheduling_seen scheduling_now()
{
    scheduling_seen seen;
    seen.priority = platform::current_thread()->priority;
    seen.realtime = platform::current_thread()->realtime.load();
    seen.policy = sched_getscheduler(0);
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed affinity query gives -1, which can never equal a processor count in the test.
    seen.processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    return seen;
}

// A multimedia task runs in the real-time priority range, and in the OS real-time class where
// the process may use it; reverting the task gives the thread its earlier priority back.
DWORD WINAPI run_as_pro_audio_task(LPVOID parameter)
{
    // Points at three snapshots: after joining the task, after raising its priority, and after
    // reverting.
    auto *seen = static_cast<scheduling_seen *>(parameter);
    DWORD index = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &index);
    // Exit code 1 makes the test stop at its exit-code check without reading any snapshot.
    if (task == nullptr) {
        return 1;
    }
    seen[0] = scheduling_now();
    AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH);
    seen[1] = scheduling_now();
    AvRevertMmThreadCharacteristics(task);
    seen[2] = scheduling_now();
    return 0;
}

TEST_F(ThreadTests, MultimediaTaskRunsInTheRealTimeRangeUntilReverted)
{
    scheduling_seen seen[3];
    HANDLE thread = CreateThread(nullptr, 0, run_as_pro_audio_task, seen, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    // Starting from 1 means a failed GetExitCodeThread also counts as a failed task. The handle is
    // closed before the ASSERT so that an early return cannot leak it.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    CloseHandle(thread);
    ASSERT_EQ(code, 0u);
    EXPECT_EQ(seen[0].priority, 23);
    // Raising the task adds AVRT_PRIORITY_HIGH to the base 23 the task started with.
    EXPECT_EQ(seen[1].priority, 23 + AVRT_PRIORITY_HIGH);
    // In the real-time class the thread shares the machine's real-time processor.
    const int all = scheduling_now().processors;
    // Only the first two snapshots are taken while the task is active; the reverted one is checked
    // below.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The policy follows the real-time flag: SCHED_FIFO in the OS real-time class, SCHED_OTHER
        // otherwise.
        EXPECT_EQ(seen[i].policy, seen[i].realtime ? SCHED_FIFO : SCHED_OTHER);
        // A real-time thread is pinned to one processor only while the machine's real-time
        // processor is in use; otherwise it keeps the test thread's full set.
        EXPECT_EQ(seen[i].processors, seen[i].realtime && platform::realtime_processor_in_use() ? 1 : all);
    }
    // 8 is the kernel priority of THREAD_PRIORITY_NORMAL (8 + 0), so reverting restores the normal
    // priority.
    EXPECT_EQ(seen[2].priority, 8);
    EXPECT_FALSE(seen[2].realtime);
    EXPECT_EQ(seen[2].policy, SCHED_OTHER);
    EXPECT_EQ(seen[2].processors, all);
}

TEST_F(ThreadTests, LastErrorBelongsToEachThread)
{
    // This value must not carry over into the new thread, and the 77 the new thread sets must not
    // reach this one.
    SetLastError(5);
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            // The new thread's last error starts at 0, and the thread returns it as its exit code.
            const DWORD initial = GetLastError();
            SetLastError(77);
            return initial;
        },
        nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(GetLastError(), 5u);
    CloseHandle(thread);
}

// ready is auto-reset and holds the worker back until the APC is queued; never stays unsignalled,
// so only an APC can end the worker's alertable wait.
struct apc_context {
    HANDLE ready;
    HANDLE never;
    std::atomic<int> apcs{0};
    std::atomic<DWORD> alertable_result{0};
    std::atomic<DWORD> plain_result{0};
};

TEST_F(ThreadTests, QueuedApcRunsOnlyInAnAlertableWait)
{
    apc_context ctx;
    ctx.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ctx.never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto *c = static_cast<apc_context *>(parameter);
            WaitForSingleObject(c->ready, INFINITE);
            // A non-alertable zero-timeout wait must time out and leave the pending APC queued.
            c->plain_result = WaitForSingleObject(c->never, 0);
            const HANDLE both[] = {c->never, c->never};
            // The handles never become signalled, so this infinite alertable wait can only end by
            // running the APC, which gives WAIT_IO_COMPLETION.
            c->alertable_result = WaitForMultipleObjectsEx(2, both, FALSE, INFINITE, TRUE);
            return 0;
        },
        &ctx, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The APC is queued before ready is set, so it is already pending when the worker reaches both
    // waits.
    ASSERT_NE(QueueUserAPC([](ULONG_PTR data) { reinterpret_cast<apc_context *>(data)->apcs.fetch_add(1); },
                           thread, (ULONG_PTR)&ctx),
              0u);
    SetEvent(ctx.ready);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ctx.plain_result.load(), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(ctx.alertable_result.load(), (DWORD)WAIT_IO_COMPLETION);
    EXPECT_EQ(ctx.apcs.load(), 1);
    // A null thread handle makes the reference lookup fail, and that lookup sets
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(QueueUserAPC([](ULONG_PTR) {}, nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(thread);
    CloseHandle(ctx.ready);
    CloseHandle(ctx.never);
}

TEST_F(ThreadTests, CriticalSectionIsRecursiveAndExclusive)
{
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
    EnterCriticalSection(&section);
    // The owner may enter again, so it takes two LeaveCriticalSection calls below to free the
    // section.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    std::atomic<int> other{-1};
    // Another thread cannot take the section while it is held.
    std::thread([&] { other = TryEnterCriticalSection(&section); }).join();
    EXPECT_EQ(other.load(), FALSE);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    std::thread([&] {
        other = TryEnterCriticalSection(&section);
        // The section is left again on success, so it is free for the blocking part that follows.
        if (other) {
            LeaveCriticalSection(&section);
        }
    }).join();
    EXPECT_EQ(other.load(), TRUE);

    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EnterCriticalSection(&section);
    std::thread waiter([&] {
        EnterCriticalSection(&section);
        SetEvent(entered);
        LeaveCriticalSection(&section);
    });
    // The waiter has not entered while the main thread holds the section.
    EXPECT_EQ(WaitForSingleObject(entered, 0), (DWORD)WAIT_TIMEOUT);
    LeaveCriticalSection(&section);
    EXPECT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
    waiter.join();
    DeleteCriticalSection(&section);
    CloseHandle(entered);
}

TEST_F(ThreadTests, SlimLockIsExclusiveAndNotRecursive)
{
    SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockExclusive(&lock);
    // A second exclusive acquire by the owner fails, unlike a critical section.
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock)) << "not recursive";
    std::atomic<int> other{-1};
    std::thread([&] { other = TryAcquireSRWLockExclusive(&lock); }).join();
    EXPECT_EQ(other.load(), FALSE);

    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread waiter([&] {
        AcquireSRWLockExclusive(&lock);
        SetEvent(entered);
        ReleaseSRWLockExclusive(&lock);
    });
    EXPECT_EQ(WaitForSingleObject(entered, 0), (DWORD)WAIT_TIMEOUT);
    ReleaseSRWLockExclusive(&lock);
    EXPECT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
    waiter.join();
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);
    // Re-initializing gives the same state as SRWLOCK_INIT, a null Ptr.
    InitializeSRWLock(&lock);
    EXPECT_EQ(nullptr, lock.Ptr);
    CloseHandle(entered);
}

TEST_F(ThreadTests, TimedWaitsSleepAndTickCountsFollowTheManualClock)
{
    platform::clock_use_manual(true);
    const DWORD start = timeGetTime();
    // All three millisecond counters read the same manual clock value.
    EXPECT_EQ(GetTickCount(), start);
    EXPECT_EQ(GetTickCount64(), (ULONGLONG)start);
    LARGE_INTEGER frequency{}, before{}, after{};
    EXPECT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_TRUE(QueryPerformanceCounter(&before));

    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> wait_result{0};
    std::atomic<bool> slept{false};
    std::thread sleeper([&] {
        // 100 ms of sleep and then a 50 ms timeout add up to at least 150 ms of clock time once
        // the worker is done.
        Sleep(100);
        slept = true;
        wait_result = WaitForSingleObject(never, 50);
    });
    ASSERT_TRUE(advance_until([&] { return slept.load(); }));
    EXPECT_GE(timeGetTime() - start, 100u);
    // 0 can mean "not finished" here, because the event is never signalled and the wait cannot
    // yield WAIT_OBJECT_0.
    ASSERT_TRUE(advance_until([&] { return wait_result.load() != 0; }));
    EXPECT_EQ(wait_result.load(), (DWORD)WAIT_TIMEOUT);
    EXPECT_GE(timeGetTime() - start, 150u);
    sleeper.join();
    EXPECT_TRUE(QueryPerformanceCounter(&after));
    // Counter ticks times 1000 divided by the frequency gives milliseconds. For example, 150000
    // ticks at a frequency of 1000000 gives 150, which must equal the timeGetTime difference.
    EXPECT_EQ((after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart, (LONGLONG)(timeGetTime() - start));
    CloseHandle(never);
}

TEST_F(ThreadTests, AlertableSleepReturnsWhenAnApcRan)
{
    std::atomic<bool> ran{false};
    HANDLE self = nullptr;
    // GetCurrentThread returns a pseudo-handle; duplicating it gives a real handle to this thread
    // for QueueUserAPC.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    QueueUserAPC([](ULONG_PTR data) { reinterpret_cast<std::atomic<bool> *>(data)->store(true); }, self,
                 (ULONG_PTR)&ran);
    // A non-alertable SleepEx returns 0 and leaves the queued APC unrun.
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_FALSE(ran.load());
    // An alertable infinite sleep returns once the queued APC has run.
    EXPECT_EQ(SleepEx(INFINITE, TRUE), (DWORD)WAIT_IO_COMPLETION);
    EXPECT_TRUE(ran.load());
    CloseHandle(self);
}

TEST_F(ThreadTests, SystemTimeSplitsIntoTheCalendar)
{
    // 29 February 2000, 13:45:30.250 UTC, a Tuesday.
    const ULONGLONG time = 125963055302500000ULL;
    // Splits the 64-bit count of 100 ns units into the low and high DWORD halves of a FILETIME.
    FILETIME file_time{(DWORD)time, (DWORD)(time >> 32)};
    SYSTEMTIME split{};
    ASSERT_TRUE(FileTimeToSystemTime(&file_time, &split));
    EXPECT_EQ(split.wYear, 2000);
    EXPECT_EQ(split.wMonth, 2);
    EXPECT_EQ(split.wDay, 29);
    // Days of the week count from Sunday as 0, so Tuesday is 2.
    EXPECT_EQ(split.wDayOfWeek, 2);
    EXPECT_EQ(split.wHour, 13);
    EXPECT_EQ(split.wMinute, 45);
    EXPECT_EQ(split.wSecond, 30);
    EXPECT_EQ(split.wMilliseconds, 250);
}

TEST_F(ThreadTests, ThreadNotCreatedByCreateThreadCanBeEndedThroughItsOwnHandle)
{
    // The worker is started by process_start_thread rather than CreateThread, so its only handle
    // is the one it duplicates for itself.
    platform::process *p = platform::process_create(L"host.exe", L"host.exe");
    std::atomic<HANDLE> own{nullptr};
    std::atomic<bool> returned{false};
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    platform::thread *t = platform::process_start_thread(p, [&] {
        HANDLE duplicate = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        own = duplicate;
        WaitForSingleObject(never, INFINITE);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return own.load() != nullptr; }));
    // The worker is blocked forever, so it ends through this terminate at its wait and never sets
    // returned.
    EXPECT_TRUE(TerminateThread(own.load(), 6));
    EXPECT_TRUE(platform::process_wait_threads(p, 10000));
    EXPECT_FALSE(returned.load());
    // The exit code passed to TerminateThread is stored on the platform thread itself.
    EXPECT_EQ(t->exit_code, 6u);
    // Drops the thread reference that process_start_thread returned, then ends and releases the
    // process.
    platform::thread_dereference(t);
    platform::process_terminate(p, 0);
    platform::process_dereference(p);
    CloseHandle(never);
}

} // namespace
