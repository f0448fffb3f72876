// Simulated processes: an abrupt end releases what the process held; CreateProcessW starts a
// program module as a process or records the request.
#include "Kernel32Test.h"
#include <platform/process.h>
#include <platform/win32_handles.h>
#include <platform/win32_system.h>
#include <atomic>

namespace {

using ProcessTests = Kernel32Test;

// The hook runs once per ended process and counts it. Tests compare against a baseline because
// other tests end processes too.
std::atomic<int> g_ended_processes{0};
platform::process_end_hook g_end_hook("kernel32 tests", [](platform::process *) { g_ended_processes.fetch_add(1); });

struct inside_context {
    std::atomic<bool> holding{false};
    std::atomic<bool> returned_from_wait{false};
};

TEST_F(ProcessTests, KilledProcessAbandonsItsMutexesAndClosesItsHandles)
{
    platform::process *p = platform::process_create(L"panel.exe", L"panel.exe");
    inside_context ctx;
    platform::thread *t = platform::process_start_thread(p, [&ctx] {
        // The victim owns a named mutex and holds the only handle to a named event.
        HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\owned-by-victim");
        HANDLE own_event = CreateEventW(nullptr, TRUE, FALSE, L"victim-only");
        ctx.holding = mutex != nullptr && own_event != nullptr;
        // Nothing sets this event, so only the process's end stops the wait.
        WaitForSingleObject(own_event, INFINITE);
        ctx.returned_from_wait = true;
    });
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([&] { return ctx.holding.load(); }));
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\owned-by-victim");
    ASSERT_NE(mutex, nullptr);
    // The victim owns the mutex, so the test's wait times out. Its two handles are the mutex and
    // the event.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(platform::win32_handle_count(p), 2u);
    const int ended_before = g_ended_processes.load();

    platform::process_terminate(p, 9);

    // The owner ended without releasing the mutex. The test now owns it through `WAIT_ABANDONED`
    // and must release it.
    EXPECT_EQ(WaitForSingleObject(mutex, 10000), (DWORD)WAIT_ABANDONED) << "the next waiter owns it";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(platform::process_wait_threads(p, 10000));
    EXPECT_FALSE(ctx.returned_from_wait.load()) << "the thread stopped in its wait";
    EXPECT_EQ(t->exit_code, 9u);
    EXPECT_EQ(platform::win32_handle_count(p), 0u);
    // Closing the victim's handles removed the event, because that was its last handle.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"victim-only"), nullptr) << "its last handle was the victim's";
    EXPECT_EQ(g_ended_processes.load(), ended_before + 1);
    EXPECT_EQ(platform::process_start_thread(p, [] {}), nullptr) << "an ended process starts no thread";
    CloseHandle(mutex);
    platform::thread_dereference(t);
    platform::process_dereference(p);
}

// As Windows ends a process's threads, a thread of a killed process stops where it stands at
// its next wait: no catch block or destructor of it runs (a destructor that waits, noexcept as
// every destructor is, would otherwise end the whole program), and what it held stays held.
// One thread is busy as the process ends, the other already waits inside a destructor.
TEST_F(ProcessTests, ThreadsOfAKilledProcessStopWhereTheyStandAtTheirNextWait)
{
    struct context {
        CRITICAL_SECTION section; // held by the test while the process ends
        CRITICAL_SECTION own;     // entered by the busy thread
        std::atomic<bool> go{false};
        std::atomic<bool> running{false};
        std::atomic<bool> in_destructor{false};
        std::atomic<bool> passed_sleep{false};
        std::atomic<bool> caught{false};
        std::atomic<int> destroyed{0};
    } ctx;
    struct waits_as_it_goes {
        context *c;
        ~waits_as_it_goes()
        {
            c->in_destructor = true;
            EnterCriticalSection(&c->section);
            LeaveCriticalSection(&c->section);
            c->destroyed.fetch_add(1);
        }
    };
    InitializeCriticalSection(&ctx.section);
    InitializeCriticalSection(&ctx.own);
    // The test holds `section` before any thread starts, so the destructor that enters it blocks.
    EnterCriticalSection(&ctx.section);
    platform::process *p = platform::process_create(L"host.exe", L"host.exe");
    // The busy thread enters `own` and spins without waiting. Its first wait after the kill is
    // `Sleep(0)`, where it stops.
    platform::thread *busy = platform::process_start_thread(p, [&ctx] {
        try {
            const waits_as_it_goes guard{&ctx};
            EnterCriticalSection(&ctx.own);
            ctx.running = true;
            while (!ctx.go.load()) {
            }
            Sleep(0);
            ctx.passed_sleep = true;
        } catch (...) {
            ctx.caught = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return ctx.running.load(); }));
    // The guard is destroyed as the lambda ends, so this thread blocks in the destructor on
    // `section`.
    platform::thread *waiting = platform::process_start_thread(p, [&ctx] { const waits_as_it_goes guard{&ctx}; });
    ASSERT_TRUE(eventually([&] { return ctx.in_destructor.load(); }));

    platform::process_terminate(p, 4);
    // `go` is set only after the kill, so the busy thread reaches `Sleep(0)` in an ended process.
    ctx.go = true;
    EXPECT_TRUE(platform::process_wait_threads(p, 10000));
    EXPECT_FALSE(ctx.passed_sleep.load());
    EXPECT_FALSE(ctx.caught.load());
    EXPECT_EQ(busy->exit_code, 4u);
    EXPECT_EQ(waiting->exit_code, 4u);
    // The section is released only after both threads stopped, so a destructor that ran on would
    // have bumped `destroyed`.
    LeaveCriticalSection(&ctx.section);
    EXPECT_EQ(ctx.destroyed.load(), 0) << "no destructor of a stopped thread runs on";
    EXPECT_FALSE(TryEnterCriticalSection(&ctx.own)) << "the section stays held by the stopped thread";
    platform::thread_dereference(busy);
    platform::thread_dereference(waiting);
    platform::process_dereference(p);
}

TEST_F(ProcessTests, CreateProcessRunsAProgramModuleAsANewProcess)
{
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, L"k32testprogram-started");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"k32testprogram-release");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // The quoted full path names a program module, so it runs as a real process with "-tray" as
    // its arguments.
    WCHAR command_line[] = L"\"C:\\Program Files\\Orvan\\k32testprogram.exe\" -tray";
    ASSERT_TRUE(CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE,
                               CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info));
    EXPECT_NE(info.dwProcessId, GetCurrentProcessId());
    EXPECT_EQ(GetProcessId(info.hProcess), info.dwProcessId);
    EXPECT_EQ(GetThreadId(info.hThread), info.dwThreadId);
    ASSERT_EQ(WaitForSingleObject(started, 10000), WAIT_OBJECT_0) << "wWinMain saw its instance and arguments";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    // The program waits on the release event, so it is still active at this point.
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    // A program that runs as a process leaves no launch record.
    EXPECT_TRUE(platform::process_launch_records().empty());

    SetEvent(release);
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(info.hThread, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    // The program's exit code 3 is both the process's and its thread's.
    EXPECT_EQ(code, 3u);
    EXPECT_TRUE(GetExitCodeThread(info.hThread, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));
    CloseHandle(started);
    CloseHandle(release);
}

TEST_F(ProcessTests, TerminateProcessEndsAProgramAndAbandonsWhatItOwned)
{
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, L"k32testprogram-started");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"k32testprogram-release");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // A bare program name without path or extension still finds the program module.
    WCHAR command_line[] = L"k32testprogram -tray";
    ASSERT_TRUE(CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    ASSERT_EQ(WaitForSingleObject(started, 10000), WAIT_OBJECT_0);
    // The running program owns this named mutex.
    HANDLE owned = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\k32testprogram-owned");
    ASSERT_NE(owned, nullptr);

    EXPECT_TRUE(TerminateProcess(info.hProcess, 5));
    EXPECT_EQ(WaitForSingleObject(owned, 10000), (DWORD)WAIT_ABANDONED);
    ASSERT_EQ(WaitForSingleObject(info.hThread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 5u);
    // Terminating the host's own process through the pseudo handle fails.
    EXPECT_FALSE(TerminateProcess(GetCurrentProcess(), 1)) << "the host's own process is not ended";
    ReleaseMutex(owned);
    CloseHandle(owned);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    CloseHandle(started);
    CloseHandle(release);
}

TEST_F(ProcessTests, UnknownProgramIsRecordedAndSucceedsOrFailsAsConfigured)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    WCHAR command_line[] = L"C:\\Windows\\notthere.exe /x";
    // The creation flags are passed through unchanged into the launch record, and the call
    // succeeds by default.
    ASSERT_TRUE(CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0x30, nullptr, nullptr, &startup, &info));
    // The process handle for an unknown program is already signaled.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);

    // The next launch is set to fail with `ERROR_FILE_NOT_FOUND`. On failure, PROCESS_INFORMATION
    // stays untouched.
    platform::process_set_launch_result(false, ERROR_FILE_NOT_FOUND);
    PROCESS_INFORMATION untouched{};
    EXPECT_FALSE(CreateProcessW(L"C:\\Windows\\other.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &untouched));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(untouched.hProcess, nullptr);

    // Both calls are recorded, the failed one included, in call order.
    const auto records = platform::process_launch_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].command_line, L"C:\\Windows\\notthere.exe /x");
    EXPECT_EQ(records[0].creation_flags, 0x30u);
    EXPECT_EQ(records[1].application_name, L"C:\\Windows\\other.exe");
}

} // namespace
