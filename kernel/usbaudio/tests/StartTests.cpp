// Start and Configure of the audio-class layer: the model built from well-formed descriptor
// sets of both revisions, the quirk devices, and malformed sets that must fail cleanly.
#include "UsbAudioTestFixture.h"
#include "USBAudioClock.h"
#include "USBAudioEntity.h"
#include "USBAudioFeatureUnit.h"
#include "USBAudioTerminal.h"
#include "UsbAudioQuirks.h"
#include <string>

namespace usbaudio_test {
namespace {

// Walks the entity list in its stored order through m_pNext. It expects every name to fit the
// 32-byte buffer and GetName to succeed.
std::vector<std::string> entity_names(CUSBAudioCL &audio)
{
    std::vector<std::string> names;
    for (CUSBAudioEntity *e = audio.m_pEntities; e != nullptr; e = e->m_pNext) {
        char name[32];
        EXPECT_EQ(e->GetName(name, sizeof(name)), STATUS_SUCCESS);
        names.push_back(name);
    }
    return names;
}

TEST_F(UsbAudioTest, Uac2HighSpeedDuplexBuildsEntitiesRecordsAndPipes)
{
    start_configured(uac2_config(), true);
    EXPECT_TRUE(audio->IsUac2());
    EXPECT_TRUE(audio->IsHighSpeed());
    // The list holds the clock source first, then the render chain (input terminal 2 to output
    // terminal 20), then the capture chain (input terminal 1 to output terminal 22).
    EXPECT_EQ(entity_names(*audio), (std::vector<std::string>{"ClockSource(40)", "IT(2)", "Feature(10)", "OT(20)",
                                                              "IT(1)", "Feature(11)", "OT(22)"}));
    ASSERT_NE(audio->m_pRender, nullptr);
    ASSERT_NE(audio->m_pCapture, nullptr);
    EXPECT_EQ(audio->m_StreamingInterfaceCount, 2u);
    EXPECT_EQ(audio->m_pRender->InterfaceNumber, 1);
    EXPECT_EQ(audio->m_pRender->AlternateCount, 4u);
    EXPECT_EQ(audio->m_pCapture->Direction, USB_STREAM_CAPTURE);
    EXPECT_EQ(audio->m_pRender->Terminal->GetID(), 2);
    // Each record's terminal is its USB-streaming end: input terminal 2 for render, output
    // terminal 22 for capture.
    EXPECT_EQ(audio->m_pCapture->Terminal->GetID(), 22);
    EXPECT_EQ(audio->m_pRender->Terminal->GetTerminalType(), UAC_TERMINAL_USB_STREAMING);
    EXPECT_TRUE(audio->m_ImplicitFeedback); // one clock for both directions
    EXPECT_TRUE(audio->IsImplicitFeedbackMode());
    // Alternate 0 has no endpoints, so no pipes are bound yet.
    EXPECT_EQ(audio->m_pRender->CurrentAlternate, 0u);
    EXPECT_EQ(audio->m_pRender->DataPipe, nullptr);
    // Start plus Configure issued one configuration selection and one interface selection per
    // streaming interface, two in all.
    EXPECT_EQ(lower->select_configuration_count, 1u);
    EXPECT_EQ(lower->select_interface_count, 2u);

    const USB_ALTERNATE_ENTRY &alt1 = audio->m_pRender->Alternates[1];
    ASSERT_NE(alt1.DataEndpoint, nullptr);
    ASSERT_NE(alt1.FeedbackEndpoint, nullptr);
    // Byte 2 of a standard endpoint descriptor is bEndpointAddress: 0x01 is the OUT data endpoint
    // and 0x81 the IN feedback endpoint.
    EXPECT_EQ(alt1.DataEndpoint[2], 0x01);
    EXPECT_EQ(alt1.FeedbackEndpoint[2], 0x81);
    EXPECT_NE(alt1.AsGeneral, nullptr);
    EXPECT_NE(alt1.FormatType, nullptr);
    EXPECT_NE(alt1.CsEndpoint, nullptr);
}

TEST_F(UsbAudioTest, Uac2LinksPipesOnAlternateChangeWithIntervalCorrectionAndFeedbackPeriod)
{
    uac2_layout layout;
    layout.data_interval = 1;
    layout.feedback_interval = 4;
    start_configured(uac2_config(layout), true);
    // CurrentAlternate is set by hand after the selection, because LinkStreamingPipes binds pipes
    // for whatever alternate the record holds.
    ASSERT_EQ(audio->SelectAlternate(1, 1), STATUS_SUCCESS);
    audio->m_pRender->CurrentAlternate = 1;
    ASSERT_EQ(audio->LinkStreamingPipes(), STATUS_SUCCESS);
    ASSERT_NE(audio->m_pRender->DataPipe, nullptr);
    ASSERT_NE(audio->m_pRender->FeedbackPipe, nullptr);
    EXPECT_EQ(audio->m_pRender->DataPipe, audio->FindPipe(0x01));
    EXPECT_EQ(audio->m_pRender->FeedbackPipe->EndpointAddress, 0x81);
    // Interval 4 at high speed: 8 microframes is one frame, raised to the minimum of 4.
    EXPECT_EQ(audio->m_pRender->FeedbackPeriod, 4u);
}

TEST_F(UsbAudioTest, Uac2SeparateClocksLeaveImplicitFlagClear)
{
    uac2_layout layout;
    layout.separate_clocks = true;
    start_configured(uac2_config(layout), true);
    EXPECT_FALSE(audio->m_ImplicitFeedback);
    EXPECT_FALSE(audio->IsImplicitFeedbackMode());
    // Capture uses clock 0x29 while render uses a different one, so the implicit-feedback flag
    // stays clear.
    EXPECT_EQ(audio->m_pCapture->Terminal->GetClockSourceID(), 0x29);
}

TEST_F(UsbAudioTest, Uac1FullSpeedDuplexParsesSynchEndpointAndRefresh)
{
    start_configured(uac1_config(), false, device_descriptor(0x3A51, 0x0201, 0x0110));
    EXPECT_FALSE(audio->IsUac2());
    EXPECT_EQ(entity_names(*audio),
              (std::vector<std::string>{"IT(1)", "Feature(2)", "OT(3)", "IT(4)", "Feature(5)", "OT(6)"}));
    EXPECT_TRUE(audio->m_ImplicitFeedback); // every UAC1 duplex device
    // A class 1 terminal has no clock entity, so its clock source ID is −1.
    EXPECT_EQ(audio->m_pRender->Terminal->GetClockSourceID(), -1);
    const USB_ALTERNATE_ENTRY &alt1 = audio->m_pRender->Alternates[1];
    ASSERT_NE(alt1.FeedbackEndpoint, nullptr);
    EXPECT_EQ(alt1.FeedbackEndpoint[2], 0x81);
    // The feedback period is 2 to the power of the synch endpoint's bRefresh. Refresh 5 gives 32
    // here, while refresh 1 in the next test gives 2, raised to the minimum of 4.
    ASSERT_EQ(audio->SelectAlternate(1, 1), STATUS_SUCCESS);
    audio->m_pRender->CurrentAlternate = 1;
    ASSERT_EQ(audio->LinkStreamingPipes(), STATUS_SUCCESS);
    EXPECT_EQ(audio->m_pRender->FeedbackPeriod, 32u); // bRefresh 5
}

TEST_F(UsbAudioTest, Uac1RefreshOneGivesMinimumFeedbackPeriod)
{
    uac1_layout layout;
    layout.refresh = 1;
    start_configured(uac1_config(layout), false, device_descriptor(0x3A51, 0x0201, 0x0110));
    ASSERT_EQ(audio->SelectAlternate(1, 1), STATUS_SUCCESS);
    audio->m_pRender->CurrentAlternate = 1;
    ASSERT_EQ(audio->LinkStreamingPipes(), STATUS_SUCCESS);
    EXPECT_EQ(audio->m_pRender->FeedbackPeriod, 4u);
}

TEST_F(UsbAudioTest, Uac1ProcessingUnitLastFailsStartAndFreesModel)
{
    uac1_layout layout;
    layout.processing_unit_last = true;
    // A processing unit as the last entity fails the start with STATUS_NOT_IMPLEMENTED. The checks
    // below show the partly built entity and streaming lists were released, not left behind.
    EXPECT_EQ(start(uac1_config(layout), false), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(audio->m_pEntities, nullptr);
    EXPECT_EQ(audio->m_pStreamingInterfaces, nullptr);
    EXPECT_EQ(audio->m_pRender, nullptr);
}

TEST_F(UsbAudioTest, VendorClassQuirkDeviceStartsAndConfiguresEveryInterface)
{
    uac2_layout layout;
    // Interface class 0xFF marks the interfaces as vendor-specific rather than audio.
    layout.interface_class = 0xFF;
    bytes config = uac2_config(layout);
    start_configured(config, true,
                     device_descriptor(USB_AUDIO_QUIRK_MAKER_VENDOR_CLASS.VendorId,
                                       USB_AUDIO_QUIRK_MAKER_VENDOR_CLASS.ProductId));
    EXPECT_EQ(audio->m_StreamingInterfaceCount, 2u);
    // The quirk identity also turns on length-prefixed render.
    EXPECT_TRUE(audio->HasLengthPrefixedRender());

    // The same bytes on a device without the quirk have no audio interfaces.
    audio.reset();
    lower.reset();
    // Started with the fixture's default device descriptor instead of the quirk identity, the same
    // configuration yields STATUS_NOT_SUPPORTED.
    EXPECT_EQ(start(config, true), STATUS_NOT_SUPPORTED);
}

TEST_F(UsbAudioTest, MissingAcHeaderIsRefused)
{
    config_builder c;
    c.add_interface(0, 0, 0, 1, 1).add_interface(1, 0, 0).add_interface(1, 1, 1).endpoint(0x01, 0x05, 200, 1);
    // Without an audio-control header the start is refused and no entity is built.
    EXPECT_EQ(start(c.finish(), true), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(audio->m_pEntities, nullptr);
}

TEST_F(UsbAudioTest, StreamingInterfaceNumberingStopsAtTheFirstGap)
{
    config_builder c;
    c.add_interface(0, 0, 0, 1, 1).ac_header(true);
    c.raw({8, 0x24, 0x0A, 0x28, 0x03, 0x07, 0, 0});
    c.raw({17, 0x24, 2, 2, 0x01, 0x01, 0, 0x28, 2, 3, 0, 0, 0, 0, 0, 0, 0});
    c.raw({12, 0x24, 3, 22, 0x01, 0x01, 0, 2, 0x28, 0, 0, 0});
    // Streaming interfaces are numbered 1, 2 and 4. Numbering stops at the missing 3, so only two
    // records exist and the list ends after interface 2.
    for (std::uint8_t number : {1, 2, 4}) {
        c.add_interface(number, 0, 0).add_interface(number, 1, 1);
        c.raw({16, 0x24, 1, 2, 0, 1, 1, 0, 0, 0, 2, 3, 0, 0, 0, 0});
        c.raw({6, 0x24, 2, 1, 2, 16});
        c.endpoint(number, 0x05, 200, 1);
    }
    ASSERT_EQ(start(c.finish(), true), STATUS_SUCCESS);
    EXPECT_EQ(audio->m_StreamingInterfaceCount, 2u);
    EXPECT_EQ(audio->m_pStreamingInterfaces->Next->InterfaceNumber, 2);
    EXPECT_EQ(audio->m_pStreamingInterfaces->Next->Next, nullptr);
}

TEST_F(UsbAudioTest, AlternateCountStopsAtTheFirstMissingAlternate)
{
    config_builder c;
    c.add_interface(0, 0, 0, 1, 1).ac_header(true);
    c.raw({8, 0x24, 0x0A, 0x28, 0x03, 0x07, 0, 0});
    c.raw({17, 0x24, 2, 2, 0x01, 0x01, 0, 0x28, 2, 3, 0, 0, 0, 0, 0, 0, 0});
    c.add_interface(1, 0, 0);
    // Alternates 1, 2 and 4 follow alternate 0. Counting stops at the missing 3, leaving
    // alternates 0 to 2 for a count of 3.
    for (std::uint8_t alt : {1, 2, 4}) {
        c.add_interface(1, alt, 1);
        c.raw({16, 0x24, 1, 2, 0, 1, 1, 0, 0, 0, 2, 3, 0, 0, 0, 0});
        c.raw({6, 0x24, 2, 1, 2, 16});
        c.endpoint(0x01, 0x05, 200, 1);
    }
    ASSERT_EQ(start(c.finish(), true), STATUS_SUCCESS);
    EXPECT_EQ(audio->m_pRender->AlternateCount, 3u);
}

TEST_F(UsbAudioTest, EndpointUsageAndIntervalDecideDataAndFeedbackEndpoints)
{
    {
        SCOPED_TRACE("UAC1 alternate whose first endpoint is a feedback endpoint");
        config_builder c;
        c.add_interface(0, 0, 0, 1, 1).ac_header(false);
        c.raw({12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0});
        c.add_interface(1, 0, 0).add_interface(1, 1, 2);
        c.raw({7, 0x24, 1, 1, 1, 0x01, 0x00});
        c.raw({11, 0x24, 2, 1, 2, 2, 16, 1, 0x80, 0xBB, 0x00});
        // The feedback endpoint comes before the data endpoint in this class 1 alternate. The test
        // expects neither endpoint to be recorded for alternate 1.
        c.endpoint9(0x81, 0x11, 3, 1, 2, 0);
        c.endpoint9(0x01, 0x05, 200, 1, 0, 0x81);
        ASSERT_EQ(start(c.finish(), false), STATUS_SUCCESS);
        EXPECT_EQ(audio->m_pStreamingInterfaces->Alternates[1].DataEndpoint, nullptr);
        EXPECT_EQ(audio->m_pStreamingInterfaces->Alternates[1].FeedbackEndpoint, nullptr);
        audio.reset();
        lower.reset();
    }
    {
        SCOPED_TRACE("UAC2 full-speed isochronous endpoints with bInterval 16");
        uac2_layout layout;
        layout.high_speed = false;
        // A bInterval of 16 on full-speed isochronous endpoints leaves both endpoints unrecorded.
        layout.data_interval = 16;
        layout.feedback_interval = 16;
        ASSERT_EQ(start(uac2_config(layout), false), STATUS_SUCCESS);
        EXPECT_EQ(audio->m_pRender->Alternates[1].DataEndpoint, nullptr);
        EXPECT_EQ(audio->m_pRender->Alternates[1].FeedbackEndpoint, nullptr);
    }
}

TEST_F(UsbAudioTest, DeviceStartReportsTheFirstFailingRequest)
{
    {
        SCOPED_TRACE("string descriptor 0 stalls");
        make_device(uac2_config(), true);
        lower->fail_string0 = true;
        // A stalled request for string descriptor 0 ends Start with STATUS_UNSUCCESSFUL.
        EXPECT_EQ(audio->Start(lower->pdo(), 0), STATUS_UNSUCCESSFUL);
        audio.reset();
        lower.reset();
    }
    {
        SCOPED_TRACE("17-byte device descriptor");
        EXPECT_EQ(start(uac2_config(), true, device_descriptor(0x3A51, 0x0102, 0x0200, 17)), STATUS_NOT_SUPPORTED);
        audio.reset();
        lower.reset();
    }
    {
        SCOPED_TRACE("configuration shorter than its header");
        // wTotalLength (bytes 2 and 3) claims 5 bytes, less than the 9-byte configuration header
        // itself.
        EXPECT_EQ(start(bytes{9, 2, 5, 0, 0, 1, 0, 0x80, 50}, true), STATUS_NOT_SUPPORTED);
    }
}

// Malformed descriptor sets: each start must end with a status and leave nothing allocated.
TEST_F(UsbAudioTest, MalformedDescriptorsFailCleanly)
{
    struct malformed {
        const char *name;
        bytes config;
        bool high_speed;
    };
    std::vector<malformed> cases;
    bytes base = uac2_config();
    {
        bytes b = base;
        // The offset skips the configuration (9), interface (9), header (9), clock source (8) and
        // input terminal (17) descriptors.
        b[9 + 9 + 9 + 8 + 17] = 0; // the render feature unit's bLength
        cases.push_back({"zero-length entity", b, true});
    }
    {
        bytes b = base;
        b[9 + 9 + 9 + 8 + 17] = 4; // the render feature unit cut to 4 bytes
        cases.push_back({"truncated entity", b, true});
    }
    {
        bytes b = base;
        // The header starts at offset 18. Its bytes 6 and 7 form the little-endian total length,
        // set here to 0x0FFF, far past the interface.
        b[18 + 6] = 0xFF;
        b[18 + 7] = 0x0F;
        cases.push_back({"header total beyond the AC interface", b, true});
    }
    {
        bytes b = base;
        // The last 5 bytes are dropped while the stated total length is left as it was.
        b.resize(b.size() - 5);
        cases.push_back({"truncated configuration", b, true});
    }
    {
        uac1_layout layout;
        layout.fu_control_size = 0;
        cases.push_back({"UAC1 bControlSize 0", uac1_config(layout), false});
    }
    // Every seventh prefix from 9 bytes is kept, with wTotalLength patched little-endian to the
    // cut. For example, a cut of 16 stores 16 and 0, so the set claims exactly the bytes it has.
    for (size_t cut = 9; cut < base.size(); cut += 7) {
        bytes b(base.begin(), base.begin() + static_cast<long>(cut));
        b[2] = static_cast<std::uint8_t>(cut);
        b[3] = static_cast<std::uint8_t>(cut >> 8);
        cases.push_back({"cut configuration", b, true});
    }
    for (const malformed &m : cases) {
        SCOPED_TRACE(m.name);
        NTSTATUS status = start(m.config, m.high_speed);
        // No status is expected for these cases. Configure runs only on a successful start, and
        // the only assertion is that nothing stays allocated.
        if (NT_SUCCESS(status)) {
            status = audio->Configure();
        }
        audio.reset();
        lower.reset();
        EXPECT_EQ(platform::pool_outstanding_blocks(USBAUDIO_TAG), 0u);
    }
}

TEST_F(UsbAudioTest, DanglingOutputTerminalSourceIsNullAndNeverFollowed)
{
    bytes config = uac2_config();
    // Adding the render feature unit's 18 bytes reaches the render output terminal. The assertion
    // that its subtype byte is 3 stops the test if the layout moves.
    size_t ot = 9 + 9 + 9 + 8 + 17 + 18;
    ASSERT_EQ(config[ot + 2], 3);
    config[ot + 7] = 99; // the render OT's bSourceID names nothing
    // An earlier failing Init is hidden by the last one; the unresolved link stays null, and
    // the trace still shows the failure.
    platform::trace_capture capture(&OVMLSAAU_TRACE_GUID, TRACE_LEVEL_ERROR);
    ASSERT_EQ(start(config, true), STATUS_SUCCESS);
    EXPECT_GT(error_records(capture), 0u);
    auto *terminal = static_cast<CUSBAudioOutputTerminal *>(audio->FindEntity(20));
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(terminal->GetSource(), nullptr);
    // Calling Init again reproduces the failure that the start did not return.
    EXPECT_EQ(terminal->Init(), STATUS_NOT_SUPPORTED);
    // The clock is resolved all the same.
    EXPECT_EQ(terminal->GetClock(), audio->FindClock(0x28));
    EXPECT_NE(terminal->GetClock(), nullptr);
}

TEST_F(UsbAudioTest, FeatureUnitWithControlSizeZeroHasNoChannels)
{
    uac1_layout layout;
    layout.fu_control_size = 0;
    ASSERT_EQ(start(uac1_config(layout), false), STATUS_SUCCESS);
    auto *unit = static_cast<CUSBAudioFeatureUnit *>(audio->FindEntity(2));
    ASSERT_NE(unit, nullptr);
    // A control size of 0 leaves the unit with no channels, so no channel reports a volume
    // control.
    EXPECT_EQ(unit->GetChannelCount(), 0u);
    EXPECT_FALSE(unit->HasControlOnAnyChannel(UAC_FU_VOLUME));
}

TEST_F(UsbAudioTest, RestartRebuildsTheModelWithoutLeaking)
{
    start_configured(uac2_config(), true);
    // A second Start on a running device rebuilds the model: two configuration selections in
    // total, but still two streaming interfaces, not four.
    ASSERT_EQ(audio->Start(lower->pdo(), 4), STATUS_SUCCESS);
    ASSERT_EQ(audio->Configure(), STATUS_SUCCESS);
    EXPECT_EQ(audio->m_StreamingInterfaceCount, 2u);
    EXPECT_EQ(lower->select_configuration_count, 2u);
}

TEST_F(UsbAudioTest, AlternateSelectedWithoutMemoryForItsRecordCanBeSelectedAgain)
{
    start_configured(uac2_config(), true);
    // The URB, the copy of the answer and the request that carries it: whichever fails, the
    // request never reaches the device, which would otherwise run an alternate whose pipes
    // the library does not know.
    for (ULONG n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const ULONG selections = lower->select_interface_count;
        // Each pass fails the nth pool allocation of the selection. Passes 1 to 3 cover each of
        // its three allocations, and the unchanged count shows no request was sent.
        platform::pool_fail_nth(n);
        EXPECT_EQ(audio->SelectAlternate(1, 1), STATUS_INSUFFICIENT_RESOURCES);
        platform::pool_fail_reset();
        EXPECT_EQ(lower->select_interface_count, selections);
    }
    // After the injected failures the same alternate can still be selected and its pipes linked.
    ASSERT_EQ(audio->SelectAlternate(1, 1), STATUS_SUCCESS);
    audio->m_pRender->CurrentAlternate = 1;
    ASSERT_EQ(audio->LinkStreamingPipes(), STATUS_SUCCESS);
    EXPECT_NE(audio->m_pRender->DataPipe, nullptr);
}

} // namespace
} // namespace usbaudio_test
