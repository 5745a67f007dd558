// The entry point: runs the main dialog, with the file named on the command line loaded,
// and returns 0 when it ends, 1 when no display could be opened for it, 2 for more than
// one file, and 128 + N when signal N ended a conversion run.
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/dialog_services.h"
#include "app/main_dialog.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr const char* kNoDisplay =
    "pelmora: cannot open the dialog: no display (set DISPLAY or QT_QPA_PLATFORM)\n";

constexpr const char* kUsage = "usage: pelmora [FILE]\n       pelmora --version\n";

constexpr int kNoDialog = 1;
constexpr int kBadUsage = 2;

QtMessageHandler previousHandler = nullptr;

// While the application object is made, a display that can't be reached is fatal to Qt:
// say so plainly and end with a failure status instead of aborting.
void StartUpMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
  if (type == QtFatalMsg) {
    std::fputs(
        "pelmora: cannot open the dialog: the display could not be opened "
        "(check DISPLAY or QT_QPA_PLATFORM)\n",
        stderr);
    std::fflush(stderr);
    std::_Exit(kNoDialog);
  }
  if (previousHandler != nullptr) {
    previousHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Failures reach the user in the dialog's boxes; FFmpeg's messages would only repeat
  // them on the terminal, or warn of what the dialog handles.
  av_log_set_level(AV_LOG_QUIET);
  // Answered before any display is needed, so that scripts and packaging can ask.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pelmora %s\n", PELMORA_VERSION);
    return 0;
  }
  // A write into a pipe whose reader has gone fails with EPIPE and is reported like any
  // other failed write, instead of ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  if (!pelmora::DisplayConfigured()) {
    std::fputs(kNoDisplay, stderr);
    return kNoDialog;
  }
  previousHandler = qInstallMessageHandler(StartUpMessageHandler);
  QApplication application(argc, argv);
  qInstallMessageHandler(previousHandler);

  // A file named on the command line (as a file manager names one) is loaded as "Load"
  // loads the file it is given, once the dialog is up.
  QStringList files = QApplication::arguments();
  files.removeFirst();
  if (files.size() > 1) {
    std::fputs(kUsage, stderr);
    return kBadUsage;
  }
  pelmora::QtDialogServices services;
  pelmora::MainDialog dialog(services);
  if (!files.isEmpty()) {
    const std::string path =
        QFile::encodeName(QFileInfo(files.front()).absoluteFilePath()).toStdString();
    QTimer::singleShot(0, &dialog, [&dialog, path] { dialog.LoadFile(path); });
  }
  // 0, or 128 + the number of a signal that ended a run.
  return dialog.exec();
}
