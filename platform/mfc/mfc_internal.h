// Internal to the dialog framework: the map from windows to their objects, the window being
// created on this thread, temporary wrapper objects, the message being handled, the signal
// that the set of shown dialogs changed, and what each of its two backends provides: the
// stand-in's headless windows (standin/) or Windows' own windows and dialogs (win32/).
#pragma once
#include <afxwin.h>
#include <string>

namespace platform::mfc {

// The permanent map: HWND -> the CWnd attached to it (any thread).
void map_attach(HWND hwnd, CWnd *wnd);
void map_detach(HWND hwnd, CWnd *wnd);
CWnd *map_find(HWND hwnd);

// The object that the next window created on this thread belongs to: AfxWndProc attaches it
// at that window's first message.
void hook_window_create(CWnd *wnd);
void unhook_window_create();

// Temporary objects of this thread (FromHandle); deleted when the thread's outermost message
// is done, when its modal loop ends, and when the thread ends.
CWnd *temporary_window(HWND hwnd);
CDC *temporary_dc(HDC hdc);
CFont *temporary_font(HFONT font);
void delete_temporaries();

// The message AfxWndProc is handling on this thread, for CWnd::Default.
struct handled_message {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
const handled_message &current_message();

// A window that is destroyed, or whose object goes, stops being its application's main window.
void forget_main_window(CWnd *wnd);

// Shown or destroyed dialogs: wakes those waiting for a window (ui_automation).
void ui_changed();
// Waits up to wait_ms for ui_changed; returns at once when it happened since generation.
unsigned long ui_generation();
void ui_wait(unsigned long generation, DWORD wait_ms);

// Forget every window and every running application (the stand-in's machine boot and
// shutdown).
void forget_all_windows();
void forget_running_applications();

// The registered string resource id, or null.
const AFX_STRING_RESOURCE *registered_string(UINT id);

// Backend: a window of the framework got its WM_NCCREATE.
void window_created(HWND hwnd, const CREATESTRUCTW *cs);
// Backend: the process the calling thread runs in, as a key, and its program's file name.
const void *current_process();
std::wstring current_image_name();
// Backend: stops the program at a fault of the program itself (a dialog without a control the
// program exchanges data with).
[[noreturn]] void program_fault(const char *rule, const char *text);

} // namespace platform::mfc
