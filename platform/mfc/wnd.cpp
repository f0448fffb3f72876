// CCmdTarget and CWnd: message-map dispatch, the window procedure that routes a window's
// messages to its object, attaching and subclassing, temporary objects, and the thin wrappers
// over the window functions.
#include "mfc_internal.h"
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>

using namespace platform;

namespace {

// Process-wide table from window handle to its permanent object, plus a change counter that
// ui_changed raises and ui_wait watches. One mutex guards both the table and the counter.
struct window_map {
    std::mutex lock;
    std::map<HWND, CWnd *> windows;
    std::condition_variable changed;
    unsigned long generation = 0;
};

window_map &windows()
{
    static window_map instance;
    return instance;
}

// Per-thread state. creating is the object that AfxWndProc binds to the next unmapped window it
// sees. depth counts nested AfxWndProc calls. current is the message Default replays. The three
// maps own wrapper objects for handles that have no permanent object.
struct thread_state {
    CWnd *creating = nullptr;
    ULONG depth = 0;
    mfc::handled_message current{};
    std::map<HWND, std::unique_ptr<CWnd>> temporary_windows;
    std::map<HDC, std::unique_ptr<CDC>> temporary_dcs;
    std::map<HFONT, std::unique_ptr<CFont>> temporary_fonts;

    ~thread_state() { clear(); }
    // Each wrapper lets go of its handle first, so it is destroyed holding no handle.
    void clear()
    {
        for (auto &entry : temporary_windows) {
            entry.second->m_hWnd = nullptr;
        }
        for (auto &entry : temporary_dcs) {
            entry.second->Detach();
        }
        for (auto &entry : temporary_fonts) {
            entry.second->Detach();
        }
        temporary_windows.clear();
        temporary_dcs.clear();
        temporary_fonts.clear();
    }
};

thread_state &state()
{
    static thread_local thread_state instance;
    return instance;
}

// Searches the derived map first, then each base map through pfnGetBaseMap, and stops a map at its
// entry whose pfn is null. Apart from WM_COMMAND, the first entry with the message wins.
// WM_COMMAND also needs the notification code in HIWORD(wParam) and the id within nID..nLastID.
// For example, an entry with code 0 and ids 100–105 matches wParam 0x00000067 (code 0, id 103).
const AFX_MSGMAP_ENTRY *find_entry(const AFX_MSGMAP *map, UINT message, WPARAM wParam)
{
    for (; map != nullptr; map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY *e = map->lpEntries; e != nullptr && e->pfn != nullptr; ++e) {
            if (e->nMessage != message) {
                continue;
            }
            if (message != WM_COMMAND) {
                return e;
            }
            const UINT id = LOWORD(wParam);
            if (e->nCode == HIWORD(wParam) && id >= e->nID && id <= e->nLastID) {
                return e;
            }
        }
    }
    return nullptr;
}

} // namespace

namespace platform::mfc {

// Empties the table without touching any object or window.
void forget_all_windows()
{
    std::lock_guard<std::mutex> guard(windows().lock);
    windows().windows.clear();
}

// Replaces any object already recorded for the handle.
void map_attach(HWND hwnd, CWnd *wnd)
{
    std::lock_guard<std::mutex> guard(windows().lock);
    windows().windows[hwnd] = wnd;
}

// Removes the entry only while it still names wnd, so an object that no longer owns the handle
// cannot unmap a newer owner.
void map_detach(HWND hwnd, CWnd *wnd)
{
    std::lock_guard<std::mutex> guard(windows().lock);
    auto it = windows().windows.find(hwnd);
    if (it != windows().windows.end() && it->second == wnd) {
        windows().windows.erase(it);
    }
}

CWnd *map_find(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(windows().lock);
    auto it = windows().windows.find(hwnd);
    return it == windows().windows.end() ? nullptr : it->second;
}

// Affects only the calling thread: the next AfxWndProc call there for an unmapped window adopts
// wnd.
void hook_window_create(CWnd *wnd) { state().creating = wnd; }
void unhook_window_create() { state().creating = nullptr; }

// There is one wrapper per handle per thread, reused until the thread's temporaries are cleared.
// operator[] inserts the empty slot that the first call fills.
CWnd *temporary_window(HWND hwnd)
{
    auto &slot = state().temporary_windows[hwnd];
    if (slot == nullptr) {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = hwnd;
    }
    return slot.get();
}

CDC *temporary_dc(HDC hdc)
{
    auto &slot = state().temporary_dcs[hdc];
    if (slot == nullptr) {
        slot = std::make_unique<CDC>();
        slot->Attach(hdc);
    }
    return slot.get();
}

CFont *temporary_font(HFONT font)
{
    auto &slot = state().temporary_fonts[font];
    if (slot == nullptr) {
        slot = std::make_unique<CFont>();
        slot->Attach(font);
    }
    return slot.get();
}

void delete_temporaries() { state().clear(); }

const handled_message &current_message() { return state().current; }

// The counter is raised under the lock and waiters are woken after the lock is released.
void ui_changed()
{
    {
        std::lock_guard<std::mutex> guard(windows().lock);
        windows().generation += 1;
    }
    windows().changed.notify_all();
}

unsigned long ui_generation()
{
    std::lock_guard<std::mutex> guard(windows().lock);
    return windows().generation;
}

// Returns once the counter differs from generation, or after wait_ms. The predicate also covers a
// change made between reading ui_generation and this call, and spurious wakeups.
void ui_wait(unsigned long generation, DWORD wait_ms)
{
    std::unique_lock<std::mutex> guard(windows().lock);
    windows().changed.wait_for(guard, std::chrono::milliseconds(wait_ms),
                               [generation] { return windows().generation != generation; });
}

} // namespace platform::mfc

// Routes every message of a mapped window to its object. An unmapped window is adopted if this
// thread has a creating object; otherwise it gets DefWindowProcW. The previous current message is
// saved and restored, so Default in a handler still replays its own message after nested sends.
// Temporary wrappers are freed only when the outermost call returns, so pointers from FromHandle
// stay valid through nested SendMessage calls.
LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd *wnd = mfc::map_find(hWnd);
    thread_state &ts = state();
    if (wnd == nullptr && ts.creating != nullptr) {
        wnd = ts.creating;
        ts.creating = nullptr;
        wnd->m_hWnd = hWnd;
        mfc::map_attach(hWnd, wnd);
    }
    if (wnd == nullptr) {
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
    if (message == WM_NCCREATE) {
        mfc::window_created(hWnd, (const CREATESTRUCTW *)lParam);
    }
    const mfc::handled_message saved = ts.current;
    ts.current = mfc::handled_message{hWnd, message, wParam, lParam};
    ts.depth += 1;
    LRESULT result = 0;
    try {
        result = wnd->WindowProc(message, wParam, lParam);
    } catch (const std::bad_alloc &) {
        // Memory that ran out in a handler fails that message alone, as the framework's window
        // procedure answers an exception a handler lets out: a window being created is not
        // created, the user is told, and the program goes on.
        result = message == WM_CREATE ? -1 : 0;
        ::MessageBoxW(hWnd, L"Out of memory.", nullptr, MB_OK | MB_ICONEXCLAMATION);
    }
    // WM_NCDESTROY is the last message. The object is unmapped and loses its handle and super
    // procedure before PostNcDestroy, and wnd is not used after that call.
    if (message == WM_NCDESTROY) {
        mfc::forget_main_window(wnd);
        mfc::map_detach(hWnd, wnd);
        wnd->m_hWnd = nullptr;
        wnd->m_pfnSuper = nullptr;
        wnd->PostNcDestroy();
    }
    ts.depth -= 1;
    ts.current = saved;
    if (ts.depth == 0) {
        ts.clear();
    }
    return result;
}

const AFX_MSGMAP *CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Root of every map chain: its only entry is the terminator, and its null pfnGetBaseMap ends
// find_entry's walk.
const AFX_MSGMAP *PASCAL CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
    ON_WM_DRAWITEM()
END_MESSAGE_MAP()

CWnd::CWnd() : m_hWnd(nullptr), m_pfnSuper(nullptr) {}

// An object that still owns its window lets it go: the window gets its previous procedure
// back, or the default one, and lives on until it is destroyed.
CWnd::~CWnd()
{
    // Acts only while the table still maps the handle to this object. A subclassed window gets its
    // earlier procedure back; otherwise the object just detaches, and the window lives on.
    mfc::forget_main_window(this);
    if (m_hWnd != nullptr && mfc::map_find(m_hWnd) == this) {
        if (m_pfnSuper != nullptr) {
            UnsubclassWindow();
        } else {
            Detach();
        }
    }
}

// Returns the permanent object, or else this thread's temporary wrapper, which is freed when the
// outermost AfxWndProc returns or delete_temporaries runs.
CWnd *PASCAL CWnd::FromHandle(HWND hWnd)
{
    if (hWnd == nullptr) {
        return nullptr;
    }
    CWnd *wnd = mfc::map_find(hWnd);
    return wnd != nullptr ? wnd : mfc::temporary_window(hWnd);
}

CWnd *PASCAL CWnd::FromHandlePermanent(HWND hWnd) { return hWnd == nullptr ? nullptr : mfc::map_find(hWnd); }

// Fails on a null handle, on an object that already has a window, or on a handle another object
// owns.
BOOL CWnd::Attach(HWND hWndNew)
{
    if (hWndNew == nullptr || m_hWnd != nullptr || mfc::map_find(hWndNew) != nullptr) {
        return FALSE;
    }
    m_hWnd = hWndNew;
    mfc::map_attach(hWndNew, this);
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND hwnd = m_hWnd;
    if (hwnd != nullptr) {
        mfc::map_detach(hwnd, this);
    }
    m_hWnd = nullptr;
    return hwnd;
}

// Attach runs before the procedure is swapped, so messages arriving through AfxWndProc already
// find this object. A zero previous procedure means the swap failed, and the attach is undone.
// When the window already ran AfxWndProc, m_pfnSuper stays null, so DefWindowProc does not call
// AfxWndProc again in a loop.
BOOL CWnd::SubclassWindow(HWND hWnd)
{
    if (!::IsWindow(hWnd) || !Attach(hWnd)) {
        return FALSE;
    }
    const LONG_PTR previous = SetWindowLongPtrW(hWnd, GWLP_WNDPROC, (LONG_PTR)AfxWndProc);
    if (previous == 0) {
        Detach();
        return FALSE;
    }
    if ((WNDPROC)previous != AfxWndProc) {
        m_pfnSuper = (WNDPROC)previous;
    }
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd *pParent)
{
    return pParent != nullptr && SubclassWindow(::GetDlgItem(pParent->m_hWnd, (int)nID));
}

HWND CWnd::UnsubclassWindow()
{
    if (m_hWnd != nullptr && m_pfnSuper != nullptr) {
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, (LONG_PTR)m_pfnSuper);
    }
    m_pfnSuper = nullptr;
    return Detach();
}

BOOL CWnd::DestroyWindow() { return m_hWnd != nullptr && ::DestroyWindow(m_hWnd); }

BOOL CWnd::SetWindowText(LPCWSTR lpszString) { return ::SetWindowTextW(m_hWnd, lpszString); }
int CWnd::GetWindowText(LPWSTR lpszStringBuf, int nMaxCount) const
{
    return ::GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount);
}
// The buffer holds length characters plus the terminator. ReleaseBuffer uses the count actually
// copied, which is smaller if the text shrank in between.
void CWnd::GetWindowText(CString &rString) const
{
    const int length = ::GetWindowTextLengthW(m_hWnd);
    LPWSTR buffer = rString.GetBuffer(length);
    const int copied = ::GetWindowTextW(m_hWnd, buffer, length + 1);
    rString.ReleaseBuffer(copied);
}
int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
BOOL CWnd::EnableWindow(BOOL bEnable) { return ::EnableWindow(m_hWnd, bEnable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }
DWORD CWnd::GetStyle() const { return (DWORD)GetWindowLongPtrW(m_hWnd, GWL_STYLE); }
DWORD CWnd::GetExStyle() const { return (DWORD)GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE); }
int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
CWnd *CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }
void CWnd::GetDlgItem(int nID, HWND *phWnd) const { *phWnd = ::GetDlgItem(m_hWnd, nID); }
void CWnd::SetDlgItemText(int nID, LPCWSTR lpszString) { ::SetDlgItemTextW(m_hWnd, nID, lpszString); }
// Returns 0 with an empty string when there is no such item.
int CWnd::GetDlgItemText(int nID, CString &rString) const
{
    rString.Empty();
    HWND item = ::GetDlgItem(m_hWnd, nID);
    if (item != nullptr) {
        FromHandle(item)->GetWindowText(rString);
    }
    return rString.GetLength();
}
CWnd *CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    return (HICON)SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, (LPARAM)hIcon);
}
HICON CWnd::GetIcon(BOOL bBigIcon) const { return (HICON)SendMessage(WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL, 0); }
CWnd *CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd *PASCAL CWnd::GetFocus() { return FromHandle(::GetFocus()); }
BOOL CWnd::SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const
{
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const
{
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}
UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer)
{
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
}
BOOL CWnd::KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }

void CWnd::Invalidate(BOOL bErase) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
BOOL CWnd::RedrawWindow(LPCRECT lpRectUpdate, HRGN prgnUpdate, UINT flags)
{
    return ::RedrawWindow(m_hWnd, lpRectUpdate, prgnUpdate, flags);
}
void CWnd::GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
void CWnd::GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }

CDC *CWnd::GetDC() { return CDC::FromHandle(::GetDC(m_hWnd)); }
// Detach hands the DC back and leaves the temporary wrapper without a handle.
int CWnd::ReleaseDC(CDC *pDC) { return pDC == nullptr ? 0 : ::ReleaseDC(m_hWnd, pDC->Detach()); }

int CWnd::MessageBox(LPCWSTR lpszText, LPCWSTR lpszCaption, UINT nType)
{
    return ::MessageBoxW(m_hWnd, lpszText, lpszCaption != nullptr ? lpszCaption : AfxGetAppName(), nType);
}

// Always TRUE: no failure from DoDataExchange is reported.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) {
        result = DefWindowProc(message, wParam, lParam);
    }
    return result;
}

// Each entry's pfn unpacks wParam and lParam for its handler. A found entry counts as handled, and
// its result is stored when pResult is given.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult)
{
    const AFX_MSGMAP_ENTRY *entry = find_entry(GetMessageMap(), message, wParam);
    if (entry == nullptr) {
        return FALSE;
    }
    const LRESULT result = entry->pfn(this, wParam, lParam);
    if (pResult != nullptr) {
        *pResult = result;
    }
    return TRUE;
}

// A subclassed window falls back to its earlier procedure, and any other window to DefWindowProcW.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_pfnSuper != nullptr) {
        return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    }
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) { return FALSE; }
BOOL CWnd::PreTranslateMessage(MSG *pMsg) { return FALSE; }
void CWnd::DoDataExchange(CDataExchange *pDX) {}
void CWnd::PostNcDestroy() {}

// Replays the message this thread is handling, so it is meaningful only inside a handler called
// from AfxWndProc.
LRESULT CWnd::Default()
{
    const mfc::handled_message &m = mfc::current_message();
    return DefWindowProc(m.message, m.wParam, m.lParam);
}

// These handlers pass the message on unchanged through Default, so an override that calls the base
// keeps the default behaviour.
int CWnd::OnCreate(LPCREATESTRUCT lpCreateStruct) { return (int)Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnTimer(UINT_PTR nIDEvent) { Default(); }
void CWnd::OnSysCommand(UINT nID, LPARAM lParam) { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return (HCURSOR)Default(); }
void CWnd::OnHScroll(UINT nSBCode, UINT nPos, CScrollBar *pScrollBar) { Default(); }
void CWnd::OnVScroll(UINT nSBCode, UINT nPos, CScrollBar *pScrollBar) { Default(); }
BOOL CWnd::OnDeviceChange(UINT nEventType, DWORD_PTR dwData) { return (BOOL)Default(); }

// Reflects the draw request to the control's permanent object. The parent's default runs unless
// that object's OnChildNotify returns TRUE; CWnd's own version never does.
void CWnd::OnDrawItem(int nIDCtl, LPDRAWITEMSTRUCT lpDrawItemStruct)
{
    if (lpDrawItemStruct != nullptr) {
        CWnd *control = FromHandlePermanent(lpDrawItemStruct->hwndItem);
        LRESULT result = 0;
        if (control != nullptr && control->OnChildNotify(WM_DRAWITEM, (WPARAM)nIDCtl, (LPARAM)lpDrawItemStruct, &result)) {
            return;
        }
    }
    Default();
}
