// The stand-in backend's dialogs: the dialog window class with its default handling, a
// dialog built from its template on the headless window manager, and the keys a dialog takes
// for itself.
#include "../mfc_internal.h"
#include "../../user32/controls.h"
#include <cwchar>

using namespace platform;

namespace {

// The dialog window's extra bytes: its small and big icons and the font made from its template.
constexpr int small_icon_offset = 0;
constexpr int big_icon_offset = (int)sizeof(LONG_PTR);
constexpr int font_offset = 2 * (int)sizeof(LONG_PTR);

// Dialog units to pixels for the 8-point dialog font at 96 dots per inch: a dialog unit is a
// quarter of the font's average character width (6) across and an eighth of its height (13)
// down.
int dialog_x(short units) { return units * 6 / 4; }
int dialog_y(short units) { return units * 13 / 8; }

HWND first_tab_stop(HWND dialog, const AFX_DIALOG_TEMPLATE &t)
{
    for (UINT i = 0; i < t.itemCount; ++i) {
        HWND item = GetDlgItem(dialog, t.items[i].id);
        if (item != nullptr && (GetWindowLongPtrW(item, GWL_STYLE) & WS_TABSTOP) != 0 && IsWindowEnabled(item) &&
            IsWindowVisible(item)) {
            return item;
        }
    }
    return nullptr;
}

LPCWSTR dialog_class()
{
    static const wchar_t name[] = L"#32770";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = AfxWndProc;
    wc.cbWndExtra = 3 * (int)sizeof(LONG_PTR);
    wc.lpszClassName = name;
    const DWORD saved = GetLastError();
    if (RegisterClassExW(&wc) == 0) {
        SetLastError(saved); // the process has it already
    }
    return name;
}

// What a dialog does with the messages its object leaves to the default: the close box and
// WM_CLOSE become IDCANCEL (the dialog is not destroyed behind its modal loop), icons are kept,
// and the template's font is freed with the window.
LRESULT CALLBACK dialog_default_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            SendMessageW(hwnd, WM_CLOSE, 0, 0);
            return 0;
        case SC_MINIMIZE:
            ShowWindow(hwnd, SW_MINIMIZE);
            return 0;
        case SC_RESTORE:
            ShowWindow(hwnd, SW_RESTORE);
            return 0;
        default:
            return 0;
        }
    case WM_CLOSE:
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(hwnd, IDCANCEL));
        return 0;
    case WM_SETICON: {
        const int offset = wParam == ICON_BIG ? big_icon_offset : small_icon_offset;
        return SetWindowLongPtrW(hwnd, offset, lParam);
    }
    case WM_GETICON:
        return GetWindowLongPtrW(hwnd, wParam == ICON_BIG ? big_icon_offset : small_icon_offset);
    case WM_QUERYDRAGICON:
        return GetWindowLongPtrW(hwnd, big_icon_offset);
    case WM_NCDESTROY: {
        HGDIOBJ font = (HGDIOBJ)SetWindowLongPtrW(hwnd, font_offset, 0);
        if (font != nullptr) {
            DeleteObject(font);
        }
        user32::geometry_forget(hwnd);
        user32::focus_forget(hwnd);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

} // namespace

// Creates the dialog window and its controls and sends WM_INITDIALOG. FALSE, with nothing
// left behind, when the window or one of its controls cannot be created.
BOOL CDialog::CreateDialogWindow(const AFX_DIALOG_TEMPLATE *pTemplate)
{
    const AFX_DIALOG_TEMPLATE &t = *pTemplate;
    user32::register_control_classes(true, 0);
    HINSTANCE instance = AfxGetInstanceHandle();
    mfc::hook_window_create(this);
    HWND dialog = CreateWindowExW(t.exStyle, dialog_class(), t.caption, (DWORD)t.style & ~(DWORD)(WS_VISIBLE | WS_CHILD),
                                  dialog_x(t.x), dialog_y(t.y), dialog_x(t.cx), dialog_y(t.cy), nullptr, nullptr,
                                  instance, nullptr);
    mfc::unhook_window_create();
    if (dialog == nullptr) {
        return FALSE;
    }
    m_pfnSuper = dialog_default_proc;

    LOGFONTW lf{};
    lf.lfHeight = -(LONG)((t.fontSize != 0 ? t.fontSize : 8) * 96 / 72);
    lf.lfWeight = FW_NORMAL;
    std::wcsncpy(lf.lfFaceName, t.fontName != nullptr ? t.fontName : L"MS Shell Dlg", LF_FACESIZE - 1);
    HFONT font = CreateFontIndirectW(&lf);
    SetWindowLongPtrW(dialog, font_offset, (LONG_PTR)font);

    for (UINT i = 0; i < t.itemCount; ++i) {
        const AFX_DLGITEM_TEMPLATE &item = t.items[i];
        HWND control = CreateWindowExW(item.exStyle, item.className, item.text != nullptr ? item.text : L"",
                                       item.style | WS_CHILD, dialog_x(item.x), dialog_y(item.y), dialog_x(item.cx),
                                       dialog_y(item.cy), dialog, (HMENU)(UINT_PTR)item.id, instance, nullptr);
        if (control == nullptr) {
            ::DestroyWindow(dialog);
            return FALSE;
        }
        ::SendMessageW(control, WM_SETFONT, (WPARAM)font, FALSE);
    }

    HWND focus = first_tab_stop(dialog, t);
    if (::SendMessageW(dialog, WM_INITDIALOG, (WPARAM)focus, 0) != FALSE && focus != nullptr && !m_bModalEnded &&
        ::IsWindow(focus)) {
        ::SetFocus(focus);
    }
    return TRUE;
}

// The headless window manager has no dialog navigation: the dialog takes Escape and Enter of
// its windows itself.
BOOL CDialog::PreTranslateMessage(MSG *pMsg)
{
    if (pMsg->message != WM_KEYDOWN || (pMsg->wParam != VK_ESCAPE && pMsg->wParam != VK_RETURN)) {
        return FALSE;
    }
    if (pMsg->hwnd != m_hWnd && ::GetParent(pMsg->hwnd) != m_hWnd) {
        return FALSE;
    }
    const WORD id = pMsg->wParam == VK_ESCAPE ? IDCANCEL : IDOK;
    SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)::GetDlgItem(m_hWnd, id));
    return TRUE;
}

