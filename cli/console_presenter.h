// The command-line tool's presenter: each reported error becomes a line on standard
// error, the information lines go to standard output, and the status lines are dropped
// (the progress line takes their place).
#pragma once

#include "app/messages.h"
#include "cli/progress_line.h"

namespace pelmora::cli {

class ConsolePresenter : public MessagePresenter {
 public:
  explicit ConsolePresenter(ProgressLine& progress) : progress_(progress) {}

  int ShowErrorBox(const char* text, const char* caption) override;
  void AppendToLog(LogBox box, const char* line) override;

 private:
  ProgressLine& progress_;
};

}  // namespace pelmora::cli
