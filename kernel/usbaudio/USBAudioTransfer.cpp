// CUSBAudioCL data transfers: render transfer sizing and building (from feedback, from the
// packet pattern, or from the captured amount in implicit-feedback mode, with the length-
// prefixed variant of the quirk device) and capture submissions.
#include "USBAudioCL.h"
#include "PacketPatternTable.h"
#include "UsbAudioPoolTags.h"
#include "UsbAudioTrace.h"
#include "UsbDescriptor.h"

namespace {

// Size of the little-endian byte count that opens each length-prefixed packet.
constexpr ULONG LENGTH_PREFIX_BYTES = 4;
// A plain render submission lets the host start as soon as possible, while the synced variant
// drops the ASAP flag and passes an explicit start frame.
constexpr ULONG RENDER_ASAP_FLAGS = USBD_TRANSFER_DIRECTION_OUT | USBD_START_ISO_TRANSFER_ASAP;

// How the packets of one render transfer are sized.
enum class RENDER_LAYOUT { Implicit, Feedback, FeedbackPadded, Pattern, LengthPrefixed };

// The plan is filled by SubmitRender before anything is allocated. Packets is the URB's packet
// count, the three counts are used only by the Implicit layout, and FeedbackValue is read once
// under FeedbackLock so planning and layout see the same value.
struct RENDER_PLAN {
    RENDER_LAYOUT Layout;
    ULONG Packets;
    // Implicit-feedback mode: maximum, then nominal, then minimum packets.
    ULONG MaximumCount;
    ULONG NominalCount;
    ULONG MinimumCount;
    // The feedback is in 16.16 frames per step: the code takes total >> 16 as whole frames and
    // carries the low 16 bits into the next step.
    ULONG FeedbackValue;
};

ULONG PatternEntry(const PACKET_PATTERN_ROW *row, BOOLEAN highSpeed, ULONG position)
{
    ULONG cycle = highSpeed ? row->HighSpeedCycle : row->FullSpeedCycle;
    const ULONG *entries = highSpeed ? row->HighSpeedEntries : row->FullSpeedEntries;
    // A row with a zero cycle yields 0 for every position, which the planning loops treat as no
    // progress.
    return cycle != 0 ? entries[position % cycle] : 0;
}

ULONG NextPatternPosition(const PACKET_PATTERN_ROW *row, BOOLEAN highSpeed, ULONG position)
{
    ULONG cycle = highSpeed ? row->HighSpeedCycle : row->FullSpeedCycle;
    // The position wraps to 0 after the last entry; with a cycle of 10, position 9 moves on to 0.
    return cycle != 0 ? (position + 1) % cycle : 0;
}

ULONG RoundUp(ULONG value, ULONG multiple)
{
    // For example, RoundUp(13, 8) gives 16.
    return (value + multiple - 1) / multiple * multiple;
}

} // namespace

// The most audio bytes one render packet may carry: the data endpoint's bytes per service
// interval in whole frames. An endpoint that declares less than the nominal packet is not
// held to it, as in the implicit-feedback packet sizes.
ULONG CUSBAudioCL::RenderPacketCap(const USB_STREAMING_INTERFACE *record) const
{
    const USB_ALTERNATE_ENTRY *entry = record->CurrentEntry();
    ULONG cap = MAXULONG;
    if (entry != nullptr && entry->DataEndpoint != nullptr && record->BytesPerFrame != 0) {
        // For example, 196 bytes per interval and 6 bytes per frame give 32 whole frames, or 192
        // bytes. That becomes the cap if the nominal packet is 192 bytes or less; with a 200-byte
        // nominal packet, no cap applies.
        ULONG capacity = BytesPerInterval(entry->DataEndpoint) / record->BytesPerFrame * record->BytesPerFrame;
        cap = capacity >= record->NominalPacketBytes ? capacity : MAXULONG;
    }
    return cap;
}

// Predicts the size of the next transfer from local copies of the carry and pattern position, so
// nothing is advanced. It returns 0 when there is no render stream or when there is neither a
// feedback pipe nor a pattern row.
ULONG CUSBAudioCL::GetRenderBytesPerTransfer(ULONG msPerTransfer, ULONG feedbackValue)
{
    USB_STREAMING_INTERFACE *record = m_pRender;
    if (record == nullptr || record->BytesPerFrame == 0) {
        return 0;
    }
    // High speed has 8 microframe steps per millisecond.
    ULONGLONG steps = m_HighSpeed ? static_cast<ULONGLONG>(msPerTransfer) * 8 : msPerTransfer;
    ULONGLONG frames = 0;
    if (record->FeedbackPipe != nullptr) {
        // Packet by packet, each capped at what the endpoint takes: a value above that leaves
        // the frames it asks for more in the caller's FIFO.
        const ULONG p = m_HighSpeed && m_RenderPacketInterval >= 1 && m_RenderPacketInterval <= 8 ? m_RenderPacketInterval : 1;
        const ULONGLONG capFrames = RenderPacketCap(record) / record->BytesPerFrame;
        ULONGLONG carry = record->FeedbackCarry;
        for (ULONGLONG step = 0; step < steps; step += p) {
            ULONGLONG packet = 0;
            for (ULONG k = 0; k < p && step + k < steps; ++k) {
                // With a value of 0x18000 (1.5 frames) and zero carry, the first step gives 1
                // frame and carry 0x8000, and the second gives 2 frames and carry 0.
                ULONGLONG total = feedbackValue + carry;
                packet += total >> 16;
                carry = total & 0xFFFF;
            }
            frames += packet < capFrames ? packet : capFrames;
        }
    } else if (m_pPatternRow != nullptr) {
        ULONG position = m_PatternPosition;
        for (ULONGLONG i = 0; i < steps; ++i) {
            frames += PatternEntry(m_pPatternRow, m_HighSpeed, position);
            position = NextPatternPosition(m_pPatternRow, m_HighSpeed, position);
        }
    }
    ULONGLONG bytes = frames * record->BytesPerFrame;
    // A byte count beyond 32 bits is clamped to MAXULONG.
    return bytes > MAXULONG ? MAXULONG : static_cast<ULONG>(bytes);
}

NTSTATUS CUSBAudioCL::SubmitRenderTransfer(PMDL mdl, ULONG bytes, ULONG msPerTransfer,
                                           PUSB_COMPLETION_CALLBACK callback, PVOID clientContext)
{
    return SubmitRender(mdl, bytes, msPerTransfer, callback, clientContext, RENDER_ASAP_FLAGS, 0);
}

NTSTATUS CUSBAudioCL::SubmitRenderTransferSynced(PMDL mdl, ULONG bytes, ULONG msPerTransfer,
                                                 PUSB_COMPLETION_CALLBACK callback, PVOID clientContext,
                                                 ULONG startFrame)
{
    return SubmitRender(mdl, bytes, msPerTransfer, callback, clientContext, USBD_TRANSFER_DIRECTION_OUT, startFrame);
}

// Plans the packets first and touches no pool until the plan fits one pooled URB.
NTSTATUS CUSBAudioCL::SubmitRender(PMDL mdl, ULONG bytes, ULONG msPerTransfer, PUSB_COMPLETION_CALLBACK callback,
                                   PVOID clientContext, ULONG transferFlags, ULONG startFrame)
{
    USB_STREAMING_INTERFACE *record = m_pRender;
    if (record == nullptr || record->DataPipe == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG b = record->BytesPerFrame;
    // msPerTransfer is bounded by the packet limit, which it equals at full speed, where there is
    // one packet per millisecond.
    if (mdl == nullptr || bytes == 0 || callback == nullptr || b == 0 || msPerTransfer == 0 ||
        msPerTransfer > USBCL_MAX_ISOCH_PACKETS) {
        return STATUS_INVALID_PARAMETER;
    }
    // Steps are (micro)frames; a packet spans P of them at high speed and one at full speed.
    const ULONG p = m_HighSpeed && m_RenderPacketInterval >= 1 && m_RenderPacketInterval <= 8 ? m_RenderPacketInterval : 1;
    // At high speed the packet count is rounded up to whole milliseconds of packets; for example,
    // p = 2 gives a multiple of 4.
    const ULONG padMultiple = m_HighSpeed ? 8 / p : 1;
    const BOOLEAN implicit = IsImplicitFeedbackMode();
    const BOOLEAN prefixed = HasLengthPrefixedRender();
    const ULONG cap = RenderPacketCap(record);
    NTSTATUS status = STATUS_SUCCESS;
    RENDER_PLAN plan = {};

    if (implicit) {
        // A length-prefixed device cannot take unprefixed packets, and its prefixes are laid
        // out from the pattern, which does not follow the captured amount.
        const ULONG n = record->NominalPacketBytes;
        // Number of packets in msPerTransfer milliseconds.
        const ULONG count = m_HighSpeed ? msPerTransfer * 8 / p : msPerTransfer;
        plan.Layout = RENDER_LAYOUT::Implicit;
        if (prefixed) {
            status = STATUS_NOT_SUPPORTED;
        } else if (n == 0) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            // d is how many frames the captured amount differs from count nominal packets,
            // truncated toward zero. With n = 192, b = 6 and count = 8: 1530 bytes gives -1, so 7
            // nominal packets and 1 minimum packet if ExactRate is set; 1542 bytes gives +1, so 1
            // maximum packet and 7 nominal packets; 1533 bytes gives 0 and falls through.
            LONGLONG d = (static_cast<LONGLONG>(bytes) - static_cast<LONGLONG>(count) * n) / static_cast<LONGLONG>(b);
            if (d < 0 && d >= -static_cast<LONGLONG>(count) && record->ExactRate) {
                plan.NominalCount = static_cast<ULONG>(count + d);
                plan.MinimumCount = static_cast<ULONG>(-d);
            } else if (d >= 1 && d <= static_cast<LONGLONG>(count) && record->MaximumPacketBytes > n) {
                plan.MaximumCount = static_cast<ULONG>(d);
                plan.NominalCount = static_cast<ULONG>(count - d);
            } else {
                // Enough nominal packets to hold bytes, rounded up; 1533 / 192 needs 8. A count
                // past the limit is clamped to one over it, so the check below rejects it.
                ULONGLONG nominal = (static_cast<ULONGLONG>(bytes) + n - 1) / n;
                plan.NominalCount = nominal > USBCL_MAX_ISOCH_PACKETS + 1 ? USBCL_MAX_ISOCH_PACKETS + 1
                                                                          : static_cast<ULONG>(nominal);
            }
            plan.Packets = plan.MaximumCount + plan.NominalCount + plan.MinimumCount;
            ULONG padded = RoundUp(plan.Packets, padMultiple);
            // Padding packets count as minimum packets; at layout each is clipped to the bytes
            // left, which can leave them empty.
            plan.MinimumCount += padded - plan.Packets;
            plan.Packets = padded;
        }
    } else if (record->FeedbackPipe != nullptr) {
        KLOCK_QUEUE_HANDLE lockHandle;
        KeAcquireInStackQueuedSpinLock(&record->FeedbackLock, &lockHandle);
        plan.FeedbackValue = record->FeedbackValueInUse;
        KeReleaseInStackQueuedSpinLock(&lockHandle);
        plan.Layout = RENDER_LAYOUT::Feedback;
        // The count stops as soon as it leaves the URB: a value of 0 or a tiny one would
        // otherwise take steps without end.
        ULONGLONG sum = 0;
        // The planning starts from the stored carry but does not store it back; only the Feedback
        // layout writes it.
        ULONGLONG carry = record->FeedbackCarry;
        // The limit test allows one packet past the maximum, so an unreachable amount ends over
        // the limit and is rejected below.
        while (sum < bytes && plan.Packets <= USBCL_MAX_ISOCH_PACKETS) {
            ++plan.Packets;
            ULONGLONG packet = 0;
            for (ULONG step = 0; step < p; ++step) {
                ULONGLONG total = plan.FeedbackValue + carry;
                packet += static_cast<ULONGLONG>(b) * (total >> 16);
                carry = total & 0xFFFF;
            }
            // Each packet is capped the same way GetRenderBytesPerTransfer caps it, so the two
            // agree on how much one transfer takes.
            sum += packet < cap ? packet : cap;
        }
        ULONG padded = RoundUp(plan.Packets, padMultiple);
        if (padded != plan.Packets) {
            // Padded packets are sized by spreading frames evenly rather than by the feedback, and
            // this layout leaves FeedbackCarry unchanged.
            plan.Layout = RENDER_LAYOUT::FeedbackPadded;
            plan.Packets = padded;
        }
    } else if (m_pPatternRow != nullptr) {
        plan.Layout = prefixed ? RENDER_LAYOUT::LengthPrefixed : RENDER_LAYOUT::Pattern;
        // Length-prefixed packets each take one pattern step, while plain pattern packets take p
        // steps.
        const ULONG stepsPerPacket = prefixed ? 1 : p;
        ULONGLONG sum = 0;
        ULONG position = m_PatternPosition;
        BOOLEAN progress = TRUE;
        for (ULONG step = 0; sum < bytes && progress && plan.Packets <= USBCL_MAX_ISOCH_PACKETS; ++step) {
            plan.Packets += step % stepsPerPacket == 0 ? 1 : 0;
            ULONG entry = PatternEntry(m_pPatternRow, m_HighSpeed, position);
            sum += static_cast<ULONGLONG>(b) * entry;
            position = NextPatternPosition(m_pPatternRow, m_HighSpeed, position);
            // Zero entries stop the loop only after 8 times the packet limit in steps, so a row of
            // zeros cannot loop forever.
            progress = entry != 0 || step < USBCL_MAX_ISOCH_PACKETS * 8;
        }
        // If the pattern never reached bytes, the count is set one over the limit so the check
        // below rejects it.
        plan.Packets = sum < bytes ? USBCL_MAX_ISOCH_PACKETS + 1 : RoundUp(plan.Packets, padMultiple);
    } else {
        status = STATUS_INVALID_DEVICE_STATE;
    }
    if (NT_SUCCESS(status) && (plan.Packets == 0 || plan.Packets > USBCL_MAX_ISOCH_PACKETS)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "render transfer of %lu bytes needs %lu packets\n",
                    bytes, plan.Packets);
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    USB_TRANSFER_CONTEXT *context = AllocateContext();
    if (context == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Callback = callback;
    context->ClientContext = clientContext;
    context->Pipe = record->DataPipe;
    // Every packet gets a prefix, including those past the end of the audio.
    const ULONG prefixBytes = LENGTH_PREFIX_BYTES * plan.Packets;
    if (plan.Layout == RENDER_LAYOUT::LengthPrefixed) {
        // Guards the sum bytes + prefixBytes against wrapping.
        if (bytes > MAXULONG - prefixBytes) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            context->BounceBuffer = ExAllocatePoolWithTag(PoolType(), bytes + prefixBytes, USBAUDIO_BOUNCE_TAG);
            context->BounceLength = prefixBytes;
            status = context->BounceBuffer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
    } else if (prefixed) {
        // The quirk device with a feedback pipe: its packets cannot be prefixed here.
        status = STATUS_UNSUCCESSFUL;
    }
    PURB urb = NT_SUCCESS(status) ? AllocateIsochUrb() : nullptr;
    if (NT_SUCCESS(status) && urb == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    PUCHAR audio = nullptr;
    if (NT_SUCCESS(status) && plan.Layout == RENDER_LAYOUT::LengthPrefixed) {
        // The MDL is mapped only for the length-prefixed layout, whose audio is copied into the
        // bounce buffer; other layouts hand the MDL to the URB. The MDL must cover bytes.
        audio = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, MdlPriority()));
        if (audio == nullptr || MmGetMdlByteCount(mdl) < bytes) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (!NT_SUCCESS(status)) {
        if (urb != nullptr) {
            FreeIsochUrb(urb);
        }
        FreeContext(context);
        return status;
    }

    ULONG urbLength = static_cast<ULONG>(GET_ISO_URB_SIZE(plan.Packets));
    // Zeroing leaves any packet Length the layout does not set at 0, as in FeedbackPadded.
    RtlZeroMemory(urb, urbLength);
    struct _URB_ISOCH_TRANSFER &iso = urb->UrbIsochronousTransfer;
    urb->UrbHeader.Length = static_cast<USHORT>(urbLength);
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = record->DataPipe->PipeHandle;
    iso.TransferFlags = transferFlags;
    iso.StartFrame = startFrame;
    iso.NumberOfPackets = plan.Packets;
    if (plan.Layout == RENDER_LAYOUT::LengthPrefixed) {
        iso.TransferBuffer = context->BounceBuffer;
        iso.TransferBufferLength = bytes + prefixBytes;
    } else {
        iso.TransferBufferMDL = mdl;
        iso.TransferBufferLength = bytes;
    }

    ULONG offset = 0;
    ULONG left = bytes;
    switch (plan.Layout) {
    case RENDER_LAYOUT::Implicit:
        for (ULONG i = 0; i < plan.Packets; ++i) {
            // With 1 maximum and 7 nominal packets, packet 0 is maximum, packets 1 to 7 are
            // nominal and any padding is minimum, each clipped to the bytes left.
            ULONG size = i < plan.MaximumCount                         ? record->MaximumPacketBytes
                         : i < plan.MaximumCount + plan.NominalCount ? record->NominalPacketBytes
                                                                       : record->MinimumPacketBytes;
            size = size < left ? size : left;
            iso.IsoPacket[i].Offset = offset;
            iso.IsoPacket[i].Length = size;
            offset += size;
            left -= size;
        }
        break;
    case RENDER_LAYOUT::FeedbackPadded: {
        // Frames spread evenly; an OUT packet's size follows from the next Offset.
        ULONG frames = bytes / b;
        for (ULONG i = 0; i < plan.Packets; ++i) {
            // For example, 600 bytes with b = 6 is 100 frames over 16 packets: the first 4 packets
            // take 7 frames and the rest 6, and 4·42 + 12·36 = 600.
            ULONG size = (frames / plan.Packets + (i < frames % plan.Packets ? 1 : 0)) * b;
            size = size < left ? size : left;
            iso.IsoPacket[i].Offset = offset;
            offset += size;
            left -= size;
        }
        break;
    }
    case RENDER_LAYOUT::Feedback: {
        ULONG carry = record->FeedbackCarry;
        for (ULONG i = 0; i < plan.Packets; ++i) {
            ULONG size = 0;
            // Every step of the packet moves the carry on, also those after the packet is
            // full or the transfer is laid out, as the transfer was sized.
            for (ULONG step = 0; step < p; ++step) {
                ULONGLONG total = static_cast<ULONGLONG>(plan.FeedbackValue) + carry;
                ULONGLONG want = static_cast<ULONGLONG>(b) * (total >> 16);
                // Room is the smaller of what the packet cap still allows and the bytes left; with
                // no cap (MAXULONG), only left bounds it.
                ULONG room = cap - size < left ? cap - size : left;
                ULONG take = want < room ? static_cast<ULONG>(want) : room;
                carry = static_cast<ULONG>(total & 0xFFFF);
                size += take;
                left -= take;
            }
            iso.IsoPacket[i].Offset = offset;
            iso.IsoPacket[i].Length = size;
            offset += size;
            // The carry is stored after each packet, so the next transfer continues the fractional
            // count.
            record->FeedbackCarry = carry;
        }
        break;
    }
    case RENDER_LAYOUT::Pattern: {
        ULONG position = m_PatternPosition;
        for (ULONG i = 0; i < plan.Packets; ++i) {
            ULONG size = 0;
            for (ULONG step = 0; step < p && left != 0; ++step) {
                ULONGLONG want = static_cast<ULONGLONG>(b) * PatternEntry(m_pPatternRow, m_HighSpeed, position);
                ULONG take = want < left ? static_cast<ULONG>(want) : left;
                position = NextPatternPosition(m_pPatternRow, m_HighSpeed, position);
                size += take;
                left -= take;
            }
            iso.IsoPacket[i].Offset = offset;
            iso.IsoPacket[i].Length = size;
            offset += size;
        }
        // The pattern position is saved so the next transfer continues the cycle where this one
        // ended.
        m_PatternPosition = position;
        break;
    }
    case RENDER_LAYOUT::LengthPrefixed: {
        // Every packet is a 32-bit little-endian count and that many audio bytes. Packets
        // past the audio are 4-byte prefixes of 0 and still take their place in the pattern.
        PUCHAR out = static_cast<PUCHAR>(context->BounceBuffer);
        ULONG room = bytes + prefixBytes;
        for (ULONG i = 0; i < plan.Packets; ++i) {
            iso.IsoPacket[i].Offset = offset;
            // A packet whose prefix would not fit keeps Length 0 from the zeroed URB and does not
            // move the pattern position.
            if (room - offset < LENGTH_PREFIX_BYTES) {
                continue;
            }
            ULONGLONG want = static_cast<ULONGLONG>(b) * PatternEntry(m_pPatternRow, m_HighSpeed, m_PatternPosition);
            ULONG n = want < left ? static_cast<ULONG>(want) : left;
            UsbWriteLe32(out + offset, n);
            // The copy source is the first audio byte not yet taken, at bytes - left.
            RtlCopyMemory(out + offset + LENGTH_PREFIX_BYTES, audio + (bytes - left), n);
            iso.IsoPacket[i].Length = n + LENGTH_PREFIX_BYTES;
            offset += n + LENGTH_PREFIX_BYTES;
            left -= n;
            m_PatternPosition = NextPatternPosition(m_pPatternRow, m_HighSpeed, m_PatternPosition);
        }
        break;
    }
    }

    context->Urb = urb;
    // On failure the URB is unlinked and both it and the context are freed here. The carry or
    // pattern position has already moved by then.
    status = SubmitUrbAsync(urb, context);
    if (!NT_SUCCESS(status)) {
        context->Urb = nullptr;
        FreeIsochUrb(urb);
        FreeContext(context);
    }
    return status;
}

NTSTATUS CUSBAudioCL::SubmitCaptureTransfer(PVOID buffer, ULONG length, PUSB_COMPLETION_CALLBACK callback,
                                            PVOID clientContext, ULONG startFrame)
{
    // No capture stream gives STATUS_INVALID_PARAMETER, while a stream without a data pipe gives
    // STATUS_NOT_SUPPORTED.
    if (m_pCapture == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pCapture->DataPipe == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return SubmitIsochIn(m_pCapture->DataPipe, buffer, length, callback, clientContext, startFrame);
}
