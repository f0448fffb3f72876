// The simulated host controller in step mode: URB validation, configuration and interface
// selection, the isochronous schedule and packet rules, pipe requests, faults and removal.
#include <gtest/gtest.h>
#include <wdm.h>
#include <usbdlib.h>
#include <sim/audio_device.h>
#include <sim/machine.h>
#include <sim/usb_host_controller.h>

#include <cstring>
#include <map>

namespace {

using sim::host_controller;

// Interface numbers of the default UAC2 device that carry the render and capture data.
constexpr std::uint8_t kRenderInterface = 1;
constexpr std::uint8_t kCaptureInterface = 2;

// The fixture drives the bus one step at a time from a chosen frame and connects the device in the
// constructor. Completions are recorded by token address, so each test checks a request's outcome
// after the submit or step that should produce it.
class HostControllerTest : public ::testing::Test {
protected:
    explicit HostControllerTest(ULONG start_frame = 1000)
        : bus_({sim::bus_drive::step, start_frame, 1}),
          device_(std::make_shared<sim::audio_device>(sim::build_uac2_device(sim::uac2_options{})))
    {
        bus_.set_completion_sink([this](platform::usb_request request, NTSTATUS status) {
            completions_[request] = status;
            // irql_ok_ turns false for good once any completion arrives at an IRQL other than
            // DISPATCH_LEVEL.
            irql_ok_ = irql_ok_ && KeGetCurrentIrql() == DISPATCH_LEVEL;
        });
        port_ = bus_.connect(device_);
    }

    // Selects the device's configuration with alternate 0 of interfaces 0..2. list[3] stays zeroed
    // as the terminator. The descriptor bytes are kept in a member, and the configuration handle
    // is saved before the URB is freed.
    void configure()
    {
        configuration_bytes_ = device_->descriptors().configuration;
        auto *config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_bytes_.data());
        USBD_INTERFACE_LIST_ENTRY list[4] = {};
        for (LONG i = 0; i < 3; ++i) {
            // The -1 arguments are wildcards for class, subclass and protocol.
            list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, i, 0, -1, -1, -1);
            ASSERT_NE(nullptr, list[i].InterfaceDescriptor);
        }
        PURB urb = USBD_CreateConfigurationRequestEx(config, list);
        ASSERT_NE(nullptr, urb);
        ASSERT_EQ(STATUS_SUCCESS, port_->submit(urb, nullptr));
        configuration_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(urb);
    }

    // Selects an alternate setting; returns the status and fills the pipes.
    NTSTATUS select(std::uint8_t number, std::uint8_t alt, ULONG endpoints, std::vector<USBD_PIPE_INFORMATION> *pipes,
                    LONG length_error = 0)
    {
        // length_error shrinks or grows the URB relative to its correct size. The storage is
        // rounded up in 8-byte units with slack, so a larger size still fits the buffer.
        const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints) + length_error;
        std::vector<ULONGLONG> storage(size / 8 + 2);
        auto urb = reinterpret_cast<PURB>(storage.data());
        UsbBuildSelectInterfaceRequest(urb, (USHORT)size, configuration_, number, alt);
        const NTSTATUS status = port_->submit(urb, nullptr);
        if (pipes != nullptr && NT_SUCCESS(status)) {
            pipes->assign(urb->UrbSelectInterface.Interface.Pipes,
                          urb->UrbSelectInterface.Interface.Pipes + urb->UrbSelectInterface.Interface.NumberOfPipes);
        }
        // The USBD status is kept even when the submit fails, so tests can check why it was
        // refused.
        last_usbd_ = urb->UrbHeader.Status;
        return status;
    }

    // Selects alternate 1. Render has a data endpoint and a feedback endpoint, and capture has one
    // endpoint. Returns the first pipe, or zeroed pipe information if the selection failed.
    USBD_PIPE_INFORMATION data_pipe(std::uint8_t number)
    {
        std::vector<USBD_PIPE_INFORMATION> pipes;
        EXPECT_EQ(STATUS_SUCCESS, select(number, 1, number == kRenderInterface ? 2 : 1, &pipes));
        return pipes.empty() ? USBD_PIPE_INFORMATION{} : pipes.front();
    }

    // An isochronous URB with packets at the given offsets.
    struct iso_urb {
        std::vector<ULONGLONG> storage;
        PURB urb() { return reinterpret_cast<PURB>(storage.data()); }
    };
    // The Length fields are filled with junk. This shows that OUT sizes come from the offsets and
    // that IN lengths get overwritten. start matters only when the ASAP flag is absent.
    iso_urb make_iso(const USBD_PIPE_INFORMATION &pipe, std::vector<ULONG> offsets, void *buffer, ULONG length,
                     ULONG flags, ULONG start = 0)
    {
        iso_urb result;
        const ULONG size = GET_ISO_URB_SIZE(offsets.size());
        result.storage.assign(size / 8 + 1, 0);
        auto &iso = result.urb()->UrbIsochronousTransfer;
        result.urb()->UrbHeader.Length = (USHORT)size;
        result.urb()->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = pipe.PipeHandle;
        iso.TransferFlags = flags;
        iso.TransferBuffer = buffer;
        iso.TransferBufferLength = length;
        iso.StartFrame = start;
        iso.NumberOfPackets = (ULONG)offsets.size();
        for (size_t i = 0; i < offsets.size(); ++i) {
            iso.IsoPacket[i].Offset = offsets[i];
            iso.IsoPacket[i].Length = 0xDEAD;
        }
        return result;
    }

    // For example, even_offsets(8, 24) gives 0, 24, …, 168.
    static std::vector<ULONG> even_offsets(ULONG count, ULONG step)
    {
        std::vector<ULONG> offsets;
        for (ULONG i = 0; i < count; ++i) {
            offsets.push_back(i * step);
        }
        return offsets;
    }

    // Declared before the bus, which may still deliver completions while it is destroyed.
    std::map<platform::usb_request, NTSTATUS> completions_;
    bool irql_ok_ = true;
    sim::machine machine_;
    host_controller bus_;
    std::shared_ptr<sim::audio_device> device_;
    sim::usb_port *port_ = nullptr;
    USBD_CONFIGURATION_HANDLE configuration_ = nullptr;
    std::vector<std::uint8_t> configuration_bytes_;
    USBD_STATUS last_usbd_ = 0;
    // Only the addresses are used, as distinct request identifiers; the values are never read.
    int tokens_[16] = {};
};

TEST_F(HostControllerTest, SelectInterfaceTakesAUrbOf56Plus24PerEndpointAndFillsThePipes)
{
    configure();
    std::vector<USBD_PIPE_INFORMATION> pipes;
    // Shrinking the URB by 24 bytes leaves room for one pipe too few. Declaring one endpoint for a
    // two-endpoint setting is refused in the same way, and each counts as malformed.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, select(kRenderInterface, 1, 2, nullptr, -24));
    EXPECT_EQ(USBD_STATUS_INVALID_PARAMETER, last_usbd_);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, select(kRenderInterface, 1, 1, nullptr));
    EXPECT_EQ(2u, bus_.counters().malformed_urbs);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, select(kRenderInterface, 9, 0, nullptr));
    EXPECT_EQ(USBD_STATUS_INTERFACE_NOT_FOUND, last_usbd_);

    ASSERT_EQ(STATUS_SUCCESS, select(kRenderInterface, 1, 2, &pipes));
    ASSERT_EQ(2u, pipes.size());
    EXPECT_EQ(sim::uac2_ids::render_data_ep, pipes[0].EndpointAddress);
    EXPECT_EQ(UsbdPipeTypeIsochronous, pipes[0].PipeType);
    // Interval 1 here is the high-speed value, one microframe.
    EXPECT_EQ(1, pipes[0].Interval);
    EXPECT_EQ(device_->find_endpoint(sim::uac2_ids::render_data_ep)->max_bytes_per_interval(),
              pipes[0].MaximumPacketSize);
    EXPECT_EQ(sim::uac2_ids::feedback_ep, pipes[1].EndpointAddress);
    EXPECT_NE(pipes[0].PipeHandle, pipes[1].PipeHandle);
    EXPECT_EQ(1, device_->current_alternate(kRenderInterface));
}

TEST_F(HostControllerTest, ANewSelectionInvalidatesOldPipeHandlesAndCancelsTheirTransfers)
{
    configure();
    const USBD_PIPE_INFORMATION pipe = data_pipe(kRenderInterface);
    std::vector<std::uint8_t> data(192, 0x11);
    auto first = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(STATUS_PENDING, port_->submit(first.urb(), &tokens_[0]));

    // Reselecting the same setting hands out new pipe handles. The transfer pending on the old
    // handle is cancelled before the select returns, with no bus step in between.
    const USBD_PIPE_INFORMATION fresh = data_pipe(kRenderInterface);
    EXPECT_NE(pipe.PipeHandle, fresh.PipeHandle);
    ASSERT_EQ(1u, completions_.count(&tokens_[0]));
    EXPECT_EQ(STATUS_CANCELLED, completions_[&tokens_[0]]);
    EXPECT_EQ(USBD_STATUS_CANCELED, first.urb()->UrbHeader.Status);
    EXPECT_TRUE(irql_ok_);

    auto stale = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    // A stale handle is refused at submit time, so no completion is ever recorded for its token.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, port_->submit(stale.urb(), &tokens_[1]));
    EXPECT_EQ(USBD_STATUS_INVALID_PIPE_HANDLE, stale.urb()->UrbHeader.Status);
    EXPECT_EQ(1u, bus_.counters().invalid_pipe_handles);
    EXPECT_EQ(0u, completions_.count(&tokens_[1]));
}

TEST_F(HostControllerTest, IsochronousInNeverWritesPastTransferBufferLength)
{
    configure();
    const USBD_PIPE_INFORMATION pipe = data_pipe(kCaptureInterface);
    const ULONG mps = pipe.MaximumPacketSize;
    const ULONG length = 2 * mps + mps / 2; // packets 3..7 lie wholly past the end
    // The buffer is larger than the declared length and pre-filled with 0xA5, so any write past
    // length shows up as a changed byte.
    std::vector<std::uint8_t> buffer(8 * mps, 0xA5);
    auto in = make_iso(pipe, even_offsets(8, mps), buffer.data(), length,
                       USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN);
    ASSERT_EQ(STATUS_PENDING, port_->submit(in.urb(), &tokens_[0]));
    bus_.advance(3);
    ASSERT_EQ(STATUS_SUCCESS, completions_.at(&tokens_[0]));
    const auto &iso = in.urb()->UrbIsochronousTransfer;
    ULONG total = 0;
    for (ULONG i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // For packets at or past the end, the bound is their own offset, so their length must be
        // 0.
        EXPECT_LE(iso.IsoPacket[i].Offset + iso.IsoPacket[i].Length, std::max(length, iso.IsoPacket[i].Offset));
        if (i >= 3) {
            EXPECT_EQ(0u, iso.IsoPacket[i].Length);
        }
        total += iso.IsoPacket[i].Length;
    }
    EXPECT_GT(total, 0u);
    EXPECT_EQ(total, iso.TransferBufferLength);
    for (ULONG at = length; at < buffer.size(); ++at) {
        ASSERT_EQ(0xA5, buffer[at]) << "byte " << at << " written past the transfer buffer";
    }
}

TEST_F(HostControllerTest, ExplicitStartFramesMustLieAheadWithinTheRange)
{
    configure();
    const USBD_PIPE_INFORMATION pipe = data_pipe(kRenderInterface);
    std::vector<std::uint8_t> data(192);
    const ULONG now = bus_.current_frame();
    // Three refusals: the current frame (delta 0), a frame in the past, and a frame too far ahead.
    // None of them is queued, so no completion appears.
    for (ULONG start : {now, now - 5, now + 1025}) {
        SCOPED_TRACE(start);
        auto late = make_iso(pipe, even_offsets(8, 24), data.data(), 192, 0, start);
        EXPECT_EQ(STATUS_UNSUCCESSFUL, port_->submit(late.urb(), &tokens_[0]));
        EXPECT_EQ(USBD_STATUS_BAD_START_FRAME, late.urb()->UrbHeader.Status);
    }
    EXPECT_EQ(3u, bus_.counters().bad_start_frames);
    EXPECT_TRUE(completions_.empty());

    auto ok = make_iso(pipe, even_offsets(8, 24), data.data(), 192, 0, now + 2);
    ASSERT_EQ(STATUS_PENDING, port_->submit(ok.urb(), &tokens_[1]));
    EXPECT_EQ(now + 2, ok.urb()->UrbIsochronousTransfer.StartFrame);
    // Two steps process frames now and now+1. The transfer runs in frame now+2, which is processed
    // only on the third step.
    bus_.advance(2);
    EXPECT_EQ(0u, completions_.count(&tokens_[1]));
    bus_.advance(1);
    EXPECT_EQ(STATUS_SUCCESS, completions_.at(&tokens_[1]));
}

TEST_F(HostControllerTest, OutPacketSizesComeFromTheOffsetsAndBadLayoutsFail)
{
    configure();
    const USBD_PIPE_INFORMATION pipe = data_pipe(kRenderInterface);
    const ULONG mps = pipe.MaximumPacketSize;
    std::vector<std::uint8_t> data(8 * mps);
    // Sizes 24, 28, 24, 24, 24, 24, 24 and the rest to the end (20); the Length fields are junk.
    auto out = make_iso(pipe, {0, 24, 52, 76, 100, 124, 148, 172}, data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(STATUS_PENDING, port_->submit(out.urb(), &tokens_[0]));
    const auto before = device_->counters();
    bus_.advance(2);
    ASSERT_EQ(STATUS_SUCCESS, completions_.at(&tokens_[0]));
    // The device sees the sizes taken from the offsets: 192 bytes in total over eight packets.
    EXPECT_EQ(192u, device_->counters().out_bytes - before.out_bytes);
    EXPECT_EQ(8u, device_->counters().out_packets - before.out_packets);

    struct layout {
        const char *name;
        std::vector<ULONG> offsets;
        ULONG length;
    } bad[] = {
        {"overlapping", {0, 24, 12, 36, 48, 60, 72, 84}, 96},
        {"past the buffer", {0, 24, 48, 72, 96, 120, 144, 300}, 192},
        {"larger than MaximumPacketSize", {0, mps + 4, mps + 8, mps + 12, mps + 16, mps + 20, mps + 24, mps + 28},
         mps + 32},
        {"packet count not a multiple of 8 at interval 1", {0, 24, 48, 72}, 96},
    };
    ULONG malformed = 0;
    for (auto &row : bad) {
        SCOPED_TRACE(row.name);
        auto urb = make_iso(pipe, row.offsets, data.data(), row.length, USBD_START_ISO_TRANSFER_ASAP);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, port_->submit(urb.urb(), &tokens_[1]));
        EXPECT_EQ(USBD_STATUS_INVALID_PARAMETER, urb.urb()->UrbHeader.Status);
        EXPECT_EQ(++malformed, bus_.counters().malformed_urbs);
    }
    auto short_urb = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    // One byte short of the header plus eight descriptors is refused. The exact size is then
    // accepted.
    short_urb.urb()->UrbHeader.Length = (USHORT)(140 + 12 * 8 - 1);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, port_->submit(short_urb.urb(), &tokens_[1]));
    short_urb.urb()->UrbHeader.Length = (USHORT)(140 + 12 * 8);
    EXPECT_EQ(STATUS_PENDING, port_->submit(short_urb.urb(), &tokens_[2]));
    bus_.disconnect(port_); // finishes the pending transfer while its URB still exists
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, completions_.at(&tokens_[2]));
}

TEST_F(HostControllerTest, AsapFollowsThePipeScheduleAndAbortCancelsWhatIsPending)
{
    configure();
    const USBD_PIPE_INFORMATION pipe = data_pipe(kRenderInterface);
    std::vector<std::uint8_t> data(192);
    const ULONG now = bus_.current_frame();
    auto a = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    auto b = make_iso(pipe, even_offsets(16, 12), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    auto c = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(STATUS_PENDING, port_->submit(a.urb(), &tokens_[0]));
    ASSERT_EQ(STATUS_PENDING, port_->submit(b.urb(), &tokens_[1]));
    ASSERT_EQ(STATUS_PENDING, port_->submit(c.urb(), &tokens_[2]));
    // a starts one frame ahead and ends at a frame boundary. b's 16 packets fill two frames, so c
    // starts at now+4.
    EXPECT_EQ(now + 1, a.urb()->UrbIsochronousTransfer.StartFrame);
    EXPECT_EQ(now + 2, b.urb()->UrbIsochronousTransfer.StartFrame);
    EXPECT_EQ(now + 4, c.urb()->UrbIsochronousTransfer.StartFrame);
    bus_.advance(2);
    EXPECT_EQ(STATUS_SUCCESS, completions_.at(&tokens_[0]));
    EXPECT_EQ(0u, completions_.count(&tokens_[1]));

    URB abort{};
    abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort.UrbPipeRequest.PipeHandle = pipe.PipeHandle;
    // The abort completes b and c as cancelled within the submit itself, with no bus step.
    EXPECT_EQ(STATUS_SUCCESS, port_->submit(&abort, nullptr));
    EXPECT_EQ(STATUS_CANCELLED, completions_.at(&tokens_[1]));
    EXPECT_EQ(STATUS_CANCELLED, completions_.at(&tokens_[2]));
    EXPECT_EQ(USBD_STATUS_CANCELED, b.urb()->UrbHeader.Status);
    EXPECT_EQ(USBD_STATUS_CANCELED, c.urb()->UrbHeader.Status);
    EXPECT_TRUE(irql_ok_);

    // The aborted pipe is idle again: the next ASAP transfer starts one frame ahead.
    auto d = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(STATUS_PENDING, port_->submit(d.urb(), &tokens_[3]));
    EXPECT_EQ(bus_.current_frame() + 1, d.urb()->UrbIsochronousTransfer.StartFrame);
    bus_.disconnect(port_);
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, completions_.at(&tokens_[3]));
}

TEST_F(HostControllerTest, ControlReadsHonourTheRequestedLengthAndStallsFail)
{
    std::uint8_t buffer[64];
    std::memset(buffer, 0xCC, sizeof(buffer));
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, buffer, nullptr, 9, nullptr);
    // A control read of 9 bytes reports 9 and leaves the next byte untouched, so the device's
    // longer descriptor is cut to the requested length.
    ASSERT_EQ(STATUS_SUCCESS, port_->submit(&urb, nullptr));
    EXPECT_EQ(9u, urb.UrbControlDescriptorRequest.TransferBufferLength);
    EXPECT_EQ(0xCC, buffer[9]);
    EXPECT_EQ(0, std::memcmp(buffer, device_->descriptors().configuration.data(), 9));

    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 0x77,
                                 0x0409, buffer, nullptr, sizeof(buffer), nullptr);
    // A stalled control request fails with STALL_PID and reports no data transferred.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, port_->submit(&urb, nullptr));
    EXPECT_EQ(USBD_STATUS_STALL_PID, urb.UrbHeader.Status);
    EXPECT_EQ(0u, urb.UrbControlDescriptorRequest.TransferBufferLength);

    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) - 1, USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, buffer, nullptr, 18, nullptr);
    // A header one byte short is malformed. This test never configures the device, so the counter
    // reaches exactly 1.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, port_->submit(&urb, nullptr));
    EXPECT_EQ(1u, bus_.counters().malformed_urbs);
}

TEST_F(HostControllerTest, WholeTransferFaultsAndSurpriseRemoval)
{
    configure();
    const USBD_PIPE_INFORMATION pipe = data_pipe(kRenderInterface);
    std::vector<std::uint8_t> data(192);
    // Only the next transfer on this endpoint is forced to fail. The transfer after it is
    // unaffected.
    port_->fail_transfers(pipe.EndpointAddress, 1);
    auto failing = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    auto pending = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(STATUS_PENDING, port_->submit(failing.urb(), &tokens_[0]));
    ASSERT_EQ(STATUS_PENDING, port_->submit(pending.urb(), &tokens_[1]));
    bus_.advance(2);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, completions_.at(&tokens_[0]));
    EXPECT_EQ(USBD_STATUS_ISOCH_REQUEST_FAILED, failing.urb()->UrbHeader.Status);
    EXPECT_EQ(8u, failing.urb()->UrbIsochronousTransfer.ErrorCount);
    // pending is scheduled for the frame after failing, and the two steps do not reach it.
    EXPECT_EQ(0u, completions_.count(&tokens_[1]));

    device_->surprise_remove();
    // After a surprise removal, one step completes the pending transfer as device-gone and marks
    // the port disconnected. Later submits are refused at once with the same statuses.
    bus_.advance(1);
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, completions_.at(&tokens_[1]));
    EXPECT_EQ(USBD_STATUS_DEVICE_GONE, pending.urb()->UrbHeader.Status);
    EXPECT_FALSE(port_->is_connected());
    auto late = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, port_->submit(late.urb(), &tokens_[2]));
    EXPECT_EQ(USBD_STATUS_DEVICE_GONE, late.urb()->UrbHeader.Status);
}

TEST_F(HostControllerTest, APowerLossResetsTheDeviceAndTheHubRestoresItsSelection)
{
    configure();
    const USBD_PIPE_INFORMATION pipe = data_pipe(kRenderInterface);
    std::uint8_t rate[4] = {0x00, 0x77, 0x01, 0x00}; // 96000
    ASSERT_FALSE(device_->handle_control({0x21, 0x01, 0x0100, sim::uac2_ids::render_clock << 8, 4}, rate).stall);
    std::uint8_t volume[2] = {0x00, 0xF6}; // -10 dB
    ASSERT_FALSE(device_->handle_control({0x21, 0x01, 0x0201, sim::uac2_ids::render_fu << 8, 2}, volume).stall);
    ASSERT_EQ(96000u, device_->clock_rate(sim::uac2_ids::render_clock));
    std::vector<std::uint8_t> data(192);
    auto pending = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(STATUS_PENDING, port_->submit(pending.urb(), &tokens_[0]));

    // Stalls injected for the driver's requests leave the hub's own restore alone.
    device_->add_stall(sim::stall_rule{.count = 4});
    // Restoring after the power loss fails the transfer that was pending before it, resets the
    // device's own settings, and puts back its configuration and alternate settings.
    EXPECT_EQ(STATUS_SUCCESS, port_->restore_after_power_loss());
    EXPECT_EQ(0u, device_->counters().stalls);
    device_->clear_stalls();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, completions_.at(&tokens_[0]));
    EXPECT_EQ(USBD_STATUS_ISOCH_REQUEST_FAILED, pending.urb()->UrbHeader.Status);
    EXPECT_TRUE(irql_ok_);
    // The device's own settings are at their power-on values; its selection is back.
    EXPECT_EQ(48000u, device_->clock_rate(sim::uac2_ids::render_clock));
    EXPECT_EQ(0, device_->feature_volume(sim::uac2_ids::render_fu, 1));
    // Byte 5 of a standard configuration descriptor is bConfigurationValue.
    EXPECT_EQ(configuration_bytes_[5], device_->configuration_value());
    EXPECT_EQ(1, device_->current_alternate(kRenderInterface));
    EXPECT_EQ(0, device_->current_alternate(kCaptureInterface));
    auto next = make_iso(pipe, even_offsets(8, 24), data.data(), 192, USBD_START_ISO_TRANSFER_ASAP);
    // The restore keeps the existing pipe handles, so a transfer can be submitted on the old
    // handle without a new selection.
    EXPECT_EQ(STATUS_PENDING, port_->submit(next.urb(), &tokens_[1])) << "the pipe handle stays valid";
    bus_.advance(3);
    EXPECT_EQ(STATUS_SUCCESS, completions_.at(&tokens_[1]));
}

class WrappingHostControllerTest : public HostControllerTest {
protected:
    // Starts 256 frames before the 32-bit frame number wraps.
    WrappingHostControllerTest() : HostControllerTest(0xFFFFFF00u) {}
};

TEST_F(WrappingHostControllerTest, ExplicitStartFramesWrapAcrossZero)
{
    configure();
    const USBD_PIPE_INFORMATION pipe = data_pipe(kCaptureInterface);
    // After this step the current frame is 0xFFFFFFFE, so StartFrame 3 lies five frames ahead
    // across zero.
    bus_.advance(0xFE);
    EXPECT_EQ(0xFFFFFFFEu, bus_.current_frame());
    std::vector<std::uint8_t> first(8 * pipe.MaximumPacketSize);
    auto in = make_iso(pipe, even_offsets(8, pipe.MaximumPacketSize), first.data(), (ULONG)first.size(),
                       USBD_TRANSFER_DIRECTION_IN, 3);
    ASSERT_EQ(STATUS_PENDING, port_->submit(in.urb(), &tokens_[0]));
    EXPECT_EQ(3u, in.urb()->UrbIsochronousTransfer.StartFrame);
    // Six steps run frames 0xFFFFFFFE through 3, so the transfer scheduled at frame 3 completes
    // and the bus stands at frame 4.
    bus_.advance(6);
    EXPECT_EQ(4u, bus_.current_frame());
    ASSERT_EQ(STATUS_SUCCESS, completions_.at(&tokens_[0]));
    EXPECT_EQ(0u, bus_.counters().bad_start_frames);
}

} // namespace
