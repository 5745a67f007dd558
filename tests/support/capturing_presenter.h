// A message presenter for tests: it keeps every error box and every status line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/messages.h"
#include "avi/avi_source.h"

namespace pelmora::avi_test {

class CapturingPresenter : public MessagePresenter {
 public:
  int ShowErrorBox(const char* text, const char* caption) override {
    boxes.emplace_back(text, caption);
    return 1;
  }
  void AppendToLog(LogBox box, const char* line) override {
    if (box == LogBox::Status) statusLines.emplace_back(line);
  }
  std::vector<std::pair<std::string, std::string>> boxes;  // text, caption
  std::vector<std::string> statusLines;
};

// Installs `presenter` and routes the source's reports to it through ReportError, as the
// dialog does; both are removed again at the end of the object's life.
class PresenterScope {
 public:
  explicit PresenterScope(CapturingPresenter& presenter) : messages_(presenter) {
    SetSourceErrorReporter(
        [](const char* text, const char* title) { return ReportError(text, title); });
  }
  ~PresenterScope() { SetSourceErrorReporter({}); }
  PresenterScope(const PresenterScope&) = delete;
  PresenterScope& operator=(const PresenterScope&) = delete;

 private:
  const MessageScope messages_;
};

}  // namespace pelmora::avi_test
