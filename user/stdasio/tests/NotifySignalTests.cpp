// OVSETTINGS signals: the named events shared with the control panel, the three registered
// messages sent to its window found by title, and the start of the control-panel program.
#include <gtest/gtest.h>
#include <windows.h>
#include <platform/win32_system.h>
#include <memory>
#include <mutex>
#include <vector>
#include <sim/machine.h>
#include "NotifyPanel.h"
#include "Settings.h"

namespace {

using namespace notify_test;

// Polls with a zero timeout, so it never blocks; on an auto-reset event a successful poll also
// takes the signal, which the auto-reset check further down relies on.
BOOL IsSignalled(HANDLE event)
{
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// The settings object is released in TearDown before the machine, so it is destroyed while the
// machine it was made under still exists.
class NotifySignalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_machine = std::make_unique<sim::machine>();
        // What the driver module's entry point does when it loads.
        OvRegisterMessages();
        // Empties the recorded panel messages, so the message test counts only what it sends
        // itself.
        ClearPanelMessages();
    }
    void TearDown() override
    {
        m_settings.reset();
        // Puts launches back to succeeding, undoing the ERROR_FILE_NOT_FOUND that the launch test
        // sets for later launches.
        platform::process_set_launch_result(true, 0);
        m_machine.reset();
    }
    static std::vector<PanelMessage> panelMessages() { return PanelMessages(); }
    // Writes the ControlPanel value under the setup key in the 64-bit HKLM view; since ASSERT_EQ
    // sits in a void helper, a failure returns from the helper only and the test goes on.
    static void setControlPanel(DWORD type, const std::wstring &path)
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvan\\Marla Series Setup", 0,
                                                 nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
        // The byte count includes the terminator: "C:\Panel\panel.exe" has 18 characters, so 19
        // WCHARs or 38 bytes are written.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"ControlPanel", 0, type,
                                                reinterpret_cast<const BYTE *>(path.c_str()),
                                                (DWORD)((path.size() + 1) * sizeof(WCHAR))));
        RegCloseKey(key);
    }

    std::unique_ptr<sim::machine> m_machine;
    std::unique_ptr<OVSETTINGS> m_settings = std::make_unique<OVSETTINGS>();
};

TEST_F(NotifySignalTest, StreamingEventFollowsSetRunning)
{
    // Before createStateEvents there is no event to set, so setRunning reports FALSE.
    EXPECT_FALSE(m_settings->setRunning(TRUE));
    ASSERT_TRUE(m_settings->createStateEvents());
    // Opening by name shows that the events are named objects; these handles are the test's own
    // and stay valid after closeStateEvents.
    const HANDLE streaming = OpenEventW(SYNCHRONIZE, FALSE, OvStreamingEventName);
    const HANDLE spare = OpenEventW(SYNCHRONIZE, FALSE, OvSpareEventName);
    ASSERT_NE(streaming, nullptr);
    ASSERT_NE(spare, nullptr);
    EXPECT_FALSE(IsSignalled(streaming));
    EXPECT_TRUE(m_settings->setRunning(TRUE));
    EXPECT_TRUE(IsSignalled(streaming));
    EXPECT_TRUE(IsSignalled(streaming)); // manual reset
    // Clearing the running flag resets the event, and the spare event is never touched by
    // setRunning.
    EXPECT_TRUE(m_settings->setRunning(FALSE));
    EXPECT_FALSE(IsSignalled(streaming));
    EXPECT_FALSE(IsSignalled(spare));
    EXPECT_TRUE(m_settings->closeStateEvents());
    // Once the state events are closed, setRunning reports FALSE again.
    EXPECT_FALSE(m_settings->setRunning(TRUE));
    CloseHandle(streaming);
    CloseHandle(spare);
}

// The control panel may have created the events first, and left them signalled.
TEST_F(NotifySignalTest, NotifyEventsOpenExistingOnesAndStartReset)
{
    // Presence is manual-reset and settings-changed is auto-reset, both created signalled, to
    // stand in for events the panel made first.
    const HANDLE presence = CreateEventW(nullptr, TRUE, TRUE, OvPresenceEventName);
    const HANDLE changed = CreateEventW(nullptr, FALSE, TRUE, OvSettingsChangedEventName);
    ASSERT_NE(presence, nullptr);
    ASSERT_NE(changed, nullptr);
    HANDLE triple[OV_NOTIFY_HANDLES] = {};
    // createNotifyEvents must open the existing named objects rather than fail because they exist.
    ASSERT_EQ(m_settings->createNotifyEvents(triple), (DWORD)OV_NOTIFY_EVENTS_OK);
    for (HANDLE handle : triple) {
        EXPECT_NE(handle, nullptr);
    }
    // Both were created signalled, so finding them clear shows that createNotifyEvents reset them
    // on opening.
    EXPECT_FALSE(IsSignalled(presence));
    EXPECT_FALSE(IsSignalled(changed));
    EXPECT_FALSE(IsSignalled(triple[OV_NOTIFY_STOP]));

    // Setting through the test's handle and seeing it through the triple shows both refer to the
    // same object.
    SetEvent(changed);
    EXPECT_TRUE(IsSignalled(triple[OV_NOTIFY_SETTINGS_CHANGED]));
    EXPECT_FALSE(IsSignalled(changed)); // auto reset: taken by the wait above
    // The same check the other way: a set through the triple is seen through the test's handle.
    SetEvent(triple[OV_NOTIFY_PRESENCE]);
    EXPECT_TRUE(IsSignalled(presence));

    // closeNotifyEvents also writes nullptr back into every slot of the array it is given.
    m_settings->closeNotifyEvents(triple);
    for (HANDLE handle : triple) {
        EXPECT_EQ(handle, nullptr);
    }
    CloseHandle(presence);
    CloseHandle(changed);
}

TEST_F(NotifySignalTest, MessagesReachTheWindowFoundByTitle)
{
    // Without the window nothing is sent, and nothing waits.
    m_settings->sendRateMessage(44100);
    // The reset message is also dropped when no window has the panel's title.
    m_settings->sendResetMessage();
    ASSERT_TRUE(panelMessages().empty());
    // PanelWindow puts up a window with the control panel's title; from here on each send is
    // recorded in call order.
    PanelWindow panel;
    ASSERT_NE(panel.window(), nullptr);
    m_settings->sendRateMessage(48000);
    m_settings->sendStreamStateMessage(OV_STREAM_STATE_FAILED);
    m_settings->sendResetMessage();
    const auto messages = panelMessages();
    ASSERT_EQ(messages.size(), 3u);
    // The rate message uses the message registered under the panel title itself, with the rate,
    // 48000, in wParam.
    EXPECT_EQ(messages[0].message, RegisterWindowMessageW(OvControlPanelTitle));
    EXPECT_EQ(messages[0].wParam, 48000u);
    EXPECT_EQ(messages[1].message, RegisterWindowMessageW(OvStreamStateMessageName));
    // OV_STREAM_STATE_FAILED arrives as wParam 1; the reset message carries 0.
    EXPECT_EQ(messages[1].wParam, 1u);
    EXPECT_EQ(messages[2].message, RegisterWindowMessageW(OvResetMessageName));
    EXPECT_EQ(messages[2].wParam, 0u);
    for (const auto &message : messages) {
        EXPECT_EQ(message.lParam, 0);
    }
}

TEST_F(NotifySignalTest, ControlPanelStartsFromTheSetupKeyOnly)
{
    // Launch records may already exist, so the test compares counts against this baseline instead
    // of zero.
    const size_t before = platform::process_launch_records().size();
    EXPECT_FALSE(OVSETTINGS::launchControlPanel());
    setControlPanel(REG_EXPAND_SZ, L"C:\\Panel\\panel.exe");
    // A REG_EXPAND_SZ value is refused like a missing one: only a REG_SZ path launches, and the
    // record count stays at the baseline.
    EXPECT_FALSE(OVSETTINGS::launchControlPanel());
    EXPECT_EQ(platform::process_launch_records().size(), before);

    setControlPanel(REG_SZ, L"C:\\Panel\\panel.exe");
    EXPECT_TRUE(OVSETTINGS::launchControlPanel());
    const auto records = platform::process_launch_records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().application_name, L"C:\\Panel\\panel.exe");
    // The creation flags are checked as the exact value the launch passes.
    EXPECT_EQ(records.back().creation_flags, 0x30u);

    platform::process_set_launch_result(false, ERROR_FILE_NOT_FOUND);
    // With the launch set to fail, launchControlPanel still returns TRUE, so its result shows that
    // a launch was tried from a usable path, not that the process started.
    EXPECT_TRUE(OVSETTINGS::launchControlPanel());

    // A path longer than the program path buffer starts nothing.
    setControlPanel(REG_SZ, L"C:\\" + std::wstring(200, L'p') + L".exe");
    // The baseline is taken after the 207-character path is written, so any launch attempt would
    // raise the count.
    const size_t tried = platform::process_launch_records().size();
    EXPECT_FALSE(OVSETTINGS::launchControlPanel());
    EXPECT_EQ(platform::process_launch_records().size(), tried);
}

} // namespace
