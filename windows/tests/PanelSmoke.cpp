// The control-panel program's smoke test, in two steps with a screenshot between them.
// "panel": the registry as the installer leaves it (the program's path under the applet's
// setup key, the ASIO driver registered, no settings of the user yet), the program started from
// that path, its dialog found by its title, and the window's size, title and controls checked
// against the dialog's template; prints "panel window: x y width height" and "panel background:
// x y colour", a point of the dialog's background on the screen and the 3D face colour that the
// screenshot must show there.
// "panelclose": Escape pressed on the dialog's focused control, which the program's modal loop
// hands to the dialog manager (IsDialogMessageW) as IDCANCEL, and the program gone with exit
// code 0.
#include <windows.h>
#include <cstdio>
#include <cwchar>
#include <vector>
#include "SmokeCheck.h"
#include "SmokeTests.h"

namespace {

const WCHAR PanelTitle[] = L"Orvan Marla Series Async Audio";
const WCHAR SetupKey[] = L"SOFTWARE\\Orvan\\{08E5CF00-6FA5-4F62-AD3A-51A60F25EE79}";
const WCHAR SettingsKey[] = L"SOFTWARE\\Orvan\\{12A0DEBD-D683-43B5-BF51-9C131720841C}";
const DWORD WaitMs = 60000;
const DWORD PollMs = 100;

// The dialog's template in dialog units (client area 334 x 143; a control's x, y, width and
// height) and what each control shows on a machine without devices.
struct ControlCase {
    int id;
    LPCWSTR className;
    LPCWSTR text; // null: not compared
    RECT units; // left, top, width, height
    bool visible;
    bool enabled;
    bool fullHeight; // a drop-down list's window is only as high as its selection field
};

const ControlCase Controls[] = {
    {1000, L"ListBox", nullptr, {6, 6, 114, 84}, true, true, true},
    {1002, L"Button", L"Setting", {132, 6, 192, 84}, true, true, true},
    {1004, L"Static", L"Buffer Size:", {162, 18, 38, 8}, true, true, true},
    {1005, L"Static", L"----", {207, 18, 71, 8}, true, true, true},
    {1001, L"msctls_trackbar32", nullptr, {138, 30, 180, 15}, true, false, true},
    {1010, L"Static", L"Sampling Rate", {150, 54, 56, 8}, true, false, true},
    {1006, L"ComboBox", nullptr, {207, 52, 66, 66}, true, false, false},
    {1009, L"Static",
     L"Orvan Marla Series High Performance ASIO Driver\r\nVersion 4.1.0.65  built 05/24/2023\r\n"
     L"ASIO Technology by Steinberg Media Technologies GmbH\r\n",
     {132, 96, 192, 42}, true, true, true},
    {1016, L"Static", nullptr, {6, 96, 114, 42}, false, true, true},
};

HWND FindPanel(DWORD waitMs)
{
    const ULONGLONG deadline = GetTickCount64() + waitMs;
    for (;;) {
        HWND window = FindWindowW(L"#32770", PanelTitle);
        if ((window != nullptr && IsWindowVisible(window)) || GetTickCount64() >= deadline) {
            return window;
        }
        Sleep(PollMs);
    }
}

// The installation: the applet's setup key names the program, and the ASIO driver beside it is
// registered; the user has not run the panel yet.
bool PrepareRegistry(LPCWSTR folder, WCHAR (&program)[MAX_PATH])
{
    std::swprintf(program, MAX_PATH, L"%ls\\ovmlsaaudcp.exe", folder);
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, SetupKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                     nullptr, &key, nullptr);
    SMOKE_CHECK(status == ERROR_SUCCESS, "setup key: %ld", (long)status);
    if (status != ERROR_SUCCESS) {
        return false;
    }
    status = RegSetValueExW(key, L"ControlPanel", 0, REG_SZ, (const BYTE *)program,
                            (DWORD)((std::wcslen(program) + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    SMOKE_CHECK(status == ERROR_SUCCESS, "ControlPanel value: %ld", (long)status);
    RegDeleteTreeW(HKEY_CURRENT_USER, SettingsKey);

    WCHAR driver[MAX_PATH];
    std::swprintf(driver, MAX_PATH, L"%ls\\ovmlsaaso.dll", folder);
    HMODULE module = LoadLibraryW(driver);
    SMOKE_CHECK(module != nullptr, "LoadLibrary %ls: %lu", driver, GetLastError());
    if (module != nullptr) {
        const auto registerServer = (HRESULT(STDAPICALLTYPE *)())(void *)GetProcAddress(module, "DllRegisterServer");
        SMOKE_CHECK(registerServer != nullptr && SUCCEEDED(registerServer()), "the ASIO driver registers");
        FreeLibrary(module);
    }
    return status == ERROR_SUCCESS;
}

INT_PTR CALLBACK IgnoreMessages(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// A hidden dialog of this process with the panel's style and font: the dialog manager maps
// dialog units by a dialog's font, and MapDialogRect reads it only in the dialog's own process.
class CReferenceDialog {
public:
    CReferenceDialog() : m_hWnd(nullptr)
    {
        std::vector<WORD> t;
        const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME;
        t.push_back(LOWORD(style));
        t.push_back(HIWORD(style));
        t.insert(t.end(), {0, 0, 0, 0, 0, 10, 10, 0, 0, 0, 8}); // exStyle, no items, size, menu, class, title, points
        for (LPCWSTR p = L"MS Shell Dlg"; *p != L'\0'; ++p) {
            t.push_back((WORD)*p);
        }
        t.push_back(0);
        m_hWnd = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), (const DLGTEMPLATE *)t.data(), nullptr,
                                            IgnoreMessages, 0);
        SMOKE_CHECK(m_hWnd != nullptr, "a dialog of the panel's font: %lu", GetLastError());
    }
    ~CReferenceDialog()
    {
        if (m_hWnd != nullptr) {
            DestroyWindow(m_hWnd);
        }
    }
    CReferenceDialog(const CReferenceDialog &) = delete;
    CReferenceDialog &operator=(const CReferenceDialog &) = delete;

    // Dialog units to pixels as the dialog manager maps a template: position and size each on
    // its own (units holds left, top, width and height).
    RECT Map(const RECT &units) const
    {
        RECT rect = units;
        MapDialogRect(m_hWnd, &rect);
        return RECT{rect.left, rect.top, rect.left + rect.right, rect.top + rect.bottom};
    }

    // The width in pixels of the widest of the text's lines in the dialog font.
    LONG WidestLine(LPCWSTR text) const
    {
        HDC dc = GetDC(m_hWnd);
        const HGDIOBJ previous = SelectObject(dc, (HGDIOBJ)SendMessageW(m_hWnd, WM_GETFONT, 0, 0));
        LONG widest = 0;
        for (LPCWSTR line = text; *line != L'\0';) {
            const size_t length = std::wcscspn(line, L"\r\n");
            SIZE size = {};
            GetTextExtentPoint32W(dc, line, (int)length, &size);
            widest = size.cx > widest ? size.cx : widest;
            line += length;
            line += std::wcsspn(line, L"\r\n");
        }
        SelectObject(dc, previous);
        ReleaseDC(m_hWnd, dc);
        return widest;
    }

private:
    HWND m_hWnd;
};

void CheckControl(HWND dialog, const CReferenceDialog &units, const ControlCase &c)
{
    HWND control = GetDlgItem(dialog, c.id);
    SMOKE_CHECK(control != nullptr, "control %d exists", c.id);
    if (control == nullptr) {
        return;
    }
    WCHAR name[64] = {};
    GetClassNameW(control, name, 64);
    SMOKE_CHECK(_wcsicmp(name, c.className) == 0, "control %d is a %ls, not a %ls", c.id, name, c.className);
    if (c.text != nullptr) {
        WCHAR text[256] = {};
        GetWindowTextW(control, text, 256);
        SMOKE_CHECK(std::wcscmp(text, c.text) == 0, "control %d shows \"%ls\"", c.id, text);
        // A static's lines fit on its lines: none wraps, so none is cut off.
        RECT client;
        GetClientRect(control, &client);
        const LONG widest = units.WidestLine(c.text);
        SMOKE_CHECK(_wcsicmp(c.className, L"Static") != 0 || widest <= client.right,
                    "control %d's text is %ld pixels wide, the control %ld", c.id, widest, client.right);
    }
    SMOKE_CHECK((IsWindowVisible(control) != FALSE) == c.visible, "control %d visible: %d", c.id, c.visible);
    SMOKE_CHECK((IsWindowEnabled(control) != FALSE) == c.enabled, "control %d enabled: %d", c.id, c.enabled);
    // Where the template puts it, in the dialog's own units: nothing is cut off or moved.
    RECT actual;
    GetWindowRect(control, &actual);
    MapWindowPoints(nullptr, dialog, (LPPOINT)&actual, 2);
    const RECT expected = units.Map(c.units);
    SMOKE_CHECK(actual.left == expected.left && actual.top == expected.top && actual.right == expected.right &&
                    (!c.fullHeight || actual.bottom == expected.bottom),
                "control %d at (%ld,%ld)-(%ld,%ld), template (%ld,%ld)-(%ld,%ld)", c.id, actual.left, actual.top,
                actual.right, actual.bottom, expected.left, expected.top, expected.right, expected.bottom);
}

void CheckPanel(HWND dialog, DWORD processId)
{
    const CReferenceDialog units;
    DWORD owner = 0;
    const DWORD thread = GetWindowThreadProcessId(dialog, &owner);
    SMOKE_CHECK(owner == processId, "the dialog belongs to the started program");
    WCHAR title[64] = {};
    GetWindowTextW(dialog, title, 64);
    SMOKE_CHECK(std::wcscmp(title, PanelTitle) == 0, "title \"%ls\"", title);

    const LONG_PTR style = GetWindowLongPtrW(dialog, GWL_STYLE);
    const LONG_PTR wanted = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    SMOKE_CHECK((style & wanted) == wanted && (style & (WS_MAXIMIZEBOX | WS_THICKFRAME)) == 0, "style 0x%08lx",
                (unsigned long)style);
    SMOKE_CHECK((GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW) != 0, "a taskbar window");

    // The client area is the template's 334 x 143 dialog units.
    RECT client;
    GetClientRect(dialog, &client);
    const RECT expected = units.Map(RECT{0, 0, 334, 143});
    SMOKE_CHECK(client.right == expected.right && client.bottom == expected.bottom,
                "client area %ld x %ld, template %ld x %ld", client.right, client.bottom, expected.right,
                expected.bottom);

    for (const ControlCase &c : Controls) {
        CheckControl(dialog, units, c);
    }

    // A point of the dialog's background, between the list and the group box, and the colour
    // the screenshot must show there: the 3D face colour.
    const RECT gap = units.Map(RECT{121, 40, 10, 10});
    POINT point = {(gap.left + gap.right) / 2, (gap.top + gap.bottom) / 2};
    ClientToScreen(dialog, &point);
    const COLORREF face = GetSysColor(COLOR_3DFACE);
    std::printf("panel background: %ld %ld %02x%02x%02x\n", point.x, point.y, GetRValue(face), GetGValue(face),
                GetBValue(face));

    GUITHREADINFO gui = {};
    gui.cbSize = sizeof(gui);
    SMOKE_CHECK(GetGUIThreadInfo(thread, &gui) && gui.hwndFocus == GetDlgItem(dialog, 1000),
                "the device list, the first tab stop, has the focus");

    // The panel wrote the user's defaults into a settings key it created.
    DWORD index = 0;
    DWORD size = sizeof(index);
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, SettingsKey, L"buffer_size_index", RRF_RT_REG_DWORD,
                                        nullptr, &index, &size);
    SMOKE_CHECK(status == ERROR_SUCCESS && index == 7, "buffer_size_index %lu (%ld)", index, (long)status);
}

} // namespace

int RunPanelSmoke(LPCWSTR folder)
{
    WCHAR program[MAX_PATH];
    if (!PrepareRegistry(folder, program)) {
        return smoke::FailureCount();
    }
    SMOKE_CHECK(FindWindowW(L"#32770", PanelTitle) == nullptr, "no panel runs before the start");
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    const BOOL started = CreateProcessW(program, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
    SMOKE_CHECK(started, "CreateProcess %ls: %lu", program, GetLastError());
    if (!started) {
        return smoke::FailureCount();
    }
    HWND dialog = FindPanel(WaitMs);
    SMOKE_CHECK(dialog != nullptr, "the panel's window is shown within %lu ms", WaitMs);
    if (dialog != nullptr) {
        CheckPanel(dialog, info.dwProcessId);
        RECT window;
        GetWindowRect(dialog, &window);
        std::printf("panel window: %ld %ld %ld %ld\n", window.left, window.top, window.right - window.left,
                    window.bottom - window.top);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return smoke::FailureCount();
}

int RunPanelClose(LPCWSTR)
{
    HWND dialog = FindPanel(0);
    SMOKE_CHECK(dialog != nullptr, "the panel runs");
    if (dialog == nullptr) {
        return smoke::FailureCount();
    }
    DWORD processId = 0;
    const DWORD thread = GetWindowThreadProcessId(dialog, &processId);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    SMOKE_CHECK(process != nullptr, "OpenProcess: %lu", GetLastError());
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof(gui);
    SMOKE_CHECK(GetGUIThreadInfo(thread, &gui) && gui.hwndFocus != nullptr, "a control of the dialog has the focus");
    HWND target = gui.hwndFocus != nullptr ? gui.hwndFocus : dialog;
    const LPARAM escapeScan = (LPARAM)MapVirtualKeyW(VK_ESCAPE, MAPVK_VK_TO_VSC) << 16;
    SMOKE_CHECK(PostMessageW(target, WM_KEYDOWN, VK_ESCAPE, escapeScan | 1) &&
                    PostMessageW(target, WM_KEYUP, VK_ESCAPE, escapeScan | 1 | (LPARAM)(3u << 30)),
                "Escape pressed");
    if (process != nullptr) {
        SMOKE_CHECK(WaitForSingleObject(process, WaitMs) == WAIT_OBJECT_0, "the program ends");
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(process, &code);
        SMOKE_CHECK(code == 0, "exit code %lu", code);
        CloseHandle(process);
    }
    return smoke::FailureCount();
}
