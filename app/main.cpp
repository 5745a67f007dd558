// The entry point: runs the main dialog and returns 0 when it ends.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/dialog_services.h"
#include "app/main_dialog.h"

namespace {

constexpr const char* kNoDisplay =
    "pelmora: cannot open the dialog: no display (set DISPLAY or QT_QPA_PLATFORM)\n";

QtMessageHandler previousHandler = nullptr;

// While the application object is made, a display that can't be reached is fatal to Qt:
// say so plainly and end with the program's one exit code instead of aborting.
void StartUpMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
  if (type == QtFatalMsg) {
    std::fputs("pelmora: cannot open the dialog: the display could not be opened "
               "(check DISPLAY or QT_QPA_PLATFORM)\n",
               stderr);
    std::fflush(stderr);
    std::_Exit(0);
  }
  if (previousHandler != nullptr) {
    previousHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before any display is needed, so that scripts and packaging can ask.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pelmora %s\n", PELMORA_VERSION);
    return 0;
  }
  if (!pelmora::DisplayConfigured()) {
    std::fputs(kNoDisplay, stderr);
    return 0;
  }
  previousHandler = qInstallMessageHandler(StartUpMessageHandler);
  QApplication application(argc, argv);
  qInstallMessageHandler(previousHandler);

  pelmora::QtDialogServices services;
  pelmora::MainDialog dialog(services);
  dialog.exec();
  return 0;
}
