// The two commands of pelmora-convert that touch an AVI file. Each returns the exit
// status: 0 done, 1 failed (the reason is on standard error), and says what it has to say
// through `presenter`.
#pragma once

#include "cli/console_presenter.h"
#include "cli/options.h"
#include "cli/progress_line.h"

namespace pelmora::cli {

// Prints the information block of INPUT to standard output, showing the progress of its
// index on `progress`.
int PrintInfo(const Options& options, ProgressLine& progress, ConsolePresenter& presenter);

// Converts the range of INPUT into OUTPUT with the conversion run on --threads workers,
// showing progress on `progress` and a summary line unless --quiet.
int Convert(const Options& options, ProgressLine& progress, ConsolePresenter& presenter);

}  // namespace pelmora::cli
