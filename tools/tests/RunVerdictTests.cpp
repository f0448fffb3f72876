// The verdict on a run: a stream that did everything right is clean, and each way a stream can
// go wrong alone makes it not clean.
#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include "run_report.h"

namespace {

// A one-second stream at 48000 Hz in 512-frame buffers that did everything right.
ovmrun::job_outcome clean_outcome(const ovmrun::run_options &options)
{
    ovmrun::job_outcome outcome;
    outcome.driver_started = true;
    outcome.asio_registered = true;
    outcome.expected_buffer_frames = 512;
    ovmrun::stream_result &s = outcome.stream;
    s.route = "test";
    s.rate = options.rate;
    s.buffer_frames = 512;
    s.inputs = 2;
    s.outputs = 2;
    s.sample_type = ASIOSTInt32LSB;
    // 94 switches asked for and all 94 delivered; 94 periods of 512 frames are 48128 frames, the
    // count used below for the captured data and the WAV.
    s.periods_wanted = 94;
    s.buffer_switches = 94;
    // 94 switches span the 93 periods between them, so at 48000 Hz this is 93 * 512 / 48000 =
    // 0.992 s, exactly on pace.
    s.seconds = 93.0 * 512 / options.rate;
    for (int i = 0; i < 2; ++i) {
        ovmrun::input_loopback in;
        in.name = "In " + std::to_string(i + 1);
        in.output_channel = i;
        in.found = true;
        // At 48000 Hz a round trip of 1500 frames is 31.25 ms, the figure the report test looks
        // for.
        in.latency_frames = 1500;
        in.frames_checked = 46000;
        s.loopback.push_back(in);
        // One entry per input of 4 * 48128 = 192512 elements, four for each of the 48128 frames of
        // the run.
        s.captured.emplace_back(4 * 48128, 1);
    }
    outcome.device.feedback_endpoint = true;
    // The fault rows below make changing the first field (to 8) or the second (to 3) a fault, so
    // these values are the ones the judge accepts for this two-channel stream.
    outcome.device.render_format = {2, 4, 24};
    outcome.device.capture_format = {2, 4, 24};
    outcome.wav.ok = true;
    // 48128 frames, the same 94 * 512 that the stream delivered.
    outcome.wav.frames = 48128;
    return outcome;
}

// The baseline must judge clean with no problem listed, since every fault row below starts from
// it.
TEST(RunVerdict, AStreamThatDidEverythingRightIsClean)
{
    const ovmrun::run_options options;
    ovmrun::job_outcome outcome = clean_outcome(options);
    ovmrun::judge(outcome, options);
    EXPECT_EQ(ovmrun::exit_clean, outcome.exit_code);
    EXPECT_TRUE(outcome.problems.empty());
}

// Each row spoils exactly one thing, and the run must then be not clean with at least one problem
// named.
TEST(RunVerdict, EachFaultAloneMakesTheRunNotClean)
{
    struct row {
        const char *name;
        std::function<void(ovmrun::job_outcome &)> spoil;
    };
    // 'four times too fast' puts the 94 switches into a quarter of 0.992 s, and 'slower than the
    // clock' stretches them by 5% to about 1.042 s, so pacing is checked in both directions.
    const std::vector<row> rows = {
        {"a failed step", [](ovmrun::job_outcome &o) { o.problems.push_back("device setup failed"); }},
        {"wrong rate", [](ovmrun::job_outcome &o) { o.stream.rate = 44100; }},
        {"buffer not the index's", [](ovmrun::job_outcome &o) { o.stream.buffer_frames = 1024; }},
        {"too few switches", [](ovmrun::job_outcome &o) { o.stream.buffer_switches = 93; }},
        {"switches four times too fast", [](ovmrun::job_outcome &o) { o.stream.seconds /= 4; }},
        {"switches slower than the clock", [](ovmrun::job_outcome &o) { o.stream.seconds *= 1.05; }},
        {"a drop-out", [](ovmrun::job_outcome &o) { o.stream.drop_outs = 1; }},
        {"a reset request", [](ovmrun::job_outcome &o) { o.stream.resets = 1; }},
        {"no inputs", [](ovmrun::job_outcome &o) { o.stream.loopback.clear(); }},
        {"signal never back", [](ovmrun::job_outcome &o) { o.stream.loopback[1].found = false; }},
        {"one frame wrong", [](ovmrun::job_outcome &o) { o.stream.loopback[0].mismatches = 1; }},
        {"device underrun", [](ovmrun::job_outcome &o) { o.device.render_underruns = 1; }},
        {"device overflow", [](ovmrun::job_outcome &o) { o.device.render_overflows = 1; }},
        {"device streams more channels", [](ovmrun::job_outcome &o) { o.device.render_format = {8, 4, 24}; }},
        {"device streams other samples", [](ovmrun::job_outcome &o) { o.device.capture_format = {2, 3, 24}; }},
        {"WAV not written", [](ovmrun::job_outcome &o) { o.wav = {}; }},
    };
    const ovmrun::run_options options;
    for (const row &r : rows) {
        // Names the row in any failure message, since all rows share the same expectations.
        SCOPED_TRACE(r.name);
        // A fresh baseline for each row keeps one row's fault from carrying into the next.
        ovmrun::job_outcome outcome = clean_outcome(options);
        r.spoil(outcome);
        ovmrun::judge(outcome, options);
        EXPECT_EQ(ovmrun::exit_not_clean, outcome.exit_code);
        EXPECT_FALSE(outcome.problems.empty());
    }
}

// A clean outcome of each route: native DSD, the engine beside the host, and a new index or a
// refused rate from the control panel.
struct route_case {
    // The route's label, matched against the route column of the fault rows in the next test.
    const char *name;
    // Turns the default options into those that ask for this route.
    std::function<void(ovmrun::run_options &)> options;
    // Changes the shared baseline into what a clean run of this route looks like.
    std::function<void(ovmrun::job_outcome &)> clean;
};

const std::vector<route_case> &route_cases()
{
    // Built once on first use and returned by reference to every caller.
    static const std::vector<route_case> cases = {
        {"dsd", [](ovmrun::run_options &o) { o.dsd = 64; },
         [](ovmrun::job_outcome &o) {
             ovmrun::stream_result &s = o.stream;
             // 64 times 44100 Hz, matching dsd = 64; the device clock below is this rate over 32,
             // 2822400 / 32 = 88200 Hz.
             s.rate = 2822400;
             s.sample_type = ASIOSTDSDInt8MSB1;
             // Expected and delivered buffer sizes change together, so the buffer check still
             // passes.
             s.buffer_frames = o.expected_buffer_frames = 32768;
             s.seconds = 93.0 * 32768 / 2822400;
             o.device.render_vendor_mode = o.device.capture_vendor_mode = 1;
             o.device.nominal_rate = 88200;
             o.device.render_format = o.device.capture_format = {2, 4, 32};
             // A DSD run is clean with no WAV written, unlike the PCM baseline, where an empty wav
             // is a fault.
             o.wav = {};
         }},
        {"engine", [](ovmrun::run_options &o) { o.with_engine = true; },
         [](ovmrun::job_outcome &o) {
             // The engine's own capture and each input's mix with it are what the engine rows
             // spoil.
             o.engine.ran = true;
             o.engine.capture.found = true;
             o.engine.capture.frames_compared = 20000;
             for (ovmrun::input_loopback &in : o.stream.loopback) {
                 in.mixed = true;
                 in.frames_with_engine = 20000;
             }
         }},
        {"panel index", [](ovmrun::run_options &o) { o.panel = {ovmrun::panel_setting::buffer_index, 3}; },
         [](ovmrun::job_outcome &o) {
             // Index 3 on the panel must end at 256 frames with exactly one reset; the rows 'old
             // buffers' and 'two resets' spoil each of these.
             o.stream.buffer_frames = o.expected_buffer_frames = 256;
             o.stream.resets = 1;
             // Starts from an empty panel record so only the steps set here count as done.
             o.panel = {};
             o.panel.ran = o.panel.window = o.panel.clicked = o.panel.reset = o.panel.closed = true;
             // Click, reset and resumption in increasing time order; the row setting resumed_time
             // to -1 makes the run not clean.
             o.panel.click_time = 100;
             o.panel.reset_time = 200;
             o.panel.resumed_time = 300;
             o.panel.stored_index = 3;
         }},
        {"panel rate", [](ovmrun::run_options &o) { o.panel = {ovmrun::panel_setting::rate, 96000}; },
         [](ovmrun::job_outcome &o) {
             o.panel.ran = o.panel.window = o.panel.clicked = o.panel.closed = true;
             // A refused rate shows the device-in-use message and leaves 48000 Hz stored instead
             // of the 96000 asked for; no reset is expected.
             o.panel.messages = {ovmrun::device_in_use_text};
             o.panel.stored_rate = 48000;
         }},
    };
    return cases;
}

TEST(RunVerdict, EachRouteFaultAloneMakesItsRunNotClean)
{
    struct row {
        const char *route;
        const char *name;
        std::function<void(ovmrun::job_outcome &)> spoil;
    };
    const std::vector<row> rows = {
        {"dsd", "not in the vendor mode", [](ovmrun::job_outcome &o) { o.device.capture_vendor_mode = 0; }},
        {"dsd", "the clock not at the DSD rate over 32", [](ovmrun::job_outcome &o) { o.device.nominal_rate = 2822400; }},
        {"dsd", "PCM samples", [](ovmrun::job_outcome &o) { o.stream.sample_type = ASIOSTInt32LSB; }},
        {"engine", "never mixed", [](ovmrun::job_outcome &o) { o.stream.loopback[0].frames_with_engine = 0; }},
        {"engine", "a gap in its stream", [](ovmrun::job_outcome &o) { o.stream.loopback[1].engine_gaps = 5; }},
        {"engine", "pins refused", [](ovmrun::job_outcome &o) { o.engine.render_open = STATUS_DEVICE_BUSY; }},
        {"engine", "a late notification", [](ovmrun::job_outcome &o) { o.engine.late_notifications = 1; }},
        {"engine", "another capture", [](ovmrun::job_outcome &o) { o.engine.capture.mismatches = 1; }},
        {"engine", "no capture", [](ovmrun::job_outcome &o) { o.engine.capture.found = false; }},
        {"panel index", "no reset", [](ovmrun::job_outcome &o) { o.panel.reset = false; }},
        {"panel index", "no resumption", [](ovmrun::job_outcome &o) { o.panel.resumed_time = -1; }},
        {"panel index", "a message", [](ovmrun::job_outcome &o) { o.panel.messages = {"no"}; }},
        {"panel index", "old buffers", [](ovmrun::job_outcome &o) { o.stream.buffer_frames = 512; }},
        {"panel index", "two resets", [](ovmrun::job_outcome &o) { o.stream.resets = 2; }},
        {"panel index", "not closed", [](ovmrun::job_outcome &o) { o.panel.closed = false; }},
        {"panel rate", "no refusal", [](ovmrun::job_outcome &o) { o.panel.messages.clear(); }},
        {"panel rate", "a reset all the same", [](ovmrun::job_outcome &o) { o.panel.reset = true; }},
        {"panel rate", "the new rate left stored", [](ovmrun::job_outcome &o) { o.panel.stored_rate = 96000; }},
        {"panel rate", "no panel", [](ovmrun::job_outcome &o) { o.panel.failure = "controlPanel started nothing"; }},
    };
    // For each route, first prove that its clean outcome judges clean, then spoil a copy of it
    // once for each matching row.
    for (const route_case &route : route_cases()) {
        SCOPED_TRACE(route.name);
        ovmrun::run_options options;
        route.options(options);
        ovmrun::job_outcome clean = clean_outcome(options);
        route.clean(clean);
        // Judged on a copy so that every row starts from the unjudged clean outcome.
        ovmrun::job_outcome judged = clean;
        ovmrun::judge(judged, options);
        EXPECT_EQ(ovmrun::exit_clean, judged.exit_code);
        // Prints each problem so that a failing clean route says what the judge objected to.
        for (const std::string &problem : judged.problems) {
            ADD_FAILURE() << problem;
        }
        for (const row &r : rows) {
            // Each row belongs to one route; rows of the other routes are skipped here.
            if (std::string(r.route) != route.name) {
                continue;
            }
            SCOPED_TRACE(r.name);
            ovmrun::job_outcome outcome = clean;
            r.spoil(outcome);
            ovmrun::judge(outcome, options);
            EXPECT_EQ(ovmrun::exit_not_clean, outcome.exit_code);
        }
    }
    // A picture asked for and not written spoils any run.
    ovmrun::run_options options;
    // The baseline records no picture, so asking for one must make the run not clean.
    options.plot_path = "run.svg";
    ovmrun::job_outcome outcome = clean_outcome(options);
    ovmrun::judge(outcome, options);
    EXPECT_EQ(ovmrun::exit_not_clean, outcome.exit_code);
}

TEST(RunVerdict, PacingFollowsTheDriftingClockAndShortRunsAreNotJudgedOnIt)
{
    ovmrun::run_options options;
    // 1000 ppm drift means the device clock runs at 1.001 times the nominal rate.
    options.drift_ppm = 1000;
    ovmrun::job_outcome drifting = clean_outcome(options);
    // 93 periods at 48048 Hz take about 0.99101 s instead of 0.992 s; the run stays clean only if
    // pacing is judged against the drifted clock.
    drifting.stream.seconds = 93.0 * 512 / (options.rate * 1.001);
    ovmrun::judge(drifting, options);
    EXPECT_EQ(ovmrun::exit_clean, drifting.exit_code);

    ovmrun::job_outcome short_run = clean_outcome(options);
    short_run.stream.periods_wanted = short_run.stream.buffer_switches = 4;
    // 0.001 s for four switches would fail any pacing check, so a clean verdict shows that pacing
    // is skipped for a run this short.
    short_run.stream.seconds = 0.001;
    ovmrun::judge(short_run, options);
    EXPECT_EQ(ovmrun::exit_clean, short_run.exit_code) << "4 periods carry too little audio to judge pacing";
}

// Drop-outs stay a fault when the machine stalled the bus, but the verdict says it did, so a
// user can tell the machine's late timer from a fault of the stack.
TEST(RunVerdict, DropOutsNameTheMachinesFrameTimerStallsWhenThereWereAny)
{
    const ovmrun::run_options options;
    ovmrun::job_outcome alone = clean_outcome(options);
    alone.stream.drop_outs = 3;
    ovmrun::judge(alone, options);
    // Only the drop-out count is listed, with the noun made singular for a count of one.
    ASSERT_EQ(1u, alone.problems.size());
    EXPECT_EQ("3 drop-outs", alone.problems[0]);
    ovmrun::job_outcome one = clean_outcome(options);
    one.stream.drop_outs = 1;
    ovmrun::judge(one, options);
    ASSERT_EQ(1u, one.problems.size());
    EXPECT_EQ("1 drop-out", one.problems[0]);

    ovmrun::job_outcome stalled = clean_outcome(options);
    stalled.stream.drop_outs = 3;
    // Stalls only add to the wording of the drop-out problem; they add no problem of their own.
    stalled.device.timer_stalls = 2;
    ovmrun::judge(stalled, options);
    EXPECT_NE(ovmrun::exit_clean, stalled.exit_code);
    ASSERT_EQ(1u, stalled.problems.size());
    EXPECT_EQ("3 drop-outs (the machine held the bus's frame timer off a frame or more 2 times)",
              stalled.problems[0]);

    ovmrun::job_outcome stalls_only = clean_outcome(options);
    // Stalls with no drop-out leave the run clean.
    stalls_only.device.timer_stalls = 4;
    ovmrun::judge(stalls_only, options);
    EXPECT_EQ(ovmrun::exit_clean, stalls_only.exit_code) << "a stall that cost no audio is no fault";
}

// The standard driver paces by the rate's fixed frames per packet: underruns of a device whose
// own clock drifts are its design's limit, and the verdict says so; those of an adaptive device
// are a plain fault.
TEST(RunVerdict, FifoUnderrunsOfADriftingStandardDeviceNameTheDriversPacing)
{
    ovmrun::run_options options;
    options.stack = ovmrun::device_stack::standard;
    options.drift_ppm = 1000;
    // Both kinds of device fail with one problem that begins with the underrun count; only the
    // device with its own clock gets the note about adaptive devices.
    for (const bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive" : "its own clock");
        ovmrun::job_outcome outcome = clean_outcome(options);
        outcome.device.drift_ppm = options.drift_ppm;
        outcome.device.adaptive_render = adaptive;
        outcome.device.render_underruns = 5;
        ovmrun::judge(outcome, options);
        EXPECT_EQ(ovmrun::exit_not_clean, outcome.exit_code);
        ASSERT_EQ(1u, outcome.problems.size());
        // find returning 0 means the problem text begins with these words.
        EXPECT_EQ(0u, outcome.problems[0].find("device render FIFO: 5 underruns"));
        EXPECT_EQ(!adaptive, outcome.problems[0].find("adaptive devices") != std::string::npos) << outcome.problems[0];
    }
}

// The report in plain words: the count of inputs that came back bit-exact even when none did, a
// switch beyond those asked for, a paced run, and the latency error in milliseconds.
TEST(RunVerdict, TheReportSaysWhatHappenedInPlainWords)
{
    ovmrun::run_options options;
    options.paced = true;
    ovmrun::job_outcome outcome = clean_outcome(options);
    // One switch more than the 94 asked for must be reported as such.
    outcome.stream.buffer_switches = 95;
    // Reported latency is 512 + 1422 = 1934 frames against 1500 measured, 434 frames more, which
    // at 48000 Hz is 9.04 ms.
    outcome.stream.input_latency = 512;
    outcome.stream.output_latency = 1422;
    for (ovmrun::input_loopback &in : outcome.stream.loopback) {
        // Every input mismatched, so the report must still give the count as 0 of 2 and must not
        // print the 'NOT bit-exact' wording.
        in.mismatches = 3;
    }
    ovmrun::judge(outcome, options);
    char *text = nullptr;
    size_t size = 0;
    // open_memstream collects the report in a growing memory buffer; after fclose, text and size
    // hold it, and the buffer is released with free.
    std::FILE *out = open_memstream(&text, &size);
    ASSERT_NE(nullptr, out);
    ovmrun::print_report(outcome, options, out);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);
    for (const char *words : {"bit-exact on 0 of 2 inputs", "buffer switches: 95 (94 asked for)", "machine time:    paced",
                              "measured round trip through the loopback 1500 frames (31.25 ms)",
                              "reported exceeds measured by 9.04 ms (434 frames)"}) {
        EXPECT_NE(std::string::npos, report.find(words)) << words << "\n" << report;
    }
    EXPECT_EQ(std::string::npos, report.find("NOT bit-exact")) << report;
}

TEST(RunVerdict, APartOfTheStackThatIsNotThereIsReportedButNotAFault)
{
    const ovmrun::run_options options;
    // A bare outcome: the stream did not run and says why, and that reason is also listed among
    // the parts not run.
    ovmrun::job_outcome outcome;
    outcome.driver_started = true;
    outcome.asio_registered = true;
    outcome.stream.not_run = "no device answers on its device channel";
    outcome.not_run.push_back(outcome.stream.not_run);
    ovmrun::judge(outcome, options);
    EXPECT_EQ(ovmrun::exit_clean, outcome.exit_code);
    EXPECT_TRUE(outcome.problems.empty());
}

TEST(RunVerdict, ARefusedRateKeepsItsExitCode)
{
    const ovmrun::run_options options;
    ovmrun::job_outcome outcome;
    // An exit code set before judging, here for a clock the device lacks, must survive judge
    // unchanged, with the problem list left as it was.
    outcome.exit_code = ovmrun::exit_usage;
    outcome.problems.push_back("the device has no 32000 Hz clock");
    ovmrun::judge(outcome, options);
    EXPECT_EQ(ovmrun::exit_usage, outcome.exit_code);
    EXPECT_EQ(1u, outcome.problems.size());
}

} // namespace
