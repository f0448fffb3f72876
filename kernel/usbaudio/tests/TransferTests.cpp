// Render and capture transfers: transfer sizes and packet layouts from the packet pattern,
// from feedback (with its carry and the high-speed padding), from the captured amount, the
// length-prefixed device, the synced start frame, the packet-count guard, and capture on a
// bulk data endpoint.
#include "UsbAudioTestFixture.h"
#include "UsbAudioQuirks.h"
#include <cstring>

namespace usbaudio_test {
namespace {

// Pool tag for the fixture's 64 KiB render buffer; the same tag is used when it is allocated in
// start_render and each time it is freed.
constexpr ULONG TEST_TAG = 'tsTA';

// One URB as the lower driver received it, copied when it is submitted, so a test can check it
// after later transfers.
struct sent_urb {
    ULONG flags;
    ULONG start_frame;
    ULONG length;
    bool has_mdl;
    std::vector<std::pair<ULONG, ULONG>> packets; // offset, length
    bytes data;                                   // the bounce buffer, when there is one
};

// Results of the last completion callback and how many callbacks ran; tests check calls to see
// whether a refused submit still completed.
struct completion {
    int calls = 0;
    NTSTATUS status = 0;
    ULONG bytes = 0;
    ULONG frames = 0;
};

// Completion callback that takes a completion as its context; every call overwrites the fields, so
// after several transfers they hold the last one, and the start frame is not kept.
VOID record_completion(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG frames)
{
    auto c = static_cast<completion *>(context);
    ++c->calls;
    c->status = status;
    c->bytes = bytes;
    c->frames = frames;
}

// Reads four bytes at the offset as a little-endian 32-bit value, e.g. 80 01 00 00 gives 0x180,
// 384. The top byte is widened to ULONG before the shift by 24 because a byte of 0x80 or more,
// shifted as an int, would not fit a positive int.
ULONG le32_at(const bytes &data, size_t at)
{
    return data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (static_cast<ULONG>(data[at + 3]) << 24);
}

// Fixture that owns one MDL-described buffer and records every URB the lower driver receives;
// start_render must run before submit, which uses mdl and done.
class TransferTest : public UsbAudioTest {
protected:
    // The buffer is freed only once start_render has built its MDL; the MDL goes first because it
    // describes that memory.
    void TearDown() override
    {
        if (mdl != nullptr) {
            IoFreeMdl(mdl);
            ExFreePoolWithTag(memory, TEST_TAG);
        }
        UsbAudioTest::TearDown();
    }
    // Starts a render-only device, selects 2 channels at the rate and hooks the transfers.
    void start_render(uac2_layout layout, ULONG bits, ULONG rate, bytes device = device_descriptor(0x3A51, 0x0102))
    {
        // Render only, so the configuration has no capture interface.
        layout.capture = false;
        if (mdl != nullptr) {
            // Another device in the same test: the previous one goes first.
            IoFreeMdl(mdl);
            ExFreePoolWithTag(memory, TEST_TAG);
            // With mdl cleared, TearDown does not free the old buffer a second time if an
            // assertion below ends this call before the new MDL exists.
            mdl = nullptr;
            audio.reset();
        }
        start_configured(uac2_config(layout), layout.high_speed, std::move(device));
        clock_answers(0x28, rate, {{44100, 44100, 0}, {48000, 48000, 0}});
        ULONG channels = 0, container = 0, largest = 0;
        ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, bits, rate, 8, &channels, &container, &largest),
                  STATUS_SUCCESS);
        // Implicit feedback is turned off after the format is chosen, so transfers are sized from
        // the pattern or from explicit feedback; tests that want implicit mode set it to TRUE
        // themselves.
        audio->m_ImplicitFeedback = FALSE;
        ASSERT_FALSE(audio->IsImplicitFeedbackMode());
        memory = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, 65536, TEST_TAG));
        ASSERT_NE(memory, nullptr);
        // Each byte is the low 8 bits of i*7, so any copied window shows where it came from; the
        // length-prefixed test compares each payload with memory at i*384.
        for (ULONG i = 0; i < 65536; ++i) {
            memory[i] = static_cast<UCHAR>(i * 7);
        }
        mdl = IoAllocateMdl(memory, 65536, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        // The memory is nonpaged, so the MDL can be filled in directly without probing or locking.
        MmBuildMdlForNonPagedPool(mdl);
        // Every URB is recorded and answered with success at once, so the tests can read done
        // straight after submit returns.
        lower->on_transfer = [this](PURB urb) {
            const struct _URB_ISOCH_TRANSFER &iso = urb->UrbIsochronousTransfer;
            sent_urb s = {iso.TransferFlags, iso.StartFrame, iso.TransferBufferLength, iso.TransferBufferMDL != nullptr,
                          {}, {}};
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
                s.packets.emplace_back(iso.IsoPacket[i].Offset, iso.IsoPacket[i].Length);
            }
            // Data is copied only when the URB carries a virtual buffer; for an MDL transfer only
            // has_mdl is recorded.
            if (iso.TransferBuffer != nullptr) {
                auto p = static_cast<const std::uint8_t *>(iso.TransferBuffer);
                s.data.assign(p, p + iso.TransferBufferLength);
            }
            // The header length must grow by 12 bytes for each isochronous packet in the URB.
            EXPECT_EQ(urb->UrbHeader.Length, 152u + 12u * iso.NumberOfPackets);
            sent.push_back(std::move(s));
            return STATUS_SUCCESS;
        };
    }
    // Submits the first bytes of the fixture buffer as ms milliseconds of render audio, with done
    // as the completion context.
    NTSTATUS submit(ULONG bytes, ULONG ms)
    {
        return audio->SubmitRenderTransfer(mdl, bytes, ms, record_completion, &done);
    }
    static std::vector<ULONG> offsets(const sent_urb &s)
    {
        std::vector<ULONG> out;
        for (auto &p : s.packets) {
            out.push_back(p.first);
        }
        return out;
    }
    static std::vector<ULONG> lengths(const sent_urb &s)
    {
        std::vector<ULONG> out;
        for (auto &p : s.packets) {
            out.push_back(p.second);
        }
        return out;
    }

    // Base of the 64 KiB buffer that mdl describes; TearDown or the next start_render frees it.
    PUCHAR memory = nullptr;
    PMDL mdl = nullptr;
    std::vector<sent_urb> sent;
    completion done;
};

TEST_F(TransferTest, PatternAt44100FullSpeedFollowsTheCycleAcrossTransfers)
{
    uac2_layout layout;
    layout.high_speed = false;
    layout.feedback = false;
    start_render(layout, 16, 44100);
    // 44.1 frames per ms at 4 bytes a frame: the 10-ms pattern has one 45-frame millisecond and
    // nine of 44, so 8 ms from position 0 take 180 + 7 × 176 = 1412 bytes.
    ULONG bytes = audio->GetRenderBytesPerTransfer(8, 0);
    EXPECT_EQ(bytes, 1412u);
    ASSERT_EQ(submit(bytes, 8), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    // A plain submit gives no start frame, so the URB starts as soon as possible.
    EXPECT_EQ(sent[0].flags, ULONG(USBD_START_ISO_TRANSFER_ASAP));
    EXPECT_TRUE(sent[0].has_mdl);
    EXPECT_EQ(sent[0].length, 1412u);
    EXPECT_EQ(lengths(sent[0]), (std::vector<ULONG>{180, 176, 176, 176, 176, 176, 176, 176}));
    EXPECT_EQ(offsets(sent[0]), (std::vector<ULONG>{0, 180, 356, 532, 708, 884, 1060, 1236}));
    EXPECT_EQ(audio->m_PatternPosition, 8u);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.bytes, 1412u);
    EXPECT_EQ(done.frames, 8u);

    // Positions 8, 9, then 0 (45) and 1..5.
    bytes = audio->GetRenderBytesPerTransfer(8, 0);
    EXPECT_EQ(bytes, 1412u);
    ASSERT_EQ(submit(bytes, 8), STATUS_SUCCESS);
    EXPECT_EQ(lengths(sent[1]), (std::vector<ULONG>{176, 176, 180, 176, 176, 176, 176, 176}));
    // Eight more positions from 8 wrap past 10 and end at 6.
    EXPECT_EQ(audio->m_PatternPosition, 6u);
}

TEST_F(TransferTest, PatternAt48000HighSpeedGivesSixFramesPerMicroframe)
{
    uac2_layout layout;
    layout.feedback = false;
    start_render(layout, 16, 48000);
    // At high speed, 48 frames per ms over 8 microframes give 6 frames, 24 bytes, per packet; 2 ms
    // make 16 packets and 384 bytes.
    ULONG bytes = audio->GetRenderBytesPerTransfer(2, 0);
    ASSERT_EQ(bytes, 16u * 24u);
    ASSERT_EQ(submit(bytes, 2), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(lengths(sent[0]), std::vector<ULONG>(16, 24));
    EXPECT_EQ(done.frames, 2u);
}

TEST_F(TransferTest, FeedbackCarryAddsAFrameWhenItOverflows)
{
    uac2_layout layout;
    layout.high_speed = false;
    start_render(layout, 16, 44100);
    // In 16.16 form, 0x2C1999 is 44 frames per packet plus 0x1999/0x10000 of a frame that builds
    // up in the carry.
    audio->m_pRender->FeedbackValueInUse = 0x2C1999;
    audio->m_pRender->FeedbackCarry = 0;
    for (ULONG i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        ULONG bytes = audio->GetRenderBytesPerTransfer(1, 0x2C1999);
        // After n packets the carry has gained n × 0x1999: ten give 0xFFFA, still under 0x10000,
        // and the eleventh reaches 0x11993, so that packet takes a 45th frame and 0x1993 is kept.
        ULONG frames = i < 10 ? 44 : 45;
        ASSERT_EQ(bytes, frames * 4);
        // A synced submit passes its own start frame, so the URB flags are 0 instead of ASAP.
        ASSERT_EQ(audio->SubmitRenderTransferSynced(mdl, bytes, 1, record_completion, &done, 1000 + i), STATUS_SUCCESS);
        EXPECT_EQ(sent.back().flags, 0u);
        EXPECT_EQ(sent.back().start_frame, 1000 + i);
        EXPECT_EQ(lengths(sent.back()), std::vector<ULONG>{frames * 4});
        EXPECT_EQ(audio->m_pRender->FeedbackCarry, ((i + 1) * 0x1999) & 0xFFFF);
    }
}

// No packet exceeds the data endpoint's wMaxPacketSize (192 bytes: 48 stereo 16-bit frames),
// whatever the feedback asks for: the transfer is sized packet by packet within it, so the
// frames above stay with the caller, and the carry moves on as the value says, also through
// the steps of a last packet that is full before its end.
TEST_F(TransferTest, FeedbackPacketsStayWithinTheEndpoint)
{
    struct row {
        bool high_speed;
        std::uint8_t interval; // bInterval of the data endpoint: 4 is a packet per 8 microframes
        std::uint16_t max_packet;
        ULONG value;
        ULONG ms;
        std::vector<ULONG> lengths;
    };
    // E.g. 0x2F8000 over 2 ms: the first packet has 47 frames and leaves a carry of 0x8000; the
    // second reaches 0x10000 and takes 48, giving 188 + 192 bytes.
    const row rows[] = {
        {false, 1, 192, 49u << 16, 1, {192}},
        {false, 1, 192, 0x308000, 8, std::vector<ULONG>(8, 192)}, // 48.5 frames
        {false, 1, 192, 0x2F8000, 2, {188, 192}},                  // 47.5 frames: within the endpoint as it is
        {true, 4, 192, 0x6FFFF, 1, {192}},                         // 55 frames over 8 microframes
        {true, 4, 192, 0x6FFFF, 2, {192, 192}},
        {true, 4, 192, 0x6FFFF, 8, std::vector<ULONG>(8, 192)},
        {true, 4, 196, 0x6FFFF, 2, {196, 196}},
        {true, 4, 196, 0x6FFFF, 8, std::vector<ULONG>(8, 196)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.high_speed << " " << r.max_packet << " " << r.value << " " << r.ms);
        uac2_layout layout;
        layout.high_speed = r.high_speed;
        layout.data_interval = r.interval;
        layout.render_max_packet = r.max_packet;
        start_render(layout, 16, 48000);
        audio->m_pRender->FeedbackValueInUse = r.value;
        audio->m_pRender->FeedbackCarry = 0;
        ULONG bytes = audio->GetRenderBytesPerTransfer(r.ms, r.value);
        ULONG sum = 0;
        for (ULONG length : r.lengths) {
            sum += length;
        }
        EXPECT_EQ(bytes, sum);
        ASSERT_EQ(submit(bytes, r.ms), STATUS_SUCCESS);
        EXPECT_EQ(lengths(sent.back()), r.lengths);
        // At high speed the carry moves once per microframe even when a packet is cut to the
        // endpoint size: 0x6FFFF over 8 steps leaves (8 × 0x6FFFF) & 0xFFFF = 0xFFF8.
        const ULONG steps = r.high_speed ? r.ms * 8 : r.ms;
        EXPECT_EQ(audio->m_pRender->FeedbackCarry, (r.value * steps) & 0xFFFF);
    }
}

TEST_F(TransferTest, FeedbackOfZeroOrTooLongATransferIsRefusedBeforeAnyUrb)
{
    uac2_layout layout;
    layout.high_speed = false;
    start_render(layout, 16, 44100);
    // A feedback value of 0 cannot size any packet, so the submit is refused.
    audio->m_pRender->FeedbackValueInUse = 0;
    EXPECT_EQ(submit(176, 1), STATUS_INVALID_PARAMETER);
    audio->m_pRender->FeedbackValueInUse = 0x2C0000;
    // At 44 frames, 176 bytes, a packet, 176 × 65 needs 65 packets and is refused, while 64
    // packets go out; the counts below show that a refusal sends no URB and calls no completion.
    EXPECT_EQ(submit(176 * 65, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(submit(176 * 64, 1), STATUS_SUCCESS);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(submit(0, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(audio->SubmitRenderTransfer(nullptr, 176, 1, record_completion, &done), STATUS_INVALID_PARAMETER);
}

TEST_F(TransferTest, HighSpeedFeedbackPadsToWholeFramesWithEvenlySpreadOffsets)
{
    start_render(uac2_layout{}, 16, 48000);
    // Six frames, 24 bytes, per microframe, with a carry that must survive the short transfer.
    audio->m_pRender->FeedbackValueInUse = 0x60000;
    audio->m_pRender->FeedbackCarry = 0x1234;
    // 24 bytes is one microframe's worth, less than the 8 packets of a millisecond.
    ASSERT_EQ(submit(6 * 4, 1), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].length, 24u);
    // Offsets step by one 4-byte frame and stop at the end of the data, every length stays 0, and
    // the carry is not advanced.
    EXPECT_EQ(offsets(sent[0]), (std::vector<ULONG>{0, 4, 8, 12, 16, 20, 24, 24}));
    EXPECT_EQ(lengths(sent[0]), std::vector<ULONG>(8, 0));
    EXPECT_EQ(audio->m_pRender->FeedbackCarry, 0x1234u);

    // A whole millisecond is not padded and takes the lengths from the value.
    ASSERT_EQ(submit(8 * 24, 1), STATUS_SUCCESS);
    EXPECT_EQ(lengths(sent[1]), std::vector<ULONG>(8, 24));
}

TEST_F(TransferTest, ImplicitModeSizesPacketsFromTheCapturedAmount)
{
    uac2_layout layout;
    layout.high_speed = false;
    layout.feedback = false;
    start_render(layout, 24, 48000);
    // 48 frames of 2 channels in 4-byte containers make 8 bytes a frame, so 384 bytes per ms.
    ASSERT_EQ(audio->m_pRender->NominalPacketBytes, 384u);
    audio->m_ImplicitFeedback = TRUE;
    // 3064 is one 8-byte frame below 8 nominal packets, so the last packet is short; 3080, one
    // frame above, puts the extra frame in the first packet.
    ASSERT_EQ(submit(3064, 8), STATUS_SUCCESS);
    EXPECT_EQ(lengths(sent.back()), (std::vector<ULONG>{384, 384, 384, 384, 384, 384, 384, 376}));
    ASSERT_EQ(submit(3080, 8), STATUS_SUCCESS);
    EXPECT_EQ(lengths(sent.back()), (std::vector<ULONG>{392, 384, 384, 384, 384, 384, 384, 384}));
    // Far off the nominal amount: whole nominal packets, the last one cut.
    ASSERT_EQ(submit(3072 + 8 * 9, 8), STATUS_SUCCESS);
    EXPECT_EQ(lengths(sent.back()), (std::vector<ULONG>{384, 384, 384, 384, 384, 384, 384, 384, 72}));
    size_t count = sent.size();
    // 65 nominal packets are over the packet-count guard; the unchanged count shows no URB was
    // sent.
    EXPECT_EQ(submit(384 * 65, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sent.size(), count);
}

// Implicit feedback at high speed: the render endpoint takes one packet per P microframes, so
// a transfer of T ms has T x 8 / P packets; P comes from the render data endpoint also when
// the implicit variant selects the format.
class ImplicitIntervalTest : public TransferTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(ImplicitIntervalTest, OnePacketPerRenderIntervalAtHighSpeed)
{
    uac2_layout layout;
    layout.data_interval = GetParam();
    layout.feedback = false;
    start_render(layout, 16, 48000);
    ULONG channels = 0, container = 0, nominal = 0, largest = 0;
    LONG below = 0, above = 0;
    // A call with every format field zero sets the render interval back to 1, so the next call
    // must set it again itself.
    ASSERT_EQ(audio->SelectStreamingFormat(0, 0, 0, 0, 0, 0, &channels, &container, &largest), STATUS_SUCCESS);
    ASSERT_EQ(audio->m_RenderPacketInterval, 1u);
    ASSERT_EQ(audio->SelectStreamingFormat(0, USB_AUDIO_TAG_PCM, 2, 16, 48000, 2, &channels, &container, &nominal,
                                           &below, &above, &largest),
              STATUS_SUCCESS);
    // bInterval n means one packet every 2^(n-1) microframes: 2 gives 2 and 4 gives 8.
    const ULONG p = 1u << (GetParam() - 1);
    EXPECT_EQ(audio->m_RenderPacketInterval, p);
    // Nominal for 2 ms: 2 × 48 frames × 4 bytes = 384.
    EXPECT_EQ(nominal, 2u * 48u * 4u);
    audio->m_ImplicitFeedback = TRUE;
    ASSERT_EQ(submit(nominal, 2), STATUS_SUCCESS);
    // p = 2 gives 16 / 2 = 8 packets of 6 × 2 × 4 = 48 bytes; p = 8 gives 2 packets of 192.
    EXPECT_EQ(lengths(sent.back()), std::vector<ULONG>(2 * 8 / p, 6 * p * 4));
    // One frame above nominal: a maximum packet first.
    ASSERT_EQ(submit(nominal + 4, 2), STATUS_SUCCESS);
    std::vector<ULONG> expected(2 * 8 / p, 6 * p * 4);
    expected[0] += 4;
    EXPECT_EQ(lengths(sent.back()), expected);
}

INSTANTIATE_TEST_SUITE_P(RenderIntervals, ImplicitIntervalTest, ::testing::Values(2, 4));

TEST_F(TransferTest, LengthPrefixedPacketsCarryTheirByteCount)
{
    uac2_layout layout;
    layout.high_speed = false;
    layout.feedback = false;
    layout.interface_class = 0xFF;
    // A vendor-class interface on the quirk's VendorId and ProductId makes this device take
    // length-prefixed render packets.
    start_render(layout, 24, 48000, device_descriptor(USB_AUDIO_QUIRK_MAKER_VENDOR_CLASS.VendorId, USB_AUDIO_QUIRK_MAKER_VENDOR_CLASS.ProductId));
    ASSERT_TRUE(audio->HasLengthPrefixedRender());
    ASSERT_EQ(submit(3072, 8), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    const sent_urb &s = sent[0];
    EXPECT_FALSE(s.has_mdl);
    // Each of the 8 packets gains a 4-byte prefix, 8 × (384 + 4) = 3104 bytes, sent from a bounce
    // buffer instead of the MDL.
    EXPECT_EQ(s.length, 3072u + 32u);
    ASSERT_EQ(s.data.size(), 3104u);
    for (ULONG i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.packets[i], std::make_pair(i * 388, 388u));
        // Each prefix holds its packet's audio byte count, 384, and is followed by those 384 bytes
        // copied from the MDL buffer.
        EXPECT_EQ(le32_at(s.data, i * 388), 384u);
        EXPECT_EQ(std::memcmp(&s.data[i * 388 + 4], memory + i * 384, 384), 0);
    }
    EXPECT_EQ(done.bytes, 3072u); // the audio, without the prefixes
}

TEST_F(TransferTest, LengthPrefixedHighSpeedLaysOutTheLastPaddingPacket)
{
    uac2_layout layout;
    layout.feedback = false;
    layout.interface_class = 0xFF;
    start_render(layout, 24, 48000, device_descriptor(USB_AUDIO_QUIRK_MAKER_VENDOR_CLASS.VendorId, USB_AUDIO_QUIRK_MAKER_VENDOR_CLASS.ProductId));
    // 7 × 48 bytes is seven microframes of 6 frames × 8 bytes; the eighth microframe gets only a
    // prefix, holding 0.
    ASSERT_EQ(submit(7 * 48, 1), STATUS_SUCCESS);
    const sent_urb &s = sent.at(0);
    // Seven packets of 48 + 4 bytes, plus the last packet's bare 4-byte prefix.
    EXPECT_EQ(s.length, 7u * 52u + 4u);
    ASSERT_EQ(s.packets.size(), 8u);
    EXPECT_EQ(s.packets[6], std::make_pair(6u * 52u, 52u));
    EXPECT_EQ(s.packets[7], std::make_pair(7u * 52u, 4u));
    EXPECT_EQ(le32_at(s.data, 7 * 52), 0u);
}

TEST_F(TransferTest, MissingRecordsAndPipesAreRefused)
{
    uac2_layout layout;
    layout.capture = false;
    // A configuration without capture, left at alternate 0.
    start_configured(uac2_config(layout), true);
    UCHAR buffer[64];
    // With no capture record, capture is refused as an invalid parameter.
    EXPECT_EQ(audio->SubmitCaptureTransfer(buffer, sizeof(buffer), record_completion, &done, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(audio->SubmitRenderTransfer(reinterpret_cast<PMDL>(buffer), 64, 1, record_completion, &done),
              STATUS_NOT_SUPPORTED); // alternate 0 has no data pipe
    // This configuration has a capture interface, but no format has been selected, so capture is
    // refused as not supported.
    start_configured(uac2_config(), true);
    EXPECT_EQ(audio->SubmitCaptureTransfer(buffer, sizeof(buffer), record_completion, &done, 0), STATUS_NOT_SUPPORTED);
    // None of the refusals called the completion.
    EXPECT_EQ(done.calls, 0);
}

// A capture-only revision 2 device whose streaming alternate moves its data over a bulk
// endpoint (0x82, 512 bytes).
bytes bulk_capture_config()
{
    config_builder c;
    c.add_interface(0, 0, 0, 1, 1).ac_header(true);
    c.raw({8, 0x24, 0x0A, 0x28, 0x03, 0x07, 0, 0});
    c.raw({17, 0x24, 2, 1, 0x01, 0x02, 0, 0x28, 2, 3, 0, 0, 0, 0, 0, 0, 0});
    c.raw({12, 0x24, 3, 22, 0x01, 0x01, 0, 1, 0x28, 0, 0, 0});
    c.add_interface(1, 0, 0);
    c.add_interface(1, 1, 1);
    c.raw({16, 0x24, 1, 22, 0, 1, 1, 0, 0, 0, 2, 3, 0, 0, 0, 0});
    c.raw({6, 0x24, 2, 1, 2, 16});
    c.endpoint(0x82, 0x02, 512, 0);
    c.raw({8, 0x25, 1, 0, 0, 0, 0, 0});
    return c.finish();
}

// Capture on a bulk pipe goes out as one bulk-or-interrupt URB for the whole buffer; its
// completion reports the bytes received, start frame 0 and no frames, and the isochronous
// packet window does not apply to it.
TEST_F(TransferTest, CaptureOnABulkEndpointUsesOneBulkTransfer)
{
    start_configured(bulk_capture_config(), true);
    clock_answers(0x28, 48000, {{48000, 48000, 0}});
    // The capture record comes from the bulk streaming interface.
    ASSERT_NE(audio->m_pCapture, nullptr);
    ULONG channels = 0, container = 0, largest = 0;
    ASSERT_EQ(audio->SelectStreamingFormat(1, USB_AUDIO_TAG_PCM, 2, 16, 48000, 1, &channels, &container, &largest),
              STATUS_SUCCESS);
    ASSERT_NE(audio->m_pCapture->DataPipe, nullptr);
    ASSERT_EQ(audio->m_pCapture->DataPipe->PipeType, UsbdPipeTypeBulk);

    std::vector<UCHAR> buffer(1024, 0xEE);
    ULONG received = 1000; // far beyond any isochronous packet of the format
    int transfers = 0;
    // The hook acts as the device: it fills the first received bytes with 0x5A, reports that
    // length and fails the URB when nothing arrived.
    lower->on_transfer = [&](PURB urb) {
        ++transfers;
        const struct _URB_BULK_OR_INTERRUPT_TRANSFER &bulk = urb->UrbBulkOrInterruptTransfer;
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        EXPECT_EQ(urb->UrbHeader.Length, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        EXPECT_EQ(bulk.PipeHandle, audio->m_pCapture->DataPipe->PipeHandle);
        EXPECT_EQ(bulk.TransferFlags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | 0x4));
        EXPECT_EQ(bulk.TransferBuffer, buffer.data());
        EXPECT_EQ(bulk.TransferBufferMDL, nullptr);
        // The whole 1024-byte buffer is requested at once, not one packet's worth.
        EXPECT_EQ(bulk.TransferBufferLength, buffer.size());
        std::memset(bulk.TransferBuffer, 0x5A, received);
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = received;
        return received != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    };
    // The start frame passed here is not used on the bulk path: the completion reports no frames.
    ASSERT_EQ(audio->SubmitCaptureTransfer(buffer.data(), static_cast<ULONG>(buffer.size()), record_completion, &done,
                                           1234),
              STATUS_SUCCESS);
    EXPECT_EQ(transfers, 1);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.bytes, 1000u);
    EXPECT_EQ(done.frames, 0u);
    // Only the reported bytes change; buffer[1000] keeps its fill.
    EXPECT_EQ(buffer[999], 0x5A);
    EXPECT_EQ(buffer[1000], 0xEE);

    // A failed bulk transfer reports no bytes.
    received = 0;
    // The lower driver fails this URB, yet the submit still returns success; the failure and the
    // zero byte count arrive through the completion.
    ASSERT_EQ(audio->SubmitCaptureTransfer(buffer.data(), static_cast<ULONG>(buffer.size()), record_completion, &done,
                                           0),
              STATUS_SUCCESS);
    EXPECT_EQ(done.calls, 2);
    EXPECT_EQ(done.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(done.bytes, 0u);
}

} // namespace
} // namespace usbaudio_test
