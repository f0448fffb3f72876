// The control panel end to end on the simulated machine with the asynchronous kernel driver:
// the device list and the current device, the rate combo and the buffer-size slider with the
// settings they write, a host holding the driver, a second start, and devices that come and go.
#include "PanelFixture.h"
#include <commctrl.h>
#include <gdiplus.h>
#include <wingdi.h>
#include <shlwapi.h>
#include <fstream>
#include <iterator>
#include <platform/heap.h>
#include <platform/trace.h>
#include <platform/ui_automation.h>
#include <algorithm>
#include "CmnRegUtil.h"
#include "ControlPanelResources.h"
#include "ControlPanelTrace.h"
#include "PanelTestSupport.h"

namespace {

using panel_test::SimulatedHost;
using panel_test::wait_for;
namespace ui = platform::ui;

// These are the rows a default test device offers: every PCM table rate from 44100 through 192000
// Hz, in table order. The 32000 Hz table row lies below that range and is skipped. Tests compare
// the whole combo against this list and append the three DSD labels where a host holds a DSD rate.
const std::vector<std::wstring> SixRates = {L"44100 Hz", L"48000 Hz", L"88200 Hz",
                                            L"96000 Hz", L"176400 Hz", L"192000 Hz"};

// Adds nothing to PanelTest and only gives these tests their own suite name.
class PanelDialogTest : public PanelTest {};

// Whether the panel's provider traced a record at level or more severe.
bool panel_traced(const platform::trace_capture &capture, UCHAR level)
{
    // Trace levels grow smaller as they grow more severe (error is below warning), so r.level <=
    // level matches the given level and anything worse. The capture's own level decides which
    // records it receives at all.
    const auto records = capture.records();
    return std::any_of(records.begin(), records.end(),
                       [level](const platform::trace_record &r) { return r.level <= level; });
}

TEST_F(PanelDialogTest, ListsTheDevicesAndKeepsTheStoredOneCurrent)
{
    const attached_device first = attach(u"OVM0001");
    const attached_device second = attach(u"OVM0002", {}, u"Marla & Partner USB Audio");
    std::wstring stored = second.instance_id;
    // The stored ID is lowered, so the panel finds the device only by matching without regard to
    // ASCII case. The later check that the stored value is unchanged shows it matched without
    // writing.
    std::transform(stored.begin(), stored.end(), stored.begin(), [](WCHAR c) { return (WCHAR)towlower(c); });
    store_selected(stored); // matched ignoring ASCII case
    platform::trace_capture capture(&OVMLSAACPL_TRACE_GUID, TRACE_LEVEL_ERROR);
    ASSERT_NE(nullptr, start_panel());
    EXPECT_FALSE(panel_traced(capture, TRACE_LEVEL_ERROR)) << "a normal start";

    const std::vector<std::wstring> rows = items(IDC_DEVICE_LIST);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(first.description, rows[0]);
    // The list row keeps the ampersand doubled in its text. The group-box caption below takes the
    // same text, where the pair shows as a single ampersand.
    EXPECT_EQ(L"Marla && Partner USB Audio", rows[1]) << "an ampersand is doubled, not a mnemonic";
    EXPECT_EQ(1, selection(IDC_DEVICE_LIST));
    EXPECT_EQ(1, bold_row());
    EXPECT_EQ(rows[1], control_text(IDC_SETTING_GROUP));
    EXPECT_EQ(stored, stored_selected()) << "a device that is found is not written again";
    EXPECT_EQ(PANEL_WINDOW_TITLE, control_text(0));
    // The version box holds three lines, each ending in CRLF, the last one included.
    EXPECT_EQ(L"Orvan Marla Series High Performance ASIO Driver\r\nVersion 4.1.0.65  built 05/24/2023\r\n"
              L"ASIO Technology by Steinberg Media Technologies GmbH\r\n",
              control_text(IDC_VERSION_TEXT));

    // The ampersand is drawn as itself.
    const auto drawn = ui::paint_list_box(m_panel, IDC_DEVICE_LIST);
    ASSERT_EQ(2u, drawn.size());
    // Every owner-drawn row must leave the device context as it found it.
    for (const auto &item : drawn) {
        EXPECT_TRUE(item.dc_restored);
    }
}

// With no host holding the driver, an absent stored ID is replaced by the first row's. Afterwards
// the stored choice names a present device.
TEST_F(PanelDialogTest, AStoredDeviceThatIsAbsentGivesWayToTheFirst)
{
    const attached_device first = attach(u"OVM0001");
    attach(u"OVM0002");
    store_selected(L"USB\\VID_3A51&PID_0102\\GONE");
    ASSERT_NE(nullptr, start_panel());
    EXPECT_EQ(0, selection(IDC_DEVICE_LIST));
    EXPECT_EQ(0, bold_row());
    EXPECT_EQ(first.instance_id, stored_selected());
}

TEST_F(PanelDialogTest, AStoredDeviceThatIsAbsentStaysStoredWhileAHostHoldsTheDriver)
{
    const attached_device first = attach(u"OVM0001");
    attach(u"OVM0002");
    const std::wstring gone = L"USB\\VID_3A51&PID_0102\\GONE";
    store_selected(gone);
    store_number(REGVAL_SAMPLING_RATE, 44100);
    SimulatedHost host;
    ASSERT_TRUE(host.take());
    ASSERT_NE(nullptr, start_panel());
    EXPECT_EQ(0, selection(IDC_DEVICE_LIST));
    EXPECT_EQ(first.description, control_text(IDC_SETTING_GROUP));
    // A result of -1 means no row is bold, because the current device is the stored one and it is
    // absent.
    EXPECT_EQ(-1, bold_row()) << "no present device is the host's";
    EXPECT_EQ(gone, stored_selected());
    // The shown device is not the current one, so ShowBufferSize gets FALSE: it shows dashes and
    // disables the slider at position 0.
    EXPECT_FALSE(control_enabled(IDC_BUFFER_SLIDER));
    EXPECT_EQ(L"----", control_text(IDC_BUFFER_TEXT));
    // RefreshRateCombo's branch for a non-current selection neither pushes the stored rate nor
    // writes it, and ApplySampleRate writes the stored rate only when the selection is current.
    EXPECT_EQ(44100u, stored_number(REGVAL_SAMPLING_RATE));
}

// A device that did not answer when the panel read its list, chosen later by another writer,
// is looked for again rather than overwritten by the panel's own choice.
TEST_F(PanelDialogTest, AStoredDeviceMissingFromTheListIsLookedForAgainNotOverwritten)
{
    const attached_device first = attach(u"OVM0001");
    const attached_device second = attach(u"OVM0002", {}, u"Second USB Audio");
    store_selected(first.instance_id);
    // One stall on the second device's model leaves its first probe unanswered, so the panel
    // starts with a one-row list.
    sim::stall_rule rule;
    rule.count = 1;
    m_models[1]->add_stall(rule);
    ASSERT_NE(nullptr, start_panel());
    ASSERT_EQ(1u, items(IDC_DEVICE_LIST).size()) << "the second device did not answer its probe";

    // This write from outside changes the settings key. The panel reads its device list again,
    // finds the second device and makes it current, rather than writing the first device back over
    // it.
    store_selected(second.instance_id);
    EXPECT_TRUE(wait_for([&] { return items(IDC_DEVICE_LIST).size() == 2; }));
    settle();
    EXPECT_EQ(second.instance_id, stored_selected());
    EXPECT_EQ(row_of(second), bold_row());
}

TEST_F(PanelDialogTest, ChoosingADeviceMakesItCurrent)
{
    attach(u"OVM0001");
    const attached_device second = attach(u"OVM0002");
    ASSERT_NE(nullptr, start_panel());
    ASSERT_EQ(0, bold_row());

    ASSERT_TRUE(select(IDC_DEVICE_LIST, 1));
    EXPECT_EQ(second.instance_id, stored_selected());
    EXPECT_EQ(1, bold_row());
    EXPECT_EQ(items(IDC_DEVICE_LIST)[1], control_text(IDC_SETTING_GROUP));
    // The chosen device is current, so its buffer size is shown and the slider is enabled.
    EXPECT_TRUE(ui::read_control(m_panel, IDC_BUFFER_SLIDER).enabled);
}

TEST_F(PanelDialogTest, RateComboOffersTheDeviceRangeAndSetsTheChosenRate)
{
    const attached_device device = attach(u"OVM0001");
    store_number(REGVAL_SAMPLING_RATE, 48000);
    store_number(REGVAL_BUFFER_SIZE_INDEX, 7);
    ASSERT_NE(nullptr, start_panel());

    EXPECT_EQ(SixRates, items(IDC_RATE_COMBO));
    // 48000 Hz is the second row of SixRates, hence selection 1.
    EXPECT_EQ(1, selection(IDC_RATE_COMBO));
    EXPECT_TRUE(control_enabled(IDC_RATE_COMBO));
    EXPECT_TRUE(control_enabled(IDC_RATE_LABEL));
    // With no host, RefreshRateCombo pushes the stored rate after the fill whenever the device
    // runs at another rate and the stored rate has a row.
    EXPECT_EQ(48000u, device_rate(device)) << "the stored rate is pushed to the device";
    // At 48000 Hz, index 7 gives 512 frames. After the switch to 96000 Hz, ApplySampleRate calls
    // RefreshBufferSize, and the same index gives 1024.
    EXPECT_EQ(L"512 Samples", control_text(IDC_BUFFER_TEXT));

    ASSERT_TRUE(select(IDC_RATE_COMBO, 3));
    EXPECT_EQ(96000u, stored_number(REGVAL_SAMPLING_RATE));
    EXPECT_EQ(96000u, device_rate(device));
    EXPECT_EQ(3, selection(IDC_RATE_COMBO));
    EXPECT_EQ(L"1024 Samples", control_text(IDC_BUFFER_TEXT)) << "the buffer length follows the new rate";
    EXPECT_TRUE(control_enabled(IDC_RATE_COMBO));
}

TEST_F(PanelDialogTest, ARateTheDeviceRefusesIsReportedAndUndone)
{
    sim::audio_device_options options;
    options.clock_rates = {44100, 48000, 192000};
    options.initial_rate = 48000;
    const attached_device device = attach(u"OVM0001", options);
    store_number(REGVAL_SAMPLING_RATE, 48000);
    ASSERT_NE(nullptr, start_panel());
    // Rows cover every table rate between the device's lowest and highest rates, so 88200 Hz
    // appears even though the clock offers only 44100, 48000 and 192000.
    ASSERT_EQ(SixRates, items(IDC_RATE_COMBO)) << "rows run through the range, offered or not";
    const size_t boxes = ui::message_boxes().size();

    platform::trace_capture capture(&OVMLSAACPL_TRACE_GUID, TRACE_LEVEL_WARNING);
    // The clock has no 88200 Hz, so the set-rate IOCTL fails. ApplySampleRate is not quiet here:
    // it reads the device's 48000 back, stores it and returns refused. OnSelchangeRateCombo then
    // shows the in-use message.
    ASSERT_TRUE(select(IDC_RATE_COMBO, 2)); // 88200 Hz
    EXPECT_TRUE(panel_traced(capture, TRACE_LEVEL_WARNING)) << "the refusal is traced";
    const auto shown = ui::message_boxes();
    ASSERT_EQ(boxes + 1, shown.size());
    EXPECT_EQ(L"Sound device is in use. You must close any application using this sound device before changing "
              L"this setting.",
              shown.back().text);
    // 0xF0 masks the icon bits of a message-box type (MB_ICONMASK), so the type's other flags are
    // ignored.
    EXPECT_EQ((UINT)MB_ICONEXCLAMATION, shown.back().type & (UINT)0xF0) << "the icon bits of the type";
    EXPECT_EQ(48000u, stored_number(REGVAL_SAMPLING_RATE)) << "the stored rate returns to the device's";
    EXPECT_EQ(48000u, device_rate(device));
    // SelectRateRow found the rate read back from the device, which is row 1.
    EXPECT_EQ(1, selection(IDC_RATE_COMBO));
    // OnSelchangeRateCombo restores the enabled state it found before applying the rate.
    EXPECT_TRUE(control_enabled(IDC_RATE_COMBO));
}

TEST_F(PanelDialogTest, ADeviceWithOneRateGivesOneRowAndADisabledCombo)
{
    sim::audio_device_options options;
    options.clock_rates = {48000};
    options.initial_rate = 48000;
    attach(u"OVM0001", options);
    store_number(REGVAL_SAMPLING_RATE, 44100);
    ASSERT_NE(nullptr, start_panel());
    // The range is 48000 to 48000, so exactly one table row fits.
    EXPECT_EQ(std::vector<std::wstring>{L"48000 Hz"}, items(IDC_RATE_COMBO));
    EXPECT_EQ(0, selection(IDC_RATE_COMBO));
    // FillRateCombo enables the combo and its label only for two or more rows.
    EXPECT_FALSE(control_enabled(IDC_RATE_COMBO));
    EXPECT_FALSE(control_enabled(IDC_RATE_LABEL));
    // The stored 44100 Hz has no row. One of two paths brings the stored rate to 48000. If the
    // device refuses 44100 Hz, its own 48000 is read back and stored. If it accepts, the missing
    // row makes ApplySampleRate quietly apply the first row's rate.
    EXPECT_EQ(48000u, stored_number(REGVAL_SAMPLING_RATE)) << "a stored rate without a row becomes the first row's";
}

TEST_F(PanelDialogTest, ADeviceWhoseLowestRateIsNoTableRateOffersTheTableRatesAboveIt)
{
    sim::audio_device_options options;
    options.clock_rates = {22050, 44100, 48000};
    options.initial_rate = 48000;
    const attached_device device = attach(u"OVM0001", options);
    store_number(REGVAL_SAMPLING_RATE, 48000);
    ASSERT_NE(nullptr, start_panel());
    // FillRateCombo starts at the first table rate at or above 22050. That is 32000, since 22050
    // has no table row and would otherwise be listed.
    EXPECT_EQ((std::vector<std::wstring>{L"32000 Hz", L"44100 Hz", L"48000 Hz"}), items(IDC_RATE_COMBO));
    EXPECT_EQ(2, selection(IDC_RATE_COMBO));
    EXPECT_TRUE(control_enabled(IDC_RATE_COMBO));
    ASSERT_TRUE(select(IDC_RATE_COMBO, 1));
    EXPECT_EQ(44100u, stored_number(REGVAL_SAMPLING_RATE));
    EXPECT_EQ(44100u, device_rate(device));
}

TEST_F(PanelDialogTest, SliderStoresTheBufferSizeIndex)
{
    attach(u"OVM0001");
    store_number(REGVAL_SAMPLING_RATE, 48000);
    store_number(REGVAL_BUFFER_SIZE_INDEX, 40);
    ASSERT_NE(nullptr, start_panel());
    // RefreshBufferSize clamps 40 to BUFFER_INDEX_MAX and writes the clamped value back; the
    // expected values show that maximum is 31, the top of the slider's range.
    EXPECT_EQ(31u, stored_number(REGVAL_BUFFER_SIZE_INDEX)) << "an index above 31 is stored back as 31";
    ui::slider_state slider = ui::read_slider(m_panel, IDC_BUFFER_SLIDER);
    EXPECT_EQ(0, slider.range_min);
    EXPECT_EQ(31, slider.range_max);
    EXPECT_EQ(31, slider.position);
    // At 48000 Hz, index 31 gives 2048 frames.
    EXPECT_EQ(L"2048 Samples", control_text(IDC_BUFFER_TEXT));

    ASSERT_TRUE(ui::move_slider(m_panel, IDC_BUFFER_SLIDER, 3));
    EXPECT_EQ(3u, stored_number(REGVAL_BUFFER_SIZE_INDEX));
    EXPECT_EQ(L"256 Samples", control_text(IDC_BUFFER_TEXT));

    // TB_LINEDOWN reaches OnHScroll as SB_LINEDOWN, which reads the slider's new position instead
    // of nPos.
    ASSERT_TRUE(ui::press_slider_key(m_panel, IDC_BUFFER_SLIDER, TB_LINEDOWN));
    EXPECT_EQ(4u, stored_number(REGVAL_BUFFER_SIZE_INDEX));
    // At 48000 Hz, index 3 gives 256 frames and index 4 gives 320, so neighbouring indices need
    // not double.
    EXPECT_EQ(L"320 Samples", control_text(IDC_BUFFER_TEXT));
}

TEST_F(PanelDialogTest, ThumbPositionsBeyondTheRangeStoreTheDefaultAndTrackingStoresNothing)
{
    attach(u"OVM0001");
    store_number(REGVAL_SAMPLING_RATE, 48000);
    store_number(REGVAL_BUFFER_SIZE_INDEX, 3);
    ASSERT_NE(nullptr, start_panel());
    const HWND slider = GetDlgItem(m_panel, IDC_BUFFER_SLIDER);
    ASSERT_NE(nullptr, slider);
    struct row {
        WORD code;
        WORD position;
        DWORD stored;
        const WCHAR *text;
    };
    // Each row starts from index 3; a drag in progress and its end leave the setting alone.
    const row rows[] = {
        {SB_THUMBTRACK, 20, 3, L"256 Samples"},      {SB_ENDSCROLL, 20, 3, L"256 Samples"},
        {SB_THUMBPOSITION, 31, 31, L"2048 Samples"}, {SB_THUMBPOSITION, 32, 7, L"512 Samples"},
        {SB_THUMBPOSITION, 0xFFFF, 7, L"512 Samples"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.code << " at " << r.position);
        // This goes through the control itself, so index 3 is stored and shown before the raw
        // message is sent.
        ASSERT_TRUE(ui::move_slider(m_panel, IDC_BUFFER_SLIDER, 3));
        ASSERT_EQ(3u, stored_number(REGVAL_BUFFER_SIZE_INDEX));
        // The code and position go straight into wParam, so OnHScroll sees positions the slider
        // would never report. Positions 32 and 0xFFFF are at or above SliderPositionLimit and
        // store BUFFER_INDEX_DEFAULT, which is 7 here. SB_THUMBTRACK and SB_ENDSCROLL fall to the
        // default case and change nothing.
        SendMessageW(m_panel, WM_HSCROLL, MAKEWPARAM(r.code, r.position), (LPARAM)slider);
        EXPECT_EQ(r.stored, stored_number(REGVAL_BUFFER_SIZE_INDEX));
        EXPECT_EQ(r.text, control_text(IDC_BUFFER_TEXT));
        // For the rows that store an index, ShowBufferSize moves the slider to it. For the others,
        // the slider keeps the position 3 that move_slider gave it.
        EXPECT_EQ((int)r.stored, ui::read_slider(m_panel, IDC_BUFFER_SLIDER).position);
    }
}

TEST_F(PanelDialogTest, ASettingsChangeByAnotherWriterIsShown)
{
    attach(u"OVM0001");
    store_number(REGVAL_SAMPLING_RATE, 48000);
    store_number(REGVAL_BUFFER_SIZE_INDEX, 7);
    ASSERT_NE(nullptr, start_panel());
    ASSERT_EQ(L"512 Samples", control_text(IDC_BUFFER_TEXT));

    // The panel learns of this write through the settings-key watch, whose thread posts WM_APP to
    // the dialog. The wait allows for that thread and the dialog's message loop.
    store_number(REGVAL_BUFFER_SIZE_INDEX, 15);
    EXPECT_TRUE(wait_for([&] { return control_text(IDC_BUFFER_TEXT) == L"1024 Samples"; }));
    EXPECT_EQ(15, ui::read_slider(m_panel, IDC_BUFFER_SLIDER).position);

    store_number(REGVAL_SAMPLING_RATE, 96000);
    // 96000 Hz is row 3 of SixRates.
    EXPECT_TRUE(wait_for([&] { return selection(IDC_RATE_COMBO) == 3; }));
}

TEST_F(PanelDialogTest, OnAFirstRunThePanelCreatesTheSettingsAndFollowsTheirChanges)
{
    attach(u"OVM0001");
    HKEY key = nullptr;
    // The settings key must not exist before the panel starts.
    ASSERT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, OVM_SETTINGS_KEY, 0, KEY_READ, &key));
    ASSERT_NE(nullptr, start_panel());
    // These are the values a first start writes: index 7 (the same default OnHScroll uses) and
    // 44100 Hz. Together they show as 512 samples.
    EXPECT_EQ(7u, stored_number(REGVAL_BUFFER_SIZE_INDEX));
    EXPECT_EQ(44100u, stored_number(REGVAL_SAMPLING_RATE));
    ASSERT_EQ(L"512 Samples", control_text(IDC_BUFFER_TEXT));

    // Each watch thread opens the key once as it starts and gives up if the key is absent. This
    // change is seen only if the panel created the key before its watch started.
    store_number(REGVAL_BUFFER_SIZE_INDEX, 15);
    EXPECT_TRUE(wait_for([&] { return control_text(IDC_BUFFER_TEXT) == L"1024 Samples"; }));
}

TEST_F(PanelDialogTest, WhileAHostHoldsTheDriverTheCurrentDeviceStays)
{
    const attached_device first = attach(u"OVM0001");
    const attached_device second = attach(u"OVM0002", {}, u"Second USB Audio");
    store_selected(first.instance_id);
    store_number(REGVAL_SAMPLING_RATE, 48000);
    SimulatedHost host;
    ASSERT_TRUE(host.take());
    ASSERT_NE(nullptr, start_panel());
    ASSERT_NE(-1, row_of(first));
    ASSERT_EQ(row_of(first), bold_row());

    const int other = row_of(second);
    // While the host holds the driver, another row can be shown, but the stored choice and the
    // bold row stay on the host's device.
    ASSERT_TRUE(select(IDC_DEVICE_LIST, other));
    EXPECT_EQ(other, selection(IDC_DEVICE_LIST));
    EXPECT_EQ(second.description, control_text(IDC_SETTING_GROUP));
    EXPECT_EQ(first.instance_id, stored_selected());
    EXPECT_EQ(row_of(first), bold_row());
    EXPECT_FALSE(control_enabled(IDC_BUFFER_SLIDER));
    EXPECT_EQ(L"----", control_text(IDC_BUFFER_TEXT));
    // The other device is shown at its own rate, which may be changed on that device alone.
    EXPECT_EQ(SixRates, items(IDC_RATE_COMBO));
    EXPECT_EQ(0, selection(IDC_RATE_COMBO)) << "the device runs at 44100 Hz";
    EXPECT_TRUE(control_enabled(IDC_RATE_COMBO));
    // The non-current branch keyed the combo on this device's own rate and enabled it.
    // ApplySampleRate sends the IOCTL to this device only and leaves the stored rate alone,
    // because the selection is not current.
    ASSERT_TRUE(select(IDC_RATE_COMBO, 3));
    EXPECT_EQ(96000u, device_rate(second));
    EXPECT_EQ(44100u, device_rate(first)) << "the host's device is left at the rate it runs at";
    EXPECT_EQ(48000u, stored_number(REGVAL_SAMPLING_RATE));
    settle();

    // Once the host lets go, a click makes the device current.
    host.release();
    // The driver counts as free once the named in-use event can be opened unset, or cannot be
    // opened at all.
    ASSERT_TRUE(wait_for([] {
        HANDLE inUse = OpenEventW(SYNCHRONIZE, FALSE, OVM_DRIVER_IN_USE_EVENT_NAME);
        const bool set = inUse != nullptr && WaitForSingleObject(inUse, 0) == WAIT_OBJECT_0;
        if (inUse != nullptr) {
            CloseHandle(inUse);
        }
        return !set;
    }));
    settle();
    // With no host, clicking the first device makes it current, and the stored 48000 Hz is pushed
    // to it.
    ASSERT_TRUE(select(IDC_DEVICE_LIST, row_of(first)));
    // Taking the stored rate, the device's driver registers its interface anew, which moves
    // it to the end of the list once the list is read again; the other device's row is
    // clicked where it is then.
    ASSERT_TRUE(wait_for([&] { return device_rate(first) == 48000 && row_of(first) == 1 && bold_row() == 1; }));
    // row_of is called again because the first device's row moved.
    ASSERT_TRUE(select(IDC_DEVICE_LIST, row_of(second)));
    EXPECT_EQ(second.instance_id, stored_selected());
    EXPECT_TRUE(wait_for([&] { return bold_row() == row_of(second) && control_enabled(IDC_BUFFER_SLIDER); }));
}

// A DSD rate a host set, with or without a row in the list, is shown read-only and never
// written over while the host holds the driver. When it lets go a labelled rate falls back to
// its PCM base; one without a row is left for the user to replace by choosing a row.
struct stored_dsd_row {
    // The DSD rate stored before the panel starts.
    DWORD rate;
    // The row expected while the host holds the driver, or -1 when the rate has no row.
    int selected;
    // The stored rate expected once the host lets go; equal to rate when it must stay unchanged.
    DWORD after;
    // The row expected after the host lets go.
    int selected_after;
};

class StoredDsdRate : public PanelTest, public ::testing::WithParamInterface<stored_dsd_row> {};

TEST_P(StoredDsdRate, IsShownReadOnlyWhileAHostHoldsTheDriver)
{
    const stored_dsd_row r = GetParam();
    const attached_device device = attach(u"OVM0001");
    store_selected(device.instance_id);
    store_number(REGVAL_SAMPLING_RATE, r.rate);
    store_number(REGVAL_BUFFER_SIZE_INDEX, 7);
    SimulatedHost host;
    ASSERT_TRUE(host.take());
    ASSERT_NE(nullptr, start_panel());

    std::vector<std::wstring> expected = SixRates;
    // A device with DSD and a disabled combo gets the three DSD rows after its PCM rows in
    // FillRateCombo.
    expected.insert(expected.end(), {L"2.8224MHz", L"5.6448MHz", L"11.2896MHz"});
    EXPECT_EQ(expected, items(IDC_RATE_COMBO));
    EXPECT_EQ(r.selected, selection(IDC_RATE_COMBO));
    // RefreshRateCombo disables the combo for a labelled DSD rate always, and for a DSD rate
    // without a row while the driver is held.
    EXPECT_FALSE(control_enabled(IDC_RATE_COMBO));
    // 5644800 is the 5.6448MHz row, index 7 of the expected list.
    if (r.rate == 5644800) {
        // Index 7 is 2048 frames at the DSD rate's 176400 Hz base, 32 DSD samples each.
        EXPECT_EQ(L"65536 Samples", control_text(IDC_BUFFER_TEXT));
    }
    settle();
    // RefreshRateCombo pushes the stored rate only when the combo is enabled, so the host's rate
    // stays stored.
    EXPECT_EQ(r.rate, stored_number(REGVAL_SAMPLING_RATE)) << "the host's rate is not written over";

    host.release();
    // A rate without a row must stay stored after the release as well. The early return leaves its
    // combo state unchecked.
    if (r.after == r.rate) {
        settle();
        EXPECT_EQ(r.rate, stored_number(REGVAL_SAMPLING_RATE)) << "nor when the host lets go";
        return;
    }
    // The labelled rate becomes its 176400 Hz base. Once the DSD rows are gone, that is row 4 of
    // SixRates, and the combo is enabled again.
    EXPECT_TRUE(wait_for([&] { return stored_number(REGVAL_SAMPLING_RATE) == r.after; }));
    EXPECT_TRUE(wait_for([&] {
        return items(IDC_RATE_COMBO) == SixRates && selection(IDC_RATE_COMBO) == r.selected_after;
    }));
    EXPECT_TRUE(wait_for([&] { return control_enabled(IDC_RATE_COMBO); }));
}

// There are two cases: a labelled DSD rate, and 22579200, which has no row. Each test is named by
// its rate followed by Hz.
INSTANTIATE_TEST_SUITE_P(Rates, StoredDsdRate,
                         ::testing::Values(stored_dsd_row{5644800, 7, 176400, 4}, stored_dsd_row{22579200, -1, 22579200, -1}),
                         [](const ::testing::TestParamInfo<stored_dsd_row> &info) {
                             return std::to_string(info.param.rate) + "Hz";
                         });

// Without a host, the stored 2822400 (the 2.8224MHz row) becomes 88200 Hz, which is row 2 of
// SixRates.
TEST_F(PanelDialogTest, WithoutAHostStartingThePanelConvertsAStoredDsdRate)
{
    attach(u"OVM0001");
    store_number(REGVAL_SAMPLING_RATE, 2822400);
    ASSERT_NE(nullptr, start_panel());
    EXPECT_TRUE(wait_for([&] { return stored_number(REGVAL_SAMPLING_RATE) == 88200; }));
    EXPECT_TRUE(wait_for([&] { return selection(IDC_RATE_COMBO) == 2 && control_enabled(IDC_RATE_COMBO); }));
}

// The logo as the panel must draw it: decoded here from the file the program is built with,
// its colours premultiplied by their alpha.
std::vector<DWORD> premultiplied_logo(UINT *width, UINT *height)
{
    std::ifstream file(OVM_PANEL_LOGO, std::ios::binary);
    const std::vector<BYTE> png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);
    // GDI+ needs a stream, so the file's bytes are wrapped in a memory stream.
    IStream *stream = SHCreateMemStream(png.data(), (UINT)png.size());
    std::vector<DWORD> pixels;
    {
        Gdiplus::Bitmap logo(stream);
        Gdiplus::BitmapData data = {};
        // If the lock fails, pixels stays empty and width and height are left unset. The caller's
        // ASSERT_FALSE then stops the test.
        if (logo.LockBits(nullptr, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) == Gdiplus::Ok) {
            *width = data.Width;
            *height = data.Height;
            for (UINT y = 0; y < data.Height; ++y) {
                // Rows can be padded, so each row starts at a multiple of Stride rather than of
                // Width times four.
                const DWORD *row = reinterpret_cast<const DWORD *>(static_cast<const BYTE *>(data.Scan0) + y * data.Stride);
                for (UINT x = 0; x < data.Width; ++x) {
                    const DWORD a = row[x] >> 24;
                    // This rounds c*a/255 to the nearest whole number: for a = 128 and c = 255,
                    // (32640 + 127) / 255 gives 128. Full alpha leaves c as it is.
                    const auto scale = [a](DWORD c) { return a == 255 ? c : (c * a + 127) / 255; };
                    pixels.push_back((a << 24) | (scale((row[x] >> 16) & 0xFF) << 16) |
                                     (scale((row[x] >> 8) & 0xFF) << 8) | scale(row[x] & 0xFF));
                }
            }
            logo.UnlockBits(&data);
        }
    }
    stream->Release();
    Gdiplus::GdiplusShutdown(token);
    return pixels;
}

TEST_F(PanelDialogTest, TheIconAndTheScaledLogoComeFromTheProgramsResources)
{
    attach(u"OVM0001");
    ASSERT_NE(nullptr, start_panel());
    // LoadIconW returns a shared handle for a resource, so equal handles show the window uses this
    // very icon at both sizes.
    const HICON icon = LoadIconW(GetModuleHandleW(L"ovmlsaaudcp.exe"), MAKEINTRESOURCEW(IDI_PANEL_ICON));
    ASSERT_NE(nullptr, icon);
    EXPECT_EQ((LRESULT)icon, SendMessageW(m_panel, WM_GETICON, ICON_BIG, 0));
    EXPECT_EQ((LRESULT)icon, SendMessageW(m_panel, WM_GETICON, ICON_SMALL, 0));

    UINT width = 0;
    UINT height = 0;
    const std::vector<DWORD> logo = premultiplied_logo(&width, &height);
    ASSERT_FALSE(logo.empty());
    RECT frame;
    ASSERT_TRUE(GetWindowRect(GetDlgItem(m_panel, IDC_LOGO_FRAME), &frame)); // in the dialog's client area
    const std::vector<ui::drawing> drawn = ui::paint_window(m_panel);
    ASSERT_EQ(1u, drawn.size());
    const ui::drawing &image = drawn[0];
    EXPECT_EQ(ui::drawing::kind::image, image.what);
    // 180 x 64 into the 171 x 68 frame: the width fills it, the height keeps the proportion.
    const LONG scaled = (LONG)height * (frame.right - frame.left) / (LONG)width;
    EXPECT_EQ(frame.left, image.rect.left);
    EXPECT_EQ(frame.right, image.rect.right);
    // With the stated sizes, scaled is 64 * 171 / 180 = 60 in integer division. The 8 spare pixels
    // are split, so the image starts 4 below the frame's top.
    EXPECT_EQ(frame.top + (frame.bottom - frame.top - scaled) / 2, image.rect.top);
    EXPECT_EQ(scaled, image.rect.bottom - image.rect.top);
    EXPECT_EQ(0, image.source.left);
    EXPECT_EQ((LONG)width, image.source.right);
    EXPECT_EQ((LONG)height, image.source.bottom);
    EXPECT_EQ(255, image.constant_alpha);
    // Constant alpha 255 with AC_SRC_ALPHA blends by each pixel's own alpha, which is why the
    // expected pixels are premultiplied.
    EXPECT_EQ(AC_SRC_ALPHA, image.alpha_format);
    EXPECT_TRUE(image.pixels == logo) << "the logo's pixels, premultiplied";

    // Minimised, the panel draws its icon centred in the client area, and no logo.
    ShowWindow(m_panel, SW_MINIMIZE);
    RECT client;
    GetClientRect(m_panel, &client);
    const std::vector<ui::drawing> iconic = ui::paint_window(m_panel);
    ASSERT_EQ(1u, iconic.size());
    EXPECT_EQ(ui::drawing::kind::icon, iconic[0].what);
    EXPECT_EQ(icon, iconic[0].icon);
    // A 32-pixel icon is centred with one added before halving, so an odd leftover puts the extra
    // pixel before the icon. For a client 161 wide, (161 - 32 + 1) / 2 = 65.
    EXPECT_EQ((client.right - 32 + 1) / 2, iconic[0].rect.left);
    EXPECT_EQ((client.bottom - 32 + 1) / 2, iconic[0].rect.top);
    ShowWindow(m_panel, SW_RESTORE);
}

TEST_F(PanelDialogTest, ASecondStartBringsTheFirstToTheFront)
{
    attach(u"OVM0001");
    ASSERT_NE(nullptr, start_panel());
    ShowWindow(m_panel, SW_MINIMIZE);
    // A second instance is started while the first is minimised. The first must come forward
    // restored and remain the window with the panel's title.
    start_second_panel();
    EXPECT_EQ(m_panel, GetForegroundWindow());
    EXPECT_FALSE(IsIconic(m_panel));
    EXPECT_EQ(m_panel, ui::find_window_by_title(PANEL_WINDOW_TITLE, 0)) << "the first panel runs on";
}

// The first heap allocations of the panel, failed in turn: each start either shows the
// dialog or ends the program with the user told, never a crash.
TEST_F(PanelDialogTest, AFailedHeapAllocationAtStartEndsThePanelOrLeavesItWorking)
{
    attach(u"OVM0001");
    for (ULONG n = 1; n <= 8; ++n) {
        SCOPED_TRACE("heap allocation " + std::to_string(n) + " fails");
        const size_t boxes = ui::message_boxes().size();
        // Only the nth heap allocation fails, so over the loop each of the first eight is failed
        // exactly once.
        platform::heap_fail_nth(n);
        HANDLE process = start_panel_process();
        ASSERT_NE(process, nullptr);
        // The dialog gets up to 2 s to appear. If no window appears, the start failed, and exactly
        // one new message box must have told the user.
        const HWND panel = ui::find_window_by_title(PANEL_WINDOW_TITLE, 2000);
        if (panel != nullptr) {
            EXPECT_TRUE(ui::close_window(panel));
        } else {
            EXPECT_EQ(ui::message_boxes().size(), boxes + 1) << "the user is told";
        }
        // Either way, the process must end within 10 s.
        EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(process, 10000));
        CloseHandle(process);
        platform::heap_fail_reset();
    }
    // A normal start afterwards shows that no injected failure stayed in force.
    ASSERT_NE(nullptr, start_panel());
}

TEST_F(PanelDialogTest, DeviceArrivalAndRemovalRefreshTheList)
{
    attached_device first = attach(u"OVM0001");
    ASSERT_NE(nullptr, start_panel());
    ASSERT_EQ(1u, items(IDC_DEVICE_LIST).size());

    attached_device second = attach(u"OVM0002");
    EXPECT_TRUE(wait_for([&] { return items(IDC_DEVICE_LIST).size() == 2; }));
    // The new device joins without taking the bold row from the current device.
    EXPECT_EQ(0, bold_row());

    detach(first);
    EXPECT_TRUE(wait_for([&] { return items(IDC_DEVICE_LIST).size() == 1; }));
    // The current device left: the one that is left becomes current.
    EXPECT_TRUE(wait_for([&] { return stored_selected() == second.instance_id; }));
    EXPECT_EQ(0, bold_row());
    EXPECT_EQ(0, selection(IDC_DEVICE_LIST));
}

TEST_F(PanelDialogTest, TheLastDeviceLeavingWhileCurrentLeavesNoStaleIndex)
{
    const attached_device first = attach(u"OVM0001");
    attached_device second = attach(u"OVM0002");
    store_selected(second.instance_id);
    ASSERT_NE(nullptr, start_panel());
    ASSERT_EQ(1, bold_row());

    detach(second);
    ASSERT_TRUE(wait_for([&] { return items(IDC_DEVICE_LIST).size() == 1; }));
    EXPECT_TRUE(wait_for([&] { return stored_selected() == first.instance_id; }));
    EXPECT_EQ(0, bold_row());
    EXPECT_EQ(0, selection(IDC_DEVICE_LIST));

    // A later settings change finds a valid selection and leaves the choice alone.
    store_number(REGVAL_BUFFER_SIZE_INDEX, 9);
    // The expected 640 samples depends on the stored rate, so a failure prints that rate and the
    // text shown.
    EXPECT_TRUE(wait_for([&] { return control_text(IDC_BUFFER_TEXT) == L"640 Samples"; }))
        << stored_number(REGVAL_SAMPLING_RATE) << " " << testing::PrintToString(control_text(IDC_BUFFER_TEXT));
    EXPECT_EQ(first.instance_id, stored_selected());
}

TEST_F(PanelDialogTest, TheCurrentDeviceLeavingWhileAHostHoldsTheDriverKeepsTheStoredChoice)
{
    attach(u"OVM0001");
    attached_device second = attach(u"OVM0002");
    store_selected(second.instance_id);
    SimulatedHost host;
    ASSERT_TRUE(host.take());
    ASSERT_NE(nullptr, start_panel());
    ASSERT_EQ(1, bold_row());

    detach(second);
    ASSERT_TRUE(wait_for([&] { return items(IDC_DEVICE_LIST).size() == 1; }));
    EXPECT_EQ(-1, bold_row()) << "no device that is present is the host's";
    // Two writes follow each other while the current device is gone. Waiting for the second shows
    // the notifications were handled, and the stored choice must still be the host's device.
    store_number(REGVAL_BUFFER_SIZE_INDEX, 9);
    store_number(REGVAL_BUFFER_SIZE_INDEX, 10);
    EXPECT_TRUE(wait_for([&] { return stored_number(REGVAL_BUFFER_SIZE_INDEX) == 10; }));
    EXPECT_EQ(second.instance_id, stored_selected()) << "the host's device stays the stored one";
}

TEST_F(PanelDialogTest, ClosingThePanelEndsItsProcess)
{
    attach(u"OVM0001");
    ASSERT_NE(nullptr, start_panel());
    // Closing the dialog must end the process, not just hide the window.
    EXPECT_TRUE(close_panel());
    // The instance mutex went with the process: a new start opens a panel again.
    ASSERT_NE(nullptr, start_panel());
}

} // namespace
