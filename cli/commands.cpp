#include "cli/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/conversion_run.h"
#include "app/messages.h"
#include "app/output_guard.h"
#include "app/parallel_run.h"
#include "app/source_info.h"
#include "avi/avi_source.h"
#include "avi/opened_source.h"
#include "cli/input_problem.h"
#include "cli/stop_signals.h"
#include "engine/frame_converter.h"
#include "engine/simd/cpu_level.h"

namespace pelmora::cli {

namespace {

bool FlushStandardOutput() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "pelmora-convert: standard output: %s\n", std::strerror(errno));
  return false;
}

// After the open error's message, the reason the system gives, where there is one.
void PrintInputProblem(const Options& options) {
  const std::string problem = InputProblem(options.input);
  if (!problem.empty()) {
    std::fprintf(stderr, "pelmora-convert: %s: %s\n", options.input.c_str(), problem.c_str());
  }
}

// After the range error's message, the frames there are.
void PrintFrameRange(const Options& options, const AviSource& source) {
  const std::uint32_t length = source.streamInfo.dwLength;
  if (length == 0) {
    std::fprintf(stderr, "pelmora-convert: %s has no frames\n", options.input.c_str());
  } else {
    std::fprintf(stderr, "pelmora-convert: %s has frames 0 to %u\n", options.input.c_str(),
                 length - 1u);
  }
}

// The output's name in messages and the summary.
std::string OutputName(const Options& options) {
  return options.output == "-" ? "standard output" : options.output;
}

// An output that can't be opened: the error box's line, then the output's name and the
// system's reason.
void ReportUnopenableOutput(const Options& options, int error) {
  ReportError("Save File Error", "Can't Open save filename!");
  std::fprintf(stderr, "pelmora-convert: %s: %s\n", OutputName(options).c_str(),
               std::strerror(error));
}

void PrintSummary(RunResult result, const Options& options, const RunRange& range,
                  const OutputShape& shape, std::uint32_t framesWritten, double seconds) {
  const std::uint32_t total = range.end - range.start + 1u;
  if (result != RunResult::Complete) {
    std::fprintf(stderr, "pelmora-convert: stopped after %u of %u frames\n", framesWritten, total);
    return;
  }
  const unsigned long long frameBytes =
      static_cast<unsigned long long>(range.width) * range.height * 3 / 2 +
      shape.format.framePrefix.size();
  const unsigned long long bytes = shape.format.streamHeader.size() + frameBytes * framesWritten;
  std::fprintf(stderr,
               "pelmora-convert: wrote frames %u-%u (%u) at %ux%u to %s: %llu bytes in %.2f s "
               "(%.1f fps)\n",
               range.start, range.end, total, range.width, range.height,
               OutputName(options).c_str(), bytes, seconds,
               seconds > 0 ? framesWritten / seconds : 0.0);
}

// One line for each video stream of an open file that has several, after the block:
// "Video stream N: WxH, rate/scale, L frames", the open one marked.
void PrintVideoStreams(AviSource& source) {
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
    std::printf("Video stream %zu: %dx%d, %u/%u, %u frames%s\n", i, info.rcFrame.right,
                info.rcFrame.bottom, info.dwRate, info.dwScale, info.dwLength,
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

int PrintInfo(const Options& options) {
  FrameConverter converter;
  OpenedSource opened(options.input, options.stream, &converter);
  if (!opened.isOpen()) {
    PrintInputProblem(options);
    return 1;
  }
  AppendSourceInfo(FileTitle(options.input), opened.source().streamInfo);
  PrintVideoStreams(opened.source());
  return FlushStandardOutput() ? 0 : 1;
}

int Convert(const Options& options, ProgressLine& progress) {
  // The kernel level is chosen before any converter runs.
  if (options.cpu) {
    const CpuLevel active = SetCpuLevel(*options.cpu);
    if (active != *options.cpu && !options.quiet) {
      std::fprintf(stderr, "pelmora-convert: this machine has no %s kernels; using %s\n",
                   CpuLevelName(*options.cpu), CpuLevelName(active));
    }
  }
  // Looked at before any file is opened: a closed standard output is the number that
  // the next file opened takes.
  const bool standardOutputClosed =
      options.output == "-" && fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
  FrameConverter converter;
  // The source is opened first, so that an input that cannot be read leaves an existing
  // output file untouched.
  OpenedSource opened(options.input, options.stream, &converter);
  if (!opened.isOpen()) {
    PrintInputProblem(options);
    return 1;
  }
  AviSource& source = opened.source();

  RunRange range;
  range.start = options.start.value_or(0);
  range.end = options.end.value_or(source.streamInfo.dwLength - 1u);
  range.width = options.width;
  range.height = options.height;
  if (!CheckRunRange(source, range)) {
    PrintFrameRange(options, source);
    return 1;
  }

  OutputShape shape;
  shape.fit = FitModeOf(options.fit);
  if (ChosenFormat(options) == OutputFormatName::Y4m) {
    shape.format =
        Y4mOutput(range.width, range.height, source.streamInfo.dwRate, source.streamInfo.dwScale);
  }

  if (standardOutputClosed) {
    ReportUnopenableOutput(options, EBADF);
    return 1;
  }

  // The source is never written over, whatever name or redirection leads to it.
  if (options.output == "-" ? IsSourceFile(source, stdout) : IsSourceFile(source, options.output)) {
    ReportSourceAsOutput();
    std::fprintf(stderr, "pelmora-convert: %s: Can't save over the source file!\n",
                 OutputName(options).c_str());
    return 1;
  }
  std::FILE* outputFile = options.output == "-" ? stdout : std::fopen(options.output.c_str(), "wb");
  if (outputFile == nullptr) {
    ReportUnopenableOutput(options, errno);
    return 1;
  }

  std::uint32_t framesWritten = 0;
  const auto started = std::chrono::steady_clock::now();
  const RunResult result = RunParallelConversion(
      source, outputFile, OutputName(options), range, options.threads.value_or(AvailableCores()),
      [&](std::uint32_t done, std::uint32_t total) {
        framesWritten = done;
        progress.Update(done, total);
      },
      &StopSignalRequest(), shape, FinalFetch::kNotNeeded);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  progress.Clear();
  if (result == RunResult::Interrupted) {
    std::fprintf(stderr, "pelmora-convert: interrupted after %u of %u frames\n", framesWritten,
                 range.end - range.start + 1u);
    return 128 + StopSignalNumber();
  }
  if (!options.quiet && (result == RunResult::Complete || result == RunResult::Stopped)) {
    PrintSummary(result, options, range, shape, framesWritten, seconds);
  }
  return result == RunResult::Complete ? 0 : 1;
}

}  // namespace pelmora::cli
