// DialogServices for tests: the file choosers return queued answers and the message box
// is recorded instead of shown.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "app/dialog_services.h"
#include "app/resources/dialog_resource.h"

namespace pelmora::testing {

// One recorded call of ShowMessageBox. The texts are copied, so a test can read them after the
// caller's buffer has changed.
struct ShownBox {
  std::string text;
  std::string caption;
};

// Compared by value, so that a test can check a whole filter list in one comparison.
struct FilterEntry {
  std::string description;
  std::string pattern;
  friend bool operator==(const FilterEntry&, const FilterEntry&) = default;
};

class FakeDialogServices : public DialogServices {
 public:
  // The paths the next choosers confirm, in order; an empty queue cancels.
  std::deque<std::string> sourceAnswers;
  std::deque<std::string> outputAnswers;

  std::vector<ShownBox> boxes;
  // What each chooser was last started with.
  std::string sourceStartPath;
  std::string outputStartPath;
  SaveStart outputStart;
  std::vector<FilterEntry> sourceFilter;
  std::vector<FilterEntry> outputFilter;
  int sourceCalls = 0;
  int outputCalls = 0;

  bool ChooseSourceFile(QWidget*, std::string& path, std::string& title,
                        FileFilterList filter) override {
    ++sourceCalls;
    // Here path still holds where the caller wants the chooser to start; Answer may overwrite it,
    // so it is recorded first.
    sourceStartPath = path;
    sourceFilter = Entries(filter);
    return Answer(sourceAnswers, path, title);
  }

  bool ChooseOutputFile(QWidget*, std::string& path, std::string& title, FileFilterList filter,
                        const SaveStart& start) override {
    ++outputCalls;
    outputStartPath = path;
    outputStart = start;
    outputFilter = Entries(filter);
    return Answer(outputAnswers, path, title);
  }

  // Returns at once as if OK had been pressed, so no modal box holds up a test.
  int ShowMessageBox(QWidget*, const char* text, const char* caption) override {
    boxes.push_back({text, caption});
    return IDOK;
  }

 private:
  static std::vector<FilterEntry> Entries(FileFilterList filter) {
    std::vector<FilterEntry> entries;
    for (const FileFilter& entry : filter) entries.push_back({entry.description, entry.pattern});
    return entries;
  }

  // Plays the user's part: takes the front path off the queue and cuts the title from it, so
  // "/tmp/a.avi" gives "a.avi". With an empty queue it returns false and leaves path and title as
  // they were.
  static bool Answer(std::deque<std::string>& answers, std::string& path, std::string& title) {
    if (answers.empty()) return false;
    path = answers.front();
    answers.pop_front();
    const std::string::size_type slash = path.rfind('/');
    title = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
  }
};

}  // namespace pelmora::testing
