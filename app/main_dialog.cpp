#include "app/main_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/conversion_run.h"
#include "app/dialog_builder.h"
#include "app/message_buffer.h"
#include "app/resources/dialog_resource.h"
#include "pipeline/output_guard.h"
#include "pipeline/parallel_run.h"
#include "pipeline/source_info.h"
#include "pipeline/stop_signals.h"

namespace pelmora {

namespace {

template <typename Widget>
Widget* Find(const std::vector<QWidget*>& controls, int id) {
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (IDD_DIALOG1.controls[i].id == id) return qobject_cast<Widget*>(controls[i]);
  }
  return nullptr;
}

// The working image (32-bit, bottom row first, rows padded to 4 bytes) as a top-down
// opaque QImage; the fourth byte of a pixel is not part of the picture.
QImage WorkingImage(const FrameConverter& converter) {
  const BITMAPINFOHEADER& header = *converter.imageHeader;
  const int width = std::min(converter.width, header.biWidth);
  const int height =
      std::min(converter.height, header.biHeight < 0 ? -header.biHeight : header.biHeight);
  if (width <= 0 || height <= 0 || header.biBitCount != 32 || converter.imagePixels == nullptr) {
    return {};
  }
  const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(DibRowBytes(header.biWidth, 32));
  const int storedHeight = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    const int storedRow = header.biHeight < 0 ? y : storedHeight - 1 - y;
    const std::uint8_t* source = converter.imagePixels + rowBytes * storedRow;
    auto* destination = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      destination[x] = qRgb(source[4 * x + 2], source[4 * x + 1], source[4 * x + 0]);
    }
  }
  return image;
}

// The folder of a path, or "" for a bare name.
std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// A source being opened on a thread of its own: the record it opens, the reports of the
// open, which are shown once it has ended, and the command that gave it up.
struct MainDialog::Opening {
  struct Report {
    std::string text;
    std::string title;
  };
  AviSource source;
  std::vector<Report> reports;
  std::atomic<bool> cancel{false};
  bool opened = false;
  int after = 0;  // IDOK, IDCANCEL or IDC_LOAD, carried out once the open has ended
};

MainDialog::MainDialog(DialogServices& services, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      services_(services) {
  controls_ = BuildDialogControls(*this, IDD_DIALOG1);
  SetMessagePresenter(this);

  connect(Find<QPushButton>(controls_, IDCANCEL), &QPushButton::clicked, this,
          [this] { Command(IDCANCEL); });
  for (const int id : {IDC_LOAD, IDC_FILENAME, IDC_CONVERT}) {
    connect(Find<QPushButton>(controls_, id), &QPushButton::clicked, this,
            [this, id] { Command(id); });
  }
  for (const int id : {IDC_QCIF, IDC_CIF}) {
    connect(Find<QRadioButton>(controls_, id), &QRadioButton::clicked, this,
            [this, id] { Command(id); });
  }
  positionLabel_ = Find<QLabel>(controls_, IDC_POSITION);
  indexingBar_ = new QProgressBar(this);
  indexingBar_->setGeometry(kIndexingRect);
  indexingBar_->setFormat(QStringLiteral("Indexing %p%"));
  indexingBar_->setAlignment(Qt::AlignCenter);
  indexingBar_->hide();

  StartUp();

  connect(scrollBar_, &QScrollBar::actionTriggered, this, &MainDialog::OnScrollAction);
  connect(scrollBar_, &QScrollBar::sliderReleased, this,
          [this] { Scroll(SB_THUMBPOSITION, scrollBar_->sliderPosition()); });
  scrollBar_->installEventFilter(this);
}

MainDialog::~MainDialog() {
  ShutDown();
  if (CurrentMessagePresenter() == this) SetMessagePresenter(nullptr);
}

QWidget* MainDialog::Control(int id) const { return Find<QWidget>(controls_, id); }

void MainDialog::StartUp() {
  previewPosition_ = 0;
  // The preview is drawn with QPainter, which needs no handle of its own.
  converter_ = std::make_unique<FrameConverter>();
  source_.converter = converter_.get();
  ResetSource(source_);
  AVIFileInit();

  informationBox_ = Find<QPlainTextEdit>(controls_, IDC_INFORMATION);
  statusBox_ = Find<QPlainTextEdit>(controls_, IDC_STATUS);
  sourcePathBox_ = Find<QLineEdit>(controls_, IDC_SOURCE_PATH);
  outputPathBox_ = Find<QLineEdit>(controls_, IDC_OUTPUT_PATH);
  startField_ = Find<QLineEdit>(controls_, IDC_START);
  endField_ = Find<QLineEdit>(controls_, IDC_END);
  qcifButton_ = Find<QRadioButton>(controls_, IDC_QCIF);
  cifButton_ = Find<QRadioButton>(controls_, IDC_CIF);
  widthField_ = Find<QLineEdit>(controls_, IDC_WIDTH);
  heightField_ = Find<QLineEdit>(controls_, IDC_HEIGHT);
  filenameButton_ = Find<QPushButton>(controls_, IDC_FILENAME);
  scrollBar_ = Find<QScrollBar>(controls_, IDC_SCROLL);
  convertButton_ = Find<QPushButton>(controls_, IDC_CONVERT);

  CentreOnScreen();

  startField_->setText(QStringLiteral("0"));
  endField_->setText(QStringLiteral("0"));

  for (QWidget* control : std::initializer_list<QWidget*>{
           startField_, endField_, convertButton_, widthField_, heightField_, filenameButton_,
           scrollBar_, qcifButton_, cifButton_}) {
    control->setEnabled(false);
  }
  qcifButton_->setChecked(true);
}

void MainDialog::CentreOnScreen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect window = frameGeometry();
  const QRect area = screen->geometry();
  move((area.width() - window.width()) / 2, (area.height() - window.height()) / 2);
}

void MainDialog::ShutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  converter_.reset();
  source_.converter = nullptr;
  if (source_.isOpen == 1) CloseSource(source_);
  AVIFileExit();
  // The output file keeps whatever was written to it.
  if (outputFile_ != nullptr) {
    std::fclose(outputFile_);
    outputFile_ = nullptr;
  }
}

int MainDialog::Command(int id) {
  // A run takes no input; events that arrive while it repaints wait for its end.
  if (running_ || shutDown_) return 0;
  if (opening_ != nullptr) {
    // Leaving, or loading another file, gives up the file being opened; what was asked
    // is done once the open has ended. A run waits for the source.
    switch (id) {
      case IDOK:
      case IDCANCEL:
      case IDC_LOAD:
        if (opening_->after != IDOK && opening_->after != IDCANCEL) opening_->after = id;
        opening_->cancel.store(true);
        return 1;
      case IDC_CONVERT:
        return 0;
      default:
        break;
    }
  }
  switch (id) {
    case IDOK:
    case IDCANCEL:
      ShutDown();
      done(0);
      return 1;
    case IDC_LOAD:
      return Load();
    case IDC_FILENAME:
      return ChooseOutput();
    case IDC_QCIF:
    case IDC_CIF:
      SelectSize(id);
      return 1;
    case IDC_CONVERT:
      return Convert();
    default:
      return 0;
  }
}

int MainDialog::Load() {
  if (!services_.ChooseSourceFile(this, sourcePath_, sourceTitle_, kSourceFilter)) return 0;
  return LoadChosen();
}

int MainDialog::LoadFile(const std::string& path) {
  if (running_ || shutDown_ || opening_ != nullptr) return 0;
  sourcePath_ = path;
  sourceTitle_ = FileTitle(path);
  return LoadChosen();
}

int MainDialog::LoadChosen() {
  const int result = OpenChosen();
  const int after = std::exchange(afterLoad_, 0);
  if (after == IDC_LOAD) {
    QMetaObject::invokeMethod(
        this, [this] { Command(IDC_LOAD); }, Qt::QueuedConnection);
  } else if (after != 0) {
    Command(after);
  }
  return result;
}

bool MainDialog::OpenSourceOnItsThread() {
  Opening opening;
  opening.source = source_;
  QEventLoop loop;
  std::thread worker([&opening, &loop, this] {
    int shown = -2;
    const SourceErrorReporter collect = [&opening](const char* text, const char* title) {
      opening.reports.push_back({text, title});
      return static_cast<int>(IDOK);
    };
    OpenOptions options;
    options.progress = [this, &shown](std::int64_t done, std::int64_t total) {
      const int percent =
          total > 0 ? static_cast<int>(std::clamp<std::int64_t>(done * 100 / total, 0, 100)) : -1;
      if (percent == shown) return;
      shown = percent;
      QMetaObject::invokeMethod(
          indexingBar_, [this, percent] { ShowIndexing(percent); }, Qt::QueuedConnection);
    };
    options.cancel = &opening.cancel;
    opening.opened = OpenSource(opening.source, collect, options);
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  opening_ = &opening;
  // Paints, moves and the commands above go on while the file is indexed.
  loop.exec();
  worker.join();
  opening_ = nullptr;
  indexingBar_->hide();
  source_ = opening.source;
  afterLoad_ = opening.after;
  // Nothing is shown over a dialog that is about to close.
  if (afterLoad_ != IDOK && afterLoad_ != IDCANCEL) {
    for (const Opening::Report& report : opening.reports) {
      ReportMessage(report.text.c_str(), report.title.c_str());
    }
  }
  return opening.opened;
}

void MainDialog::ShowIndexing(int percent) {
  if (opening_ == nullptr) return;
  // Without the file's size, the bar only says that indexing goes on.
  indexingBar_->setRange(0, percent < 0 ? 0 : 100);
  if (percent >= 0) indexingBar_->setValue(percent);
  indexingBar_->show();
}

int MainDialog::OpenChosen() {
  if (source_.isOpen == 1) CloseSource(source_);
  source_.path = sourcePath_;
  if (!OpenSourceOnItsThread()) {
    sourcePath_.clear();
    sourceTitle_.clear();
    return 0;
  }
  source_.isOpen = 1;
  ShowFrame(source_, 0, ReportMessage);

  sourcePathBox_->setText(QFile::decodeName(sourcePath_.c_str()));
  sourcePathBox_->setCursorPosition(0);
  for (const std::string& line : SourceInfoLines(sourceTitle_, source_.streamInfo)) {
    AppendText(LogBox::Information, "%s", line.c_str());
  }

  filenameButton_->setEnabled(true);
  scrollBar_->setEnabled(true);
  const long long last = static_cast<long long>(source_.streamInfo.dwLength) - 1;
  scrollBar_->setRange(0, static_cast<int>(std::clamp<long long>(last, 0, INT_MAX)));
  scrollBar_->setSingleStep(1);
  scrollBar_->setPageStep(
      static_cast<int>(std::min<std::uint32_t>(source_.streamInfo.dwLength / 5, INT_MAX)));
  scrollBar_->setValue(0);
  previewPosition_ = 0;
  positionLabel_->setText(QStringLiteral("0"));
  update();
  return 1;
}

int MainDialog::Scroll(int code, int thumbPosition) {
  if (running_ || shutDown_ || opening_ != nullptr) return 0;
  // 64-bit arithmetic: a page step of a long stream can't wrap the position around.
  const long long length = source_.streamInfo.dwLength;
  long long position = previewPosition_;
  switch (code) {
    case SB_LINELEFT:
      position -= 1;
      break;
    case SB_LINERIGHT:
      position += 1;
      break;
    case SB_PAGELEFT:
      position -= length / 5;
      break;
    case SB_PAGERIGHT:
      position += length / 5;
      break;
    case SB_THUMBTRACK:
      position = thumbPosition;
      break;
    default:
      break;
  }
  if (position > length - 1) position = length - 1;
  if (position < 0) position = 0;
  previewPosition_ = static_cast<std::int32_t>(std::min<long long>(position, INT32_MAX));

  scrollBar_->setValue(previewPosition_);
  positionLabel_->setText(QString::number(static_cast<std::uint32_t>(previewPosition_)));
  const bool wasScrolling = scrolling_;
  scrolling_ = true;
  ShowFrame(source_, previewPosition_, ReportMessage);
  scrolling_ = wasScrolling;
  update();
  return 1;
}

void MainDialog::EndScrollGesture() {
  // The end of the scroll fetches the frame once more; a failure of it belongs to the
  // same gesture.
  Scroll(SB_ENDSCROLL);
  scrollBarHeld_ = false;
  if (!heldBox_) return;
  const HeldBox box = std::move(*heldBox_);
  heldBox_.reset();
  // Left while the mouse was down (Escape, say): nothing to show the box over.
  if (shutDown_) return;
  ShowErrorBox(box.text.c_str(), box.caption.c_str());
}

void MainDialog::OnScrollAction(int action) {
  switch (action) {
    case QAbstractSlider::SliderSingleStepSub:
      Scroll(SB_LINELEFT);
      break;
    case QAbstractSlider::SliderSingleStepAdd:
      Scroll(SB_LINERIGHT);
      break;
    case QAbstractSlider::SliderPageStepSub:
      Scroll(SB_PAGELEFT);
      break;
    case QAbstractSlider::SliderPageStepAdd:
      Scroll(SB_PAGERIGHT);
      break;
    case QAbstractSlider::SliderMove:
      Scroll(SB_THUMBTRACK, scrollBar_->sliderPosition());
      break;
    case QAbstractSlider::SliderToMinimum:
      Scroll(SB_LEFT);
      break;
    case QAbstractSlider::SliderToMaximum:
      Scroll(SB_RIGHT);
      break;
    default:
      return;
  }
  // The slider applies the action's own step after this signal: it moves to where the
  // preview position went instead.
  scrollBar_->setSliderPosition(previewPosition_);
}

int MainDialog::ChooseOutput() {
  const std::string previousPath = outputPath_;
  const std::string previousTitle = outputTitle_;
  // The chooser starts with the type of the size checked and, the first time, in the
  // source's folder.
  DialogServices::SaveStart start;
  start.folder = FolderOf(sourcePath_);
  start.filterIndex = cifButton_->isChecked() ? 1 : 0;
  if (!services_.ChooseOutputFile(this, outputPath_, outputTitle_, kOutputFilter, start)) {
    return 0;
  }
  // The source itself is refused before anything is closed or emptied: the previous
  // choice stays as it was.
  if (IsSourceFile(source_, outputPath_)) {
    outputPath_ = previousPath;
    outputTitle_ = previousTitle;
    MessageReporter reporter;
    ReportSourceAsOutput(reporter);
    return 0;
  }
  // So is anything but a regular file: opening a FIFO would hold the window until a
  // reader came, and a device or a directory is no place for the frames.
  if (NamesOtherThanRegularFile(outputPath_)) {
    outputPath_ = previousPath;
    outputTitle_ = previousTitle;
    ReportError("Save File Error", "Can't Open save filename!");
    return 0;
  }
  if (outputFile_ != nullptr) {
    std::fclose(outputFile_);
    outputFile_ = nullptr;
  }
  // Created, or emptied, now: the file exists even if no run follows.
  outputFile_ = OpenRegularOutput(outputPath_);
  if (outputFile_ == nullptr) {
    ReportError("Save File Error", "Can't Open save filename!");
    return 0;
  }
  outputPathBox_->setText(QFile::decodeName(outputPath_.c_str()));
  outputPathBox_->setCursorPosition(0);
  for (QWidget* control : std::initializer_list<QWidget*>{startField_, endField_, convertButton_,
                                                          qcifButton_, cifButton_}) {
    control->setEnabled(true);
  }
  // The size the fields now show is the one checked.
  SelectSize(IDC_QCIF);
  return 1;
}

void MainDialog::SelectSize(int id) {
  qcifButton_->setChecked(id == IDC_QCIF);
  cifButton_->setChecked(id == IDC_CIF);
  const bool qcif = id == IDC_QCIF;
  widthField_->setText(qcif ? QStringLiteral("176") : QStringLiteral("352"));
  heightField_->setText(qcif ? QStringLiteral("144") : QStringLiteral("288"));
}

int MainDialog::Convert() {
  if (outputFile_ == nullptr) return 1;
  // An output removed since "Filename" (with its folder, say) would take every frame and
  // keep none.
  if (!OutputStillThere(outputFile_, outputPath_)) {
    std::fclose(outputFile_);
    outputFile_ = nullptr;
    ReportError("Save File Error", "Can't Open save filename!");
    return 0;
  }
  RunRange range;
  range.start = ReadUnsignedField(startField_->text().toStdString());
  range.end = ReadUnsignedField(endField_->text().toStdString());
  range.width = ReadUnsignedField(widthField_->text().toStdString());
  range.height = ReadUnsignedField(heightField_->text().toStdString());

  SetWaitCursor(true);
  running_ = true;
  // SIGTERM, SIGHUP and SIGINT end the run after the frame being written, and then the
  // dialog, as they end a run of the command-line tool.
  HandleStopSignals();
  MessageReporter reporter;
  const RunResult result =
      RunParallelConversion(source_, outputFile_, outputPath_, range, AvailableCores(), reporter,
                            {}, &StopSignalRequest());
  RestoreStopSignals();
  running_ = false;
  SetWaitCursor(false);
  if (StopSignalNumber() != 0) {
    ShutDown();
    done(128 + StopSignalNumber());
    return 0;
  }

  switch (result) {
    case RunResult::NoOutput:
      return 1;
    case RunResult::RangeError:
      return 0;
    case RunResult::Complete:
    case RunResult::Stopped:
    case RunResult::Interrupted:
      // A stopped run has closed its file too: the controls end as after a complete
      // run, and a new "Filename" starts the next one.
      for (QWidget* control :
           std::initializer_list<QWidget*>{startField_, endField_, convertButton_, widthField_,
                                           heightField_, qcifButton_, cifButton_}) {
        control->setEnabled(false);
      }
      return result == RunResult::Complete ? 1 : 0;
  }
  return 0;
}

void MainDialog::SetWaitCursor(bool on) {
  if (on == waitCursor_) return;
  waitCursor_ = on;
  if (on) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

int MainDialog::ShowErrorBox(const char* text, const char* caption) {
  if (scrolling_ && scrollBarHeld_) {
    // A box opened now would take the mouse from the scroll bar, which would then never
    // see the release and would go on repeating its step under the box, a box for each
    // step. The gesture's first message is shown at its end, and from here on its step
    // repeats no more (see eventFilter).
    if (!heldBox_) heldBox_ = HeldBox{text, caption};
    return IDOK;
  }
  // A box shown during a run has the ordinary cursor while it is up.
  const bool waiting = waitCursor_;
  SetWaitCursor(false);
  const int result = services_.ShowMessageBox(this, text, caption);
  SetWaitCursor(waiting);
  return result;
}

void MainDialog::AppendToLog(LogBox box, const char* line) {
  QPlainTextEdit* edit = box == LogBox::Information ? informationBox_ : statusBox_;
  if (edit == nullptr) return;
  // Always at the end, wherever the user left the caret, and scrolled into view.
  edit->moveCursor(QTextCursor::End);
  edit->insertPlainText(QString::fromLocal8Bit(line));
  // The caret ends on the empty line after the last line feed: show it at the bottom.
  edit->ensureCursorVisible();
  edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
  if (running_) {
    // The run holds the dialog's thread: let the box show its new line and the window
    // answer its paint requests, but take no input until the run ends.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  }
}

void MainDialog::paintEvent(QPaintEvent* /*event*/) {
  if (source_.currentFrame == nullptr || source_.isOpen != 1 || converter_ == nullptr ||
      converter_->imageHeader == nullptr) {
    return;
  }
  const QImage image = WorkingImage(*converter_);
  if (image.isNull()) return;
  // The whole working image, whatever its size and aspect, scaled into the rectangle.
  QPainter painter(this);
  painter.drawImage(kPreviewRect, image);
}

void MainDialog::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (enter && modifiers == Qt::NoModifier) {
    // Enter presses the push button that has the focus; anywhere else it leaves.
    auto* button = qobject_cast<QPushButton*>(focusWidget());
    if (button != nullptr && button->isEnabled()) {
      button->click();
    } else {
      Command(IDOK);
    }
    return;
  }
  QDialog::keyPressEvent(event);  // Escape leaves through reject()
}

void MainDialog::reject() { Command(IDCANCEL); }

void MainDialog::closeEvent(QCloseEvent* event) {
  if (running_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

bool MainDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scrollBar_) {
    // The wheel does not move the preview. A press starts a scroll gesture; releasing
    // the mouse ends it, after the thumb's own release has been handled. A disabled
    // scroll bar scrolls nothing.
    if (event->type() == QEvent::Wheel) return true;
    // The scroll bar repeats a held arrow or page step on its timer: once a step of this
    // gesture has failed, the timer's events go no further.
    if (event->type() == QEvent::Timer && scrollBarHeld_ && heldBox_) return true;
    const bool press = event->type() == QEvent::MouseButtonPress;
    if ((press || event->type() == QEvent::MouseButtonRelease) && scrollBar_->isEnabled()) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton || mouse->button() == Qt::MiddleButton) {
        if (press) {
          scrollBarHeld_ = true;
        } else {
          QMetaObject::invokeMethod(
              this, [this] { EndScrollGesture(); }, Qt::QueuedConnection);
        }
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

bool DisplayConfigured() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

}  // namespace pelmora
