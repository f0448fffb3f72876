// The panel tests' machine, devices, program start and settings helpers.
#include "PanelFixture.h"
#include <wingdi.h>
#include <ks.h>
#include <ksmedia.h>
#include <platform/pnp.h>
#include <platform/ui_automation.h>
#include <platform/window_station.h>
#include <algorithm>
#include <chrono>
#include <thread>
#include "AsioDeviceList.h"
#include "CmnRegUtil.h"
#include "ControlPanelResources.h"
#include "PanelTestSupport.h"
#include "RegUtil2.h"

namespace {

// The path is wrapped in quotes because it contains spaces; without them the command line would be
// split at the first space.
const WCHAR PanelCommandLine[] = L"\"C:\\Program Files\\Orvan\\ASIO\\ovmlsaaudcp.exe\"";

// Looks through the enabled audio-category interfaces for the one whose device object is pdo and
// returns its user-mode path, or an empty string if none matches.
std::wstring interface_path_of(DEVICE_OBJECT *pdo)
{
    for (const auto &entry : platform::pnp_interfaces(KSCATEGORY_AUDIO, true)) {
        if (entry.pdo == pdo) {
            return entry.user_path;
        }
    }
    return {};
}

// Returns a process handle the caller must close, or nullptr if the program did not start; the
// thread handle is closed at once because nothing waits on it.
HANDLE start_program()
{
    // CreateProcessW may write into its command-line buffer, so it gets this writable copy rather
    // than the constant array.
    std::wstring line = PanelCommandLine;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
}

} // namespace

// Each test gets a fresh simulated machine, with the driver installed for the USB audio class and
// subclass 1 hardware ID so that later attach calls find a driver.
void PanelTest::SetUp()
{
    m_machine = std::make_unique<sim::machine>();
    m_machine->install_driver(L"USB\\Class_01&SubClass_01", "ovmlsaau", L"OVMLSAAU");
}

void PanelTest::TearDown()
{
    // The panel is closed while the machine and its devices still exist.
    if (m_panel != nullptr) {
        close_panel();
    }
    if (m_process != nullptr) {
        CloseHandle(m_process);
        m_process = nullptr;
    }
    m_machine.reset();
    m_models.clear();
}

// Builds UAC2 descriptors from the serial and the optional product name. If the attach fails, pdo
// stays null and the device comes back with empty fields. Each model stays in m_models until
// TearDown.
PanelTest::attached_device PanelTest::attach(const char16_t *serial, sim::audio_device_options options,
                                             const char16_t *product)
{
    sim::uac2_options descriptors;
    descriptors.serial = serial;
    if (product != nullptr) {
        descriptors.product = product;
    }
    auto model = std::make_shared<sim::audio_device>(sim::build_uac2_device(descriptors), options);
    attached_device device;
    EXPECT_EQ(STATUS_SUCCESS, m_machine->attach(model, &device.pdo));
    m_models.push_back(model);
    if (device.pdo == nullptr) {
        return device;
    }
    platform::device_node *node = platform::pnp_node_of(device.pdo);
    EXPECT_NE(nullptr, node);
    if (node != nullptr) {
        device.instance_id = node->instance_id;
        device.description = node->description;
    }
    device.interface_path = interface_path_of(device.pdo);
    // Flushing delivers the arrival notifications now, so a running panel has already seen the
    // device when this returns.
    platform::device_notifications_flush();
    return device;
}

void PanelTest::detach(attached_device &device)
{
    // If the detach fails, the assertion returns early and pdo keeps its value.
    ASSERT_EQ(STATUS_SUCCESS, m_machine->detach(device.pdo));
    device.pdo = nullptr;
    platform::device_notifications_flush();
}

HWND PanelTest::start_panel()
{
    // m_process is kept even when no window is found, so TearDown still closes the handle.
    m_process = start_program();
    if (m_process == nullptr) {
        return nullptr;
    }
    m_panel = platform::ui::find_window_by_title(PANEL_WINDOW_TITLE);
    if (m_panel != nullptr) {
        settle();
    }
    return m_panel;
}

void PanelTest::settle() const
{
    // The panel's own first writes come back to it as settings notifications, each of which
    // refills the rate combo, and a rate it pushes to a device may make that device's driver
    // register its interface anew, which refills the device list; the dialog is settled once
    // what it shows stays the same.
    const auto snapshot = [this] {
        std::wstring text;
        for (int id : {IDC_DEVICE_LIST, IDC_RATE_COMBO}) {
            for (const std::wstring &row : items(id)) {
                text += row + L"|";
            }
        }
        text += std::to_wstring(selection(IDC_RATE_COMBO)) + L"|" + std::to_wstring(selection(IDC_DEVICE_LIST)) +
                L"|" + control_text(IDC_BUFFER_TEXT) + L"|" + (control_enabled(IDC_RATE_COMBO) ? L"1" : L"0") +
                (control_enabled(IDC_BUFFER_SLIDER) ? L"1" : L"0");
        return text;
    };
    // The loop ends after 5 snapshots in a row, taken 10 ms apart, match the previous one, so the
    // dialog must stay unchanged for about 50 ms. Any change resets the count to 0. After 10
    // seconds the loop gives up silently.
    std::wstring last = snapshot();
    int unchanged = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (unchanged < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::wstring now = snapshot();
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
    }
}

bool PanelTest::select(int id, int index) const
{
    // A control the dialog disables while it refills it takes the click once it is back.
    return panel_test::wait_for([&] { return platform::ui::select_item(m_panel, id, index, 10000); });
}

HANDLE PanelTest::start_panel_process()
{
    // The caller owns the returned handle and must close it.
    return start_program();
}

DWORD PanelTest::start_second_panel()
{
    HANDLE second = start_program();
    if (second == nullptr) {
        ADD_FAILURE() << "the second panel did not start";
        return (DWORD)-1;
    }
    // A second instance is expected to exit on its own within 10 seconds. If it is still running,
    // its exit code reads as STILL_ACTIVE.
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(second, 10000)) << "the second panel ends by itself";
    DWORD code = (DWORD)-1;
    GetExitCodeProcess(second, &code);
    CloseHandle(second);
    return code;
}

bool PanelTest::close_panel()
{
    const HWND panel = m_panel;
    // m_panel is cleared first so that TearDown does not try to close the window again, even when
    // closing fails here.
    m_panel = nullptr;
    if (!platform::ui::close_window(panel)) {
        return false;
    }
    // Returns true only if the window disappears and the process exits within 10 seconds. The
    // process handle is left for TearDown to close.
    return platform::ui::wait_window_gone(panel) && m_process != nullptr &&
           WaitForSingleObject(m_process, 10000) == WAIT_OBJECT_0;
}

void PanelTest::create_settings()
{
    CmnRegUtil settings;
    DWORD probe = 0;
    // Only the read itself matters here; its status and the value read are ignored.
    settings.GetValue(REGVAL_SAMPLING_RATE, &probe, sizeof(probe));
}

void PanelTest::store_number(LONG id, DWORD value)
{
    // create_settings runs before the write so that the write has a settings location to go to.
    create_settings();
    CmnRegUtil settings;
    ASSERT_EQ(REGUTIL_OK, settings.SetValue(id, &value, sizeof(value)));
}

void PanelTest::store_selected(const std::wstring &instance_id)
{
    create_settings();
    CRegUtil2 settings;
    ASSERT_EQ(REGUTIL_OK, settings.SetSelected(instance_id.c_str()));
}

DWORD PanelTest::stored_number(LONG id)
{
    CmnRegUtil settings;
    DWORD value = 0;
    // A stored 0 and a failed read both come back as 0.
    return settings.GetValue(id, &value, sizeof(value)) == REGUTIL_OK ? value : 0;
}

std::wstring PanelTest::stored_selected()
{
    CRegUtil2 settings;
    WCHAR buffer[261];
    settings.GetSelected(buffer, 261);
    return buffer;
}

// Builds a fresh device list each time and matches the device by instance id. Returns 0 if the
// device is not listed.
DWORD PanelTest::device_rate(const attached_device &device)
{
    CAsioDeviceList list;
    list.EnumerateDevices();
    for (INT i = 0; i < list.GetCount(); ++i) {
        if (device.instance_id == list.GetDevice(i)->InstanceId) {
            return CAsioDeviceList::GetSampleRate(list.GetDevice(i));
        }
    }
    return 0;
}

std::wstring PanelTest::control_text(int id) const
{
    return platform::ui::read_control(m_panel, id).text;
}

bool PanelTest::control_enabled(int id) const
{
    return platform::ui::read_control(m_panel, id).enabled;
}

std::vector<std::wstring> PanelTest::items(int id) const
{
    return platform::ui::list_items(m_panel, id);
}

// Matches a row by the device's description text, so when two devices share a description the
// first row wins. Returns -1 if no row matches.
int PanelTest::row_of(const attached_device &device) const
{
    const std::vector<std::wstring> rows = items(IDC_DEVICE_LIST);
    const auto found = std::find(rows.begin(), rows.end(), device.description);
    return found == rows.end() ? -1 : (int)(found - rows.begin());
}

int PanelTest::selection(int id) const
{
    return platform::ui::current_selection(m_panel, id);
}

// Paints the list box and picks the row whose text is drawn at FW_HEAVY weight (900) or more. If
// several rows qualify, the last one wins, and -1 means no row is bold.
int PanelTest::bold_row() const
{
    int bold = -1;
    for (const auto &item : platform::ui::paint_list_box(m_panel, IDC_DEVICE_LIST)) {
        for (const auto &drawing : item.drawings) {
            if (drawing.what == platform::ui::drawing::kind::text && drawing.font_weight >= FW_HEAVY) {
                bold = item.index;
            }
        }
    }
    return bold;
}
