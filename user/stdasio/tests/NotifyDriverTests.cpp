// The driver object's side of the notifications: one reset request per object whatever asks,
// session loss through the session-events sink, the notification thread's reload and its
// decisions, and the period arithmetic the streams are opened with.
#include "StreamFixture.h"
#include <cwchar>
#include "DeviceList.h"
#include "NotifyPanel.h"
#include "SessionNotifications.h"
#include "Settings.h"
#include "Stream.h"

namespace stream_test {
namespace {

using namespace notify_test;

// Looks the reset message up by name. RegisterWindowMessageW gives the same value for the same
// name across the session, so the tests can compare it with the messages the driver sent to the
// panel.
UINT ResetMessage()
{
    return RegisterWindowMessageW(OvResetMessageName);
}

// Scans every recorded panel message and counts those that match. Repeats count separately, so two
// reset requests give 2.
size_t CountPanel(UINT message)
{
    size_t count = 0;
    for (const auto &seen : PanelMessages()) {
        count += seen.message == message ? 1 : 0;
    }
    return count;
}

// Creates or opens the settings key under HKEY_CURRENT_USER in the 64-bit registry view and writes
// a 4-byte REG_DWORD. The ASSERT_EQ only returns from this helper. The result of RegSetValueExW is
// not checked.
void StoreDword(LPCWSTR name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, OvSettingsKey, 0, nullptr, 0,
                                             KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
    RegCloseKey(key);
}

// Works like StoreDword but writes one byte as REG_BINARY, which is how these tests store "notify"
// and "lock".
void StoreByte(LPCWSTR name, BYTE value)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, OvSettingsKey, 0, nullptr, 0,
                                             KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
    RegSetValueExW(key, name, 0, REG_BINARY, &value, sizeof(value));
    RegCloseKey(key);
}

// Reads a DWORD back from the same 64-bit view. It returns 0 when the key cannot be opened, so a
// missing key reads the same as a stored zero.
DWORD StoredDword(LPCWSTR name)
{
    HKEY key = nullptr;
    DWORD value = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, OvSettingsKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        DWORD size = sizeof(value);
        RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size);
        RegCloseKey(key);
    }
    return value;
}

// Adds the notification thread's startup and the control panel's change signal to StreamTest.
// m_presence stays null unless a test starts the thread, and TearDown closes it only if it was
// opened.
class NotifyDriverTest : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        // The recorded panel messages are cleared so that CountPanel in each test starts from
        // zero.
        ClearPanelMessages();
    }
    // Starts the notification thread of driver as init does; the driver's destruction ends it.
    void startNotificationThread(OVASIO *driver)
    {
        // The notify events are created before the thread starts, because the thread is handed
        // m_notifyHandles through the driver.
        ASSERT_EQ(driver->m_settings->createNotifyEvents(driver->m_notifyHandles), (DWORD)OV_NOTIFY_EVENTS_OK);
        driver->m_notificationThread = CreateThread(nullptr, 0, OVASIO::notificationThread, driver, 0, nullptr);
        ASSERT_NE(driver->m_notificationThread, nullptr);
        // The presence event must already exist here, or the ASSERT_NE fails. Waiting up to 10 s
        // for it to be signalled ties the rest of the test to the thread being up.
        m_presence = OpenEventW(SYNCHRONIZE, FALSE, OvPresenceEventName);
        ASSERT_NE(m_presence, nullptr);
        ASSERT_EQ(WaitForSingleObject(m_presence, 10000), (DWORD)WAIT_OBJECT_0);
    }
    void TearDown() override
    {
        if (m_presence != nullptr) {
            CloseHandle(m_presence);
        }
        StreamTest::TearDown();
    }
    // The control panel's signal after it wrote the key.
    static void signalChange()
    {
        // The event is opened by name with only EVENT_MODIFY_STATE, which is enough to set it. The
        // handle is closed at once.
        const HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, OvSettingsChangedEventName);
        ASSERT_NE(changed, nullptr);
        SetEvent(changed);
        CloseHandle(changed);
    }

    HANDLE m_presence = nullptr;
};

// A driver made without host callbacks never asks and posts nothing. A driver with callbacks asks
// once, however many times requestReset and onSessionLost are called. Each driver object keeps its
// own count, so a second driver adds a second host reset and a second panel message.
TEST_F(NotifyDriverTest, ResetIsRequestedOncePerDriverObject)
{
    PanelWindow panel;
    OVASIO *silent = createDriver(false);
    silent->requestReset();
    EXPECT_EQ(silent->m_resetRequested, 0u);
    EXPECT_EQ(host().messages.load(), 0);

    OVASIO *driver = createDriver(true);
    driver->requestReset();
    driver->onSessionLost();
    driver->requestReset();
    // The host and panel counts are checked only after drainMessages. The single reset then shows
    // that the three calls merged into one request.
    drainMessages(driver);
    EXPECT_EQ(driver->m_sessionLost, 1u);
    EXPECT_EQ(driver->m_resetRequested, 1u);
    EXPECT_EQ(host().resets.load(), 1);
    EXPECT_EQ(CountPanel(ResetMessage()), 1u);

    // Another driver object asks on its own account, on its message thread.
    OVASIO *other = createDriver(true);
    other->onSessionLost();
    EXPECT_EQ(other->m_sessionLost, 1u);
    drainMessages(other);
    EXPECT_EQ(host().resets.load(), 2);
    EXPECT_EQ(CountPanel(ResetMessage()), 2u);
}

// Eight threads report session loss on one driver at once. A single host reset shows that the
// one-request-per-object rule holds under concurrent calls.
TEST_F(NotifyDriverTest, ConcurrentReasonsStillAskOnce)
{
    OVASIO *driver = createDriver(true);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 8; i++) {
        threads.push_back(CreateThread(
            nullptr, 0,
            [](LPVOID context) -> DWORD {
                // A lambda without captures converts to the thread-routine pointer, and the driver
                // arrives as its context argument.
                static_cast<OVASIO *>(context)->onSessionLost();
                return 0;
            },
            driver, 0, nullptr));
    }
    for (HANDLE thread : threads) {
        // Every thread must finish before the drain; otherwise a late onSessionLost could land
        // after the count.
        ASSERT_EQ(WaitForSingleObject(thread, 10000), (DWORD)WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    drainMessages(driver);
    EXPECT_EQ(host().resets.load(), 1);
}

// The reference count starts at 0, so the first AddRef returns 1. QueryInterface for
// IAudioSessionEvents hands back the object itself with one more reference, and Release brings the
// count back to 1.
TEST_F(NotifyDriverTest, SessionEventsObjectFollowsItsOwner)
{
    OVASIO *driver = createDriver(true);
    OVAUDIOSESSIONNOTIFICATIONS *events = new OVAUDIOSESSIONNOTIFICATIONS(OV_FLOW_RENDER);
    EXPECT_EQ(events->AddRef(), 1u);

    // A non-null starting value proves that the failing QueryInterface writes nullptr instead of
    // leaving the pointer untouched.
    IUnknown *unknown = reinterpret_cast<IUnknown *>(0x1);
    EXPECT_EQ(events->QueryInterface(IID_IAudioClient, reinterpret_cast<void **>(&unknown)), E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(events->QueryInterface(IID_IAudioSessionEvents, nullptr), E_POINTER);
    ASSERT_EQ(events->QueryInterface(IID_IAudioSessionEvents, reinterpret_cast<void **>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IAudioSessionEvents *>(events));
    EXPECT_EQ(unknown->Release(), 1u);

    // Without an owner, and for a reason past the documented ones, nothing is reported.
    EXPECT_EQ(events->OnSessionDisconnected(DisconnectReasonDeviceRemoval), S_OK);
    // SetOwner returns 0 for nullptr and 1 for a driver. The same 1 is asserted again later for
    // both stream sinks.
    EXPECT_EQ(events->SetOwner(nullptr), 0u);
    EXPECT_EQ(events->SetOwner(driver), 1u);
    // DisconnectReasonExclusiveModeOverride is 5, the last AudioSessionDisconnectReason value, so
    // 6 lies past them all. An expired state is not a disconnect. Neither of them reaches the
    // owner.
    EXPECT_EQ(events->OnSessionDisconnected((AudioSessionDisconnectReason)6), S_OK);
    EXPECT_EQ(events->OnStateChanged(AudioSessionStateExpired), S_OK);
    EXPECT_EQ(driver->m_sessionLost, 0u);
    EXPECT_EQ(host().resets.load(), 0);

    EXPECT_EQ(events->OnSessionDisconnected(DisconnectReasonExclusiveModeOverride), S_OK);
    EXPECT_EQ(driver->m_sessionLost, 1u);
    drainMessages(driver);
    EXPECT_EQ(host().resets.load(), 1);
    // After ClearOwner, with the counter zeroed by hand, a later disconnect leaves m_sessionLost
    // at 0. This shows the sink no longer reaches the driver.
    events->ClearOwner();
    driver->m_sessionLost = 0;
    EXPECT_EQ(events->OnSessionDisconnected(DisconnectReasonFormatChanged), S_OK);
    EXPECT_EQ(driver->m_sessionLost, 0u);
    // The final Release returns 0, matching the one AddRef taken at creation.
    EXPECT_EQ(events->Release(), 0u);
}

// The audio service's own disconnect reaches the driver through the registered sink.
TEST_F(NotifyDriverTest, DisconnectedSessionsOfBothStreamsAskOnce)
{
    // Both streams go through the same order: device, activate, open, services, then registering
    // the session sink. After that, each sink is given the driver as its owner.
    addEndpoints();
    PanelWindow panel;
    OVASIO *driver = createDriver(true);
    OVRENDER render(driver, driver->m_renderQueue);
    OVCAPTURE capture(driver);
    OVAUDIOSESSIONNOTIFICATIONS *renderEvents = nullptr;
    OVAUDIOSESSIONNOTIFICATIONS *captureEvents = nullptr;
    ASSERT_EQ(render.getDevice(m_renderId.c_str()), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(render.activate(), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(render.open(44100, 100000, 16), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(render.getServices(), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(render.registerSessionEvents(&renderEvents), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(capture.getDevice(m_captureId.c_str()), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(capture.activate(), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(capture.open(44100, 100000, 16), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(capture.getServices(), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(capture.registerSessionEvents(&captureEvents), (DWORD)OV_STREAM_OK);
    ASSERT_EQ(renderEvents->SetOwner(driver), 1u);
    ASSERT_EQ(captureEvents->SetOwner(driver), 1u);

    // Draining the platform notifications makes the render sink run before m_sessionLost is
    // checked.
    ASSERT_TRUE(platform::audio_endpoint_disconnect(m_renderId, DisconnectReasonExclusiveModeOverride));
    platform::audio_notifications_drain();
    EXPECT_EQ(driver->m_sessionLost, 1u);
    drainMessages(driver);
    EXPECT_EQ(host().resets.load(), 1);
    // The capture disconnect, with a different reason, adds no second host reset or panel message,
    // because this driver object has already asked.
    ASSERT_TRUE(platform::audio_endpoint_disconnect(m_captureId, DisconnectReasonFormatChanged));
    platform::audio_notifications_drain();
    drainMessages(driver);
    EXPECT_EQ(host().resets.load(), 1);
    EXPECT_EQ(CountPanel(ResetMessage()), 1u);

    // The owners are cleared before the streams close, so nothing from the sinks reaches the
    // driver during the close.
    renderEvents->ClearOwner();
    captureEvents->ClearOwner();
    render.close();
    capture.close();
}

// The presence event is signalled while the thread runs. Setting the stop event ends the thread
// with exit code 0, and after that the presence event is no longer signalled.
TEST_F(NotifyDriverTest, PresenceEventIsSetWhileTheThreadRuns)
{
    OVASIO *driver = createDriver(true);
    startNotificationThread(driver);
    EXPECT_EQ(WaitForSingleObject(m_presence, 0), (DWORD)WAIT_OBJECT_0);
    SetEvent(driver->m_notifyHandles[OV_NOTIFY_STOP]);
    ASSERT_EQ(WaitForSingleObject(driver->m_notificationThread, 10000), (DWORD)WAIT_OBJECT_0);
    // exitCode starts at 1, so a 0 read back must come from the thread.
    DWORD exitCode = 1;
    ASSERT_TRUE(GetExitCodeThread(driver->m_notificationThread, &exitCode));
    EXPECT_EQ(exitCode, 0u);
    EXPECT_NE(WaitForSingleObject(m_presence, 0), (DWORD)WAIT_OBJECT_0);
}

// Before a host created buffers, a change is only remembered for the next createBuffers.
TEST_F(NotifyDriverTest, ChangeWithoutHostCallbacksIsRememberedOnly)
{
    PanelWindow panel;
    // Without host callbacks, a change only sets m_settingsChangedEarly. There is no reset
    // request, no host message and nothing sent to the panel.
    OVASIO *driver = createDriver(false);
    startNotificationThread(driver);
    StoreDword(L"buffer_size,2", 256);
    signalChange();
    // wait_until polls, because the thread handles the signal on its own schedule.
    ASSERT_TRUE(wait_until([&] { return driver->m_settingsChangedEarly != 0; }));
    EXPECT_EQ(driver->m_resetRequested, 0u);
    EXPECT_EQ(host().messages.load(), 0);
    EXPECT_TRUE(PanelMessages().empty());
}

// "notify" and "lock" alone ask for nothing; the first change that matters asks once, and a
// later one not again.
TEST_F(NotifyDriverTest, OnlyBufferRateOrDeviceChangesAskTheHost)
{
    PanelWindow panel;
    OVASIO *driver = createDriver(true);
    // Loading the defaults makes them the driver's baseline. Writing 44100 then matches what the
    // driver already has, so 48000 is the first real change.
    OVSETTINGSRECORD defaults = OvDefaultSettings;
    ASSERT_TRUE(driver->m_settings->load(&defaults));
    startNotificationThread(driver);

    StoreByte(L"notify", 1);
    signalChange();
    StoreByte(L"lock", 1);
    signalChange();
    // A change the driver already has is no change.
    StoreDword(L"sampling_rate", 44100);
    signalChange();
    StoreDword(L"sampling_rate", 48000);
    signalChange();
    // Exactly one reset arrives. m_settingsChangedEarly stays 0 because this driver has host
    // callbacks.
    ASSERT_TRUE(wait_until([&] { return host().resets.load() == 1; }));
    EXPECT_EQ(driver->m_settingsChangedEarly, 0u);

    // Only the older buffer size: the reload converts it and writes it back, which shows
    // that the thread took this change too.
    HKEY key = nullptr;
    // Deleting "buffer_size,2" leaves only "buffer_size". The reload turns the stored 20 into 128
    // and writes it under "buffer_size,2", and waiting for that value confirms the thread handled
    // this change.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, OvSettingsKey, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key));
    RegDeleteValueW(key, L"buffer_size,2");
    RegCloseKey(key);
    StoreDword(L"buffer_size", 20);
    signalChange();
    ASSERT_TRUE(wait_until([&] { return StoredDword(L"buffer_size,2") == 128; }));
    // The thread is stopped and joined before the final counts, so no late reset can arrive. The
    // count is still one reset and one panel message, so the later buffer change did not ask
    // again.
    SetEvent(driver->m_notifyHandles[OV_NOTIFY_STOP]);
    ASSERT_EQ(WaitForSingleObject(driver->m_notificationThread, 10000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(host().resets.load(), 1);
    EXPECT_EQ(CountPanel(ResetMessage()), 1u);
}

// A wait that fails on a handle closed under the thread: the named settings-changed event is
// opened again and followed; without its stop event the thread ends, and says so.
TEST_F(NotifyDriverTest, FailedWaitsAreRepairedOrReported)
{
    // Another handle keeps the named event, as the control panel's does.
    const HANDLE panelChanged = CreateEventW(nullptr, FALSE, FALSE, OvSettingsChangedEventName);
    ASSERT_NE(panelChanged, nullptr);
    OVASIO *driver = createDriver(true);
    ASSERT_EQ(driver->m_settings->createNotifyEvents(driver->m_notifyHandles), (DWORD)OV_NOTIFY_EVENTS_OK);
    // Closing the driver's own handle makes the thread's wait fail. The named event survives
    // through panelChanged, so the thread can open it again. The new handle differs from the
    // closed one, and WAIT_TIMEOUT shows the thread is still running.
    const HANDLE closed = driver->m_notifyHandles[OV_NOTIFY_SETTINGS_CHANGED];
    ASSERT_TRUE(CloseHandle(closed));
    driver->m_notificationThread = CreateThread(nullptr, 0, OVASIO::notificationThread, driver, 0, nullptr);
    ASSERT_NE(driver->m_notificationThread, nullptr);
    StoreDword(L"buffer_size,2", 256);
    // Setting the event through the panel's handle reaches whatever handle the thread reopened,
    // since both name the same event.
    SetEvent(panelChanged);
    EXPECT_TRUE(wait_until([&] { return host().resets.load() == 1; })) << "the change after the repair was missed";
    EXPECT_NE(driver->m_notifyHandles[OV_NOTIFY_SETTINGS_CHANGED], closed);
    EXPECT_EQ(WaitForSingleObject(driver->m_notificationThread, 0), (DWORD)WAIT_TIMEOUT);
    CloseHandle(panelChanged);

    // With the stop event closed before it starts, the thread ends by itself with exit code -2.
    // With callbacks it asks the host once; without them it sets m_settingsChangedEarly instead.
    for (const bool withCallbacks : {true, false}) {
        SCOPED_TRACE(withCallbacks);
        // Resets are counted against the value at this point, because the first half of the test
        // already made one.
        const int resets = host().resets.load();
        OVASIO *stopless = createDriver(withCallbacks);
        ASSERT_EQ(stopless->m_settings->createNotifyEvents(stopless->m_notifyHandles), (DWORD)OV_NOTIFY_EVENTS_OK);
        ASSERT_TRUE(CloseHandle(stopless->m_notifyHandles[OV_NOTIFY_STOP]));
        stopless->m_notificationThread = CreateThread(nullptr, 0, OVASIO::notificationThread, stopless, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(stopless->m_notificationThread, 10000), (DWORD)WAIT_OBJECT_0);
        DWORD exitCode = 0;
        ASSERT_TRUE(GetExitCodeThread(stopless->m_notificationThread, &exitCode));
        EXPECT_EQ(exitCode, (DWORD)-2);
        EXPECT_EQ(host().resets.load(), resets + (withCallbacks ? 1 : 0));
        EXPECT_EQ(stopless->m_settingsChangedEarly, withCallbacks ? 0u : 1u);
    }
}

// "selected" counts as a change only when it names another listed device.
TEST_F(NotifyDriverTest, SelectedDeviceChangesOnlyForAnotherListedDevice)
{
    // Both instance ids use the first supported vendor and product, so both devices are listed.
    // They differ only in the last part.
    const std::wstring vendor = SupportedDeviceIds[0].vendor;
    const std::wstring product = SupportedDeviceIds[0].product;
    const std::wstring first = L"USB\\" + vendor + L"&" + product + L"\\FIRST";
    const std::wstring second = L"USB\\" + vendor + L"&" + product + L"\\SECOND";
    addDevice(first, 1);
    addDevice(second, 2);
    OVASIO *driver = createDriver(true);
    ASSERT_TRUE(driver->m_devices->refresh());
    ASSERT_EQ(driver->m_devices->count(), 2u);
    ASSERT_TRUE(driver->m_devices->selectByKey(first.c_str()));

    OVSETTINGSRECORD record = OvDefaultSettings;
    wcscpy(record.selected, first.c_str());
    // The currently selected device compares as 0, and another listed device gives
    // OV_CHANGED_SELECTED. An id that is not in the list is no selection change, so with notify
    // also changed the result is OV_CHANGED_NOTIFY alone.
    EXPECT_EQ(driver->compareSettings(&record), 0u);
    wcscpy(record.selected, second.c_str());
    EXPECT_EQ(driver->compareSettings(&record), (DWORD)OV_CHANGED_SELECTED);
    wcscpy(record.selected, (L"USB\\" + vendor + L"&" + product + L"\\UNPLUGGED").c_str());
    record.notify = 1;
    EXPECT_EQ(driver->compareSettings(&record), (DWORD)OV_CHANGED_NOTIFY);
}

// 512 frames at 44100 Hz last 11.61 ms, which is 116100 in 100-ns units and 116 tenths of a ms.
// 132 frames give 29932, which still rounds to 30 tenths but is not long, so the long test uses
// the duration against 30000: 133 frames give 30159 and count as long. A rate of 0 gives 0
// everywhere and not long.
TEST_F(NotifyDriverTest, PeriodArithmetic)
{
    OVASIO *driver = createDriver(false);
    const struct {
        DWORD frames;
        DWORD rate;
        DWORD duration;
        DWORD tenths;
        BOOL longPeriod;
    } rows[] = {
        {512, 44100, 116100, 116, TRUE}, {512, 48000, 106667, 107, TRUE}, {132, 44100, 29932, 30, FALSE},
        {133, 44100, 30159, 30, TRUE},   {143, 48000, 29792, 30, FALSE},  {144, 48000, 30000, 30, TRUE},
        {64, 44100, 14512, 15, FALSE},   {4096, 48000, 853333, 853, TRUE}, {512, 0, 0, 0, FALSE},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.frames << " frames at " << row.rate);
        driver->m_bufferFrames = row.frames;
        driver->m_sampleRate = row.rate;
        // The duration is frames times 10^7 divided by the rate, rounded to the nearest unit. For
        // example, 512 frames at 48000 Hz give 106666.67, which rounds to 106667 and then to 107
        // tenths.
        EXPECT_EQ(driver->bufferDuration(), row.duration);
        EXPECT_EQ(driver->periodTenthsMs(), row.tenths);
        EXPECT_EQ(driver->isLongPeriod(), row.longPeriod);
    }
}

} // namespace
} // namespace stream_test
