// The picture of a run: three graphs over the run's time, the marks of what happened, thinned
// series for long runs, and the pacing graph that fits the device's feedback mode.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include "plot_writer.h"

namespace {

constexpr int64_t ms = 10000; // 100 ns units

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// switches buffer switches 10 ms apart and device samples every 2 ms over the same time.
ovmrun::job_outcome run_of(size_t switches)
{
    ovmrun::job_outcome outcome;
    ovmrun::stream_result &s = outcome.stream;
    s.route = "test route";
    s.rate = 48000;
    s.buffer_frames = 480;
    for (size_t i = 0; i < switches; ++i) {
        s.switches.push_back({(int64_t)i * 10 * ms, 10.0});
    }
    for (int64_t t = 0; t < (int64_t)switches * 10 * ms; t += 2 * ms) {
        outcome.device.samples.push_back({t, 300, 0x60000, (uint64_t)(t / ms) * 48 * 8});
    }
    outcome.device.capture_format = {2, 4, 24};
    outcome.device.nominal_rate = 48000;
    return outcome;
}

TEST(PlotWriter, ThreeGraphsOverTimeWithEveryKindOfMarkThatHappened)
{
    ovmrun::job_outcome outcome = run_of(300);
    outcome.stream.events = {{ovmrun::run_event::kind::drop_out, 500 * ms},
                             {ovmrun::run_event::kind::panel_click, 1000 * ms},
                             {ovmrun::run_event::kind::reset_request, 1001 * ms},
                             {ovmrun::run_event::kind::streaming_resumed, 1100 * ms}};
    const std::string svg = ovmrun::plot_svg(outcome, ovmrun::run_options{});
    EXPECT_EQ(0u, svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_EQ(svg.size() - 7, svg.rfind("</svg>\n"));
    for (const char *title : {"buffer-switch interval (ms)", "device render FIFO (frames)", "test route",
                              "machine time (s)", "drop-out", "reset request", "streaming resumed",
                              "control-panel click"}) {
        EXPECT_NE(std::string::npos, svg.find(title)) << title;
    }
    EXPECT_EQ(std::string::npos, svg.find("engine started")) << "only the marks that happened are explained";
    EXPECT_EQ(std::string::npos, svg.find("no drop-outs"));
    // Intervals and period, FIFO level, measured and nominal pace.
    EXPECT_EQ(5u, count(svg, "<polyline"));
    // Each mark crosses all three graphs: the drop-out's solid black line three times.
    EXPECT_EQ(3u, count(svg, "stroke=\"#000000\" stroke-width=\"1.5\"/>"));
    // Every kind of mark has a colour of its own, and the click a millisecond before the reset
    // request is drawn beside it, not under it.
    const std::string click = "stroke=\"#8c564b\"";
    const std::string reset = "stroke=\"#ff7f0e\"";
    ASSERT_NE(std::string::npos, svg.find(click));
    ASSERT_NE(std::string::npos, svg.find(reset));
    const auto x_of = [&](const std::string &colour) {
        const size_t at = svg.rfind("<line x1=\"", svg.find(colour));
        return std::stod(svg.substr(at + 10));
    };
    EXPECT_GE(x_of(reset) - x_of(click), 3.0);

    outcome.device.mode = ovmrun::feedback_mode::explicit_endpoint;
    EXPECT_NE(std::string::npos, ovmrun::plot_svg(outcome, {}).find("feedback value as a rate (Hz)"));
    outcome.device.mode = ovmrun::feedback_mode::implicit;
    EXPECT_NE(std::string::npos, ovmrun::plot_svg(outcome, {}).find("captured amount as a rate (Hz)"));
}

// The gap of a reset is clipped (and said so) instead of setting the scale; FIFO underruns are
// marked; the title gives each buffer size the run had.
TEST(PlotWriter, AResetGapIsClippedUnderrunsAreMarkedAndTheTitleGivesEveryBufferSize)
{
    ovmrun::job_outcome outcome = run_of(300);
    for (ovmrun::stream_switch &sw : outcome.stream.switches) {
        sw.time += sw.time >= 1500 * ms ? 160 * ms : 0;
    }
    outcome.stream.sessions.resize(2);
    outcome.stream.sessions[0].buffer_frames = 480;
    outcome.stream.sessions[1].buffer_frames = 256;
    for (ovmrun::device_sample &sample : outcome.device.samples) {
        sample.render_underruns = sample.time >= 2000 * ms ? 2 : (sample.time >= 1000 * ms ? 1 : 0);
    }
    const std::string svg = ovmrun::plot_svg(outcome, {});
    EXPECT_NE(std::string::npos, svg.find("interval (ms), clipped at 30.0 ms: the longest, 170.0 ms")) << "three periods";
    EXPECT_NE(std::string::npos, svg.find("48000 Hz, 480 then 256 frames per buffer"));
    EXPECT_EQ(2u, count(svg, "stroke=\"#e377c2\" stroke-width=\"2\"/>") - 1) << "two underrun marks and the legend";
    EXPECT_NE(std::string::npos, svg.find("FIFO underrun"));
    EXPECT_EQ(std::string::npos, ovmrun::plot_svg(run_of(300), {}).find("clipped"));
}

TEST(PlotWriter, LongRunsAreThinnedAndAFileIsWritten)
{
    const ovmrun::job_outcome outcome = run_of(40000);
    const std::string svg = ovmrun::plot_svg(outcome, {});
    EXPECT_NE(std::string::npos, svg.find("no drop-outs"));
    const size_t first = svg.find("points=\"");
    ASSERT_NE(std::string::npos, first);
    const std::string points = svg.substr(first, svg.find('"', first + 8) - first);
    EXPECT_LE(count(points, ","), 1200u) << "at most two points per column of the thinned series";
    EXPECT_LT(svg.size(), 400000u);

    const std::string path = ::testing::TempDir() + "ovmrun_plot.svg";
    std::string error;
    ASSERT_TRUE(ovmrun::write_plot(path, outcome, {}, &error)) << error;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(svg, std::string(std::istreambuf_iterator<char>(in), {}));
    std::remove(path.c_str());
    EXPECT_FALSE(ovmrun::write_plot(::testing::TempDir() + "no/such/folder/run.svg", outcome, {}, &error));
    EXPECT_NE(std::string::npos, error.find("no/such/folder"));
}

} // namespace
