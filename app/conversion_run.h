// The dialog's conversion run: the range of the open source converted and appended to the
// output file, reported the dialog's way, each error in a box through ReportError and each
// status line in the status box through AppendText. The run itself, shared with the
// command-line tool, is the pipeline's; this is where the dialog hands it its reporter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "avi/avi_source.h"
#include "pipeline/run_reporter.h"
#include "pipeline/run_request.h"

namespace pelmora {

// A run's errors through ReportError, its status lines appended to the status box.
class MessageReporter final : public RunReporter {
 public:
  void ShowError(const char* text, const char* title) override;
  void LogStatus(const char* line) override;
};

// The run frame by frame (RunFrameByFrame), reporting through the messages.
RunResult RunConversion(AviSource& source, std::FILE*& outputFile, const std::string& outputPath,
                        const RunRange& range, const RunProgress& progress = {},
                        const StopRequest* stop = nullptr, const OutputShape& shape = {});

// Reads a field the way the dialog reads its number fields: leading blanks skipped,
// decimal digits up to the first other character; no digits, or a value beyond 32
// bits, reads as 0.
std::uint32_t ReadUnsignedField(const std::string& text);

}  // namespace pelmora
