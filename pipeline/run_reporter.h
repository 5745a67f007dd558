// How a conversion run tells the user what happened: an error that stops or refuses it,
// and the lines of its status log. The run gets its reporter from the program that runs
// it: the dialog shows a box and appends to its status box, the command-line tool prints.
// The run calls it from the thread that called the run only.
#pragma once

namespace pelmora {

class RunReporter {
 public:
  virtual ~RunReporter() = default;
  // `text` says what went wrong; `title` names the kind of failure.
  virtual void ShowError(const char* text, const char* title) = 0;
  // `line` is formatted already and ends in its own line feed.
  virtual void LogStatus(const char* line) = 0;
};

}  // namespace pelmora
