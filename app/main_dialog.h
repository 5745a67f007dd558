// MainDialog: the one modal dialog of the program, built from IDD_DIALOG1. It owns the
// FrameConverter, the AVI source record and the output file; it loads and previews a
// source, chooses the output file and size, and runs the conversion. Every error box
// and log line of the program goes through the MessagePresenter it installs.
#pragma once

#include <QDialog>
#include <QRect>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_services.h"
#include "app/messages.h"
#include "avi/avi_source.h"
#include "engine/frame_converter.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollBar;

namespace pelmora {

// Scroll codes of the preview scroll bar.
enum ScrollCode : int {
  SB_LINELEFT = 0,
  SB_LINERIGHT = 1,
  SB_PAGELEFT = 2,
  SB_PAGERIGHT = 3,
  SB_THUMBPOSITION = 4,
  SB_THUMBTRACK = 5,
  SB_LEFT = 6,
  SB_RIGHT = 7,
  SB_ENDSCROLL = 8,
};

// The type lists of the two file choosers. "Video Files" are the names of every container
// the source opens.
inline constexpr FileFilter kSourceFilter[] = {
    {"AVI Files (*.avi)", "*.avi"},
    {"Video Files (*.avi;*.mp4;*.m4v;*.mov;*.3gp;*.mkv;*.webm;*.ts;*.m2ts;*.mts;*.mpg;*.mpeg;"
     "*.vob;*.y4m;*.h264;*.264;*.hevc;*.265)",
     "*.avi;*.mp4;*.m4v;*.mov;*.3gp;*.mkv;*.webm;*.ts;*.m2ts;*.mts;*.mpg;*.mpeg;*.vob;*.y4m;*.h264;"
     "*.264;*.hevc;*.265"},
    {"All Files (*.*)", "*.*"},
};
inline constexpr FileFilter kOutputFilter[] = {
    {"QCIF Files (*.qcif)", "*.qcif"},
    {"CIF Files (*.cif)", "*.cif"},
    {"All Files (*.*)", "*.*"},
};

// Where the preview is drawn, in client pixels.
inline constexpr QRect kPreviewRect{250, 270, 150, 122};
// Where the progress of indexing a file is shown while it is loaded: across the middle
// of the preview, which is empty then.
inline constexpr QRect kIndexingRect{255, 320, 140, 22};

class MainDialog : public QDialog, private MessagePresenter {
  Q_OBJECT

 public:
  // Builds the dialog and runs its start-up. The services are not owned.
  explicit MainDialog(DialogServices& services, QWidget* parent = nullptr);
  ~MainDialog() override;

  // Carries out a command by its number, as the buttons and keys do, and returns the
  // dialog's result for it: IDOK and IDCANCEL leave the dialog.
  int Command(int id);
  // Loads `path` as "Load" does once the open chooser has confirmed it (the file named on
  // the command line); what "Load" returns.
  int LoadFile(const std::string& path);
  // Moves the preview by a scroll code; thumbPosition is read for SB_THUMBTRACK.
  int Scroll(int code, int thumbPosition = 0);

  QWidget* Control(int id) const;
  // Every control, in the resource's order.
  const std::vector<QWidget*>& Controls() const { return controls_; }

  const AviSource& Source() const { return source_; }
  FrameConverter* Converter() const { return converter_.get(); }
  std::int32_t PreviewPosition() const { return previewPosition_; }
  bool OutputOpen() const { return outputFile_ != nullptr; }
  bool IsShutDown() const { return shutDown_; }
  // Whether a file is being opened (indexed) on its thread, and its progress bar.
  bool IsLoading() const { return opening_ != nullptr; }
  const QProgressBar* IndexingBar() const { return indexingBar_; }

  void reject() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int ShowErrorBox(const char* text, const char* caption) override;
  void AppendToLog(LogBox box, const char* line) override;

  void StartUp();
  void ShutDown();
  void CentreOnScreen();
  int Load();
  int LoadChosen();
  int OpenChosen();
  bool OpenSourceOnItsThread();
  void ShowIndexing(int percent);
  int ChooseOutput();
  void SelectSize(int id);
  int Convert();
  void OnScrollAction(int action);
  void EndScrollGesture();
  void SetWaitCursor(bool on);

  DialogServices& services_;
  std::vector<QWidget*> controls_;

  QPlainTextEdit* informationBox_ = nullptr;
  QPlainTextEdit* statusBox_ = nullptr;
  QLineEdit* sourcePathBox_ = nullptr;
  QLineEdit* outputPathBox_ = nullptr;
  QLineEdit* startField_ = nullptr;
  QLineEdit* endField_ = nullptr;
  QRadioButton* qcifButton_ = nullptr;
  QRadioButton* cifButton_ = nullptr;
  QLineEdit* widthField_ = nullptr;
  QLineEdit* heightField_ = nullptr;
  QPushButton* filenameButton_ = nullptr;
  QScrollBar* scrollBar_ = nullptr;
  QPushButton* convertButton_ = nullptr;
  QLabel* positionLabel_ = nullptr;

  std::unique_ptr<FrameConverter> converter_;
  AviSource source_;
  std::string sourcePath_;
  std::string sourceTitle_;
  std::int32_t previewPosition_ = 0;
  std::FILE* outputFile_ = nullptr;
  std::string outputPath_;
  std::string outputTitle_;

  bool running_ = false;  // a conversion run is in progress: no input is taken
  // The source being opened on its thread, while it is; the dialog stays responsive.
  struct Opening;
  Opening* opening_ = nullptr;
  QProgressBar* indexingBar_ = nullptr;
  int afterLoad_ = 0;  // the command that gave the last open up
  // A scroll gesture: the mouse holds the scroll bar, from its press to the end of the
  // scroll after its release.
  bool scrollBarHeld_ = false;
  // The preview is being moved to a frame. An error box of such a move during a gesture
  // waits in heldBox_ for the gesture's end: one box per press.
  bool scrolling_ = false;
  struct HeldBox {
    std::string text;
    std::string caption;
  };
  std::optional<HeldBox> heldBox_;
  bool waitCursor_ = false;
  bool shutDown_ = false;
};

// Whether a display can be asked for: a platform named in QT_QPA_PLATFORM, or an X11
// or Wayland display in the environment.
bool DisplayConfigured();

}  // namespace pelmora
