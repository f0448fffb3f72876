// The driver module on a machine: start with the stored rate and its subdevice, rate restore
// rules, rate changes while idle and while a stream runs, removal paths and allocation
// failures at start.
#include "AsyncDriverFixture.h"
#include <algorithm>
#include <ks.h>
#include <ksmedia.h>
#include <platform/pnp.h>
#include <platform/pool.h>
#include <platform/trace.h>
#include <sim/audio_engine.h>
#include "AdapterCommon.h"
#include "AsyncPoolTags.h"
#include "UsbAudioTrace.h"

namespace async_test {
namespace {

// Builds a PCM audio data range as a client would offer it for intersection: a channel ceiling, 8
// to 32 bits per sample and the rate span given. FormatSize is set to the whole KSDATARANGE_AUDIO,
// so the channel, bit and rate fields are part of the range.
KSDATARANGE_AUDIO client_range(ULONG channels, ULONG minRate, ULONG maxRate)
{
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

// The first streaming (non-bridge) pin of a data flow, or ~0.
ULONG streaming_pin(sim::wavert_filter &filter, KSPIN_DATAFLOW flow)
{
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    ULONG count = 0;
    EXPECT_EQ(STATUS_SUCCESS, filter.pin_count(&count));
    for (ULONG pin = 0; pin < count; ++pin) {
        KSPIN_DATAFLOW pinFlow{};
        KSPIN_COMMUNICATION communication{};
        // A pin is taken only when both queries succeed, its flow matches and it is not a bridge
        // pin; a pin whose query fails is skipped, not matched.
        if (NT_SUCCESS(filter.pin_dataflow(pin, &pinFlow)) && NT_SUCCESS(filter.pin_communication(pin, &communication)) &&
            pinFlow == flow && communication != KSPIN_COMMUNICATION_BRIDGE) {
            return pin;
        }
    }
    // ~0u means no pin matched; every caller checks for it with ASSERT_NE before using the pin.
    return ~0u;
}

bool has_error(const platform::trace_capture &capture)
{
    // The records are fetched once, so begin() and end() come from the same sequence.
    const auto records = capture.records();
    return std::any_of(records.begin(), records.end(),
                       [](const platform::trace_record &r) { return r.level == TRACE_LEVEL_ERROR; });
}

using StartTest = AsyncDriverTest;

// A stored 48000 starts with no error-level trace, one subdevice named after the rate, an adapter
// that reports 48000, and the stored value left unchanged.
TEST_F(StartTest, StoredRateNamesTheSubdevice)
{
    attach_default();
    store_dword(L"SampleRate", 48000);
    // The capture is opened before the start, so that error records written during the start are
    // seen.
    platform::trace_capture capture(&OVMLSAAU_TRACE_GUID, TRACE_LEVEL_ERROR);
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    EXPECT_FALSE(has_error(capture));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_48000"}, audio_references());
    ASSERT_NE(nullptr, adapter());
    ULONG rate = 0;
    EXPECT_EQ(STATUS_SUCCESS, adapter()->GetSampleRate(&rate));
    EXPECT_EQ(48000u, rate);
    EXPECT_EQ(std::optional<ULONG>(48000), stored_dword(L"SampleRate"));
}

// A missing, unreadable or unsupported "SampleRate" falls back to 44100, or, on a device
// without 44100, to the first rate of the PCM rate table the device supports; it is stored.
TEST_F(StartTest, RateRestoreFallsBackTo44100OrTheFirstTableRateAndStoresIt)
{
    // One row per case: the raw bytes and registry type to store, the device's clock rates, and
    // the rate the start must settle on.
    struct row {
        const char *label;
        std::optional<std::vector<UCHAR>> value; // stored bytes; none: no value
        ULONG type;
        std::vector<std::uint32_t> device_rates;
        ULONG expected;
    };
    // The simulated device's default clock rates, for the rows whose subject is the stored value
    // rather than the device.
    const std::vector<std::uint32_t> rates = sim::audio_device_options{}.clock_rates;
    // The last two rows have no 44100 on the device. With {96000, 48000}, 48000 wins even though
    // the device lists 96000 first, so the order of the PCM rate table decides, not the order of
    // the device's rates.
    const std::vector<row> rows = {
        {"missing", std::nullopt, REG_DWORD, rates, 44100},
        {"unsupported rate 12345", std::vector<UCHAR>{0x39, 0x30, 0, 0}, REG_DWORD, rates, 44100},
        {"two-byte dword", std::vector<UCHAR>{0x80, 0xBB}, REG_DWORD, rates, 44100},
        {"eight-byte dword", std::vector<UCHAR>{0x80, 0xBB, 0, 0, 0, 0, 0, 0}, REG_DWORD, rates, 44100},
        {"string value", std::vector<UCHAR>{'4', 0, '8', 0, 0, 0}, REG_SZ, rates, 44100},
        // Values longer than the query's buffer answer STATUS_BUFFER_OVERFLOW: not a rate either.
        {"sixteen-byte dword", std::vector<UCHAR>{0x80, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, REG_DWORD,
         rates, 44100},
        {"thirteen-byte binary", std::vector<UCHAR>(13, 0x80), REG_BINARY, rates, 44100},
        {"string \"48000 Hz\"", std::vector<UCHAR>{'4', 0, '8', 0, '0', 0, '0', 0, '0', 0, ' ', 0, 'H', 0, 'z', 0, 0, 0},
         REG_SZ, rates, 44100},
        {"missing on a 48 kHz-only device", std::nullopt, REG_DWORD, {48000}, 48000},
        {"unsupported on a device of 96 and 48 kHz", std::vector<UCHAR>{0x39, 0x30, 0, 0}, REG_DWORD, {96000, 48000},
         48000},
    };
    // Each row attaches a fresh device, starts, checks, and tears down before the next row.
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        sim::audio_device_options options;
        options.clock_rates = r.device_rates;
        attach(sim::build_uac2_device({}), options);
        if (r.value) {
            // The value is written after attach and before start, so the start is the first to
            // read it; rows without a value leave the key empty.
            store_bytes(L"SampleRate", r.type, *r.value);
        }
        ASSERT_EQ(STATUS_SUCCESS, start_driver());
        // Only 44100 and 48000 occur as expected rates, so this choice of name covers every row.
        EXPECT_EQ(std::vector<std::wstring>{r.expected == 44100 ? L"Wave_44100" : L"Wave_48000"}, audio_references());
        EXPECT_EQ(std::optional<ULONG>(r.expected), stored_dword(L"SampleRate"));
        // Removing and unloading, then clearing the flags and releasing the lower device and
        // model, returns the fixture to its state before attach for the next row.
        remove_and_unload();
        added = removed = false;
        lower.reset();
        model.reset();
    }
}

// 22050 is on the device but has no subdevice name: the start succeeds, registers nothing, and
// keeps 22050 as the current rate.
TEST_F(StartTest, SupportedRateWithoutANameStartsWithoutSubdevice)
{
    sim::audio_device_options options;
    options.clock_rates = {22050, 44100, 48000, 96000};
    attach(sim::build_uac2_device({}), options);
    store_dword(L"SampleRate", 22050);
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    EXPECT_TRUE(audio_references().empty());
    ASSERT_NE(nullptr, adapter());
    ULONG rate = 0;
    adapter()->GetSampleRate(&rate);
    EXPECT_EQ(22050u, rate);
    // The current rate stays as it is; a change to a listed rate brings the subdevice in, with
    // no miniport to unregister first.
    EXPECT_EQ(STATUS_SUCCESS, adapter()->SetSampleRate(22050));
    EXPECT_TRUE(audio_references().empty());
    // Moving to 48000 registers Wave_48000 and stores the new rate.
    EXPECT_EQ(STATUS_SUCCESS, adapter()->SetSampleRate(48000));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_48000"}, audio_references());
    EXPECT_EQ(std::optional<ULONG>(48000), stored_dword(L"SampleRate"));
}

TEST_F(StartTest, RateChangesNeverLeaveTheDeviceWithoutItsSubdevice)
{
    sim::audio_device_options options;
    options.clock_rates = {22050, 44100, 48000, 96000};
    attach(sim::build_uac2_device({}), options);
    store_dword(L"SampleRate", 48000);
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    // A rate the device has but no subdevice name is refused before anything is unregistered.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, adapter()->SetSampleRate(22050));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_48000"}, audio_references());
    ULONG rate = 0;
    adapter()->GetSampleRate(&rate);
    EXPECT_EQ(48000u, rate);
    EXPECT_EQ(std::optional<ULONG>(48000), stored_dword(L"SampleRate"));

    // A registration that fails (no memory for the new miniport) is reported; the rate has
    // changed, and the next call at that rate registers the subdevice.
    platform::pool_fail_tag(ASYNC_ADAPTER_TAG);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, adapter()->SetSampleRate(96000));
    platform::pool_fail_reset();
    // The subdevice is gone, yet the rate and the stored value are already 96000, so the rate is
    // switched before the registration is tried.
    EXPECT_TRUE(audio_references().empty());
    adapter()->GetSampleRate(&rate);
    EXPECT_EQ(96000u, rate);
    EXPECT_EQ(std::optional<ULONG>(96000), stored_dword(L"SampleRate"));
    // Unlike the same-rate call at 22050 earlier, this same-rate call has no subdevice to keep, so
    // it registers one.
    EXPECT_EQ(STATUS_SUCCESS, adapter()->SetSampleRate(96000));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_96000"}, audio_references());
    // A change from a registered rate replaces Wave_96000 with Wave_44100, leaving one subdevice
    // at each step.
    EXPECT_EQ(STATUS_SUCCESS, adapter()->SetSampleRate(44100));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_44100"}, audio_references());
}

// A class-one device with no stored rate falls back to 44100.
TEST_F(StartTest, ClassOneDeviceStarts)
{
    attach(sim::build_uac1_device({}));
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_44100"}, audio_references());
}

TEST_F(StartTest, IdleRateChangeReplacesTheInterfaceAndPersists)
{
    attach_default();
    store_dword(L"SampleRate", 48000);
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    // The interface event count is taken here, so a same-rate set can be shown to add no PnP
    // interface event.
    size_t events = platform::pnp_interface_events().size();
    EXPECT_EQ(STATUS_SUCCESS, adapter()->SetSampleRate(48000));
    EXPECT_EQ(events, platform::pnp_interface_events().size());

    EXPECT_EQ(STATUS_SUCCESS, adapter()->SetSampleRate(96000));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_96000"}, audio_references());
    EXPECT_EQ(std::optional<ULONG>(96000), stored_dword(L"SampleRate"));
    // The render clock of the simulated device follows the change, so the new rate reaches the
    // device and not only the name.
    EXPECT_EQ(96000u, model->clock_rate(sim::uac2_ids::render_clock));

    // A rate the device does not support is refused, and the registered subdevice stays.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, adapter()->SetSampleRate(12345));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_96000"}, audio_references());

    // A second change works on the miniport the first one registered.
    EXPECT_EQ(STATUS_SUCCESS, adapter()->SetSampleRate(44100));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_44100"}, audio_references());
}

TEST_F(StartTest, AFilterOpenAcrossARateChangeKeepsItsOwnDescription)
{
    attach_default();
    store_dword(L"SampleRate", 48000);
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    std::unique_ptr<sim::wavert_filter> old;
    // This filter is opened on the 48000 subdevice and held across the change.
    ASSERT_EQ(STATUS_SUCCESS, sim::wavert_filter::open(audio_path(L"Wave_48000"), &old));
    ULONG pin = streaming_pin(*old, KSPIN_DATAFLOW_IN);
    ASSERT_NE(~0u, pin);
    // Collects the minimum and maximum rate of each range of the pin; the attribute flags are
    // fetched but not compared.
    auto rates = [pin](sim::wavert_filter &filter) {
        std::vector<KSDATARANGE_AUDIO> ranges;
        std::vector<bool> attributed;
        EXPECT_EQ(STATUS_SUCCESS, filter.pin_audio_ranges(pin, &ranges, &attributed));
        std::vector<std::pair<ULONG, ULONG>> found;
        for (const KSDATARANGE_AUDIO &range : ranges) {
            found.emplace_back(range.MinimumSampleFrequency, range.MaximumSampleFrequency);
        }
        return found;
    };
    const auto before = rates(*old);
    ASSERT_FALSE(before.empty());
    // The first range is pinned to the current rate, 48000 to 48000.
    EXPECT_EQ(std::make_pair(48000u, 48000u), before.front());

    EXPECT_EQ(STATUS_SUCCESS, adapter()->SetSampleRate(96000));
    std::unique_ptr<sim::wavert_filter> renamed;
    ASSERT_EQ(STATUS_SUCCESS, sim::wavert_filter::open(audio_path(L"Wave_96000"), &renamed));
    const auto after = rates(*renamed);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(std::make_pair(96000u, 96000u), after.front());
    // The old handle still reports 48000 to 48000 after the change, while the new filter reports
    // 96000 to 96000.
    EXPECT_EQ(before, rates(*old)) << "the old filter's description was rebuilt under it";
    // The old miniport and its description go with the last handle on the old filter.
    old.reset();
    // Releasing the old filter leaves the new filter's ranges as they were.
    EXPECT_EQ(after, rates(*renamed));
}

TEST_F(StartTest, RateChangeIsRefusedWhileAStreamRuns)
{
    attach_on_bus(sim::build_uac2_device({}));
    store_dword(L"SampleRate", 48000);
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    std::unique_ptr<sim::wavert_filter> filter;
    ASSERT_EQ(STATUS_SUCCESS, sim::wavert_filter::open(audio_path(L"Wave_48000"), &filter));
    ULONG pin = streaming_pin(*filter, KSPIN_DATAFLOW_IN);
    ASSERT_NE(~0u, pin);

    std::vector<UCHAR> format;
    sim::ks_result probe;
    // Two channels across 8000 to 192000 gives a format. A one-channel ceiling fails, and so does
    // a span of 96000 alone, so the pin offers more than one channel and 48000.
    ASSERT_EQ(STATUS_SUCCESS, filter->intersect(pin, client_range(2, 8000, 192000), &format, &probe));
    std::vector<UCHAR> other;
    EXPECT_EQ(STATUS_NO_MATCH, filter->intersect(pin, client_range(1, 8000, 192000), &other, &probe));
    EXPECT_EQ(STATUS_NO_MATCH, filter->intersect(pin, client_range(2, 96000, 96000), &other, &probe));

    std::unique_ptr<sim::wavert_pin> stream;
    ASSERT_EQ(STATUS_SUCCESS, filter->create_pin(pin, format, &stream));
    std::unique_ptr<sim::wavert_pin> second;
    // A second instance on the same pin is refused while the first is open.
    EXPECT_NE(STATUS_SUCCESS, filter->create_pin(pin, format, &second));
    // 48000 * 8 / 10 = 38400 bytes of buffer, allocated before the first state change.
    ASSERT_EQ(STATUS_SUCCESS, stream->allocate_buffer(48000 * 8 / 10, 0));
    // The pin steps through ACQUIRE and PAUSE on its way to RUN, one state at a time.
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_ACQUIRE));
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_PAUSE));
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_RUN));
    auto common = static_cast<CAdapterCommon *>(adapter());
    // RunCount(FALSE) is the count for the direction of this KSPIN_DATAFLOW_IN pin; the
    // KSPIN_DATAFLOW_OUT pins below are counted with TRUE.
    EXPECT_EQ(1u, common->RunCount(FALSE));
    // A running stream makes the change fail with STATUS_DEVICE_BUSY, and the subdevice is not
    // replaced.
    EXPECT_EQ(STATUS_DEVICE_BUSY, adapter()->SetSampleRate(96000));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_48000"}, audio_references());

    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_PAUSE));
    EXPECT_EQ(1u, common->RunCount(FALSE)) << "a paused stream keeps the device streaming";
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_ACQUIRE));
    // The count drops only on the way down to ACQUIRE, not at PAUSE.
    EXPECT_EQ(0u, common->RunCount(FALSE));
    stream.reset();
    filter.reset();
    // With the pin and filter released, the same change that was refused now succeeds.
    EXPECT_EQ(STATUS_SUCCESS, adapter()->SetSampleRate(96000));
    EXPECT_EQ(std::vector<std::wstring>{L"Wave_96000"}, audio_references());
}

TEST_F(StartTest, SurpriseRemovalThenRemoveUnloadsClean)
{
    attach_default();
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    // Surprise removal takes the subdevice away, while the adapter object is still reachable
    // through the extension.
    EXPECT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_SURPRISE_REMOVAL));
    EXPECT_TRUE(audio_references().empty());
    auto common = static_cast<CAdapterCommon *>(adapter());
    ASSERT_NE(nullptr, common);
    ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    // After the surprise removal, format and stream calls on the adapter answer
    // STATUS_DELETE_PENDING rather than reaching the device.
    EXPECT_EQ(STATUS_DELETE_PENDING,
              common->GetFormatRange(FALSE, &channels, &minBits, &maxBits, &minRate, &maxRate));
    EXPECT_EQ(STATUS_DELETE_PENDING, common->StartStream(FALSE));
    // An open that reaches the driver after the removal began finds the channel closed.
    EXPECT_EQ(STATUS_DELETE_PENDING, send_create(L"\\asio"));
    // The final remove completes after a surprise removal that has already undone the
    // registrations.
    EXPECT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_REMOVE_DEVICE));
}

TEST_F(StartTest, SurpriseRemovalWithARunningStreamStopsItBeforeRemove)
{
    attach_on_bus(sim::build_uac2_device({}));
    store_dword(L"SampleRate", 48000);
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    std::unique_ptr<sim::wavert_filter> filter;
    ASSERT_EQ(STATUS_SUCCESS, sim::wavert_filter::open(audio_path(L"Wave_48000"), &filter));
    ULONG pin = streaming_pin(*filter, KSPIN_DATAFLOW_OUT);
    ASSERT_NE(~0u, pin);
    std::vector<UCHAR> format;
    sim::ks_result probe;
    // The capture pin is intersected at exactly 48000, the stored rate.
    ASSERT_EQ(STATUS_SUCCESS, filter->intersect(pin, client_range(2, 48000, 48000), &format, &probe));
    std::unique_ptr<sim::wavert_pin> stream;
    ASSERT_EQ(STATUS_SUCCESS, filter->create_pin(pin, format, &stream));
    // 48000 / 10 * 4 = 19200 bytes.
    ASSERT_EQ(STATUS_SUCCESS, stream->allocate_buffer(48000 / 10 * 4, 0));
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_ACQUIRE));
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_PAUSE));
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_RUN));
    auto common = static_cast<CAdapterCommon *>(adapter());
    EXPECT_EQ(1u, common->RunCount(TRUE));

    EXPECT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_SURPRISE_REMOVAL));
    // Surprise removal stops the running capture stream itself; both directions count zero before
    // any remove.
    EXPECT_EQ(0u, common->RunCount(TRUE));
    EXPECT_EQ(0u, common->RunCount(FALSE));
    // The pin leaves RUN after removal; nothing is started again.
    EXPECT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_PAUSE));
    EXPECT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_ACQUIRE));
    // From ACQUIRE the pin can no longer move up to PAUSE after the removal.
    EXPECT_NE(STATUS_SUCCESS, stream->set_state(KSSTATE_PAUSE));
    stream.reset();
    filter.reset();
    EXPECT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_REMOVE_DEVICE));
}

TEST_F(StartTest, CancelledQueryRemoveLeavesTheDeviceWorking)
{
    attach_on_bus(sim::build_uac2_device({}));
    store_dword(L"SampleRate", 48000);
    ASSERT_EQ(STATUS_SUCCESS, start_driver());
    // Before the query, an open of the \asio channel succeeds.
    EXPECT_EQ(STATUS_SUCCESS, send_create(L"\\asio"));
    EXPECT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_QUERY_REMOVE_DEVICE));
    // The query-remove sets Removing to 1 in the FDO's extension, and new opens then get
    // STATUS_DELETE_PENDING.
    EXPECT_EQ(1u, AsyncExtension(fdo())->Removing);
    EXPECT_EQ(STATUS_DELETE_PENDING, send_create(L"\\asio"));
    // The cancel undoes the query: the channel opens and a pin streams as before.
    EXPECT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_CANCEL_REMOVE_DEVICE));
    EXPECT_EQ(0u, AsyncExtension(fdo())->Removing);
    // The upper-case name opens as well, so the channel name is matched without regard to case.
    EXPECT_EQ(STATUS_SUCCESS, send_create(L"\\ASIO"));
    std::unique_ptr<sim::wavert_filter> filter;
    ASSERT_EQ(STATUS_SUCCESS, sim::wavert_filter::open(audio_path(L"Wave_48000"), &filter));
    ULONG pin = streaming_pin(*filter, KSPIN_DATAFLOW_OUT);
    ASSERT_NE(~0u, pin);
    std::vector<UCHAR> format;
    sim::ks_result probe;
    ASSERT_EQ(STATUS_SUCCESS, filter->intersect(pin, client_range(2, 48000, 48000), &format, &probe));
    std::unique_ptr<sim::wavert_pin> stream;
    ASSERT_EQ(STATUS_SUCCESS, filter->create_pin(pin, format, &stream));
    ASSERT_EQ(STATUS_SUCCESS, stream->allocate_buffer(48000 / 10 * 4, 0));
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_ACQUIRE));
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_PAUSE));
    ASSERT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_RUN));
    auto common = static_cast<CAdapterCommon *>(adapter());
    EXPECT_EQ(1u, common->RunCount(TRUE));
    // A query-remove under a running stream is refused and stops nothing.
    EXPECT_EQ(STATUS_DEVICE_BUSY, send_pnp(IRP_MN_QUERY_REMOVE_DEVICE));
    // The refused query leaves Removing at 0 and the stream's run count at 1, and the following
    // cancel still succeeds.
    EXPECT_EQ(0u, AsyncExtension(fdo())->Removing);
    EXPECT_EQ(1u, common->RunCount(TRUE));
    EXPECT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_CANCEL_REMOVE_DEVICE));
    EXPECT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_PAUSE));
    EXPECT_EQ(STATUS_SUCCESS, stream->set_state(KSSTATE_ACQUIRE));
    stream.reset();
    filter.reset();
}

// The DSD-native flag: a non-zero "DSDNativeModeSupported" sets it, zero clears it, and without
// the value the device's answer to vendor mode 0 decides. IAdapterDsd is offered only with it.
TEST_F(StartTest, DsdNativeFlagDecidesTheDsdInterface)
{
    // One row per case: the stored flag value, or none; whether the device answers vendor mode 0;
    // and the flag the start must arrive at.
    struct row {
        const char *label;
        std::optional<ULONG> stored;
        bool vendorMode;
        ULONG native;
    };
    const std::vector<row> rows = {
        {"absent, vendor mode answers", std::nullopt, true, 1},
        {"absent, vendor mode refused", std::nullopt, false, 0},
        {"set without vendor mode", 1, false, 1},
        {"any non-zero value", 7, false, 1},
        {"zero with vendor mode", 0, true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        sim::audio_device_options options;
        options.vendor_mode_supported = r.vendorMode;
        attach(sim::build_uac2_device({}), options);
        if (r.stored) {
            store_dword(L"DSDNativeModeSupported", *r.stored);
        }
        ASSERT_EQ(STATUS_SUCCESS, start_driver());
        // The pointer starts out non-null, so that a refused query can be seen to write nullptr.
        IAdapterDsd *dsd = reinterpret_cast<IAdapterDsd *>(0x1);
        NTSTATUS status = adapter()->QueryInterface(IID_IAdapterDsd, reinterpret_cast<PVOID *>(&dsd));
        if (r.native != 0) {
            ASSERT_EQ(STATUS_SUCCESS, status);
            ASSERT_NE(nullptr, dsd);
            // When offered, the interface reports DSD support, accepts mode 0, and its reference
            // is released before teardown.
            EXPECT_EQ(1u, dsd->IsDsdSupported());
            EXPECT_EQ(STATUS_SUCCESS, dsd->SetDsdMode(0));
            dsd->Release();
        } else {
            EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
            EXPECT_EQ(nullptr, dsd);
            // Without the flag, the adapter refuses DSD mode 1 but accepts mode 0.
            EXPECT_EQ(STATUS_NOT_SUPPORTED, adapter()->SetDsdMode(1));
            EXPECT_EQ(STATUS_SUCCESS, adapter()->SetDsdMode(0));
        }
        remove_and_unload();
        added = removed = false;
        lower.reset();
        model.reset();
    }
}

// Two devices added before either starts: each adapter starts on its own device, with the rate
// of its own device key.
TEST_F(StartTest, TwoDevicesAddedBeforeEitherStartsEachStartOnTheirOwn)
{
    // The first device comes from the fixture with 48000 stored; the second is built by hand
    // below, with its own node and key.
    attach_default();
    store_dword(L"SampleRate", 48000);
    const sim::device_descriptors descriptors = sim::build_uac2_device({});
    sim::audio_device second(descriptors);
    usbaudio_test::test_lower_device secondLower(descriptors.device, descriptors.configuration, true);
    secondLower.attach(&second);
    platform::device_node fields;
    fields.instance_id = L"USB\\VID_3A51&PID_0102\\OVM0002";
    fields.hardware_ids = {L"USB\\VID_3A51&PID_0102"};
    fields.service = L"ovmlsaau";
    // The PnP node gives the second PDO a device key to open and names the same service.
    platform::pnp_create_node(secondLower.pdo(), fields);
    HANDLE key = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoOpenDeviceRegistryKey(secondLower.pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"SampleRate");
    ULONG rate = 96000;
    // 96000 is written directly into the second device's key, so each start must read its own key
    // to get its own rate.
    EXPECT_EQ(STATUS_SUCCESS, ZwSetValueKey(key, &name, 0, REG_DWORD, &rate, sizeof(rate)));
    ZwClose(key);

    ASSERT_EQ(STATUS_SUCCESS, machine.load_driver("ovmlsaau"));
    loaded = true;
    PDRIVER_OBJECT driver = machine.driver("ovmlsaau");
    // Both AddDevice calls come before either START; this is the order under test.
    ASSERT_EQ(STATUS_SUCCESS, driver->DriverExtension->AddDevice(driver, lower->pdo()));
    added = true;
    ASSERT_EQ(STATUS_SUCCESS, driver->DriverExtension->AddDevice(driver, secondLower.pdo()));
    ASSERT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_START_DEVICE));
    ASSERT_EQ(STATUS_SUCCESS, send_pnp_to(secondLower.pdo(), IRP_MN_START_DEVICE));

    // The second adapter is reached through the extension of the FDO attached above the second
    // PDO.
    PADAPTERCOMMON secondAdapter = AsyncExtension(secondLower.pdo()->AttachedDevice)->Adapter;
    ASSERT_NE(nullptr, adapter());
    ASSERT_NE(nullptr, secondAdapter);
    ULONG first = 0;
    rate = 0;
    EXPECT_EQ(STATUS_SUCCESS, adapter()->GetSampleRate(&first));
    EXPECT_EQ(STATUS_SUCCESS, secondAdapter->GetSampleRate(&rate));
    EXPECT_EQ(48000u, first);
    EXPECT_EQ(96000u, rate);
    EXPECT_EQ(48000u, model->clock_rate(sim::uac2_ids::render_clock));
    EXPECT_EQ(96000u, second.clock_rate(sim::uac2_ids::render_clock));
    std::vector<std::wstring> references = audio_references();
    // The two references are sorted, because their order is not fixed.
    std::sort(references.begin(), references.end());
    EXPECT_EQ((std::vector<std::wstring>{L"Wave_48000", L"Wave_96000"}), references);
    // The second device is removed here; the first is left to the fixture.
    EXPECT_EQ(STATUS_SUCCESS, send_pnp_to(secondLower.pdo(), IRP_MN_REMOVE_DEVICE));
}

TEST_F(StartTest, RemovalRequestsBeforeAnyStartAreHandled)
{
    // A lower driver that fails START leaves the device added but never started; PnP then
    // sends its removal requests to the driver.
    attach_default();
    ASSERT_EQ(STATUS_SUCCESS, machine.load_driver("ovmlsaau"));
    loaded = true;
    PDRIVER_OBJECT driver = machine.driver("ovmlsaau");
    ASSERT_EQ(STATUS_SUCCESS, driver->DriverExtension->AddDevice(driver, device_pdo()));
    added = true;
    // After AddDevice alone there is no adapter, so the removal requests below run on an FDO that
    // has no adapter.
    EXPECT_EQ(nullptr, adapter());
    EXPECT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_QUERY_REMOVE_DEVICE));
    // The query sets Removing even on a device that never started, and the remove still succeeds.
    EXPECT_EQ(1u, AsyncExtension(fdo())->Removing);
    EXPECT_EQ(STATUS_SUCCESS, send_pnp(IRP_MN_REMOVE_DEVICE));
}

TEST_F(StartTest, AllocationFailuresAtStartFailCleanly)
{
    // Each allocation of the start fails in turn, up to past its last one (the filter's data
    // ranges are built late, after the port and the miniport); every failed start must leave
    // nothing behind, and a start that survives the failure must still remove cleanly.
    ULONG failed = 0;
    // In pass n the start is sent with n, so that the nth allocation of the start fails. 150
    // passes run beyond the last allocation, so the later passes start normally.
    for (ULONG n = 1; n <= 150; ++n) {
        SCOPED_TRACE(n);
        attach_default();
        ASSERT_EQ(STATUS_SUCCESS, machine.load_driver("ovmlsaau"));
        loaded = true;
        PDRIVER_OBJECT driver = machine.driver("ovmlsaau");
        ASSERT_EQ(STATUS_SUCCESS, driver->DriverExtension->AddDevice(driver, lower->pdo()));
        added = true;
        platform::trace_capture capture(&OVMLSAAU_TRACE_GUID, TRACE_LEVEL_ERROR);
        NTSTATUS status = send_pnp(IRP_MN_START_DEVICE, n);
        // A failed start must trace an error, leave no adapter, and hold no blocks with the
        // adapter tag.
        if (!NT_SUCCESS(status)) {
            ++failed;
            EXPECT_TRUE(has_error(capture));
            EXPECT_EQ(nullptr, adapter());
            EXPECT_EQ(0u, platform::pool_outstanding_blocks(ASYNC_ADAPTER_TAG));
        }
        // The teardown runs whether the start failed or survived, so a surviving start is removed
        // too.
        remove_and_unload();
        added = removed = false;
        lower.reset();
        model.reset();
    }
    // More than five failing starts shows that the passes reached allocations inside the start and
    // did not only run past its end.
    EXPECT_GT(failed, 5u);
}

} // namespace
} // namespace async_test
