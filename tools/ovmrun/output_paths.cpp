// Checking the run's output files before the run.
#include "output_paths.h"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ovmrun {

namespace {

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

// The name made absolute against the folder the command was given in, then canonical as far
// as it exists: "a.wav" and "./a.wav" are one file even before it exists.
bool full_name(const std::string &name, std::filesystem::path &full)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(name, error);
    if (error) {
        return false;
    }
    full = std::filesystem::weakly_canonical(absolute, error);
    return !error;
}

// The same file for two names, whether or not it exists yet.
bool same_file(const std::string &a, const std::string &b)
{
    std::filesystem::path pa;
    std::filesystem::path pb;
    if (!full_name(a, pa) || !full_name(b, pb)) {
        return a == b;
    }
    return pa == pb;
}

} // namespace

std::string output_path_problem(const char *option, const std::string &path)
{
    namespace fs = std::filesystem;
    const std::string name = std::string(option) + ": ";
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status)) {
        return name + quoted(path) + " is a folder; give a file name";
    }
    if (fs::exists(status)) {
        if (!fs::is_regular_file(status)) {
            return name + quoted(path) + " is not a plain file";
        }
        // Opened for writing, not asked about: permission bits let root through everywhere,
        // even where nothing can be written. Nothing is truncated here.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return name + quoted(path) + " exists and may not be written (" + std::strerror(errno) + ")";
        }
        close(fd);
        return {};
    }
    const fs::path parent = fs::path(path).parent_path();
    const fs::path folder = parent.empty() ? fs::path(".") : parent;
    const fs::file_status folder_status = fs::status(folder, error);
    if (!fs::exists(folder_status)) {
        return name + "the folder " + quoted(folder.string()) + " does not exist";
    }
    if (!fs::is_directory(folder_status)) {
        return name + quoted(folder.string()) + " is not a folder";
    }
    // The file is created, then removed: only that shows the folder takes it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return name + quoted(path) + " cannot be created in the folder " + quoted(folder.string()) + " (" +
               std::strerror(errno) + ")";
    }
    close(fd);
    unlink(path.c_str());
    return {};
}

std::string output_paths_problem(const run_options &options)
{
    struct output {
        const char *option;
        const std::string *path;
    };
    // A DSD run writes no capture file.
    const output outputs[] = {
        {"--out", options.dsd == 0 ? &options.wav_path : nullptr},
        {"--plot", options.plot_path.empty() ? nullptr : &options.plot_path},
        {"--trace", options.trace_path.empty() ? nullptr : &options.trace_path},
    };
    for (size_t i = 0; i < std::size(outputs); ++i) {
        if (outputs[i].path == nullptr) {
            continue;
        }
        for (size_t j = 0; j < i; ++j) {
            if (outputs[j].path != nullptr && same_file(*outputs[i].path, *outputs[j].path)) {
                return std::string(outputs[i].option) + ": " + quoted(*outputs[i].path) + " is the file " +
                       outputs[j].option + " names already; one would overwrite the other";
            }
        }
        const std::string problem = output_path_problem(outputs[i].option, *outputs[i].path);
        if (!problem.empty()) {
            return problem;
        }
    }
    return {};
}

} // namespace ovmrun
