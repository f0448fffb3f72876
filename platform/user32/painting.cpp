// Painting and layout of headless windows: paint and window device contexts, text and
// rectangle drawing (recorded), system colours and metrics, window rectangles, keyboard focus
// and the dialog-item helpers.
#include "controls.h"
#include <platform/machine_state.h>

using namespace platform;
using namespace platform::user32;

namespace {

// Layout data has its own mutex, apart from manager().lock. rects holds each window's rectangle as
// last set; focus holds one focus window per thread, so each thread has its own focus.
struct layout_state {
    std::mutex lock;
    std::map<HWND, RECT> rects;
    std::map<thread *, HWND> focus;
};

layout_state &layout()
{
    static layout_state instance;
    return instance;
}

// Empties both maps so no rectangle or focus outlives the machine it was made on.
void reset()
{
    std::lock_guard<std::mutex> guard(layout().lock);
    layout().rects.clear();
    layout().focus.clear();
}

// reset is given for both hook callbacks, so the maps are emptied at each point machine_hooks
// calls them.
machine_hooks g_hooks("user32 painting", reset, reset);

bool window_exists(HWND hwnd)
{
    // Sets ERROR_INVALID_WINDOW_HANDLE on failure so callers only return.
    if (!IsWindow(hwnd)) {
        set_error(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

} // namespace

namespace platform::user32 {

void geometry_set(HWND hwnd, const RECT &rect)
{
    std::lock_guard<std::mutex> guard(layout().lock);
    layout().rects[hwnd] = rect;
}

// A window never sized reads {0,0,0,0} and false; the API callers ignore the result, so such a
// window simply reports an empty rectangle.
bool geometry_get(HWND hwnd, RECT *rect)
{
    std::lock_guard<std::mutex> guard(layout().lock);
    auto it = layout().rects.find(hwnd);
    *rect = it == layout().rects.end() ? RECT{0, 0, 0, 0} : it->second;
    return it != layout().rects.end();
}

void geometry_forget(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(layout().lock);
    layout().rects.erase(hwnd);
}

void geometry_created(HWND hwnd, const CREATESTRUCTW *cs)
{
    if (cs == nullptr) {
        return;
    }
    // A CW_USEDEFAULT position becomes 0, a default or negative size 0: x=10, y=20,
    // cx=CW_USEDEFAULT, cy=50 gives {10,20,10,70}. With a null cs no entry is made.
    const LONG x = cs->x == CW_USEDEFAULT ? 0 : cs->x;
    const LONG y = cs->y == CW_USEDEFAULT ? 0 : cs->y;
    const LONG cx = cs->cx == CW_USEDEFAULT || cs->cx < 0 ? 0 : cs->cx;
    const LONG cy = cs->cy == CW_USEDEFAULT || cs->cy < 0 ? 0 : cs->cy;
    geometry_set(hwnd, RECT{x, y, x + cx, y + cy});
}

void focus_forget(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(layout().lock);
    // Every thread whose focus is hwnd keeps its slot, now null, so GetFocus returns null for it.
    for (auto &entry : layout().focus) {
        if (entry.second == hwnd) {
            entry.second = nullptr;
        }
    }
}

void notify_parent(HWND control, WORD code)
{
    HWND parent = GetParent(control);
    if (parent != nullptr) {
        // The control id goes in the low word, the notification code in the high word and the
        // control's handle in lParam; the send is synchronous, and a control with no parent
        // notifies no one.
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code), (LPARAM)control);
    }
}

} // namespace platform::user32

// Only a window of the calling thread takes the focus; the old focus window gets
// WM_KILLFOCUS, the new one WM_SETFOCUS. Returns the previous focus window.
extern "C" HWND WINAPI SetFocus(HWND hWnd)
{
    thread *self = current_thread();
    if (hWnd != nullptr) {
        if (!window_exists(hWnd)) {
            return nullptr;
        }
        if (GetWindowThreadProcessId(hWnd, nullptr) != self->id) {
            set_error(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    HWND previous;
    {
        std::lock_guard<std::mutex> guard(layout().lock);
        // operator[] creates a null slot the first time a thread sets its focus.
        HWND &slot = layout().focus[self];
        previous = slot;
        slot = hWnd;
    }
    // Setting the current focus again sends no messages.
    if (previous == hWnd) {
        return previous;
    }
    // The old focus may have been destroyed since; messages are sent only after the lock is
    // released, since handlers may call SetFocus or GetFocus.
    if (previous != nullptr && IsWindow(previous)) {
        SendMessageW(previous, WM_KILLFOCUS, (WPARAM)hWnd, 0);
    }
    if (hWnd != nullptr) {
        SendMessageW(hWnd, WM_SETFOCUS, (WPARAM)previous, 0);
    }
    return previous;
}

extern "C" HWND WINAPI GetFocus()
{
    HWND focus;
    {
        std::lock_guard<std::mutex> guard(layout().lock);
        auto it = layout().focus.find(current_thread());
        focus = it == layout().focus.end() ? nullptr : it->second;
    }
    // A focus window destroyed since it was set reads as null.
    return focus != nullptr && IsWindow(focus) ? focus : nullptr;
}

extern "C" BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
    if (lpRect == nullptr || !window_exists(hWnd)) {
        return FALSE;
    }
    RECT r;
    geometry_get(hWnd, &r);
    *lpRect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
    return TRUE;
}

extern "C" BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    if (lpRect == nullptr || !window_exists(hWnd)) {
        return FALSE;
    }
    geometry_get(hWnd, lpRect);
    return TRUE;
}

extern "C" BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint)
{
    if (!window_exists(hWnd)) {
        return FALSE;
    }
    // Negative sizes become 0; bRepaint is not used.
    geometry_set(hWnd, RECT{X, Y, X + std::max(nWidth, 0), Y + std::max(nHeight, 0)});
    return TRUE;
}

extern "C" BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags)
{
    if (!window_exists(hWnd)) {
        return FALSE;
    }
    RECT r;
    geometry_get(hWnd, &r);
    // hWndInsertAfter is not used. A move keeps the old size; a resize is measured from the left
    // and top just chosen; with both SWP_NOMOVE and SWP_NOSIZE the stored rectangle stays the
    // same.
    if ((uFlags & SWP_NOMOVE) == 0) {
        const LONG width = r.right - r.left;
        const LONG height = r.bottom - r.top;
        r = RECT{X, Y, X + width, Y + height};
    }
    if ((uFlags & SWP_NOSIZE) == 0) {
        r.right = r.left + std::max(cx, 0);
        r.bottom = r.top + std::max(cy, 0);
    }
    geometry_set(hWnd, r);
    // SWP_HIDEWINDOW wins when both show flags are given.
    if ((uFlags & SWP_HIDEWINDOW) != 0) {
        ShowWindow(hWnd, SW_HIDE);
    } else if ((uFlags & SWP_SHOWWINDOW) != 0) {
        ShowWindow(hWnd, SW_SHOWNA);
    }
    return TRUE;
}

// Nothing is shown, so nothing needs painting: the calls check the window and succeed.
extern "C" BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *lpRect, BOOL bErase)
{
    return hWnd == nullptr || window_exists(hWnd);
}

extern "C" BOOL WINAPI UpdateWindow(HWND hWnd) { return window_exists(hWnd); }

extern "C" BOOL WINAPI RedrawWindow(HWND hWnd, const RECT *lprcUpdate, HRGN hrgnUpdate, UINT flags)
{
    return hWnd == nullptr || window_exists(hWnd);
}

extern "C" HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint)
{
    // The PAINTSTRUCT is zeroed, gets a new DC and covers the whole client area; EndPaint destroys
    // that DC, so each BeginPaint needs one.
    if (lpPaint == nullptr || !window_exists(hWnd)) {
        return nullptr;
    }
    *lpPaint = PAINTSTRUCT{};
    lpPaint->hdc = dc_create(hWnd);
    GetClientRect(hWnd, &lpPaint->rcPaint);
    return lpPaint->hdc;
}

extern "C" BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT *lpPaint)
{
    // hWnd is not checked; only the DC in lpPaint counts.
    return lpPaint != nullptr && dc_destroy(lpPaint->hdc);
}

extern "C" HDC WINAPI GetDC(HWND hWnd)
{
    // A null window is allowed and gets a DC with no window.
    if (hWnd != nullptr && !window_exists(hWnd)) {
        return nullptr;
    }
    return dc_create(hWnd);
}

// hWnd is not used; the DC alone is destroyed.
extern "C" int WINAPI ReleaseDC(HWND hWnd, HDC hDC) { return dc_destroy(hDC) ? 1 : 0; }

// Records the text (or, with a negative count, the text up to its terminator) and returns the
// height it takes: one line of the font's height.
extern "C" int WINAPI DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format)
{
    if (lpchText == nullptr || lprc == nullptr || !dc_exists(hdc)) {
        set_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ui::drawing d;
    d.what = ui::drawing::kind::text;
    d.rect = *lprc;
    d.format = format;
    // A negative count takes the text up to its terminator; a count of 0 records empty text.
    d.text = cchText < 0 ? std::wstring(lpchText) : std::wstring(lpchText, (size_t)cchText);
    // The DC's current state is copied into the record before it is stored.
    dc_fill_state(hdc, &d);
    dc_record(hdc, d);
    // The format flags are only recorded, and lprc is not changed.
    return 16;
}

extern "C" int WINAPI FillRect(HDC hDC, const RECT *lprc, HBRUSH hbr)
{
    bool known = false;
    COLORREF color = brush_color(hbr, &known);
    // A brush brush_color does not know, valued 1 to 31, is read as a system colour index plus
    // one: (HBRUSH)(COLOR_WINDOW+1) fills with GetSysColor(COLOR_WINDOW).
    if (!known && (ULONG_PTR)hbr > 0 && (ULONG_PTR)hbr <= 31) {
        color = GetSysColor((int)(ULONG_PTR)hbr - 1); // a system colour index plus one
        known = true;
    }
    if (lprc == nullptr || !known || !dc_exists(hDC)) {
        set_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ui::drawing d;
    d.what = ui::drawing::kind::fill;
    d.rect = *lprc;
    dc_fill_state(hDC, &d);
    // Set after dc_fill_state so the brush's colour replaces the one copied from the DC.
    d.back_color = color;
    dc_record(hDC, d);
    return 1;
}

extern "C" BOOL WINAPI DrawFocusRect(HDC hDC, const RECT *lprc)
{
    // Fails without setting an error, unlike FillRect and DrawTextW.
    if (lprc == nullptr || !dc_exists(hDC)) {
        return FALSE;
    }
    ui::drawing d;
    d.what = ui::drawing::kind::focus_rect;
    d.rect = *lprc;
    dc_fill_state(hDC, &d);
    dc_record(hDC, d);
    return TRUE;
}

// Draws the icon at its own size (DrawIcon does not scale).
extern "C" BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon)
{
    int width = 0;
    int height = 0;
    if (!icon_size(hIcon, &width, &height) || !dc_exists(hDC)) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ui::drawing d;
    d.what = ui::drawing::kind::icon;
    d.icon = hIcon;
    d.rect = RECT{X, Y, X + width, Y + height};
    dc_fill_state(hDC, &d);
    dc_record(hDC, d);
    return TRUE;
}

// The default colours of the stand-in's one desktop theme.
extern "C" DWORD WINAPI GetSysColor(int nIndex)
{
    // Any index not listed returns 0, which is black.
    switch (nIndex) {
    case COLOR_WINDOW:
    case COLOR_HIGHLIGHTTEXT:
        return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
        return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT:
        return RGB(0, 120, 215);
    case COLOR_BTNFACE:
        return RGB(240, 240, 240);
    case COLOR_GRAYTEXT:
        return RGB(109, 109, 109);
    default:
        return 0;
    }
}

extern "C" HBRUSH WINAPI GetSysColorBrush(int nIndex) { return sys_color_brush(nIndex); }

extern "C" int WINAPI GetSystemMetrics(int nIndex)
{
    // A fixed 1920 by 1080 screen; any metric not listed is 0.
    switch (nIndex) {
    case SM_CXSCREEN:
        return 1920;
    case SM_CYSCREEN:
        return 1080;
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    default:
        return 0;
    }
}

extern "C" LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    // A missing item returns 0, the same as a handler answering 0.
    return item == nullptr ? 0 : SendMessageW(item, Msg, wParam, lParam);
}

extern "C" BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != nullptr && SetWindowTextW(item, lpString);
}

extern "C" UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    if (item == nullptr) {
        // A missing item still empties the buffer when there is room for the terminator.
        if (lpString != nullptr && cchMax > 0) {
            lpString[0] = L'\0';
        }
        return 0;
    }
    return (UINT)GetWindowTextW(item, lpString, cchMax);
}
