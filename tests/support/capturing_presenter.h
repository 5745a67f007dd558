// A message presenter for tests: it keeps every error box and every status line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/messages.h"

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

}  // namespace pelmora::avi_test
