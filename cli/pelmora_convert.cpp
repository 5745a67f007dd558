// pelmora-convert: the conversion run from the command line.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "app/messages.h"
#include "avi/avi_source.h"
#include "cli/commands.h"
#include "cli/console_presenter.h"
#include "cli/options.h"
#include "cli/progress_line.h"

int main(int argc, char** argv) {
  using namespace pelmora;
  using namespace pelmora::cli;

  const ParseOutcome parsed = ParseOptions(argc, argv);
  if (!parsed.ok) {
    std::fprintf(stderr, "pelmora-convert: %s\n%s", parsed.error.c_str(), UsageText());
    return 2;
  }
  const Options& options = parsed.options;
  switch (options.command) {
    case Command::Help:
      std::fputs(UsageText(), stdout);
      return 0;
    case Command::Version:
      std::printf("pelmora-convert %s\n", PELMORA_VERSION);
      return 0;
    default:
      break;
  }

  // A reader that goes away makes the write fail and the run report it, rather than
  // ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);

  ProgressLine progress(!options.quiet && isatty(STDERR_FILENO) == 1);
  ConsolePresenter presenter(progress);
  SetMessagePresenter(&presenter);
  SetSourceErrorReporter([](const char* text, const char* title) {
    return ReportError(text, title);
  });

  const int status =
      options.command == Command::Info ? PrintInfo(options) : Convert(options, progress);
  SetSourceErrorReporter({});
  SetMessagePresenter(nullptr);
  return status;
}
