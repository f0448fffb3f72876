// Window classes and windows: creation parameters, class registration rules, destruction,
// text, search by title, enumeration, and the machine-wide broadcasts and device notifications
// that reach windows of every simulated process on their own threads.
#include "window_thread.h"
#include <gtest/gtest.h>
#include <commctrl.h>
#include <dbt.h>
#include <platform/machine_state.h>
#include <platform/window_station.h>
#include <atomic>
#include <vector>

using namespace user32_test;

namespace {

// Each test boots a fresh simulated machine and shuts it down afterwards, so classes, windows and
// queues from one test do not carry over into the next.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { platform::machine_boot(); }
    void TearDown() override { platform::machine_shutdown(); }

    // Every message goes to DefWindowProcW, so windows of plain classes get only default handling
    // of creation, destruction and text.
    static LRESULT CALLBACK plain_proc(HWND h, UINT msg, WPARAM w, LPARAM l) { return DefWindowProcW(h, msg, w, l); }

    // Returns the class atom, or 0 when registration fails. A null instance matches the null
    // instance the tests later pass to UnregisterClassW.
    ATOM register_plain(LPCWSTR name, HINSTANCE instance = nullptr)
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = plain_proc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // Win32 convention: a system colour index plus one stands in the brush field for that
        // colour.
        wc.hbrBackground = (HBRUSH)(ULONG_PTR)(COLOR_WINDOW + 1);
        wc.lpszClassName = name;
        return RegisterClassExW(&wc);
    }

    // WS_OVERLAPPEDWINDOW has no WS_VISIBLE, so a window made with the default style starts
    // hidden. Returns null when creation fails, for example for an unknown class.
    HWND create_plain(LPCWSTR cls, LPCWSTR title, HWND parent = nullptr, DWORD style = WS_OVERLAPPEDWINDOW)
    {
        return CreateWindowExW(0, cls, title, style, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, parent, nullptr, nullptr,
                               nullptr);
    }
};

// The device-change test registers the recorder for audio_interface_class only. An arrival of
// other_interface_class therefore has no recipient.
constexpr GUID audio_interface_class = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID other_interface_class = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

TEST_F(WindowTest, ClassRegistrationRejectsDuplicatesBadSizesAndUnregistersOnlyWithoutWindows)
{
    ASSERT_NE(register_plain(L"Dup"), 0);
    SetLastError(0);
    // "DUP" differs from "Dup" only in case, so it must count as the same, already registered
    // class.
    EXPECT_EQ(register_plain(L"DUP"), 0) << "class names compare without case";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_ALREADY_EXISTS);

    WNDCLASSEXW wc{};
    // A cbSize one byte short must be rejected with ERROR_INVALID_PARAMETER even though every
    // other field is usable.
    wc.cbSize = sizeof(wc) - 1;
    wc.lpfnWndProc = plain_proc;
    wc.lpszClassName = L"BadSize";
    SetLastError(0);
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    // Creating through the lower-case "dup" shows that class lookup also ignores case. The live
    // window then keeps the class from being unregistered.
    HWND hwnd = create_plain(L"dup", L"w");
    ASSERT_NE(hwnd, nullptr);
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassW(L"Dup", nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_HAS_WINDOWS);
    EXPECT_TRUE(DestroyWindow(hwnd));
    // Once its only window is gone, the class can be unregistered. A second unregister, or a
    // create using the old name, must then fail with their own error codes.
    EXPECT_TRUE(UnregisterClassW(L"Dup", nullptr));
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassW(L"Dup", nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_DOES_NOT_EXIST);
    SetLastError(0);
    EXPECT_EQ(create_plain(L"Dup", L"w"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(WindowTest, CreateDeliversTheCreationParameterAndAFailedCreateLeavesNoWindow)
{
    // These are static because the window procedure is a captureless lambda converted to WNDPROC.
    // It can reach only state with static storage, so each run resets it first.
    static std::vector<UINT> seen;
    static LPVOID param;
    static bool refuse;
    seen.clear();
    refuse = false;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpszClassName = L"Recorder";
    wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        seen.push_back(msg);
        if (msg == WM_CREATE) {
            // lpCreateParams carries the last argument of CreateWindowExW, here &marker.
            param = reinterpret_cast<CREATESTRUCTW *>(l)->lpCreateParams;
            // Returning -1 from WM_CREATE is how a window procedure refuses creation.
            return refuse ? -1 : 0;
        }
        return DefWindowProcW(h, msg, w, l);
    };
    ASSERT_NE(RegisterClassExW(&wc), 0);
    int marker = 0;
    HWND hwnd = CreateWindowExW(0, L"Recorder", L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr,
                                nullptr, nullptr, &marker);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(param, &marker);
    // Exactly these two messages and no others: creation sends no show or size messages to the
    // procedure.
    EXPECT_EQ(seen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_FALSE(IsWindowVisible(hwnd)) << "a window without WS_VISIBLE stays hidden";
    seen.clear();
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(seen, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(hwnd));

    refuse = true;
    seen.clear();
    // A refused create returns null only after the window has seen the full destroy sequence. The
    // unregister below then proves the class's window count went back to zero.
    EXPECT_EQ(CreateWindowExW(0, L"Recorder", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(seen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_TRUE(UnregisterClassW(L"Recorder", nullptr)) << "the refused window must not keep the class busy";
}

TEST_F(WindowTest, OnlyTheOwningThreadDestroysAWindowAndItsPostedMessagesAndTimersGoWithIt)
{
    // The window belongs to another thread, so this thread's DestroyWindow must be denied and
    // leave the window alive.
    window_thread other;
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(other.hwnd()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(other.hwnd()));

    ASSERT_NE(register_plain(L"Own"), 0);
    HWND own = create_plain(L"Own", L"");
    ASSERT_NE(own, nullptr);
    // A pending posted message and a 10 ms timer are in place before the destroy. Afterwards
    // neither WM_APP nor WM_TIMER may be peeked, and KillTimer fails because the timer went with
    // the window.
    ASSERT_TRUE(PostMessageW(own, WM_APP, 0, 0));
    ASSERT_NE(SetTimer(own, 1, 10, nullptr), 0u);
    EXPECT_TRUE(DestroyWindow(own));
    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(KillTimer(own, 1));
}

TEST_F(WindowTest, WindowsOfAnEndedThreadAreGone)
{
    HWND hwnd;
    {
        // Leaving this scope ends the window_thread's thread, and with it that thread's windows.
        window_thread other;
        hwnd = other.hwnd();
        EXPECT_TRUE(IsWindow(hwnd));
    }
    EXPECT_FALSE(IsWindow(hwnd));
    // After the thread is gone, a search by empty title finds no window.
    EXPECT_EQ(FindWindowW(nullptr, L""), nullptr);
}

// The controls' own state goes with their windows, as Windows frees it with the process (the
// sanitizer build's leak check sees it otherwise).
TEST_F(WindowTest, EndingAProcessEndsItsMessageLoopsAndTakesItsWindowsAndClasses)
{
    // A separate simulated process owns the panel thread. When the panel receives WM_APP, it
    // creates three common controls on that thread as children of its own window.
    platform::process *panel_process = platform::process_create(L"panel.exe", L"");
    HWND hwnd = nullptr;
    std::vector<HWND> controls;
    auto panel = std::make_unique<window_thread>(
        [&](UINT msg, WPARAM, LPARAM, LRESULT *) {
            if (msg == WM_APP) {
                const INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
                InitCommonControlsEx(&icc);
                // hwnd is captured by reference and set only after the constructor returns. It is
                // read only on WM_APP, which is posted after that.
                for (LPCWSTR cls : {WC_LISTBOXW, WC_COMBOBOXW, TRACKBAR_CLASSW}) {
                    controls.push_back(
                        CreateWindowExW(0, cls, L"", WS_CHILD, 0, 0, 100, 100, hwnd, nullptr, nullptr, nullptr));
                }
            }
            return false;
        },
        panel_process, L"Panel");
    hwnd = panel->hwnd();
    ASSERT_TRUE(PostMessageW(hwnd, WM_APP, 0, 0));
    // Waiting for the panel thread to finish WM_APP before reading controls, which that thread
    // writes.
    ASSERT_TRUE(panel->sync());
    ASSERT_EQ(controls.size(), 3u);
    // Four windows are the panel plus its three controls. The single class is the panel's own:
    // control classes are not counted. The count across all processes is also four, so no other
    // window exists.
    EXPECT_EQ(platform::window_count(panel_process), 4u);
    EXPECT_EQ(platform::window_class_count(panel_process), 1u) << "the control classes are the system's";
    EXPECT_EQ(platform::window_count(nullptr), 4u);
    platform::process_terminate(panel_process, 1);
    // The panel thread is blocked in GetMessageW and must be woken by the termination to end
    // within the 20000 timeout.
    EXPECT_TRUE(platform::process_wait_threads(panel_process, 20000)) << "the thread in GetMessageW must stop";
    EXPECT_FALSE(IsWindow(hwnd));
    for (HWND control : controls) {
        EXPECT_NE(control, nullptr);
        EXPECT_FALSE(IsWindow(control));
    }
    EXPECT_EQ(FindWindowW(nullptr, L"Panel"), nullptr);
    EXPECT_EQ(platform::window_count(panel_process), 0u);
    // A count with a null process covers every process, so zero means the ended process's class
    // went with it.
    EXPECT_EQ(platform::window_class_count(nullptr), 0u) << "a process's classes go with it";
    // The window_thread object is released only after its process has ended. The last line drops
    // the reference that process_create returned.
    panel.reset();
    platform::process_dereference(panel_process);
}

TEST_F(WindowTest, GetWindowTextTruncatesToTheBufferAndTerminatesIt)
{
    ASSERT_NE(register_plain(L"Text"), 0);
    // The title is longer than 32 characters, so a 33-character buffer must truncate it.
    const std::wstring title = L"Orvan Marla Series Async Audio plus a long tail";
    HWND hwnd = create_plain(L"Text", title.c_str());
    ASSERT_NE(hwnd, nullptr);

    WCHAR buffer[40];
    // Filling with '#' exposes any write past the terminator.
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    // A buffer of 33 holds 32 characters plus the terminator, so 32 is returned and buffer[32] is
    // the terminator. buffer[34] must still be '#'.
    EXPECT_EQ(GetWindowTextW(hwnd, buffer, 33), 32);
    EXPECT_EQ(std::wstring(buffer), title.substr(0, 32));
    EXPECT_EQ(buffer[34], L'#');
    // A zero size returns 0 and leaves buffer[0] holding the title's first character from the
    // previous call.
    EXPECT_EQ(GetWindowTextW(hwnd, buffer, 0), 0);
    EXPECT_EQ(buffer[0], title[0]) << "a zero-sized buffer is not written";
    EXPECT_EQ(GetWindowTextLengthW(hwnd), (int)title.size());

    // Read from another process's thread the stored title is returned directly.
    window_thread other({}, platform::process_create(L"other.exe", L""), L"Another Title");
    // "Another Title" is 13 characters, which fits in 40, so the whole title and its terminator
    // come back.
    EXPECT_EQ(GetWindowTextW(other.hwnd(), buffer, 40), 13);
    EXPECT_EQ(std::wstring(buffer), L"Another Title");
    EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST_F(WindowTest, FindAndEnumerateSeeTopLevelWindowsOfEveryProcessButNotMessageOnlyOnes)
{
    // The host process owns visible_elsewhere. message_only is parented to HWND_MESSAGE, which
    // makes it a message-only window.
    platform::process *host = platform::process_create(L"host.exe", L"");
    window_thread visible_elsewhere({}, host, L"Orvan Marla Series Async Audio");
    window_thread message_only({}, nullptr, L"Message Only", HWND_MESSAGE);

    // A lower-case title still matches, so title comparison ignores case.
    EXPECT_EQ(FindWindowW(nullptr, L"orvan marla series async audio"), visible_elsewhere.hwnd());
    EXPECT_EQ(FindWindowW(window_thread::class_name, L"Orvan Marla Series Async Audio"), visible_elsewhere.hwnd());
    EXPECT_EQ(FindWindowW(L"NoSuchClass", L"Orvan Marla Series Async Audio"), nullptr);
    // A message-only window is never found by title.
    EXPECT_EQ(FindWindowW(nullptr, L"Message Only"), nullptr);

    DWORD pid = 0;
    // The call returns the owning thread's id and writes the host's process id, which differs from
    // this test's own process.
    EXPECT_EQ(GetWindowThreadProcessId(visible_elsewhere.hwnd(), &pid), visible_elsewhere.thread_id());
    EXPECT_EQ(pid, host->id);
    EXPECT_NE(pid, GetCurrentProcessId());

    // The walk state travels to the callback through LPARAM. The callback returns FALSE once seen
    // reaches stop_after, which ends the enumeration.
    struct walk {
        std::vector<HWND> seen;
        size_t stop_after = 100;
    } w;
    auto callback = [](HWND hwnd, LPARAM l) -> BOOL {
        auto *state = reinterpret_cast<walk *>(l);
        state->seen.push_back(hwnd);
        return state->seen.size() < state->stop_after;
    };
    EXPECT_TRUE(EnumWindows(callback, (LPARAM)&w));
    // With the default stop_after of 100, the walk runs to the end and returns TRUE. The only
    // window seen is visible_elsewhere: the message-only window is skipped, and this thread has no
    // windows.
    EXPECT_EQ(w.seen, std::vector<HWND>{visible_elsewhere.hwnd()});

    window_thread second({}, host, L"Second");
    w = walk{};
    w.stop_after = 1;
    // With two top-level windows and stop_after 1, the callback returns FALSE after the first
    // window. EnumWindows then reports FALSE, having seen exactly one.
    EXPECT_FALSE(EnumWindows(callback, (LPARAM)&w));
    EXPECT_EQ(w.seen.size(), 1u);
    platform::process_dereference(host);
}

TEST_F(WindowTest, ShowAndForegroundReportThePreviousState)
{
    ASSERT_NE(register_plain(L"Show"), 0);
    HWND hwnd = create_plain(L"Show", L"");
    // ShowWindow returns whether the window was visible before the call. The first call sees a
    // hidden window, and both later calls see a visible one.
    EXPECT_FALSE(ShowWindow(hwnd, SW_SHOWNORMAL));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(ShowWindow(hwnd, SW_MINIMIZE));
    EXPECT_TRUE(IsIconic(hwnd));
    EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // A hidden window can still be made foreground. Destroying it clears the foreground, and its
    // dead handle cannot be set again.
    EXPECT_TRUE(SetForegroundWindow(hwnd));
    EXPECT_EQ(GetForegroundWindow(), hwnd);
    DestroyWindow(hwnd);
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_FALSE(SetForegroundWindow(hwnd));
}

TEST_F(WindowTest, RegisteredMessagesAreSharedByNameWithoutCase)
{
    const UINT a = RegisterWindowMessageW(L"{D0DD3551-B394-450b-A261-839C13B405C3}.NRC");
    const UINT b = RegisterWindowMessageW(L"{d0dd3551-b394-450B-A261-839C13B405C3}.nrc");
    const UINT c = RegisterWindowMessageW(L"{D0DD3551-B394-450b-A261-839C13B405C3}.NRA");
    // Registered message ids lie in 0xC000 through 0xFFFF. Names differing only in case share an
    // id, a different name gets another id, and an empty name is refused.
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    SetLastError(0);
    EXPECT_EQ(RegisterWindowMessageW(L""), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, PowerBroadcastReachesAHiddenTopLevelWindowOfAnotherProcessOnItsThread)
{
    platform::process *host = platform::process_create(L"host.exe", L"");
    // The handler answers WM_POWERBROADCAST with 0 and leaves every other message unanswered.
    auto answer = [](UINT msg, WPARAM, LPARAM, LRESULT *result) {
        *result = 0;
        return msg == WM_POWERBROADCAST;
    };
    window_thread driver_window(answer, host);
    // This message-only window in the same process must not receive the broadcast.
    window_thread message_only(answer, host, L"", HWND_MESSAGE);
    ASSERT_FALSE(IsWindowVisible(driver_window.hwnd()));

    // The expected 1 for each event matches the single hidden top-level window that receives it.
    EXPECT_EQ(platform::broadcast_power_event(PBT_APMSUSPEND), 1u);
    EXPECT_EQ(platform::broadcast_power_event(PBT_APMRESUMEAUTOMATIC), 1u);
    auto seen = driver_window.messages(WM_POWERBROADCAST);
    // The records are kept in arrival order and were made on the driver thread, so index 0 is the
    // suspend.
    ASSERT_EQ(seen.size(), 2u) << "the broadcast is sent: it has run when the call returns";
    EXPECT_EQ(seen[0].wparam, (WPARAM)PBT_APMSUSPEND);
    EXPECT_EQ(seen[1].wparam, (WPARAM)PBT_APMRESUMEAUTOMATIC);
    EXPECT_EQ(seen[0].thread_id, driver_window.thread_id());
    EXPECT_TRUE(message_only.messages(WM_POWERBROADCAST).empty());
    platform::process_dereference(host);
}

TEST_F(WindowTest, DeviceInterfaceChangesReachOnlyWindowsRegisteredForThatClass)
{
    window_thread panel;
    // panel and bystander never register for notifications. The bystander's empty record at the
    // end proves delivery is filtered.
    window_thread bystander;
    std::vector<std::wstring> names;
    std::vector<GUID> classes;
    std::mutex lock;
    // The handler runs on the recorder thread while the test thread reads names and classes, hence
    // the mutex. WM_DEVICECHANGE without a record pointer is ignored.
    window_thread recorder([&](UINT msg, WPARAM, LPARAM l, LRESULT *result) {
        if (msg != WM_DEVICECHANGE || l == 0) {
            return false;
        }
        auto *record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W *>(l);
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(record->dbcc_devicetype, (DWORD)DBT_DEVTYP_DEVICEINTERFACE);
        names.emplace_back(record->dbcc_name);
        classes.push_back(record->dbcc_classguid);
        *result = TRUE;
        return true;
    });

    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = audio_interface_class;
    // DEVICE_NOTIFY_WINDOW_HANDLE makes recipient.hwnd() the target of notifications for the
    // filter's class.
    HDEVNOTIFY handle = RegisterDeviceNotificationW(recorder.hwnd(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(handle, nullptr);

    // The link string must arrive unchanged as dbcc_name.
    const std::wstring link = L"\\\\?\\usb#vid_1234&pid_5678#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave_44100";
    platform::notify_device_interface_change(DBT_DEVICEARRIVAL, audio_interface_class, link);
    platform::notify_device_interface_change(DBT_DEVICEARRIVAL, other_interface_class, L"\\\\?\\other");
    // Delivery reaches the recorder thread asynchronously. The code flushes, waits for the first
    // message, then syncs before it reads what the handler stored.
    platform::device_notifications_flush();
    ASSERT_TRUE(recorder.wait_for_count(WM_DEVICECHANGE, 1));
    ASSERT_TRUE(recorder.sync());
    {
        std::lock_guard<std::mutex> guard(lock);
        // Only the audio link is present: the other-class arrival reached no window.
        EXPECT_EQ(names, std::vector<std::wstring>{link});
        EXPECT_EQ(classes[0], audio_interface_class);
    }
    auto seen = recorder.messages(WM_DEVICECHANGE);
    EXPECT_EQ(seen[0].wparam, (WPARAM)DBT_DEVICEARRIVAL);
    EXPECT_EQ(seen[0].thread_id, recorder.thread_id());
    EXPECT_TRUE(bystander.messages(WM_DEVICECHANGE).empty());

    EXPECT_TRUE(UnregisterDeviceNotification(handle));
    SetLastError(0);
    // A second unregister of the same handle fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(UnregisterDeviceNotification(handle));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    platform::notify_device_interface_change(DBT_DEVICEREMOVECOMPLETE, audio_interface_class, link);
    platform::device_notifications_flush();
    ASSERT_TRUE(recorder.sync());
    // After unregistering, the removal is not delivered, so the count stays at one.
    EXPECT_EQ(recorder.messages(WM_DEVICECHANGE).size(), 1u);
}

TEST_F(WindowTest, DeviceNotificationRejectsBadFiltersAndRecipients)
{
    ASSERT_NE(register_plain(L"Notify"), 0);
    HWND hwnd = create_plain(L"Notify", L"");
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    // A dbcc_size covering only the header is too small for an interface filter and gives
    // ERROR_INVALID_DATA. A null filter is refused as well.
    filter.dbcc_size = sizeof(DEV_BROADCAST_HDR);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    SetLastError(0);
    EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA);
    EXPECT_EQ(RegisterDeviceNotificationW(hwnd, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    filter.dbcc_size = sizeof(filter);
    SetLastError(0);
    // A value that names no window is refused with ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_EQ(RegisterDeviceNotificationW((HANDLE)(ULONG_PTR)0x4444, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    DestroyWindow(hwnd);
}

TEST_F(WindowTest, MessageBoxIsRecordedAndAnsweredWithoutBlocking)
{
    // With no answer set, MB_OK returns IDOK immediately. message_box_set_answer chooses what the
    // next box returns.
    EXPECT_EQ(MessageBoxW(nullptr, L"ASIO Streaming Drop-Out", L"Notification", MB_OK | MB_TOPMOST), IDOK);
    platform::message_box_set_answer(IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, L"Again?", nullptr, MB_YESNO), IDNO);
    auto history = platform::message_box_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].text, L"ASIO Streaming Drop-Out");
    EXPECT_EQ(history[0].caption, L"Notification");
    EXPECT_EQ(history[0].type, (UINT)(MB_OK | MB_TOPMOST));
    EXPECT_EQ(history[0].thread_id, GetCurrentThreadId());
    // A null caption is recorded as "Error", the Win32 default caption.
    EXPECT_EQ(history[1].caption, L"Error");
}

TEST_F(WindowTest, CharLowerConvertsStringsInPlaceAndSingleCharacters)
{
    WCHAR path[] = L"C:\\Program Files\\OVMLSAASO.DLL";
    // The string form lowers in place and returns its own argument.
    EXPECT_EQ(CharLowerW(path), path);
    EXPECT_STREQ(path, L"c:\\program files\\ovmlsaaso.dll");
    // A pointer value whose high bits are zero is treated as one character, and the lowered
    // character comes back in the result's low word.
    EXPECT_EQ((WCHAR)(ULONG_PTR)CharLowerW((LPWSTR)(ULONG_PTR)L'Q'), L'q');
}

} // namespace
