// ReportError and AppendText: the error box and the log line. They compose the texts
// and hand them to the presenter that the dialog installed, which shows a box and appends
// to its edit controls (tests install one that captures).
#pragma once

namespace pelmora {

// The dialog's two log boxes, by control id.
enum class LogBox { Information = 1001, Status = 1010 };

constexpr int kCaptionBytes = 80;    // at most 79 characters and the terminator
constexpr int kLogLineBytes = 1024;  // at most 1023 characters and the terminator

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

// Installs a presenter for the life of the scope, then puts back the one it found: the
// presenter is handed to the code that runs for as long as that code runs.
class MessageScope {
 public:
  explicit MessageScope(MessagePresenter& presenter);
  ~MessageScope();
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;

 private:
  MessagePresenter* previous_;
};

// `text` is the box's message and the caption's first half; `title` is only the caption's
// second half. So ("Save File Error", "Can't Open save filename!") shows "Save File Error".
int ReportError(const char* text, const char* title);
void AppendText(LogBox box, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace pelmora
