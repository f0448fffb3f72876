// The latency the asynchronous stack reports against the round trip measured through the
// loopback: a host places every recorded take by the report, so the two may differ by a constant
// only, the same time at every rate, DSD included, and at every buffer size.
#include <gtest/gtest.h>
#include <algorithm>
#include "main_job.h"

namespace {

struct latency_case {
    uint32_t rate;     // PCM rate; 0 with dsd
    uint32_t dsd;      // DSD multiple; 0 for PCM
    uint32_t index;
};

TEST(MainJobLatency, ReportedLessMeasuredIsTheSameTimeAtEveryRateAndBufferSize)
{
    std::vector<latency_case> cases;
    for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        for (uint32_t index : {0u, 1u, 2u, 3u, 7u, 15u, 31u}) {
            cases.push_back({rate, 0, index});
        }
    }
    for (uint32_t dsd : {64u, 128u, 256u}) {
        for (uint32_t index : {0u, 7u, 31u}) {
            cases.push_back({0, dsd, index});
        }
    }
    double lowest = 1e9, highest = -1e9;
    for (const latency_case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.dsd != 0 ? "DSD" : "") << (c.dsd != 0 ? c.dsd : c.rate) << " index "
                                        << c.index);
        ovmrun::run_options options;
        if (c.dsd != 0) {
            options.dsd = c.dsd;
        } else {
            options.rate = c.rate;
        }
        options.buffer_index = c.index;
        // Long enough for the largest buffers' round trip to come back and be checked.
        options.seconds = 0.1 + 0.005 * (c.index + 1);
        options.paced = true;
        options.wav_path = ::testing::TempDir() + "ovmrun_latency.wav";
        const ovmrun::job_outcome outcome = ovmrun::run_main_job(options, nullptr);
        ASSERT_EQ(ovmrun::exit_clean, outcome.exit_code)
            << (outcome.problems.empty() ? std::string() : outcome.problems[0]);
        ASSERT_GE(outcome.stream.round_trip_frames(), 0);
        const double error = outcome.stream.latency_error_ms();
        lowest = std::min(lowest, error);
        highest = std::max(highest, error);
    }
    std::remove((::testing::TempDir() + "ovmrun_latency.wav").c_str());
    // The round trip moves with where the buffers fall against the device's 1 ms USB frames of
    // packets, by up to one of them; the two measured constants, as frames at 44100 and at
    // 48000 Hz, differ by 719.97 / 44100 - 750.24 / 48000 = 0.70 ms besides.
    const double usb_frame_ms = 1.0;
    const double measured_constants_ms = 719.97 / 44100 * 1000 - 750.24 / 48000 * 1000;
    EXPECT_LE(highest - lowest, usb_frame_ms + measured_constants_ms)
        << "reported less measured ranges from " << lowest << " to " << highest << " ms";
    EXPECT_GT(lowest, 0) << "the report never promises less than the real round trip";
}

} // namespace
