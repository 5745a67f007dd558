// The dialog's side of a conversion run: the reporter it hands the run, which shows each
// error in a box through messageBuffer and ReportError and appends each status line to the
// status box through AppendText, and the reading of its number fields. The run itself,
// shared with the command-line tool, is the pipeline's.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/run_reporter.h"

namespace pelmora {

// A run's errors through ReportMessage, its status lines appended to the status box.
class MessageReporter final : public RunReporter {
 public:
  void ShowError(const char* text, const char* title) override;
  void LogStatus(const char* line) override;
};

// Reads a field the way the dialog reads its number fields: leading blanks skipped,
// decimal digits up to the first other character; no digits, or a value beyond 32
// bits, reads as 0.
std::uint32_t ReadUnsignedField(const std::string& text);

}  // namespace pelmora
