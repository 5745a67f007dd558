#include "cli/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "avi/avi_source.h"
#include "avi/opened_source.h"
#include "cli/frame_times.h"
#include "cli/input_file.h"
#include "cli/input_problem.h"
#include "cli/route_choice.h"
#include "cli/source_facts.h"
#include "engine/frame_converter.h"
#include "engine/run_matrix.h"
#include "engine/simd/cpu_level.h"
#include "pipeline/output_guard.h"
#include "pipeline/parallel_run.h"
#include "pipeline/run_request.h"
#include "pipeline/source_info.h"
#include "pipeline/stop_signals.h"

namespace pelmora::cli {

namespace {

// The source's own reports (of the open) go to the console as the run's do.
SourceErrorReporter SourceReports(ConsolePresenter& presenter) {
  return [&presenter](const char* text, const char* title) {
    presenter.ShowError(text, title);
    return 1;
  };
}

// The progress of the input's index goes to the progress line; `cancel`, where given,
// gives the indexing up.
OpenOptions Indexing(ProgressLine& progress, const std::atomic<bool>* cancel) {
  OpenOptions options;
  options.progress = [&progress](std::int64_t done, std::int64_t total) {
    progress.UpdateIndexing(done, total);
  };
  options.cancel = cancel;
  return options;
}

bool FlushStandardOutput(ConsolePresenter& presenter) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  presenter.PrintLine("standard output: %s", std::strerror(errno));
  return false;
}

// After the open error's message, the reason the system gives, where there is one.
void PrintInputProblem(const Options& options, const std::string& path,
                       ConsolePresenter& presenter) {
  const std::string rawProblem = RawInputProblem(options, path);
  const std::string problem = rawProblem.empty() ? InputProblem(path) : rawProblem;
  if (!problem.empty()) presenter.PrintLine("%s: %s", options.input.c_str(), problem.c_str());
}

// After the range error's message, the frames there are.
void PrintFrameRange(const Options& options, const AviSource& source, ConsolePresenter& presenter) {
  const std::uint32_t length = source.streamInfo.dwLength;
  if (length == 0) {
    presenter.PrintLine("%s has no frames", options.input.c_str());
  } else {
    presenter.PrintLine("%s has frames 0 to %u", options.input.c_str(), length - 1u);
  }
}

// The output's name in messages and the summary.
std::string OutputName(const Options& options) {
  return options.output == "-" ? "standard output" : options.output;
}

// An output that can't be opened: the error box's line, then the output's name and the
// system's reason.
void ReportUnopenableOutput(const Options& options, int error, ConsolePresenter& presenter) {
  presenter.ShowError("Save File Error", "Can't Open save filename!");
  presenter.PrintLine("%s: %s", OutputName(options).c_str(), std::strerror(error));
}

void PrintSummary(RunResult result, const Options& options, const RunRange& range,
                  const OutputShape& shape, std::uint32_t framesWritten, double seconds,
                  ConsolePresenter& presenter) {
  const std::uint32_t total = RunFrameCount(range);
  if (result != RunResult::Complete) {
    presenter.PrintLine("stopped after %u of %u frames", framesWritten, total);
    return;
  }
  const unsigned long long frameBytes =
      OutputFrameBytes(range, shape) + shape.format.framePrefix.size();
  const unsigned long long bytes = shape.format.streamHeader.size() + frameBytes * framesWritten;
  // The last frame written, and the step when there is one.
  const std::uint32_t last = range.start + (total - 1u) * range.step;
  const std::string step = range.step > 1 ? " every " + std::to_string(range.step) : "";
  presenter.PrintLine("wrote frames %u-%u%s (%u) at %ux%u to %s: %llu bytes in %.2f s (%.1f fps)",
                      range.start, last, step.c_str(), total, range.width, range.height,
                      OutputName(options).c_str(), bytes, seconds,
                      seconds > 0 ? framesWritten / seconds : 0.0);
}

// One line for each video stream of an open file that has several, after the block:
// "Video stream N: WxH, rate/scale, L frames", the open one marked.
void PrintVideoStreams(AviSource& source, ConsolePresenter& presenter) {
  std::vector<AVISTREAMINFOA> streams;
  for (std::int32_t i = 0;; ++i) {
    PAVISTREAM stream = nullptr;
    AVISTREAMINFOA info{};
    if (AVIFileGetStream(source.aviFile, &stream, streamtypeVIDEO, i) != 0 ||
        AVIStreamInfoA(stream, &info, sizeof info) != 0) {
      break;
    }
    streams.push_back(info);
  }
  if (streams.size() < 2) return;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const AVISTREAMINFOA& info = streams[i];
    presenter.PrintInformation(
        "Video stream %zu: %dx%d, %u/%u, %u frames%s\n", i, info.rcFrame.right, info.rcFrame.bottom,
        info.dwRate, info.dwScale, info.dwLength,
        static_cast<std::int32_t>(i) == source.streamOrdinal ? " (shown)" : "");
  }
}

FitMode FitModeOf(Fit fit) {
  switch (fit) {
    case Fit::Crop:
      return FitMode::kCrop;
    case Fit::Pad:
      return FitMode::kPad;
    default:
      return FitMode::kStretch;
  }
}

}  // namespace

int PrintInfo(const Options& options, ProgressLine& progress, ConsolePresenter& presenter) {
  const std::string path = PrepareInput(options, presenter);
  if (path.empty()) return 1;
  FrameConverter converter;
  OpenedSource opened(path, options.stream, &converter, SourceReports(presenter),
                      Indexing(progress, nullptr));
  if (!opened.isOpen()) {
    PrintInputProblem(options, path, presenter);
    return 1;
  }
  CountCutShortFrame(options, path, opened.source());
  for (const std::string& line :
       SourceInfoLines(FileTitle(options.input), opened.source().streamInfo)) {
    presenter.PrintInformation("%s", line.c_str());
  }
  PrintVideoStreams(opened.source(), presenter);
  if (const std::optional<SourceFacts> facts = ReadSourceFacts(opened.source())) {
    for (const std::string& line : SourceFactLines(*facts, options.matrix)) {
      presenter.PrintInformation("%s", line.c_str());
    }
  }
  return FlushStandardOutput(presenter) ? 0 : 1;
}

int Convert(const Options& options, ProgressLine& progress, ConsolePresenter& presenter) {
  // The kernel level is chosen before any converter runs.
  if (options.cpu) {
    const CpuLevel active = SetCpuLevel(*options.cpu);
    if (active != *options.cpu && !options.quiet) {
      presenter.PrintLine("this machine has no %s kernels; using %s", CpuLevelName(*options.cpu),
                          CpuLevelName(active));
    }
  }
  // The matrix is chosen before any converter runs, too.
  if (!SelectRunMatrix(options.matrix)) {
    presenter.PrintLine("--matrix %d is not available yet in this build; use 601 or 709",
                        options.matrix);
    return 1;
  }
  // Looked at before any file is opened: a closed standard output is the number that
  // the next file opened takes.
  const bool standardOutputClosed =
      options.output == "-" && fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
  const std::string path = PrepareInput(options, presenter);
  if (path.empty()) return 1;
  FrameConverter converter;
  // The source is opened first, so that an input that cannot be read, or a stop signal
  // while it is indexed, leaves an existing output file untouched. A stop signal also
  // ends the indexing at once.
  OpenedSource opened(path, options.stream, &converter, SourceReports(presenter),
                      Indexing(progress, &StopSignalRequest()));
  if (StopSignalNumber() != 0) {
    progress.Clear();
    presenter.PrintLine("interrupted while opening %s", options.input.c_str());
    return 128 + StopSignalNumber();
  }
  if (!opened.isOpen()) {
    PrintInputProblem(options, path, presenter);
    return 1;
  }
  AviSource& source = opened.source();
  CountCutShortFrame(options, path, source);

  RunRange range;
  range.start =
      options.startTime ? FrameAtTime(source, *options.startTime) : options.start.value_or(0);
  range.end = options.end.value_or(source.streamInfo.dwLength - 1u);
  if (options.endTime) {
    // The last frame when the time is past it.
    range.end = std::min(FrameAtTime(source, *options.endTime), source.streamInfo.dwLength - 1u);
  }
  if (options.frames) {
    // Past the last frame number, the range check refuses it.
    range.end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{range.start} + *options.frames - 1u, UINT32_MAX));
  }
  range.width = options.width;
  range.height = options.height;
  range.step = options.every;
  if (!CheckRunRange(source, range, presenter)) {
    PrintFrameRange(options, source, presenter);
    return 1;
  }

  OutputShape shape;
  shape.fit = FitModeOf(options.fit);
  shape.chroma = options.chroma;
  shape.depth = options.depth;
  shape.matrix = options.matrix;
  // Display matrices come with the other containers (MP4/MOV); AVI and headerless YUV
  // have none. The planar route looks at the pictures' format.
  const bool turnable = options.rotate == Rotate::Auto && AVIFileIsOtherContainer(source.aviFile);
  std::optional<SourceFacts> facts;
  if ((turnable || options.route == OutputRoute::kPlanes) && !InputAsRaw(options)) {
    facts = ReadSourceFacts(source);
  }
  if (turnable && facts) shape.rotation = facts->rotation;
  const RouteChoice route = ChooseRoute(options, facts, shape.rotation);
  if (!route.refusal.empty()) {
    presenter.PrintLine("%s", route.refusal.c_str());
    return 1;
  }
  if (!route.notice.empty() && !options.quiet) presenter.PrintLine("%s", route.notice.c_str());
  shape.route = route.route;
  if (ChosenFormat(options) == OutputFormatName::Y4m) {
    // One frame in K: the rate divided by K (what K and the rate have in common first).
    const std::uint32_t common = std::gcd(source.streamInfo.dwRate, range.step);
    const std::uint32_t rate = common == 0 ? 0 : source.streamInfo.dwRate / common;
    const std::uint64_t scale =
        std::uint64_t{source.streamInfo.dwScale} * (common == 0 ? 1 : range.step / common);
    shape.format = Y4mOutput(range.width, range.height, rate,
                             static_cast<std::uint32_t>(std::min<std::uint64_t>(scale, UINT32_MAX)),
                             shape.chroma, shape.depth, route.fullRange);
  }

  if (standardOutputClosed) {
    ReportUnopenableOutput(options, EBADF, presenter);
    return 1;
  }

  // The source is never written over, whatever name or redirection leads to it.
  if (options.output == "-" ? IsSourceFile(source, stdout) : IsSourceFile(source, options.output)) {
    ReportSourceAsOutput(presenter);
    presenter.PrintLine("%s: Can't save over the source file!", OutputName(options).c_str());
    return 1;
  }
  std::FILE* outputFile = options.output == "-" ? stdout : std::fopen(options.output.c_str(), "wb");
  if (outputFile == nullptr) {
    ReportUnopenableOutput(options, errno, presenter);
    return 1;
  }

  std::uint32_t framesWritten = 0;
  const auto started = std::chrono::steady_clock::now();
  const RunResult result = RunParallelConversion(
      source, outputFile, OutputName(options), range, options.threads.value_or(AvailableCores()),
      presenter,
      [&](std::uint32_t done, std::uint32_t total) {
        framesWritten = done;
        progress.Update(done, total);
      },
      &StopSignalRequest(), shape, FinalFetch::kNotNeeded);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  progress.Clear();
  if (result == RunResult::Interrupted) {
    presenter.PrintLine("interrupted after %u of %u frames", framesWritten, RunFrameCount(range));
    return 128 + StopSignalNumber();
  }
  if (!options.quiet && (result == RunResult::Complete || result == RunResult::Stopped)) {
    PrintSummary(result, options, range, shape, framesWritten, seconds, presenter);
  }
  return result == RunResult::Complete ? 0 : 1;
}

}  // namespace pelmora::cli
