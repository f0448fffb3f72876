// Printing a run of the main job.
#include "run_report.h"
#include <algorithm>
#include <cmath>
#include "job_log.h"
#include "loopback_signal.h"

namespace ovmrun {

namespace {

// Gives the readable name of the ASIO sample types the job streams; every type not listed here,
// whatever it is, prints as "no PCM type".
const char *type_name(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTInt16LSB:
        return "16-bit integer";
    case ASIOSTInt24LSB:
        return "24-bit packed integer";
    case ASIOSTInt32LSB:
        return "32-bit integer";
    case ASIOSTDSDInt8LSB1:
        return "DSD, 8 samples per byte, first in the lowest bit";
    case ASIOSTDSDInt8MSB1:
        return "DSD, 8 samples per byte, first in the highest bit";
    default:
        return "no PCM type";
    }
}

// Converts a frame count at a rate to milliseconds as frames × 1000 / rate, so 480 frames at 48000
// Hz give 10.00 ms. A rate of zero gives 0 rather than a division by zero.
double milliseconds(int64_t frames, uint32_t rate)
{
    return rate != 0 ? frames * 1000.0 / rate : 0.0;
}

// Takes two timestamps counted in 100-nanosecond ticks, so 10000 ticks make one millisecond. For
// example, from 0 to 25000 gives 2.5 ms; a later `from` gives a negative result.
double milliseconds_between(int64_t from, int64_t to)
{
    return (double)(to - from) / 10000.0;
}

// Names where the buffer size came from: the standard stack stores frames, so only "stored size"
// shows; the asynchronous stack shows its buffer-size index.
void print_format(const stream_result &s, const run_options &options, std::FILE *out)
{
    char size_source[32];
    // When the control panel moves the buffer-size slider, the stream's final buffers follow the
    // new index, so that index is the one shown instead of the option's.
    const uint32_t index = options.panel.what == panel_setting::buffer_index ? options.panel.value : options.buffer_index;
    if (options.stack == device_stack::standard) {
        std::snprintf(size_source, sizeof(size_source), "stored size");
    } else {
        std::snprintf(size_source, sizeof(size_source), "index %u", index);
    }
    // For DSD, s.rate is the DSD stream rate, so rate / 44100 gives the DSD multiple, e.g. 2822400
    // Hz prints DSD64. The device frames are samples / 32, e.g. 2048 samples are 64 device frames.
    if (s.dsd()) {
        std::fprintf(out, "format:          DSD%u at %u Hz, %u samples per buffer (%u device frames, %s), %u inputs, "
                          "%u outputs, %s\n",
                     s.rate / run_options::dsd_base_rate, s.rate, s.buffer_frames,
                     s.buffer_frames / run_options::dsd_rate_divisor, size_source, s.inputs, s.outputs,
                     type_name(s.sample_type));
    } else {
        // PCM frames and the stream rate print as they are.
        std::fprintf(out, "format:          %u Hz, %u frames per buffer (%s), %u inputs, %u outputs, %s\n", s.rate,
                     s.buffer_frames, size_source, s.inputs, s.outputs, type_name(s.sample_type));
    }
}

// Sets the driver's reported input and output latency beside the round trip measured on the
// loopback inputs, in device frames and in milliseconds at the device's rate.
void print_latency(const stream_result &s, std::FILE *out)
{
    // Latencies and the round trip count device frames; the device runs at the DSD rate over 32.
    const uint32_t device_rate = s.device_rate != 0 ? s.device_rate : s.rate;
    // Widened to 64 bits before the sum, so two large reported latencies cannot overflow.
    const int64_t reported = (int64_t)s.input_latency + s.output_latency;
    const char *unit = s.dsd() ? "device frames" : "frames";
    std::fprintf(out, "latency:         reported input %d + output %d = %lld %s (%.2f ms)\n", s.input_latency,
                 s.output_latency, (long long)reported, unit, milliseconds(reported, device_rate));
    // low starts above high, so if no input found its signal the pair stays inverted and marks
    // "nothing measured".
    int64_t low = INT64_MAX, high = INT64_MIN;
    for (const input_loopback &in : s.loopback) {
        if (in.found) {
            // The last session's buffers are the ones the reported latencies are for.
            const int64_t latency = in.session_latencies.empty() ? in.latency_frames : in.session_latencies.back();
            low = std::min(low, latency);
            high = std::max(high, latency);
        }
    }
    // Only true when no input was found: any found input sets low and high to real values with low
    // ≤ high.
    if (low > high) {
        std::fprintf(out, "                 no round trip measured: the signal never came back\n");
        return;
    }
    // When inputs differ, the span low..high prints, but the milliseconds are for the shortest
    // round trip only.
    std::fprintf(out, "                 measured round trip through the loopback %lld", (long long)low);
    if (high != low) {
        std::fprintf(out, "..%lld", (long long)high);
    }
    std::fprintf(out, " %s (%.2f ms)\n", unit, milliseconds(low, device_rate));
    // The sign of latency_error_ms picks "exceeds" or "falls short of". The frame figure is the
    // distance between the reported sum and the shortest round trip, e.g. reported 300 and
    // measured 280 give 20.
    const double error = s.latency_error_ms();
    std::fprintf(out, "                 reported %s measured by %.2f ms (%lld %s)\n",
                 error >= 0 ? "exceeds" : "falls short of", std::fabs(error),
                 (long long)(reported > low ? reported - low : low - reported), unit);
}

// An input counts as bit-exact only if it was found and had no mismatches. The checked count sums
// every input's frames, which are 32-sample words for DSD.
void print_audio(const stream_result &s, std::FILE *out)
{
    size_t exact = 0;
    uint64_t checked = 0;
    for (const input_loopback &in : s.loopback) {
        exact += in.found && in.mismatches == 0 ? 1 : 0;
        checked += in.frames_checked;
    }
    std::fprintf(out, "audio:           bit-exact on %zu of %zu inputs (%llu %s checked%s)\n", exact, s.loopback.size(),
                 (unsigned long long)checked, s.dsd() ? "32-sample DSD words" : "frames",
                 s.sessions.size() > 1 ? ", each buffer session on its own" : "");
    // Mixed inputs are the ones where the audio engine played beside the host, so their capture
    // holds both streams.
    for (const input_loopback &in : s.loopback) {
        if (in.mixed) {
            std::fprintf(out, "                 '%s': %llu frames the saturating sum of the host's and the engine's "
                              "sample (%llu saturated), %llu frames the engine left out while it played\n",
                         in.name.c_str(), (unsigned long long)in.frames_with_engine,
                         (unsigned long long)in.frames_saturated, (unsigned long long)in.engine_gaps);
        }
    }
}

// Every mode other than the explicit and implicit ones reads as the pattern mode.
const char *mode_text(feedback_mode mode)
{
    switch (mode) {
    case feedback_mode::explicit_endpoint:
        return "explicit: render follows the device's feedback endpoint";
    case feedback_mode::implicit:
        return "implicit: render follows the amount the device captured (both directions on one clock); the "
               "feedback endpoint is not read";
    default:
        return "pattern: fixed frames per packet for the rate, no feedback";
    }
}

// The feedback mode and the device clock print even when the stream never reached a rate. The
// stream layout, the DSD mode and the FIFO and timer counts print only when `reached` is set.
void print_device(const job_outcome &outcome, const run_options &options, bool reached, std::FILE *out)
{
    const device_figures &d = outcome.device;
    std::fprintf(out, "feedback mode:   %s\n", mode_text(d.mode));
    // A driver that paces by the rate's pattern reads no feedback: the device's clock is told below.
    if (d.feedback_endpoint && d.mode != feedback_mode::pattern) {
        // A feedback value of zero means no rate was taken from the device, so nothing about its
        // clock prints.
        if (d.feedback_value != 0) {
            std::fprintf(out, "device clock:    feedback 0x%08X = %.3f Hz (nominal %u Hz, drift %+d ppm); ",
                         d.feedback_value, d.feedback_rate, d.nominal_rate, d.drift_ppm);
            if (d.feedback_packets != 0) {
                std::fprintf(out, "the driver read %llu feedback packets\n", (unsigned long long)d.feedback_packets);
            } else {
                // Zero packets are expected in implicit mode, which reads none; in explicit mode
                // the line ends bare, so the missing packets show.
                std::fprintf(out, "the driver read no feedback packet%s\n",
                             d.mode == feedback_mode::explicit_endpoint ? "" : ", as its mode reads none");
            }
        } else {
            std::fprintf(out, "device clock:    not measured (the device did not stream)\n");
        }
    }
    // An adaptive device has no clock of its own to report. A standard-stack device with drift is
    // flagged because its driver sends fixed packet sizes.
    if (d.adaptive_render) {
        std::fprintf(out, "device clock:    adaptive: the device follows the host's data rate (nominal %u Hz)\n",
                     d.nominal_rate);
    } else if (options.stack == device_stack::standard && d.drift_ppm != 0) {
        std::fprintf(out, "device clock:    its own, %+d ppm off the fixed frames per packet the standard driver "
                          "sends; the driver is made for adaptive devices, which follow the host\n",
                     d.drift_ppm);
    }
    // Without a reached stream, the stream formats and counters below were never filled.
    if (!reached) {
        return;
    }
    std::fprintf(out, "device streams:  %u outputs x %u bytes, %u inputs x %u bytes\n", d.render_format.channels,
                 d.render_format.subslot_bytes, d.capture_format.channels, d.capture_format.subslot_bytes);
    // In DSD, the nominal device rate should be the stream rate / 32, e.g. 2822400 / 32 = 88200
    // Hz.
    if (options.dsd != 0) {
        std::fprintf(out, "device mode:     vendor mode %u on render, %u on capture (1: native DSD), clock at %u Hz = "
                          "%u / %u\n",
                     d.render_vendor_mode, d.capture_vendor_mode, d.nominal_rate, options.stream_rate(),
                     run_options::dsd_rate_divisor);
    }
    std::fprintf(out, "device FIFO:     %llu underruns, %llu overflows, %llu frames played\n",
                 (unsigned long long)d.render_underruns, (unsigned long long)d.render_overflows,
                 (unsigned long long)d.frames_played);
    std::fprintf(out, "bus timer:       woken a frame or more late %llu times (the machine held its processor)\n",
                 (unsigned long long)d.timer_stalls);
}

// Prints only when the engine was asked for and ran. It stops at the first stage that failed:
// opening the filter, then opening the pins.
void print_engine(const job_outcome &outcome, const run_options &options, std::FILE *out)
{
    const engine_figures &e = outcome.engine;
    if (!options.with_engine || !e.ran) {
        return;
    }
    if (!NT_SUCCESS(e.filter_open)) {
        std::fprintf(out, "audio engine:    could not open the WaveRT filter %s: %s\n", e.filter.c_str(),
                     status_text(e.filter_open).c_str());
        return;
    }
    std::fprintf(out, "audio engine:    %s, shared format %u x %u bits at %u Hz\n", e.filter.c_str(), e.channels, e.bits,
                 e.rate);
    // Either pin refusing ends the engine's report. Under --dsd, the note marks that native DSD
    // holding the device explains the refusal.
    if (!NT_SUCCESS(e.render_open) || !NT_SUCCESS(e.capture_open)) {
        std::fprintf(out, "                 the driver refused its pins: render %s, capture %s%s\n",
                     status_name(e.render_open).c_str(), status_name(e.capture_open).c_str(),
                     options.dsd != 0 ? " (native DSD holds the device)" : "");
        return;
    }
    std::fprintf(out, "                 played %llu frames and recorded %llu beside the host\n",
                 (unsigned long long)e.frames_played, (unsigned long long)e.frames_recorded);
    // Matching frames are the compared frames less the mismatches, e.g. 48000 compared with 12
    // mismatches prints 47988 of 48000.
    if (e.capture.found) {
        std::fprintf(out, "                 its capture pin got the host's input (cut to 16 bits) on %llu of %llu frames\n",
                     (unsigned long long)(e.capture.frames_compared - e.capture.mismatches),
                     (unsigned long long)e.capture.frames_compared);
    } else {
        std::fprintf(out, "                 its capture pin never got the host's input\n");
    }
}

// Prints only when a panel change was asked for and the panel program ran. Without a click, only
// the controlPanel line appears.
void print_panel(const job_outcome &outcome, const run_options &options, std::FILE *out)
{
    const panel_figures &p = outcome.panel;
    if (options.panel.what == panel_setting::none || !p.ran) {
        return;
    }
    // Any result other than ASE_OK prints as its number.
    std::fprintf(out, "control panel:   controlPanel returned %s and %s\n",
                 p.control_panel == ASE_OK ? "ASE_OK" : std::to_string(p.control_panel).c_str(),
                 p.window ? "started the control-panel program" : "started no control panel");
    if (!p.clicked) {
        return;
    }
    if (options.panel.what == panel_setting::buffer_index) {
        std::fprintf(out, "                 the user moved the buffer-size slider to %u: %s -> %s\n", options.panel.value,
                     p.shown_before.c_str(), p.shown_after.c_str());
    } else {
        std::fprintf(out, "                 the user chose %u Hz: %s -> %s\n", options.panel.value, p.shown_before.c_str(),
                     p.shown_after.c_str());
    }
    for (const std::string &message : p.messages) {
        std::fprintf(out, "                 it showed \"%s\"\n", message.c_str());
    }
    // A negative time marks an event that never happened. The gaps are in 100-ns ticks turned into
    // milliseconds.
    if (p.reset_time >= 0) {
        std::fprintf(out, "                 the host got kAsioResetRequest %.1f ms after the click",
                     milliseconds_between(p.click_time, p.reset_time));
        if (p.resumed_time >= 0) {
            std::fprintf(out, " and streamed again %.1f ms after it, with %u %s at %u Hz\n",
                         milliseconds_between(p.reset_time, p.resumed_time), p.buffer_frames_after,
                         outcome.stream.dsd() ? "DSD samples" : "frames", p.rate_after);
            // Every input must be found with no mismatches across both buffer sessions; then only
            // the gap between the reset and the resume can have lost audio.
            std::fprintf(out, "                 %s\n",
                         std::all_of(outcome.stream.loopback.begin(), outcome.stream.loopback.end(),
                                     [](const input_loopback &in) { return in.found && in.mismatches == 0; })
                             ? "the audio of both buffer sessions came back bit-exact: none lost outside that gap"
                             : "the audio of the buffer sessions did not come back bit-exact (see below)");
        } else {
            std::fprintf(out, "; streaming did not resume\n");
        }
    } else {
        std::fprintf(out, "                 the host got no reset request and streamed on without a gap\n");
    }
    // The settings stored after the run, which show whether the click's change was kept or taken
    // back.
    std::fprintf(out, "                 settings now: buffer-size index %lu, %lu Hz\n", (unsigned long)p.stored_index,
                 (unsigned long)p.stored_rate);
}

} // namespace

// Prints the report. The stream's sections need a reached rate, while the device, picture, not-run
// and result lines always print.
void print_report(const job_outcome &outcome, const run_options &options, std::FILE *out)
{
    const stream_result &s = outcome.stream;
    // A stream that failed part-way still reports what it got that far.
    const bool reached = s.rate != 0;
    std::fprintf(out, "\n== report ==\n");
    if (reached) {
        std::fprintf(out, "route:           %s\n", s.route.c_str());
        print_format(s, options, out);
        // A host may get one more switch than it waits for before it stops the stream.
        if (s.buffer_switches <= s.periods_wanted) {
            std::fprintf(out, "buffer switches: %llu of %llu", (unsigned long long)s.buffer_switches,
                         (unsigned long long)s.periods_wanted);
        } else {
            std::fprintf(out, "buffer switches: %llu (%llu asked for)", (unsigned long long)s.buffer_switches,
                         (unsigned long long)s.periods_wanted);
        }
        // paced_rate is the rate the switches delivered over machine time, in frames/s, or
        // samples/s for DSD.
        std::fprintf(out, " in %.2f s of machine time (%.0f %s/s)\n", s.seconds, s.paced_rate(),
                     s.dsd() ? "samples" : "frames");
        std::fprintf(out, "machine time:    %s\n",
                     options.paced ? "paced: the clock and the bus moved on only while every thread of the machine "
                                     "waited, so nothing was late for the computer's load"
                                   : "real time: a loaded computer can make the stream late");
        std::fprintf(out, "drop-outs:       %llu (resets and restarts: %llu)\n", (unsigned long long)s.drop_outs,
                     (unsigned long long)s.resets);
        print_latency(s, out);
        print_audio(s, out);
    }
    print_device(outcome, options, reached, out);
    if (reached) {
        print_engine(outcome, options, out);
        print_panel(outcome, options, out);
        // The WAV's bit depth is the sample type's byte width × 8. DSD inputs get no WAV, which
        // the next branch says instead of leaving the line out.
        if (outcome.wav.ok) {
            std::fprintf(out, "capture:         %s (%zu channels, %u-bit, %llu frames%s)\n", options.wav_path.c_str(),
                         s.captured.size(), sample_type_bytes(s.sample_type) * 8,
                         (unsigned long long)outcome.wav.frames, outcome.wav.truncated ? ", cut to the WAV limit" : "");
        } else if (s.dsd()) {
            std::fprintf(out, "capture:         no WAV file: the inputs carry DSD\n");
        }
    }
    // The picture line does not depend on the stream having reached a rate.
    if (outcome.plot_written) {
        std::fprintf(out, "picture:         %s\n", options.plot_path.c_str());
    }
    for (const std::string &part : outcome.not_run) {
        std::fprintf(out, "not run:         %s\n", part.c_str());
    }
    // The verdict reads outcome.problems as judge leaves them, so it reflects judge only once
    // judge has run on this outcome.
    if (outcome.problems.empty()) {
        std::fprintf(out, "result:          clean\n");
    } else {
        std::fprintf(out, "result:          NOT clean\n");
        for (const std::string &problem : outcome.problems) {
            std::fprintf(out, "  - %s\n", problem.c_str());
        }
    }
}

} // namespace ovmrun
