// The standard controls of the dialog framework: thin objects over the Win32 control windows,
// each call one message to the control.
#pragma once
#include <afxwin.h>

class CStatic : public CWnd {
public:
    HICON SetIcon(HICON hIcon);
};

// GetCheck returns the BM_GETCHECK state (BST_UNCHECKED 0, BST_CHECKED 1, BST_INDETERMINATE 2),
// and SetCheck passes one of these as wParam.
class CButton : public CWnd {
public:
    int GetCheck() const { return (int)::SendMessageW(m_hWnd, BM_GETCHECK, 0, 0); }
    void SetCheck(int nCheck) { ::SendMessageW(m_hWnd, BM_SETCHECK, (WPARAM)nCheck, 0); }
};

// Indexes are zero-based, and failures come back as LB_ERR (-1) or, when memory runs out,
// LB_ERRSPACE.
class CListBox : public CWnd {
public:
    int GetCount() const { return (int)::SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0); }
    // LB_ERR when no item is selected in a single-selection list box.
    int GetCurSel() const { return (int)::SendMessageW(m_hWnd, LB_GETCURSEL, 0, 0); }
    // LB_ERR when nSelect is out of range (-1 clears the selection and returns LB_ERR too).
    int SetCurSel(int nSelect) { return (int)::SendMessageW(m_hWnd, LB_SETCURSEL, (WPARAM)nSelect, 0); }
    // Returns the new item's index; in an LBS_SORT list box the item goes to its sorted place, so
    // the index need not be GetCount() - 1.
    int AddString(LPCWSTR lpszItem) { return (int)::SendMessageW(m_hWnd, LB_ADDSTRING, 0, (LPARAM)lpszItem); }
    // nIndex -1 appends; the item is not sorted in, even with LBS_SORT.
    int InsertString(int nIndex, LPCWSTR lpszItem)
    {
        return (int)::SendMessageW(m_hWnd, LB_INSERTSTRING, (WPARAM)nIndex, (LPARAM)lpszItem);
    }
    // Returns the number of items left, or LB_ERR for a bad index.
    int DeleteString(UINT nIndex) { return (int)::SendMessageW(m_hWnd, LB_DELETESTRING, nIndex, 0); }
    void ResetContent() { ::SendMessageW(m_hWnd, LB_RESETCONTENT, 0, 0); }
    // The buffer must hold GetTextLen(nIndex) + 1 characters; returns the length without the
    // terminator.
    int GetText(int nIndex, LPWSTR lpszBuffer) const
    {
        return (int)::SendMessageW(m_hWnd, LB_GETTEXT, (WPARAM)nIndex, (LPARAM)lpszBuffer);
    }
    void GetText(int nIndex, CString &rString) const;
    int GetTextLen(int nIndex) const { return (int)::SendMessageW(m_hWnd, LB_GETTEXTLEN, (WPARAM)nIndex, 0); }
    // LB_ERR for a bad index, which cannot be told apart from stored item data of -1.
    DWORD_PTR GetItemData(int nIndex) const
    {
        return (DWORD_PTR)::SendMessageW(m_hWnd, LB_GETITEMDATA, (WPARAM)nIndex, 0);
    }
    int SetItemData(int nIndex, DWORD_PTR dwItemData)
    {
        return (int)::SendMessageW(m_hWnd, LB_SETITEMDATA, (WPARAM)nIndex, (LPARAM)dwItemData);
    }
    // Case-insensitive whole-string search that begins after nIndexStart and wraps to the top; -1
    // searches from the start. LB_ERR when nothing matches.
    int FindStringExact(int nIndexStart, LPCWSTR lpszFind) const
    {
        return (int)::SendMessageW(m_hWnd, LB_FINDSTRINGEXACT, (WPARAM)nIndexStart, (LPARAM)lpszFind);
    }
    int GetItemRect(int nIndex, LPRECT lpRect) const
    {
        return (int)::SendMessageW(m_hWnd, LB_GETITEMRECT, (WPARAM)nIndex, (LPARAM)lpRect);
    }
    int GetItemHeight(int nIndex) const { return (int)::SendMessageW(m_hWnd, LB_GETITEMHEIGHT, (WPARAM)nIndex, 0); }
    int GetTopIndex() const { return (int)::SendMessageW(m_hWnd, LB_GETTOPINDEX, 0, 0); }

    // Owner-drawn list boxes: called for each item the control paints.
    virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);
    // Receives the WM_DRAWITEM that the parent's OnDrawItem reflects to the control.
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) override;
};

// Same pattern as CListBox with CB_ messages; errors come back as CB_ERR.
class CComboBox : public CWnd {
public:
    int GetCount() const { return (int)::SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0); }
    int GetCurSel() const { return (int)::SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0); }
    // -1 clears the selection and returns CB_ERR, as an out-of-range index does.
    int SetCurSel(int nSelect) { return (int)::SendMessageW(m_hWnd, CB_SETCURSEL, (WPARAM)nSelect, 0); }
    int AddString(LPCWSTR lpszString) { return (int)::SendMessageW(m_hWnd, CB_ADDSTRING, 0, (LPARAM)lpszString); }
    int InsertString(int nIndex, LPCWSTR lpszString)
    {
        return (int)::SendMessageW(m_hWnd, CB_INSERTSTRING, (WPARAM)nIndex, (LPARAM)lpszString);
    }
    int DeleteString(UINT nIndex) { return (int)::SendMessageW(m_hWnd, CB_DELETESTRING, nIndex, 0); }
    void ResetContent() { ::SendMessageW(m_hWnd, CB_RESETCONTENT, 0, 0); }
    int GetLBText(int nIndex, LPWSTR lpszText) const
    {
        return (int)::SendMessageW(m_hWnd, CB_GETLBTEXT, (WPARAM)nIndex, (LPARAM)lpszText);
    }
    void GetLBText(int nIndex, CString &rString) const;
    int GetLBTextLen(int nIndex) const { return (int)::SendMessageW(m_hWnd, CB_GETLBTEXTLEN, (WPARAM)nIndex, 0); }
    DWORD_PTR GetItemData(int nIndex) const
    {
        return (DWORD_PTR)::SendMessageW(m_hWnd, CB_GETITEMDATA, (WPARAM)nIndex, 0);
    }
    int SetItemData(int nIndex, DWORD_PTR dwItemData)
    {
        return (int)::SendMessageW(m_hWnd, CB_SETITEMDATA, (WPARAM)nIndex, (LPARAM)dwItemData);
    }
    int FindStringExact(int nIndexStart, LPCWSTR lpszFind) const
    {
        return (int)::SendMessageW(m_hWnd, CB_FINDSTRINGEXACT, (WPARAM)nIndexStart, (LPARAM)lpszFind);
    }
    // Unlike FindStringExact, this matches items that begin with lpszString and selects the match;
    // it returns the match's index, or CB_ERR with the selection left unchanged.
    int SelectString(int nStartAfter, LPCWSTR lpszString)
    {
        return (int)::SendMessageW(m_hWnd, CB_SELECTSTRING, (WPARAM)nStartAfter, (LPARAM)lpszString);
    }

    virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) override;
};
