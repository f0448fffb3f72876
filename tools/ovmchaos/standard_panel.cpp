// The standard stack's control-panel program as a stand-in: its process, its window, its
// writes to the shared settings key and its signal to the driver.
#include "standard_panel.h"
#include <atomic>
#include <chrono>
#include <thread>
#include <platform/pnp.h>
#include <platform/process.h>
#include <platform/thread.h>

namespace ovmchaos {

namespace {

// What the driver and the program agree on: the window title, the three message names, the
// settings key and the two named events.
constexpr const wchar_t *panel_title = L"Orvan Marla Series Audio Driver Control Panel";
// The rate message is registered under panel_title itself (see the constructor), so only these two
// need names of their own.
constexpr const wchar_t *state_message_name = L"{D0DD3551-B394-450b-A261-839C13B405C3}.NRC";
constexpr const wchar_t *reset_message_name = L"{D0DD3551-B394-450b-A261-839C13B405C3}.NRA";
constexpr const wchar_t *settings_key = L"SOFTWARE\\Orvan\\Marla Series ASIO";
constexpr const wchar_t *presence_event_name = L"{A35E532A-CC18-4c77-93AF-EAC2AD42F99E}0";
constexpr const wchar_t *settings_changed_event_name = L"{A35E532A-CC18-4c77-93AF-EAC2AD42F99E}1";
constexpr const wchar_t *window_class = L"OvmChaosStandardPanel";
// The standard kernel driver's service: the devices the standard stack lists.
constexpr const wchar_t *standard_service = L"OVMLSAU";
// Milliseconds the constructor waits for the window to come up, and close() waits for the
// program's threads to end.
constexpr uint32_t start_bound_ms = 10000;
constexpr uint32_t end_bound_ms = 10000;

// One program runs at a time (the panel actor's steps run one after the other).
std::atomic<uint32_t> g_rate_messages{0}, g_state_messages{0}, g_reset_messages{0};
// Atomic because panel_proc writes them on the program's thread while heard() and wait_reset()
// read them from the caller's thread.
std::atomic<WPARAM> g_last_rate{0}, g_last_state{0};
// Written only by the constructor, before the program's thread starts, so panel_proc reads them
// without a lock.
UINT g_rate_message = 0, g_state_message = 0, g_reset_message = 0;

// Each registered id is checked against 0 because RegisterWindowMessageW returns 0 on failure;
// without the check, a stray message 0 would be counted as the driver's.
LRESULT CALLBACK panel_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message != 0 && message == g_rate_message) {
        g_last_rate = wparam;
        ++g_rate_messages;
        return 0;
    }
    if (message != 0 && message == g_state_message) {
        g_last_state = wparam;
        ++g_state_messages;
        return 0;
    }
    if (message != 0 && message == g_reset_message) {
        ++g_reset_messages;
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

// The counters are globals shared by every instance, so each new program zeroes them. On a failed
// process or event the constructor returns without a thread and running() stays false.
standard_panel::standard_panel()
{
    g_rate_message = RegisterWindowMessageW(panel_title);
    g_state_message = RegisterWindowMessageW(state_message_name);
    g_reset_message = RegisterWindowMessageW(reset_message_name);
    g_rate_messages = g_state_messages = g_reset_messages = 0;
    m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_process = platform::process_create(L"ovmstdpanel.exe", L"ovmstdpanel.exe");
    if (m_process == nullptr || m_ready == nullptr) {
        return;
    }
    // The wait below ignores its result: running() reads m_window, which run() sets before it
    // signals m_ready.
    m_thread = platform::process_start_thread(m_process, [this] { run(); });
    if (m_thread != nullptr) {
        WaitForSingleObject(m_ready, start_bound_ms);
    }
}

standard_panel::~standard_panel()
{
    close();
    if (m_thread != nullptr) {
        platform::thread_dereference(m_thread);
    }
    if (m_process != nullptr) {
        platform::process_dereference(m_process);
    }
    if (m_ready != nullptr) {
        CloseHandle(m_ready);
    }
}

// Runs on the program's own thread; m_ready is set even when the window fails, so the constructor
// never waits out its whole bound for nothing.
void standard_panel::run()
{
    WNDCLASSW window_class_info = {};
    window_class_info.lpfnWndProc = panel_proc;
    window_class_info.hInstance = GetModuleHandleW(nullptr);
    window_class_info.lpszClassName = window_class;
    RegisterClassW(&window_class_info);
    const HWND window = CreateWindowExW(0, window_class, panel_title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                        nullptr, nullptr, window_class_info.hInstance, nullptr);
    m_window = window;
    SetEvent(m_ready);
    if (window != nullptr) {
        MSG message;
        // The loop ends on the quit that WM_DESTROY posts; the > 0 test also ends it when
        // GetMessageW returns -1.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    UnregisterClassW(window_class, window_class_info.hInstance);
}

// A second call returns true at once. WM_CLOSE reaches DefWindowProcW, which destroys the window,
// and WM_DESTROY then ends the loop.
bool standard_panel::close()
{
    if (m_closed || m_process == nullptr) {
        return true;
    }
    m_closed = true;
    if (m_window != nullptr) {
        PostMessageW(m_window, WM_CLOSE, 0, 0);
    }
    const bool ended = platform::process_wait_threads(m_process, end_bound_ms);
    // Terminated whether or not the threads ended in time; the return value only tells which
    // happened.
    platform::process_terminate(m_process, 0);
    m_window = nullptr;
    return ended;
}

bool standard_panel::driver_present()
{
    // Only SYNCHRONIZE is asked for, enough for the zero-timeout wait that polls the state without
    // blocking; no event of that name means no driver.
    const HANDLE presence = OpenEventW(SYNCHRONIZE, FALSE, presence_event_name);
    if (presence == nullptr) {
        return false;
    }
    const bool set = WaitForSingleObject(presence, 0) == WAIT_OBJECT_0;
    CloseHandle(presence);
    return set;
}

bool standard_panel::write(standard_setting what, uint32_t value, std::wstring *chosen)
{
    std::wstring device;
    if (what == standard_setting::device) {
        std::vector<std::wstring> present;
        platform::pnp_lock();
        for (const platform::device_node *node : platform::pnp_nodes()) {
            // Only started devices of the standard service that were not removed count, and the
            // list is copied under the lock.
            if (node->service == standard_service && node->started && !node->removed) {
                present.push_back(node->instance_id);
            }
        }
        platform::pnp_unlock();
        // With no device present, nothing is written, *chosen is left as it was, and the call
        // still counts as success.
        if (present.empty()) {
            return true;
        }
        // The value picks by remainder: value 5 with two devices present picks index 1.
        device = present[value % present.size()];
        if (chosen != nullptr) {
            *chosen = device;
        }
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, settings_key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | KEY_WOW64_64KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const DWORD number = value;
    LSTATUS written;
    if (what == standard_setting::device) {
        // The byte count includes the terminating null character.
        written = RegSetValueExW(key, L"selected", 0, REG_SZ, reinterpret_cast<const BYTE *>(device.c_str()),
                                 (DWORD)((device.size() + 1) * sizeof(WCHAR)));
    } else {
        written = RegSetValueExW(key, what == standard_setting::rate ? L"sampling_rate" : L"buffer_size,2", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE *>(&number), sizeof(number));
    }
    RegCloseKey(key);
    // The driver waits on the event while it is loaded; with none loaded there is nothing to
    // tell, and the next init reads the key.
    if (const HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, settings_changed_event_name)) {
        SetEvent(changed);
        CloseHandle(changed);
    }
    return written == ERROR_SUCCESS;
}

// Each counter is loaded on its own, so a message that arrives meanwhile can leave the fields out
// of step with one another.
standard_panel_heard standard_panel::heard() const
{
    standard_panel_heard out;
    out.rate_messages = g_rate_messages;
    out.state_messages = g_state_messages;
    out.reset_messages = g_reset_messages;
    out.last_rate = g_last_rate;
    out.last_state = g_last_state;
    return out;
}

// Polls every 10 ms for the count to pass count: with count 2, it returns true once the third
// reset request has arrived.
bool standard_panel::wait_reset(uint32_t count, uint32_t timeout_ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (g_reset_messages <= count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace ovmchaos
