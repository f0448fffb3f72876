// Format selection of the USB layer: formats per direction, the class 1 capture rate that is
// read and set during the search, the nine render rates at both speeds, the sizes a selection
// yields and the format range a direction reports.
#include "UsbTestBench.h"
#include "USBAudioClock.h"
#include "USBAudioEntity.h"
#include "USBPacketPattern.h"

namespace usb_test {
namespace {

// Status the layer returns for a format or rate it cannot stream.
constexpr NTSTATUS NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
// Direction indices passed to the layer and to GetStreamingInterface.
constexpr ULONG RENDER = 0;
constexpr ULONG CAPTURE = 1;
// Rates the render packet pattern table must hold, highest first; both speed tests select each one
// in turn.
const ULONG kNineRates[] = {96000, 88200, 48000, 44100, 32000, 22050, 16000, 11025, 8000};

// Reads wMaxPacketSize, the little-endian 16-bit field at bytes 4 and 5 of a standard USB endpoint
// descriptor, from the endpoint of the given alternate setting.
USHORT max_packet(const USB_STREAMING_INTERFACE *record, ULONG alternate)
{
    const UCHAR *endpoint = record->Alternates[alternate].Endpoint;
    return static_cast<USHORT>(endpoint[4] | endpoint[5] << 8);
}

class UsbFormatTest : public UsbLayerTest {};

TEST_F(UsbFormatTest, Class1FormatsPerDirection)
{
    sim::audio_device_options device;
    device.initial_rate = 48000;
    start_model(sim::build_uac1_device(sim::standard_uac1_options()), device);
    struct row {
        ULONG direction, channels, bits, rate;
        NTSTATUS expected;
    };
    // Render takes only 16-bit stereo at 44100 or 48000 and capture 16-bit stereo at 48000; other
    // widths, channel counts and rates are refused.
    const row rows[] = {
        {RENDER, 2, 16, 44100, STATUS_SUCCESS}, {RENDER, 2, 16, 48000, STATUS_SUCCESS},
        {RENDER, 2, 24, 48000, NOT_SUPPORTED},  {RENDER, 1, 16, 48000, NOT_SUPPORTED},
        {RENDER, 2, 16, 96000, NOT_SUPPORTED},  {CAPTURE, 2, 16, 48000, STATUS_SUCCESS},
        {CAPTURE, 2, 8, 48000, NOT_SUPPORTED},  {RENDER, 0, 16, 48000, STATUS_SUCCESS},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.direction << ": " << r.channels << " ch " << r.bits << " bits "
                                        << r.rate << " Hz");
        EXPECT_EQ(audio->IsFormatSupported(r.direction, r.channels, r.bits, r.rate), r.expected);
    }
    // IsFormatSupported only probes, so both streaming interfaces stay at alternate 0 with no
    // bandwidth taken.
    EXPECT_EQ(model->current_alternate(audio->GetStreamingInterface(RENDER)->InterfaceNumber), 0)
        << "the search selects nothing";
    EXPECT_EQ(model->current_alternate(audio->GetStreamingInterface(CAPTURE)->InterfaceNumber), 0);
}

TEST_F(UsbFormatTest, Class1CaptureWithoutRateControlIsSetDuringTheSearch)
{
    sim::audio_device_options device;
    device.initial_rate = 48000;
    device.uac1_rate_set_without_control = true;
    start_model(sim::build_uac1_device(sim::standard_uac1_options()), device);
    USB_STREAMING_INTERFACE *capture = audio->GetStreamingInterface(CAPTURE);
    EXPECT_EQ(model->stream_rate(capture->InterfaceNumber), 48000u);
    // The probe at 44100 moves the capture rate from 48000 to 44100 and then returns the interface
    // to alternate 0 with no pipe open.
    EXPECT_EQ(audio->IsFormatSupported(CAPTURE, 2, 16, 44100), STATUS_SUCCESS);
    EXPECT_EQ(model->stream_rate(capture->InterfaceNumber), 44100u) << "the device was moved to the rate";
    EXPECT_EQ(capture->CurrentAlternate, 0u);
    EXPECT_EQ(model->current_alternate(capture->InterfaceNumber), 0) << "back at alternate 0 after the probe";
    EXPECT_EQ(capture->Pipe, nullptr);
}

TEST_F(UsbFormatTest, Class1CaptureAtAnotherRateIsSkippedWhenTheRateCannotBeSet)
{
    sim::uac1_options options = sim::standard_uac1_options();
    options.rates = {32000, 44100, 48000};
    sim::audio_device_options device;
    device.initial_rate = 48000;
    device.uac1_rate_set_without_control = true;
    start_model(sim::build_uac1_device(options), device);
    USB_STREAMING_INTERFACE *capture = audio->GetStreamingInterface(CAPTURE);
    EXPECT_EQ(audio->IsFormatSupported(CAPTURE, 2, 16, 32000), NOT_SUPPORTED)
        << "32000 is not one of the two rates the device is moved to";
    EXPECT_EQ(model->stream_rate(capture->InterfaceNumber), 48000u);
    // The 0xDEAD sentinel shows that a refused selection writes 0 bytes, and the interface stays
    // at alternate 0.
    ULONG bytes = 0xDEAD;
    EXPECT_EQ(audio->SelectStreamingFormat(CAPTURE, 2, 16, 32000, 1, &bytes), NOT_SUPPORTED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(capture->CurrentAlternate, 0u);

    // A device that refuses the rate request: the alternate is skipped as well.
    model->add_stall({std::uint8_t{0x22}, std::uint8_t{0x01}, {}, {}, {}, -1});
    EXPECT_EQ(audio->IsFormatSupported(CAPTURE, 2, 16, 44100), NOT_SUPPORTED);
    EXPECT_EQ(model->current_alternate(capture->InterfaceNumber), 0);
}

TEST_F(UsbFormatTest, Class1SelectionSetsTheRateAndSizesTheTransfers)
{
    sim::audio_device_options device;
    device.initial_rate = 48000;
    start_model(sim::build_uac1_device(sim::standard_uac1_options()), device);
    USB_STREAMING_INTERFACE *render = audio->GetStreamingInterface(RENDER);
    ULONG bytes = 0;
    // Two transfers at 44100 select alternate 1 and open the data endpoint's pipe; the returned
    // size is the transfer count times that alternate's max packet.
    ASSERT_EQ(audio->SelectStreamingFormat(RENDER, 2, 16, 44100, 2, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(render->CurrentAlternate, 1u);
    EXPECT_EQ(model->current_alternate(render->InterfaceNumber), 1);
    EXPECT_EQ(model->stream_rate(render->InterfaceNumber), 44100u) << "SET_CUR through the endpoint's rate control";
    ASSERT_NE(render->Pipe, nullptr);
    EXPECT_EQ(render->Pipe->EndpointAddress, sim::uac1_ids::render_data_ep);
    // Stereo 16-bit gives 2 × 2 = 4 bytes per frame; 2 ms at 44100 from the start of the pattern
    // carry 88 frames, 88 × 4 = 352 bytes.
    EXPECT_EQ(render->BytesPerFrame, 4u);
    EXPECT_EQ(bytes, 2u * max_packet(render, 1));
    EXPECT_EQ(audio->GetRenderPatternPosition(), 0u);
    EXPECT_EQ(audio->GetRenderIntervalFactor(), 1u);
    EXPECT_EQ(audio->GetRenderBytesPerTransfer(2), 88u * 4u);

    // All zeros deselect: back to alternate 0 with the pipe closed and every size 0.
    ASSERT_EQ(audio->SelectStreamingFormat(RENDER, 0, 0, 0, 2, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(render->CurrentAlternate, 0u);
    EXPECT_EQ(model->current_alternate(render->InterfaceNumber), 0);
    EXPECT_EQ(render->Pipe, nullptr);
    EXPECT_EQ(render->BytesPerFrame, 0u);
    EXPECT_EQ(audio->GetRenderBytesPerTransfer(2), 0u);

    USB_STREAMING_INTERFACE *capture = audio->GetStreamingInterface(CAPTURE);
    // Three capture transfers size to 3 × max packet, and GetStreamPipe returns the pipe the
    // record holds.
    ASSERT_EQ(audio->SelectStreamingFormat(CAPTURE, 2, 16, 48000, 3, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 3u * max_packet(capture, 1));
    ASSERT_NE(capture->Pipe, nullptr);
    EXPECT_EQ(capture->Pipe->EndpointAddress, sim::uac1_ids::capture_data_ep);
    EXPECT_EQ(audio->GetStreamPipe(CAPTURE), capture->Pipe);
}

// An endpoint that refuses the rate request still streams at the rate it runs at: the
// selection reads that rate and goes on when it is the one asked for, or when the endpoint
// stalls that request too; another rate is refused and a read that fails otherwise (here a
// short answer of the capture endpoint) fails the selection.
TEST_F(UsbFormatTest, Class1RateRequestRefusedStreamsAtTheRateTheEndpointRunsAt)
{
    struct row {
        const char *name;
        ULONG direction;
        bool read_stalls;
        ULONG rate;
        NTSTATUS expected;
    };
    // Rows run in order on one device whose rate request is stalled throughout, so its rate stays
    // at 44100; the capture row meets the prepared short answer, and the read stall added for the
    // last row stays in place.
    const row rows[] = {
        {"runs at the rate", RENDER, false, 44100, STATUS_SUCCESS},
        {"runs at another rate", RENDER, false, 48000, NOT_SUPPORTED},
        {"answers the rate short", CAPTURE, false, 44100, STATUS_DEVICE_DATA_ERROR},
        {"answers no rate request", RENDER, true, 48000, STATUS_SUCCESS},
    };
    sim::uac1_options options = sim::standard_uac1_options();
    options.capture_sf_control = true;
    sim::audio_device_options device;
    device.initial_rate = 44100;
    device.answers.push_back({0xA2, 0x81, 0x0100, sim::uac1_ids::capture_data_ep, {0x44, 0xAC}});
    start_model(sim::build_uac1_device(options), device);
    model->add_stall({std::uint8_t{0x22}, std::uint8_t{0x01}, {}, {}, {}, -1});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.read_stalls) {
            model->add_stall({std::uint8_t{0xA2}, std::uint8_t{0x81}, {}, {}, {}, -1});
        }
        USB_STREAMING_INTERFACE *record = audio->GetStreamingInterface(r.direction);
        ULONG bytes = 0xDEAD;
        EXPECT_EQ(audio->SelectStreamingFormat(r.direction, 2, 16, r.rate, 2, &bytes), r.expected);
        // A failed selection writes 0 bytes; each row leaves alternate 1 selected, since the
        // interface is set before the rate request.
        EXPECT_EQ(bytes, NT_SUCCESS(r.expected) ? 2u * max_packet(record, 1) : 0u);
        EXPECT_EQ(model->current_alternate(record->InterfaceNumber), 1) << "selected before the rate request";
        EXPECT_EQ(model->stream_rate(record->InterfaceNumber), 44100u);
    }
}

TEST_F(UsbFormatTest, RenderRateOutsideThePatternTableIsRefusedAlthoughTheDeviceOffersIt)
{
    sim::uac1_options options = sim::standard_uac1_options();
    // A continuous range of 8000 to 96000 makes 46000 a supported format, yet render selection
    // refuses it and stays at alternate 0, while capture selects it.
    options.continuous_rates = true;
    options.rates = {8000, 96000};
    options.capture_sf_control = true;
    start_model(sim::build_uac1_device(options));
    EXPECT_EQ(audio->IsFormatSupported(RENDER, 2, 16, 46000), STATUS_SUCCESS);
    ULONG bytes = 0xDEAD;
    EXPECT_EQ(audio->SelectStreamingFormat(RENDER, 2, 16, 46000, 2, &bytes), NOT_SUPPORTED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(audio->GetStreamingInterface(RENDER)->CurrentAlternate, 0u);
    EXPECT_EQ(audio->SelectStreamingFormat(CAPTURE, 2, 16, 46000, 2, &bytes), STATUS_SUCCESS)
        << "capture has no pattern table";
}

TEST_F(UsbFormatTest, NineRenderRatesAtFullSpeed)
{
    sim::uac1_options options = sim::standard_uac1_options();
    options.continuous_rates = true;
    options.rates = {8000, 96000};
    start_model(sim::build_uac1_device(options));
    for (ULONG rate : kNineRates) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        ULONG bytes = 0;
        // One 1 ms transfer per selection; each rate is deselected afterwards so the next
        // selection starts from alternate 0.
        ASSERT_EQ(audio->SelectStreamingFormat(RENDER, 2, 16, rate, 1, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(model->stream_rate(audio->GetStreamingInterface(RENDER)->InterfaceNumber), rate);
        const USB_PACKET_PATTERN_ROW *row = UsbFindPacketPattern(rate);
        ASSERT_NE(row, nullptr);
        ULONG sum = 0;
        for (ULONG i = 0; i < row->FullSpeedLength; ++i) {
            sum += row->FullSpeedEntries[i];
        }
        // One row's worth of 1 ms transfers carries the rate exactly.
        EXPECT_EQ(audio->GetRenderBytesPerTransfer(row->FullSpeedLength), sum * 4);
        // For a row of L entries summing to S frames over L ms, S × 1000 must equal rate × L; at
        // 44100 a row of 10 entries would have to sum to 441 frames.
        EXPECT_EQ(static_cast<ULONGLONG>(sum) * 1000, static_cast<ULONGLONG>(rate) * row->FullSpeedLength);
        ASSERT_EQ(audio->SelectStreamingFormat(RENDER, 0, 0, 0, 1, &bytes), STATUS_SUCCESS);
    }
}

TEST_F(UsbFormatTest, NineRenderRatesAtHighSpeedSetTheClock)
{
    sim::uac2_options options = sim::standard_uac2_options(1);
    options.max_rate = 96000;
    sim::audio_device_options device;
    // The clock offers all nine rates, so each selection only has to set it.
    device.clock_rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
    start_model(sim::build_uac2_device(options), device);
    for (ULONG rate : kNineRates) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        ULONG bytes = 0;
        ASSERT_EQ(audio->SelectStreamingFormat(RENDER, 2, 16, rate, 2, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(model->clock_rate(sim::uac2_ids::render_clock), rate);
        USB_STREAMING_INTERFACE *render = audio->GetStreamingInterface(RENDER);
        // High speed has 8 microframes per ms, so 2 transfers of 1 ms size to 2 × 8 packets of the
        // selected alternate's max packet.
        EXPECT_EQ(bytes, 2u * 8u * max_packet(render, render->CurrentAlternate));
        const USB_PACKET_PATTERN_ROW *row = UsbFindPacketPattern(rate);
        ULONG sum = 0;
        for (ULONG i = 0; i < row->HighSpeedLength; ++i) {
            sum += row->HighSpeedEntries[i];
        }
        // Over microframes the check becomes S × 8000 = rate × L; at 48000 a row of 8 entries
        // would have to sum to 48 frames.
        EXPECT_EQ(static_cast<ULONGLONG>(sum) * 8000, static_cast<ULONGLONG>(rate) * row->HighSpeedLength);
        // A row covers whole milliseconds (one row, or eight single-entry rounds).
        ULONG ms = row->HighSpeedLength >= 8 ? row->HighSpeedLength / 8 : 1;
        ULONG rounds = row->HighSpeedLength >= 8 ? 1 : 8;
        EXPECT_EQ(audio->GetRenderBytesPerTransfer(ms), sum * rounds * 4);
    }
}

TEST_F(UsbFormatTest, Class2RateTheClockDoesNotRunIsRefused)
{
    sim::audio_device_options device;
    device.clock_rates = {44100, 48000};
    start_model(sim::build_uac2_device(sim::standard_uac2_options(1)), device);
    ULONG bytes = 0;
    // 32000 is refused in both directions because the clock offers only 44100 and 48000; after the
    // capture selection at 44100 the model's render_clock reads 44100.
    EXPECT_EQ(audio->IsFormatSupported(CAPTURE, 2, 16, 32000), NOT_SUPPORTED);
    EXPECT_EQ(audio->SelectStreamingFormat(RENDER, 2, 16, 32000, 2, &bytes), NOT_SUPPORTED);
    ASSERT_EQ(audio->SelectStreamingFormat(CAPTURE, 2, 16, 44100, 1, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(model->clock_rate(sim::uac2_ids::render_clock), 44100u);
}

TEST_F(UsbFormatTest, RenderPacketsLargerThanTheEndpointAreRefused)
{
    // The standard class 2 device sizes its endpoints for 48000; its clock runs 96000 too.
    start_model(sim::build_uac2_device(sim::standard_uac2_options(1)));
    ULONG bytes = 0;
    // The format check passes 96000 because the clock runs it, but selection refuses the packet
    // size the endpoint cannot carry, while 48000 fits.
    EXPECT_EQ(audio->IsFormatSupported(RENDER, 2, 16, 96000), STATUS_SUCCESS);
    EXPECT_EQ(audio->SelectStreamingFormat(RENDER, 2, 16, 96000, 2, &bytes), NOT_SUPPORTED);
    EXPECT_EQ(audio->SelectStreamingFormat(RENDER, 2, 16, 48000, 2, &bytes), STATUS_SUCCESS);
}

TEST_F(UsbFormatTest, SamplesInWiderSubslotsAreNotOfferedAsPacked)
{
    sim::uac2_options options = sim::standard_uac2_options(1);
    // The second render format places 24-bit samples in 4-byte subslots, and must not be offered
    // as a 24-bit format.
    options.render_formats = {{2, 2, 16}, {2, 4, 24}};
    start_model(sim::build_uac2_device(options));
    EXPECT_EQ(audio->IsFormatSupported(RENDER, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(audio->IsFormatSupported(RENDER, 2, 24, 48000), NOT_SUPPORTED);
}

TEST_F(UsbFormatTest, RenderIntervalOfTwoMicroframesCarriesTwoEntriesPerPacket)
{
    start_model(sim::build_uac2_device(sim::standard_uac2_options(2)));
    ULONG bytes = 0;
    // With a two-microframe interval there are 8 / 2 = 4 packets per ms, so 2 transfers size to 2
    // × 4 × max packet; the audio per transfer stays 48 frames per ms × 2 ms × 4 bytes = 384
    // bytes.
    ASSERT_EQ(audio->SelectStreamingFormat(RENDER, 2, 16, 48000, 2, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(audio->GetRenderIntervalFactor(), 2u);
    EXPECT_EQ(audio->GetRenderBytesPerTransfer(2), 96u * 4u) << "2 ms of audio, whatever the packet period";
    USB_STREAMING_INTERFACE *render = audio->GetStreamingInterface(RENDER);
    EXPECT_EQ(bytes, 2u * 4u * max_packet(render, render->CurrentAlternate));
}

TEST_F(UsbFormatTest, FormatRangesOfBothClasses)
{
    {
        SCOPED_TRACE("class 1");
        start_model(sim::build_uac1_device(sim::standard_uac1_options()));
        // Class 1 render reports stereo, 16 bits only, and 44100 to 48000 Hz from the device's
        // discrete rates.
        ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
        ASSERT_EQ(audio->GetFormatRange(RENDER, &channels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
        EXPECT_EQ(channels, 2u);
        EXPECT_EQ(minBits, 16u);
        EXPECT_EQ(maxBits, 16u);
        EXPECT_EQ(minRate, 44100u);
        EXPECT_EQ(maxRate, 48000u);
    }
}

TEST_F(UsbFormatTest, Class2FormatRangeComesFromTheClock)
{
    sim::uac2_options options = sim::standard_uac2_options(1);
    options.capture_formats = {{2, 2, 16}, {1, 3, 24}};
    sim::audio_device_options device;
    device.clock_rates = {32000, 44100, 48000};
    start_model(sim::build_uac2_device(options), device);
    ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    // The channel count is the largest of the two formats, bits span 16 to 24 across them, and the
    // rate limits are the clock's lowest and highest rates.
    ASSERT_EQ(audio->GetFormatRange(CAPTURE, &channels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(minBits, 16u);
    EXPECT_EQ(maxBits, 24u);
    EXPECT_EQ(minRate, 32000u);
    EXPECT_EQ(maxRate, 48000u);
}

} // namespace
} // namespace usb_test
