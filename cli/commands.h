// The two commands of pelmora-convert that touch an AVI file. Each returns the exit
// status: 0 done, 1 failed (the reason is on standard error).
#pragma once

#include "cli/options.h"
#include "cli/progress_line.h"

namespace pelmora::cli {

// Prints the information block of INPUT to standard output.
int PrintInfo(const Options& options);

// Converts the range of INPUT into OUTPUT with the conversion run on --threads workers,
// showing progress on `progress` and a summary line unless --quiet.
int Convert(const Options& options, ProgressLine& progress);

}  // namespace pelmora::cli
