// The standard ASIO driver object through COM: registration, creation, init with and without a
// device, every method from each state, the rate and latency answers, channel names and the
// createBuffers rules.
#include "DriverFixture.h"
#include <platform/audio_endpoint.h>
#include <platform/heap.h>
#include <platform/trace.h>
#include <algorithm>
#include <cstring>
#include <string>
#define TRACE_GUIDS_ONLY
#include "../OVASIOTrace.h"

namespace stdasio_test {
namespace {

class DriverMethods : public DriverTest {};

// Trace levels fall as severity rises, so counting levels at or below TRACE_LEVEL_ERROR counts
// error and critical records and leaves warnings, information and verbose records out.
size_t error_records(const platform::trace_capture &capture)
{
    const auto records = capture.records();
    return (size_t)std::count_if(records.begin(), records.end(),
                                 [](const platform::trace_record &r) { return r.level <= TRACE_LEVEL_ERROR; });
}

// Reads a string value in the given registry view (KEY_WOW64_32KEY or KEY_WOW64_64KEY); answers
// "<missing>" when the key does not open or the value cannot be read, so tests can compare absence
// like any other text.
std::wstring read_text(HKEY root, const std::wstring &path, LPCWSTR value, REGSAM view)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        return L"<missing>";
    }
    WCHAR text[400] = {};
    // One WCHAR is held back from the zeroed buffer, so a stored string that fills the rest
    // without its own terminator still ends in 0; a longer value fails the query and reads as
    // "<missing>".
    DWORD bytes = sizeof(text) - sizeof(WCHAR);
    DWORD type = 0;
    // A null value name reads the key's default value, which is how the InprocServer32 path is
    // read below.
    const LSTATUS status = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE *>(text), &bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::wstring(text) : L"<missing>";
}

TEST_F(DriverMethods, RegistersInTheThirtyTwoBitViewOnly)
{
    // The key is named by the driver's display name, so DriverName is both the key and its
    // expected Description.
    const std::wstring asioKey = std::wstring(L"SOFTWARE\\ASIO\\") + DriverName;
    EXPECT_EQ(L"{E34ABBB9-E175-4A6A-9BDF-9899FC21BCBD}",
              read_text(HKEY_LOCAL_MACHINE, asioKey, L"CLSID", KEY_WOW64_32KEY));
    EXPECT_EQ(DriverName, read_text(HKEY_LOCAL_MACHINE, asioKey, L"Description", KEY_WOW64_32KEY));
    // The same key read through the 64-bit view must hold no CLSID: the driver is listed for
    // 32-bit hosts only.
    EXPECT_EQ(L"<missing>", read_text(HKEY_LOCAL_MACHINE, asioKey, L"CLSID", KEY_WOW64_64KEY));
    const std::wstring server = L"SOFTWARE\\Classes\\CLSID\\{E34ABBB9-E175-4A6A-9BDF-9899FC21BCBD}\\InprocServer32";
    EXPECT_EQ(L"Apartment", read_text(HKEY_LOCAL_MACHINE, server, L"ThreadingModel", KEY_WOW64_32KEY));
    // Only the file name is checked in the server path, since the folder depends on where the
    // fixture put the module.
    const std::wstring path = read_text(HKEY_LOCAL_MACHINE, server, nullptr, KEY_WOW64_32KEY);
    EXPECT_NE(std::wstring::npos, path.find(L"ovmlsaso.dll")) << path.c_str();
}

TEST_F(DriverMethods, EveryCreationMakesANewObjectAnsweringItsClassIdentifier)
{
    IASIO *first = create_driver();
    IASIO *second = create_driver();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);

    // The pointer starts at a non-null value so the check after it shows QueryInterface really
    // wrote the object's address.
    void *face = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(S_OK, first->QueryInterface(DriverClassId, &face));
    EXPECT_EQ(face, static_cast<void *>(first));
    // Drops the reference the successful QueryInterface added; the one from create_driver stays
    // for TearDown to release.
    first->Release();
    IUnknown *unknown = nullptr;
    EXPECT_EQ(S_OK, first->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)));
    ASSERT_NE(unknown, nullptr);
    unknown->Release();
    face = reinterpret_cast<void *>(0x1);
    // A refused interface must both answer E_NOINTERFACE and write null over the non-null starting
    // value.
    EXPECT_EQ(E_NOINTERFACE, first->QueryInterface(IID_IClassFactory, &face));
    EXPECT_EQ(face, nullptr);
}

TEST_F(DriverMethods, WithoutADeviceInitFailsAndEveryStateBoundMethodAnswersNotPresent)
{
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    // Filling with 'x' means an untouched buffer could not compare equal to "": the driver must
    // write an empty message before any init.
    char text[128];
    std::memset(text, 'x', sizeof(text));
    driver->getErrorMessage(text);
    EXPECT_STREQ("", text);

    EXPECT_EQ(ASIOFalse, driver->init(nullptr));
    driver->getErrorMessage(text);
    EXPECT_STREQ("No device.\n", text);

    // Every output starts at -5 so the checks after the failing calls show that none of them wrote
    // to its arguments; a and d were passed to several calls in turn.
    int32_t a = -5, b = -5, c = -5, d = -5;
    EXPECT_EQ(ASE_NotPresent, driver->getChannels(&a, &b));
    EXPECT_EQ(ASE_NotPresent, driver->getLatencies(&a, &b));
    EXPECT_EQ(ASE_NotPresent, driver->getBufferSize(&a, &b, &c, &d));
    EXPECT_EQ(-5, a);
    EXPECT_EQ(-5, d);
    EXPECT_EQ(ASE_NotPresent, driver->canSampleRate(44100.0));
    ASIOSampleRate rate = -1.0;
    EXPECT_EQ(ASE_NotPresent, driver->getSampleRate(&rate));
    EXPECT_EQ(-1.0, rate);
    EXPECT_EQ(ASE_NotPresent, driver->setSampleRate(48000.0));
    ASIOClockSource clocks[2] = {};
    EXPECT_EQ(ASE_NotPresent, driver->getClockSources(clocks, &a));
    EXPECT_EQ(ASE_NotPresent, driver->setClockSource(0));
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    EXPECT_EQ(ASE_NotPresent, driver->getSamplePosition(&position, &stamp));
    ASIOChannelInfo info = {};
    EXPECT_EQ(ASE_NotPresent, driver->getChannelInfo(&info));
    ASIOBufferInfo infos[1] = {{ASIOTrue, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = recording_callbacks();
    EXPECT_EQ(ASE_NotPresent, driver->createBuffers(infos, 1, 512, &callbacks));
    EXPECT_EQ(ASE_NotPresent, driver->disposeBuffers());
    EXPECT_EQ(ASE_NotPresent, driver->start());
    EXPECT_EQ(ASE_NotPresent, driver->stop());

    // 33 bytes hold a name of up to 32 characters plus its terminator.
    char name[33] = {};
    driver->getDriverName(name);
    EXPECT_STREQ("Orvan Marla Series ASIO", name);
    EXPECT_EQ(1, driver->getDriverVersion());
    // These calls need no device: they answer OK and ask the host for no reset.
    EXPECT_EQ(ASE_OK, driver->outputReady());
    EXPECT_EQ(ASE_OK, driver->controlPanel());
    EXPECT_EQ(0, record().resets.load());
}

LRESULT CALLBACK refusing_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Returning FALSE from WM_NCCREATE makes CreateWindow fail, so any window of this class is
    // refused.
    return message == WM_NCCREATE ? FALSE : DefWindowProcW(window, message, wParam, lParam);
}

// The driver's window class in the process refuses every window, as a failing creation does:
// init fails without leaving the class behind, so that the next init makes its own.
TEST_F(DriverMethods, FailedWindowCreationLeavesNoClassBehind)
{
    // With a device present, the window is the only thing that can fail this init.
    add_device();
    WNDCLASSW refusing = {};
    refusing.lpfnWndProc = refusing_window_proc;
    refusing.hInstance = GetModuleHandleW(nullptr);
    refusing.lpszClassName = L"OVASIO";
    // This first registration must succeed, showing no class of this name and instance existed
    // before.
    ASSERT_NE(0, RegisterClassW(&refusing));
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(ASIOFalse, driver->init(nullptr));
    // Registering the same name and instance again succeeds only if the failed init left no class
    // of that name behind.
    ASSERT_NE(0, RegisterClassW(&refusing)) << "the class was left registered";
    // Removes the second registration so the next init finds the name free and registers its own
    // working class.
    ASSERT_TRUE(UnregisterClassW(L"OVASIO", GetModuleHandleW(nullptr)));
    // The same object that failed init can be initialised again and then answers normally.
    EXPECT_EQ(ASIOTrue, driver->init(nullptr));
    int32_t inputs = 0, outputs = 0;
    EXPECT_EQ(ASE_OK, driver->getChannels(&inputs, &outputs));
}

TEST_F(DriverMethods, FutureSelectors)
{
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    // The time code, input monitor and time info selectors answer ASE_SUCCESS; the other selectors
    // listed answer ASE_NotPresent, each with a null parameter.
    const struct {
        int32_t selector;
        ASIOError result;
    } rows[] = {
        {kAsioEnableTimeCodeRead, ASE_SUCCESS}, {kAsioDisableTimeCodeRead, ASE_SUCCESS},
        {kAsioSetInputMonitor, ASE_SUCCESS},    {kAsioCanInputMonitor, ASE_SUCCESS},
        {kAsioCanTimeInfo, ASE_SUCCESS},        {kAsioCanTimeCode, ASE_SUCCESS},
        {4, ASE_NotPresent},                    {0, ASE_NotPresent},
        {kAsioSetIoFormat, ASE_NotPresent},     {-1, ASE_NotPresent},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.selector);
        EXPECT_EQ(row.result, driver->future(row.selector, nullptr));
    }
}

TEST_F(DriverMethods, InitWithADeviceDescribesTwoSixteenBitChannelsEachWay)
{
    add_device();
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));

    int32_t inputs = 0, outputs = 0;
    EXPECT_EQ(ASE_OK, driver->getChannels(&inputs, &outputs));
    EXPECT_EQ(2, inputs);
    EXPECT_EQ(2, outputs);
    // granularity starts at -1 so the 0 the driver writes is seen.
    int32_t min = 0, max = 0, preferred = 0, granularity = -1;
    EXPECT_EQ(ASE_OK, driver->getBufferSize(&min, &max, &preferred, &granularity));
    // With nothing stored, min, max and preferred are all 512 and granularity 0: the driver offers
    // one fixed size.
    EXPECT_EQ(512, min);
    EXPECT_EQ(512, max);
    EXPECT_EQ(512, preferred);
    EXPECT_EQ(0, granularity);
    int32_t input = 0, output = 0;
    EXPECT_EQ(ASE_OK, driver->getLatencies(&input, &output));
    EXPECT_EQ(512, input);
    EXPECT_EQ(862, output);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASE_OK, driver->getSampleRate(&rate));
    // No rate is stored, so the driver reports 44100.
    EXPECT_EQ(44100.0, rate);

    // Room for two sources is given, but only one is filled and counted.
    ASIOClockSource clocks[2] = {};
    int32_t count = 0;
    EXPECT_EQ(ASE_OK, driver->getClockSources(clocks, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(0, clocks[0].index);
    EXPECT_EQ(-1, clocks[0].associatedChannel);
    EXPECT_EQ(-1, clocks[0].associatedGroup);
    EXPECT_EQ(ASIOTrue, clocks[0].isCurrentSource);
    EXPECT_STREQ("Internal", clocks[0].name);
    // Index 1 lies past the single internal source and is refused; index 0 is accepted.
    EXPECT_EQ(ASE_NotPresent, driver->setClockSource(1));
    EXPECT_EQ(ASE_OK, driver->setClockSource(0));

    // The position starts at 7 so zeros written back are seen; a null time stamp pointer is
    // accepted.
    ASIOSamples position = {7, 7};
    EXPECT_EQ(ASE_OK, driver->getSamplePosition(&position, nullptr));
    EXPECT_EQ(0u, position.hi);
    EXPECT_EQ(0u, position.lo);

    char text[128] = {};
    // A second init fails with its own message, yet the object keeps its first initialisation and
    // still answers getChannels.
    EXPECT_EQ(ASIOFalse, driver->init(nullptr));
    driver->getErrorMessage(text);
    EXPECT_STREQ("ASIO driver was initialized before this time.\n", text);
    EXPECT_EQ(ASE_OK, driver->getChannels(&inputs, &outputs));
}

// Each heap allocation of creating, initialising, creating buffers and starting, failed in
// turn: the step answers an error (or copes), nothing crashes, and the driver works after.
TEST_F(DriverMethods, AFailedHeapAllocationAnywhereInTheSessionGivesAnErrorAndNothingWorse)
{
    add_device();
    ASIOCallbacks callbacks = recording_callbacks();
    // heap_fail_nth(n) makes the n-th heap allocation fail; round n runs the whole session again
    // with that one allocation failed, up to 299 rounds.
    for (ULONG n = 1; n < 300; ++n) {
        SCOPED_TRACE("heap allocation " + std::to_string(n) + " fails");
        platform::heap_fail_nth(n);
        IASIO *driver = create_driver();
        if (driver != nullptr && driver->init(nullptr) == ASIOTrue) {
            ASIOBufferInfo infos[4];
            for (int i = 0; i < 4; ++i) {
                // Two inputs followed by two outputs, channels 0 and 1 of each.
                infos[i] = ASIOBufferInfo{i < 2 ? ASIOTrue : ASIOFalse, i % 2, {nullptr, nullptr}};
            }
            if (driver->createBuffers(infos, 4, 512, &callbacks) == ASE_OK) {
                if (driver->start() == ASE_OK) {
                    EXPECT_EQ(ASE_OK, driver->stop());
                }
                EXPECT_EQ(ASE_OK, driver->disposeBuffers());
            }
        }
        // Every object made in this round is released here and the list cleared, so TearDown does
        // not release it twice and the next round starts with none.
        for (IASIO *made : m_drivers) {
            made->Release();
        }
        m_drivers.clear();
        // A pending failure that was never taken means the session needs fewer than n allocations,
        // so every allocation has already been failed once and the loop ends; this must be read
        // before the reset.
        const bool struck = platform::heap_fail_pending() == 0;
        platform::heap_fail_reset();
        if (!struck) {
            break;
        }
    }
    // After all rounds a fresh session still prepares, showing no failure left broken state
    // behind.
    ASIOBufferInfo infos[4];
    EXPECT_NE(prepared_driver(infos, &callbacks), nullptr);
}

TEST_F(DriverMethods, LatenciesFollowTheStoredRateAndSize)
{
    store_setting_dword(L"sampling_rate", 48000);
    store_setting_dword(L"buffer_size,2", 256);
    // The key add_device returns is stored as the selection so init opens this device.
    store_setting_text(L"selected", add_device());
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    int32_t input = 0, output = 0;
    EXPECT_EQ(ASE_OK, driver->getLatencies(&input, &output));
    EXPECT_EQ(256, input);
    // At 48000 the output latency is (int)(256 * 1.9999 + 48 * 8.0052) - 256: 511.97 + 384.25 =
    // 896.22, cut to 896, minus 256 gives 640.
    EXPECT_EQ(640, output);
}

// An older size of 9 converts to 0 frames; the driver offers the smallest size that lasts a
// device period instead, and a host streams sound with it (a shorter one would hear silence).
TEST_F(DriverMethods, StoredSizeOutsideTheRangeIsClampedAndStreams)
{
    // The value goes under the older name "buffer_size", not "buffer_size,2".
    store_setting_dword(L"buffer_size", 9);
    add_device();
    ASIOBufferInfo infos[4];
    ASIOCallbacks callbacks = recording_callbacks();
    IASIO *driver = prepared_driver(infos, &callbacks);
    ASSERT_NE(driver, nullptr);
    int32_t min = 0, max = 0, preferred = 0, granularity = -1;
    EXPECT_EQ(ASE_OK, driver->getBufferSize(&min, &max, &preferred, &granularity));
    EXPECT_EQ(144, min);
    EXPECT_EQ(144, max);
    EXPECT_EQ(144, preferred);
    // The clamped size is written back under the current setting name.
    EXPECT_EQ(144u, stored_setting_dword(L"buffer_size,2"));
    // The halves of a 16-bit channel lie 144 frames * 2 bytes = 288 bytes apart.
    EXPECT_EQ(static_cast<char *>(infos[0].buffers[0]) + 288, infos[0].buffers[1]);
    ASSERT_EQ(ASE_OK, driver->start());
    // The device loops render back to capture, so a non-zero first input sample shows the host's
    // output came back through the clamped buffers.
    EXPECT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> guard(record().lock);
        const std::vector<int16_t> &samples = record().first_input_samples;
        return std::any_of(samples.begin(), samples.end(), [](int16_t sample) { return sample != 0; });
    })) << "the host's output came back";
    EXPECT_EQ(ASE_OK, driver->stop());
    EXPECT_EQ(0, record().resets.load());
}

TEST_F(DriverMethods, ChannelInfoNamesTheDeviceAndReportsActivity)
{
    // The name starts with a number and dash and runs past 24 bytes, so both the stripping and the
    // cut apply.
    add_device(L"2- Marla Series USB Audio Device Long Name");
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));

    ASIOChannelInfo info = {};
    info.channel = 0;
    info.isInput = ASIOTrue;
    // isActive starts at 7 so the written ASIOFalse is seen; no buffers exist yet, so no channel
    // is active.
    info.isActive = 7;
    ASSERT_EQ(ASE_OK, driver->getChannelInfo(&info));
    EXPECT_EQ(ASIOFalse, info.isActive);
    EXPECT_EQ(0, info.channelGroup);
    EXPECT_EQ(ASIOSTInt16LSB, info.type);
    // "2- " is dropped and the name cut to its first 21 bytes, "Marla Series USB Audi", then "..."
    // and the channel label.
    EXPECT_STREQ("Marla Series USB Audi... In 01", info.name);
    info.channel = 1;
    info.isInput = ASIOFalse;
    ASSERT_EQ(ASE_OK, driver->getChannelInfo(&info));
    EXPECT_STREQ("Marla Series USB Audi... Out 02", info.name);

    const struct {
        int32_t channel;
        ASIOBool input;
    } bad[] = {{-1, ASIOTrue}, {2, ASIOTrue}, {2, ASIOFalse}, {-1, ASIOFalse}};
    for (const auto &row : bad) {
        SCOPED_TRACE(row.channel);
        info.channel = row.channel;
        info.isInput = row.input;
        EXPECT_EQ(ASE_InvalidParameter, driver->getChannelInfo(&info));
    }
    // A null info pointer is refused rather than read.
    EXPECT_EQ(ASE_InvalidParameter, driver->getChannelInfo(nullptr));
}

// Channel names carry the device name in the ANSI code page (1252 here), without its leading
// number, and cut to 21 bytes and "..." past 24.
TEST_F(DriverMethods, ChannelNamesCarryTheDeviceNameInTheAnsiCodePage)
{
    // Code page 1252 has no omega, so it becomes "?", while the euro sign maps to byte 0x80; the
    // last name loses "12 - " and at 26 bytes is cut to the 21 bytes "Marla S\xE9ries Aufnahme".
    const struct {
        const WCHAR *device;
        const char *input;
    } rows[] = {
        {L"2- USB Audio", "USB Audio In 01"},
        {L"Ger\u00E4t f\u00FCr Aufnahme", "Ger\xE4t f\xFCr Aufnahme In 01"},
        {L"\u03A9 Audio \u20AC", "? Audio \x80 In 01"},
        {L"12 - Marla S\u00E9ries Aufnahmeger\u00E4t", "Marla S\xE9ries Aufnahme... In 01"},
    };
    unsigned serial = 1;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.input);
        // Each row adds a device with its own serial and selects it, so each fresh driver reads
        // the name of that row.
        store_setting_text(L"selected", add_device(row.device, serial++));
        IASIO *driver = create_driver();
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(ASIOTrue, driver->init(nullptr));
        ASIOChannelInfo info = {};
        info.isInput = ASIOTrue;
        ASSERT_EQ(ASE_OK, driver->getChannelInfo(&info));
        EXPECT_STREQ(row.input, info.name);
    }
}

TEST_F(DriverMethods, LockedRateAcceptsOnlyTheCurrentRate)
{
    // The lock is stored before init so the driver reads it when it starts up.
    store_setting_byte(L"lock", 1);
    add_device();
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    EXPECT_EQ(ASE_OK, driver->canSampleRate(44100.0));
    EXPECT_EQ(ASE_NoClock, driver->canSampleRate(48000.0));
    EXPECT_EQ(ASE_OK, driver->setSampleRate(44100.0));
    EXPECT_EQ(ASE_NoClock, driver->setSampleRate(48000.0));
    // A zero rate answers ASE_InvalidParameter here, not ASE_NoClock.
    EXPECT_EQ(ASE_InvalidParameter, driver->setSampleRate(0.0));
    // The refused changes leave the stored rate at the one in use.
    EXPECT_EQ(44100u, stored_setting_dword(L"sampling_rate"));
}

// setSampleRate accepts exactly the rates canSampleRate accepts, also when the stored rate is
// one the driver cannot run.
TEST_F(DriverMethods, SetSampleRateAcceptsWhatCanSampleRateAccepts)
{
    // The key is kept so each of the four lock and rate rounds selects the same device.
    const std::wstring key = add_device();
    for (const BYTE lock : {0, 1}) {
        for (const DWORD stored : {44100u, 96000u}) {
            SCOPED_TRACE(testing::Message() << "lock " << (int)lock << ", stored " << stored);
            store_setting_byte(L"lock", lock);
            // 96000 is not among the device's rates {44100, 48000}, so it is a stored rate the
            // driver cannot run.
            store_setting_dword(L"sampling_rate", stored);
            store_setting_text(L"selected", key);
            IASIO *driver = create_driver();
            ASSERT_NE(driver, nullptr);
            ASSERT_EQ(ASIOTrue, driver->init(nullptr));
            // 48000 comes twice so the second try changes back from 44100 after a rate was already
            // applied.
            for (const double rate : {96000.0, 32000.0, 48000.0, 44100.0, 48000.0}) {
                SCOPED_TRACE(rate);
                const ASIOError can = driver->canSampleRate(rate);
                EXPECT_EQ(can, driver->setSampleRate(rate));
                if (can == ASE_OK) {
                    ASIOSampleRate now = 0;
                    EXPECT_EQ(ASE_OK, driver->getSampleRate(&now));
                    EXPECT_EQ(rate, now);
                }
            }
            // Removed from the fixture list before Release so TearDown does not release it again;
            // each round needs a fresh object to read the new settings.
            m_drivers.pop_back();
            driver->Release();
        }
    }
}

TEST_F(DriverMethods, UnlockedRateChangeBeforeBuffersTakesEffectAndIsStored)
{
    add_device();
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    const struct {
        double rate;
        ASIOError can;
    } rows[] = {
        {44100.0, ASE_OK}, {48000.0, ASE_OK}, {96000.0, ASE_NoClock}, {32000.0, ASE_NoClock}, {0.0, ASE_NoClock},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rate);
        EXPECT_EQ(row.can, driver->canSampleRate(row.rate));
    }
    EXPECT_EQ(ASE_NoClock, driver->setSampleRate(96000.0));
    EXPECT_EQ(ASE_OK, driver->setSampleRate(48000.0));
    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASE_OK, driver->getSampleRate(&rate));
    EXPECT_EQ(48000.0, rate);
    EXPECT_EQ(48000u, stored_setting_dword(L"sampling_rate"));
    int32_t input = 0, output = 0;
    EXPECT_EQ(ASE_OK, driver->getLatencies(&input, &output));
    EXPECT_EQ(512, input);
    // 512 * 1.9999 = 1023.95 plus 48 * 8.0052 = 384.25 gives 1408.20, cut to 1408; minus 512 the
    // output latency is 896 at 48000.
    EXPECT_EQ((int32_t)(512 * 1.9999 + 48 * 8.0052) - 512, output);
    EXPECT_EQ(0, record().resets.load());
}

TEST_F(DriverMethods, CreateBuffersGivesEachChannelTwoHalvesInItsOwnBlock)
{
    add_device();
    ASIOBufferInfo infos[4];
    ASIOCallbacks callbacks = recording_callbacks();
    IASIO *driver = prepared_driver(infos, &callbacks);
    ASSERT_NE(driver, nullptr);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(infos[i].buffers[0], nullptr);
        // 512 frames of 16-bit samples take 1024 bytes, so the second half follows the first
        // directly.
        EXPECT_EQ(static_cast<char *>(infos[i].buffers[0]) + 1024, infos[i].buffers[1]);
        // No two channels share a block.
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(infos[i].buffers[0], infos[j].buffers[0]);
        }
    }
    ASIOChannelInfo info = {};
    info.isInput = ASIOTrue;
    ASSERT_EQ(ASE_OK, driver->getChannelInfo(&info));
    // After createBuffers the channels given buffers report themselves active.
    EXPECT_EQ(ASIOTrue, info.isActive);
    EXPECT_EQ(0, record().resets.load());

    // A second createBuffers without disposeBuffers is refused and leaves the first set alone.
    ASIOBufferInfo again[4];
    // A copy is passed so the check below can show the refused call wrote nothing back into the
    // infos.
    std::memcpy(again, infos, sizeof(again));
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(again, 4, 512, &callbacks));
    EXPECT_EQ(0, std::memcmp(again, infos, sizeof(again)));
    EXPECT_EQ(ASE_OK, driver->start());
    EXPECT_TRUE(wait_until([] { return record().switches.load() >= 2; }));
    EXPECT_EQ(ASE_OK, driver->stop());
    EXPECT_EQ(ASE_OK, driver->disposeBuffers());
}

TEST_F(DriverMethods, CreateBuffersRefusesBadRequests)
{
    add_device();
    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    ASIOCallbacks callbacks = recording_callbacks();
    // Callbacks without asioMessage are refused, as the driver needs it to ask for resets.
    ASIOCallbacks noMessage = callbacks;
    noMessage.asioMessage = nullptr;
    // The fifth entry repeats output 1 and makes five entries for four channels, which the count
    // of 5 below uses.
    ASIOBufferInfo infos[5] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}},
                               {ASIOFalse, 1, {}}};

    EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(nullptr, 4, 512, &callbacks));
    EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(infos, 4, 512, nullptr));
    EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(infos, 4, 512, &noMessage));
    // Counts of 0, -1 and 5 are refused as parameters before any channel is looked at.
    EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(infos, 0, 512, &callbacks));
    EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(infos, -1, 512, &callbacks));
    EXPECT_EQ(ASE_InvalidParameter, driver->createBuffers(infos, 5, 512, &callbacks));
    EXPECT_EQ(0, record().resets.load());

    // A channel named twice, a channel past the last one and a negative channel answer
    // ASE_InvalidMode rather than ASE_InvalidParameter.
    ASIOBufferInfo twice[2] = {{ASIOTrue, 0, {}}, {ASIOTrue, 0, {}}};
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(twice, 2, 512, &callbacks));
    ASIOBufferInfo outOfRange[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 2, {}}};
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(outOfRange, 2, 512, &callbacks));
    ASIOBufferInfo negative[1] = {{ASIOTrue, -1, {}}};
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(negative, 1, 512, &callbacks));
    EXPECT_EQ(0, record().resets.load());
    // None of the refused requests left buffers, so dispose and start find none.
    EXPECT_EQ(ASE_NotPresent, driver->disposeBuffers());
    EXPECT_EQ(ASE_NotPresent, driver->start());

    // A size other than the configured one asks the host for one reset, however often.
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(infos, 4, 256, &callbacks));
    EXPECT_EQ(1, record().resets.load());
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(infos, 4, 256, &callbacks));
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(infos, 4, 8192, &callbacks));
    EXPECT_EQ(1, record().resets.load());

    // These buffers answer that reset: a change in the control panel asks again.
    EXPECT_EQ(ASE_OK, driver->createBuffers(infos, 4, 512, &callbacks));
    // Raising the named event after storing a new size tells the driver the panel changed; the
    // reset comes from another thread, hence the wait.
    store_setting_dword(L"buffer_size,2", 1024);
    const HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"{A35E532A-CC18-4c77-93AF-EAC2AD42F99E}1");
    ASSERT_NE(changed, nullptr);
    SetEvent(changed);
    CloseHandle(changed);
    EXPECT_TRUE(wait_until([] { return record().resets.load() == 2; }));
    EXPECT_EQ(ASE_OK, driver->disposeBuffers());
    // A second dispose finds no buffers.
    EXPECT_EQ(ASE_NotPresent, driver->disposeBuffers());
}

// A stream that does not open fails createBuffers: what it opened is closed again, the state
// stays initialised and no reset is asked for; the same call succeeds once the cause is gone.
TEST_F(DriverMethods, CreateBuffersThatCannotOpenAStreamReleasesWhatItOpened)
{
    add_device();
    // Another host holds the render endpoint with an outputs-only stream.
    IASIO *holder = create_driver();
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(ASIOTrue, holder->init(nullptr));
    ASIOBufferInfo outputs[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks callbacks = recording_callbacks();
    // The holder keeps the render endpoint in exclusive mode, so the second driver's full-duplex
    // request cannot open its render stream.
    ASSERT_EQ(ASE_OK, holder->createBuffers(outputs, 2, 512, &callbacks));

    IASIO *driver = create_driver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    ASIOBufferInfo infos[4] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    {
        // The capture is scoped to this one call so only the failed open's records are counted.
        platform::trace_capture failing(&OVMLSASO_TRACE_GUID, TRACE_LEVEL_ERROR);
        EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(infos, 4, 512, &callbacks));
        EXPECT_NE(0u, error_records(failing)) << "the failed open left no error record";
    }
    // The capture stream this call opened is closed again, and the render endpoint keeps only the
    // holder's stream.
    EXPECT_EQ(0u, platform::audio_endpoint_client_count(m_captureId)) << "the capture stream was left open";
    EXPECT_EQ(1u, platform::audio_endpoint_client_count(m_renderId));
    // The state stays initialised, so there is nothing to start or dispose.
    EXPECT_EQ(ASE_NotPresent, driver->start());
    EXPECT_EQ(ASE_NotPresent, driver->disposeBuffers());

    // Freeing the render endpoint removes the cause; the error and verbose captures start only
    // now, so the failed open is not counted against the clean run.
    ASSERT_EQ(ASE_OK, holder->disposeBuffers());
    platform::trace_capture clean(&OVMLSASO_TRACE_GUID, TRACE_LEVEL_ERROR);
    platform::trace_capture verbose(&OVMLSASO_TRACE_GUID, TRACE_LEVEL_VERBOSE);
    ASSERT_EQ(ASE_OK, driver->createBuffers(infos, 4, 512, &callbacks));
    ASSERT_EQ(ASE_OK, driver->start());
    EXPECT_TRUE(wait_until([] { return record().switches.load() >= 5; }));
    EXPECT_EQ(ASE_OK, driver->stop());
    EXPECT_EQ(0u, error_records(clean)) << "a clean start and stream traced an error";
    // A clean run still says what it does: its calls at information, its periods at verbose.
    const auto traced = verbose.records();
    // Both the information and the verbose level must appear at least once in the clean run.
    for (UCHAR level : {(UCHAR)TRACE_LEVEL_INFORMATION, (UCHAR)TRACE_LEVEL_VERBOSE}) {
        SCOPED_TRACE((int)level);
        EXPECT_TRUE(std::any_of(traced.begin(), traced.end(),
                                [level](const platform::trace_record &r) { return r.level == level; }));
    }
    EXPECT_EQ(0, record().resets.load());
}

// A render buffer of another length than the host's could carry none of its output, and a
// capture buffer of another length would lose part of every packet while the host's clock runs
// slow: such a stream is refused, and a size the endpoint grants as asked streams.
TEST_F(DriverMethods, StreamBufferGrantedAtAnotherLengthFailsCreateBuffers)
{
    ASIOCallbacks callbacks = recording_callbacks();
    const struct {
        bool capture; // the endpoint of this direction grants buffers in steps of 96 frames
        DWORD frames;
        int32_t count; // 2: that direction's channels alone
        ASIOError result;
    } rows[] = {{false, 512, 4, ASE_InvalidMode}, {false, 512, 2, ASE_InvalidMode}, {false, 576, 4, ASE_OK},
                {true, 512, 4, ASE_InvalidMode},  {true, 512, 2, ASE_InvalidMode},  {true, 576, 4, ASE_OK}};
    unsigned serial = 1;
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << (row.capture ? "capture " : "render ") << row.frames << " frames, "
                                        << row.count << " channels");
        // Only the endpoint of the tested direction gets the granularity; the other grants any
        // length.
        const std::wstring key = add_device(L"USB Audio", serial++, row.capture ? 0 : 96, row.capture ? 96 : 0);
        store_setting_text(L"selected", key);
        store_setting_dword(L"buffer_size,2", row.frames);
        IASIO *driver = create_driver();
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(ASIOTrue, driver->init(nullptr));
        ASIOBufferInfo infos[4] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        // With two channels, a render row passes the two outputs and a capture row the two inputs.
        ASIOBufferInfo *first = row.count == 2 && !row.capture ? infos + 2 : infos;
        EXPECT_EQ(row.result, driver->createBuffers(first, row.count, (int32_t)row.frames, &callbacks));
        // On success exactly one stream is open on the tested endpoint; on failure none is left
        // behind.
        EXPECT_EQ(row.result == ASE_OK ? 1u : 0u,
                  platform::audio_endpoint_client_count(row.capture ? m_captureId : m_renderId));
        if (row.result == ASE_OK) {
            const int before = record().switches.load();
            ASSERT_EQ(ASE_OK, driver->start());
            EXPECT_TRUE(wait_until([&] { return record().switches.load() >= before + 5; }));
            EXPECT_EQ(ASE_OK, driver->stop());
            EXPECT_EQ(ASE_OK, driver->disposeBuffers());
        }
        // Released here and removed from the list, so each row's device gets a fresh driver.
        m_drivers.pop_back();
        driver->Release();
    }
    EXPECT_EQ(0, record().resets.load());
}

TEST_F(DriverMethods, StartAndStopFollowTheStates)
{
    add_device();
    ASIOBufferInfo infos[4];
    ASIOCallbacks callbacks = recording_callbacks();
    IASIO *driver = prepared_driver(infos, &callbacks);
    ASSERT_NE(driver, nullptr);
    // 2048 bytes cover both 1024-byte halves of each output.
    std::memset(infos[2].buffers[0], 0x55, 2048);
    std::memset(infos[3].buffers[0], 0x55, 2048);

    // Stop before start answers ASE_NotPresent.
    EXPECT_EQ(ASE_NotPresent, driver->stop());
    ASSERT_EQ(ASE_OK, driver->start());
    // While running, a second start, a dispose and a new createBuffers are all refused.
    EXPECT_EQ(ASE_NotPresent, driver->start());
    EXPECT_EQ(ASE_NotPresent, driver->disposeBuffers());
    ASIOBufferInfo more[4];
    std::memcpy(more, infos, sizeof(more));
    EXPECT_EQ(ASE_InvalidMode, driver->createBuffers(more, 4, 512, &callbacks));
    ASSERT_TRUE(wait_until([] { return record().switches.load() >= 3; }));
    EXPECT_EQ(ASE_OK, driver->stop());
    const int switches = record().switches.load();
    // A second stop is refused, and the count shows no switch arrived after the first stop
    // returned.
    EXPECT_EQ(ASE_NotPresent, driver->stop());
    EXPECT_EQ(switches, record().switches.load());
    EXPECT_EQ(ASE_OK, driver->disposeBuffers());
    // After dispose there are no buffers to start.
    EXPECT_EQ(ASE_NotPresent, driver->start());
    EXPECT_EQ(0, record().resets.load());
}

TEST_F(DriverMethods, StartClearsTheOutputHalves)
{
    add_device();
    ASIOBufferInfo infos[4];
    ASIOCallbacks callbacks = recording_callbacks();
    IASIO *driver = prepared_driver(infos, &callbacks);
    ASSERT_NE(driver, nullptr);
    {
        // No switch fills the outputs in this test.
        std::lock_guard<std::mutex> guard(record().lock);
        // With the recorder's output pointers cleared, the callbacks write no outputs, so any
        // zeros below come from start itself.
        record().outputs[0].clear();
        record().outputs[1].clear();
    }
    std::memset(infos[2].buffers[0], 0x55, 2048);
    std::memset(infos[3].buffers[0], 0x55, 2048);
    ASSERT_EQ(ASE_OK, driver->start());
    // Both halves of output 0 are checked at once: 2048 bytes span them, and every byte must be 0
    // as soon as start returns.
    const auto *bytes = static_cast<const unsigned char *>(infos[2].buffers[0]);
    for (int i = 0; i < 2048; ++i) {
        ASSERT_EQ(0, bytes[i]) << i;
    }
    EXPECT_EQ(ASE_OK, driver->stop());
}

} // namespace
} // namespace stdasio_test
