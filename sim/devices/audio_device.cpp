// sim::audio_device: construction, the standard requests of the default pipe, stall rules
// and the model's accessors and fault setters.
#include "audio_device_state.h"

#include "descriptor_bytes.h"

#include <algorithm>

namespace sim {

namespace {

// Each optional field of the rule that is set must equal the request, and unset fields match
// anything. The entity is compared with the high byte of wIndex and the interface with its low
// byte. A rule that sets only bRequest 0x0B stalls every SET_INTERFACE, whatever interface it
// names.
bool rule_matches(const stall_rule &r, const setup_packet &s)
{
    return (!r.bmRequestType || *r.bmRequestType == s.bmRequestType) &&
           (!r.bRequest || *r.bRequest == s.bRequest) && (!r.wValue || *r.wValue == s.wValue) &&
           (!r.entity || *r.entity == (s.wIndex >> 8)) &&
           (!r.interface_number || *r.interface_number == (s.wIndex & 0xFF));
}

} // namespace

// Copies the shortest of the three lengths. A 18-byte device descriptor asked for with wLength 8
// into a 64-byte buffer copies 8 bytes and reports 8, not stalled. An empty answer gives a
// zero-length success, not a stall.
control_outcome answer_bytes(const setup_packet &setup, std::span<std::uint8_t> data,
                             std::span<const std::uint8_t> answer)
{
    const std::size_t n = std::min({answer.size(), std::size_t{setup.wLength}, data.size()});
    std::copy_n(answer.begin(), n, data.begin());
    return {false, static_cast<std::uint32_t>(n)};
}

// The topology has to be parsed before the loop, which reads its entities. Every class 2 clock
// source (subtype 0x0A) starts at options.initial_rate. A class 1 topology gets no clock_rates
// entries, so clock_rate answers 0 for it.
audio_device::audio_device(device_descriptors descriptors, audio_device_options options)
    : m_state(std::make_unique<state>())
{
    state &s = *m_state;
    s.descriptors = std::move(descriptors);
    s.options = std::move(options);
    s.topology = parse_audio_topology(s.descriptors.configuration);
    s.stalls = s.options.stalls;
    for (const auto &[id, e] : s.topology.entities) {
        if (e.subtype == 0x0A && s.topology.uac2()) {
            s.clock_rates[id] = s.options.initial_rate;
        }
    }
}

audio_device::~audio_device() = default;

usb_speed audio_device::speed() const { return m_state->descriptors.speed; }

const device_descriptors &audio_device::descriptors() const { return m_state->descriptors; }

// This path and handle_hub_control share answer_control and differ only in apply_stalls.
control_outcome audio_device::handle_control(const setup_packet &setup, std::span<std::uint8_t> data)
{
    return answer_control(setup, data, true);
}

// Requests that come this way skip the stall rules, so they never use up a rule's count. The
// removed flag still stalls them.
control_outcome audio_device::handle_hub_control(const setup_packet &setup, std::span<std::uint8_t> data)
{
    return answer_control(setup, data, false);
}

control_outcome audio_device::answer_control(const setup_packet &setup, std::span<std::uint8_t> data,
                                             bool apply_stalls)
{
    state &s = *m_state;
    // Every request is counted under the lock, including those that stall because the device was
    // removed.
    std::lock_guard guard(s.lock);
    ++s.counters.control_requests;
    if (s.removed) {
        return stalled();
    }
    // Rules are tried in list order and the first match wins. A count above zero is used up one
    // stall at a time: with count 2 the rule stalls two matching requests and is then erased. A
    // count of 0 never expires. The loop returns right after erase, so it never steps the
    // invalidated iterator. Stalls from rules are counted here, not again at the end.
    for (auto it = s.stalls.begin(); apply_stalls && it != s.stalls.end(); ++it) {
        if (rule_matches(*it, setup)) {
            if (it->count > 0 && --it->count == 0) {
                s.stalls.erase(it);
            }
            ++s.counters.stalls;
            return stalled();
        }
    }

    // Every request that no branch below accepts keeps this stall. type is the request-type field
    // (0x00 standard, 0x20 class, 0x40 vendor). recipient is 0 for device, 1 for interface and 2
    // for endpoint.
    control_outcome outcome = stalled();
    const std::uint8_t type = setup.bmRequestType & 0x60;
    const std::uint8_t recipient = setup.bmRequestType & 0x1F;
    if (type == 0x00) {
        const auto &d = s.descriptors;
        switch (setup.bRequest) {
        case 0x06: { // GET_DESCRIPTOR
            // Only device-to-host requests to the device itself are answered.
            if (setup.bmRequestType != 0x80) {
                break;
            }
            // The high byte of wValue gives the descriptor type: 1 device, 2 configuration, 3
            // string. The low byte gives the index. An unknown string index stalls.
            const std::uint8_t kind = setup.wValue >> 8;
            const std::uint8_t index = setup.wValue & 0xFF;
            if (kind == 1 && index == 0) {
                outcome = answer_bytes(setup, data, d.device);
            } else if (kind == 2 && index == 0) {
                std::span<const std::uint8_t> config(d.configuration);
                // The limit cuts the configuration descriptor before wLength does. A 200-byte
                // descriptor with a limit of 64 answers at most 64 bytes, even to wLength 255.
                if (s.options.configuration_read_limit) {
                    config = config.first(std::min<std::size_t>(config.size(),
                                                                *s.options.configuration_read_limit));
                }
                outcome = answer_bytes(setup, data, config);
            } else if (kind == 3 && d.strings.count(index) != 0) {
                outcome = answer_bytes(setup, data, d.strings.at(index));
            }
            break;
        }
        case 0x08: // GET_CONFIGURATION
            if (setup.bmRequestType == 0x80) {
                const std::uint8_t value[1] = {s.configuration};
                outcome = answer_bytes(setup, data, value);
            }
            break;
        case 0x09: { // SET_CONFIGURATION
            // Byte 5 of the configuration descriptor is its bConfigurationValue. Only 0
            // (unconfigure) or that value is accepted. Alternates, streams and halts are reset,
            // but control values, clock rates and vendor modes stay, unlike power_loss.
            const std::uint8_t value = static_cast<std::uint8_t>(bytes::get8(d.configuration, 5));
            if (setup.bmRequestType == 0x00 && (setup.wValue == 0 || setup.wValue == value)) {
                s.configuration = static_cast<std::uint8_t>(setup.wValue);
                s.alternates.clear();
                s.streams.clear();
                s.halted.clear();
                outcome = {false, 0};
            }
            break;
        }
        case 0x0A: // GET_INTERFACE
            // The interface exists if it has an alternate 0. An interface never set reads as 0,
            // and operator[] adds that entry to alternates.
            if (setup.bmRequestType == 0x81 && s.configuration != 0 &&
                s.topology.interface_alt(static_cast<std::uint8_t>(setup.wIndex), 0) != nullptr) {
                const std::uint8_t value[1] = {s.alternates[static_cast<std::uint8_t>(setup.wIndex)]};
                outcome = answer_bytes(setup, data, value);
            }
            break;
        case 0x0B: { // SET_INTERFACE
            const auto number = static_cast<std::uint8_t>(setup.wIndex);
            const auto alt = static_cast<std::uint8_t>(setup.wValue);
            // The wValue <= 0xFF check stops a value such as 0x0101 from being truncated to
            // alternate 1 and accepted.
            if (setup.bmRequestType == 0x01 && s.configuration != 0 && setup.wValue <= 0xFF &&
                s.topology.interface_alt(number, alt) != nullptr) {
                s.select_alternate(number, alt);
                outcome = {false, 0};
            }
            break;
        }
        case 0x00: { // GET_STATUS
            // Any IN request to device, interface or endpoint is answered with two bytes. Only an
            // endpoint can report bit 0 (halted); device and interface status are always zero.
            if ((setup.bmRequestType & 0x80) != 0 && recipient <= 2) {
                const bool halted = recipient == 2 && s.halted.count(setup.wIndex & 0xFF) != 0;
                const std::uint8_t value[2] = {static_cast<std::uint8_t>(halted ? 1 : 0), 0};
                outcome = answer_bytes(setup, data, value);
            }
            break;
        }
        case 0x01: // CLEAR_FEATURE(ENDPOINT_HALT)
        case 0x03: // SET_FEATURE(ENDPOINT_HALT)
            // Only feature selector 0 (ENDPOINT_HALT) to an endpoint is accepted. The address is
            // the low byte of wIndex, and it must match the key used by halt_endpoint and
            // clear_halt.
            if (setup.bmRequestType == 0x02 && setup.wValue == 0) {
                const auto address = static_cast<std::uint8_t>(setup.wIndex);
                if (setup.bRequest == 0x01) {
                    s.halted.erase(address);
                } else {
                    s.halted.insert(address);
                }
                outcome = {false, 0};
            }
            break;
        default:
            break;
        }
    } else if (type == 0x20 || type == 0x40) {
        bool answered = false;
        // Canned answers from the options apply only to IN requests, and all four fields must
        // match exactly; the first match wins. OUT requests and unmatched INs go to class_request
        // or vendor_request.
        if ((setup.bmRequestType & 0x80) != 0) {
            for (const class_answer &a : s.options.answers) {
                if (a.bmRequestType == setup.bmRequestType && a.bRequest == setup.bRequest &&
                    a.wValue == setup.wValue && a.wIndex == setup.wIndex) {
                    outcome = answer_bytes(setup, data, a.data);
                    answered = true;
                    break;
                }
            }
        }
        if (!answered) {
            outcome = type == 0x20 ? s.class_request(setup, data) : s.vendor_request(setup, data);
        }
    }
    // Counts the stalls from the handlers and from requests no branch accepted. Rule stalls have
    // already returned above.
    if (outcome.stall) {
        ++s.counters.stalls;
    }
    return outcome;
}

std::vector<interface_info> audio_device::interfaces() const
{
    std::lock_guard guard(m_state->lock);
    // Returns a copy, so the caller may keep it after the lock is released.
    return m_state->topology.interfaces;
}

std::optional<endpoint_info> audio_device::find_endpoint(std::uint8_t address) const
{
    const state &s = *m_state;
    std::lock_guard guard(s.lock);
    // Only the interface entries whose alternate setting is the one selected now count, and an
    // interface never set counts as alternate 0. An endpoint that appears only in an unselected
    // alternate gives nullopt.
    for (const interface_info &i : s.topology.interfaces) {
        auto current = s.alternates.find(i.number);
        const std::uint8_t alt = current == s.alternates.end() ? 0 : current->second;
        if (i.alternate_setting != alt) {
            continue;
        }
        for (const endpoint_info &ep : i.endpoints) {
            if (ep.address == address) {
                return ep;
            }
        }
    }
    return std::nullopt;
}

std::uint8_t audio_device::configuration_value() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->configuration;
}

std::uint8_t audio_device::current_alternate(std::uint8_t interface_number) const
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->alternates.find(interface_number);
    return it == m_state->alternates.end() ? 0 : it->second;
}

// Has the same effect as CLEAR_FEATURE(ENDPOINT_HALT), but it is not counted as a control request
// and no stall rule applies.
void audio_device::clear_halt(std::uint8_t address)
{
    std::lock_guard guard(m_state->lock);
    m_state->halted.erase(address);
}

bool audio_device::connected() const
{
    std::lock_guard guard(m_state->lock);
    return !m_state->removed;
}

// Returns the device to its unconfigured state with default control values. Clock entries keep
// their ids but go back to initial_rate. Stall rules, injected faults, connector states, the
// removed flag, played data and counters are kept.
void audio_device::power_loss()
{
    state &s = *m_state;
    std::lock_guard guard(s.lock);
    s.configuration = 0;
    s.alternates.clear();
    s.streams.clear();
    s.halted.clear();
    s.clock_set_at.clear();
    s.selector_pins.clear();
    s.mute.clear();
    s.volume.clear();
    s.endpoint_rates.clear();
    s.vendor_modes.clear();
    for (auto &[id, rate] : s.clock_rates) {
        rate = s.options.initial_rate;
    }
}

// Appended rules come after existing ones, so an earlier rule that matches the same request takes
// precedence.
void audio_device::add_stall(const stall_rule &rule)
{
    std::lock_guard guard(m_state->lock);
    m_state->stalls.push_back(rule);
}

void audio_device::clear_stalls()
{
    std::lock_guard guard(m_state->lock);
    m_state->stalls.clear();
}

// Keyed by packet index, so a second fault for the same index replaces the first.
void audio_device::inject_capture_fault(std::uint64_t packet_index, capture_fault fault)
{
    std::lock_guard guard(m_state->lock);
    m_state->capture_faults[packet_index] = fault;
}

// Replaces the remaining count instead of adding to it.
void audio_device::silence_capture(std::uint64_t packets)
{
    std::lock_guard guard(m_state->lock);
    m_state->capture_silent_packets = packets;
}

void audio_device::inject_feedback_fault(std::uint64_t packet_index, feedback_fault fault)
{
    std::lock_guard guard(m_state->lock);
    m_state->feedback_faults[packet_index] = fault;
}

void audio_device::halt_endpoint(std::uint8_t address)
{
    std::lock_guard guard(m_state->lock);
    m_state->halted.insert(address);
}

// From here on every control request stalls, but it is still counted, and connected() reports
// false.
void audio_device::surprise_remove()
{
    std::lock_guard guard(m_state->lock);
    m_state->removed = true;
}

void audio_device::set_connector(std::uint8_t terminal_id, bool plugged)
{
    std::lock_guard guard(m_state->lock);
    // Stored inverted. The class 2 connector control then reports zero channels for this terminal.
    m_state->unplugged[terminal_id] = !plugged;
}

void audio_device::set_ppm(std::int32_t ppm)
{
    std::lock_guard guard(m_state->lock);
    m_state->options.ppm = ppm;
}

void audio_device::set_clock_ppm(std::uint8_t clock_id, std::int32_t ppm)
{
    std::lock_guard guard(m_state->lock);
    m_state->options.clock_ppm[clock_id] = ppm;
}

std::uint32_t audio_device::stream_rate(std::uint8_t interface_number) const
{
    std::lock_guard guard(m_state->lock);
    return m_state->rate_of(interface_number);
}

std::uint32_t audio_device::clock_rate(std::uint8_t clock_id) const
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->clock_rates.find(clock_id);
    return it == m_state->clock_rates.end() ? 0 : it->second;
}

// Sets directly what a class 1 GET_CUR reports for this endpoint, without the rate checks a
// SET_CUR goes through.
void audio_device::set_endpoint_rate(std::uint8_t address, std::uint32_t rate)
{
    std::lock_guard guard(m_state->lock);
    m_state->endpoint_rates[address] = rate;
}

std::uint8_t audio_device::vendor_mode(std::uint8_t interface_number) const
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->vendor_modes.find(interface_number);
    return it == m_state->vendor_modes.end() ? 0 : it->second;
}

std::int16_t audio_device::feature_volume(std::uint8_t unit_id, std::uint8_t channel) const
{
    std::lock_guard guard(m_state->lock);
    // Uses the same key as class_request: unit 5, channel 1 gives 0x0501. A value never set reads
    // as 0.
    auto it = m_state->volume.find(static_cast<std::uint16_t>(unit_id << 8 | channel));
    return it == m_state->volume.end() ? 0 : it->second;
}

bool audio_device::feature_mute(std::uint8_t unit_id, std::uint8_t channel) const
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->mute.find(static_cast<std::uint16_t>(unit_id << 8 | channel));
    return it != m_state->mute.end() && it->second;
}

std::uint32_t audio_device::render_fifo_frames(std::uint8_t interface_number) const
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->streams.find(interface_number);
    // Counts whole frames only: 100 queued bytes at 4 bytes a frame give 25. A missing stream or a
    // zero frame size gives 0, which also avoids dividing by zero.
    if (it == m_state->streams.end() || it->second.frame_bytes == 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(it->second.fifo.size() / it->second.frame_bytes);
}

std::vector<std::uint8_t> audio_device::take_played(std::uint8_t interface_number)
{
    std::lock_guard guard(m_state->lock);
    // operator[] creates an empty entry for an unknown interface. The bytes are moved out and
    // cleared, so each byte is returned once.
    std::deque<std::uint8_t> &played = m_state->played[interface_number];
    std::vector<std::uint8_t> taken(played.begin(), played.end());
    played.clear();
    return taken;
}

std::uint32_t audio_device::nominal_feedback(std::uint8_t interface_number) const
{
    std::lock_guard guard(m_state->lock);
    auto it = m_state->streams.find(interface_number);
    // Uses the size of the feedback endpoint when the stream has one. Otherwise it uses 4 bytes at
    // high speed and 3 otherwise.
    const bool has_feedback = it != m_state->streams.end() && it->second.alt->feedback;
    return m_state->feedback_value(interface_number,
                                   has_feedback ? m_state->feedback_bytes(*it->second.alt->feedback)
                                                : (m_state->high_speed() ? 4 : 3));
}

device_counters audio_device::counters() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->counters;
}

} // namespace sim
