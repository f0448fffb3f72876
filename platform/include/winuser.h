// Win32 API: winuser. Window classes, windows, message queues, timers, registered messages,
// message boxes and device notifications. Windows are headless: nothing is drawn.
#pragma once
#include <windef.h>
#include <winerror.h>

#ifndef ERROR_CANNOT_FIND_WND_CLASS
// Each error code is defined only when winerror.h has not already supplied it, so the two headers
// can be included in either order without a redefinition.
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_WINDOW_OF_OTHER_THREAD
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif
#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif

// This procedure signature is shared by lpfnWndProc in both class structures, CallWindowProcW and
// DefWindowProcW, so a window procedure can hand a message it does not handle straight on to
// DefWindowProcW with the same four arguments.
typedef LRESULT(CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);
// SetTimer takes this as lpTimerFunc; its UINT_PTR argument has the type of the timer id that
// SetTimer takes and returns.
typedef VOID(CALLBACK *TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
// The LPARAM has the type of EnumWindows' lParam, so a caller can pass a pointer to its own state
// through to each call.
typedef BOOL(CALLBACK *WNDENUMPROC)(HWND, LPARAM);

// The cast through WORD keeps only the low 16 bits before widening to a pointer, so
// MAKEINTRESOURCEW(0x12345) yields the pointer value 0x2345 and every result has its upper bits
// clear.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
// Expands exactly like MAKEINTRESOURCEW, so a 16-bit atom can travel in a parameter typed as a
// class-name string.
#define MAKEINTATOM(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#ifdef UNICODE
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#else
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#endif
// Tests that nothing above bit 15 is set: 0xFFFF counts as a number and 0x10000 as a string
// pointer, which matches every value MAKEINTRESOURCEW or MAKEINTATOM can produce.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

// Resource types.
#define RT_ICON MAKEINTRESOURCE(3)
// Resource types are small numbers wrapped by MAKEINTRESOURCE, so each passes IS_INTRESOURCE.
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_RCDATA MAKEINTRESOURCE(10)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_MANIFEST MAKEINTRESOURCE(24)

// Unlike WNDCLASSW, this extended class description leads with cbSize and ends with hIconSm, and
// the size check below relies on this field order.
typedef struct tagWNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;
// With pointer-sized handles nothing is padded: cbSize and style fill 8 bytes, the procedure
// pointer 8, the two extra-byte counts 8, and the seven remaining handles and strings 56, giving
// 80; adding or reordering a field, or a 32-bit build, stops compilation here.
static_assert(sizeof(WNDCLASSEXW) == 80, "WNDCLASSEXW is 80 bytes on 64-bit Windows");

// This has the fields of WNDCLASSEXW without cbSize and hIconSm; with style alone before the
// procedure pointer, a 64-bit build pads 4 bytes after it, so its offsets are not simply those of
// the extended form shifted by one field.
typedef struct tagWNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
} WNDCLASSW, *PWNDCLASSW, *LPWNDCLASSW;

// One queued message, as GetMessageW and PeekMessageW fill it and TranslateMessage and
// DispatchMessageW read it; hwnd, message, wParam and lParam are the four values a WNDPROC
// receives.
typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

// These are the parameters of CreateWindowExW in another order: size and position come as cy, cx,
// y, x, the reverse of the call's X, Y, nWidth, nHeight, and the call's last argument lpParam
// comes first as lpCreateParams. style is a signed LONG while the call takes a DWORD, so a style
// with WS_POPUP set reads as negative here.
typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// Messages.
#define WM_NULL 0x0000
// Messages are compared by exact value, never as bit flags.
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_ACTIVATEAPP 0x001C
#define WM_SETCURSOR 0x0020
#define WM_GETMINMAXINFO 0x0024
#define WM_DRAWITEM 0x002B
#define WM_MEASUREITEM 0x002C
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_QUERYDRAGICON 0x0037
#define WM_NOTIFY 0x004E
#define WM_SETICON 0x0080
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
// WM_KEYFIRST and WM_KEYLAST bound the filter range of GetMessageW and PeekMessageW: 0x0100
// through 0x0109 covers the nine key and character messages named here plus 0x0108, which has no
// name.
#define WM_KEYFIRST 0x0100
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_DEADCHAR 0x0103
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
#define WM_SYSDEADCHAR 0x0107
#define WM_UNICHAR 0x0109
#define WM_KEYLAST 0x0109
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_HSCROLL 0x0114
#define WM_VSCROLL 0x0115
// WM_MOUSEFIRST and WM_MOUSELAST likewise give a filter range, 0x0200 to 0x020E, which also takes
// in the unnamed values between WM_RBUTTONUP and WM_MOUSEWHEEL and between WM_MOUSEWHEEL and
// WM_MOUSEHWHEEL.
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MOUSEWHEEL 0x020A
#define WM_MOUSEHWHEEL 0x020E
#define WM_MOUSELAST 0x020E
#define WM_POWERBROADCAST 0x0218
#define WM_DEVICECHANGE 0x0219
// Messages from WM_USER up to WM_APP are for a window class's own use and from WM_APP up for the
// application's, so neither collides with the system numbers above.
#define WM_USER 0x0400
#define WM_APP 0x8000

// WM_POWERBROADCAST events.
#define PBT_APMQUERYSUSPEND 0x0000
// The event arrives in wParam of WM_POWERBROADCAST; BROADCAST_QUERY_DENY is the LRESULT a window
// returns to refuse a PBT_APMQUERYSUSPEND.
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMECRITICAL 0x0006
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMPOWERSTATUSCHANGE 0x000A
#define PBT_APMRESUMEAUTOMATIC 0x0012
#define BROADCAST_QUERY_DENY 0x424D5144

// Window styles.
#define WS_OVERLAPPED 0x00000000L
// These bits of dwStyle are combined with |. WS_OVERLAPPED is zero, so a top-level window is
// overlapped only by carrying neither WS_POPUP nor WS_CHILD.
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
// WS_CAPTION is WS_BORDER | WS_DLGFRAME (0x00800000 | 0x00400000), so (style & WS_CAPTION) != 0 is
// true for either bit alone; compare the masked value == WS_CAPTION to require both.
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
// WS_GROUP shares 0x00020000 with WS_MINIMIZEBOX and WS_TABSTOP shares 0x00010000 with
// WS_MAXIMIZEBOX; the meaning of a set bit depends on whether the window is a child control or a
// captioned top-level window.
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
// Evaluates to 0x00CF0000: 0x00C00000 for the caption plus 0x00080000, 0x00040000, 0x00020000 and
// 0x00010000, with WS_OVERLAPPED adding nothing.
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
// Evaluates to 0x80880000.
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_APPWINDOW 0x00040000L

// Dialog styles.
#define DS_SETFONT 0x40L
// DS_SHELLFONT evaluates to 0x48, DS_SETFONT 0x40 with DS_FIXEDSYS 0x08.
#define DS_MODALFRAME 0x80L
#define DS_FIXEDSYS 0x0008L
#define DS_CENTER 0x0800L
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)

// Class styles.
#define CS_VREDRAW 0x0001
// Class styles go in the style field of the class structures, not in a window's dwStyle, so
// sharing low values with control styles causes no clash.
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_GLOBALCLASS 0x4000

// The cast gives the most negative int, -2147483648, a value no real position or size uses, so
// CreateWindowExW can tell it apart in X or nWidth.
#define CW_USEDEFAULT ((int)0x80000000)
// The cast through signed LONG_PTR sign-extends, so on 64-bit this handle is 0xFFFFFFFFFFFFFFFD;
// it is meant as the hWndParent of CreateWindowExW.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
// This is cast through unsigned ULONG_PTR, so unlike HWND_MESSAGE it stays 0xFFFF with no sign
// extension.
#define HWND_BROADCAST ((HWND)(ULONG_PTR)0xffff)

// These are flags for fuFlags of SendMessageTimeoutW, combined with |; SMTO_NORMAL is zero and so
// selects none of the others.
#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008
#define SMTO_ERRORONEXIT 0x0020

// ShowWindow commands.
#define SW_HIDE 0
// ShowWindow commands are ordinals, not bits, and several names share a value (SW_NORMAL and
// SW_SHOWNORMAL are 1, SW_MAXIMIZE and SW_SHOWMAXIMIZED are 3), so compare nCmdShow with ==.
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

// PeekMessage options.
#define PM_NOREMOVE 0x0000
// PM_NOREMOVE is zero, so PeekMessageW leaves the message queued unless PM_REMOVE is set;
// PM_NOYIELD can be added to either with |.
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// Window data indices.
#define GWLP_WNDPROC (-4)
// These indices are negative so they stay apart from the zero-or-greater byte offsets that reach a
// window's cbWndExtra space.
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
// GWL_STYLE and GWL_EXSTYLE hold 32-bit values, yet only the LongPtr getter and setter are
// declared, so these too go through GetWindowLongPtrW and SetWindowLongPtrW.
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)

// These bound SetTimer's uElapse in milliseconds, from 10 to 0x7FFFFFFF, which is 2147483647,
// about 24.8 days.
#define USER_TIMER_MINIMUM 0x0000000A
#define USER_TIMER_MAXIMUM 0x7FFFFFFF

// Message boxes.
#define MB_OK 0x00000000L
// The type word packs fields: the low four bits pick the buttons (0 to 5), the next bits the icon
// (0x10 to 0x40), and 0x1000 or 0x2000 the modality. MB_OK and MB_APPLMODAL are zero, so they are
// the defaults; MB_YESNO | MB_ICONQUESTION gives 0x24.
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_ICONHAND 0x00000010L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L
// These are the results of MessageBoxW, one for each button the MB_ button sets can show; zero
// matches none of them.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// Stock resources and colours.
#define IDC_ARROW MAKEINTRESOURCE(32512)
// IDC_ARROW and IDI_APPLICATION are both MAKEINTRESOURCE(32512); the function they are passed to,
// LoadCursorW or LoadIconW, decides which kind of resource the number names.
#define IDC_WAIT MAKEINTRESOURCE(32514)
#define IDI_APPLICATION MAKEINTRESOURCE(32512)
// These are indices into the system colour table, not colour values themselves.
#define COLOR_WINDOW 5
#define COLOR_BTNFACE 15

// Device notifications.
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
// In Flags of RegisterDeviceNotificationW, 0 or 1 says whether hRecipient is a window or a service
// handle, and DEVICE_NOTIFY_ALL_INTERFACE_CLASSES is a further bit added with |.
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

extern "C" {

// The ATOM returned by either register call can stand in for the class name through MAKEINTATOM.
ATOM WINAPI RegisterClassExW(const WNDCLASSEXW *lpwcx);
ATOM WINAPI RegisterClassW(const WNDCLASSW *lpWndClass);
BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx);

// X, Y, nWidth and nHeight accept CW_USEDEFAULT and hWndParent accepts HWND_MESSAGE; lpParam is
// what the window procedure finds as lpCreateParams in the CREATESTRUCTW of its creation messages.
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam);
BOOL WINAPI DestroyWindow(HWND hWnd);
BOOL WINAPI IsWindow(HWND hWnd);
BOOL WINAPI IsWindowVisible(HWND hWnd);
BOOL WINAPI IsIconic(HWND hWnd);
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
BOOL WINAPI SetForegroundWindow(HWND hWnd);
HWND WINAPI GetForegroundWindow();
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
BOOL WINAPI IsWindowEnabled(HWND hWnd);
HWND WINAPI GetParent(HWND hWnd);
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
int WINAPI GetDlgCtrlID(HWND hWnd);
LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
// nMaxCount counts WCHARs including the terminator, while GetWindowTextLengthW gives the length
// without it, so a buffer needs that length plus one.
int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
int WINAPI GetWindowTextLengthW(HWND hWnd);
BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString);
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
// DefWindowProcW is the fallback for each message a window procedure does not handle itself;
// CallWindowProcW instead forwards to a saved procedure, as after replacing GWLP_WNDPROC through
// SetWindowLongPtrW.
LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// The BOOL is zero on WM_QUIT, and in Win32 it can also be -1 on error, so a loop written as while
// (GetMessageW(...) > 0) stops on both.
BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL WINAPI WaitMessage();
// Each message usually goes through GetMessageW, then TranslateMessage, which derives character
// messages from key messages, then DispatchMessageW.
BOOL WINAPI TranslateMessage(const MSG *lpMsg);
LRESULT WINAPI DispatchMessageW(const MSG *lpMsg);
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                                   PDWORD_PTR lpdwResult);
// Posts WM_QUIT carrying nExitCode in its wParam, which ends a GetMessageW loop.
VOID WINAPI PostQuitMessage(int nExitCode);
BOOL WINAPI InSendMessage();

// With a window, nIDEvent names the timer and WM_TIMER carries it in wParam; KillTimer needs the
// same hWnd and id pair.
UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);

UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString);
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
LPWSTR WINAPI CharLowerW(LPWSTR lpsz);
LPWSTR WINAPI CharUpperW(LPWSTR lpsz);

// UnregisterDeviceNotification takes back the handle returned here.
HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);

} // extern "C"

#ifdef UNICODE
// Under UNICODE the generic names map to the W declarations above, and the structures get generic
// typedefs; MSG needs none because it has no character-set variant.
#define RegisterClassEx RegisterClassExW
#define RegisterClass RegisterClassW
#define UnregisterClass UnregisterClassW
#define GetClassInfoEx GetClassInfoExW
#define CreateWindowEx CreateWindowExW
#define GetWindowLongPtr GetWindowLongPtrW
#define SetWindowLongPtr SetWindowLongPtrW
#define GetWindowText GetWindowTextW
#define GetWindowTextLength GetWindowTextLengthW
#define SetWindowText SetWindowTextW
#define FindWindow FindWindowW
#define DefWindowProc DefWindowProcW
#define CallWindowProc CallWindowProcW
#define GetMessage GetMessageW
#define PeekMessage PeekMessageW
#define DispatchMessage DispatchMessageW
#define PostMessage PostMessageW
#define PostThreadMessage PostThreadMessageW
#define SendMessage SendMessageW
#define SendMessageTimeout SendMessageTimeoutW
#define RegisterWindowMessage RegisterWindowMessageW
#define MessageBox MessageBoxW
#define LoadCursor LoadCursorW
#define LoadIcon LoadIconW
#define CharLower CharLowerW
#define CharUpper CharUpperW
#define RegisterDeviceNotification RegisterDeviceNotificationW
typedef WNDCLASSEXW WNDCLASSEX;
typedef PWNDCLASSEXW PWNDCLASSEX;
typedef LPWNDCLASSEXW LPWNDCLASSEX;
typedef WNDCLASSW WNDCLASS;
typedef PWNDCLASSW PWNDCLASS;
typedef LPWNDCLASSW LPWNDCLASS;
typedef CREATESTRUCTW CREATESTRUCT;
typedef LPCREATESTRUCTW LPCREATESTRUCT;
#else
#define RegisterClassEx RegisterClassExA
#define RegisterClass RegisterClassA
#define UnregisterClass UnregisterClassA
#define GetClassInfoEx GetClassInfoExA
#define CreateWindowEx CreateWindowExA
#define GetWindowLongPtr GetWindowLongPtrA
#define SetWindowLongPtr SetWindowLongPtrA
#define GetWindowText GetWindowTextA
#define GetWindowTextLength GetWindowTextLengthA
#define SetWindowText SetWindowTextA
#define FindWindow FindWindowA
#define DefWindowProc DefWindowProcA
#define CallWindowProc CallWindowProcA
#define GetMessage GetMessageA
#define PeekMessage PeekMessageA
#define DispatchMessage DispatchMessageA
#define PostMessage PostMessageA
#define PostThreadMessage PostThreadMessageA
#define SendMessage SendMessageA
#define RegisterWindowMessage RegisterWindowMessageA
#define MessageBox MessageBoxA
#define LoadCursor LoadCursorA
#define LoadIcon LoadIconA
#define CharLower CharLowerA
#define CharUpper CharUpperA
#define RegisterDeviceNotification RegisterDeviceNotificationA
#endif

// Dialog controls, painting and keyboard focus (headless: painting is recorded, not shown).
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
// The casts through DWORD keep a 32-bit pair zero-extended in a 64-bit WPARAM, LPARAM or LRESULT:
// with MAKELONG putting l in the low word and h in the high, MAKELPARAM(1, 0xFFFF) is 0xFFFF0001,
// positive, not -65535.
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))
#define WM_GETICON 0x007F
#define WM_CTLCOLORLISTBOX 0x0134
#define WM_CTLCOLORSTATIC 0x0138

// SC_ codes arrive in wParam of WM_SYSCOMMAND; Win32 uses its low four bits internally, so compare
// (wParam & 0xFFF0) against them.
#define SC_CLOSE 0xF060
#define SC_MINIMIZE 0xF020
#define SC_RESTORE 0xF120

// In wParam of WM_SETICON and WM_GETICON, these choose which of a window's two icons is meant.
#define ICON_SMALL 0
#define ICON_BIG 1

// Scroll codes of WM_HSCROLL / WM_VSCROLL (a trackbar sends the TB_ names of the same values).
#define SB_LINEUP 0
// Each code has a vertical and a horizontal name with the same value (SB_LINEUP and SB_LINELEFT
// are both 0); which one applies follows from the message, WM_VSCROLL or WM_HSCROLL.
#define SB_LINELEFT 0
#define SB_LINEDOWN 1
#define SB_LINERIGHT 1
#define SB_PAGEUP 2
#define SB_PAGELEFT 2
#define SB_PAGEDOWN 3
#define SB_PAGERIGHT 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_LEFT 6
#define SB_BOTTOM 7
#define SB_RIGHT 7
#define SB_ENDSCROLL 8

// Button, static, list box and combo box styles.
#define BS_PUSHBUTTON 0x00000000L
// The button type is a number in the low four bits, not a set of flags: BS_GROUPBOX (7) &
// BS_CHECKBOX (2) is 2, so test (style & BS_TYPEMASK) == BS_CHECKBOX.
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_GROUPBOX 0x00000007L
#define BS_TYPEMASK 0x0000000FL
// Static alignment and kind are likewise a number in the low bits (SS_ICON 3 shares bits with
// SS_CENTER 1 and SS_RIGHT 2), while SS_SUNKEN is a separate bit.
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_BLACKFRAME 0x00000007L
#define SS_SUNKEN 0x00001000L
#define LBS_NOTIFY 0x0001L
#define LBS_SORT 0x0002L
#define LBS_NOREDRAW 0x0004L
#define LBS_MULTIPLESEL 0x0008L
#define LBS_OWNERDRAWFIXED 0x0010L
#define LBS_OWNERDRAWVARIABLE 0x0020L
#define LBS_HASSTRINGS 0x0040L
#define LBS_USETABSTOPS 0x0080L
#define LBS_NOINTEGRALHEIGHT 0x0100L
#define LBS_WANTKEYBOARDINPUT 0x0400L
#define LBS_DISABLENOSCROLL 0x1000L
// CBS_DROPDOWNLIST (3) equals CBS_SIMPLE | CBS_DROPDOWN, so read the combo box kind by comparing
// its low two bits with ==.
#define CBS_SIMPLE 0x0001L
#define CBS_DROPDOWN 0x0002L
#define CBS_DROPDOWNLIST 0x0003L
#define CBS_OWNERDRAWFIXED 0x0010L
#define CBS_AUTOHSCROLL 0x0040L
#define CBS_SORT 0x0100L
#define CBS_HASSTRINGS 0x0200L

// Button messages and notifications.
#define BM_GETCHECK 0x00F0
// BM_GETCHECK returns one of the BST_ values; BN_CLICKED, zero, arrives as the high word of
// WM_COMMAND's wParam, with the control id in the low word.
#define BM_SETCHECK 0x00F1
#define BM_CLICK 0x00F5
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BN_CLICKED 0
#define STM_SETICON 0x0170
#define STM_GETICON 0x0171

// List box messages, results and notifications.
#define LB_ADDSTRING 0x0180
// Results come back as LRESULT; LB_ERR and LB_ERRSPACE are negative, so they can never be mistaken
// for an item index, which counts from zero.
#define LB_INSERTSTRING 0x0181
#define LB_DELETESTRING 0x0182
#define LB_RESETCONTENT 0x0184
#define LB_SETCURSEL 0x0186
#define LB_GETCURSEL 0x0188
#define LB_GETTEXT 0x0189
#define LB_GETTEXTLEN 0x018A
#define LB_GETCOUNT 0x018B
#define LB_GETTOPINDEX 0x018E
#define LB_FINDSTRING 0x018F
#define LB_SETTOPINDEX 0x0197
#define LB_GETITEMRECT 0x0198
#define LB_GETITEMDATA 0x0199
#define LB_SETITEMDATA 0x019A
#define LB_SETCARETINDEX 0x019E
#define LB_GETCARETINDEX 0x019F
#define LB_SETITEMHEIGHT 0x01A0
#define LB_GETITEMHEIGHT 0x01A1
#define LB_FINDSTRINGEXACT 0x01A2
#define LB_OKAY 0
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)
// LBN_ERRSPACE is -2 but CBN_ERRSPACE is -1 despite the parallel names. Notification codes ride in
// the 16-bit high word of WM_COMMAND's wParam, where -2 reads as 0xFFFE, so compare them as a
// signed short.
#define LBN_ERRSPACE (-2)
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
#define LBN_SELCANCEL 3
#define LBN_SETFOCUS 4
#define LBN_KILLFOCUS 5

// Combo box messages, results and notifications.
#define CB_ADDSTRING 0x0143
// Combo box messages sit between 0x0143 and 0x0158, below the list box range; CB_ERR and
// CB_ERRSPACE equal LB_ERR and LB_ERRSPACE.
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
#define CB_FINDSTRING 0x014C
#define CB_SELECTSTRING 0x014D
#define CB_SETCURSEL 0x014E
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define CB_FINDSTRINGEXACT 0x0158
#define CB_OKAY 0
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)
#define CBN_ERRSPACE (-1)
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
#define CBN_SELENDOK 9
#define CBN_SELENDCANCEL 10

// Owner drawing.
#define ODT_MENU 1
// ODT_ values fill CtlType of the two structures below; ODA_ bits fill itemAction and ODS_ bits
// fill itemState.
#define ODT_LISTBOX 2
#define ODT_COMBOBOX 3
#define ODT_BUTTON 4
#define ODT_STATIC 5
#define ODA_DRAWENTIRE 0x0001
#define ODA_SELECT 0x0002
#define ODA_FOCUS 0x0004
#define ODS_SELECTED 0x0001
#define ODS_GRAYED 0x0002
#define ODS_DISABLED 0x0004
#define ODS_CHECKED 0x0008
#define ODS_FOCUS 0x0010

// WM_DRAWITEM carries this for an owner-drawn control; itemData is the value stored with
// LB_SETITEMDATA or CB_SETITEMDATA for that item, and rcItem is the area to draw into on hDC.
typedef struct tagDRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
} DRAWITEMSTRUCT, *PDRAWITEMSTRUCT, *LPDRAWITEMSTRUCT;

// WM_MEASUREITEM carries this; the handler writes itemHeight, and itemWidth where used, back into
// it.
typedef struct tagMEASUREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
} MEASUREITEMSTRUCT, *PMEASUREITEMSTRUCT, *LPMEASUREITEMSTRUCT;

// BeginPaint fills this and it is handed back to EndPaint; rcPaint is the area to redraw.
typedef struct tagPAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
} PAINTSTRUCT, *PPAINTSTRUCT, *LPPAINTSTRUCT;

// DrawTextW formats.
#define DT_TOP 0x00000000
// DT_TOP and DT_LEFT are zero and so are the defaults; in Win32, DT_VCENTER and DT_BOTTOM take
// effect only together with DT_SINGLELINE.
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_NOPREFIX 0x00000800
#define DT_END_ELLIPSIS 0x00008000

// RedrawWindow flags.
#define RDW_INVALIDATE 0x0001
#define RDW_ERASE 0x0004
#define RDW_ALLCHILDREN 0x0080
#define RDW_UPDATENOW 0x0100
#define RDW_FRAME 0x0400

// System colours (GetSysColor).
#define COLOR_WINDOWTEXT 8
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18

// GetSystemMetrics.
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50

// SetWindowPos.
#define SWP_NOSIZE 0x0001
// With SWP_NOSIZE the call ignores cx and cy, with SWP_NOMOVE it ignores X and Y, and with
// SWP_NOZORDER it ignores hWndInsertAfter.
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B

extern "C" {

// SetFocus returns the window that had the focus before, or null.
HWND WINAPI SetFocus(HWND hWnd);
HWND WINAPI GetFocus();
// GetClientRect measures the client area from (0,0), and GetWindowRect measures the whole window
// in screen coordinates.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *lpRect, BOOL bErase);
BOOL WINAPI UpdateWindow(HWND hWnd);
BOOL WINAPI RedrawWindow(HWND hWnd, const RECT *lprcUpdate, HRGN hrgnUpdate, UINT flags);
// BeginPaint and EndPaint pair up inside WM_PAINT; GetDC and ReleaseDC pair up outside it.
HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT *lpPaint);
HDC WINAPI GetDC(HWND hWnd);
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
// A cchText of -1 means lpchText ends at its terminator.
int WINAPI DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format);
int WINAPI FillRect(HDC hDC, const RECT *lprc, HBRUSH hbr);
BOOL WINAPI DrawFocusRect(HDC hDC, const RECT *lprc);
BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon);
DWORD WINAPI GetSysColor(int nIndex);
HBRUSH WINAPI GetSysColorBrush(int nIndex);
int WINAPI GetSystemMetrics(int nIndex);
// Finds the child with GetDlgItem's id, sends it the message and returns its LRESULT.
LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString);
UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax);
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

} // extern "C"

#ifdef UNICODE
#define DrawText DrawTextW
#define SendDlgItemMessage SendDlgItemMessageW
#define SetDlgItemText SetDlgItemTextW
#define GetDlgItemText GetDlgItemTextW
#define LoadString LoadStringW
#else
#define DrawText DrawTextA
#define SendDlgItemMessage SendDlgItemMessageA
#define SetDlgItemText SetDlgItemTextA
#define GetDlgItemText GetDlgItemTextA
#define LoadString LoadStringA
#endif
