#include "app/messages.h"

#include <cstdarg>
#include <cstdio>

namespace pelmora {

namespace {
MessagePresenter* presenter = nullptr;
}  // namespace

void SetMessagePresenter(MessagePresenter* newPresenter) { presenter = newPresenter; }

MessagePresenter* CurrentMessagePresenter() { return presenter; }

MessageScope::MessageScope(MessagePresenter& newPresenter) : previous_(presenter) {
  presenter = &newPresenter;
}

MessageScope::~MessageScope() { presenter = previous_; }

int ReportError(const char* text, const char* title) {
  // The caption joins both texts; snprintf cuts it at 79 characters and terminates it.
  char caption[kCaptionBytes];
  std::snprintf(caption, sizeof caption, "%s - %s", text, title);
  return presenter != nullptr ? presenter->ShowErrorBox(text, caption) : 0;
}

void AppendText(LogBox box, const char* format, ...) {
  // The line is cut at 1023 characters; the callers' formats end it in a line feed.
  char line[kLogLineBytes];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (presenter != nullptr) presenter->AppendToLog(box, line);
}

}  // namespace pelmora
