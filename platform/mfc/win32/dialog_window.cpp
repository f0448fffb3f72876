// The Windows backend's dialogs: the framework's template written out as an extended dialog
// template in memory and created by the dialog manager, so that the dialog has the dialog
// class (its background in the 3D face colour, WM_CLOSE as IDCANCEL), a client area of the
// template's size in units of its own font, and the dialog manager's keyboard navigation.
#include "../mfc_internal.h"
#include <cwchar>
#include <vector>

namespace {

// Builds the extended template (DLGTEMPLATEEX and its DLGITEMTEMPLATEEX records) in WORDs.
class template_writer {
public:
    void word(WORD value) { m_words.push_back(value); }
    void dword(DWORD value)
    {
        word(LOWORD(value));
        word(HIWORD(value));
    }
    void text(LPCWSTR value)
    {
        for (LPCWSTR p = value != nullptr ? value : L""; *p != L'\0'; ++p) {
            word((WORD)*p);
        }
        word(0);
    }
    // Each item starts on a DWORD boundary.
    void align() { m_words.resize((m_words.size() + 1) & ~(size_t)1); }
    const DLGTEMPLATE *get() const { return reinterpret_cast<const DLGTEMPLATE *>(m_words.data()); }

private:
    std::vector<WORD> m_words;
};

void write_template(template_writer &w, const AFX_DIALOG_TEMPLATE &t)
{
    // Shown by DoModal once WM_INITDIALOG is done.
    const DWORD style = (DWORD)t.style & ~(DWORD)(WS_VISIBLE | WS_CHILD);
    w.word(1);      // dlgVer
    w.word(0xFFFF); // signature of the extended template
    w.dword(0);     // helpID
    w.dword(t.exStyle);
    w.dword(style);
    w.word((WORD)t.itemCount);
    w.word((WORD)t.x);
    w.word((WORD)t.y);
    w.word((WORD)t.cx);
    w.word((WORD)t.cy);
    w.word(0); // no menu
    w.word(0); // the dialog class
    w.text(t.caption);
    if ((style & DS_SETFONT) != 0) {
        w.word(t.fontSize != 0 ? t.fontSize : 8);
        w.word(FW_NORMAL);
        w.word(MAKEWORD(FALSE, DEFAULT_CHARSET)); // italic, charset
        w.text(t.fontName != nullptr ? t.fontName : L"MS Shell Dlg");
    }
    for (UINT i = 0; i < t.itemCount; ++i) {
        const AFX_DLGITEM_TEMPLATE &item = t.items[i];
        w.align();
        w.dword(0); // helpID
        w.dword(item.exStyle);
        w.dword(item.style | WS_CHILD);
        w.word((WORD)item.x);
        w.word((WORD)item.y);
        w.word((WORD)item.cx);
        w.word((WORD)item.cy);
        w.dword(item.id);
        w.text(item.className);
        w.text(item.text);
        w.word(0); // no creation data
    }
}

// The dialog procedure: the dialog's object takes over the window at WM_INITDIALOG (lParam is
// the CDialog) by subclassing it, and handles that message; every later message reaches the
// object first, and what it leaves to the default reaches the dialog manager, which calls this
// procedure again and gets FALSE (not handled).
INT_PTR CALLBACK dialog_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_INITDIALOG || lParam == 0 || CWnd::FromHandlePermanent(hwnd) != nullptr) {
        return FALSE;
    }
    CDialog *dialog = reinterpret_cast<CDialog *>(lParam);
    if (!dialog->SubclassWindow(hwnd)) {
        return FALSE;
    }
    return AfxWndProc(hwnd, message, wParam, lParam);
}

} // namespace

// Creates the dialog window and its controls and sends WM_INITDIALOG. FALSE, with nothing
// left behind, when the window or one of its controls cannot be created.
BOOL CDialog::CreateDialogWindow(const AFX_DIALOG_TEMPLATE *pTemplate)
{
    template_writer w;
    write_template(w, *pTemplate);
    HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    HWND dialog = CreateDialogIndirectParamW(AfxGetInstanceHandle(), w.get(), owner, dialog_proc, (LPARAM)this);
    if (dialog != nullptr && m_hWnd != dialog) {
        ::DestroyWindow(dialog);
        return FALSE;
    }
    return dialog != nullptr;
}

// Keyboard input of the dialog and its controls goes to the dialog manager: Tab and the arrow
// keys move the focus, Enter and Escape become IDOK and IDCANCEL.
BOOL CDialog::PreTranslateMessage(MSG *pMsg)
{
    if (pMsg->message < WM_KEYFIRST || pMsg->message > WM_KEYLAST || m_hWnd == nullptr) {
        return FALSE;
    }
    return ::IsDialogMessageW(m_hWnd, pMsg);
}
