// The files a run writes (the capture, the picture, the trace), checked before anything boots,
// so that a run never streams for nothing and then cannot keep what it recorded.
#pragma once
#include <string>
#include "run_options.h"

namespace ovmrun {

// Why a file cannot be written at path, in words, with the option named ("--out: the folder
// 'x' does not exist"); empty when it can. The file is opened for writing to tell, so that the
// answer holds for root too; a file the check creates is removed again, an existing one is
// left as it was.
std::string output_path_problem(const char *option, const std::string &path);

// The first problem with any of the run's output files, or two options naming one file; empty
// when every file can be written. The capture is checked only when a run writes one (PCM).
std::string output_paths_problem(const run_options &options);

} // namespace ovmrun
