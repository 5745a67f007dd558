#include "cli/console_presenter.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace pelmora::cli {

void ConsolePresenter::ShowError(const char* text, const char* /*title*/) { PrintLine("%s", text); }

void ConsolePresenter::LogStatus(const char* /*line*/) {}

void ConsolePresenter::PrintLine(const char* format, ...) {
  // A line drawn in place would run into this one.
  progress_.Clear();
  va_list arguments;
  va_start(arguments, format);
  va_list counting;
  va_copy(counting, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, counting);
  va_end(counting);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  if (!namedPath_.empty()) {
    for (std::size_t at = text.find(namedPath_); at != std::string::npos;
         at = text.find(namedPath_, at + name_.size())) {
      text.replace(at, namedPath_.size(), name_);
    }
  }
  // One write, so that the line stays whole on a shared terminal.
  const std::string line = "pelmora-convert: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ConsolePresenter::PrintInformation(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}

}  // namespace pelmora::cli
