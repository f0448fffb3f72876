// The main job's trace: --trace and --trace-level, the session that records every provider of
// the package while the job runs, and the first error traced in the report of a run that is
// not clean.
#include <gtest/gtest.h>
#include <windows.h>
#include <evntprov.h>
#include <platform/trace.h>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include "run_options.h"
#include "output_paths.h"
#include "trace_session.h"

namespace {

ovmrun::parse_result parse(std::vector<std::string_view> args)
{
    return ovmrun::parse_options(args);
}

TEST(MainJobTrace, TraceOptionsTakeAFileAndOneOfFourLevels)
{
    const ovmrun::parse_result defaults = parse({});
    ASSERT_TRUE(defaults.ok);
    EXPECT_TRUE(defaults.options.trace_path.empty());
    EXPECT_EQ(4, defaults.options.trace_level);
    const std::pair<std::string_view, uint8_t> levels[] = {{"error", 2}, {"warning", 3}, {"information", 4}, {"verbose", 5}};
    for (const auto &[name, level] : levels) {
        SCOPED_TRACE(name);
        const ovmrun::parse_result parsed = parse({"--trace", "t.txt", "--trace-level", name});
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ("t.txt", parsed.options.trace_path);
        EXPECT_EQ(level, parsed.options.trace_level);
    }
    for (const std::vector<std::string_view> &bad : std::vector<std::vector<std::string_view>>{
             {"--trace-level", "verbose"}, {"--trace", "t.txt", "--trace-level", "loud"}, {"--trace="}, {"--trace"}}) {
        const ovmrun::parse_result parsed = parse(bad);
        EXPECT_FALSE(parsed.ok) << bad[0];
        EXPECT_FALSE(parsed.error.empty());
    }
}

// Every file the run writes is checked before anything boots: a run never streams for nothing
// and then cannot keep what it recorded.
TEST(MainJobTrace, OutputFilesThatCannotBeWrittenRefuseTheRunBeforeAnythingBoots)
{
    const std::string folder = ::testing::TempDir();
    const std::string wav = folder + "ovmrun_paths.wav";
    struct row {
        const char *option;
        std::string path;
        const char *words;
        std::string out = {};
    };
    // The relative names are the folder the test runs in; the /proc rows are refused for root
    // too, whom permission bits let through.
    const row rows[] = {
        {"--trace", "/nonexistent-folder/trace.txt", "does not exist"},
        {"--out", "/nonexistent-folder/x.wav", "does not exist"},
        {"--plot", "/nonexistent-folder/x.svg", "does not exist"},
        {"--out", folder, "is a folder"},
        {"--plot", folder + "ovmrun_paths.wav/x.svg", "is not a folder"},
        {"--plot", wav, "names already"},
        {"--trace", folder + "./ovmrun_paths.wav", "names already"},
        {"--trace", "./ovmrun_paths_new.wav", "names already", "ovmrun_paths_new.wav"},
        {"--plot", "./ovmrun_paths_new.svg", "names already", "ovmrun_paths_new.svg"},
        {"--out", "/proc/ovmrun_paths.wav", "cannot be created"},
        {"--plot", "/proc/ovmrun_paths.svg", "cannot be created"},
    };
    std::ofstream(wav) << "x";
    for (const row &r : rows) {
        SCOPED_TRACE(r.option + (" " + r.path));
        ovmrun::run_options options;
        options.wav_path = std::string(r.option) == "--out" ? r.path : !r.out.empty() ? r.out : wav;
        (std::string(r.option) == "--plot" ? options.plot_path : options.trace_path) =
            std::string(r.option) == "--out" ? std::string() : r.path;
        // The job itself must not run.
        const ovmrun::job_outcome outcome = ovmrun::run_traced_job(
            options, nullptr, [](const ovmrun::run_options &, std::FILE *) -> ovmrun::job_outcome {
                ADD_FAILURE() << "the job ran";
                return {};
            });
        EXPECT_EQ(ovmrun::exit_usage, outcome.exit_code);
        ASSERT_EQ(1u, outcome.problems.size());
        EXPECT_EQ(0u, outcome.problems[0].find(r.option)) << outcome.problems[0];
        EXPECT_NE(std::string::npos, outcome.problems[0].find(r.words)) << outcome.problems[0];
        EXPECT_FALSE(std::ifstream(r.out).good()) << "the check leaves no file behind";
    }
    // A DSD run writes no capture: its default file name is not checked.
    ovmrun::run_options dsd;
    dsd.dsd = 64;
    dsd.wav_path = "/nonexistent-folder/x.wav";
    EXPECT_EQ("", ovmrun::output_paths_problem(dsd));
    // A file that takes the open but keeps nothing written never lets the run be clean: refused
    // before the run where it cannot be opened, named at the end where it can (root).
    ovmrun::run_options system_file;
    system_file.wav_path = wav;
    system_file.trace_path = "/proc/version";
    const ovmrun::job_outcome kept_nothing = ovmrun::run_traced_job(
        system_file, nullptr, [](const ovmrun::run_options &, std::FILE *) {
            ovmrun::job_outcome clean;
            clean.exit_code = ovmrun::exit_clean;
            return clean;
        });
    EXPECT_NE(ovmrun::exit_clean, kept_nothing.exit_code);
    ASSERT_EQ(1u, kept_nothing.problems.size());
    EXPECT_EQ(0u, kept_nothing.problems[0].find("--trace: ")) << kept_nothing.problems[0];
    std::remove(wav.c_str());
}

TEST(MainJobTrace, SessionKeepsTheFirstErrorOfAnyProviderAndTheFileTakesItsLevel)
{
    const std::string file = ::testing::TempDir() + "ovmrun_trace_levels.txt";
    ovmrun::run_options options;
    options.trace_path = file;
    options.trace_level = TRACE_LEVEL_WARNING;
    ovmrun::trace_session session(options);
    ASSERT_TRUE(session.error().empty()) << session.error();
    const GUID &provider = *ovmrun::package_providers()[1].control_guid;
    REGHANDLE handle = 0;
    ASSERT_EQ((ULONG)ERROR_SUCCESS, EventRegister(&provider, nullptr, nullptr, &handle));
    EventWriteString(handle, TRACE_LEVEL_INFORMATION, 1, L"Step: information");
    EventWriteString(handle, TRACE_LEVEL_WARNING, 1, L"Step: warning");
    EXPECT_TRUE(session.first_error().empty()) << "a warning is no error";
    EventWriteString(handle, TRACE_LEVEL_ERROR, 1, L"Step: the first error");
    EventWriteString(handle, TRACE_LEVEL_ERROR, 1, L"Step: a later error");
    session.stop();
    EventUnregister(handle);
    const std::string first = session.first_error();
    EXPECT_EQ(0u, first.find(platform::trace_provider(provider).module + ": Step: ")) << first;
    std::ifstream in(file);
    size_t records = 0;
    std::string header;
    for (std::string line; std::getline(in, line);) {
        records += !line.empty() && line[0] != '#' ? 1 : 0;
        header += !line.empty() && line[0] == '#' ? line + "\n" : "";
    }
    EXPECT_EQ(3u, records) << "the warning and both errors";
    // The header names every provider, not only its control GUID.
    for (const ovmrun::package_provider &p : ovmrun::package_providers()) {
        EXPECT_NE(std::string::npos, header.find(std::string("# provider ") + p.deliverable + " {")) << header;
    }
}

TEST(MainJobTrace, RunRecordsEveryProviderThatLoadsWhileTheJobRuns)
{
    ovmrun::run_options options;
    options.seconds = 0.3;
    options.wav_path = ::testing::TempDir() + "ovmrun_trace_run.wav";
    options.trace_path = ::testing::TempDir() + "ovmrun_trace_run.txt";
    options.trace_level = TRACE_LEVEL_VERBOSE;
    const ovmrun::job_outcome outcome = ovmrun::run_traced_job(options, nullptr);
    EXPECT_NE(ovmrun::exit_usage, outcome.exit_code);
    std::ifstream in(options.trace_path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char *deliverable : {"ovmlsaau", "ovmlsacoinstaller", "ovmlsaaso"}) {
        SCOPED_TRACE(deliverable);
        EXPECT_NE(std::string::npos, all.find(std::string("# ") + deliverable + " registered "));
        EXPECT_NE(std::string::npos, all.find(std::string("# ") + deliverable + " unregistered "));
    }
}

// A job that traces through one of the package's providers, as a module of the run would.
template <int ExitCode>
ovmrun::job_outcome job_with_traces(const ovmrun::run_options &, std::FILE *)
{
    REGHANDLE handle = 0;
    EventRegister(ovmrun::package_providers()[0].control_guid, nullptr, nullptr, &handle);
    EventWriteString(handle, TRACE_LEVEL_WARNING, 1, L"Step: a warning");
    EventWriteString(handle, TRACE_LEVEL_ERROR, 1, L"Step: the first error");
    EventWriteString(handle, TRACE_LEVEL_ERROR, 1, L"Step: a later error");
    EventUnregister(handle);
    ovmrun::job_outcome outcome;
    outcome.exit_code = ExitCode;
    if (ExitCode != ovmrun::exit_clean) {
        outcome.problems.push_back("a problem of the run");
    }
    return outcome;
}

TEST(MainJobTrace, OnlyARunThatIsNotCleanNamesTheFirstErrorTracedAfterItsProblems)
{
    const ovmrun::run_options options; // no trace file: the errors are taken all the same
    const ovmrun::job_outcome unclean =
        ovmrun::run_traced_job(options, nullptr, job_with_traces<ovmrun::exit_not_clean>);
    ASSERT_EQ(2u, unclean.problems.size());
    EXPECT_EQ("a problem of the run", unclean.problems[0]);
    EXPECT_EQ("first error traced: " + platform::trace_provider(*ovmrun::package_providers()[0].control_guid).module +
                  ": Step: the first error",
              unclean.problems[1]);

    EXPECT_TRUE(ovmrun::run_traced_job(options, nullptr, job_with_traces<ovmrun::exit_clean>).problems.empty());
    EXPECT_EQ(1u, ovmrun::run_traced_job(options, nullptr, job_with_traces<ovmrun::exit_usage>).problems.size());
}

} // namespace
