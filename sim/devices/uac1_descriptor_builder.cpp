// Descriptor builder of the full-speed audio class 1 device, and the edits that turn a built
// descriptor set into the malformed variants real devices show.
#include "descriptor_bytes.h"

#include <sim/uac_descriptors.h>

#include <algorithm>
#include <optional>

namespace sim {

using bytes::append;
using bytes::put16;
using bytes::put24;
using bytes::put8;

namespace {

// Builds the configuration, device and string descriptors of a simulated USB audio class 1 device
// from a uac1_options record, and edits a finished descriptor set into deliberately malformed
// variants. build_uac1_device writes the audio control interface (header, terminals, optional
// processing or mixer unit, feature units), then one streaming interface per direction through
// streaming_interface. It patches the header's and the configuration's wTotalLength only after
// their contents are written. apply_malformation walks the configuration by each descriptor's
// bLength with find_cs and interface_offsets, changes bytes in place, and then rewrites the
// configuration's total length so the change stays the only defect.
constexpr std::uint8_t cs_interface = 0x24;
constexpr std::uint8_t cs_endpoint = 0x25;

// Sets one bit per channel from bit 0: 2 channels give 0x0003 and 6 give 0x003F. Sixteen or more
// channels saturate at 0xFFFF, which also keeps the shift below the width of unsigned.
unsigned channel_config(std::uint8_t channels) { return channels >= 16 ? 0xFFFFu : (1u << channels) - 1u; }

void feature_unit(std::vector<std::uint8_t> &b, std::uint8_t id, std::uint8_t source,
                  std::uint8_t channels, std::uint8_t control_size)
{
    // Length is a 6-byte head, one control entry of control_size bytes per channel plus one, and a
    // closing byte. For 2 channels with control_size 1 that is 7 + 1 * 3 = 10 bytes.
    append(b, {7u + control_size * (channels + 1u), cs_interface, 6, id, source, control_size});
    // Entry 0 is the master channel, so the loop runs channels + 1 times.
    for (unsigned ch = 0; ch <= channels; ++ch) {
        const unsigned controls = 0x03; // mute and volume
        put8(b, controls);
        // Only the first byte of each entry carries the mute and volume bits; the other
        // control_size - 1 bytes stay zero.
        for (unsigned i = 1; i < control_size; ++i) {
            put8(b, 0);
        }
    }
    // Closing byte is the unit's string index, 0 for none.
    put8(b, 0);
}

// Writes one streaming interface: alternate 0 with no endpoints, then one alternate per format.
// Each format alternate has a general descriptor, a format descriptor, a data endpoint, its class
// endpoint, and a feedback endpoint when render uses one. An optional vendor alternate comes last.
void streaming_interface(std::vector<std::uint8_t> &b, const uac1_options &o, std::uint8_t number,
                         bool render, std::uint8_t audio_class)
{
    // Only the render direction can have its own feedback endpoint; capture never does.
    const bool sync_ep = render && o.render_sync == uac1_options::sync::sync_endpoint;
    const std::uint8_t data_ep = render ? uac1_ids::render_data_ep : uac1_ids::capture_data_ep;
    // Full speed always writes 1; only high speed uses the configured interval.
    const std::uint8_t interval = o.high_speed ? o.data_interval : 1;
    // The first alternate is this direction's own format with o.rates and format type 1. The
    // shared more_alternates follow in both directions.
    std::vector<uac1_options::alternate> alternates = {{render ? o.render_format : o.capture_format, o.rates, 1}};
    alternates.insert(alternates.end(), o.more_alternates.begin(), o.more_alternates.end());
    // Alternate 0 has zero endpoints, so selecting it takes no bus bandwidth.
    append(b, {9, 4, number, 0, 0, audio_class, 2, 0, 0});
    std::uint32_t max_packet = 0;
    for (std::size_t n = 0; n < alternates.size(); ++n) {
        const pcm_format &f = alternates[n].format;
        // An alternate with no rates of its own falls back to o.rates.
        const std::vector<std::uint32_t> &rates = alternates[n].rates.empty() ? o.rates : alternates[n].rates;
        const bool type_one = alternates[n].format_type == 1;
        append(b, {9, 4, number, static_cast<unsigned>(n + 1), sync_ep ? 2u : 1u, audio_class, 2, 0, 0});
        // The terminal link ties the alternate to this direction's USB streaming terminal,
        // followed by bDelay 1.
        append(b, {7, cs_interface, 1, render ? uac1_ids::render_usb_in : uac1_ids::capture_usb_out, 1});
        put16(b, type_one ? 0x0001 : 0x1001); // PCM, or MPEG for a type II alternate
        // Continuous rates are always written as two entries, lower and upper, with bSamFreqType
        // 0. Discrete rates write one entry each, with bSamFreqType equal to their count.
        const std::size_t rate_count = o.continuous_rates ? 2 : rates.size();
        const unsigned rate_type = o.continuous_rates ? 0u : static_cast<unsigned>(rate_count);
        if (type_one) {
            append(b, {static_cast<unsigned>(8 + 3 * rate_count), cs_interface, 2, 1, f.channels, f.subslot_bytes,
                       f.bits, rate_type});
        } else {
            // wMaxBitRate 384 kbit/s, wSamplesPerFrame 1152.
            append(b, {static_cast<unsigned>(9 + 3 * rate_count), cs_interface, 2, alternates[n].format_type});
            put16(b, 384);
            put16(b, 1152);
            put8(b, rate_type);
        }
        std::uint32_t max_rate = 0;
        for (std::size_t i = 0; i < rate_count; ++i) {
            // Missing entries are written as 0. With continuous rates and only 48000 listed, for
            // example, the upper bound becomes 0.
            const std::uint32_t rate = i < rates.size() ? rates[i] : 0;
            put24(b, rate);
            max_rate = std::max(max_rate, rate);
        }
        // 0x05 is isochronous and asynchronous. Adaptive changes the sync bits to 0x09 and
        // synchronous to 0x0D. Implicit feedback keeps the asynchronous bits and names the capture
        // data endpoint as its sync endpoint.
        unsigned attributes = 0x05;
        unsigned synch_address = 0;
        if (render) {
            switch (o.render_sync) {
            case uac1_options::sync::sync_endpoint:
                synch_address = uac1_ids::sync_ep;
                break;
            case uac1_options::sync::implicit_in:
                synch_address = uac1_ids::capture_data_ep;
                break;
            case uac1_options::sync::adaptive:
                attributes = 0x09;
                break;
            case uac1_options::sync::synchronous:
                attributes = 0x0D;
                break;
            }
        }
        // A packet of the highest rate (or the one the format is sized for) and one frame of
        // slack, per packet interval.
        const std::uint32_t per = o.high_speed ? 8000 : 1000;
        // The interval is clamped to 1..16 and turned into a period of 2^(interval-1) frames or
        // microframes; interval 4 gives 8.
        const std::uint32_t period = 1u << (std::clamp<unsigned>(interval, 1, 16) - 1);
        const std::uint32_t sized_for = f.max_rate != 0 ? f.max_rate : max_rate;
        // At full speed, 48000 Hz with period 1 gives (48000 + 999) / 1000 = 48, plus 1 frame of
        // slack = 49 frames; 2-channel 16-bit audio would make that 196 bytes. The result is
        // capped at 1023 bytes (full speed) or 1024 bytes (high speed).
        max_packet = std::min<std::uint32_t>(((sized_for * period + per - 1) / per + 1) * f.frame_bytes(),
                                             o.high_speed ? 1024 : 1023);
        // A nonzero render override replaces the computed size as given, without the cap.
        if (render && o.render_max_packet != 0) {
            max_packet = o.render_max_packet;
        }
        append(b, {9, 5, data_ep, attributes});
        put16(b, max_packet);
        append(b, {interval, 0, synch_address});
        const bool sf_control = render ? o.render_sf_control : o.capture_sf_control;
        // Bit 0 of bmAttributes advertises a sampling frequency control on the endpoint.
        append(b, {7, cs_endpoint, 1, sf_control ? 0x01u : 0x00u, 0, 0, 0});
        if (sync_ep) {
            // Feedback endpoint: isochronous with no sync type, a 3-byte packet, the same
            // interval, and o.refresh as bRefresh.
            append(b, {9, 5, uac1_ids::sync_ep, 0x01, 3, 0, interval, o.refresh, 0});
        }
    }
    if (o.vendor_alternate) {
        // A vendor mode on the same endpoint, without class-specific descriptors.
        append(b, {9, 4, number, static_cast<unsigned>(alternates.size() + 1), 1, 0xFF, 0xFF, 0, 0});
        append(b, {9, 5, data_ep, 0x05});
        put16(b, max_packet);
        append(b, {interval, 0, 0});
    }
}

// Finds the first class-specific AC descriptor of that subtype (inside wTotalLength).
std::optional<std::size_t> find_cs(const std::vector<std::uint8_t> &c, std::uint8_t subtype,
                                   std::uint8_t type = cs_interface)
{
    // Walks from the configuration's start by each bLength. It stops at a length below 2, so a
    // zeroed descriptor ends the search rather than looping forever.
    std::size_t at = 0;
    while (at + 2 < c.size() && c[at] >= 2) {
        if (c[at + 1] == type && c[at + 2] == subtype) {
            return at;
        }
        at += c[at];
    }
    return std::nullopt;
}

// Collects the offset of every standard interface descriptor (type 4), in order, with the same
// bLength walk and the same stop on a length below 2.
std::vector<std::size_t> interface_offsets(const std::vector<std::uint8_t> &c)
{
    std::vector<std::size_t> found;
    std::size_t at = 0;
    while (at + 1 < c.size() && c[at] >= 2) {
        if (c[at + 1] == 4) {
            found.push_back(at);
        }
        at += c[at];
    }
    return found;
}

} // namespace

// Writes the 18-byte device descriptor: bcdUSB 2.00 or 1.10, class left to the interfaces, a
// 64-byte control packet, string indices 1–3 and one configuration.
device_descriptors build_uac1_device(const uac1_options &o)
{
    device_descriptors set;
    set.speed = o.high_speed ? usb_speed::high : usb_speed::full;
    auto &d = set.device;
    append(d, {18, 1});
    put16(d, o.high_speed ? 0x0200 : 0x0110);
    append(d, {0, 0, 0, 64});
    put16(d, o.vendor_id);
    put16(d, o.product_id);
    put16(d, o.bcd_device);
    append(d, {1, 2, 3, 1});

    const std::uint8_t audio_class = o.vendor_class ? 0xFF : 0x01;
    const std::uint8_t streams = (o.render ? 1 : 0) + (o.capture ? 1 : 0);
    auto &c = set.configuration;
    // wTotalLength starts at 0 and is patched once the whole configuration is written. One control
    // interface plus one per stream; 0x80 sets the required reserved bit, and 50 units of 2 mA
    // request 100 mA.
    append(c, {9, 2, 0, 0, 1u + streams, 1, 0, 0x80, 50});
    append(c, {9, 4, 0, 0, 0, audio_class, 1, 0, 0});

    // The header's offset is kept so its wTotalLength can be patched after the units and terminals
    // that follow it.
    const std::size_t header_at = c.size();
    append(c, {8u + streams, cs_interface, 1});
    put16(c, 0x0100);
    put16(c, 0);
    put8(c, streams);
    // Lists interfaces 1..streams, matching the numbers handed out below: render first, then
    // capture.
    for (std::uint8_t i = 1; i <= streams; ++i) {
        put8(c, i);
    }

    if (o.render) {
        const std::uint8_t ch = o.render_format.channels;
        // USB streaming input terminal (0x0101) carrying the host's audio into the render chain.
        append(c, {12, cs_interface, 2, uac1_ids::render_usb_in});
        put16(c, 0x0101);
        append(c, {0, ch});
        put16(c, channel_config(ch));
        append(c, {0, 0});
        std::uint8_t source = uac1_ids::render_usb_in;
        // A processing unit takes precedence over a mixer unit; either one sits between the
        // terminal and the feature unit and becomes its source.
        if (o.processing_unit) {
            append(c, {15, cs_interface, 7, uac1_ids::extra_unit});
            put16(c, 1);
            append(c, {1, source, ch});
            put16(c, channel_config(ch));
            append(c, {0, 1, 0, 0});
            source = uac1_ids::extra_unit;
        } else if (o.mixer_unit) {
            append(c, {12, cs_interface, 4, uac1_ids::extra_unit, 1, source, ch});
            put16(c, channel_config(ch));
            append(c, {0, 0, 0});
            source = uac1_ids::extra_unit;
        }
        feature_unit(c, uac1_ids::render_fu, source, ch, o.fu_control_size);
        // The render chain ends at a speaker output terminal (0x0301) fed by the render feature
        // unit.
        append(c, {9, cs_interface, 3, uac1_ids::speaker_out});
        put16(c, 0x0301);
        append(c, {0, uac1_ids::render_fu, 0});
    }
    if (o.capture) {
        const std::uint8_t ch = o.capture_format.channels;
        // Capture runs from a microphone input terminal (0x0201) through its feature unit to a USB
        // streaming output terminal.
        append(c, {12, cs_interface, 2, uac1_ids::mic_in});
        put16(c, 0x0201);
        append(c, {0, ch});
        put16(c, channel_config(ch));
        append(c, {0, 0});
        feature_unit(c, uac1_ids::capture_fu, uac1_ids::mic_in, ch, o.fu_control_size);
        append(c, {9, cs_interface, 3, uac1_ids::capture_usb_out});
        put16(c, 0x0101);
        append(c, {0, uac1_ids::capture_fu, 0});
    }
    // The header's total covers the header itself and all units and terminals, but not the
    // streaming interfaces written after it.
    bytes::set16(c, header_at + 5, static_cast<unsigned>(c.size() - header_at));

    std::uint8_t number = 1;
    if (o.render) {
        streaming_interface(c, o, number++, true, audio_class);
    }
    if (o.capture) {
        streaming_interface(c, o, number++, false, audio_class);
    }
    // The configuration total at offset 2 is set last, once it covers every descriptor.
    bytes::set16(c, 2, static_cast<unsigned>(c.size()));

    // String 0 lists one language, US English (0x0409); indices 1–3 match those in the device
    // descriptor.
    set.strings[0] = encode_language_ids({0x0409});
    set.strings[1] = encode_string_descriptor(o.manufacturer);
    set.strings[2] = encode_string_descriptor(o.product);
    set.strings[3] = encode_string_descriptor(o.serial);
    return set;
}

uac1_options standard_uac1_options()
{
    uac1_options o;
    o.rates = {44100, 48000};
    o.capture_sf_control = false;
    return o;
}

// Works on a copy of the set and changes only one thing per kind. The configuration total is
// recomputed at the end, so an erase does not also leave a wrong overall length.
device_descriptors apply_malformation(device_descriptors set, malformation kind)
{
    auto &c = set.configuration;
    // A header with bcdADC 2.00 or higher has an extra bCategory byte before wTotalLength, moving
    // the total from offset 5 to offset 6.
    const bool uac2 = find_cs(c, 1).has_value() && bytes::get16(c, *find_cs(c, 1) + 3) >= 0x0200;
    const std::size_t total_at = uac2 ? 6 : 5;
    switch (kind) {
    case malformation::no_ac_header:
        // Erases the whole control header; every later descriptor moves up by its length.
        if (auto at = find_cs(c, 1)) {
            c.erase(c.begin() + static_cast<std::ptrdiff_t>(*at),
                    c.begin() + static_cast<std::ptrdiff_t>(*at + c[*at]));
        }
        break;
    case malformation::header_total_past_interface:
        if (auto at = find_cs(c, 1)) {
            // Adding 20 makes the header claim bytes past the end of the control interface's
            // descriptors.
            bytes::set16(c, *at + total_at, bytes::get16(c, *at + total_at) + 20);
        }
        break;
    case malformation::zero_length_entity:
        if (auto at = find_cs(c, 6)) {
            // A zero bLength also stops find_cs and interface_offsets at this point for any later
            // search.
            c[*at] = 0;
        }
        break;
    case malformation::truncated_entity:
        if (auto at = find_cs(c, 6)) {
            // Keeps only bLength, type, subtype and ID. A 10-byte unit loses 6 bytes, and the
            // header total shrinks by the same 6 so that it stays consistent.
            const std::size_t cut = c[*at] - 4u;
            c[*at] = 4;
            c.erase(c.begin() + static_cast<std::ptrdiff_t>(*at + 4),
                    c.begin() + static_cast<std::ptrdiff_t>(*at + 4 + cut));
            if (auto header = find_cs(c, 1)) {
                bytes::set16(c, *header + total_at,
                             bytes::get16(c, *header + total_at) - static_cast<unsigned>(cut));
            }
        }
        break;
    case malformation::fu_control_size_zero:
        // Offset 5 is bControlSize only in the class 1 layout, so class 2 sets are left unchanged.
        if (auto at = find_cs(c, 6); at && !uac2) {
            c[*at + 5] = 0;
        }
        break;
    case malformation::output_terminal_source_dangling:
        if (auto at = find_cs(c, 3)) {
            // Offset 7 of a class 1 output terminal is bSourceID.
            c[*at + 7] = 0xEE;
        }
        break;
    case malformation::selector_cycle:
        if (auto at = find_cs(c, 5)) {
            // Offset 5 is the selector unit's first input; setting it to the unit's own ID makes
            // the unit its own source.
            c[*at + 5] = c[*at + 3];
        }
        break;
    case malformation::as_interface_gap: {
        // Every descriptor that carries the last interface number is moved up by one. With render
        // as 1 and capture as 2, capture becomes 3 while the header still lists 2.
        const auto offsets = interface_offsets(c);
        if (!offsets.empty()) {
            const std::uint8_t last = c[offsets.back() + 2];
            for (std::size_t at : offsets) {
                if (c[at + 2] == last) {
                    c[at + 2] = static_cast<std::uint8_t>(last + 1);
                }
            }
        }
        break;
    }
    case malformation::alternate_gap: {
        std::optional<std::size_t> last_alt;
        for (std::size_t at : interface_offsets(c)) {
            // Finds the last nonzero alternate of interface 1 and moves its number up by one, so
            // alternates 0, 1, 2 become 0, 1, 3.
            if (c[at + 2] == 1 && c[at + 3] > 0) {
                last_alt = at;
            }
        }
        if (last_alt) {
            c[*last_alt + 3] = static_cast<std::uint8_t>(c[*last_alt + 3] + 1);
        }
        break;
    }
    case malformation::data_interval_16:
        for (std::size_t at = 0; at + 6 < c.size() && c[at] >= 2; at += c[at]) {
            // Chooses the first endpoint whose usage bits 4–5 are zero. In a built set that is the
            // first data endpoint, because it precedes any feedback endpoint.
            if (c[at + 1] == 5 && (c[at + 3] & 0x30) == 0) {
                c[at + 6] = 16;
                break;
            }
        }
        break;
    case malformation::device_descriptor_17:
        // bLength still reads 18 while only 17 bytes remain.
        set.device.resize(17);
        break;
    }
    bytes::set16(c, 2, static_cast<unsigned>(c.size()));
    return set;
}

} // namespace sim
