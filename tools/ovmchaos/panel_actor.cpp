// The control panel's own sessions: the asynchronous stack's program started apart from any
// host, and the standard stack's program.
#include "actors.h"
#include <windows.h>
#include <wingdi.h>
#include <chrono>
#include <optional>
#include <thread>
#include <algorithm>
#include <ControlPanelResources.h>
#include <RegUtil2.h>
#include <platform/clock.h>
#include <platform/ui_automation.h>
#include "chaos_log.h"
#include "watchdog.h"

namespace ovmchaos {

namespace {

namespace ui = platform::ui;

// A session starts the program, waits for its window, takes its clicks and closes it; each
// step is watched by itself (5 s), and its own waits for the program give up after ten seconds,
// so that the watchdog reports a step that hangs with every thread's stack first.
constexpr uint32_t program_wait_ms = 10000;
// How long the standard panel waits for the driver's reset request after its signal, and the
// host for its reset.
constexpr uint32_t reset_wait_ms = 2000;
constexpr const wchar_t *setup_key = L"SOFTWARE\\Orvan\\{08E5CF00-6FA5-4F62-AD3A-51A60F25EE79}";
// Set while a host holds the asynchronous ASIO driver.
constexpr const wchar_t *driver_in_use_event = L"Global\\{18ACAFF7-A601-4B99-A38D-A3B7A418AB30}";

std::string narrow(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text) {
        out += c > 0 && c < 128 ? (char)c : '?';
    }
    return out;
}

// The program's path, as the installer wrote it and the Control Panel applet reads it.
std::wstring program_path()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, setup_key, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return {};
    }
    WCHAR path[128] = {};
    DWORD type = 0, bytes = sizeof(path) - sizeof(WCHAR);
    const bool read = RegQueryValueExW(key, L"ControlPanel", nullptr, &type, reinterpret_cast<BYTE *>(path), &bytes) ==
                          ERROR_SUCCESS && type == REG_SZ;
    RegCloseKey(key);
    return read ? std::wstring(path) : std::wstring();
}

bool driver_held()
{
    const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, driver_in_use_event);
    if (event == nullptr) {
        return false;
    }
    const bool held = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    CloseHandle(event);
    return held;
}

// The dialog refills its lists after its own writes and after device arrivals; a user clicks
// once what it shows has stopped changing (or after ten seconds).
void settle(HWND panel)
{
    const auto snapshot = [panel] {
        std::wstring text;
        for (int id : {IDC_DEVICE_LIST, IDC_RATE_COMBO}) {
            for (const std::wstring &row : ui::list_items(panel, id)) {
                text += row + L"|";
            }
            text += std::to_wstring(ui::current_selection(panel, id)) + L"|";
        }
        text += ui::read_control(panel, IDC_BUFFER_TEXT).text +
                (ui::read_control(panel, IDC_BUFFER_SLIDER).enabled ? L"1" : L"0");
        return text;
    };
    std::wstring last = snapshot();
    int unchanged = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(program_wait_ms);
    while (unchanged < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::wstring now = snapshot();
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
    }
}

int bold_row(HWND panel)
{
    int bold = -1;
    for (const ui::drawn_item &item : ui::paint_list_box(panel, IDC_DEVICE_LIST, program_wait_ms)) {
        for (const ui::drawing &drawing : item.drawings) {
            if (drawing.what == ui::drawing::kind::text && drawing.font_weight >= FW_HEAVY) {
                bold = item.index;
            }
        }
    }
    return bold;
}

std::string stored_selected()
{
    CRegUtil2 settings;
    WCHAR selected[261] = {};
    if (settings.GetSelected(selected, 260) != REGUTIL_OK) {
        return "(unreadable)";
    }
    return narrow(selected);
}

const char *setting_name(standard_setting what)
{
    switch (what) {
    case standard_setting::buffer_frames: return "buffer size";
    case standard_setting::rate: return "rate";
    case standard_setting::device: return "device";
    }
    return "?";
}

} // namespace

void panel_actor::choose_device(uint32_t pick, uint32_t buffer_index, uint32_t rate_pick, uint32_t open_ms)
{
    chaos_log &log = chaos_log::get();
    const std::wstring path = program_path();
    if (path.empty()) {
        log.broke("%s: the setup key names no control-panel program", m_name.c_str());
        return;
    }
    // Each step the user takes is watched by itself (the program's waits give up only after
    // program_wait_ms, past the watchdog's bound); the user's own pauses are not.
    std::optional<call_guard> call;
    const auto step = [&](const char *what) { call.emplace(m_name, std::string("the program on its own: ") + what); };
    step("start it and wait for its window");
    const bool held_before = driver_held();
    std::wstring line = L"\"" + path + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
        log.broke("%s: the control-panel program did not start (error %u)", m_name.c_str(), (unsigned)GetLastError());
        return;
    }
    CloseHandle(started.hThread);
    // The program shows its window (or brings an open one to the front) or ends without one.
    HWND window = nullptr;
    for (uint32_t waited = 0; window == nullptr && waited < program_wait_ms; waited += 50) {
        window = ui::find_window_by_title(PANEL_WINDOW_TITLE, 50);
        if (window == nullptr && WaitForSingleObject(started.hProcess, 0) == WAIT_OBJECT_0) {
            window = ui::find_window_by_title(PANEL_WINDOW_TITLE, 0);
            break;
        }
    }
    DWORD owner = 0;
    if (window != nullptr) {
        GetWindowThreadProcessId(window, &owner);
    }
    // A panel already open (one a host's controlPanel started) is brought to the front by the
    // second start, which then ends by itself; the user goes on in the open one.
    const bool second = window != nullptr && owner != started.dwProcessId;
    const bool own_ended = (window == nullptr || second) &&
                           WaitForSingleObject(started.hProcess, program_wait_ms) == WAIT_OBJECT_0;
    CloseHandle(started.hProcess);
    if (window == nullptr) {
        if (!own_ended) {
            log.broke("%s: the control-panel program neither showed its window nor ended within %u ms",
                      m_name.c_str(), program_wait_ms);
        } else {
            log.note("%s: the control-panel program ended without a window", m_name.c_str());
        }
        return;
    }
    if (second && !own_ended) {
        log.broke("%s: a second start of the control-panel program did not end while the first was open",
                  m_name.c_str());
    }
    step("the dialog settles");
    settle(window);
    call.reset();
    Sleep(open_ms / 2);
    step("read the device list");
    const std::vector<std::wstring> rows = ui::list_items(window, IDC_DEVICE_LIST);
    const int before = ui::current_selection(window, IDC_DEVICE_LIST);
    const int bold_before = bold_row(window);
    int row = -1;
    bool chose = false;
    if (!rows.empty()) {
        const int n = (int)rows.size();
        // Another device than the one selected, when there is another.
        row = n == 1 || before < 0 ? (int)(pick % (uint32_t)n) : (before + 1 + (int)(pick % (uint32_t)(n - 1))) % n;
        step("choose a device");
        chose = ui::select_item(window, IDC_DEVICE_LIST, row, program_wait_ms);
        step("the dialog settles");
        settle(window);
    }
    // The slider is enabled only while the selection is the current device.
    bool moved = false;
    step("move the buffer-size slider");
    if (ui::read_control(window, IDC_BUFFER_SLIDER).enabled) {
        moved = ui::move_slider(window, IDC_BUFFER_SLIDER, (int)buffer_index, program_wait_ms);
        step("the dialog settles");
        settle(window);
    }
    // The rate list is enabled only for the current device with more than one rate; a rate the
    // device refuses while it streams brings the panel's message and the old rate back.
    int rate_row = -1;
    bool rate_taken = false;
    step("choose a rate");
    const std::vector<std::wstring> rates = ui::list_items(window, IDC_RATE_COMBO);
    if (ui::read_control(window, IDC_RATE_COMBO).enabled && !rates.empty()) {
        rate_row = (int)(rate_pick % (uint32_t)rates.size());
        rate_taken = ui::select_item(window, IDC_RATE_COMBO, rate_row, program_wait_ms);
        step("the dialog settles");
        settle(window);
    }
    const std::string rate_shown = narrow(rate_row >= 0 && (size_t)rate_row < rates.size() ? rates[(size_t)rate_row]
                                                                                           : std::wstring(L"none"));
    const int rate_now = ui::current_selection(window, IDC_RATE_COMBO);
    call.reset();
    Sleep(open_ms - open_ms / 2);
    step("read the dialog");
    const int after = ui::current_selection(window, IDC_DEVICE_LIST);
    const int bold_after = bold_row(window);
    const std::string group = narrow(ui::read_control(window, IDC_SETTING_GROUP).text);
    const std::string buffer = narrow(ui::read_control(window, IDC_BUFFER_TEXT).text);
    const std::string selected = stored_selected();
    const bool held_after = driver_held();
    HANDLE program = OpenProcess(SYNCHRONIZE, FALSE, owner);
    step("close its window");
    bool closed = ui::close_window(window, program_wait_ms);
    step("its window goes and the program ends");
    closed = closed && ui::wait_window_gone(window, program_wait_ms) &&
             (program == nullptr || WaitForSingleObject(program, program_wait_ms) == WAIT_OBJECT_0);
    call.reset();
    if (program != nullptr) {
        CloseHandle(program);
    }
    log.note("%s: the program on its own%s, a host %s the driver: %zu devices listed, row %d (bold %d) -> row %d "
             "%s (now %d, bold %d, \"%s\"), slider %s to %u (%s), rate %s %s (row now %d of %zu), stored device "
             "\"%s\"; closed %s",
             m_name.c_str(), second ? " (brought the open panel to the front)" : "",
             held_before ? (held_after ? "holds" : "let go of") : (held_after ? "took" : "does not hold"), rows.size(),
             before, bold_before, row, chose ? "clicked" : "not taken", after, bold_after, group.c_str(),
             moved ? "moved" : "disabled", buffer_index, buffer.c_str(), rate_shown.c_str(),
             rate_row < 0 ? "(list disabled)" : rate_taken ? "picked" : "not taken", rate_now, rates.size(),
             selected.c_str(), closed ? "yes" : "no");
    if (!closed) {
        log.broke("%s: the control-panel program did not end within %u ms after its window was closed", m_name.c_str(),
                  program_wait_ms);
    }
    if (chose || moved || rate_taken) {
        log.played("panel-device");
        log.played("actor:panel-programs");
    }
}

void panel_actor::standard_change(standard_setting what, uint32_t value)
{
    chaos_log &log = chaos_log::get();
    const std::shared_ptr<sim::asio_host> host = m_standard_host != nullptr ? m_standard_host->host() : nullptr;
    const bool streaming = host != nullptr && host->state() == sim::asio_host_state::running;
    const uint64_t resets = host != nullptr ? host->resets() : 0;
    const int64_t began = platform::clock_now();
    // The current buffer session's start: the driver asks for a reset once per buffer set, so a
    // request since then covers this change too.
    const std::vector<sim::asio_session_record> sessions_before =
        streaming ? host->sessions() : std::vector<sim::asio_session_record>{};
    const int64_t session_start = sessions_before.empty() ? began : sessions_before.back().time;
    // A new rate or buffer size for buffers that run at another one needs them again.
    const bool needs_reset = streaming && ((what == standard_setting::rate && (double)value != host->sample_rate()) ||
                                           (what == standard_setting::buffer_frames &&
                                            (int32_t)value != host->buffer_size()));
    std::wstring chosen;
    bool running = false, present = false, written = false, told = false, host_reset = false, closed = false;
    standard_panel_heard heard;
    {
        const std::string session = std::string("standard panel (") + setting_name(what) + "): ";
        std::optional<call_guard> call;
        call.emplace(m_name, session + "the program starts and shows its window");
        standard_panel panel;
        running = panel.running();
        if (running) {
            call.emplace(m_name, session + "write the setting and signal the driver");
            present = standard_panel::driver_present();
            written = panel.write(what, value, &chosen);
            // A loaded driver with a host's buffers tells the panel, then asks the host for a
            // reset (once in its life); without buffers it keeps the change for the next ones.
            call.emplace(m_name, session + "the driver's reset message, the host's reset");
            told = present && panel.wait_reset(0, reset_wait_ms);
            host_reset = told && streaming && host->wait_resets(resets + 1, reset_wait_ms);
            heard = panel.heard();
        }
        call.emplace(m_name, session + "the program closes");
        closed = panel.close();
    }
    if (!running) {
        log.broke("%s: the standard control panel's window did not come up", m_name.c_str());
        return;
    }
    const std::string shown = what == standard_setting::device
                                  ? (chosen.empty() ? std::string("none present") : narrow(chosen))
                                  : std::to_string(value);
    // A host whose reset failed gives up with the driver's reason.
    const std::string host_failure = host != nullptr && host->state() == sim::asio_host_state::failed
                                         ? "; the host failed: " + host->error()
                                         : std::string();
    log.note("%s: standard panel %s -> %s: written %s, a driver %s, the host %s; reset message %s, host reset %s; "
             "heard %u rate (last %u), %u stream-state (last %u), %u reset messages; closed %s%s",
             m_name.c_str(), setting_name(what), shown.c_str(), written ? "yes" : "no",
             present ? "is loaded" : "is not loaded", streaming ? "streams" : "does not stream", told ? "yes" : "no",
             host_reset ? "yes" : "no", heard.rate_messages, (unsigned)heard.last_rate, heard.state_messages,
             (unsigned)heard.last_state, heard.reset_messages, closed ? "yes" : "no", host_failure.c_str());
    if (!written) {
        log.broke("%s: the standard panel could not write the settings key", m_name.c_str());
    }
    // The change reached a driver when a loaded one answered the panel's signal.
    if (written && told) {
        log.played(std::string("panel-standard-") +
                   (what == standard_setting::buffer_frames ? "buffer" : what == standard_setting::rate ? "rate" : "device"));
        log.played("actor:panel-programs");
    }
    if (!closed) {
        log.broke("%s: the standard control panel did not end within its bound after its window was closed",
                  m_name.c_str());
    }
    // The host streamed buffers the change does not fit: the driver must have asked it for a
    // reset (in this buffer session, perhaps before the change), or the host failed with the
    // driver's reason. The same host still holding the driver, with no sleep meanwhile, is
    // judged; one stopped or killed meanwhile heard nothing it could answer.
    int64_t resumed = 0;
    const bool same_host = m_standard_host != nullptr && m_standard_host->host() == host;
    if (!needs_reset || !written || host_reset || !host_failure.empty() || !same_host ||
        host->state() != sim::asio_host_state::running || m_rig.powered_down(&resumed) || resumed >= session_start) {
        return;
    }
    const std::vector<sim::asio_callback_record> records = host->records();
    const bool asked = std::any_of(records.begin(), records.end(), [session_start](const sim::asio_callback_record &r) {
        return r.kind == sim::asio_callback_kind::asio_message && r.index == kAsioResetRequest && r.time >= session_start;
    });
    const std::vector<sim::asio_session_record> sessions_after = host->sessions();
    const bool new_session = !sessions_after.empty() && sessions_after.back().time > session_start;
    if (!asked && !new_session) {
        log.broke("%s: the standard panel changed the %s to %s under a host streaming %d frames at %.0f Hz, and the "
                  "host got no reset request and no error for it",
                  m_name.c_str(), setting_name(what), shown.c_str(), (int)host->buffer_size(), host->sample_rate());
    }
}

} // namespace ovmchaos
