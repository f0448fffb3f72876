// The library against the simulated device models: the default devices of both generations,
// the varieties of real devices (vendor alternates, wide multichannel alternates, a clock
// selector with an unconnected input, an output sized for the nominal packet), the vendor-class
// quirk, the malformed descriptor sets the models offer, and the fuzz corpus seeded from them.
#include "UsbAudioTestFixture.h"
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sim/audio_device.h>
#include <sim/device_varieties.h>
#include "USBAudioClock.h"
#include "USBAudioTerminal.h"
#include "UsbAudioQuirks.h"

namespace usbaudio_test {
namespace {

// SimDeviceTest adds a simulated device model to the fixture. The fixture's lower stack forwards
// the library's requests to the model through a raw pointer. For that reason each test tears down
// in the order audio, then lower, then model, so the model is still alive while anything can reach
// it.
class SimDeviceTest : public UsbAudioTest {
protected:
    // Starts the library against a model built from a descriptor set, optionally with model
    // options. It returns the first failing status of Start or Configure, so callers can compare
    // that status with the failure they expect.
    NTSTATUS start_model(sim::device_descriptors descriptors, sim::audio_device_options options = {})
    {
        model = std::make_unique<sim::audio_device>(descriptors, options);
        // The high-speed flag comes from the model's own speed rather than from a separate
        // argument, so the fixture's device and the model cannot disagree on the bus speed.
        make_device(descriptors.configuration, model->speed() == sim::usb_speed::high, descriptors.device);
        lower->attach(model.get());
        NTSTATUS status = audio->Start(lower->pdo(), USB_AUDIO_IRP_COUNT);
        // Configure runs only after Start succeeds. Otherwise Start's status is returned
        // unchanged.
        return NT_SUCCESS(status) ? audio->Configure() : status;
    }

    // Searches the catalogue of device varieties by exact name. An unknown name records a
    // non-fatal test failure and returns STATUS_UNSUCCESSFUL, so the caller's ASSERT_EQ against
    // STATUS_SUCCESS stops that test.
    NTSTATUS start_variety(const std::string &name)
    {
        for (sim::device_variety &v : sim::device_varieties()) {
            if (v.name == name) {
                return start_model(v.descriptors, v.options);
            }
        }
        ADD_FAILURE() << "no variety " << name;
        return STATUS_UNSUCCESSFUL;
    }

    // Owns the model that lower points to after attach. It is replaced by each start_model call
    // and reset last in every teardown.
    std::unique_ptr<sim::audio_device> model;
};

// A vendor-class alternate (no format descriptors) or a type II alternate last on each
// streaming interface is skipped by every walk over the alternates: formats, ranges, rates,
// selection, intersection.
TEST_F(SimDeviceTest, VendorAlternateIsSkippedByEveryWalk)
{
    // Each named variety ends its streaming interfaces with an alternate that the walks must pass
    // over. The device is started afresh for every name and torn down at the end of the loop body.
    for (const char *name : {"Uac1VendorAlternateLast", "Uac2VendorAlternateLast", "Uac1TypeTwoAlternate"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(start_variety(name), STATUS_SUCCESS);
        // A class 2 device takes the rate through its clock. The class 1 path writes the current
        // rate directly instead, so the walks below see 48 kHz in both cases.
        if (audio->IsUac2()) {
            ASSERT_EQ(audio->SetSampleRate(48000), STATUS_SUCCESS);
        } else {
            audio->m_CurrentSampleRate = 48000;
        }
        EXPECT_EQ(audio->IsSampleRateSupported(48000), STATUS_SUCCESS);
        for (ULONG direction : {0u, 1u}) {
            USB_STREAMING_INTERFACE *record = audio->GetRecord(direction);
            ASSERT_NE(record, nullptr);
            // The expected counts differ by revision because the class 2 and class 1 models
            // declare different numbers of alternates.
            EXPECT_EQ(record->AlternateCount, audio->IsUac2() ? 5u : 3u);
            ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
            EXPECT_EQ(audio->GetTerminalFormatRange(direction, &maxChannels, &minBits, &maxBits, &minRate, &maxRate),
                      STATUS_SUCCESS);
            EXPECT_EQ(minBits, 16u);
            ULONG channels = 0, container = 0, largest = 0;
            EXPECT_EQ(audio->GetStreamingFormat(direction, USB_AUDIO_TAG_PCM, 48000, &channels, &container),
                      STATUS_SUCCESS);
            EXPECT_EQ(audio->SelectStreamingFormat(direction, USB_AUDIO_TAG_PCM, 2, 16, 48000, 1, &channels, &container,
                                                   &largest),
                      STATUS_SUCCESS);
            // Selection must land on alternate 1, the PCM alternate with 2 channels of 16 bits at
            // 48 kHz, and not on the extra alternate at the end.
            EXPECT_EQ(record->CurrentAlternate, 1u);
            EXPECT_EQ(audio->BuildDataRanges(record), STATUS_SUCCESS);
            EXPECT_EQ(record->DataRangeCount, audio->IsUac2() ? 3u : 1u);
            ULONG low = 48000, high = 48000;
            // low and high are in/out values. Passing 48000 for both asks whether that single rate
            // intersects, and the test expects it to come back unchanged.
            EXPECT_EQ(audio->IntersectFormat(direction, 2, 16, 16, &low, &high), STATUS_SUCCESS);
            EXPECT_EQ(low, 48000u);
            EXPECT_EQ(high, 48000u);
        }
        // Each of the three objects goes in this order, so lower never holds a pointer to a
        // destroyed model.
        audio.reset();
        lower.reset();
        model.reset();
    }
}

TEST_F(SimDeviceTest, DefaultUac2DeviceSelectsFormatsAndRates)
{
    ASSERT_EQ(start_model(sim::build_uac2_device({})), STATUS_SUCCESS);
    ASSERT_NE(audio->m_pRender, nullptr);
    ASSERT_NE(audio->m_pCapture, nullptr);
    EXPECT_TRUE(audio->IsUac2());
    // The flag is set because one clock serves both directions in the default class 2 model.
    EXPECT_TRUE(audio->m_ImplicitFeedback);
    EXPECT_EQ(audio->m_pRender->Terminal->GetID(), sim::uac2_ids::render_usb_in);
    EXPECT_EQ(audio->m_pCapture->Terminal->GetID(), sim::uac2_ids::capture_usb_out);

    EXPECT_EQ(audio->IsSampleRateSupported(96000), STATUS_SUCCESS);
    // 12345 is not among the model's rates, so the check reports STATUS_INVALID_PARAMETER rather
    // than a no-match status.
    EXPECT_EQ(audio->IsSampleRateSupported(12345), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(audio->SetSampleRate(96000), STATUS_SUCCESS);
    // The rate is checked twice: once in the model's render clock, and once by reading it back
    // through the render terminal's clock object.
    EXPECT_EQ(model->clock_rate(sim::uac2_ids::render_clock), 96000u);
    ULONG frequency = 0;
    ASSERT_NE(audio->m_pRender->Terminal->GetClock(), nullptr);
    EXPECT_EQ(audio->m_pRender->Terminal->GetClock()->GetFrequency(&frequency), STATUS_SUCCESS);
    EXPECT_EQ(frequency, 96000u);
    EXPECT_TRUE(audio->m_pRender->Terminal->GetClock()->IsValid());

    ULONG channels = 0;
    ULONG container = 0;
    ULONG largest = 0;
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 24, 48000, 2, &channels, &container, &largest),
              STATUS_SUCCESS);
    // Resolution 24 in a 32-bit container means each sample is carried in a 4-byte subslot.
    EXPECT_EQ(container, 32u);
    // The model's current alternate matching the record shows that the interface selection
    // actually reached the device.
    EXPECT_EQ(model->current_alternate(audio->m_pRender->InterfaceNumber), audio->m_pRender->CurrentAlternate);
    EXPECT_EQ(model->stream_rate(audio->m_pRender->InterfaceNumber), 48000u);
    EXPECT_NE(audio->m_pRender->DataPipe, nullptr);
    EXPECT_NE(audio->m_pRender->FeedbackPipe, nullptr);
    // At 48 kHz each 125 µs microframe carries 6 frames. Each frame is 8 bytes (2 channels ×
    // 4-byte containers), so the nominal packet is 48 bytes.
    EXPECT_EQ(audio->m_pRender->NominalPacketBytes, 6u * 8u);
    // Before any feedback packet arrives, the stored feedback value starts at the nominal value
    // for the selected rate.
    EXPECT_EQ(audio->m_pRender->LatestFeedbackValue, audio->NominalFeedback(48000));

    ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    // Direction 1 is capture. Its range in the default model spans up to 8 channels from 44.1 to
    // 192 kHz.
    EXPECT_EQ(audio->GetTerminalFormatRange(1, &maxChannels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(maxChannels, 8u);
    EXPECT_EQ(minRate, 44100u);
    EXPECT_EQ(maxRate, 192000u);
}

// Of the alternates that match, the one whose endpoint carries the rate is chosen: the widest
// one at 48 kHz, the 18-channel one at 96 kHz and the 10-channel one at 192 kHz; a rate none of
// them carries fails with the usual status, and data ranges leave out what cannot stream.
TEST_F(SimDeviceTest, ChosenAlternateCarriesTheRate)
{
    ASSERT_EQ(start_variety("WideMultichannelAlternates"), STATUS_SUCCESS);
    struct row {
        ULONG rate;
        ULONG channels;
    };
    // Each row pairs a rate with the channel count of the alternate that carries it: 34 channels
    // at 48 kHz, 18 at 96 kHz and 10 at 192 kHz.
    for (const row r : {row{48000, 34}, row{96000, 18}, row{192000, 10}}) {
        SCOPED_TRACE(r.rate);
        ULONG channels = 0, container = 0, alternate = 0, largest = 0;
        ASSERT_EQ(audio->GetStreamingFormat(0, USB_AUDIO_TAG_PCM, r.rate, &channels, &container), STATUS_SUCCESS);
        EXPECT_EQ(channels, r.channels);
        // Asking for 34 channels still succeeds at 96 and 192 kHz. The channel count returned is
        // that of the alternate carrying the rate, not the count requested.
        EXPECT_EQ(audio->SearchAlternateSetting(audio->m_pRender, USB_AUDIO_TAG_PCM, 34, 24, r.rate, &channels,
                                                &container, &alternate),
                  STATUS_SUCCESS);
        EXPECT_EQ(channels, r.channels);
        // Capture is selected with the row's channel count. The packet check that follows confirms
        // the computed maximum fits the endpoint's wMaxPacketSize.
        ASSERT_EQ(audio->SelectStreamingFormat(1, USB_AUDIO_TAG_PCM, r.channels, 24, r.rate, 1, &channels, &container,
                                               &largest),
                  STATUS_SUCCESS);
        EXPECT_LE(audio->m_pCapture->MaximumPacketBytes, audio->m_pCapture->DataPipe->MaximumPacketSize);
        // BuildDataRanges works from m_CurrentSampleRate. Setting it per row makes the widest
        // range equal the channels available at that rate.
        audio->m_CurrentSampleRate = r.rate;
        ASSERT_EQ(audio->BuildDataRanges(audio->m_pRender), STATUS_SUCCESS);
        ULONG widest = 0;
        for (ULONG i = 0; i < audio->m_pRender->DataRangeCount; ++i) {
            widest = std::max(widest, audio->m_pRender->DataRanges[i].MaximumChannels);
        }
        EXPECT_EQ(widest, r.channels);
    }
    audio.reset();
    lower.reset();
    sim::uac2_options narrow;
    // Both render formats of this model are at 48000 only, so 96 kHz has no alternate at all.
    narrow.render_formats = {{8, 4, 24, false, 48000}, {2, 4, 24, false, 48000}};
    ASSERT_EQ(start_model(sim::build_uac2_device(narrow)), STATUS_SUCCESS);
    ULONG channels = 0, container = 0, alternate = 0;
    // The same miss gives different statuses: the format query answers STATUS_NO_MATCH, while the
    // alternate search answers STATUS_NOT_SUPPORTED.
    EXPECT_EQ(audio->GetStreamingFormat(0, USB_AUDIO_TAG_PCM, 96000, &channels, &container), STATUS_NO_MATCH);
    EXPECT_EQ(audio->SearchAlternateSetting(audio->m_pRender, USB_AUDIO_TAG_PCM, 2, 24, 96000, &channels, &container,
                                            &alternate),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(audio->IsFormatSupported(0, USB_AUDIO_TAG_PCM, 2, 24, 48000), STATUS_SUCCESS);
}

// What the widest-format query announces for a rate is what its selection opens: the alternate
// with the widest container of the rate, also where another one has the same channels and
// resolution in a narrower container, and never one that does not list the rate.
TEST_F(SimDeviceTest, AnnouncedFormatIsTheOneSelected)
{
    struct row {
        const char *variety;
        ULONG rate;
        ULONG container;
        ULONG alternate;
    };
    // For SubslotsOfThreeAndFourBytes, both rates pick alternate 2 with its 32-bit container. For
    // Uac1NarrowAlternateAddsARate, 48 kHz picks the 24-bit alternate 1, while 96 kHz exists only
    // on the 16-bit alternate 2.
    const row rows[] = {
        {"SubslotsOfThreeAndFourBytes", 48000, 32, 2},
        {"SubslotsOfThreeAndFourBytes", 96000, 32, 2},
        {"Uac1NarrowAlternateAddsARate", 48000, 24, 1},
        {"Uac1NarrowAlternateAddsARate", 96000, 16, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.variety << " at " << r.rate);
        ASSERT_EQ(start_variety(r.variety), STATUS_SUCCESS);
        for (ULONG direction : {0u, 1u}) {
            SCOPED_TRACE(direction);
            ULONG channels = 0, container = 0, resolution = 0, outChannels = 0, outContainer = 0, largest = 0;
            ASSERT_EQ(audio->GetStreamingFormat(direction, USB_AUDIO_TAG_PCM, r.rate, &channels, &container, &resolution),
                      STATUS_SUCCESS);
            EXPECT_EQ(channels, 2u);
            EXPECT_EQ(container, r.container);
            // The resolution returned by the query is fed straight into selection, so both calls
            // must agree on channels and container.
            ASSERT_EQ(audio->SelectStreamingFormat(direction, USB_AUDIO_TAG_PCM, channels, resolution, r.rate, 1,
                                                   &outChannels, &outContainer, &largest),
                      STATUS_SUCCESS);
            EXPECT_EQ(outChannels, channels);
            EXPECT_EQ(outContainer, container);
            EXPECT_EQ(audio->GetRecord(direction)->CurrentAlternate, r.alternate);
            // The check is made in the model too, confirming the alternate was requested from the
            // device and not only recorded.
            EXPECT_EQ(model->current_alternate(audio->GetRecord(direction)->InterfaceNumber), r.alternate);
        }
        audio.reset();
        lower.reset();
        model.reset();
        // The fixture's audio object was destroyed above. start_variety dereferences audio, so a
        // fresh one is needed for the next row.
        audio = std::make_unique<CUSBAudioCL>();
    }
}

// Three pins, the first an external clock with nothing connected (its RANGE stalls): rates
// are set through the other pins, and the range and the data ranges come from them.
// A render packet never exceeds the endpoint's wMaxPacketSize: an adaptive output declaring
// room for the nominal 48 frames gets no frame above nominal in implicit-feedback mode.
TEST_F(SimDeviceTest, RenderPacketsStayWithinTheEndpoint)
{
    struct row {
        const char *variety;
        ULONG maximum;
        LONG above;
    };
    // Uac1AdaptiveOutput allows 49 frames of 4 bytes (196 bytes), so each of the 8 packets may
    // carry one frame above nominal. The nominal-only variety allows exactly 48 × 4 = 192 bytes,
    // leaving no room above.
    for (const row r : {row{"Uac1AdaptiveOutput", 49 * 4, 8}, row{"Uac1AdaptiveOutputNominalPacketsOnly", 48 * 4, 0}}) {
        SCOPED_TRACE(r.variety);
        ASSERT_EQ(start_variety(r.variety), STATUS_SUCCESS);
        ASSERT_TRUE(audio->IsImplicitFeedbackMode());
        ULONG channels = 0, container = 0, nominal = 0, largest = 0;
        LONG below = 0, above = 0;
        // With 8 as the count argument, nominal is 8 × 48 frames × 4 bytes = 1536. The value below
        // is −8 (one frame fewer in each of 8 packets) in both rows, while above depends on the
        // endpoint's room.
        ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 48000, 8, &channels, &container, &nominal,
                                               &below, &above, &largest),
                  STATUS_SUCCESS);
        EXPECT_EQ(audio->m_pRender->MaximumPacketBytes, r.maximum);
        EXPECT_EQ(nominal, 8u * 48u * 4u);
        EXPECT_EQ(below, -8);
        EXPECT_EQ(above, r.above);
        audio.reset();
        lower.reset();
        model.reset();
    }
}

TEST_F(SimDeviceTest, ClockSelectorDeviceSetsRatesThroughItsPins)
{
    ASSERT_EQ(start_variety("ClockSelectorFirstInputFails"), STATUS_SUCCESS);
    // The render terminal's clock here is the clock selector itself, not one of its inputs.
    CUSBAudioClock *clock = audio->m_pRender->Terminal->GetClock();
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->GetSubtype(), UAC2_AC_CLOCK_SELECTOR);
    // Setting 44100 succeeds even though the selector's first input stalls. The model shows the
    // rate landing on the pin clock.
    EXPECT_EQ(audio->SetSampleRate(44100), STATUS_SUCCESS);
    ULONG frequency = 0;
    EXPECT_EQ(clock->GetFrequency(&frequency), STATUS_SUCCESS);
    EXPECT_EQ(frequency, 44100u);
    EXPECT_TRUE(clock->IsValid());
    EXPECT_EQ(model->clock_rate(sim::uac2_ids::selector_pin_clock), 44100u);
    ULONG low = 0, high = 0;
    // Bounds of 0 and 0xFFFFFFFF filter nothing, so the range reported (44100 to 192000) comes
    // only from the inputs that answer.
    EXPECT_EQ(clock->GetFrequencyRange(&low, &high, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 192000u);
    ASSERT_EQ(audio->BuildDataRanges(audio->m_pCapture), STATUS_SUCCESS);
    EXPECT_EQ(audio->m_pCapture->DataRangeCount, 3u);
    ULONG channels = 0, container = 0;
    EXPECT_EQ(audio->GetStreamingFormat(1, USB_AUDIO_TAG_PCM, 44100, &channels, &container), STATUS_SUCCESS);
}

TEST_F(SimDeviceTest, DefaultUac1DeviceSetsEndpointRatesAndConfirmsCaptureRates)
{
    sim::uac1_options options;
    options.capture_sf_control = false;
    ASSERT_EQ(start_model(sim::build_uac1_device(options)), STATUS_SUCCESS);
    EXPECT_FALSE(audio->IsUac2());
    EXPECT_FALSE(audio->IsHighSpeed());
    // On this class 1 device SetSampleRate reports failure, yet the test expects the current rate
    // to be stored as 48000 anyway.
    EXPECT_EQ(audio->SetSampleRate(48000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(audio->m_CurrentSampleRate, 48000u);
    ULONG channels = 0;
    ULONG container = 0;
    ULONG largest = 0;
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 44100, 8, &channels, &container, &largest),
              STATUS_SUCCESS);
    EXPECT_EQ(model->stream_rate(audio->m_pRender->InterfaceNumber), 44100u);
    // At full speed 44100 gives 44.1 frames per 1 ms frame. The nominal packet holds the whole 44
    // frames × 4 bytes, and ExactRate stays false because 44100 is not a whole number of frames
    // per frame.
    EXPECT_EQ(audio->m_pRender->NominalPacketBytes, 44u * 4u);
    EXPECT_FALSE(audio->m_pRender->ExactRate);

    // The capture endpoint's rate is changed inside the model only. The two checks that follow
    // show capture support follows the device's rate, not the 44100 selected for render.
    model->set_endpoint_rate(sim::uac1_ids::capture_data_ep, 48000);
    EXPECT_EQ(audio->IsFormatSupported(1, USB_AUDIO_TAG_PCM, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(audio->IsFormatSupported(1, USB_AUDIO_TAG_PCM, 2, 16, 44100), STATUS_NOT_SUPPORTED);
    // The checks left the capture interface on alternate 0.
    EXPECT_EQ(model->current_alternate(audio->m_pCapture->InterfaceNumber), 0u);
}

TEST_F(SimDeviceTest, VendorClassQuirkIsRecognisedByIdentity)
{
    sim::uac2_options options;
    options.vendor_class = true;
    // The quirk entry's vendor and product IDs make the vendor-class interfaces count as audio,
    // giving two streaming interfaces.
    options.vendor_id = USB_AUDIO_QUIRK_MAKER_VENDOR_CLASS.VendorId;
    options.product_id = USB_AUDIO_QUIRK_MAKER_VENDOR_CLASS.ProductId;
    ASSERT_EQ(start_model(sim::build_uac2_device(options)), STATUS_SUCCESS);
    EXPECT_EQ(audio->m_StreamingInterfaceCount, 2u);
    audio.reset();
    lower.reset();
    // The maker's other products with vendor-class interfaces are not the quirk device.
    options.product_id = 0x0102;
    EXPECT_EQ(start_model(sim::build_uac2_device(options)), STATUS_NOT_SUPPORTED);
}

// The default simulated devices carry the maker's vendor ID, and none of them is mistaken for
// a quirk device: each starts as a plain audio-class device.
TEST_F(SimDeviceTest, DefaultDevicesAreTheMakersAndNoQuirkDevice)
{
    struct row {
        const char *name;
        sim::device_descriptors descriptors;
        USHORT product;
    };
    // Each default model carries its own product ID under the maker's vendor ID.
    const row rows[] = {
        {"asynchronous", sim::build_uac2_device({}), 0x0102},
        {"standard class 1", sim::build_uac1_device(sim::standard_uac1_options()), 0x0201},
        {"standard class 2", sim::build_uac2_device(sim::standard_uac2_options(1)), 0x0202},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(start_model(r.descriptors), STATUS_SUCCESS);
        EXPECT_EQ(audio->GetVendorId(), USB_AUDIO_MAKER_VENDOR_ID);
        EXPECT_EQ(audio->GetProductId(), r.product);
        // Length-prefixed render is expected off for all three, since none is the vendor-class
        // quirk device.
        EXPECT_FALSE(audio->HasLengthPrefixedRender());
        // The identity pair is compared directly against each of the three quirk entries.
        for (const USB_AUDIO_DEVICE_ID &quirk : {USB_AUDIO_QUIRK_MAKER_VENDOR_CLASS, USB_AUDIO_QUIRK_OTHER_VENDOR_CLASS,
                                                 USB_AUDIO_QUIRK_FULL_CONFIGURATION}) {
            EXPECT_FALSE(quirk.VendorId == audio->GetVendorId() && quirk.ProductId == audio->GetProductId());
        }
        audio.reset();
        lower.reset();
        model.reset();
        audio = std::make_unique<CUSBAudioCL>();
    }
}

TEST_F(SimDeviceTest, MalformedDescriptorSetsFailWithAStatus)
{
    using sim::malformation;
    struct row {
        malformation kind;
        bool uac1;
        NTSTATUS expected; // STATUS_PENDING: any status, as long as nothing breaks
    };
    const row rows[] = {
        {malformation::no_ac_header, false, STATUS_NOT_SUPPORTED},
        {malformation::header_total_past_interface, false, STATUS_NOT_SUPPORTED},
        {malformation::zero_length_entity, false, STATUS_PENDING},
        {malformation::truncated_entity, false, STATUS_PENDING},
        {malformation::fu_control_size_zero, true, STATUS_PENDING},
        {malformation::output_terminal_source_dangling, false, STATUS_PENDING},
        {malformation::selector_cycle, false, STATUS_PENDING},
        {malformation::as_interface_gap, false, STATUS_PENDING},
        {malformation::alternate_gap, false, STATUS_PENDING},
        {malformation::data_interval_16, false, STATUS_PENDING},
        {malformation::device_descriptor_17, false, STATUS_NOT_SUPPORTED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.kind));
        sim::uac2_options options;
        // The cycle malformation is applied to a set built with a clock selector. Every other row
        // uses a set without one.
        options.clock_selector = r.kind == malformation::selector_cycle;
        sim::device_descriptors set =
            r.uac1 ? sim::build_uac1_device({}) : sim::build_uac2_device(options);
        set = sim::apply_malformation(set, r.kind);
        // The start is spelled out instead of using start_model, so that the model is built
        // without options.
        model = std::make_unique<sim::audio_device>(set);
        make_device(set.configuration, model->speed() == sim::usb_speed::high, set.device);
        lower->attach(model.get());
        NTSTATUS status = audio->Start(lower->pdo(), USB_AUDIO_IRP_COUNT);
        if (NT_SUCCESS(status)) {
            status = audio->Configure();
        }
        if (NT_SUCCESS(status)) {
            ULONG frequency = 0;
            ULONG channels = 0, container = 0, largest = 0;
            // Return values are ignored here. These calls only have to finish, and the pool check
            // after teardown is what each row asserts.
            audio->SetSampleRate(48000);
            audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 48000, 2, &channels, &container, &largest);
            // Malformed sets can leave no render record or no clock, so both are checked before
            // reading a frequency.
            if (audio->m_pRender != nullptr && audio->m_pRender->Terminal->GetClock() != nullptr) {
                audio->m_pRender->Terminal->GetClock()->GetFrequency(&frequency);
            }
        }
        if (r.expected != STATUS_PENDING) {
            EXPECT_EQ(status, r.expected);
        }
        audio.reset();
        lower.reset();
        model.reset();
        // Every row, including those with no expected status, must leave no pool blocks carrying
        // the library's tag once all three objects are gone.
        EXPECT_EQ(platform::pool_outstanding_blocks(USBAUDIO_TAG), 0u);
        audio = std::make_unique<CUSBAudioCL>();
    }
}

// A capture streaming terminal whose source names nothing still has its clock: its rates are
// offered and selected. (The clock comes last, so the start succeeds.)
TEST_F(SimDeviceTest, CaptureTerminalWithoutItsSourceKeepsItsClock)
{
    sim::device_descriptors set = sim::apply_malformation(
        sim::build_uac2_device({.render = false, .clocks_after_terminals = true}),
        sim::malformation::output_terminal_source_dangling);
    ASSERT_EQ(start_model(set), STATUS_SUCCESS);
    ASSERT_NE(audio->m_pCapture, nullptr);
    // The capture record's terminal is the output terminal with the streaming type, so the cast
    // exposes GetSource for the check.
    auto *terminal = static_cast<CUSBAudioOutputTerminal *>(audio->m_pCapture->Terminal);
    ASSERT_EQ(terminal->GetID(), sim::uac2_ids::capture_usb_out);
    EXPECT_EQ(terminal->GetSource(), nullptr);
    EXPECT_NE(terminal->GetClock(), nullptr);
    EXPECT_EQ(audio->IsSampleRateSupported(48000), STATUS_SUCCESS);
    ULONG channels = 0, container = 0, largest = 0;
    EXPECT_EQ(audio->GetStreamingFormat(1, USB_AUDIO_TAG_PCM, 48000, &channels, &container), STATUS_SUCCESS);
    EXPECT_EQ(audio->SelectStreamingFormat(1, USB_AUDIO_TAG_PCM, channels, 24, 48000, 1, &channels, &container,
                                           &largest),
              STATUS_SUCCESS);
}

// Units the driver leaves out (a class 1 processing or mixer unit, the class 2 units without a
// node of their own) are no fault of the device: its start traces no error.
TEST_F(SimDeviceTest, UnitsLeftOutTraceNoErrorAtStart)
{
    struct row {
        const char *name;
        sim::device_descriptors descriptors;
    };
    const row rows[] = {
        {"class 1 processing unit", sim::build_uac1_device({.processing_unit = true})},
        {"class 1 mixer unit", sim::build_uac1_device({.mixer_unit = true})},
        {"class 2 units", sim::build_uac2_device({.extra_units = {4, 5, 7, 8, 9, 12, 13}})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The capture collects only error-level records under this trace GUID while the device
        // starts.
        platform::trace_capture capture(&OVMLSAAU_TRACE_GUID, TRACE_LEVEL_ERROR);
        ASSERT_EQ(start_model(r.descriptors), STATUS_SUCCESS);
        EXPECT_EQ(error_records(capture), 0u);
        audio.reset();
        lower.reset();
        model.reset();
        audio = std::make_unique<CUSBAudioCL>();
    }
}

// The fuzz target's seed corpus holds every variety's descriptor set as the target reads its
// input (a first byte with the bus speed in bit 0, then the configuration descriptor), and
// each of them starts and configures the library. OVM_WRITE_FUZZ_SEEDS=1 writes the seeds anew.
TEST_F(SimDeviceTest, FuzzCorpusSeedsEveryVariety)
{
    for (sim::device_variety &v : sim::device_varieties()) {
        SCOPED_TRACE(v.name);
        // The file name is "variety" followed by the name in lower case, with an underscore before
        // each capital letter. For example, "Uac1AdaptiveOutput" becomes
        // "variety_uac1_adaptive_output".
        std::string file = "variety";
        for (char ch : v.name) {
            if (std::isupper(static_cast<unsigned char>(ch))) {
                file += '_';
            }
            file += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        const std::string path = std::string(USBAUDIO_FUZZ_CORPUS) + "/" + file;
        // Byte 0 is 1 for a high-speed variety and 0 otherwise. The configuration descriptor
        // follows; the device descriptor is not part of the seed.
        bytes seed = {static_cast<std::uint8_t>(v.descriptors.speed == sim::usb_speed::high ? 1 : 0)};
        seed.insert(seed.end(), v.descriptors.configuration.begin(), v.descriptors.configuration.end());
        // Only when the variable is set are seeds rewritten. Without it the test just compares
        // them against the stored files.
        if (std::getenv("OVM_WRITE_FUZZ_SEEDS") != nullptr) {
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(seed.data()),
                                                         static_cast<std::streamsize>(seed.size()));
        }
        std::ifstream in(path, std::ios::binary);
        // A missing file reads as empty bytes, which fails the comparison with the hint printed
        // below.
        const bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(stored, seed) << path << " is missing or stale: run with OVM_WRITE_FUZZ_SEEDS=1";
        // Besides matching its seed, each variety must start and configure.
        EXPECT_EQ(start_model(v.descriptors, v.options), STATUS_SUCCESS);
        audio.reset();
        lower.reset();
        model.reset();
    }
}

} // namespace
} // namespace usbaudio_test
