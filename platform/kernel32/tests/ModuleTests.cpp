// The loader: LoadLibraryW over the module folder, reference counts and DllMain, module
// names and paths, GetProcAddress into the platform's own modules; and the processor
// topology and multimedia scheduler records reached through them.
#include "Kernel32Test.h"
#include <avrt.h>
#include <objbase.h>
#include <shellapi.h>
#include <platform/heap.h>
#include <platform/process.h>
#include <platform/win32_system.h>
#include <platform/window_station.h>
#include <vector>

namespace {

using ModuleTests = Kernel32Test;

// This is the signature of the library export `TestLibraryAttachCount`, which takes nothing and
// returns a LONG.
typedef LONG(WINAPI *attach_count_routine)();

TEST_F(ModuleTests, LoadLibraryCountsReferencesAndCallsDllMainOnce)
{
    // This named manual-reset event becomes signaled once the library is detached, as the checks
    // after each `FreeLibrary` show.
    HANDLE detached = CreateEventW(nullptr, TRUE, FALSE, L"k32testlib-detached");
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(L"k32testlib.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);

    // The first load uses the full path. The second, by base name without extension, finds the
    // same module and raises its reference count to 2.
    HMODULE first = LoadLibraryW(L"C:\\Program Files\\Orvan\\k32testlib.dll");
    ASSERT_NE(first, nullptr);
    HMODULE second = LoadLibraryW(L"k32testlib");
    EXPECT_EQ(second, first);
    EXPECT_EQ(GetModuleHandleW(L"K32TESTLIB.DLL"), first) << "module names are case-insensitive";
    // The `FARPROC` is cast through a generic function pointer type before becoming the typed
    // routine.
    auto attach_count = reinterpret_cast<attach_count_routine>(
        reinterpret_cast<void (*)()>(GetProcAddress(first, "TestLibraryAttachCount")));
    ASSERT_NE(attach_count, nullptr);
    // Two loads still ran the attach in DllMain only once.
    EXPECT_EQ(attach_count(), 1);
    EXPECT_EQ(GetProcAddress(first, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);

    // The first free drops the count to 1 and nothing detaches. The second drops it to 0: DllMain
    // detaches, the event is set and the module handle no longer resolves.
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(WaitForSingleObject(detached, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(WaitForSingleObject(detached, 0), WAIT_OBJECT_0);
    EXPECT_EQ(GetModuleHandleW(L"k32testlib.dll"), nullptr);
    // Freeing a module that is already unloaded fails.
    EXPECT_FALSE(FreeLibrary(first));
    CloseHandle(detached);
}

TEST_F(ModuleTests, AWindowClassALibraryLeavesRegisteredIsRecordedAsItUnloads)
{
    typedef ATOM(WINAPI * register_routine)(HINSTANCE);
    HMODULE module = LoadLibraryW(L"k32testlib");
    ASSERT_NE(module, nullptr);
    auto register_class = reinterpret_cast<register_routine>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "TestLibraryRegisterClass")));
    ASSERT_NE(register_class, nullptr);
    // The class is registered with the module as its instance, so the process now has one class.
    ASSERT_NE(register_class(module), 0);
    EXPECT_EQ(platform::window_class_count(platform::process_current()), 1u);
    EXPECT_TRUE(platform::windows_left_at_unload().empty());
    // Unloading while the class is still registered adds one entry naming both the module file and
    // the class.
    EXPECT_TRUE(FreeLibrary(module));
    const std::vector<std::wstring> left = platform::windows_left_at_unload();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].find(L"k32testlib.dll"), std::wstring::npos);
    EXPECT_NE(left[0].find(L"K32TestLibraryClass"), std::wstring::npos);
    EXPECT_TRUE(UnregisterClassW(L"K32TestLibraryClass", module));

    // A library that unregisters its class before it goes leaves nothing behind.
    module = LoadLibraryW(L"k32testlib");
    ASSERT_NE(module, nullptr);
    register_class = reinterpret_cast<register_routine>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "TestLibraryRegisterClass")));
    ASSERT_NE(register_class, nullptr);
    ASSERT_NE(register_class(module), 0);
    EXPECT_TRUE(UnregisterClassW(L"K32TestLibraryClass", module));
    EXPECT_TRUE(FreeLibrary(module));
    // The count stays 1. The earlier entry remains, and an unload after the class was unregistered
    // adds none.
    EXPECT_EQ(platform::windows_left_at_unload().size(), 1u);
}

TEST_F(ModuleTests, FreeLibraryAndExitThreadLetsGoOfTheModuleAsTheThreadEnds)
{
    HANDLE detached = CreateEventW(nullptr, TRUE, FALSE, L"k32testlib-detached");
    HMODULE module = LoadLibraryW(L"k32testlib");
    ASSERT_NE(module, nullptr);
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID parameter) -> DWORD { FreeLibraryAndExitThread(static_cast<HMODULE>(parameter), 9); },
        module, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(WaitForSingleObject(detached, 0), WAIT_OBJECT_0);
    EXPECT_EQ(GetModuleHandleW(L"k32testlib.dll"), nullptr);
    CloseHandle(thread);
    CloseHandle(detached);
}

TEST_F(ModuleTests, InjectedHeapFailureFailsTheNthAllocationOfTheHeapFunctionsAndOfAModulesNew)
{
    typedef BOOL(WINAPI * allocates_routine)();
    HMODULE module = LoadLibraryW(L"k32testlib");
    ASSERT_NE(module, nullptr);
    auto allocates = reinterpret_cast<allocates_routine>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "TestLibraryAllocates")));
    ASSERT_NE(allocates, nullptr);
    platform::process *self = platform::process_current();
    // `blocks` is the baseline that every later count is compared against.
    const ULONG blocks = platform::heap_outstanding_blocks(self);

    // Armed with 3, the third allocation fails. `LocalAlloc` is the first and `CoTaskMemAlloc` the
    // second, so `CoTaskMemRealloc` is the third.
    platform::heap_fail_nth(3);
    HLOCAL local = LocalAlloc(LPTR, 16);
    ASSERT_NE(local, nullptr);
    // `LPTR` zero-fills the block, so even its last byte (index 15) reads 0.
    EXPECT_EQ(static_cast<BYTE *>(local)[15], 0);
    void *task = CoTaskMemAlloc(8);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(platform::heap_outstanding_blocks(self), blocks + 2);
    // A failed realloc returns null and keeps the original block. The count is unchanged and
    // `task` stays valid.
    EXPECT_EQ(CoTaskMemRealloc(task, 64), nullptr) << "the third allocation fails";
    EXPECT_EQ(platform::heap_outstanding_blocks(self), blocks + 2) << "the block stays as it was";
    task = CoTaskMemRealloc(task, 64);
    EXPECT_NE(task, nullptr) << "the failure comes once";
    CoTaskMemFree(task);
    EXPECT_EQ(LocalFree(local), nullptr);
    EXPECT_EQ(platform::heap_outstanding_blocks(self), blocks);

    // Each row's call is armed to fail at its first allocation. The block count returning to
    // `blocks` shows that a failing call leaves nothing allocated.
    struct row {
        const char *what;
        std::function<bool()> fails; // the call, true when it failed as Windows reports it
    };
    const row rows[] = {
        {"LocalAlloc: null with ERROR_NOT_ENOUGH_MEMORY",
         [] {
             SetLastError(0);
             return LocalAlloc(LMEM_FIXED, 4) == nullptr && GetLastError() == (DWORD)ERROR_NOT_ENOUGH_MEMORY;
         }},
        {"CommandLineToArgvW: its block is the caller's allocation",
         [] {
             int count = -1;
             SetLastError(0);
             return CommandLineToArgvW(L"a.exe b", &count) == nullptr &&
                    GetLastError() == (DWORD)ERROR_NOT_ENOUGH_MEMORY;
         }},
        {"StringFromCLSID: E_OUTOFMEMORY",
         [] {
             // `text` is seeded non-null, so the check proves a failing `StringFromCLSID` writes
             // null.
             LPOLESTR text = reinterpret_cast<LPOLESTR>(1);
             return StringFromCLSID(GUID{}, &text) == E_OUTOFMEMORY && text == nullptr;
         }},
        {"a module's own new", [allocates] { return allocates() == FALSE; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        platform::heap_fail_nth(1);
        EXPECT_TRUE(r.fails());
        EXPECT_EQ(platform::heap_outstanding_blocks(self), blocks);
    }
    // The injection fires once, so after the rows the library's own allocation succeeds again.
    EXPECT_TRUE(allocates()) << "nothing more fails";

    // A failure is armed, then the machine is shut down and booted. The boot leaves no outstanding
    // blocks and clears the armed failure.
    platform::heap_fail_nth(1);
    platform::machine_shutdown();
    platform::machine_boot();
    EXPECT_EQ(platform::heap_outstanding_blocks(nullptr), 0u);
    local = LocalAlloc(LMEM_FIXED, 4);
    EXPECT_NE(local, nullptr) << "a boot clears the injection";
    LocalFree(local);
}

TEST_F(ModuleTests, MissingModuleFailsWithModNotFound)
{
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"C:\\Windows\\System32\\absent.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTests, ModuleFileNameIsTheLoadPathAndIsCutToTheBuffer)
{
    HMODULE module = LoadLibraryW(L"C:\\Program Files\\Orvan\\k32testlib.dll");
    ASSERT_NE(module, nullptr);
    // The load path is 37 characters. Size 38 fits it with a terminator and returns 37. Size 37
    // returns 37 with `ERROR_INSUFFICIENT_BUFFER`, keeping 36 characters plus a terminator. Size 4
    // keeps 3.
    const std::wstring expected = L"C:\\Program Files\\Orvan\\k32testlib.dll";
    const DWORD length = (DWORD)expected.size();
    struct probe {
        DWORD size;
        DWORD result;
        DWORD error;
    };
    const probe probes[] = {{length + 5, length, ERROR_SUCCESS},
                            {length + 1, length, ERROR_SUCCESS},
                            {length, length, ERROR_INSUFFICIENT_BUFFER},
                            {4, 4, ERROR_INSUFFICIENT_BUFFER}};
    for (const probe &row : probes) {
        SCOPED_TRACE(testing::Message() << "size " << row.size);
        // Two extra '#' cells reveal any write past `row.size`.
        std::vector<WCHAR> buffer(row.size + 2, L'#');
        SetLastError(12345);
        EXPECT_EQ(GetModuleFileNameW(module, buffer.data(), row.size), row.result);
        EXPECT_EQ(GetLastError(), row.error);
        // A cut name keeps `size - 1` characters, because the last cell holds the terminator.
        const DWORD kept = row.result < row.size ? row.result : row.size - 1;
        EXPECT_EQ(std::wstring(buffer.data()), expected.substr(0, kept));
        EXPECT_EQ(buffer[row.size], L'#') << "nothing written past the buffer";
    }

    // A registered path replaces the load path that `GetModuleFileNameW` reports for that module
    // name.
    platform::module_register_path(L"k32testlib.dll", L"C:\\Windows\\System32\\k32testlib.dll");
    WCHAR path[MAX_PATH];
    const std::wstring registered = L"C:\\Windows\\System32\\k32testlib.dll";
    EXPECT_EQ(GetModuleFileNameW(module, path, MAX_PATH), (DWORD)registered.size());
    EXPECT_EQ(std::wstring(path), registered);
    EXPECT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u) << "the host program has a path too";
    FreeLibrary(module);
}

TEST_F(ModuleTests, PlatformFunctionsAreFoundThroughTheirSystemModule)
{
    HMODULE kernel32 = GetModuleHandleW(L"kernel32");
    ASSERT_NE(kernel32, nullptr);
    WCHAR path[MAX_PATH];
    // "C:\Windows\System32\kernel32.dll" is 32 characters.
    EXPECT_EQ(GetModuleFileNameW(kernel32, path, MAX_PATH), 32u);
    EXPECT_STREQ(path, L"C:\\Windows\\System32\\kernel32.dll");
    auto query = reinterpret_cast<decltype(&GetLogicalProcessorInformation)>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "GetLogicalProcessorInformation")));
    ASSERT_NE(query, nullptr);

    // With 3 packages, exactly 3 entries must report `RelationProcessorPackage`.
    platform::set_processor_packages(3);
    DWORD length = 0;
    // A null buffer fails with `ERROR_INSUFFICIENT_BUFFER` and reports the length needed, which is
    // a whole number of entries.
    EXPECT_FALSE(query(nullptr, &length));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(length, 0u);
    ASSERT_EQ(length % sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION), 0u);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // A buffer one byte short still fails, and the call reports the full length needed.
    DWORD short_length = length - 1;
    EXPECT_FALSE(query(entries.data(), &short_length));
    EXPECT_EQ(short_length, length);
    ASSERT_TRUE(query(entries.data(), &length));
    int packages = 0;
    for (const auto &entry : entries) {
        packages += entry.Relationship == RelationProcessorPackage ? 1 : 0;
    }
    EXPECT_EQ(packages, 3);
}

TEST_F(ModuleTests, MultimediaSchedulerRecordsWhatAThreadAsked)
{
    DWORD index = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &index);
    ASSERT_NE(task, nullptr);
    EXPECT_NE(index, 0u);
    EXPECT_TRUE(AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH));
    // The record stays in the list after a revert, with `reverted` set.
    auto records = platform::mmcss_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].task_name, L"Pro Audio");
    EXPECT_EQ(records[0].thread_id, GetCurrentThreadId());
    EXPECT_EQ(records[0].priority, 2);
    EXPECT_FALSE(records[0].reverted);
    EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
    EXPECT_TRUE(platform::mmcss_records()[0].reverted);
    // The reverted task handle no longer accepts a priority.
    EXPECT_FALSE(AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) << "a reverted registration is gone";
    // A task name the scheduler does not know fails with `ERROR_INVALID_TASK_NAME`.
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(L"No Such Task", &index), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_TASK_NAME);
}

} // namespace
