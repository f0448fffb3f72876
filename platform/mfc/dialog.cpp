// CDialog: a modal dialog built from its template on the calling thread (the backend makes
// the window, its controls and font and sends WM_INITDIALOG), its modal message loop and
// EndDialog; and dialog data exchange.
#include "mfc_internal.h"
#include <cstdio>

using namespace platform;

// OK and Cancel commands reach the virtual OnOK and OnCancel; WM_INITDIALOG reaches OnInitDialog
// through HandleInitDialog.
BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
    ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
END_MESSAGE_MAP()

CDialog::CDialog()
    : m_nIDHelp(0), m_lpDialogTemplate(nullptr), m_pParentWnd(nullptr), m_bModalEnded(false), m_nModalResult(-1)
{
}

// The template id is kept in m_nIDHelp, which DoModal looks up when no template was set through
// InitModalIndirect.
CDialog::CDialog(UINT nIDTemplate, CWnd *pParentWnd)
    : m_nIDHelp(nIDTemplate), m_lpDialogTemplate(nullptr), m_pParentWnd(pParentWnd), m_bModalEnded(false),
      m_nModalResult(-1)
{
}

CDialog::~CDialog() = default;

BOOL CDialog::InitModalIndirect(const AFX_DIALOG_TEMPLATE *pTemplate, CWnd *pParentWnd)
{
    if (pTemplate == nullptr) {
        return FALSE;
    }
    m_lpDialogTemplate = pTemplate;
    m_pParentWnd = pParentWnd;
    return TRUE;
}

INT_PTR CDialog::DoModal()
{
    // A template set by InitModalIndirect takes precedence. The dialog fails with -1 when no
    // template is found or when it already has a window.
    const AFX_DIALOG_TEMPLATE *t = m_lpDialogTemplate != nullptr ? m_lpDialogTemplate : AfxFindDialogTemplate(m_nIDHelp);
    if (t == nullptr || m_hWnd != nullptr) {
        return -1;
    }
    HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    // Only a parent that was enabled is disabled, and only such a parent is re-enabled afterwards,
    // so an already disabled parent stays disabled.
    const bool disable_parent = parent != nullptr && ::IsWindowEnabled(parent);
    if (disable_parent) {
        ::EnableWindow(parent, FALSE);
    }
    m_bModalEnded = false;
    m_nModalResult = -1;
    // A handler run during creation, for example OnInitDialog calling EndDialog, can end the
    // dialog before it is shown; the loop is then skipped.
    if (CreateDialogWindow(t)) {
        if (!m_bModalEnded) {
            ::ShowWindow(m_hWnd, SW_SHOWNORMAL);
            ::SetForegroundWindow(m_hWnd);
            mfc::ui_changed();
            RunModalLoop();
        }
        if (m_hWnd != nullptr) {
            ::ShowWindow(m_hWnd, SW_HIDE);
        }
    } else {
        m_nModalResult = -1;
    }
    if (disable_parent) {
        ::EnableWindow(parent, TRUE);
        ::SetForegroundWindow(parent);
    }
    // The result comes from m_nModalResult, which EndDialog or a loop failure set; without either
    // it is -1.
    if (m_hWnd != nullptr) {
        DestroyWindow();
    }
    mfc::delete_temporaries();
    mfc::ui_changed();
    return m_nModalResult;
}

// Ends when EndDialog was called, when the dialog window was destroyed by one of its handlers,
// or at WM_QUIT, which is put back for the thread's outer loop.
void CDialog::RunModalLoop()
{
    MSG msg;
    // Both conditions are checked before each GetMessageW, so a handler's EndDialog or
    // DestroyWindow ends the loop after its message.
    while (!m_bModalEnded && m_hWnd != nullptr) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1) {
            m_nModalResult = -1;
            break;
        }
        if (got == 0) {
            // WM_QUIT is posted again with the same code so the thread's outer Run loop ends too.
            PostQuitMessage((int)msg.wParam);
            m_nModalResult = -1;
            break;
        }
        if (!PreTranslateMessage(&msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        mfc::delete_temporaries();
    }
}

// Only the result and a flag are set; the window is hidden and destroyed by DoModal after its loop
// sees the flag.
void CDialog::EndDialog(int nResult)
{
    m_nModalResult = nResult;
    m_bModalEnded = true;
    HWND hwnd = m_hWnd;
    if (hwnd != nullptr) {
        ::PostMessageW(hwnd, WM_NULL, 0, 0); // wakes the modal loop when called from elsewhere
    }
}

LRESULT CDialog::HandleInitDialog(WPARAM wParam, LPARAM lParam) { return OnInitDialog(); }

BOOL CDialog::OnInitDialog()
{
    // Controls are filled from the members here; OnOK reads them back and ends the dialog only
    // when UpdateData succeeds.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    if (UpdateData(TRUE)) {
        EndDialog(IDOK);
    }
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::GotoDlgCtrl(CWnd *pWndCtrl)
{
    if (pWndCtrl != nullptr) {
        ::SetFocus(pWndCtrl->m_hWnd);
    }
}

CDataExchange::CDataExchange(CWnd *pDlgWnd, BOOL bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd)
{
}

HWND CDataExchange::PrepareCtrl(int nIDC)
{
    // A missing control is reported through program_fault, and the null handle is returned if that
    // call comes back.
    HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
    if (control == nullptr) {
        char text[96];
        std::snprintf(text, sizeof(text), "data exchange with control %d, which the dialog does not have", nIDC);
        mfc::program_fault("DIALOG_CONTROL_NOT_FOUND", text);
    }
    return control;
}

void AFXAPI DDX_Control(CDataExchange *pDX, int nIDC, CWnd &rControl)
{
    // An object already attached to a window is skipped, so repeated UpdateData calls attach it
    // only once.
    if (rControl.m_hWnd != nullptr) {
        return;
    }
    HWND control = pDX->PrepareCtrl(nIDC);
    if (!rControl.SubclassWindow(control)) {
        char text[96];
        std::snprintf(text, sizeof(text), "control %d cannot be attached: it already has an object", nIDC);
        mfc::program_fault("DIALOG_CONTROL_SUBCLASS", text);
    }
}

void AFXAPI DDX_Text(CDataExchange *pDX, int nIDC, CString &value)
{
    HWND control = pDX->PrepareCtrl(nIDC);
    // Saving reads the control's text into value; loading writes value into the control.
    if (pDX->m_bSaveAndValidate) {
        CWnd::FromHandle(control)->GetWindowText(value);
    } else {
        ::SetWindowTextW(control, value);
    }
}
