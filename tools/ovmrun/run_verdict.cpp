// The verdict on a run of the main job: what keeps it from being clean.
#include <cmath>
#include "job_log.h"
#include "loopback_signal.h"
#include "run_report.h"
#include "stream_routes.h"

namespace ovmrun {

namespace {

// Pacing is judged when the switches carry at least this much audio, within this share of the
// device's rate.
constexpr double min_paced_seconds = 0.5;
// Two percent: at a nominal 48000 Hz, a delivered rate outside 47040..48960 is a problem.
constexpr double paced_tolerance = 0.02;

// The nominal rate is the session's paced rate shifted by the drift; 48000 Hz at +100 ppm gives
// 48004.8. The longest session's own switches and buffer size are used, so a panel reset does not
// mix two buffer sizes in one figure.
void judge_pacing(const job_outcome &outcome, const run_options &options, std::vector<std::string> &problems)
{
    // The device clock paces the stream: switches that deliver audio faster or slower than it
    // runs mean the stack lost track of it.
    const stream_result &s = outcome.stream;
    const double nominal = s.paced_session_rate() * (1.0 + options.drift_ppm / 1e6);
    const double paced = s.paced_rate();
    // With no session recorded, the whole stream's switch count and buffer size stand in.
    const stream_session *longest = s.longest_session();
    const uint64_t switches = longest != nullptr ? longest->buffer_switches : s.buffer_switches;
    const uint32_t frames = longest != nullptr ? longest->buffer_frames : s.buffer_frames;
    // n switches span n − 1 buffers, so at least 2 are needed, and nominal > 0 keeps the division
    // sound. For example, 150 switches of 512 frames at 48000 Hz span 149 × 512 / 48000 ≈ 1.59 s,
    // enough to judge; spans under 0.5 s are not judged.
    const double nominal_seconds = switches >= 2 && nominal > 0 ? (switches - 1) * frames / nominal : 0.0;
    if (nominal_seconds >= min_paced_seconds && std::fabs(paced - nominal) > nominal * paced_tolerance) {
        // snprintf cuts the message to fit the 160 bytes rather than overrunning.
        char text[160];
        std::snprintf(text, sizeof(text), "buffer switches delivered %.0f %s/s where the device clock runs at %.0f", paced,
                      s.dsd() ? "DSD samples" : "frames", nominal);
        problems.push_back(text);
    }
}

// Checks each input's loopback; a run with no inputs at all is one problem of its own.
void judge_loopback(const stream_result &s, std::vector<std::string> &problems)
{
    if (s.loopback.empty()) {
        problems.push_back("no input came back");
    }
    for (const input_loopback &in : s.loopback) {
        if (!in.found) {
            problems.push_back("input '" + in.name + "' never carried its output's signal" +
                               (in.silent ? " (it captured silence only)" : ""));
        } else if (in.mismatches != 0) {
            // The frames lost at the start are reported apart from the rest. With 10 mismatches of
            // which 4 were lost at the start, two problems read "the first 4 frames" and "6 frames
            // out of sequence".
            if (in.lost_at_start != 0) {
                problems.push_back("input '" + in.name + "': the first " + std::to_string(in.lost_at_start) +
                                   " frames its output was sent never came back");
            }
            // The first mismatching frame is named only when nothing was lost at the start, since
            // otherwise it would just be the start.
            if (in.mismatches > in.lost_at_start) {
                problems.push_back("input '" + in.name + "': " + std::to_string(in.mismatches - in.lost_at_start) +
                                   " frames " +
                                   (in.mixed ? "neither the sum of both streams nor the host's alone"
                                             : "out of sequence") +
                                   (in.lost_at_start != 0 ? "" : ", the first at frame " + std::to_string(in.first_mismatch)));
            }
        }
        // A mixed input that matched but never held the engine's share means the engine's audio
        // never reached the loopback.
        if (in.mixed && in.found && in.frames_with_engine == 0) {
            problems.push_back("input '" + in.name + "' never carried the engine's stream");
        }
        if (in.mixed && in.engine_gaps != 0) {
            problems.push_back("input '" + in.name + "': the engine's stream left " + std::to_string(in.engine_gaps) +
                               " frames out while it played");
        }
    }
}

// Compares the layout the device streams with what the driver offers the host, then checks the
// render FIFO and, under --dsd, the device's DSD mode and clock.
void judge_device(const job_outcome &outcome, const run_options &options, std::vector<std::string> &problems)
{
    const stream_result &s = outcome.stream;
    const device_figures &d = outcome.device;
    // The stack must stream the device in the layout it offers the host; any other layout
    // scrambles the audio and paces the stream wrongly.
    const uint32_t width = sample_type_bytes(signal_layout(s.sample_type));
    const sim::pcm_format &render = d.render_format;
    const sim::pcm_format &capture = d.capture_format;
    // A direction with zero channels was not streamed by the device and is skipped; otherwise its
    // channel count and subslot width must both match the driver's.
    if ((render.channels != 0 && (render.channels != s.outputs || render.subslot_bytes != width)) ||
        (capture.channels != 0 && (capture.channels != s.inputs || capture.subslot_bytes != width))) {
        problems.push_back("the device streams " + std::to_string(render.channels) + " x " +
                           std::to_string(render.subslot_bytes) + "-byte outputs and " +
                           std::to_string(capture.channels) + " x " + std::to_string(capture.subslot_bytes) +
                           "-byte inputs, but the driver offers " + std::to_string(s.outputs) + " and " +
                           std::to_string(s.inputs) + " x " + std::to_string(width) + "-byte channels");
    }
    if (d.render_underruns != 0 || d.render_overflows != 0) {
        problems.push_back("device render FIFO: " + std::to_string(d.render_underruns) + " underruns, " +
                           std::to_string(d.render_overflows) + " overflows");
        // The standard driver paces the device by the rate's fixed frames per packet alone.
        if (options.stack == device_stack::standard && !d.adaptive_render && d.drift_ppm != 0) {
            // Adds the reason to the FIFO problem just pushed, so the two read as one line.
            problems.back() += ": the standard driver sends fixed frames per packet and reads no feedback, so a "
                               "device clock " + std::to_string(d.drift_ppm) + " ppm off them cannot stream clean; "
                               "the driver is made for adaptive devices (the job's device is one without --drift-ppm)";
        }
    }
    // Render must be in vendor mode 1 always; capture only when the device streamed capture. For
    // example, at DSD128 the device clock must be 128 × 44100 / 32 = 176400 Hz.
    if (options.dsd != 0) {
        if (d.render_vendor_mode != 1 || (capture.channels != 0 && d.capture_vendor_mode != 1)) {
            problems.push_back("the device ran in vendor mode " + std::to_string(d.render_vendor_mode) + " (render) and " +
                               std::to_string(d.capture_vendor_mode) + " (capture), not in its native DSD mode 1");
        }
        if (d.nominal_rate != options.device_rate()) {
            problems.push_back("the device's clock ran at " + std::to_string(d.nominal_rate) + " Hz, not at the DSD rate over 32 (" +
                               std::to_string(options.device_rate()) + " Hz)");
        }
    }
}

// Checks stage by stage and returns at the first failure, so one early fault does not pile up
// follow-on problems.
void judge_engine(const job_outcome &outcome, const run_options &options, std::vector<std::string> &problems)
{
    const engine_figures &e = outcome.engine;
    if (!options.with_engine) {
        return;
    }
    if (!e.ran) {
        problems.push_back("the audio engine did not start");
        return;
    }
    if (!NT_SUCCESS(e.filter_open)) {
        problems.push_back("the audio engine could not open the device's WaveRT filter (" + status_text(e.filter_open) + ")");
        return;
    }
    // Under DSD only the render pin's refusal is checked; the capture pin is not judged.
    if (options.dsd != 0) {
        // Native DSD holds the device: the engine's streams must be refused.
        if (NT_SUCCESS(e.render_open)) {
            problems.push_back("the engine's render pin opened while native DSD held the device");
        }
        return;
    }
    if (!NT_SUCCESS(e.render_open) || !NT_SUCCESS(e.capture_open)) {
        problems.push_back("the engine's pins could not be opened: render " + status_text(e.render_open) + ", capture " +
                           status_text(e.capture_open));
        return;
    }
    if (!e.failure.empty()) {
        problems.push_back(e.failure);
    }
    // Counts notifications the engine waited for and never got within its wait.
    if (e.late_notifications != 0) {
        problems.push_back("the engine waited in vain for " + std::to_string(e.late_notifications) + " notifications");
    }
    // The engine's capture must hold the host's input, with no frame differing.
    if (!e.capture.found) {
        problems.push_back("the engine's capture pin never got the host's input");
    } else if (e.capture.mismatches != 0) {
        problems.push_back("the engine's capture pin got other input than the host on " +
                           std::to_string(e.capture.mismatches) + " of " + std::to_string(e.capture.frames_compared) +
                           " frames");
    }
}

// A buffer-size change must bring a reset, a resume, no message and the new stored index. A rate
// change must bring exactly the in-use message, no reset and the running rate kept. Both kinds
// must end with the panel closed.
void judge_panel(const job_outcome &outcome, const run_options &options, std::vector<std::string> &problems)
{
    const panel_figures &p = outcome.panel;
    if (options.panel.what == panel_setting::none) {
        return;
    }
    // A recorded failure ends the panel's judgement, so the close check is skipped too.
    if (!p.failure.empty()) {
        problems.push_back("control panel: " + p.failure);
        return;
    }
    if (options.panel.what == panel_setting::buffer_index) {
        // Both the reset flag and a reset time are needed; either missing counts as no reset.
        if (!p.reset || p.reset_time < 0) {
            problems.push_back("control panel: the host got no reset request after the click");
        } else if (p.resumed_time < 0) {
            problems.push_back("control panel: streaming did not resume after the reset");
        }
        // For a buffer-size change, every message the panel showed counts as a problem.
        for (const std::string &message : p.messages) {
            problems.push_back("control panel: it showed \"" + message + "\"");
        }
        if (p.stored_index != options.panel.value) {
            problems.push_back("control panel: the stored index is " + std::to_string(p.stored_index) + ", not " +
                               std::to_string(options.panel.value));
        }
    } else {
        // While the device streams it cannot change its rate: the panel says so, takes the
        // stored rate back to the running one, and the host streams on untouched.
        if (p.messages.size() != 1 || p.messages[0] != device_in_use_text) {
            problems.push_back("control panel: it did not refuse the rate with its one message that the device is "
                               "in use (" + std::to_string(p.messages.size()) + " messages)");
        }
        if (p.reset) {
            problems.push_back("control panel: the refused rate still cost the host a reset");
        }
        // Checked against the option's rate, not the DSD stream rate.
        if (p.stored_rate != options.rate) {
            problems.push_back("control panel: the stored rate is " + std::to_string(p.stored_rate) + ", not the running " +
                               std::to_string(options.rate));
        }
    }
    if (!p.closed) {
        problems.push_back("control panel: it did not close");
    }
}

} // namespace

// Appends to outcome.problems, keeping any already there, and sets the exit code from the list. A
// usage error returns with the exit code untouched. Stream checks run only when the driver started
// and streamed; the picture check always runs.
void judge(job_outcome &outcome, const run_options &options)
{
    const stream_result &s = outcome.stream;
    std::vector<std::string> &problems = outcome.problems;
    if (outcome.exit_code == exit_usage) {
        return;
    }
    if (outcome.driver_started && s.streamed()) {
        // The outcome's expected rate wins when set; otherwise it is the option's stream rate,
        // which is the DSD rate under --dsd.
        const uint32_t rate = outcome.expected_rate != 0 ? outcome.expected_rate : options.stream_rate();
        if (s.rate != rate) {
            problems.push_back("the stream ran at " + std::to_string(s.rate) + " Hz, not " + std::to_string(rate));
        }
        // The message names the panel's new index when the panel changed it, or the stored size on
        // the standard stack.
        if (s.buffer_frames != outcome.expected_buffer_frames) {
            const uint32_t index = options.panel.what == panel_setting::buffer_index ? options.panel.value
                                                                                      : options.buffer_index;
            problems.push_back("buffers of " + std::to_string(s.buffer_frames) + " frames, where " +
                               (options.stack == device_stack::standard ? std::string("the stored size is ")
                                                                        : "index " + std::to_string(index) + " gives ") +
                               std::to_string(outcome.expected_buffer_frames));
        }
        // Only too few switches is a problem; one extra is accepted.
        if (s.buffer_switches < s.periods_wanted) {
            problems.push_back("only " + std::to_string(s.buffer_switches) + " of " + std::to_string(s.periods_wanted) +
                               " buffer switches");
        }
        judge_pacing(outcome, options, problems);
        // Timer stalls are attached to the drop-out message as a likely cause, with the singular
        // and plural worded apart.
        if (s.drop_outs != 0) {
            const uint64_t stalls = outcome.device.timer_stalls;
            problems.push_back(std::to_string(s.drop_outs) + (s.drop_outs == 1 ? " drop-out" : " drop-outs") +
                               (stalls != 0 ? " (the machine held the bus's frame timer off a frame or more " +
                                                  std::to_string(stalls) + (stalls == 1 ? " time)" : " times)")
                                            : std::string()));
        }
        // A new buffer size from the control panel asks for exactly one reset; nothing else asks
        // for any (the panel refuses a rate while the device streams).
        const uint64_t resets_expected = options.panel.what == panel_setting::buffer_index ? 1 : 0;
        // The count must equal the expected one exactly: 1 after a buffer-size change and 0
        // otherwise, so an extra reset is a problem too.
        if (s.resets != resets_expected) {
            problems.push_back(std::to_string(s.resets) + " resets or restarts while streaming" +
                               (resets_expected != 0 ? ", where the panel's change asks for one" : ""));
        }
        judge_loopback(s, problems);
        judge_device(outcome, options, problems);
        judge_engine(outcome, options, problems);
        judge_panel(outcome, options, problems);
        // Only PCM runs must write the WAV; when no error text was kept, the problem reads "not
        // written".
        if (!s.dsd() && !outcome.wav.ok) {
            problems.push_back("WAV file: " + (outcome.wav.error.empty() ? std::string("not written") : outcome.wav.error));
        }
    }
    // A picture was asked for whenever plot_path is set, whether or not the stream ran.
    if (!options.plot_path.empty() && !outcome.plot_written) {
        problems.push_back("picture: " + (outcome.plot_error.empty() ? std::string("not written") : outcome.plot_error));
    }
    // Any problem from here or from before the call makes the run not clean.
    outcome.exit_code = problems.empty() ? exit_clean : exit_not_clean;
}

} // namespace ovmrun
