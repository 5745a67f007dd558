// ReportError and AppendText: the error box and the log line. They compose the texts
// and hand them to the presenter that the program installed: the dialog shows a box
// and appends to its edit controls, the command-line tool prints, tests capture.
#pragma once

namespace pelmora {

// The dialog's two log boxes, by control id.
enum class LogBox { Information = 1001, Status = 1010 };

constexpr int kCaptionBytes = 80;     // at most 79 characters and the terminator
constexpr int kLogLineBytes = 1024;   // at most 1023 characters and the terminator

class MessagePresenter {
 public:
  virtual ~MessagePresenter() = default;
  // A modal box with `text` as its message, `caption` as its title, OK only, no icon.
  virtual int ShowErrorBox(const char* text, const char* caption) = 0;
  // Appends `line` (already formatted, ending in its own line feed) to a log box.
  virtual void AppendToLog(LogBox box, const char* line) = 0;
};

// The presenter is not owned; null (the default) discards everything.
void SetMessagePresenter(MessagePresenter* presenter);
MessagePresenter* CurrentMessagePresenter();

int ReportError(const char* text, const char* title);
void AppendText(LogBox box, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace pelmora
