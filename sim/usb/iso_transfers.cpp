// Isochronous transfers on the simulated bus: URB validation, the start-frame schedule of a
// pipe, and the packets each frame sends to or takes from the device.
#include "usb_port_state.h"
#include <platform/clock.h>

#include <wdm.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Writes the USBD status into the URB and passes the NT status back unchanged. No counter is
// touched, so each caller decides what to count.
NTSTATUS refuse(PURB urb, USBD_STATUS usbd, NTSTATUS status)
{
    urb->UrbHeader.Status = usbd;
    return status;
}

// Every malformed URB bumps malformed_urbs once and is refused with INVALID_PARAMETER in both
// status fields.
NTSTATUS malformed(PURB urb, host_counters &counters)
{
    ++counters.malformed_urbs;
    return refuse(urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
}

// Maps the device's per-packet result to a USBD status. The return after the switch covers any
// value outside the enum.
USBD_STATUS packet_usbd_status(packet_status status)
{
    switch (status) {
    case packet_status::ok:
        return USBD_STATUS_SUCCESS;
    case packet_status::error:
        return USBD_STATUS_ISO_TD_ERROR;
    case packet_status::stall:
        return USBD_STATUS_STALL_PID;
    case packet_status::no_response:
        return USBD_STATUS_DEV_NOT_RESPONDING;
    }
    return USBD_STATUS_ISO_TD_ERROR;
}

// The upper bound on packets per URB. It is checked before the descriptor array is sized or read.
constexpr ULONG max_iso_packets = 1024;

} // namespace

// Resolves the data address. TransferBuffer wins when it is set. Otherwise an MDL is used, but
// only if its byte count covers length. With neither, ok is true only for a zero length: length 0
// gives nullptr with ok true, while length 192 with no buffer gives ok false.
std::uint8_t *transfer_address(PVOID buffer, PMDL mdl, ULONG length, bool &ok)
{
    ok = true;
    if (buffer != nullptr) {
        return static_cast<std::uint8_t *>(buffer);
    }
    if (mdl != nullptr && MmGetMdlByteCount(mdl) >= length) {
        // The stand-in's MDLs describe memory of the one address space; a mapped MDL gives its
        // system address, any other its virtual address.
        if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
            return static_cast<std::uint8_t *>(mdl->MappedSystemVa);
        }
        return static_cast<std::uint8_t *>(MmGetMdlVirtualAddress(mdl));
    }
    ok = length == 0;
    return nullptr;
}

// Returns the packet period in microframes. The interval is clamped to 1..16, so interval 0 acts
// as 1 and the shift never exceeds 15. At high speed: interval 1 gives 1, interval 4 gives 8. At
// full speed with bcd_usb 0x0200 or later: interval 1 gives 8, interval 2 gives 16. Older devices
// always get 8, one frame per packet.
std::uint64_t iso_period(const endpoint_info &endpoint, bool high_speed, std::uint16_t bcd_usb)
{
    const unsigned interval = std::clamp<unsigned>(endpoint.interval, 1, 16);
    if (high_speed) {
        return std::uint64_t{1} << (interval - 1);
    }
    return bcd_usb >= 0x0200 ? std::uint64_t{8} << (interval - 1) : 8;
}

// Validates an isochronous URB, derives each packet's size, picks a start microframe, resets the
// per-packet fields and queues the transfer on the pipe. It returns STATUS_PENDING, and the
// completion comes later through run_port_frame's done list. frames is the bus frame count
// relative to options.start_frame, which offsets only the frame numbers reported back.
NTSTATUS submit_iso(usb_port::impl &port, usb_pipe &pipe, PURB urb, platform::usb_request request,
                    std::uint64_t frames, const host_controller_options &options, host_counters &counters)
{
    auto &iso = urb->UrbIsochronousTransfer;
    const ULONG packets = iso.NumberOfPackets;
    // The packet-count bounds come before the size product in this chain, so the product is
    // computed only for 1..1024 packets. The header must then reach past the last descriptor. In
    // the tests, 140 + 12 * 8 passes for 8 packets and one byte less fails.
    if (urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) || packets == 0 ||
        packets > max_iso_packets ||
        urb->UrbHeader.Length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR)) {
        return malformed(urb, counters);
    }
    if (pipe.endpoint.type() != endpoint_type::isochronous) {
        return malformed(urb, counters);
    }
    const unsigned interval = std::clamp<unsigned>(pipe.endpoint.interval, 1, 16);
    // At high speed, interval 1..4 requires whole frames per URB. The packet count must be a
    // multiple of 8 at interval 1, 4 at interval 2 and 2 at interval 3; interval 4 allows any
    // count. Longer intervals have no such rule.
    if (port.high_speed && interval <= 4 && packets % (8u >> (interval - 1)) != 0) {
        return malformed(urb, counters);
    }
    bool ok = true;
    std::uint8_t *buffer = transfer_address(iso.TransferBuffer, iso.TransferBufferMDL, iso.TransferBufferLength, ok);
    if (!ok) {
        return malformed(urb, counters);
    }

    auto transfer = std::make_unique<usb_transfer>();
    transfer->urb = urb;
    transfer->request = request;
    transfer->iso = true;
    transfer->in = pipe.endpoint.is_in();
    transfer->buffer = buffer;
    transfer->length = iso.TransferBufferLength;
    transfer->packets = packets;
    transfer->period = iso_period(pipe.endpoint, port.high_speed, port.bcd_usb);
    transfer->sizes.resize(packets);
    const ULONG max_packet = pipe.endpoint.max_bytes_per_interval();
    const ULONG total = iso.TransferBufferLength;
    // For each packet, next is the following packet's offset, or the buffer length for the last
    // packet. For example, OUT offsets 0, 24, 52, …, 172 with length 192 give sizes 24, 28, 24, …,
    // 20.
    for (ULONG i = 0; i < packets; ++i) {
        const ULONG offset = iso.IsoPacket[i].Offset;
        const ULONG next = i + 1 < packets ? iso.IsoPacket[i + 1].Offset : total;
        if (transfer->in) {
            // An IN packet's room ends at the next packet or at the buffer end, whichever is
            // first; a packet placed at or past the end gets none.
            if (i + 1 < packets && next < offset) {
                return malformed(urb, counters);
            }
            const ULONG end = std::min(next, total);
            // With length 2.5 × max_packet and offsets k × max_packet, packets 0 and 1 get
            // max_packet, packet 2 gets half, and packets 3..7 get 0.
            transfer->sizes[i] = offset >= end ? 0 : std::min(end - offset, max_packet);
        } else {
            // OUT sizes must match the layout exactly: no offset past the buffer, no decreasing
            // offsets, no packet running past the end and none larger than max_packet. Nothing is
            // clipped.
            if (offset > total || next < offset || next > total || next - offset > max_packet) {
                return malformed(urb, counters);
            }
            transfer->sizes[i] = next - offset;
        }
    }

    // The schedule is kept in microframes, eight per frame, so periods shorter than a frame can be
    // placed.
    const std::uint64_t now = frames * 8;
    std::uint64_t start = 0;
    if ((iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0) {
        // An ASAP transfer continues at the end of the pipe's schedule if that end has not already
        // passed. Otherwise it starts asap_latency frames ahead, which is also where a pipe with
        // no schedule starts.
        start = pipe.has_next && pipe.next >= now ? pipe.next : (frames + options.asap_latency) * 8;
    } else {
        const ULONG current = static_cast<ULONG>(options.start_frame + frames);
        // The difference is taken as a signed 32-bit value, so frame numbers wrap across zero.
        // With current 0xFFFFFFFE and StartFrame 3, delta is 5.
        const LONG delta = static_cast<LONG>(iso.StartFrame - current);
        start = (frames + static_cast<std::uint64_t>(delta)) * 8;
        // Refused: the current or an earlier frame, a frame beyond the allowed range, or an
        // overlap with transfers still queued. Once the queue is empty, an explicit start before
        // pipe.next is allowed again.
        if (delta <= 0 || delta > USBD_ISO_START_FRAME_RANGE || (!pipe.queue.empty() && start < pipe.next)) {
            ++counters.bad_start_frames;
            return refuse(urb, USBD_STATUS_BAD_START_FRAME, STATUS_UNSUCCESSFUL);
        }
    }
    transfer->start = start;
    // The pipe's next start is this transfer's end, rounded up to a frame boundary. Starting from
    // relative frame 0 with a latency of 1: 8 packets at period 1 fill microframes 8..15, so next
    // is 16 (frame 2). A 16-packet transfer from there ends at 32 (frame 4).
    pipe.next = (start + packets * transfer->period + 7) / 8 * 8;
    pipe.has_next = true;
    // The chosen start is written back in the bus's own frame numbering.
    iso.StartFrame = static_cast<ULONG>(options.start_frame + start / 8);
    iso.ErrorCount = 0;
    // Every packet reads NOT_ACCESSED until it runs. Only IN lengths are cleared; OUT lengths keep
    // whatever the caller left in them.
    for (ULONG i = 0; i < packets; ++i) {
        iso.IsoPacket[i].Status = USBD_STATUS_NOT_ACCESSED;
        if (transfer->in) {
            iso.IsoPacket[i].Length = 0;
        }
    }
    // Fault injection works per endpoint. Each submitted transfer uses up one count and is marked
    // to fail. The first failure time is recorded once, and the last failure time is updated every
    // time.
    auto failing = port.fail_transfers.find(pipe.endpoint.address);
    if (failing != port.fail_transfers.end() && failing->second > 0) {
        transfer->forced_failure = true;
        --failing->second;
        port.last_forced_failure = platform::clock_now();
        if (port.first_forced_failure == 0) {
            port.first_forced_failure = port.last_forced_failure;
        }
    }
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    pipe.queue.push_back(std::move(transfer));
    return STATUS_PENDING;
}

namespace {

// Runs the transfer's next packet. A missed frame marks it late and a forced failure marks it as a
// TD error. Otherwise the device produces or consumes the data. An IN length is clamped to the
// packet's room, and any error counts toward errors and zeroes the IN length.
void run_packet(usb_transfer &t, usb_pipe &pipe, usb_device &device, std::uint64_t microframe, bool missed,
                host_counters &counters)
{
    auto &iso = t.urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR &packet = iso.IsoPacket[t.next_packet];
    const ULONG size = t.sizes[t.next_packet];
    ++counters.iso_packets;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    if (missed) {
        ++counters.late_packets;
        status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
    } else if (t.forced_failure) {
        status = USBD_STATUS_ISO_TD_ERROR;
    } else if (t.in) {
        // A zero-size packet gets an empty span and never forms an address from buffer, which may
        // be null when the transfer length is 0.
        std::span<std::uint8_t> room = size == 0 ? std::span<std::uint8_t>()
                                                 : std::span<std::uint8_t>(t.buffer + packet.Offset, size);
        const iso_in_result result = device.iso_in(pipe.endpoint.address, microframe, room);
        status = packet_usbd_status(result.status);
        packet.Length = std::min<ULONG>(result.length, size);
        t.received += packet.Length;
    } else {
        std::span<const std::uint8_t> data = size == 0 ? std::span<const std::uint8_t>()
                                                       : std::span<const std::uint8_t>(t.buffer + packet.Offset, size);
        status = packet_usbd_status(device.iso_out(pipe.endpoint.address, microframe, data));
    }
    if (USBD_ERROR(status)) {
        ++t.errors;
        if (t.in) {
            packet.Length = 0;
        }
    }
    packet.Status = status;
    ++t.next_packet;
}

// The URB fails only when every packet failed. For example, a forced failure on 8 packets gives
// ErrorCount 8, ISOCH_REQUEST_FAILED and STATUS_UNSUCCESSFUL. An IN transfer's length becomes the
// total of bytes actually received.
void finish_iso(usb_transfer &t, host_counters &counters, completion_list &done)
{
    auto &iso = t.urb->UrbIsochronousTransfer;
    iso.ErrorCount = t.errors;
    if (t.in) {
        iso.TransferBufferLength = t.received;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (t.errors == t.packets) {
        t.urb->UrbHeader.Status = USBD_STATUS_ISOCH_REQUEST_FAILED;
        status = STATUS_UNSUCCESSFUL;
    } else {
        t.urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    }
    ++counters.completed;
    done.emplace_back(t.request, status);
}

} // namespace

// Steps one frame as eight microframes. In each microframe, every pipe's queue is walked in order
// and the packets that are due are run. After that the device is advanced, finished transfers are
// collected, and due deferred requests are collected too. Completions are appended to done rather
// than delivered here. missed applies to every packet of the frame.
void run_port_frame(usb_port::impl &port, usb_device &device, std::uint64_t frame, bool missed,
                    ULONG start_frame, host_counters &counters, completion_list &done)
{
    (void)start_frame;
    const std::uint64_t begin = frame * 8;
    const std::uint64_t end = begin + 8;
    for (std::uint64_t microframe = begin; microframe < end; ++microframe) {
        for (auto &[handle, pipe] : port.pipes) {
            for (auto &t : pipe->queue) {
                if (!t->iso || t->next_packet >= t->packets) {
                    continue;
                }
                if (t->start + t->next_packet * t->period > microframe) {
                    // Queued transfers start in ascending order, because submit_iso refuses
                    // overlaps while the queue is non-empty. A transfer that is not yet due
                    // therefore means none behind it is due either.
                    break;
                }
                // Runs every packet whose time has come, so a transfer whose start lies behind
                // this microframe catches up at once.
                while (t->next_packet < t->packets && t->start + t->next_packet * t->period <= microframe) {
                    run_packet(*t, *pipe, device, microframe, missed, counters);
                }
            }
        }
    }
    // The device is advanced only after all of the frame's packets have run.
    device.advance(end);

    for (auto &[handle, pipe] : port.pipes) {
        for (auto it = pipe->queue.begin(); it != pipe->queue.end();) {
            usb_transfer &t = **it;
            if (t.iso && t.next_packet >= t.packets) {
                finish_iso(t, counters, done);
                it = pipe->queue.erase(it);
            } else if (!t.iso && !t.waits_for_data && t.due_frame <= frame) {
                t.urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
                ++counters.completed;
                done.emplace_back(t.request, STATUS_SUCCESS);
                it = pipe->queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Only the front entry is checked, so deferred requests complete in list order. An entry that
    // is not yet due holds back those behind it.
    while (!port.deferred.empty() && port.deferred.front()->due_frame <= frame) {
        ++counters.completed;
        done.emplace_back(port.deferred.front()->request, port.deferred.front()->deferred_status);
        port.deferred.pop_front();
    }
}

// Completes every queued transfer as cancelled and forgets the pipe's schedule, so the next ASAP
// transfer starts as if the pipe were idle.
void cancel_pipe(usb_pipe &pipe, completion_list &done)
{
    for (auto &t : pipe.queue) {
        t->urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        done.emplace_back(t->request, STATUS_CANCELLED);
    }
    pipe.queue.clear();
    pipe.has_next = false;
}

// Completes every queued transfer on every pipe, and every deferred request, with the given
// statuses. It also clears each pipe's schedule.
void fail_all_requests(usb_port::impl &port, USBD_STATUS usbd, NTSTATUS status, completion_list &done)
{
    for (auto &[handle, pipe] : port.pipes) {
        for (auto &t : pipe->queue) {
            t->urb->UrbHeader.Status = usbd;
            done.emplace_back(t->request, status);
        }
        pipe->queue.clear();
        pipe->has_next = false;
    }
    for (auto &t : port.deferred) {
        t->urb->UrbHeader.Status = usbd;
        done.emplace_back(t->request, status);
    }
    port.deferred.clear();
}

} // namespace sim
