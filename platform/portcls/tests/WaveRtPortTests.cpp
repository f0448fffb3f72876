// The WaveRT port end to end: a test miniport registered through portcls is found by its
// device interface, opened by the audio engine's role, streamed through and asked for its
// properties, renamed, and removed without leaks.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <mutex>
#include "TestMiniport.h"
#include <platform/ks_client.h>
#include <platform/machine_state.h>
#include <platform/pnp.h>
#include <platform/pool.h>
#include <platform/verifier.h>
#include <sim/audio_engine.h>

using namespace pctest;
using sim::wavert_filter;
using sim::wavert_pin;

namespace {

// Pool tag of the test's own allocations; TearDown expects no block with this tag to be
// outstanding once the adapter is gone.
constexpr ULONG test_tag = 0x74736554;
// Pool tag that AllocationFailuresLeaveNothingBehind makes fail so port creation runs out of
// memory; TearDown also expects no block with this tag to be outstanding.
constexpr ULONG port_tag = 0x74506350;

// Case-insensitive suffix test, comparing each pair of wide characters after towlower, so
// interface paths match whatever case the platform gives their reference part.
bool ends_with_no_case(const std::wstring &text, const std::wstring &tail)
{
    // Guards the iterator arithmetic below: with a tail longer than the text, text.end() -
    // tail.size() would point before the start.
    if (text.size() < tail.size()) {
        return false;
    }
    return std::equal(tail.begin(), tail.end(), text.end() - tail.size(),
                      [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

// Returns the first audio interface whose path ends in a backslash and the given reference string,
// or an empty string when none does, which callers treat as not registered.
std::wstring interface_path(const std::wstring &name)
{
    for (const std::wstring &path : sim::audio_interfaces()) {
        // The leading backslash anchors the match to a whole path component, so "Wave_48000" does
        // not also match a reference such as "XWave_48000".
        if (ends_with_no_case(path, L"\\" + name)) {
            return path;
        }
    }
    return L"";
}

// A PCM WAVEFORMATEX client range wide enough in bits (8 to 32) and rate (8000 to 192000) that
// only the channel count decides whether it meets a pin's range.
KSDATARANGE_AUDIO client_range(ULONG channels)
{
    KSDATARANGE_AUDIO range{};
    // FormatSize covers the whole audio range, which is what lets the port read the channel, bit
    // and rate limits past the plain KSDATARANGE.
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = 8000;
    range.MaximumSampleFrequency = 192000;
    return range;
}

class WaveRtPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The machine is booted and the shared log reset before the adapter starts, so counters
        // and recorded calls from an earlier test never leak into this one.
        platform::machine_boot();
        log().reset();
        adapter = std::make_unique<test_adapter>();
        ASSERT_EQ(STATUS_SUCCESS, adapter->start());
        // The filter is found by its reference string; an empty path means the subdevice was never
        // published and the test stops here.
        path = interface_path(L"Wave_48000");
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(STATUS_SUCCESS, wavert_filter::open(path, &filter));
    }

    void TearDown() override
    {
        // Handles close before the adapter goes away, as the audio engine's would; the checks
        // after it then count every portcls object, miniport, stream and tagged pool block left
        // over.
        filter.reset();
        adapter.reset();
        EXPECT_EQ(0, platform::portcls_live_objects());
        EXPECT_EQ(0, log().live_miniports.load());
        EXPECT_EQ(0, log().live_streams.load());
        EXPECT_EQ(0u, platform::pool_outstanding_blocks(test_tag));
        EXPECT_EQ(0u, platform::pool_outstanding_blocks(port_tag));
        std::string why;
        // Any problem the verifier saw on this thread is reported through why.
        EXPECT_TRUE(platform::verifier_thread_clean(&why)) << why;
        platform::machine_shutdown();
    }

    // Lets the pin intersect its range with a stereo client range and returns the format it picks,
    // ready to pass to create_pin.
    std::vector<UCHAR> format_for(ULONG pin)
    {
        std::vector<UCHAR> format;
        sim::ks_result probe;
        EXPECT_EQ(STATUS_SUCCESS, filter->intersect(pin, client_range(2), &format, &probe));
        return format;
    }

    // Opens a pin with the format its own intersection produced; on failure the returned pointer
    // stays null, which callers assert on.
    std::unique_ptr<wavert_pin> open_pin(ULONG pin)
    {
        std::unique_ptr<wavert_pin> created;
        EXPECT_EQ(STATUS_SUCCESS, filter->create_pin(pin, format_for(pin), &created));
        return created;
    }

    std::unique_ptr<test_adapter> adapter;
    std::wstring path;
    std::unique_ptr<wavert_filter> filter;
};

TEST_F(WaveRtPort, SubdevicePublishesItsCategoriesUnderItsName)
{
    // The true argument asks for enabled interfaces only; exactly one realtime interface must
    // exist, carrying the subdevice's name as its reference string.
    std::vector<platform::device_interface> realtime = platform::pnp_interfaces(KSCATEGORY_REALTIME, true);
    ASSERT_EQ(1u, realtime.size());
    EXPECT_EQ(L"Wave_48000", realtime[0].reference);
    EXPECT_EQ(1u, platform::pnp_interfaces(KSCATEGORY_AUDIO, true).size());
    // Init ran exactly once for the one registered subdevice.
    EXPECT_EQ(1u, log().init_calls.load());

    std::unique_ptr<wavert_filter> unknown;
    // Keeps the device part of the path and swaps only the reference string for one that was never
    // registered, so the open must fail on the name alone.
    std::wstring other = path.substr(0, path.size() - std::wstring(L"Wave_48000").size()) + L"Wave_44100";
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, wavert_filter::open(other, &unknown));
}

TEST_F(WaveRtPort, PinFactoriesDescribeTheFilter)
{
    ULONG count = 0;
    ASSERT_EQ(STATUS_SUCCESS, filter->pin_count(&count));
    // The filter reports as many pin factories as the test miniport declares; each one's dataflow
    // and communication are then compared with the table below.
    EXPECT_EQ(pin_count, count);
    struct expected_pin {
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
    } const expected[pin_count] = {{KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK},
                                   {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE},
                                   {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK},
                                   {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE}};
    for (ULONG pin = 0; pin < pin_count; ++pin) {
        SCOPED_TRACE(pin);
        KSPIN_DATAFLOW flow{};
        KSPIN_COMMUNICATION communication{};
        EXPECT_EQ(STATUS_SUCCESS, filter->pin_dataflow(pin, &flow));
        EXPECT_EQ(expected[pin].flow, flow);
        EXPECT_EQ(STATUS_SUCCESS, filter->pin_communication(pin, &communication));
        EXPECT_EQ(expected[pin].communication, communication);
    }
    KSPIN_DATAFLOW flow{};
    // An id one past the last factory is refused rather than read past the descriptor array.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, filter->pin_dataflow(pin_count, &flow));

    // The render range carries its attribute list; the list is not a range of its own.
    std::vector<KSDATARANGE_AUDIO> ranges;
    std::vector<bool> attributed;
    ASSERT_EQ(STATUS_SUCCESS, filter->pin_audio_ranges(pin_render, &ranges, &attributed));
    ASSERT_EQ(1u, ranges.size());
    EXPECT_TRUE(attributed[0]);
    EXPECT_EQ(test_rate, ranges[0].MaximumSampleFrequency);
    std::vector<UCHAR> raw;
    ASSERT_EQ(STATUS_SUCCESS, filter->pin_data_ranges(pin_render, &raw));
    // The raw answer is the list header, one audio range and 32 more bytes, the attribute list
    // that follows the range and is counted in the raw bytes but is not a range of its own.
    EXPECT_EQ(sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO) + 32u, raw.size());
    ASSERT_EQ(STATUS_SUCCESS, filter->pin_audio_ranges(pin_capture, &ranges, &attributed));
    ASSERT_EQ(1u, ranges.size());
    // The capture pin's single range has no attribute list.
    EXPECT_FALSE(attributed[0]);
}

TEST_F(WaveRtPort, IntersectionAnswersItsSizeFirst)
{
    std::vector<UCHAR> format;
    sim::ks_result probe;
    // The call succeeds as a whole while probe records the first step: a request with no buffer
    // gets STATUS_BUFFER_OVERFLOW and the size needed, and the format is fetched after that.
    ASSERT_EQ(STATUS_SUCCESS, filter->intersect(pin_render, client_range(8), &format, &probe));
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, probe.status);
    // 104 bytes, the size of the KSDATAFORMAT_WAVEFORMATEXTENSIBLE that memcpy reads out below, so
    // the size is asserted before the copy.
    EXPECT_EQ(104u, probe.information);
    ASSERT_EQ(104u, format.size());
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result;
    std::memcpy(&result, format.data(), sizeof(result));
    EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, result.WaveFormatExt.Format.wFormatTag);
    EXPECT_EQ(test_rate, result.WaveFormatExt.Format.nSamplesPerSec);
    EXPECT_EQ(test_channels, result.WaveFormatExt.Format.nChannels);
    EXPECT_EQ(test_bits, result.WaveFormatExt.Format.wBitsPerSample);

    // A client that allows only one channel gets no match, and so does a range whose major format
    // is not audio.
    EXPECT_EQ(STATUS_NO_MATCH, filter->intersect(pin_render, client_range(1), &format, &probe));
    KSDATARANGE_AUDIO foreign = client_range(2);
    foreign.DataRange.MajorFormat = KSNAME_Filter;
    EXPECT_EQ(STATUS_NO_MATCH, filter->intersect(pin_render, foreign, &format, &probe));
}

TEST_F(WaveRtPort, PinCreationChecksFactoryFormatAndInstances)
{
    std::vector<UCHAR> format = format_for(pin_render);
    std::unique_ptr<wavert_pin> first;
    std::unique_ptr<wavert_pin> second;
    // The render factory allows one instance: a second pin on it is refused for lack of resources
    // while the first is open.
    ASSERT_EQ(STATUS_SUCCESS, filter->create_pin(pin_render, format, &first));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, filter->create_pin(pin_render, format, &second));
    // The pin_speaker factory refuses creation even with a format that suits the render pin.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, filter->create_pin(pin_speaker, format, &second));

    std::vector<UCHAR> other_rate = format_for(pin_capture);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE changed;
    std::memcpy(&changed, other_rate.data(), sizeof(changed));
    // Only the rate changes, to 44100, which the capture pin's format does not offer, so creation
    // reports no match and leaves second null.
    changed.WaveFormatExt.Format.nSamplesPerSec = 44100;
    std::memcpy(other_rate.data(), &changed, sizeof(changed));
    EXPECT_EQ(STATUS_NO_MATCH, filter->create_pin(pin_capture, other_rate, &second));
    EXPECT_EQ(nullptr, second);

    // A closed pin gives its instance back.
    first.reset();
    EXPECT_EQ(STATUS_SUCCESS, filter->create_pin(pin_render, format, &second));
}

TEST_F(WaveRtPort, StateChangesReachTheStreamOneStepAtATime)
{
    std::unique_ptr<wavert_pin> pin = open_pin(pin_render);
    ASSERT_NE(nullptr, pin);
    // The stream gets a buffer before it runs; the second argument is the notification count, two
    // per buffer in these tests.
    ASSERT_EQ(STATUS_SUCCESS, pin->allocate_buffer(19200, 2));
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_RUN));
    KSSTATE state{};
    ASSERT_EQ(STATUS_SUCCESS, pin->get_state(&state));
    EXPECT_EQ(KSSTATE_RUN, state);
    // Going from RUN to STOP, and earlier from STOP to RUN, the port passes each intermediate
    // state to the stream one call at a time, so the log holds six entries for two requests.
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_STOP));
    std::vector<std::pair<ULONG, KSSTATE>> expected = {
        {pin_render, KSSTATE_ACQUIRE}, {pin_render, KSSTATE_PAUSE}, {pin_render, KSSTATE_RUN},
        {pin_render, KSSTATE_PAUSE},   {pin_render, KSSTATE_ACQUIRE}, {pin_render, KSSTATE_STOP}};
    EXPECT_EQ(expected, log().state_calls);
    // A new data format goes to the stream, which answers it.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, pin->set_format(sim::pcm_connection_format(2, 24, 48000)));

    // Closing a running pin walks its stream back down to STOP.
    log().state_calls.clear();
    // PAUSE from STOP logs ACQUIRE and PAUSE; closing the pin then adds PAUSE to ACQUIRE and
    // ACQUIRE to STOP, giving the four entries below.
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_PAUSE));
    pin.reset();
    expected = {{pin_render, KSSTATE_ACQUIRE}, {pin_render, KSSTATE_PAUSE}, {pin_render, KSSTATE_ACQUIRE},
                {pin_render, KSSTATE_STOP}};
    EXPECT_EQ(expected, log().state_calls);
}

TEST_F(WaveRtPort, RenderStreamsThePatternThroughTheCyclicBuffer)
{
    std::unique_ptr<wavert_pin> pin = open_pin(pin_render);
    ASSERT_NE(nullptr, pin);
    // A tenth of a second of frames in bytes: test_rate / 10 frames of test_block bytes each; with
    // two notifications each half of this buffer is one notification.
    const ULONG size = test_rate / 10 * test_block;
    ASSERT_EQ(STATUS_SUCCESS, pin->allocate_buffer(size, 2));
    ASSERT_EQ(size, pin->buffer_size());
    ASSERT_NE(nullptr, pin->buffer());
    // A first registration succeeds, a second is refused and a third succeeds, which the test
    // expects exactly in that order.
    ASSERT_EQ(STATUS_SUCCESS, pin->register_event());
    EXPECT_EQ(STATUS_UNSUCCESSFUL, pin->register_event());
    ASSERT_EQ(STATUS_SUCCESS, pin->register_event());
    KSRTAUDIO_HWLATENCY latency{};
    ASSERT_EQ(STATUS_SUCCESS, pin->hw_latency(&latency));
    EXPECT_EQ(32u, latency.FifoSize);

    // The engine fills the buffer with the pattern before RUN, so the hardware's first bytes are
    // already pattern data.
    pin->prefill();
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_RUN));
    ASSERT_TRUE(pin->stream(6, 5000, nullptr));
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_PAUSE));
    KSAUDIO_POSITION position{};
    ASSERT_EQ(STATUS_SUCCESS, pin->position(&position));
    // PlayOffset is an offset into the cyclic buffer, so after six half-buffer rounds it has
    // wrapped and stays below size.
    EXPECT_LT(position.PlayOffset, (ULONGLONG)size);

    // What the hardware consumed is the pattern from frame 0 on, without gaps, as far as
    // the engine had written it.
    ULONG frames = (ULONG)std::min<ULONGLONG>(log().rendered.size() / test_block, pin->frames_written());
    // Six rounds of half a buffer each are three whole buffers: 6 * size / 2 bytes, that is 3 *
    // size / test_block frames at least.
    ASSERT_GE(frames, 3 * size / test_block);
    EXPECT_EQ(0, sim::wavert_find_pattern(log().rendered.data(), frames, test_channels, test_bits));
}

TEST_F(WaveRtPort, CaptureDeliversEachCompletedHalf)
{
    std::unique_ptr<wavert_pin> pin = open_pin(pin_capture);
    ASSERT_NE(nullptr, pin);
    const ULONG size = test_rate / 10 * test_block;
    ASSERT_EQ(STATUS_SUCCESS, pin->allocate_buffer(size, 2));
    ASSERT_EQ(STATUS_SUCCESS, pin->register_event());
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_RUN));
    std::vector<UCHAR> captured;
    ASSERT_TRUE(pin->stream(5, 5000, &captured));
    ASSERT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_STOP));
    // Each of the five rounds delivers one completed half, size / 2 bytes, so 5 * size / 2 bytes
    // in all.
    ASSERT_EQ(5u * size / 2, captured.size());
    EXPECT_EQ(0, sim::wavert_find_pattern(captured.data(), (ULONG)captured.size() / test_block, test_channels,
                                          test_bits));
}

TEST_F(WaveRtPort, PropertiesReachTheAutomationTables)
{
    LONG value = 0;
    // Only channel 1 is set; channel 0 keeps its recorded value of 0, which shows the value
    // reached the channel it named.
    ASSERT_EQ(STATUS_SUCCESS, filter->set_node_value(node_volume, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, -1000000));
    ASSERT_EQ(STATUS_SUCCESS, filter->get_node_value(node_volume, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, &value));
    EXPECT_EQ(-1000000, value);
    EXPECT_EQ(0, log().volume[0]);
    // Channel 2 is past the channels the volume node has, so the get is refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, filter->get_node_value(node_volume, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, &value));
    ASSERT_EQ(STATUS_SUCCESS, filter->set_node_value(node_mute, KSPROPERTY_AUDIO_MUTE, 0, 5));
    ASSERT_EQ(STATUS_SUCCESS, filter->get_node_value(node_mute, KSPROPERTY_AUDIO_MUTE, 0, &value));
    // A mute value of 5 reads back as 1.
    EXPECT_EQ(1, value);
    // Nodes without the property, and nodes that do not exist.
    EXPECT_EQ(STATUS_NOT_FOUND, filter->get_node_value(node_dac, KSPROPERTY_AUDIO_MUTE, 0, &value));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, filter->get_node_value(node_count, KSPROPERTY_AUDIO_MUTE, 0, &value));

    // A verb the item does not list is refused without reaching the handler.
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    request.NodeProperty.Property.Set = KSPROPSETID_Audio;
    request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_MUTE;
    request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = node_mute;
    ULONG access = 0;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              filter->handle().get(&request, sizeof(request), &access, sizeof(access)).status);
    request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
    request.NodeProperty.NodeId = node_volume;
    sim::ks_result basic = filter->handle().get(&request, sizeof(request), &access, sizeof(access));
    EXPECT_EQ(STATUS_SUCCESS, basic.status);
    // The basic support answer is a 4-byte access word written into access.
    EXPECT_EQ(4u, basic.information);
    EXPECT_EQ(0x203u, access);

    KSCOMPONENTID id{};
    ASSERT_EQ(STATUS_SUCCESS, filter->component_id(&id));
    EXPECT_EQ(KSNODETYPE_SPEAKER, id.Product);
    EXPECT_EQ(1u, id.Version);

    KSJACK_DESCRIPTION jack{};
    // The jack's connected state is taken from the log, so it is set before the query to fix what
    // IsConnected must report.
    log().jack_connected = 0;
    ASSERT_EQ(STATUS_SUCCESS, filter->jack_description(pin_speaker, &jack));
    EXPECT_EQ(0, jack.IsConnected);
    EXPECT_EQ(eGeoLocFront, jack.GeoLocation);
    // Only pin_speaker has a jack description; the render pin gives STATUS_NOT_FOUND.
    EXPECT_EQ(STATUS_NOT_FOUND, filter->jack_description(pin_render, &jack));

    std::vector<GUID> modes;
    ASSERT_EQ(STATUS_SUCCESS, filter->signal_processing_modes(pin_render, &modes));
    ASSERT_EQ(1u, modes.size());
    EXPECT_EQ(AUDIO_SIGNALPROCESSINGMODE_RAW, modes[0]);
}

TEST_F(WaveRtPort, RenamedSubdeviceLeavesAndArrivesWhileOpenHandlesKeepWorking)
{
    std::mutex lock;
    std::vector<platform::interface_event> events;
    // The listener keeps only audio-category events, under its own lock because the platform may
    // call it from another thread; the rename must give exactly one removal and one arrival.
    ULONG listener = platform::pnp_listen([&](const platform::interface_event &event) {
        if (IsEqualGUID(event.class_guid, KSCATEGORY_AUDIO)) {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(event);
        }
    });
    std::unique_ptr<wavert_pin> pin = open_pin(pin_capture);
    ASSERT_NE(nullptr, pin);

    ASSERT_EQ(STATUS_SUCCESS, adapter->rename_subdevice(L"Wave_96000"));
    // The listener is removed before events is read, so no callback adds to it during the checks
    // below.
    platform::pnp_unlisten(listener);
    ASSERT_EQ(2u, events.size());
    EXPECT_FALSE(events[0].arrival);
    EXPECT_TRUE(ends_with_no_case(events[0].user_path, L"\\Wave_48000"));
    EXPECT_TRUE(events[1].arrival);
    EXPECT_TRUE(ends_with_no_case(events[1].user_path, L"\\Wave_96000"));
    // The old reference string is gone from the interface list while the already-open filter and
    // pin still answer below.
    EXPECT_TRUE(interface_path(L"Wave_48000").empty());

    // The old filter and pin still answer until the engine closes them.
    ULONG count = 0;
    EXPECT_EQ(STATUS_SUCCESS, filter->pin_count(&count));
    EXPECT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_ACQUIRE));
    pin.reset();
    filter.reset();
    // After the old handles close one miniport is still live, the one the renamed subdevice
    // serves.
    EXPECT_EQ(1, log().live_miniports.load());

    std::unique_ptr<wavert_filter> renamed;
    ASSERT_EQ(STATUS_SUCCESS, wavert_filter::open(interface_path(L"Wave_96000"), &renamed));
    EXPECT_EQ(STATUS_SUCCESS, renamed->pin_count(&count));
}

TEST_F(WaveRtPort, PowerChangesReachTheMiniport)
{
    ASSERT_EQ(STATUS_SUCCESS, adapter->send_power(IRP_MN_SET_POWER, PowerDeviceD3));
    // The repeated D3 request is not passed on again: the miniport's log holds D3 once, then D0.
    ASSERT_EQ(STATUS_SUCCESS, adapter->send_power(IRP_MN_SET_POWER, PowerDeviceD3));
    ASSERT_EQ(STATUS_SUCCESS, adapter->send_power(IRP_MN_SET_POWER, PowerDeviceD0));
    std::vector<ULONG> expected = {PowerDeviceD3, PowerDeviceD0};
    EXPECT_EQ(expected, log().power_states);
}

TEST_F(WaveRtPort, ARebalanceIsRefusedAndTheSubdeviceStays)
{
    // A query-stop is refused and cancelled, and the single interface and pin creation are left
    // working.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, adapter->send_pnp(IRP_MN_QUERY_STOP_DEVICE));
    EXPECT_EQ(STATUS_SUCCESS, adapter->send_pnp(IRP_MN_CANCEL_STOP_DEVICE));
    EXPECT_EQ(1u, sim::audio_interfaces().size());
    std::unique_ptr<wavert_pin> pin = open_pin(pin_render);
    EXPECT_NE(nullptr, pin);
}

TEST_F(WaveRtPort, SurpriseRemovalWithdrawsTheInterfaceButNotOpenPins)
{
    std::unique_ptr<wavert_pin> pin = open_pin(pin_render);
    ASSERT_NE(nullptr, pin);
    // After surprise removal the interface is withdrawn at once, yet the open pin still takes
    // state changes until it is closed.
    ASSERT_EQ(STATUS_SUCCESS, adapter->send_pnp(IRP_MN_SURPRISE_REMOVAL));
    EXPECT_TRUE(sim::audio_interfaces().empty());
    EXPECT_EQ(STATUS_SUCCESS, pin->set_state(KSSTATE_ACQUIRE));
    pin.reset();
}

TEST_F(WaveRtPort, MalformedRequestsAreRefusedBeforeAnyFieldIsTrusted)
{
    UCHAR value[256] = {};
    KSPROPERTY shorter{};
    shorter.Set = KSPROPSETID_Pin;
    shorter.Flags = KSPROPERTY_TYPE_GET;
    // One byte short of a KSPROPERTY, so the request is refused before its Set, Id or Flags are
    // read.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, filter->handle().get(&shorter, sizeof(shorter) - 1, value, 4).status);
    // A pin request without its pin id.
    shorter.Id = KSPROPERTY_PIN_DATAFLOW;
    // A pin property needs a KSP_PIN with its PinId; a bare KSPROPERTY is too short.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, filter->handle().get(&shorter, sizeof(shorter), value, 4).status);

    // Intersection requests whose item list claims more than was sent, or whose range claims
    // more than the list holds.
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM items;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin.Property.Set = KSPROPSETID_Pin;
    request.pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    request.pin.Property.Flags = KSPROPERTY_TYPE_GET;
    request.pin.PinId = pin_render;
    // The item list claims 8 bytes more than the request carries.
    request.items = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO) + 8, 1};
    request.range = client_range(2);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, filter->handle().get(&request, sizeof(request), value, sizeof(value)).status);
    request.items.Size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO);
    // With the list size now right, the single range claims 8 bytes more than the list holds.
    request.range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO) + 8;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, filter->handle().get(&request, sizeof(request), value, sizeof(value)).status);
    // A second range that is not there is noticed once the first has not matched.
    request.range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    // One channel makes the first range fail, so the port moves to a second range that the count
    // of 2 claims but the request does not carry.
    request.range.MaximumChannels = 1;
    request.items.Count = 2;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, filter->handle().get(&request, sizeof(request), value, sizeof(value)).status);

    // A SET whose value is longer than the request that carries it.
    KSPROPERTY state{};
    state.Set = KSPROPSETID_Connection;
    state.Flags = KSPROPERTY_TYPE_SET;
    std::unique_ptr<wavert_pin> pin = open_pin(pin_render);
    ASSERT_NE(nullptr, pin);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, pin->handle().get(&state, sizeof(state), value, sizeof(value)).status);
    ULONG run = 7;
    // The empty state log below shows that neither of these requests reached the stream.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, pin->handle().set(&state, sizeof(state), &run, sizeof(run)).status);
    EXPECT_TRUE(log().state_calls.empty());
}

// An adapter power object that refuses D3 queries and records what it hears.
class power_object final : public IAdapterPowerManagement {
public:
    // Hands out only IUnknown and IAdapterPowerManagement, adding a reference for the caller each
    // time.
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAdapterPowerManagement)) {
            *ppv = static_cast<IAdapterPowerManagement *>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The count only goes up and down and nothing is freed at zero, since the object lives on the
    // test's stack; tests read refs to see the references portcls holds.
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++refs; }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)--refs; }
    // Records the new state and how many entries the miniport and bus logs held at that moment, so
    // a test can tell who heard a change first.
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override
    {
        changes.push_back(state.DeviceState);
        miniport_heard_before.push_back(log().power_states.size());
        bus_heard_before.push_back(log().bus_power_states.size());
    }
    STDMETHODIMP QueryPowerChangeState(POWER_STATE state) override
    {
        // Only a query for D3 is refused, as busy; every other state is allowed.
        return state.DeviceState == PowerDeviceD3 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    }
    STDMETHODIMP QueryDeviceCapabilities(struct _DEVICE_CAPABILITIES *capabilities) override
    {
        ++capability_queries;
        // Keeps what the lower driver said about Removable and sets SurpriseRemovalOK, which the
        // next test finds on the device node.
        lower_said_removable = capabilities->Removable != 0;
        capabilities->SurpriseRemovalOK = 1;
        return STATUS_SUCCESS;
    }

    LONG refs = 1;
    std::vector<ULONG> changes;
    std::vector<size_t> miniport_heard_before;
    std::vector<size_t> bus_heard_before;
    ULONG capability_queries = 0;
    bool lower_said_removable = false;
};

TEST_F(WaveRtPort, AdapterPowerObjectHearsChangesBeforeTheMiniportsAndPowerUpAfterTheBus)
{
    power_object power;
    ASSERT_EQ(STATUS_SUCCESS, PcRegisterAdapterPowerManagement(&power, adapter->fdo()));
    // Registering adds portcls's reference to the one the object starts with.
    EXPECT_EQ(2, power.refs);
    // Registration is accepted only with the adapter's FDO; the PDO is refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcRegisterAdapterPowerManagement(&power, adapter->pdo()));

    EXPECT_EQ(STATUS_DEVICE_BUSY, adapter->send_power(IRP_MN_QUERY_POWER, PowerDeviceD3));
    EXPECT_EQ(STATUS_SUCCESS, adapter->send_power(IRP_MN_QUERY_POWER, PowerDeviceD2));
    ASSERT_EQ(STATUS_SUCCESS, adapter->send_power(IRP_MN_SET_POWER, PowerDeviceD2));
    EXPECT_EQ(std::vector<ULONG>{PowerDeviceD2}, power.changes);
    EXPECT_EQ(std::vector<size_t>{0}, power.miniport_heard_before);
    // Powering down to D2, the adapter object hears the change before the miniport and bus have
    // logged anything, so both counts are 0.
    EXPECT_EQ(std::vector<size_t>{0}, power.bus_heard_before) << "powering down, before the bus";
    EXPECT_EQ(std::vector<ULONG>{PowerDeviceD2}, log().power_states);
    // Powering up, the bus driver has completed the request before the adapter hears it.
    ASSERT_EQ(STATUS_SUCCESS, adapter->send_power(IRP_MN_SET_POWER, PowerDeviceD0));
    EXPECT_EQ((std::vector<ULONG>{PowerDeviceD2, PowerDeviceD0}), power.changes);
    // Powering up, the bus log already holds D2 and D0 (2 entries) when the adapter hears D0, but
    // the miniport log holds only D2 (1 entry), so the adapter still hears before the miniports.
    EXPECT_EQ((std::vector<size_t>{0, 2}), power.bus_heard_before);
    EXPECT_EQ((std::vector<size_t>{0, 1}), power.miniport_heard_before);
    EXPECT_EQ((std::vector<ULONG>{PowerDeviceD2, PowerDeviceD0}), log().power_states);

    EXPECT_EQ(STATUS_SUCCESS, adapter->send_pnp(IRP_MN_QUERY_CAPABILITIES));
    EXPECT_EQ(1u, power.capability_queries);

    // Removal (after the engine has closed its handles) drops portcls's reference.
    filter.reset();
    adapter->remove();
    EXPECT_EQ(1, power.refs);
}

TEST_F(WaveRtPort, CapabilitiesAfterAStartReachTheAdapterAfterTheBusAndTheDeviceNode)
{
    filter.reset();
    adapter.reset();
    power_object power;
    // Set only around this start so that the start registers this object, and cleared right after
    // so no later adapter picks it up.
    start_power() = &power;
    adapter = std::make_unique<test_adapter>();
    ASSERT_EQ(STATUS_SUCCESS, adapter->start());
    start_power() = nullptr;
    EXPECT_EQ(1u, power.capability_queries);
    EXPECT_TRUE(power.lower_said_removable);
    // The node's flag is copied out while the PnP lock is held and checked after it is released.
    platform::pnp_lock();
    const platform::device_node *node = platform::pnp_node_of(adapter->pdo());
    const bool surprise_removal_ok = node != nullptr && node->surprise_removal_ok;
    platform::pnp_unlock();
    EXPECT_TRUE(surprise_removal_ok);
    adapter->remove();
    EXPECT_EQ(1, power.refs);
}

TEST_F(WaveRtPort, AllocationFailuresLeaveNothingBehind)
{
    platform::pool_fail_tag(port_tag);
    // A non-null value makes sure PcNewPort writes nullptr on failure rather than leaving the old
    // value.
    PPORT port = reinterpret_cast<PPORT>(1);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, PcNewPort(&port, CLSID_PortWaveRT));
    EXPECT_EQ(nullptr, port);
    std::vector<UCHAR> format = format_for(pin_render);
    std::unique_ptr<wavert_pin> pin;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, filter->create_pin(pin_render, format, &pin));
    platform::pool_fail_tag(0);
    // Once pool failures are lifted the same pin creation succeeds, so the failed attempt left no
    // instance held.
    EXPECT_EQ(STATUS_SUCCESS, filter->create_pin(pin_render, format, &pin));
    // A topology port cannot be created here.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, PcNewPort(&port, CLSID_PortTopology));
}

TEST_F(WaveRtPort, RegistrationChecksItsArguments)
{
    PUNKNOWN miniport = nullptr;
    PPORT port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, create_miniport(&miniport));
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&port, CLSID_PortWaveRT));
    // A port must be initialised before it is registered, and Init takes a WaveRT miniport.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, PcRegisterSubdevice(adapter->fdo(), const_cast<PWSTR>(L"Wave_1"), port));
    // Passing the port itself as the miniport fails, since Init takes only a WaveRT miniport; a
    // second Init after a successful one is refused.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, port->Init(adapter->fdo(), nullptr, port, nullptr, nullptr));
    ASSERT_EQ(STATUS_SUCCESS, port->Init(adapter->fdo(), nullptr, miniport, nullptr, nullptr));
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, port->Init(adapter->fdo(), nullptr, miniport, nullptr, nullptr));
    // The adapter asked for one subdevice, and names are unique.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION,
              PcRegisterSubdevice(adapter->fdo(), const_cast<PWSTR>(L"WAVE_48000"), port));
    // The adapter asked for one subdevice, so a second name is refused for lack of room, and a PDO
    // is never accepted as the device.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, PcRegisterSubdevice(adapter->fdo(), const_cast<PWSTR>(L"Wave_2"), port));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcRegisterSubdevice(adapter->pdo(), const_cast<PWSTR>(L"Wave_2"), port));
    EXPECT_EQ(1u, platform::pnp_interfaces(KSCATEGORY_AUDIO, true).size());
    PUNREGISTERSUBDEVICE unregister = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void **>(&unregister)));
    // This port was never registered, so there is nothing to unregister.
    EXPECT_EQ(STATUS_NOT_FOUND, unregister->UnregisterSubdevice(adapter->fdo(), port));
    unregister->Release();
    miniport->Release();
    port->Release();
    // The port and its miniport hold each other until the device's removal ends the pair.
    EXPECT_EQ(2, log().live_miniports.load());
    filter.reset();
    adapter->remove();
    EXPECT_EQ(0, log().live_miniports.load());
}

} // namespace
