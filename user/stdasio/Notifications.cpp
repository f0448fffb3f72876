// OVSETTINGS signals: the named events shared with the standard control-panel program, the
// three registered messages sent to its window, and the start of that program.
#include "Notifications.h"
#include "Settings.h"
#include "OVASIOTrace.h"

// Serves two purposes: FindWindowW finds the panel's top-level window by this exact title, and the
// rate message is registered under the same string.
const WCHAR OvControlPanelTitle[] = L"Orvan Marla Series Audio Driver Control Panel";
const WCHAR OvStreamingEventName[] = L"{05D5034C-E589-4e7b-9F88-3A126D13A852}";
const WCHAR OvSpareEventName[] = L"{C1BB5B50-C78D-46cb-8E07-35FB822F84B0}";
// The presence and settings-changed events are created by createNotifyEvents: presence is
// manual-reset and settings-changed is auto-reset.
const WCHAR OvPresenceEventName[] = L"{A35E532A-CC18-4c77-93AF-EAC2AD42F99E}0";
const WCHAR OvSettingsChangedEventName[] = L"{A35E532A-CC18-4c77-93AF-EAC2AD42F99E}1";
const WCHAR OvStreamStateMessageName[] = L"{D0DD3551-B394-450b-A261-839C13B405C3}.NRC";
const WCHAR OvResetMessageName[] = L"{D0DD3551-B394-450b-A261-839C13B405C3}.NRA";

namespace {

// Read from the 64-bit registry view even in a 32-bit process, because getControlPanelPath opens
// it with KEY_WOW64_64KEY.
const WCHAR SetupKey[] = L"SOFTWARE\\Orvan\\Marla Series Setup";
const WCHAR ControlPanelValue[] = L"ControlPanel";
// The program path is read into 256 bytes of a Windows build: 128 characters.
const DWORD ControlPanelPathChars = 128;

// Nulling after the close lets the create functions test for null to decide whether to create, and
// makes a second close do nothing.
VOID CloseAndNull(HANDLE *handle)
{
    if (*handle != nullptr) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
}

// The three messages' numbers, registered when the module loads; a registered message keeps
// its number for the whole session the module lives in. 0 until registered: nothing is sent.
UINT g_RateMessage = 0;
UINT g_StreamStateMessage = 0;
UINT g_ResetMessage = 0;

// How long a message waits for the control panel: the host's start, createBuffers and Release
// and the notification thread send them, and a hung panel must not hold any of them.
const UINT ControlPanelSendTimeoutMs = 2000;

VOID SendToControlPanel(UINT message, WPARAM wParam)
{
    // A registration that failed leaves the number at 0, so nothing is sent for that message.
    if (message == 0) {
        return;
    }
    const HWND window = FindWindowW(nullptr, OvControlPanelTitle);
    if (window == nullptr) {
        return;
    }
    DWORD_PTR answer = 0;
    // SMTO_ABORTIFHUNG returns at once when the panel's thread is hung; otherwise the call waits
    // at most 2000 ms. The panel's answer is not used, and a failure is only traced.
    if (SendMessageTimeoutW(window, message, wParam, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, ControlPanelSendTimeoutMs,
                            &answer) == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_SETTINGS, "the control panel did not take message 0x%X: %u",
                    message, (unsigned)GetLastError());
    }
}

} // namespace

// Called once from DllMain at process attach. A failure leaves that message's number at 0, so
// sends of it are skipped.
VOID OvRegisterMessages()
{
    g_RateMessage = RegisterWindowMessageW(OvControlPanelTitle);
    g_StreamStateMessage = RegisterWindowMessageW(OvStreamStateMessageName);
    g_ResetMessage = RegisterWindowMessageW(OvResetMessageName);
    if (g_RateMessage == 0 || g_StreamStateMessage == 0 || g_ResetMessage == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SETTINGS, "RegisterWindowMessageW failed: %u",
                    (unsigned)GetLastError());
    }
}

OVSETTINGS::OVSETTINGS()
{
    clear();
}

OVSETTINGS::~OVSETTINGS()
{
    closeAll();
}

// Sets the five handles to null without closing them; the constructor calls it before any handle
// is open.
VOID OVSETTINGS::clear()
{
    m_streamingEvent = nullptr;
    m_spareEvent = nullptr;
    m_presenceEvent = nullptr;
    m_settingsChangedEvent = nullptr;
    m_notifyStopEvent = nullptr;
}

VOID OVSETTINGS::closeAll()
{
    CloseAndNull(&m_streamingEvent);
    CloseAndNull(&m_spareEvent);
    CloseAndNull(&m_presenceEvent);
    CloseAndNull(&m_settingsChangedEvent);
    CloseAndNull(&m_notifyStopEvent);
}

BOOL OVSETTINGS::createStateEvents()
{
    if (m_streamingEvent == nullptr) {
        // If another process already created the named event, CreateEventW opens it and ignores
        // FALSE, so the event keeps that process's current state.
        m_streamingEvent = CreateEventW(nullptr, TRUE, FALSE, OvStreamingEventName);
    }
    if (m_streamingEvent == nullptr) {
        return FALSE;
    }
    // The spare event is tried only once the streaming event exists; a handle that is already open
    // is kept, so repeated calls create nothing new.
    if (m_spareEvent == nullptr) {
        m_spareEvent = CreateEventW(nullptr, TRUE, FALSE, OvSpareEventName);
    }
    return m_spareEvent != nullptr;
}

BOOL OVSETTINGS::closeStateEvents()
{
    CloseAndNull(&m_streamingEvent);
    CloseAndNull(&m_spareEvent);
    return TRUE;
}

BOOL OVSETTINGS::setRunning(BOOL on)
{
    if (m_streamingEvent == nullptr) {
        return FALSE;
    }
    // FALSE until createStateEvents has succeeded. The event is manual-reset, so a set stays
    // visible to every waiter until the next reset.
    return on ? SetEvent(m_streamingEvent) : ResetEvent(m_streamingEvent);
}

// A second init on the same object finds the handles of the first still open; they are
// replaced, not leaked.
DWORD OVSETTINGS::createNotifyEvents(HANDLE triple[OV_NOTIFY_HANDLES])
{
    CloseAndNull(&m_presenceEvent);
    CloseAndNull(&m_settingsChangedEvent);
    CloseAndNull(&m_notifyStopEvent);
    DWORD result = OV_NOTIFY_EVENTS_OK;
    m_presenceEvent = CreateEventW(nullptr, TRUE, FALSE, OvPresenceEventName);
    if (m_presenceEvent == nullptr) {
        result = OV_NOTIFY_EVENTS_NO_PRESENCE;
    } else {
        // An event that already existed is opened with its old state, so it is cleared here to
        // start unset.
        ResetEvent(m_presenceEvent);
        m_settingsChangedEvent = CreateEventW(nullptr, FALSE, FALSE, OvSettingsChangedEventName);
        if (m_settingsChangedEvent == nullptr) {
            result = OV_NOTIFY_EVENTS_NO_SETTINGS_CHANGED;
        } else {
            ResetEvent(m_settingsChangedEvent);
            // Unnamed and auto-reset: private to this process and used only to stop the
            // notification waits.
            m_notifyStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (m_notifyStopEvent == nullptr) {
                result = OV_NOTIFY_EVENTS_NO_STOP;
            }
        }
    }
    // If any step fails, all three handles are closed and triple is left untouched; the result
    // names the event that failed.
    if (result != OV_NOTIFY_EVENTS_OK) {
        CloseAndNull(&m_presenceEvent);
        CloseAndNull(&m_settingsChangedEvent);
        CloseAndNull(&m_notifyStopEvent);
        return result;
    }
    if (triple != nullptr) {
        triple[OV_NOTIFY_PRESENCE] = m_presenceEvent;
        triple[OV_NOTIFY_SETTINGS_CHANGED] = m_settingsChangedEvent;
        triple[OV_NOTIFY_STOP] = m_notifyStopEvent;
    }
    return OV_NOTIFY_EVENTS_OK;
}

VOID OVSETTINGS::closeNotifyEvents(HANDLE triple[OV_NOTIFY_HANDLES])
{
    CloseAndNull(&m_presenceEvent);
    CloseAndNull(&m_settingsChangedEvent);
    CloseAndNull(&m_notifyStopEvent);
    if (triple != nullptr) {
        for (DWORD i = 0; i < OV_NOTIFY_HANDLES; i++) {
            triple[i] = nullptr;
        }
    }
}

// Opens the named auto-reset event again and puts it in the member and in triple's slot; null when
// CreateEventW fails.
HANDLE OVSETTINGS::reopenSettingsChanged(HANDLE triple[OV_NOTIFY_HANDLES])
{
    m_settingsChangedEvent = CreateEventW(nullptr, FALSE, FALSE, OvSettingsChangedEventName);
    if (triple != nullptr) {
        triple[OV_NOTIFY_SETTINGS_CHANGED] = m_settingsChangedEvent;
    }
    return m_settingsChangedEvent;
}

VOID OVSETTINGS::sendRateMessage(DWORD rate)
{
    SendToControlPanel(g_RateMessage, rate);
}

VOID OVSETTINGS::sendStreamStateMessage(WPARAM value)
{
    SendToControlPanel(g_StreamStateMessage, value);
}

VOID OVSETTINGS::sendResetMessage()
{
    SendToControlPanel(g_ResetMessage, 0);
}

BOOL OVSETTINGS::getControlPanelPath(LPWSTR buffer, DWORD *bytes)
{
    if (buffer == nullptr || bytes == nullptr) {
        return FALSE;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SetupKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return FALSE;
    }
    DWORD type = REG_NONE;
    // bytes holds the buffer's size on input and the bytes read on return. A value too long for
    // the buffer fails with ERROR_MORE_DATA, and REG_EXPAND_SZ is rejected by the type check.
    const LSTATUS status =
        RegQueryValueExW(key, ControlPanelValue, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ;
}

// The path is terminated after the characters read, whether or not the value carried its
// terminator, before it names a program.
BOOL OVSETTINGS::launchControlPanel()
{
    WCHAR path[ControlPanelPathChars + 1] = {};
    // The read is allowed 256 bytes into a 129-character buffer: a 128-character value without a
    // terminator gives bytes = 256, and the terminator lands in path[128].
    DWORD bytes = ControlPanelPathChars * sizeof(WCHAR);
    if (!getControlPanelPath(path, &bytes)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_SETTINGS, "no control panel registered");
        return FALSE;
    }
    path[bytes / sizeof(WCHAR)] = L'\0';
    if (path[0] == L'\0') {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_SETTINGS, "control panel path empty");
        return FALSE;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // The path is passed as the application name with no command line, so it is used exactly as
    // stored, with no search. Both process handles are closed at once, and the panel is not waited
    // for.
    if (CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr,
                       nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "CreateProcessW(%ls) failed: %u", path,
                    (unsigned)GetLastError());
    }
    return TRUE;
}
