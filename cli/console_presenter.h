// The command-line tool's presenter: every error and every line the tool adds to one
// becomes a line of its own on standard error, the information lines go to standard
// output, and the status lines are dropped (the progress line takes their place).
#pragma once

#include <string>

#include "cli/progress_line.h"
#include "pipeline/run_reporter.h"

namespace pelmora::cli {

class ConsolePresenter : public RunReporter {
 public:
  explicit ConsolePresenter(ProgressLine& progress) : progress_(progress) {}

  // "pelmora-convert: <text>"; the title is not shown.
  void ShowError(const char* text, const char* title) override;
  void LogStatus(const char* line) override;

  // A line "pelmora-convert: " and the formatted text on standard error.
  void PrintLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Formatted text of the information block on standard output; the format gives the
  // line feeds.
  void PrintInformation(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // From now on, `path` in an error line reads `name` (the temporary file that holds
  // standard input reads "standard input").
  void NameFile(const std::string& path, const std::string& name) {
    namedPath_ = path;
    name_ = name;
  }

 private:
  ProgressLine& progress_;
  std::string namedPath_;
  std::string name_;
};

}  // namespace pelmora::cli
