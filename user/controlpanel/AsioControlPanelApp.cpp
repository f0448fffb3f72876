// The control-panel program's application object: common controls and COM, the single-
// instance check, the dialog, and the activation of a panel that runs already.
#include "AsioControlPanelApp.h"
#include "ControlPanelTrace.h"
#include <objbase.h>
#include <psapi.h>
#include <cwchar>
#include <new>
#include "AsioControlPanelDlg.h"
#include "ControlPanelResources.h"
#include "NamedObjects.h"

namespace {

// Title buffer size for the comparison with PANEL_WINDOW_TITLE. A longer title comes back
// truncated and does not match.
const DWORD TitleChars = 33;
const DWORD ImageNameChars = 261;
const DWORD AllControlClasses = 0xFF;

// The file-name part of an image path.
LPCWSTR FileNamePart(LPCWSTR path)
{
    // The last "\\" or "/" wins, and a path with neither is returned whole. For example,
    // "\\Device\\x\\panel.exe" gives "panel.exe".
    LPCWSTR name = path;
    for (LPCWSTR p = path; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/') {
            name = p + 1;
        }
    }
    return name;
}

} // namespace

BEGIN_MESSAGE_MAP(CAsioControlPanelApp, CWinApp)
END_MESSAGE_MAP()

CAsioControlPanelApp::CAsioControlPanelApp() : CWinApp(PANEL_APP_NAME) {}

CAsioControlPanelApp::~CAsioControlPanelApp() = default;

// InitInstance always returns FALSE, so MFC ends the program once the dialog has closed or a
// running panel has been activated.
BOOL CAsioControlPanelApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof(controls);
    controls.dwICC = AllControlClasses;
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();
    WPP_INIT_TRACING(PANEL_APP_NAME);

    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Without COM the dialog is never shown.
    if (FAILED(com)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "CoInitializeEx failed: 0x%08X", (unsigned)com);
        WPP_CLEANUP();
        return FALSE;
    }
    // Held until the process ends: it marks the one running panel.
    const HANDLE instance = CreateMutexW(nullptr, TRUE, OVM_PANEL_INSTANCE_MUTEX_NAME);
    // The mutex is created owned. ERROR_ALREADY_EXISTS, or a null handle, sends control to the
    // activation path instead.
    if (instance != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) {
        CAsioControlPanelDlg *dialog = nullptr;
        // A throwing new is caught so that the message box below can report it.
        try {
            dialog = new CAsioControlPanelDlg();
        } catch (const std::bad_alloc &) {
            dialog = nullptr;
        }
        if (dialog != nullptr) {
            m_pMainWnd = dialog;
            dialog->DoModal();
            // This is cleared before the delete so that the application never points at a
            // destroyed window.
            m_pMainWnd = nullptr;
            delete dialog;
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "no memory for the dialog");
            AfxMessageBox(L"Out of memory.", MB_OK | MB_ICONEXCLAMATION);
        }
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, "a panel runs already: it is brought to the front");
        // Enumeration ends at the first window for which the callback returns FALSE.
        EnumWindows(ActivateRunningPanel, 0);
    }
    // Tracing and COM are torn down on every path past CoInitializeEx.
    WPP_CLEANUP();
    CoUninitialize();
    return FALSE;
}

BOOL CALLBACK CAsioControlPanelApp::ActivateRunningPanel(HWND Window, LPARAM Param)
{
    UNREFERENCED_PARAMETER(Param);
    WCHAR title[TitleChars] = {};
    // A window qualifies only by its exact title and by having the same image file name as this
    // process.
    GetWindowTextW(Window, title, (int)TitleChars);
    if (std::wcscmp(title, PANEL_WINDOW_TITLE) != 0) {
        return TRUE;
    }
    DWORD processId = 0;
    GetWindowThreadProcessId(Window, &processId);
    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (process == nullptr) {
        // A process that cannot be opened is passed over.
        return TRUE;
    }
    WCHAR theirs[ImageNameChars] = {};
    WCHAR ours[ImageNameChars] = {};
    const DWORD theirLength = GetProcessImageFileNameW(process, theirs, ImageNameChars);
    CloseHandle(process);
    const DWORD ourLength = GetProcessImageFileNameW(GetCurrentProcess(), ours, ImageNameChars);
    // Only file names are compared, so a panel started from another folder still matches. A failed
    // read of either name skips the window.
    if (theirLength == 0 || ourLength == 0 || std::wcscmp(FileNamePart(theirs), FileNamePart(ours)) != 0) {
        return TRUE;
    }
    ShowWindow(Window, SW_SHOWNORMAL);
    SetForegroundWindow(Window);
    // FALSE stops EnumWindows after the first match.
    return FALSE;
}
