// pelmora-convert: the conversion run from the command line.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "cli/commands.h"
#include "cli/console_presenter.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "pipeline/stop_signals.h"

extern "C" {
#include <libavutil/log.h>
}

int main(int argc, char** argv) {
  using namespace pelmora;
  using namespace pelmora::cli;

  // Failures reach the user as the tool's own messages; FFmpeg's would only repeat them
  // in its words, or warn of what the tool handles.
  av_log_set_level(AV_LOG_QUIET);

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

  // Decoders and converters allocate and free blocks of a megabyte and more for every
  // frame on every worker. Kept in the heap rather than handed back to the system, they
  // are not faulted in afresh each time, and the process's memory map, whose every change
  // makes the workers that touch new memory wait, changes seldom. No room is added when a
  // heap grows: each decoding thread has a heap of its own, where small freed blocks wait
  // unmerged until the heap runs short. With room to spare it never does, new blocks are
  // cut ever higher in the room, and the room, never handed back, ends up in memory, a
  // little more with every frame of the run.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);  // the largest that glibc takes
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);

  // A reader that goes away makes the write fail and the run report it, rather than
  // ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.command == Command::Convert) HandleStopSignals();

  ProgressLine progress(!options.quiet && isatty(STDERR_FILENO) == 1);
  ConsolePresenter presenter(progress);

  const int status = options.command == Command::Info ? PrintInfo(options, progress, presenter)
                                                      : Convert(options, progress, presenter);
  progress.Clear();
  return status;
}
