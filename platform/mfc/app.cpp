// The application object and its entry: CWinThread and CWinApp, AfxWinMain, the AfxGet*
// accessors and AfxMessageBox. A program's CWinApp is a global object, constructed when its
// module is loaded; AfxWinMain binds it to the process it runs in.
#include "mfc_internal.h"
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

using namespace platform;

namespace {

// Tracks every CWinApp from construction to destruction, in construction order, and which
// application each process is running; every access in this file goes under the lock.
struct application_registry {
    std::mutex lock;
    std::vector<CWinApp *> constructed;
    // Filled by AfxWinMain for its process and emptied when AfxWinMain returns, when the
    // application is destroyed, or by forget_running_applications.
    std::map<const void *, CWinApp *> running; // by process (mfc::current_process)
};

application_registry &registry()
{
    // A function-local static is built on first use, so a global CWinApp constructed while its
    // module loads still finds a ready registry.
    static application_registry instance;
    return instance;
}

// "ovmfoo.exe" -> "ovmfoo"; the name under which an unnamed application shows its boxes.
std::wstring name_from_image(const std::wstring &image)
{
    // Both separators count, and only the last dot is cut: "C:\apps\tool.v2.exe" gives
    // "tool.v2.exe", then "tool.v2". A name without a dot stays whole.
    const size_t slash = image.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? image : image.substr(slash + 1);
    const size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

} // namespace

namespace platform::mfc {

// After this, AfxGetApp falls back to the most recently constructed application; the constructed
// list is kept.
void forget_running_applications()
{
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().running.clear();
}

// Every constructed application whose main window is wnd loses the pointer, so AfxGetMainWnd and
// AfxMessageBox stop returning it.
void forget_main_window(CWnd *wnd)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    for (CWinApp *app : registry().constructed) {
        if (app->m_pMainWnd == wnd) {
            app->m_pMainWnd = nullptr;
        }
    }
}

} // namespace platform::mfc

// Neither class handles messages of its own; each map only chains to its base's.
BEGIN_MESSAGE_MAP(CWinThread, CCmdTarget)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
END_MESSAGE_MAP()

CWinThread::CWinThread() : m_pMainWnd(nullptr), m_nThreadID(0), m_nExitCode(0) {}

BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::ExitInstance() { return m_nExitCode; }

// GetMessageW returns 0 at WM_QUIT and -1 on error. A message for a window with a permanent CWnd
// goes to PreTranslateMessage first; a nonzero return keeps it from being translated and
// dispatched. Temporaries are deleted after each message.
int CWinThread::Run()
{
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1) {
            m_nExitCode = -1;
            break;
        }
        CWnd *target = CWnd::FromHandlePermanent(msg.hwnd);
        if (target == nullptr || !target->PreTranslateMessage(&msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        mfc::delete_temporaries();
    }
    // Only the WM_QUIT exit takes its wParam, the PostQuitMessage code, as the exit code; an error
    // keeps -1. ExitInstance then returns the final code.
    if (got == 0) {
        m_nExitCode = (int)msg.wParam;
    }
    return ExitInstance();
}

// m_pszAppName points into m_strAppName. With no name given it stays null until AfxWinMain derives
// one. Registering here lets AfxGetApp find the object before AfxWinMain runs.
CWinApp::CWinApp(LPCWSTR lpszAppName)
    : m_pszAppName(nullptr), m_hInstance(nullptr), m_lpCmdLine(nullptr), m_nCmdShow(SW_SHOWNORMAL)
{
    if (lpszAppName != nullptr) {
        m_strAppName = lpszAppName;
        m_pszAppName = m_strAppName.c_str();
    }
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().constructed.push_back(this);
}

// Removing it from both lists keeps the accessors from returning the object after destruction.
CWinApp::~CWinApp()
{
    std::lock_guard<std::mutex> guard(registry().lock);
    std::erase(registry().constructed, this);
    std::erase_if(registry().running, [this](const auto &entry) { return entry.second == this; });
}

BOOL CWinApp::InitApplication() { return TRUE; }

BOOL CWinApp::InitInstance() { return TRUE; }

HICON CWinApp::LoadIcon(UINT nIDResource) const { return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(nIDResource)); }

HICON CWinApp::LoadStandardIcon(LPCWSTR lpszIconName) const { return ::LoadIconW(nullptr, lpszIconName); }

// The application AfxWinMain bound to the calling process comes first, then the last constructed
// one, else null.
CWinApp *AFXAPI AfxGetApp()
{
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = registry().running.find(mfc::current_process());
    if (it != registry().running.end()) {
        return it->second;
    }
    return registry().constructed.empty() ? nullptr : registry().constructed.back();
}

CWinThread *AFXAPI AfxGetThread() { return AfxGetApp(); }

CWnd *AFXAPI AfxGetMainWnd()
{
    CWinApp *app = AfxGetApp();
    return app != nullptr ? app->m_pMainWnd : nullptr;
}

HINSTANCE AFXAPI AfxGetInstanceHandle()
{
    CWinApp *app = AfxGetApp();
    // Before AfxWinMain stores an instance handle, the process's main module handle is used.
    return app != nullptr && app->m_hInstance != nullptr ? app->m_hInstance : GetModuleHandleW(nullptr);
}

HINSTANCE AFXAPI AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

LPCWSTR AFXAPI AfxGetAppName()
{
    CWinApp *app = AfxGetApp();
    return app != nullptr && app->m_pszAppName != nullptr ? app->m_pszAppName : L"";
}

void AFXAPI AfxEnableControlContainer() {}

// Returns -1 when no application exists. The last constructed application is bound to this process
// and receives the arguments. If InitApplication or InitInstance fails, any main window they
// created is destroyed and ExitInstance gives the code; otherwise Run does. The binding is dropped
// at the end.
int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow)
{
    CWinApp *app;
    const void *self = mfc::current_process();
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        if (registry().constructed.empty()) {
            return -1;
        }
        app = registry().constructed.back();
        registry().running[self] = app;
        // A constructor-given name wins; otherwise an image "C:\bin\pad.exe" names the application
        // "pad".
        if (app->m_pszAppName == nullptr) {
            app->m_strAppName = name_from_image(mfc::current_image_name());
            app->m_pszAppName = app->m_strAppName.c_str();
        }
    }
    app->m_hInstance = hInstance;
    app->m_lpCmdLine = lpCmdLine;
    app->m_nCmdShow = nCmdShow;
    app->m_nThreadID = GetCurrentThreadId();
    int code;
    if (!app->InitApplication() || !app->InitInstance()) {
        if (app->m_pMainWnd != nullptr && app->m_pMainWnd->m_hWnd != nullptr) {
            app->m_pMainWnd->DestroyWindow();
        }
        code = app->ExitInstance();
    } else {
        code = app->Run();
    }
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().running.erase(self);
    return code;
}

int AFXAPI AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT nIDHelp)
{
    CWnd *main = AfxGetMainWnd();
    // The box gets the main window as owner only while its handle is still a window, and the
    // application name as caption.
    HWND owner = main != nullptr && ::IsWindow(main->m_hWnd) ? main->m_hWnd : nullptr;
    return MessageBoxW(owner, lpszText, AfxGetAppName(), nType);
}

int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp)
{
    CString text;
    text.LoadString(nIDPrompt);
    // A help id of (UINT)-1 is replaced by the prompt's id.
    return AfxMessageBox(text, nType, nIDHelp == (UINT)-1 ? nIDPrompt : nIDHelp);
}
