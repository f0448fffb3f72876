// Files routed to the simulated kernel: opening a device, synchronous and overlapped
// requests, the OVERLAPPED fields and event, completion routines as APCs, the mapping of
// statuses to Win32 errors, CLEANUP and CLOSE at handle close and at process end, and the
// device power state.
#include "Kernel32Test.h"
#include "FileTestDriver.h"
#include <winioctl.h>
#include <platform/process.h>
#include <atomic>

namespace {

constexpr UCHAR major_create = 0x00;
constexpr UCHAR major_close = 0x02;
constexpr UCHAR major_read = 0x03;
constexpr UCHAR major_cleanup = 0x12;
// The default control result echoes the input, so a buffered call with 8 input bytes and an 8-byte
// output gets `returned` 8 and the same bytes back.
constexpr DWORD test_ioctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

class FileTests : public Kernel32Test {
protected:
    // The driver starts after the base fixture is set up and stops before it is torn down.
    // Stopping and starting again gives each test a device with default results, no pending
    // requests and an empty `majors()` list.
    void SetUp() override
    {
        Kernel32Test::SetUp();
        file_test_driver::start();
    }
    void TearDown() override
    {
        file_test_driver::stop();
        Kernel32Test::TearDown();
    }
    // `OPEN_EXISTING` opens the device node the driver created. `flags` is 0 for synchronous
    // handles or `FILE_FLAG_OVERLAPPED`; that choice decides how every read, write and control
    // call on the handle behaves.
    static HANDLE open(DWORD flags)
    {
        return CreateFileW(file_test_driver::device_path, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    }
};

TEST_F(FileTests, OpenAndCloseSendCreateCleanupAndClose)
{
    // Clearing the last error first proves that `CreateFileW` itself set `ERROR_FILE_NOT_FOUND`
    // for a device that does not exist.
    SetLastError(0);
    EXPECT_EQ(CreateFileW(L"\\Device\\NoSuchDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    HANDLE file = open(0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Opening sends only CREATE. CLEANUP and CLOSE follow, in that order, only once the handle is
    // closed.
    EXPECT_EQ(file_test_driver::majors(), std::vector<UCHAR>{major_create});
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(file_test_driver::majors(), (std::vector<UCHAR>{major_create, major_cleanup, major_close}));
    // The first close freed the handle, so closing the same value again fails with
    // `ERROR_INVALID_HANDLE` and sends the driver nothing.
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(FileTests, SynchronousControlReportsBytesAndMapsFailuresIncludingWarnings)
{
    HANDLE file = open(0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BYTE in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BYTE out[8] = {};
    // 0xdead is a sentinel, so the check proves the call wrote `returned`.
    DWORD returned = 0xdead;
    EXPECT_TRUE(DeviceIoControl(file, test_ioctl, in, sizeof(in), out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(out[7], 8);

    // Each row sets the driver's control result, then expects a failed call with the mapped Win32
    // error and byte count. `STATUS_BUFFER_OVERFLOW` is a warning, not an error status: the call
    // still fails with `ERROR_MORE_DATA` but reports the 4 bytes of information. The error
    // statuses report 0 bytes.
    struct row {
        NTSTATUS status;
        ULONG_PTR information;
        DWORD error;
        DWORD bytes;
    };
    const row rows[] = {{STATUS_DEVICE_BUSY, 0, ERROR_BUSY, 0},
                        {STATUS_BUFFER_OVERFLOW, 4, ERROR_MORE_DATA, 4},
                        {STATUS_CANCELLED, 0, ERROR_OPERATION_ABORTED, 0},
                        {STATUS_INVALID_DEVICE_REQUEST, 0, ERROR_INVALID_FUNCTION, 0},
                        {STATUS_UNSUCCESSFUL, 0, ERROR_GEN_FAILURE, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << r.status);
        file_test_driver::set_control_result(r.status, r.information);
        // Both are reset each row so a value left by the previous row cannot make the check pass.
        returned = 0xdead;
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(file, test_ioctl, in, sizeof(in), out, sizeof(out), &returned, nullptr));
        EXPECT_EQ(GetLastError(), r.error);
        EXPECT_EQ(returned, r.bytes);
    }
    CloseHandle(file);
}

TEST_F(FileTests, PendedOverlappedReadCompletesThroughGetOverlappedResult)
{
    file_test_driver::set_pend_transfers(true);
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    // The manual-reset event starts signaled. Issuing the read must reset it, or the
    // `WAIT_TIMEOUT` check below fails.
    ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr); // set: the issue must reset it
    BYTE buffer[16];
    DWORD bytes = 0xdead;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &bytes, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // While the request is in flight, `Internal` carries the NTSTATUS `STATUS_PENDING`.
    EXPECT_EQ(ov.Internal, (ULONG_PTR)STATUS_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), (DWORD)WAIT_TIMEOUT);
    // With bWait FALSE on an unfinished request, the call fails with `ERROR_IO_INCOMPLETE` instead
    // of blocking.
    EXPECT_FALSE(GetOverlappedResult(file, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);

    // Another thread completes the read while this thread blocks in `GetOverlappedResult` with
    // bWait TRUE. Either order works, because the manual-reset event stays set once the request
    // completes. A failed ASSERT only returns from the lambda.
    std::thread completer([] {
        ASSERT_TRUE(file_test_driver::complete_oldest(STATUS_SUCCESS, 12));
    });
    bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(file, &ov, &bytes, TRUE));
    completer.join();
    EXPECT_EQ(bytes, 12u);
    // After completion, `Internal` holds the final status and `InternalHigh` holds the information
    // (12), which is also what `bytes` reports.
    EXPECT_EQ(ov.Internal, (ULONG_PTR)STATUS_SUCCESS);
    EXPECT_EQ(ov.InternalHigh, 12u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);

    // The same OVERLAPPED is reused. The second read pends, then completes as cancelled before the
    // wait, so the blocking `GetOverlappedResult` returns at once and maps `STATUS_CANCELLED` to
    // `ERROR_OPERATION_ABORTED`.
    EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &bytes, &ov));
    ASSERT_TRUE(file_test_driver::complete_oldest(STATUS_CANCELLED, 0));
    EXPECT_FALSE(GetOverlappedResult(file, &ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    CloseHandle(ov.hEvent);
    CloseHandle(file);
}

TEST_F(FileTests, OverlappedWriteThatCompletesAtOnceLeavesLastErrorAlone)
{
    // Transfers are not pended here, so the write completes at once with its full length (32).
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE data[32] = {};
    DWORD bytes = 0;
    // 1234 is a sentinel: a request that completes at once must leave the last error as it was.
    SetLastError(1234);
    EXPECT_TRUE(WriteFile(file, data, sizeof(data), &bytes, &ov));
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(bytes, 32u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    // A handle opened with `FILE_FLAG_OVERLAPPED` rejects a null OVERLAPPED with
    // `ERROR_INVALID_PARAMETER`.
    EXPECT_FALSE(WriteFile(file, data, sizeof(data), &bytes, nullptr)) << "an overlapped handle needs an OVERLAPPED";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    CloseHandle(ov.hEvent);
    CloseHandle(file);
}

// A global holds what the completion routine saw, because the routine receives only the error, the
// byte count and the OVERLAPPED. `error` starts at 0xdead so that a routine writing 0 is visible.
struct routine_record {
    std::atomic<int> calls{0};
    std::atomic<DWORD> error{0xdead};
    std::atomic<DWORD> bytes{0};
};
routine_record g_routine;

VOID WINAPI write_done(DWORD error, DWORD bytes, LPOVERLAPPED)
{
    g_routine.error = error;
    g_routine.bytes = bytes;
    // The call count is bumped last, so `error` and `bytes` are already stored when a reader sees
    // the new count.
    g_routine.calls.fetch_add(1);
}

TEST_F(FileTests, WriteFileExRoutineRunsOnlyInAnAlertableWaitOfTheIssuer)
{
    // `g_routine` outlives each test, so its count is reset before the write.
    g_routine.calls = 0;
    file_test_driver::set_pend_transfers(true);
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE half = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    BYTE data[64] = {};
    ASSERT_TRUE(WriteFileEx(file, data, sizeof(data), &ov, write_done));
    // The write is completed at once, but the routine is queued as an APC to the issuing thread
    // and waits there.
    ASSERT_TRUE(file_test_driver::complete_oldest(STATUS_SUCCESS, 64));
    const HANDLE waits[] = {half, stop};
    // Neither event is ever set. A non-alertable wait with timeout 0 returns `WAIT_TIMEOUT` and
    // runs no APC.
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(g_routine.calls.load(), 0) << "not alertable: the routine waits";
    // `SleepEx` would return `WAIT_IO_COMPLETION` had it run an APC. Returning 0 shows the routine
    // stays queued for the issuing thread only.
    std::thread([] { EXPECT_EQ(SleepEx(0, TRUE), 0u) << "another thread does not run it"; }).join();
    // The INFINITE alertable wait can return only because the queued routine runs, giving
    // `WAIT_IO_COMPLETION`.
    EXPECT_EQ(WaitForMultipleObjectsEx(2, waits, FALSE, INFINITE, TRUE), (DWORD)WAIT_IO_COMPLETION);
    EXPECT_EQ(g_routine.calls.load(), 1);
    // `STATUS_SUCCESS` reaches the routine as error 0, and the information 64 reaches it as the
    // byte count.
    EXPECT_EQ(g_routine.error.load(), 0u);
    EXPECT_EQ(g_routine.bytes.load(), 64u);
    CloseHandle(half);
    CloseHandle(stop);
    CloseHandle(file);
}

TEST_F(FileTests, ClosingAHandleEndsItsPendingRequestsThroughCleanup)
{
    file_test_driver::set_pend_transfers(true);
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE buffer[8];
    // With an OVERLAPPED, the byte-count pointer may be null. The read pends in the driver.
    EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), nullptr, &ov));
    EXPECT_TRUE(CancelIo(file));
    EXPECT_EQ(file_test_driver::pending_count(), 1u) << "no cancel routine: the request stays";
    // Closing sends CLEANUP, in which the pending read ends with `STATUS_CANCELLED` and the event
    // is set. CLOSE follows.
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ov.Internal, (ULONG_PTR)STATUS_CANCELLED);
    EXPECT_EQ(file_test_driver::majors(),
              (std::vector<UCHAR>{major_create, major_read, major_cleanup, major_close}));
    CloseHandle(ov.hEvent);
}

TEST_F(FileTests, KilledProcessHoldingAFileSendsCleanupAndClose)
{
    file_test_driver::set_pend_transfers(true);
    platform::process *p = platform::process_create(L"host.exe", L"host.exe");
    std::atomic<bool> reading{false};
    std::atomic<bool> returned{false};
    platform::thread *t = platform::process_start_thread(p, [&] {
        // The handle is synchronous, so `ReadFile` blocks inside the pended driver request.
        HANDLE file = CreateFileW(file_test_driver::device_path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return;
        }
        BYTE buffer[8];
        DWORD bytes = 0;
        reading = true;
        ReadFile(file, buffer, sizeof(buffer), &bytes, nullptr); // synchronous, pended by the driver
        returned = true;
    });
    // Both must hold before the kill, so the thread is known to be blocked in the read and not
    // still opening the file.
    ASSERT_TRUE(eventually([] { return file_test_driver::pending_count() == 1; }));
    ASSERT_TRUE(reading.load());

    platform::process_terminate(p, 1);

    EXPECT_TRUE(platform::process_wait_threads(p, 10000));
    // The thread never returns from `ReadFile` into its own code. Ending the process closes its
    // handle, which sends CLEANUP and CLOSE after the READ.
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(file_test_driver::majors(),
              (std::vector<UCHAR>{major_create, major_read, major_cleanup, major_close}));
    platform::thread_dereference(t);
    platform::process_dereference(p);
}

// A thread is not ended inside a driver: the kernel mutex its request took stays the driver's
// to release, and the thread ends as it comes back from the request, before its own code runs.
TEST_F(FileTests, ThreadEndedInsideADriverEndsOnlyAsItComesBack)
{
    // `file` null makes `run` open its own handle, which the process row needs because that handle
    // belongs to the ended process. `returned` shows whether code after the control call ran.
    struct context {
        HANDLE file = nullptr;
        std::atomic<bool> returned{false};
        static void run(context *c)
        {
            HANDLE file = c->file != nullptr ? c->file
                                             : CreateFileW(file_test_driver::device_path, GENERIC_READ, 0, nullptr,
                                                           OPEN_EXISTING, 0, nullptr);
            DWORD bytes = 0;
            // This blocks inside the driver routine, which holds the kernel mutex until
            // `open_gate`.
            DeviceIoControl(file, file_test_driver::hold_mutex_ioctl, nullptr, 0, nullptr, 0, &bytes, nullptr);
            c->returned = true;
        }
    };
    // Each row ends the thread a different way: by `TerminateThread` on its own, or by ending its
    // whole process.
    for (const bool whole_process : {false, true}) {
        SCOPED_TRACE(whole_process ? "its process ended" : "TerminateThread");
        context ctx;
        HANDLE thread = nullptr;
        platform::process *p = nullptr;
        platform::thread *t = nullptr;
        if (whole_process) {
            p = platform::process_create(L"host.exe", L"host.exe");
            t = platform::process_start_thread(p, [&ctx] { context::run(&ctx); });
        } else {
            // In the thread row, the test opens the handle so it can close it after the thread has
            // ended.
            ctx.file = open(0);
            thread = CreateThread(
                nullptr, 0,
                [](LPVOID c) -> DWORD {
                    context::run(static_cast<context *>(c));
                    return 0;
                },
                &ctx, 0, nullptr);
        }
        // Ending the thread before the routine holds the mutex would test nothing, so the test
        // waits for that first.
        ASSERT_TRUE(eventually([] { return file_test_driver::holding_mutex(); }));

        if (whole_process) {
            platform::process_terminate(p, 1);
            // A wait of 0 fails because the thread is still inside the driver and has not ended.
            EXPECT_FALSE(platform::process_wait_threads(p, 0));
        } else {
            EXPECT_TRUE(TerminateThread(thread, 5));
            EXPECT_EQ(WaitForSingleObject(thread, 0), (DWORD)WAIT_TIMEOUT);
        }
        EXPECT_EQ(file_test_driver::mutex_state(), 0) << "the mutex stays owned by the thread in the driver";
        file_test_driver::open_gate(); // the routine releases the mutex: no verifier stop

        if (whole_process) {
            // After the gate opens, the routine releases the mutex and completes. The thread ends
            // as it comes back from the request.
            EXPECT_TRUE(platform::process_wait_threads(p, 10000));
            platform::thread_dereference(t);
            platform::process_dereference(p);
        } else {
            ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
            DWORD code = 0;
            EXPECT_TRUE(GetExitCodeThread(thread, &code));
            // The exit code is 5 from `TerminateThread`, not the 0 the thread routine would
            // return, so the thread ended before its own code ran on.
            EXPECT_EQ(code, 5u);
            CloseHandle(thread);
            CloseHandle(ctx.file);
        }
        EXPECT_EQ(file_test_driver::mutex_state(), 1);
        EXPECT_FALSE(ctx.returned.load());
        file_test_driver::stop(); // a fresh mutex and gate for the next row
        file_test_driver::start();
    }
}

TEST_F(FileTests, DevicePowerStateFollowsTheDeviceNode)
{
    HANDLE file = open(0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BOOL on = FALSE;
    // A fresh device node reports the device on.
    EXPECT_TRUE(GetDevicePowerState(file, &on));
    EXPECT_TRUE(on);
    file_test_driver::set_power_state(4); // D3
    EXPECT_TRUE(GetDevicePowerState(file, &on));
    EXPECT_FALSE(on);
    file_test_driver::mark_removed();
    // 7 is a sentinel: a failed query must leave the output untouched.
    on = 7;
    EXPECT_FALSE(GetDevicePowerState(file, &on));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DEVICE_REMOVED);
    EXPECT_EQ(on, 7);
    CloseHandle(file);
}

} // namespace
