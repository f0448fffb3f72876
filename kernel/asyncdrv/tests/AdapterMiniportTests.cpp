// CAdapterCommon and CMiniportWaveRT driven directly: tuning values, reservations, pin
// questions, data-range intersection, stream creation and its reservation, component ID.
#include "AsyncDriverFixture.h"
#include <ksmedia.h>
#include <platform/pool.h>
#include "AdapterCommon.h"
#include "AdapterFilter.h"
#include "AsyncPoolTags.h"
#include "MiniportWaveRT.h"

namespace async_test {
namespace {

class AdapterTest : public AsyncDriverTest {
protected:
    // Releases in reverse order of creation: miniport, port, adapter. Each pointer is checked
    // because an ASSERT in init may have stopped setup partway through.
    void TearDown() override
    {
        if (miniport != nullptr) {
            miniport->Release();
        }
        if (port != nullptr) {
            port->Release();
        }
        if (common != nullptr) {
            common->Release();
        }
        AsyncDriverTest::TearDown();
    }

    // Attaches the default device with the stored rate and initialises an adapter on it; a
    // device that streams sits on the simulated bus.
    void init_adapter(ULONG rate = 48000, bool on_bus = false)
    {
        if (on_bus) {
            attach_on_bus(sim::build_uac2_device({}));
        } else {
            attach_default();
        }
        // The rate is stored before the adapter exists so that Init reads it.
        store_dword(L"SampleRate", rate);
        common = new (NonPagedPoolNx, ASYNC_ADAPTER_TAG) CAdapterCommon(nullptr);
        ASSERT_NE(nullptr, common);
        // This AddRef is balanced by the Release in TearDown, or by the explicit Release in tests
        // that reset common themselves.
        common->AddRef();
        ASSERT_EQ(STATUS_SUCCESS, common->Init(device_pdo(), nullptr));
    }

    // A WaveRT port and the miniport initialised with it and the adapter.
    void init_miniport()
    {
        init_adapter();
        PPORT plain = nullptr;
        // PcNewPort gives a plain PPORT. The IPortWaveRT reference from QueryInterface is kept in
        // port, and the plain reference is dropped.
        ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&plain, CLSID_PortWaveRT));
        ASSERT_EQ(STATUS_SUCCESS, plain->QueryInterface(IID_IPortWaveRT, reinterpret_cast<void **>(&port)));
        plain->Release();
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, CreateMiniportWaveRT(&unknown, CLSID_PortWaveRT, nullptr, NonPagedPoolNx));
        miniport = static_cast<CMiniportWaveRT *>(reinterpret_cast<IMiniportWaveRTExt *>(unknown));
        ASSERT_EQ(STATUS_SUCCESS,
                  miniport->Init(static_cast<IAdapterCommon *>(common), nullptr, port));
    }

    // Returns the first pin whose capture side and bridge kind both match, or ~0u when none does
    // or the adapter has no filter descriptor.
    ULONG find_pin(BOOLEAN capture, BOOLEAN bridge)
    {
        PPCFILTER_DESCRIPTOR filter = common->GetFilterDescriptor();
        for (ULONG pin = 0; filter != nullptr && pin < filter->PinCount; ++pin) {
            // Pins are stepped by PinSize, not by sizeof(PCPIN_DESCRIPTOR), so descriptors longer
            // than the base struct are walked correctly.
            auto element = reinterpret_cast<const PCPIN_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(filter->Pins) +
                                                                      pin * filter->PinSize);
            bool isBridge = element->KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE;
            if (common->IsCapturePin(pin) == capture && isBridge == (bridge != FALSE)) {
                return pin;
            }
        }
        return ~0u;
    }

    // Builds a WAVEFORMATEXTENSIBLE PCM format of the kind a client passes to NewStream.
    static KSDATAFORMAT_WAVEFORMATEXTENSIBLE stream_format(ULONG rate, ULONG channels, ULONG bits)
    {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
        format.DataFormat.FormatSize = sizeof(format);
        format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        format.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        format.WaveFormatExt.Format.nChannels = static_cast<WORD>(channels);
        format.WaveFormatExt.Format.nSamplesPerSec = rate;
        format.WaveFormatExt.Format.wBitsPerSample = static_cast<WORD>(bits);
        // For example, 2 channels of 16 bits give a block of 4 bytes.
        format.WaveFormatExt.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
        // 22 is the number of bytes WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
        format.WaveFormatExt.Format.cbSize = 22;
        format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        return format;
    }

    // A client data range that accepts any bit depth from 8 to 32, so only the channel count, the
    // rate span and the specifier decide an intersection.
    static KSDATARANGE_AUDIO range(ULONG channels, ULONG minRate, ULONG maxRate)
    {
        KSDATARANGE_AUDIO r{};
        r.DataRange.FormatSize = sizeof(r);
        r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        r.MaximumChannels = channels;
        r.MinimumBitsPerSample = 8;
        r.MaximumBitsPerSample = 32;
        r.MinimumSampleFrequency = minRate;
        r.MaximumSampleFrequency = maxRate;
        return r;
    }

    CAdapterCommon *common = nullptr;
    PPORTWAVERT port = nullptr;
    CMiniportWaveRT *miniport = nullptr;
};

// The four bytes of value in host order, as a REG_DWORD is stored.
std::vector<UCHAR> dword_bytes(ULONG value)
{
    std::vector<UCHAR> data(sizeof(value));
    std::memcpy(data.data(), &value, sizeof(value));
    return data;
}

TEST_F(AdapterTest, TuningValuesAreClampedDefaultedAndKeptPerDevice)
{
    struct value {
        const wchar_t *name;
        ULONG type;
        std::vector<UCHAR> data;
    };
    struct row {
        const char *label;
        std::vector<value> values;
        bool render_only;
        ASYNC_TUNING expected;
    };
    const std::vector<UCHAR> text = {'4', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Each row stores some values under the tuning key, attaches a duplex or render-only device,
    // and checks the four values Init settles on. The rows show out-of-range values falling back
    // to their defaults, and a render-only device getting 4 for param1 where a duplex one gets 8.
    const std::vector<row> rows = {
        {"missing key", {}, false, {8, 8, 1, 8}},
        {"param1 0", {{L"param1", REG_DWORD, dword_bytes(0)}}, false, {8, 8, 1, 8}},
        {"param1 20, param2 9", {{L"param1", REG_DWORD, dword_bytes(20)}, {L"param2", REG_DWORD, dword_bytes(9)}},
         false, {8, 8, 1, 8}},
        {"param3 2, param4 0", {{L"param3", REG_DWORD, dword_bytes(2)}, {L"param4", REG_DWORD, dword_bytes(0)}},
         false, {8, 8, 1, 1}},
        {"param1 3, param2 2", {{L"param1", REG_DWORD, dword_bytes(3)}, {L"param2", REG_DWORD, dword_bytes(2)}},
         false, {3, 2, 1, 8}},
        {"render-only device", {{L"param1", REG_DWORD, dword_bytes(8)}}, true, {4, 8, 1, 8}},
        // A value of another type or size keeps its own default; its partner is still read.
        {"param1 as text", {{L"param1", REG_SZ, text}, {L"param2", REG_DWORD, dword_bytes(2)}}, false, {8, 2, 1, 8}},
        {"param2 of eight bytes",
         {{L"param1", REG_DWORD, dword_bytes(3)}, {L"param2", REG_DWORD, {2, 0, 0, 0, 0, 0, 0, 0}}}, false,
         {3, 8, 1, 8}},
        {"param1 of two bytes", {{L"param1", REG_DWORD, {3, 0}}, {L"param2", REG_DWORD, dword_bytes(2)}}, false,
         {8, 2, 1, 8}},
        {"param4 as binary", {{L"param4", REG_BINARY, dword_bytes(3)}}, false, {8, 8, 1, 8}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        for (const value &v : r.values) {
            store_tuning_bytes(v.name, v.type, v.data);
        }
        // A new device is attached for every row, so each Init reads the key afresh.
        sim::uac2_options options;
        options.capture = !r.render_only;
        attach(sim::build_uac2_device(options));
        common = new (NonPagedPoolNx, ASYNC_ADAPTER_TAG) CAdapterCommon(nullptr);
        common->AddRef();
        ASSERT_EQ(STATUS_SUCCESS, common->Init(lower->pdo(), nullptr));
        EXPECT_EQ(r.expected.Param1, common->Tuning().Param1);
        EXPECT_EQ(r.expected.Param2, common->Tuning().Param2);
        EXPECT_EQ(r.expected.Param3, common->Tuning().Param3);
        EXPECT_EQ(r.expected.Param4, common->Tuning().Param4);
        common->Release();
        common = nullptr;
        // The lower device and the model are dropped so the next row's attach starts with no
        // device.
        lower.reset();
        model.reset();
        // Back to values equal to the defaults for the next row.
        store_tuning(L"param1", 8);
        store_tuning(L"param2", 8);
        store_tuning(L"param3", 1);
        store_tuning(L"param4", 8);
    }

    // A second device of another kind reads the key again: the first streams on with its own.
    store_tuning(L"param1", 8);
    sim::uac2_options renderOnly;
    renderOnly.capture = false;
    attach(sim::build_uac2_device(renderOnly));
    auto running = new (NonPagedPoolNx, ASYNC_ADAPTER_TAG) CAdapterCommon(nullptr);
    running->AddRef();
    ASSERT_EQ(STATUS_SUCCESS, running->Init(lower->pdo(), nullptr));
    // The render-only device and its adapter are moved aside and kept alive while a duplex device
    // is attached. This shows that a later Init does not change values an earlier adapter already
    // read.
    std::unique_ptr<usbaudio_test::test_lower_device> runningLower = std::move(lower);
    std::unique_ptr<sim::audio_device> runningModel = std::move(model);
    attach(sim::build_uac2_device({}));
    common = new (NonPagedPoolNx, ASYNC_ADAPTER_TAG) CAdapterCommon(nullptr);
    common->AddRef();
    ASSERT_EQ(STATUS_SUCCESS, common->Init(lower->pdo(), nullptr));
    EXPECT_EQ(8u, common->Tuning().Param1);
    EXPECT_EQ(4u, running->Tuning().Param1);
    running->Release();
    runningLower.reset();
    runningModel.reset();

    ULONG first = 0, second = 0;
    // The static reader reports -1 when an output pointer is null and -2 for the other two
    // argument sets. The checks pin the exact codes, not just failure.
    EXPECT_EQ(-1, CAdapterCommon::ReadTuningValues(FALSE, nullptr, &second, 8, 8));
    EXPECT_EQ(-2, CAdapterCommon::ReadTuningValues(TRUE, &first, &second, 2, 8));
    EXPECT_EQ(-2, CAdapterCommon::ReadTuningValues(FALSE, &first, &second, 0, 8));
}

// Every value read from the device key must be REG_DWORD and exactly four bytes long. The vendor
// mode is turned off so that a rejected DSD flag cannot be supplied by the device.
TEST_F(AdapterTest, DeviceKeyValuesCountOnlyAsFourByteDwords)
{
    sim::audio_device_options options;
    options.vendor_mode_supported = false;
    attach(sim::build_uac2_device({}), options);
    struct row {
        const char *label;
        ULONG type;
        std::vector<UCHAR> data;
        NTSTATUS status;
    };
    const row rows[] = {
        {"four-byte dword", REG_DWORD, dword_bytes(2), STATUS_SUCCESS},
        {"eight-byte dword", REG_DWORD, {2, 0, 0, 0, 0, 0, 0, 0}, STATUS_OBJECT_TYPE_MISMATCH},
        {"two-byte dword", REG_DWORD, {2, 0}, STATUS_OBJECT_TYPE_MISMATCH},
        {"binary", REG_BINARY, dword_bytes(2), STATUS_OBJECT_TYPE_MISMATCH},
        {"text", REG_SZ, {'2', 0, 0, 0}, STATUS_OBJECT_TYPE_MISMATCH},
        // Longer than the query's buffer: the query overflows, the value still only misfits.
        {"sixteen-byte dword", REG_DWORD, std::vector<UCHAR>(16, 2), STATUS_OBJECT_TYPE_MISMATCH},
        {"thirteen-byte binary", REG_BINARY, std::vector<UCHAR>(13, 2), STATUS_OBJECT_TYPE_MISMATCH},
        {"long text", REG_SZ, {'4', 0, '8', 0, '0', 0, '0', 0, '0', 0, ' ', 0, 'H', 0, 'z', 0, 0, 0},
         STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        for (const wchar_t *name : {L"DSDNativeModeSupported", L"gDumpCapture", L"SampleRate"}) {
            store_bytes(name, r.type, r.data);
            // The sentinel shows that a rejected value leaves the output untouched. Only an
            // accepted read writes 2 into it.
            ULONG value = 0xDEADBEEF;
            EXPECT_EQ(r.status, CAdapterCommon::ReadDeviceDword(lower->pdo(), name, &value));
            EXPECT_EQ(NT_SUCCESS(r.status) ? 2u : 0xDEADBEEFu, value);
        }
        // The DSD flag then comes from the device, which has no vendor mode.
        common = new (NonPagedPoolNx, ASYNC_ADAPTER_TAG) CAdapterCommon(nullptr);
        common->AddRef();
        ASSERT_EQ(STATUS_SUCCESS, common->Init(lower->pdo(), nullptr));
        // After Init, IsDsdNative is set only when the stored DSDNativeModeSupported value was
        // accepted, and g_DumpCapture holds 2 or stays 0 the same way.
        EXPECT_EQ(NT_SUCCESS(r.status), common->IsDsdNative() != FALSE);
        EXPECT_EQ(NT_SUCCESS(r.status) ? 2 : 0, g_DumpCapture);
        common->Release();
        common = nullptr;
    }
}

// Two reservations of the same PCM kind stack. A DSD reservation is refused while any is held and,
// once held, refuses every other one, including a second DSD reservation. Each reservation here is
// given back by its matching release.
TEST_F(AdapterTest, DsdHoldExcludesEveryOtherReservation)
{
    init_adapter();
    EXPECT_EQ(STATUS_SUCCESS, common->ReserveStreams(FALSE, TRUE, FALSE));
    EXPECT_EQ(STATUS_SUCCESS, common->ReserveStreams(FALSE, TRUE, FALSE));
    // This fails because two PCM reservations are still held.
    EXPECT_EQ(STATUS_DEVICE_BUSY, common->ReserveStreams(TRUE, TRUE, TRUE));
    common->ReleaseStreams(FALSE, TRUE);
    common->ReleaseStreams(FALSE, TRUE);
    EXPECT_EQ(STATUS_SUCCESS, common->ReserveStreams(TRUE, TRUE, TRUE));
    EXPECT_EQ(STATUS_DEVICE_BUSY, common->ReserveStreams(TRUE, TRUE, TRUE));
    EXPECT_EQ(STATUS_DEVICE_BUSY, common->ReserveStreams(FALSE, TRUE, FALSE));
    common->ReleaseStreams(TRUE, TRUE);
    // After the DSD release, a reservation of another kind succeeds again, which shows that no
    // hold was left behind.
    EXPECT_EQ(STATUS_SUCCESS, common->ReserveStreams(TRUE, FALSE, FALSE));
    common->ReleaseStreams(TRUE, FALSE);
}

// The device sits on the bus so that starting a stream can really select an alternate setting.
TEST_F(AdapterTest, DuplexRunCountsMoveTogether)
{
    init_adapter(48000, true);
    EXPECT_EQ(STATUS_SUCCESS, common->StartStream(FALSE));
    EXPECT_EQ(STATUS_SUCCESS, common->StartStream(TRUE));
    // Starting render and then capture raises both directions' run counts to 2, so a duplex start
    // counts on each side.
    EXPECT_EQ(2u, common->RunCount(FALSE));
    EXPECT_EQ(2u, common->RunCount(TRUE));
    EXPECT_NE(0u, common->Usb().GetRecord(0)->CurrentAlternate);
    EXPECT_EQ(48000u, common->DeviceFormat(FALSE).SampleRate);
    // The DSD mode cannot change while anything is running.
    EXPECT_EQ(STATUS_DEVICE_BUSY, common->SetDsdMode(1));
    common->StopStream(TRUE);
    common->StopStream(FALSE);
    EXPECT_EQ(0u, common->RunCount(FALSE));
    EXPECT_EQ(0u, common->RunCount(TRUE));
    // Once both directions stop, both counts and the interface's alternate setting are back at
    // zero, and removal can be prepared.
    EXPECT_EQ(0u, common->Usb().GetRecord(0)->CurrentAlternate);
    EXPECT_EQ(STATUS_SUCCESS, common->PrepareRemoval());
}

TEST_F(AdapterTest, StreamFormatsMustUseTheCurrentRate)
{
    init_adapter();
    // The adapter was started at 48000, so a format at any other rate finds no match.
    EXPECT_EQ(STATUS_NO_MATCH, common->SetFormat(FALSE, WAVE_FORMAT_PCM, 2, 16, 96000));
    EXPECT_EQ(STATUS_SUCCESS, common->SetFormat(FALSE, WAVE_FORMAT_PCM, 2, 16, 48000));
    EXPECT_EQ(48000u, common->StreamFormat(FALSE).SampleRate);
    EXPECT_EQ(4u, common->StreamFormat(FALSE).FrameBytes);
    // 0 here means no rate change is waiting.
    EXPECT_EQ(0u, common->PendingRate());
    common->ClearFormat(FALSE);
    ULONG lowest = 0, highest = 0;
    // Both output pointers are required.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, common->GetSampleRateRange(nullptr, &highest));
    EXPECT_EQ(STATUS_SUCCESS, common->GetSampleRateRange(&lowest, &highest));
    // The span comes from the default device's descriptors, not from the stored rate.
    EXPECT_EQ(44100u, lowest);
    EXPECT_EQ(192000u, highest);
}

TEST_F(AdapterTest, SignalProcessingModesPerPin)
{
    init_adapter();
    ASSERT_EQ(STATUS_SUCCESS, common->BuildFilter());
    ULONG streaming = find_pin(FALSE, FALSE);
    ULONG bridge = find_pin(FALSE, TRUE);
    ASSERT_NE(~0u, streaming);
    ASSERT_NE(~0u, bridge);
    GUID modes[2] = {};
    ULONG count = 2;
    // A bridge pin has no signal-processing modes, and the count is set to 0.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, common->GetPinInfo(bridge, modes, &count));
    EXPECT_EQ(0u, count);
    count = 0;
    // Asking with room for no modes reports the count that is needed, 1.
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, common->GetPinInfo(streaming, modes, &count));
    EXPECT_EQ(1u, count);
    count = 1;
    EXPECT_EQ(STATUS_SUCCESS, common->GetPinInfo(streaming, modes, &count));
    EXPECT_EQ(AUDIO_SIGNALPROCESSINGMODE_RAW, modes[0]);
    // Only one mode is written; the second slot keeps its zero value.
    EXPECT_EQ(GUID_NULL, modes[1]);
    count = 5;
    // An out-of-range pin is rejected and its count cleared, even though the caller offered room
    // for 5.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, common->GetPinInfo(100, modes, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, common->GetPinInfo(streaming, modes, nullptr));
}

TEST_F(AdapterTest, DataRangeIntersectionAnswersOnlyTheCurrentRate)
{
    init_miniport();
    ULONG pin = find_pin(FALSE, FALSE);
    ASSERT_NE(~0u, pin);
    PPCFILTER_DESCRIPTOR filter = common->GetFilterDescriptor();
    auto pinDescriptor =
        reinterpret_cast<const PCPIN_DESCRIPTOR *>(reinterpret_cast<const UCHAR *>(filter->Pins) + pin * filter->PinSize);
    ASSERT_GE(pinDescriptor->KsPinDescriptor.DataRangesCount, 1u);
    PKSDATARANGE own = pinDescriptor->KsPinDescriptor.DataRanges[0];

    KSDATARANGE_AUDIO client = range(8, 8000, 192000);
    // Eight spare bytes beyond the largest result let the test check that nothing is written past
    // the format.
    UCHAR buffer[sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) + 8];
    ULONG length = 0xDEAD;
    // A zero-sized buffer is a size query and returns the needed length: 104 is
    // sizeof(KSDATAFORMAT) 64 plus sizeof(WAVEFORMATEXTENSIBLE) 40.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW,
              miniport->DataRangeIntersection(pin, &client.DataRange, own, 0, buffer, &length));
    // One byte short of 104 is an error, not a size query.
    EXPECT_EQ(104u, length);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL,
              miniport->DataRangeIntersection(pin, &client.DataRange, own, 103, buffer, &length));

    KSDATARANGE_AUDIO mono = range(1, 8000, 192000);
    // A client range of at most one channel, one that excludes 48000, and one too short to hold
    // the audio fields all find no match. A DirectSound specifier is refused as unsupported.
    EXPECT_EQ(STATUS_NO_MATCH, miniport->DataRangeIntersection(pin, &mono.DataRange, own, sizeof(buffer), buffer, &length));
    KSDATARANGE_AUDIO dsound = client;
    dsound.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    EXPECT_EQ(STATUS_NOT_SUPPORTED,
              miniport->DataRangeIntersection(pin, &dsound.DataRange, own, sizeof(buffer), buffer, &length));
    KSDATARANGE_AUDIO other = range(2, 96000, 96000);
    EXPECT_EQ(STATUS_NO_MATCH, miniport->DataRangeIntersection(pin, &other.DataRange, own, sizeof(buffer), buffer, &length));
    // A client range shorter than an audio range is never read past its end.
    KSDATARANGE_AUDIO shortRange = client;
    shortRange.DataRange.FormatSize = sizeof(KSDATARANGE);
    EXPECT_EQ(STATUS_NO_MATCH,
              miniport->DataRangeIntersection(pin, &shortRange.DataRange, own, sizeof(buffer), buffer, &length));

    // The 0xCC fill shows which bytes the intersection wrote.
    std::memset(buffer, 0xCC, sizeof(buffer));
    ASSERT_EQ(STATUS_SUCCESS, miniport->DataRangeIntersection(pin, &client.DataRange, own, sizeof(buffer), buffer, &length));
    EXPECT_EQ(104u, length);
    auto result = reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(buffer);
    EXPECT_EQ(104u, result->DataFormat.FormatSize);
    EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, result->WaveFormatExt.Format.wFormatTag);
    EXPECT_EQ(48000u, result->WaveFormatExt.Format.nSamplesPerSec);
    EXPECT_EQ(22u, result->WaveFormatExt.Format.cbSize);
    EXPECT_EQ(result->WaveFormatExt.Format.nBlockAlign,
              result->WaveFormatExt.Format.nChannels * result->WaveFormatExt.Format.wBitsPerSample / 8);
    EXPECT_EQ(result->DataFormat.SampleSize, result->WaveFormatExt.Format.nBlockAlign);
    EXPECT_EQ(KSDATAFORMAT_SUBTYPE_PCM, result->WaveFormatExt.SubFormat);
    // The byte just past the 104-byte result keeps its fill.
    EXPECT_EQ(0xCC, buffer[104]);
}

// Every failed NewStream must leave the adapter's reservations as they were.
TEST_F(AdapterTest, FailedStreamCreationGivesTheReservationBack)
{
    init_miniport();
    ULONG pin = find_pin(FALSE, FALSE);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = stream_format(48000, 2, 16);
    PMINIPORTWAVERTSTREAM stream = nullptr;

    // Allocations under ASYNC_TAG fail until the tag is cleared with 0.
    platform::pool_fail_tag(ASYNC_TAG);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, miniport->NewStream(&stream, nullptr, pin, FALSE, &format.DataFormat));
    platform::pool_fail_tag(0);
    EXPECT_EQ(nullptr, stream);

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE truncated = format;
    // A format longer than WAVEFORMATEX but shorter than the extensible form is refused before any
    // rate check.
    truncated.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX) + 4;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, miniport->NewStream(&stream, nullptr, pin, FALSE, &truncated.DataFormat));
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE otherRate = stream_format(96000, 2, 16);
    // A correct format at a rate other than the current one finds no match.
    EXPECT_EQ(STATUS_NO_MATCH, miniport->NewStream(&stream, nullptr, pin, FALSE, &otherRate.DataFormat));

    // No reservation is left behind: a DSD reservation needs the device free.
    EXPECT_EQ(STATUS_SUCCESS, common->ReserveStreams(TRUE, TRUE, TRUE));
    PMINIPORTWAVERTSTREAM blocked = nullptr;
    EXPECT_EQ(STATUS_DEVICE_BUSY, miniport->NewStream(&blocked, nullptr, pin, FALSE, &format.DataFormat));
    common->ReleaseStreams(TRUE, TRUE);

    ASSERT_EQ(STATUS_SUCCESS, miniport->NewStream(&stream, nullptr, pin, FALSE, &format.DataFormat));
    PMINIPORTWAVERTSTREAM second = nullptr;
    // A second stream on a pin that already has one fails for lack of resources.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, miniport->NewStream(&second, nullptr, pin, FALSE, &format.DataFormat));
    EXPECT_TRUE(miniport->LockStream(FALSE));
    miniport->UnlockStream(FALSE);
    // Capture has no stream, so it cannot be locked.
    EXPECT_FALSE(miniport->LockStream(TRUE));
    UCHAR silence[4] = {1, 2, 3, 4};
    // Only the first three bytes are zeroed; the fourth keeps its value.
    miniport->FillSilence(FALSE, silence, 3);
    EXPECT_EQ(0, silence[0]);
    EXPECT_EQ(4, silence[3]);
    // Queuing without a buffer does nothing.
    miniport->QueueStreamData(FALSE, 100);
    stream->Release();
    // After the stream is released, render can no longer be locked and its reservation is freed,
    // as the DSD reservation that follows shows.
    EXPECT_FALSE(miniport->LockStream(FALSE));
    EXPECT_EQ(STATUS_SUCCESS, common->ReserveStreams(TRUE, TRUE, TRUE));
    common->ReleaseStreams(TRUE, TRUE);
}

TEST_F(AdapterTest, ComponentIdNeedsItsExactSize)
{
    init_miniport();
    PCPROPERTY_ITEM item{&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, 0, PropertyHandlerComponentId};
    KSCOMPONENTID id{};
    PCPROPERTY_REQUEST request{};
    request.PropertyItem = &item;
    request.Verb = KSPROPERTY_TYPE_GET;
    // Size 0 with no value buffer is a size query: it fails but reports sizeof(KSCOMPONENTID).
    request.ValueSize = 0;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PropertyHandlerComponentId(&request));
    EXPECT_EQ(sizeof(KSCOMPONENTID), request.ValueSize);
    // One byte too small fails too; only the exact size succeeds.
    request.ValueSize = sizeof(KSCOMPONENTID) - 1;
    request.Value = &id;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PropertyHandlerComponentId(&request));
    request.ValueSize = sizeof(KSCOMPONENTID);
    ASSERT_EQ(STATUS_SUCCESS, PropertyHandlerComponentId(&request));
    EXPECT_EQ(1u, id.Version);
    EXPECT_EQ(0u, id.Revision);
    EXPECT_EQ(GUID_NULL, id.Component);
    // The manufacturer and name GUIDs are checked by their first field against fixed values.
    EXPECT_EQ(0xD5A47FA8u, id.Manufacturer.Data1);
    EXPECT_EQ(0xDA69171Eu, id.Name.Data1);
    // The handler also checks the property ID: anything other than KSPROPERTY_GENERAL_COMPONENTID
    // is refused.
    item.Id = 1;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, PropertyHandlerComponentId(&request));
}

} // namespace
} // namespace async_test
