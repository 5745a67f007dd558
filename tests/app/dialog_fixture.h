// The main dialog on its real widgets, with fake services and a folder for its files, and
// the steps a test takes through it: write a source, load it, choose an output, set the
// range, convert, and read back the boxes, the fields and the status log.
#pragma once

#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/main_dialog.h"
#include "app/resources/dialog_resource.h"
#include "tests/app/fake_dialog_services.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/frame_bytes.h"

namespace pelmora::testing {

// What a control shows: a button's or a label's text, a group box's title, the contents
// of a field or a box; nothing for the scroll bar.
inline QString WidgetText(const QWidget* widget) {
  if (const auto* w = qobject_cast<const QPushButton*>(widget)) return w->text();
  if (const auto* w = qobject_cast<const QRadioButton*>(widget)) return w->text();
  if (const auto* w = qobject_cast<const QGroupBox*>(widget)) return w->title();
  if (const auto* w = qobject_cast<const QLabel*>(widget)) return w->text();
  if (const auto* w = qobject_cast<const QLineEdit*>(widget)) return w->text();
  if (const auto* w = qobject_cast<const QPlainTextEdit*>(widget)) return w->toPlainText();
  return {};
}

// 64 x 48 frames that show their own number, readable back with ReadFrameNumber.
inline DibAviSpec NumberedFrames(int frames) {
  DibAviSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.frameCount = frames;
  return spec;
}

// The block the information box gains for each source loaded.
inline std::string InfoBlock(const std::string& title, int width, int height, int scale, int rate,
                             int length) {
  return title + "\nWidth:" + std::to_string(width) + "\nHeigth:" + std::to_string(height) +
         "\nScale:" + std::to_string(scale) + "\nRate:" + std::to_string(rate) +
         "\nLength:" + std::to_string(length) + "\n---------------------\n";
}

// The status log of a run that converted frames `start` to `end` and completed.
inline std::string RunLog(int start, int end) {
  std::string log = "Start processing frame ...\n";
  for (int n = start; n <= end; ++n) log += "Processing frame " + std::to_string(n) + "\n";
  return log + "Convert complete\n";
}

// The size of a file, or -1 where there is none.
inline long long FileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<long long>(size);
}

// One dialog with its fake services and a folder for its files.
struct DialogFixture {
  FakeDialogServices services;
  TempDir dir;
  std::unique_ptr<MainDialog> dialog = std::make_unique<MainDialog>(services);

  template <typename Widget = QWidget>
  Widget* Get(int id) const {
    return qobject_cast<Widget*>(dialog->Control(id));
  }
  QString Text(int id) const { return WidgetText(dialog->Control(id)); }
  std::string Information() const { return Text(IDC_INFORMATION).toStdString(); }
  std::string Status() const { return Text(IDC_STATUS).toStdString(); }
  std::string SourcePath() const { return Text(IDC_SOURCE_PATH).toStdString(); }
  std::string OutputPath() const { return Text(IDC_OUTPUT_PATH).toStdString(); }
  QImage Picture() const { return dialog->grab().toImage(); }
  // The number drawn in the frame the source holds now (see NumberedFrames).
  int FrameShown() const { return ReadFrameNumber(dialog->Source().currentFrame); }

  // Writes a DIB AVI of `spec` into the folder and returns its path.
  std::string Avi(const std::string& name, const DibAviSpec& spec) const {
    const std::string path = dir.File(name);
    std::string error;
    if (!WriteDibAvi(path, spec, &error)) {
      qWarning("cannot write %s: %s", path.c_str(), error.c_str());
    }
    return path;
  }

  // "Load" with `path` confirmed in the open chooser; what the command returns.
  int Load(const std::string& path) {
    services.sourceAnswers.push_back(path);
    return dialog->Command(IDC_LOAD);
  }
  // "Filename" with `path` confirmed in the save chooser; what the command returns.
  int ChooseOutput(const std::string& path) {
    services.outputAnswers.push_back(path);
    return dialog->Command(IDC_FILENAME);
  }
  // `source` loaded and `output` (a name in the folder) chosen: every control of a run is
  // enabled.
  bool Ready(const std::string& source, const std::string& output = "out.qcif") {
    return Load(source) == 1 && ChooseOutput(dir.File(output)) == 1;
  }
  bool Ready(const DibAviSpec& spec, const std::string& output = "out.qcif") {
    return Ready(Avi("clip.avi", spec), output);
  }

  void SetField(int id, const QString& text) const { Get<QLineEdit>(id)->setText(text); }
  // The frames a run converts, as typed into Start and End.
  void SetRange(const QString& start, const QString& end) const {
    SetField(IDC_START, start);
    SetField(IDC_END, end);
  }
  // "Convert"; what the command returns.
  int Convert() { return dialog->Command(IDC_CONVERT); }

  // The message boxes shown so far, one line each: "text | caption".
  std::string Boxes() const {
    std::string lines;
    for (const ShownBox& box : services.boxes) lines += box.text + " | " + box.caption + "\n";
    return lines;
  }
  // The controls among `ids` that are enabled, in the order given.
  QList<int> Enabled(const QList<int>& ids) const {
    QList<int> enabled;
    for (const int id : ids) {
      if (dialog->Control(id)->isEnabled()) enabled << id;
    }
    return enabled;
  }
};

}  // namespace pelmora::testing
