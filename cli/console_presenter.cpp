#include "cli/console_presenter.h"

#include <cstdio>

namespace pelmora::cli {

namespace {
// What ReportError gives back once the error is printed; no caller looks at it.
constexpr int kErrorPrinted = 1;
}  // namespace

int ConsolePresenter::ShowErrorBox(const char* text, const char* /*caption*/) {
  progress_.Clear();
  std::fprintf(stderr, "pelmora-convert: %s\n", text);
  return kErrorPrinted;
}

void ConsolePresenter::AppendToLog(LogBox box, const char* line) {
  if (box == LogBox::Information) std::fputs(line, stdout);
}

}  // namespace pelmora::cli
