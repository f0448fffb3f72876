// Format and rate selection: alternate search, packet sizes, nominal feedback, device rates,
// the endpoint rate requests of revision 1 devices and the data-range intersection.
#include "UsbAudioTestFixture.h"
#include "PacketPatternTable.h"
#include "USBAudioClock.h"
#include "USBAudioTerminal.h"

namespace usbaudio_test {
namespace {

class FormatTest : public UsbAudioTest {
protected:
    // Starts a revision 2 device, by default at high speed, whose clock reports 48000 as its
    // current rate and has three single-rate ranges: 44100, 48000 and 96000. The searches below
    // depend on this, so 22050 and 192000 are refused and the terminal range spans 44100 to 96000.
    void start_uac2(const uac2_layout &layout = {})
    {
        start_configured(uac2_config(layout), layout.high_speed);
        clock_answers(0x28, 48000, {{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}});
    }
    // Starts a revision 1 device at full speed. Its streaming endpoints take rate requests
    // themselves, with the endpoint address as the request index.
    void start_uac1(const uac1_layout &layout = {})
    {
        start_configured(uac1_config(layout), false, device_descriptor(0x3A51, 0x0201, 0x0110));
    }
};

// Asked for exactly what an alternate offers, the search returns that alternate. Asked for a
// channel count no alternate has, it falls back to the alternate with the most channels. Zero
// channels selects alternate 0.
TEST_F(FormatTest, SearchPrefersExactMatchAndFallsBackToTheWidestAlternate)
{
    start_uac2();
    ULONG channels = 0;
    ULONG container = 0;
    // Starts at 99 so the search is seen to write alternate 0 in the last case.
    ULONG alternate = 99;
    EXPECT_EQ(audio->SearchAlternateSetting(audio->m_pRender, USB_AUDIO_TAG_PCM, 2, 24, 48000, &channels, &container,
                                            &alternate),
              STATUS_SUCCESS);
    EXPECT_EQ(alternate, 2u);
    EXPECT_EQ(channels, 2u);
    // The 24 valid bits travel in a 32-bit container, so the container is reported, not the
    // resolution.
    EXPECT_EQ(container, 32u);
    EXPECT_EQ(audio->SearchAlternateSetting(audio->m_pRender, USB_AUDIO_TAG_PCM, 6, 24, 48000, &channels, &container,
                                            &alternate),
              STATUS_SUCCESS);
    EXPECT_EQ(alternate, 3u);
    EXPECT_EQ(channels, 8u);
    EXPECT_EQ(container, 32u);
    EXPECT_EQ(audio->SearchAlternateSetting(audio->m_pRender, USB_AUDIO_TAG_IEEE_FLOAT, 2, 32, 48000, &channels,
                                            &container, &alternate),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(audio->SearchAlternateSetting(audio->m_pRender, USB_AUDIO_TAG_PCM, 2, 16, 22050, &channels, &container,
                                            &alternate),
              STATUS_NOT_SUPPORTED); // the clock does not run at 22050
    EXPECT_EQ(audio->SearchAlternateSetting(audio->m_pRender, USB_AUDIO_TAG_PCM, 0, 16, 48000, &channels, &container,
                                            &alternate),
              STATUS_SUCCESS);
    EXPECT_EQ(alternate, 0u);
    // Alternate 0 has no format, so the container comes back as zero rather than keeping its
    // earlier 32.
    EXPECT_EQ(container, 0u);
}

TEST_F(FormatTest, RenderSelectionAtHighSpeedSetsPacketSizesPatternAndNominalFeedback)
{
    start_uac2();
    ULONG channels = 0;
    ULONG container = 0;
    ULONG largest = 0;
    // Set to a nonzero value so the reset to 0 on selection can be seen below.
    audio->m_PatternPosition = 7;
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 48000, 2, &channels, &container, &largest),
              STATUS_SUCCESS);
    USB_STREAMING_INTERFACE *render = audio->m_pRender;
    EXPECT_EQ(render->CurrentAlternate, 1u);
    ASSERT_NE(render->DataPipe, nullptr);
    EXPECT_EQ(render->DataPipe, audio->FindPipe(0x01));
    ASSERT_NE(render->FeedbackPipe, nullptr);
    // Two channels of 16 bits give 4 bytes per frame. At 48000 Hz a microframe carries 6 frames,
    // so nominal is 6 × 4 = 24 bytes, with one frame less (20) and one more (28) as the bounds.
    EXPECT_EQ(render->BytesPerFrame, 4u);
    EXPECT_EQ(render->NominalPacketBytes, 24u);
    EXPECT_EQ(render->MinimumPacketBytes, 20u);
    EXPECT_EQ(render->MaximumPacketBytes, 28u);
    // 48000 divides evenly into microframes, so every packet can be nominal.
    EXPECT_TRUE(render->ExactRate);
    EXPECT_EQ(render->SampleRate, 48000u);
    // Nominal feedback is 6 frames per microframe scaled by 65536: 6 × 65536 = 393216. None is in
    // use until the device reports some.
    EXPECT_EQ(render->LatestFeedbackValue, 393216u);
    EXPECT_EQ(render->FeedbackValueInUse, 0u);
    EXPECT_EQ(audio->m_pPatternRow, FindPacketPatternRow(48000));
    EXPECT_EQ(audio->m_PatternPosition, 0u);
    EXPECT_EQ(audio->m_RenderPacketInterval, 1u);
    EXPECT_EQ(largest, 2u * 8u * 100u); // 8 packets of wMaxPacketSize 100 per ms
    // The clock was set to the rate.
    EXPECT_EQ(count_requests(0x21, 0x01, 0x0100), 1u);

    // Deselecting returns to alternate 0 with no sizes and no pipes.
    ASSERT_EQ(audio->SelectStreamingFormat(0, 0, 0, 0, 0, 2, &channels, &container, &largest), STATUS_SUCCESS);
    EXPECT_EQ(render->CurrentAlternate, 0u);
    EXPECT_EQ(render->DataPipe, nullptr);
    EXPECT_EQ(render->NominalPacketBytes, 0u);
    EXPECT_EQ(largest, 0u);

    // A device that stalls the return to alternate 0: the refusal is returned, and the interface
    // is taken for closed, so that the next selection sends its alternate again and sizes its
    // packets at the rate of then.
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 48000, 2, &channels, &container, &largest),
              STATUS_SUCCESS);
    // From here the device stalls the select-interface request.
    lower->stall_select_interface = 1;
    EXPECT_FALSE(NT_SUCCESS(audio->SelectStreamingFormat(0, 0, 0, 0, 0, 2, &channels, &container, &largest)));
    // Although the request failed, the driver records alternate 0 and drops the pipe and sizes,
    // rather than keeping the old alternate.
    EXPECT_EQ(render->CurrentAlternate, 0u);
    EXPECT_EQ(render->DataPipe, nullptr);
    EXPECT_EQ(render->NominalPacketBytes, 0u);
    const ULONG selects = lower->select_interface_count;
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 96000, 2, &channels, &container, &largest),
              STATUS_SUCCESS);
    // Exactly one new select-interface request shows that alternate 1 was sent again, not assumed
    // still active.
    EXPECT_EQ(lower->select_interface_count, selects + 1);
    EXPECT_EQ(render->CurrentAlternate, 1u);
    // Sized at the new rate: 96000 Hz gives 12 frames per microframe × 4 bytes = 48.
    EXPECT_EQ(render->NominalPacketBytes, 48u);
}

TEST_F(FormatTest, RenderRateWithoutPatternRowIsRefusedBeforeAnyRequest)
{
    start_uac2();
    lower->controls.clear();
    ULONG interfaces = lower->select_interface_count;
    ULONG channels = 0;
    ULONG container = 0;
    ULONG largest = 0;
    // 12000 has no row in the packet pattern table, so the selection fails before any clock
    // request or select-interface request is sent.
    EXPECT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 12000, 2, &channels, &container, &largest),
              STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(lower->controls.empty());
    EXPECT_EQ(lower->select_interface_count, interfaces);
    EXPECT_EQ(audio->m_pRender->CurrentAlternate, 0u);
}

TEST_F(FormatTest, HighSpeedDataIntervalFourCarriesEightMicroframesPerPacket)
{
    uac2_layout layout;
    // At high speed, bInterval 4 means one packet every 2^(4−1) = 8 microframes, which is one
    // packet per millisecond.
    layout.data_interval = 4;
    start_uac2(layout);
    ULONG channels = 0;
    ULONG container = 0;
    ULONG largest = 0;
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 48000, 1, &channels, &container, &largest),
              STATUS_SUCCESS);
    // One packet carries 8 microframes of 6 frames each: 48 frames × 4 bytes = 192.
    EXPECT_EQ(audio->m_pRender->NominalPacketBytes, 48u * 4u);
    EXPECT_EQ(audio->m_RenderPacketInterval, 8u);
    EXPECT_EQ(largest, 193u * 4u); // one packet per ms
    // Feedback stays per microframe, whatever the packet interval.
    EXPECT_EQ(audio->m_pRender->LatestFeedbackValue, 393216u);
}

// At full speed a packet spans a 1 ms frame. 48000 Hz gives 48 frames of 2 channels × 3 bytes =
// 288 bytes, bounded by 47 and 49 frames (282 and 294).
TEST_F(FormatTest, FullSpeedPacketSizesAndEndpointRate)
{
    uac1_layout layout;
    layout.subframe = 3;
    layout.bits = 24;
    start_uac1(layout);
    ULONG channels = 0;
    ULONG container = 0;
    ULONG largest = 0;
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 24, 48000, 8, &channels, &container, &largest),
              STATUS_SUCCESS);
    USB_STREAMING_INTERFACE *render = audio->m_pRender;
    EXPECT_EQ(container, 24u);
    EXPECT_EQ(render->NominalPacketBytes, 288u);
    EXPECT_EQ(render->MinimumPacketBytes, 282u);
    EXPECT_EQ(render->MaximumPacketBytes, 294u);
    EXPECT_TRUE(render->ExactRate);
    // At full speed the nominal value is 48 frames per frame × 65536 = 3145728.
    EXPECT_EQ(render->LatestFeedbackValue, 3145728u);
    // 8 ms of packets, each at most 294 bytes.
    EXPECT_EQ(largest, 8u * 294u);
    // The last control transfer is the endpoint rate request of revision 1: a class-endpoint
    // SET_CUR to endpoint 0x01 with the rate as three little-endian bytes (0x00BB80 = 48000).
    const control_record &set = lower->controls.back();
    EXPECT_EQ(set.request_type, 0x22);
    EXPECT_EQ(set.request, 0x01);
    EXPECT_EQ(set.value, 0x0100);
    EXPECT_EQ(set.index, 0x01);
    EXPECT_EQ(set.data, (bytes{0x80, 0xBB, 0x00}));

    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 24, 44100, 8, &channels, &container, &largest),
              STATUS_SUCCESS);
    // 44100 Hz is 44.1 frames per ms, so packets hold 44 or 45 frames: 264 or 270 bytes. The
    // minimum equals the nominal, and the rate is not exact, so the pattern row for 44100 paces
    // the packets.
    EXPECT_EQ(render->NominalPacketBytes, 264u);
    EXPECT_EQ(render->MinimumPacketBytes, 264u);
    EXPECT_EQ(render->MaximumPacketBytes, 270u);
    EXPECT_FALSE(render->ExactRate);
    EXPECT_EQ(audio->m_pPatternRow, FindPacketPatternRow(44100));
    EXPECT_EQ(audio->m_PatternPosition, 0u);
}

// An endpoint that refuses the rate request still streams at the rate it runs at: the
// selection reads that rate and goes on when it is the one asked for, or when the endpoint
// stalls that request too; another rate is refused and a short answer fails the selection.
TEST_F(FormatTest, Class1RateRequestRefusedStreamsAtTheRateTheEndpointRunsAt)
{
    // Each row sets up one answer to the endpoint's GET_CUR and the status that selection should
    // return.
    struct row {
        const char *name;
        bytes current; // the answer to GET_CUR; none: it stalls
        NTSTATUS expected;
    };
    const row rows[] = {
        {"runs at the rate", {0x44, 0xAC, 0x00}, STATUS_SUCCESS},
        {"runs at another rate", {0x80, 0xBB, 0x00}, STATUS_NOT_SUPPORTED},
        {"answers the rate short", {0x44, 0xAC}, STATUS_DEVICE_DATA_ERROR},
        {"answers no rate request", {}, STATUS_SUCCESS},
    };
    start_uac1();
    // Makes the endpoint refuse the SET_CUR rate request in every row.
    lower->stall_out.push_back({0x01, 0x01});
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.current.empty()) {
            // With no answer registered, the GET_CUR read stalls.
            lower->forget(0x81, 0x0100, 0x01);
        } else {
            lower->answer(0x81, 0x0100, 0x01, r.current);
        }
        ULONG channels = 0;
        ULONG container = 0;
        ULONG largest = 0;
        EXPECT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 44100, 2, &channels, &container, &largest),
                  r.expected);
        // Exactly one read per row, because the log is cleared at the end of each pass.
        EXPECT_EQ(count_requests(0xA2, 0x81, 0x0100), 1u) << "the rate is read after the refusal";
        // The alternate is selected before the rate is settled, so it stays 1 even in the rows
        // that fail.
        EXPECT_EQ(audio->m_pRender->CurrentAlternate, 1u);
        lower->controls.clear();
    }
}

// A capture alternate without a rate control is asked for its rate while the interface rests
// at alternate 0; once one is selected (a stream is prepared or runs) a format check selects
// nothing, since that would drop the pipes the stream uses, and the descriptors answer.
TEST_F(FormatTest, CaptureRateIsConfirmedOnlyWhileNoAlternateIsSelected)
{
    start_uac1();
    USB_STREAMING_INTERFACE *capture = audio->m_pCapture;
    // Every GET_CUR on the capture endpoint 0x82 answers 0xAC44 = 44100.
    lower->answer(0x81, 0x0100, 0x82, {0x44, 0xAC, 0x00}); // the device runs at 44100
    ULONG channels = 0;
    ULONG container = 0;
    ULONG largest = 0;
    // Each capture alternate is read for its rate. Both report 44100, so 48000 is refused and the
    // interface is left at alternate 0.
    EXPECT_EQ(audio->IsFormatSupported(1, USB_AUDIO_TAG_PCM, 2, 16, 48000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(capture->CurrentAlternate, 0u);
    EXPECT_EQ(count_requests(0xA2, 0x81, 0x0100), 2u); // alternates 1 and 2
    ASSERT_EQ(audio->SelectStreamingFormat(1, USB_AUDIO_TAG_PCM, 2, 16, 44100, 8, &channels, &container, &largest),
              STATUS_SUCCESS);
    EXPECT_EQ(capture->CurrentAlternate, 1u);
    ASSERT_NE(capture->DataPipe, nullptr);
    // Selecting reads the rate once more, which makes three reads in all.
    EXPECT_EQ(count_requests(0xA2, 0x81, 0x0100), 3u);

    const PUSBD_PIPE_INFORMATION pipe = capture->DataPipe;
    const ULONG selects = lower->select_interface_count;
    lower->controls.clear();
    EXPECT_EQ(audio->IsFormatSupported(1, USB_AUDIO_TAG_PCM, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(audio->IsFormatSupported(1, USB_AUDIO_TAG_PCM, 2, 16, 32000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(lower->select_interface_count, selects);
    EXPECT_TRUE(lower->controls.empty());
    EXPECT_EQ(capture->CurrentAlternate, 1u);
    EXPECT_EQ(capture->DataPipe, pipe);
}

TEST_F(FormatTest, SampleRateOnBothRevisions)
{
    start_uac1();
    // The revision 1 device has no clock to set, so the call fails, yet the stored rate reads
    // 48000.
    EXPECT_EQ(audio->SetSampleRate(48000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(audio->m_CurrentSampleRate, 48000u);
    EXPECT_EQ(audio->IsSampleRateSupported(44100), STATUS_SUCCESS);
    // 96000 is not among the rates that the default revision 1 layout lists.
    EXPECT_EQ(audio->IsSampleRateSupported(96000), STATUS_INVALID_PARAMETER);
    // Destroys the driver object before the lower device it sends requests to.
    audio.reset();
    lower.reset();

    start_uac2();
    EXPECT_EQ(audio->SetSampleRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(audio->m_CurrentSampleRate, 96000u);
    // Each terminal's clock gets a SET_CUR, one for render and one for capture.
    EXPECT_EQ(count_requests(0x21, 0x01, 0x0100), 2u); // render and capture terminals' clock
    EXPECT_EQ(audio->IsSampleRateSupported(96000), STATUS_SUCCESS);
    EXPECT_EQ(audio->IsSampleRateSupported(88200), STATUS_INVALID_PARAMETER);
}

// This overload also reports the nominal transfer and the spread below and above it. It returns no
// packet pattern, so m_pPatternRow stays null.
TEST_F(FormatTest, ImplicitVariantReportsTransferWindow)
{
    start_uac1();
    ULONG channels = 0;
    ULONG container = 0;
    ULONG nominal = 0;
    LONG below = 0;
    LONG above = 0;
    ULONG largest = 0;
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 48000, 8, &channels, &container, &nominal,
                                           &below, &above, &largest),
              STATUS_SUCCESS);
    // Eight 1 ms packets of 48 frames × 4 bytes each.
    EXPECT_EQ(nominal, 8u * 192u);
    EXPECT_EQ(below, -8);
    EXPECT_EQ(above, 8);
    // Eight packets of 49 frames × 4 bytes = 196 bytes each.
    EXPECT_EQ(largest, 8u * 196u);
    EXPECT_EQ(audio->m_pPatternRow, nullptr); // the pattern is not used in this mode
    // This overload does not accept the all-zero format that the shorter overload takes as a
    // request for alternate 0.
    EXPECT_EQ(audio->SelectStreamingFormat(0, 0, 0, 0, 0, 8, &channels, &container, &nominal, &below, &above,
                                           &largest),
              STATUS_INVALID_PARAMETER);
}

TEST_F(FormatTest, TerminalFormatRangeAndStreamingFormat)
{
    start_uac2();
    // Filled with 9 so each output is seen to be written.
    ULONG maxChannels = 9, minBits = 9, maxBits = 9, minRate = 9, maxRate = 9;
    ASSERT_EQ(audio->GetTerminalFormatRange(0, &maxChannels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(maxChannels, 8u);
    EXPECT_EQ(minBits, 16u);
    EXPECT_EQ(maxBits, 32u);
    EXPECT_EQ(minRate, 44100u);
    EXPECT_EQ(maxRate, 96000u);
    ULONG channels = 0;
    ULONG container = 0;
    EXPECT_EQ(audio->GetStreamingFormat(0, 1, 48000, &channels, &container), STATUS_SUCCESS);
    // Asked by format tag with no channel count, it answers with the alternate having the widest
    // subslot, which is alternate 2, not the 8-channel alternate 3.
    EXPECT_EQ(channels, 2u); // alternate 2: the first with the widest subslot
    EXPECT_EQ(container, 32u);
    // No alternate carries tag 3.
    EXPECT_EQ(audio->GetStreamingFormat(0, 3, 48000, &channels, &container), STATUS_NOT_SUPPORTED);
    // No clock range contains 192000.
    EXPECT_EQ(audio->GetStreamingFormat(0, 1, 192000, &channels, &container), STATUS_NO_MATCH);
    audio.reset();
    lower.reset();

    uac1_layout layout;
    // A render-only device, so terminal index 1 has no streaming interface.
    layout.capture = false;
    start_uac1(layout);
    ASSERT_EQ(audio->GetTerminalFormatRange(0, &maxChannels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(maxChannels, 2u);
    EXPECT_EQ(minBits, 16u);
    EXPECT_EQ(minRate, 44100u);
    EXPECT_EQ(maxRate, 48000u);
    EXPECT_EQ(audio->GetTerminalFormatRange(1, &maxChannels, &minBits, &maxBits, &minRate, &maxRate),
              STATUS_INVALID_PARAMETER);
    // A failed call still zeroes its outputs instead of leaving values from the earlier call.
    EXPECT_EQ(maxChannels, 0u);
    EXPECT_EQ(audio->GetStreamingFormat(1, 1, 48000, &channels, &container), STATUS_INVALID_DEVICE_REQUEST);
}

// The widest format named by its bit resolution opens that very alternate: asked by container
// bits, the search would find no exact match and fall back to the 8-channel alternate.
TEST_F(FormatTest, StreamingFormatResolutionSelectsTheWidestAlternate)
{
    start_uac2();
    ULONG channels = 0;
    ULONG container = 0;
    ULONG resolution = 0;
    // Alternate 2 carries 24 valid bits in its 32-bit container.
    ASSERT_EQ(audio->GetStreamingFormat(0, 1, 48000, &channels, &container, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(resolution, 24u);
    ULONG outChannels = 0;
    ULONG outContainer = 0;
    ULONG largest = 0;
    ASSERT_EQ(audio->SelectStreamingFormat(0, 1, channels, resolution, 48000, 1, &outChannels, &outContainer, &largest),
              STATUS_SUCCESS);
    // Passing the resolution as the bit depth makes the search match alternate 2 exactly.
    EXPECT_EQ(audio->m_pRender->CurrentAlternate, 2u);
    EXPECT_EQ(outChannels, channels);
    EXPECT_EQ(outContainer, container);
    audio.reset();
    lower.reset();

    uac1_layout layout;
    layout.capture = false;
    start_uac1(layout);
    ASSERT_EQ(audio->GetStreamingFormat(0, 1, 48000, &channels, &container, &resolution), STATUS_SUCCESS);
    // Round trip on revision 1: the channels and container reported by GetStreamingFormat are the
    // ones the selection picks.
    ASSERT_EQ(audio->SelectStreamingFormat(0, 1, channels, resolution, 48000, 1, &outChannels, &outContainer, &largest),
              STATUS_SUCCESS);
    EXPECT_EQ(outChannels, channels);
    EXPECT_EQ(outContainer, container);
}

TEST_F(FormatTest, IntersectFormatNarrowsToTheDeviceRates)
{
    uac1_layout layout;
    layout.rates = {32000, 44100, 48000, 96000};
    start_uac1(layout);
    USB_STREAMING_INTERFACE *render = audio->m_pRender;
    // A single hand-built range from 8000 to 192000 Hz, wider than the device, so any narrowing
    // must come from the device's own rate list.
    render->DataRanges = static_cast<PKSDATARANGE_AUDIO>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KSDATARANGE_AUDIO), USBAUDIO_TAG));
    ASSERT_NE(render->DataRanges, nullptr);
    std::memset(render->DataRanges, 0, sizeof(KSDATARANGE_AUDIO));
    render->DataRangeCount = 1;
    render->DataRanges[0].MaximumChannels = 2;
    render->DataRanges[0].MinimumBitsPerSample = 16;
    render->DataRanges[0].MaximumBitsPerSample = 16;
    render->DataRanges[0].MinimumSampleFrequency = 8000;
    render->DataRanges[0].MaximumSampleFrequency = 192000;
    ULONG low = 40000;
    ULONG high = 50000;
    // The request is 40000–50000, and the device rates inside it are 44100 and 48000, so the
    // window shrinks to those two.
    EXPECT_EQ(audio->IntersectFormat(0, 2, 16, 16, &low, &high), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 48000u);
    low = 8000;
    high = 8000;
    EXPECT_EQ(audio->IntersectFormat(0, 2, 16, 16, &low, &high), STATUS_SUCCESS);
    EXPECT_EQ(low, 8000u); // nothing inside: the request stays
    // The range allows only 16 bits.
    EXPECT_EQ(audio->IntersectFormat(0, 2, 24, 24, &low, &high), STATUS_NO_MATCH);
    // A missing low bound is refused rather than skipped.
    EXPECT_EQ(audio->IntersectFormat(0, 2, 16, 16, nullptr, &high), STATUS_INVALID_PARAMETER);
    // Index 1 (capture) yields no match for this request.
    EXPECT_EQ(audio->IntersectFormat(1, 2, 16, 16, &low, &high), STATUS_NO_MATCH);
}

TEST_F(FormatTest, FullSpeedDataIntervalAboveOneStillCarriesOneFramePerPacket)
{
    uac2_layout layout;
    layout.high_speed = false;
    layout.data_interval = 4;
    // No feedback endpoint, so the test covers only the data pipe.
    layout.feedback = false;
    start_uac2(layout);
    ULONG channels = 0;
    ULONG container = 0;
    ULONG largest = 0;
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 48000, 1, &channels, &container, &largest),
              STATUS_SUCCESS);
    // The pipe runs every frame at full speed, so a packet holds one frame's audio.
    EXPECT_EQ(audio->m_pRender->NominalPacketBytes, 48u * 4u);
    EXPECT_EQ(audio->m_RenderPacketInterval, 1u);
    // The pipe interval is recorded as 1 even though the descriptor's bInterval is 4.
    EXPECT_EQ(audio->m_pRender->DataPipe->Interval, 1);
}

TEST_F(FormatTest, TerminalWithoutItsClockIsRefusedNotFollowed)
{
    bytes config = uac2_config();
    // The offset adds up the lengths of the descriptors that precede the render input terminal in
    // the generated configuration.
    const size_t render_it = 9 + 9 + 9 + 8;
    // Checks that the byte at that offset is the input-terminal subtype, so a change in layout
    // fails here instead of corrupting some other descriptor.
    ASSERT_EQ(config[render_it + 2], 2);
    config[render_it + 7] = 0x77; // the render input terminal's clock names nothing
    start_configured(config, true);
    // The terminal keeps a null clock rather than binding to some other entity.
    ASSERT_EQ(audio->m_pRender->Terminal->GetClock(), nullptr);
    ULONG channels = 0;
    ULONG container = 0;
    ULONG largest = 0;
    ULONG values[5] = {};
    // Every entry point that needs the clock refuses the terminal instead of going on without a
    // clock.
    EXPECT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 48000, 2, &channels, &container, &largest),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(audio->GetTerminalFormatRange(0, &values[0], &values[1], &values[2], &values[3], &values[4]),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(audio->GetStreamingFormat(0, 1, 48000, &channels, &container), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(audio->SetSampleRate(48000), STATUS_UNSUCCESSFUL);
}

} // namespace
} // namespace usbaudio_test
