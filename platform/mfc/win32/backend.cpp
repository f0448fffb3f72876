// The Windows backend's pieces: windows are Windows' own, so a new one needs nothing recorded;
// the process is this one; a fault of the program ends it with a message; and window
// coordinates are mapped and redrawing switched by Windows itself.
#include "../mfc_internal.h"
#include <cstdlib>
#include <string>

namespace platform::mfc {

void window_created(HWND hwnd, const CREATESTRUCTW *cs) {}

// One program per process: any constant key will do.
const void *current_process()
{
    static const int self = 0;
    return &self;
}

std::wstring current_image_name()
{
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(path, length);
}

void program_fault(const char *rule, const char *text)
{
    const std::string message = std::string(rule) + ": " + text;
    FatalAppExitA(0, message.c_str());
    std::abort();
}

} // namespace platform::mfc

void CWnd::ScreenToClient(LPRECT lpRect) const
{
    ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<LPPOINT>(lpRect), 2);
}

void CWnd::SetRedraw(BOOL bRedraw) { ::SendMessageW(m_hWnd, WM_SETREDRAW, (WPARAM)bRedraw, 0); }
