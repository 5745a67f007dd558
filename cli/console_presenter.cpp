#include "cli/console_presenter.h"

#include <cstdio>

namespace pelmora::cli {

int ConsolePresenter::ShowErrorBox(const char* text, const char* /*caption*/) {
  progress_.Clear();
  std::fprintf(stderr, "pelmora-convert: %s\n", text);
  return 1;  // the OK button
}

void ConsolePresenter::AppendToLog(LogBox box, const char* line) {
  if (box == LogBox::Information) std::fputs(line, stdout);
}

}  // namespace pelmora::cli
