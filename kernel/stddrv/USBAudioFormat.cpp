// CUSBAudioCL format selection: the search for an alternate that carries a format, the
// class 1 endpoint sampling-frequency requests, the selection with its sizes, and the range
// of formats a direction offers.
#include "USBAudioCL.h"
#include "USBAudioClock.h"
#include "USBAudioEntity.h"
#include "USBPacketPattern.h"
#include "UsbDescriptor.h"
#include "StdTrace.h"

namespace {

// Request-type and request pairs of the class 1 sampling-frequency read and write; GetEndpointRate
// and SetEndpointRate send them with the endpoint address as wIndex and a 3-byte payload.
constexpr UCHAR ENDPOINT_GET = 0xA2;
constexpr UCHAR ENDPOINT_SET = 0x22;
constexpr UCHAR UAC1_GET_CUR = 0x81;
constexpr UCHAR UAC1_SET_CUR = 0x01;
// FORMAT_TYPE_I is compared with format[3] on class 1 and with general[5] on class 2. The UAC1
// tags are compared with the word at general offset 5, and the UAC2 values are bits tested in the
// dword at general offset 6.
constexpr ULONG FORMAT_TYPE_I = 1;
constexpr ULONG UAC1_TAG_PCM = 1;
constexpr ULONG UAC1_TAG_PCM8 = 2;
constexpr ULONG UAC2_FORMAT_PCM = 0x1;
constexpr ULONG UAC2_FORMAT_PCM8 = 0x2;
// Rates a class 1 capture endpoint without its own rate control is moved to.
constexpr ULONG RATE_44100 = 44100;
// ConfirmCaptureRate writes only these two rates; a capture endpoint asked for any other rate is
// only read and compared.
constexpr ULONG RATE_48000 = 48000;

// Number of rates a class 1 type I format lists (0: a continuous range).
ULONG Uac1RateCount(const UCHAR *format)
{
    // Discrete rates follow this count as 3-byte values from offset 8; a count of 0 puts the lower
    // and upper bounds at offsets 8 and 11.
    return UsbDescByte(format, 7);
}

// A continuous range matches inclusively only when both bounds are inside the descriptor. A
// discrete list matches on the first equal entry; an entry cut off by the descriptor's length
// counts as no match. Example: count 2 listing 44100 and 48000 matches 48000 at i = 1.
BOOLEAN Uac1RateMatches(const UCHAR *format, ULONG rate)
{
    ULONG count = Uac1RateCount(format);
    BOOLEAN match = FALSE;
    if (count == 0) {
        match = UsbDescHas(format, 8, 6) && UsbDescTriple(format, 8) <= rate && rate <= UsbDescTriple(format, 11);
    }
    for (ULONG i = 0; count != 0 && i < count && !match; ++i) {
        match = UsbDescHas(format, 8 + 3 * i, 3) && UsbDescTriple(format, 8 + 3 * i) == rate;
    }
    return match;
}

// Bit 0 of byte 3 of the class-specific endpoint descriptor marks the sampling-frequency control;
// without it, SetUac1Rate and RestoreStreamRate send no rate to a render endpoint.
BOOLEAN HasSamplingFrequencyControl(const UCHAR *csEndpoint)
{
    return (UsbDescByte(csEndpoint, 3) & 0x01) != 0;
}

} // namespace

// bInterval is clamped to 1..4 before the shift. Example: 0 gives period 1, 4 gives 8, and 7 is
// clamped to 4 and also gives 8. Full-speed class 1 endpoints report period 1 whatever bInterval
// says.
ULONG CUSBAudioCL::EndpointPeriod(const UCHAR *endpoint) const
{
    ULONG interval = UsbDescByte(endpoint, 6);
    interval = interval == 0 ? 1 : (interval > 4 ? 4 : interval);
    return m_HighSpeed || m_IsUac2 ? 1u << (interval - 1) : 1;
}

ULONG CUSBAudioCL::EndpointBytesPerMs(const UCHAR *endpoint) const
{
    ULONG maxPacket = UsbDescWord(endpoint, 4);
    // Bits 0-10 of wMaxPacketSize are the packet size and bits 11-12 are the extra transactions,
    // which only the high-speed path uses. Example: 192 at high speed with bInterval 4 gives 192 *
    // 8 / 8 = 192 bytes; at full speed it gives 192 / 1.
    ULONG perInterval = (((maxPacket >> 11) & 3) + 1) * (maxPacket & 0x7FF);
    // A packet serves its whole period; the bytes of a millisecond follow from that.
    return m_HighSpeed ? perInterval * 8 / EndpointPeriod(endpoint) : (maxPacket & 0x7FF) / EndpointPeriod(endpoint);
}

// On any failure *rate is 0, so callers may trace it without checking the status first.
NTSTATUS CUSBAudioCL::GetEndpointRate(UCHAR endpoint, PULONG rate)
{
    UCHAR data[3] = {};
    ULONG returned = 0;
    NTSTATUS status = ControlRequest(ENDPOINT_GET, UAC1_GET_CUR, endpoint, sizeof(data), data, &returned);
    // A short answer becomes a distinct error, so SetUac1Rate's stall tolerance does not accept
    // it.
    if (NT_SUCCESS(status) && returned != sizeof(data)) {
        // Told apart from a stalled request, which completes as STATUS_UNSUCCESSFUL.
        status = STATUS_DEVICE_DATA_ERROR;
    }
    *rate = NT_SUCCESS(status) ? UsbReadLe24(data) : 0;
    return status;
}

NTSTATUS CUSBAudioCL::SetEndpointRate(UCHAR endpoint, ULONG rate)
{
    // Little-endian 3 bytes: 48000 (0xBB80) goes out as 0x80, 0xBB, 0x00. Bits above the 24th are
    // dropped.
    UCHAR data[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16)};
    return ControlRequest(ENDPOINT_SET, UAC1_SET_CUR, endpoint, sizeof(data), data);
}

// Read, then write and read again only when needed, then compare. A failed read or write returns
// its own status; a device left at another rate gives STATUS_NOT_SUPPORTED. Search only changes
// which trace lines are written.
NTSTATUS CUSBAudioCL::ConfirmCaptureRate(UCHAR endpoint, ULONG rate, BOOLEAN search)
{
    ULONG current = 0;
    NTSTATUS status = GetEndpointRate(endpoint, &current);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "  -> GET_CUR(Freq) failed.\n");
    } else if (search) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "  SearchStreamingFormat GET_CUR(Freq) = %lu\n",
                    current);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "  SelectStreamingFormat[%s] GET_CUR(freq) = %lu\n",
                    TRACE_DIRECTION(TRUE), current);
    }
    // Example: an endpoint at 48000 asked for 44100 is written and read back. Asked for 32000, it
    // is not written and fails at the final comparison.
    if (NT_SUCCESS(status) && current != rate && (rate == RATE_44100 || rate == RATE_48000)) {
        if (search) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "  SearchStreamingFormat SET_CUR(Freq) = %lu\n",
                        rate);
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE,
                        "  SelectStreamingFormat[%s] SET_CUR(Freq) = %lu\n", TRACE_DIRECTION(TRUE), rate);
        }
        status = SetEndpointRate(endpoint, rate);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "  -> SET_CUR(Freq) failed.\n");
        } else {
            status = GetEndpointRate(endpoint, &current);
        }
    }
    // current holds the read-back rate when a write was made, otherwise the first read.
    if (NT_SUCCESS(status) && current != rate) {
        status = STATUS_NOT_SUPPORTED;
    }
    return status;
}

// The rate is not checked here; for class 2, SearchStreamingFormat asks the terminal's clock
// before scanning. The PCM8 bit counts only for an 8-bit resolution. Example: 24 bits in a 3-byte
// subslot match, but in a 4-byte subslot they do not.
BOOLEAN CUSBAudioCL::MatchUac2(const USB_ALTERNATE_SETTING &alternate, ULONG channels, ULONG bits)
{
    const UCHAR *general = alternate.AsGeneral;
    const UCHAR *format = alternate.FormatType;
    BOOLEAN match = UsbDescHas(general, 10, 1) && UsbDescHas(format, 5, 1) && general[5] == FORMAT_TYPE_I;
    if (match) {
        ULONG formats = UsbDescDword(general, 6);
        ULONG resolution = format[5];
        match = ((formats & UAC2_FORMAT_PCM) != 0 || (resolution == 8 && (formats & UAC2_FORMAT_PCM8) != 0)) &&
                general[10] == channels && resolution == bits &&
                // The stream carries packed samples of bits / 8 bytes: a wider subslot is not it.
                format[4] * 8u == bits;
    }
    return match;
}

// This check can change the device's alternate setting. For a capture endpoint without a rate
// control that lists at least two rates, the alternate is selected, the endpoint's rate is
// confirmed, and the previous alternate is selected again.
NTSTATUS CUSBAudioCL::MatchUac1(USB_STREAMING_INTERFACE *record, ULONG index, ULONG channels, ULONG bits, ULONG rate)
{
    const USB_ALTERNATE_SETTING &alternate = record->Alternates[index];
    const UCHAR *general = alternate.AsGeneral;
    const UCHAR *format = alternate.FormatType;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    // The tag must be PCM8 when the resolution byte is 8, and PCM otherwise.
    if (UsbDescHas(general, 5, 2) && UsbDescHas(format, 7, 1) && format[3] == FORMAT_TYPE_I &&
        UsbDescWord(general, 5) == (format[6] == 8 ? UAC1_TAG_PCM8 : UAC1_TAG_PCM) && Uac1RateMatches(format, rate)) {
        status = STATUS_SUCCESS;
    }
    // A capture endpoint without a rate control that lists several rates runs at whatever rate
    // it has: the alternate is selected to read it, and set when the rate is one of the two
    // this driver moves it to.
    if (NT_SUCCESS(status) && Uac1RateCount(format) >= 2 && record->Direction == USB_STREAM_CAPTURE &&
        !HasSamplingFrequencyControl(alternate.CsEndpoint)) {
        // The previous alternate is restored even when selection or confirmation failed. A failed
        // restore is reported only when everything before it succeeded.
        ULONG previous = record->CurrentAlternate;
        status = SelectRecordAlternate(record, index);
        if (NT_SUCCESS(status)) {
            status = ConfirmCaptureRate(alternate.Endpoint[2], rate, TRUE);
        }
        NTSTATUS restored = SelectRecordAlternate(record, previous);
        status = NT_SUCCESS(status) ? restored : status;
    }
    // Bytes 4, 5 and 6 are the channels, the subframe size and the resolution. A subframe wider
    // than bits / 8 is rejected, as in MatchUac2.
    if (NT_SUCCESS(status) && (format[4] != channels || format[6] != bits || UsbDescByte(format, 5) * 8u != bits)) {
        status = STATUS_NOT_SUPPORTED;
    }
    return status;
}

// Alternate 0 is never reported as a match. *alternate stays 0 on every path except a match, so
// any zero argument returns STATUS_SUCCESS with alternate 0, which is how SelectStreamingFormat
// goes back to alternate 0.
NTSTATUS CUSBAudioCL::SearchStreamingFormat(USB_STREAMING_INTERFACE *record, ULONG channels, ULONG bits, ULONG rate,
                                            PULONG alternate)
{
    NTSTATUS status = STATUS_SUCCESS;
    *alternate = 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "  SearchStreamingFormat ( %lu ch / %lu bps / %lu Hz)\n",
                channels, bits, rate);
    if (record == nullptr) {
        status = STATUS_NOT_SUPPORTED;
    } else if (channels == 0 || bits == 0 || rate == 0) {
        status = STATUS_SUCCESS;
    } else {
        // Class 2 checks the rate once, for the whole interface, through the clock that feeds the
        // terminal; if the terminal or clock is missing, the search fails.
        if (m_IsUac2) {
            CUSBAudioClock *clock = record->Terminal != nullptr ? record->Terminal->GetClock() : nullptr;
            status = clock != nullptr ? clock->IsFrequencySupported(rate) : STATUS_NOT_SUPPORTED;
        }
        BOOLEAN found = FALSE;
        // The scan stops at the lowest matching alternate. Any MatchUac1 failure, including a
        // failed device request, only means no match, so the search ends as STATUS_NOT_SUPPORTED.
        for (ULONG i = 1; NT_SUCCESS(status) && !found && i < record->AlternateCount; ++i) {
            const USB_ALTERNATE_SETTING &entry = record->Alternates[i];
            // An alternate with only its interface descriptor carries no format and is skipped.
            if (entry.Endpoint == nullptr || entry.AsGeneral == nullptr || entry.FormatType == nullptr) {
                continue;
            }
            found = m_IsUac2 ? MatchUac2(entry, channels, bits)
                             : NT_SUCCESS(MatchUac1(record, i, channels, bits, rate));
            if (found) {
                *alternate = i;
            }
        }
        if (NT_SUCCESS(status) && !found) {
            status = STATUS_NOT_SUPPORTED;
        }
    }
    return status;
}

// Only the status is used; the alternate found is discarded. The device may still be sent the
// capture-rate requests of MatchUac1.
NTSTATUS CUSBAudioCL::IsFormatSupported(ULONG direction, ULONG channels, ULONG bits, ULONG rate)
{
    ULONG alternate = 0;
    return SearchStreamingFormat(GetStreamingInterface(direction), channels, bits, rate, &alternate);
}

// This runs after the alternate is selected, so it targets the endpoint of
// record->CurrentAlternate. A format that lists exactly one rate gets no request, and neither does
// a render endpoint without the control.
NTSTATUS CUSBAudioCL::SetUac1Rate(USB_STREAMING_INTERFACE *record, ULONG rate)
{
    NTSTATUS status = STATUS_SUCCESS;
    const USB_ALTERNATE_SETTING &entry = record->Alternates[record->CurrentAlternate];
    if (Uac1RateCount(entry.FormatType) != 1) {
        if (HasSamplingFrequencyControl(entry.CsEndpoint)) {
            // A refused request is no refused stream: the endpoint streams at the rate it runs
            // at, so it is asked for that rate, and only another answer fails the selection. An
            // endpoint that stalls both requests streams at a rate its alternate lists; any
            // other failure of the read (a device gone, a short answer) is the selection's.
            status = SetEndpointRate(entry.Endpoint[2], rate);
            if (!NT_SUCCESS(status)) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DEVICE, "  -> SET_CUR(Freq) failed.\n");
                ULONG current = 0;
                status = GetEndpointRate(entry.Endpoint[2], &current);
                if (status == STATUS_UNSUCCESSFUL) {
                    status = STATUS_SUCCESS;
                } else if (NT_SUCCESS(status) && current != rate) {
                    status = STATUS_NOT_SUPPORTED;
                }
                TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE,
                            "  SelectStreamingFormat[%s] GET_CUR(freq) = %lu\n", TRACE_DIRECTION(record->Direction != 0),
                            current);
            }
        } else if (record->Direction == USB_STREAM_CAPTURE) {
            status = ConfirmCaptureRate(entry.Endpoint[2], rate, FALSE);
        }
    }
    return status;
}

// Steps in order: find the render pattern, search, check that packets fit, set the class 2 clock,
// select the alternate, then set the class 1 rate. On success the frame size and render pattern
// state are stored; on failure or a zero format they are cleared.
NTSTATUS CUSBAudioCL::SelectStreamingFormat(ULONG direction, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG milliseconds, PULONG bytesPerTransfer)
{
    NTSTATUS status = STATUS_SUCCESS;
    USB_STREAMING_INTERFACE *record = GetStreamingInterface(direction);
    BOOLEAN withFormat = channels != 0 && bits != 0 && rate != 0;
    const USB_PACKET_PATTERN_ROW *row = nullptr;
    ULONG alternate = 0;
    *bytesPerTransfer = 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE,
                "  SelectStreamingFormat[%s] ( %lu ch / %lu bps / %lu Hz)\n", TRACE_DIRECTION(direction != 0), channels,
                bits, rate);
    if (record == nullptr) {
        status = STATUS_NOT_SUPPORTED;
    } else if (direction == 0 && withFormat) {
        row = UsbFindPacketPattern(rate);
        if (row == nullptr) {
            status = STATUS_NOT_SUPPORTED;
        }
    }
    if (NT_SUCCESS(status)) {
        status = SearchStreamingFormat(record, channels, bits, rate, &alternate);
    }
    // Example: 2 channels of 16 bits give 4 bytes per frame.
    ULONG bytesPerFrame = channels * (bits / 8);
    ULONG factor = 1;
    // Each render packet carries factor consecutive pattern entries, wrapping at the row's end.
    // Example: entries 5, 5, 6 with factor 2 give windows of 10, 11 and 11 frames; at 4 bytes per
    // frame, 44 bytes must fit one packet.
    if (NT_SUCCESS(status) && row != nullptr) {
        // Every packet of the pattern must fit the endpoint: a rate whose packets do not is
        // not offered by this alternate.
        const UCHAR *endpoint = record->Alternates[alternate].Endpoint;
        factor = EndpointPeriod(endpoint);
        ULONG length = m_HighSpeed ? row->HighSpeedLength : row->FullSpeedLength;
        const ULONG *entries = m_HighSpeed ? row->HighSpeedEntries : row->FullSpeedEntries;
        ULONG largest = 0;
        for (ULONG start = 0; start < length; ++start) {
            ULONG frames = 0;
            for (ULONG k = 0; k < factor; ++k) {
                frames += entries[(start + k) % length];
            }
            largest = frames > largest ? frames : largest;
        }
        ULONG maxPacket = UsbDescWord(endpoint, 4);
        // This is one packet's capacity, not divided by the period, because one packet serves the
        // whole window of factor entries.
        ULONG capacity = m_HighSpeed ? (((maxPacket >> 11) & 3) + 1) * (maxPacket & 0x7FF) : (maxPacket & 0x7FF);
        if (largest * bytesPerFrame > capacity) {
            status = STATUS_NOT_SUPPORTED;
        }
    }
    // The clock gets the rate before the alternate that streams at it is selected.
    if (NT_SUCCESS(status) && m_IsUac2 && withFormat) {
        CUSBAudioClock *clock = record->Terminal != nullptr ? record->Terminal->GetClock() : nullptr;
        status = clock != nullptr ? clock->SetFrequency(rate) : STATUS_NOT_SUPPORTED;
    }
    if (NT_SUCCESS(status)) {
        status = SelectRecordAlternate(record, alternate);
    }
    if (NT_SUCCESS(status) && !m_IsUac2 && withFormat) {
        status = SetUac1Rate(record, rate);
    }
    // bytesPerTransfer follows the endpoint's capacity, not the format's data rate. Example: 10 ms
    // on an endpoint of 192 bytes per ms gives 1920.
    if (NT_SUCCESS(status) && withFormat) {
        record->BytesPerFrame = bytesPerFrame;
        if (direction == 0) {
            m_pRenderPattern = row;
            m_RenderPatternPosition = 0;
            m_RenderIntervalFactor = factor;
        }
        *bytesPerTransfer = milliseconds * EndpointBytesPerMs(record->Alternates[alternate].Endpoint);
    } else if (record != nullptr) {
        record->BytesPerFrame = 0;
        if (direction == 0) {
            m_pRenderPattern = nullptr;
            m_RenderPatternPosition = 0;
            m_RenderIntervalFactor = 1;
        }
    }
    return status;
}

// A zero rate, a missing record or alternate 0 returns STATUS_SUCCESS with nothing sent. A class 1
// alternate listing one rate or lacking the control is also left alone, and a class 1 capture
// endpoint is not confirmed again here.
NTSTATUS CUSBAudioCL::RestoreStreamRate(ULONG direction, ULONG rate)
{
    NTSTATUS status = STATUS_SUCCESS;
    USB_STREAMING_INTERFACE *record = GetStreamingInterface(direction);
    if (record == nullptr || record->CurrentAlternate == 0 || rate == 0) {
        return status;
    }
    const USB_ALTERNATE_SETTING &entry = record->Alternates[record->CurrentAlternate];
    if (m_IsUac2) {
        CUSBAudioClock *clock = record->Terminal != nullptr ? record->Terminal->GetClock() : nullptr;
        status = clock != nullptr ? clock->SetFrequency(rate) : STATUS_NOT_SUPPORTED;
    } else if (Uac1RateCount(entry.FormatType) != 1 && HasSamplingFrequencyControl(entry.CsEndpoint)) {
        status = SetEndpointRate(entry.Endpoint[2], rate);
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "rate %lu not restored on interface %u: 0x%08X\n", rate,
                    record->InterfaceNumber, status);
    }
    return status;
}

NTSTATUS CUSBAudioCL::GetFormatRange(ULONG direction, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                                     PULONG minRate, PULONG maxRate)
{
    NTSTATUS status = STATUS_SUCCESS;
    USB_STREAMING_INTERFACE *record = GetStreamingInterface(direction);
    ULONG channels = 0;
    // These starting values are not reported, because a direction with no channels, or class 1
    // with no rate read, fails first, and the class 2 clock fills both rates.
    ULONG lowBits = 0xFFFFFFFF;
    ULONG highBits = 0;
    ULONG lowRate = 0xFFFFFFFF;
    ULONG highRate = 0;
    for (ULONG i = 1; record != nullptr && i < record->AlternateCount; ++i) {
        const USB_ALTERNATE_SETTING &entry = record->Alternates[i];
        const UCHAR *general = entry.AsGeneral;
        const UCHAR *format = entry.FormatType;
        ULONG nrChannels = 0;
        ULONG resolution = 0;
        if (entry.Endpoint == nullptr || general == nullptr || format == nullptr) {
            continue;
        }
        if (m_IsUac2 && UsbDescHas(general, 10, 1) && UsbDescHas(format, 5, 1) && general[5] == FORMAT_TYPE_I) {
            nrChannels = general[10];
            resolution = format[5];
        } else if (!m_IsUac2 && UsbDescHas(format, 7, 1) && format[3] == FORMAT_TYPE_I) {
            nrChannels = format[4];
            resolution = format[6];
            ULONG count = Uac1RateCount(format);
            // A continuous range contributes its two bounds (r = 0 and 1, at offsets 8 and 11). A
            // discrete list contributes each listed rate, for example three rates when the count
            // is 3.
            for (ULONG r = 0; r < (count == 0 ? 2 : count); ++r) {
                if (UsbDescHas(format, 8 + 3 * r, 3)) {
                    ULONG value = UsbDescTriple(format, 8 + 3 * r);
                    lowRate = value < lowRate ? value : lowRate;
                    highRate = value > highRate ? value : highRate;
                }
            }
        }
        if (nrChannels != 0 && resolution != 0) {
            channels = nrChannels > channels ? nrChannels : channels;
            lowBits = resolution < lowBits ? resolution : lowBits;
            highBits = resolution > highBits ? resolution : highBits;
        }
    }
    if (channels == 0) {
        status = STATUS_NOT_SUPPORTED;
    } else if (m_IsUac2) {
        CUSBAudioClock *clock = record->Terminal != nullptr ? record->Terminal->GetClock() : nullptr;
        status = clock != nullptr ? clock->GetFrequencyRange(&lowRate, &highRate) : STATUS_NOT_SUPPORTED;
    } else if (highRate == 0) {
        status = STATUS_NOT_SUPPORTED;
    }
    *maxChannels = NT_SUCCESS(status) ? channels : 0;
    *minBits = NT_SUCCESS(status) ? lowBits : 0;
    *maxBits = NT_SUCCESS(status) ? highBits : 0;
    *minRate = NT_SUCCESS(status) ? lowRate : 0;
    *maxRate = NT_SUCCESS(status) ? highRate : 0;
    return status;
}
