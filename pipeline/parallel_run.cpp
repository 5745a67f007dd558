#include "pipeline/parallel_run.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "avi/avifile.h"
#include "pipeline/conversion_pipeline.h"
#include "pipeline/frame_by_frame_run.h"
#include "pipeline/picture_fit.h"
#include "pipeline/run_output.h"

namespace pelmora {

namespace {

// Bytes per pixel a worker holds: pictures in the decoder (references, delay and the one
// being decoded, at up to 4 bytes a pixel), the delivered frame and its BGR conversion
// (3 + 3) and the converter's 32-bit working image (4).
constexpr std::uint64_t kDecoderPictures = 6;
constexpr std::uint64_t kWorkerBytesPerPixel = 4 * kDecoderPictures + 3 + 3 + 4;
// What a worker takes whatever the frame size: its decoder's and converter's own tables.
constexpr std::uint64_t kWorkerFixedBytes = 16u << 20;
// Address space a thread takes beyond its pictures where an address-space limit counts
// it: its stack and the heap arena the allocator reserves for it.
constexpr std::uint64_t kThreadAddressSpaceBytes = (8u + 64u) << 20;

// A "Name: N kB" line of a /proc file, in bytes; 0 when absent.
std::uint64_t ProcKilobytes(const char* path, const char* name) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  char line[256];
  std::uint64_t bytes = 0;
  const std::size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      bytes = std::strtoull(line + length + 1, nullptr, 10) * 1024;
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

}  // namespace

RunResult RunParallelConversion(AviSource& source, std::FILE*& outputFile,
                                const std::string& outputPath, const RunRange& range,
                                unsigned threads, RunReporter& reporter,
                                const RunProgress& progress, const StopRequest* stop,
                                const OutputShape& shape, FinalFetch finalFetch) {
  if (outputFile == nullptr) return RunResult::NoOutput;
  if (!CheckRunRange(source, range, reporter)) return RunResult::RangeError;
  const std::uint64_t total = RunFrameCount(range);
  std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(threads, total));
  if (wanted > 1) {
    // As many workers as the memory for their pictures allows, whatever was asked; where
    // that is one, the run frame by frame takes the least.
    std::int32_t width = 0;
    std::int32_t height = 0;
    AVIStreamFrameSize(source.stream, &width, &height);
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(width, 0)) *
                                 static_cast<std::uint64_t>(std::max(height, 0));
    wanted = WorkersWithinBudget(wanted, WorkerMemoryBytes(pixels, OutputFrameBytes(range, shape)),
                                 RunMemoryBudget(wanted));
    if (wanted <= 1) {
      return RunFrameByFrame(source, outputFile, outputPath, range, reporter, progress, stop,
                             shape);
    }
  }
  const std::unique_ptr<ConversionPipeline> pipeline = ConversionPipeline::Start(
      source, range, shape, static_cast<unsigned>(std::max<std::size_t>(1, wanted)));
  if (!pipeline) {
    return RunFrameByFrame(source, outputFile, outputPath, range, reporter, progress, stop, shape);
  }

  const auto frameBytes = static_cast<std::size_t>(OutputFrameBytes(range, shape));
  const OutputStart start = FindOutputStart(outputFile, outputPath);
  const std::string& prefix = shape.format.framePrefix;
  const off_t headerBytes = static_cast<off_t>(shape.format.streamHeader.size());
  const off_t writtenFrameBytes = static_cast<off_t>(prefix.size() + frameBytes);
  LogRunStart(reporter);
  if (!WriteStreamHeader(outputFile, shape.format.streamHeader)) {
    pipeline->Finish();
    CloseAfterFailedWrite(outputFile, start, 0);
    return StopRun(reporter, outputFile, range.start, kWriteFailed, outputPath);
  }
  for (std::uint64_t k = 0; k < total; ++k) {
    const auto n = static_cast<std::uint32_t>(range.start + k * range.step);
    const off_t writtenBytes = headerBytes + static_cast<off_t>(k) * writtenFrameBytes;
    // Decoding under way gives up and no frame is fetched again: a stop request is
    // answered at once.
    if (stop != nullptr && stop->load()) {
      pipeline->Abandon();
      source.currentFrame = nullptr;
      return InterruptRun(reporter, outputFile, start, writtenBytes, n);
    }
    LogFrame(reporter, n);
    const FrameOutcome outcome = pipeline->WaitFor(k, stop);
    if (outcome == FrameOutcome::kStopRequested) {
      pipeline->Abandon();
      source.currentFrame = nullptr;
      return InterruptRun(reporter, outputFile, start, writtenBytes, n);
    }
    if (outcome != FrameOutcome::kConverted) {
      pipeline->Finish();
      const bool fetched = outcome == FrameOutcome::kConvertFailed;
      source.currentFrame = fetched ? AVIStreamGetFrame(source.getFrame, n) : nullptr;
      const StopReason& reason = fetched                                 ? kConvertFailed
                                 : outcome == FrameOutcome::kOutOfMemory ? kOutOfMemory
                                                                         : kReadFailed;
      return StopRun(reporter, outputFile, n, reason, source.path);
    }
    if (!OutputHoldsFrames(outputFile, start, writtenBytes, outputPath)) {
      pipeline->Finish();
      source.currentFrame = AVIStreamGetFrame(source.getFrame, n);
      return StopRun(reporter, outputFile, n, kOutputChanged, outputPath);
    }
    const std::uint8_t* bytes = pipeline->FrameBytes(k);
    if (!WriteFrame(outputFile, prefix, bytes, frameBytes)) {
      pipeline->Finish();
      source.currentFrame = AVIStreamGetFrame(source.getFrame, n);
      CloseAfterFailedWrite(outputFile, start, writtenBytes);
      return StopRun(reporter, outputFile, n, kWriteFailed, outputPath);
    }
    pipeline->Release(k);
    if (progress) progress(static_cast<std::uint32_t>(k + 1), static_cast<std::uint32_t>(total));
  }
  pipeline->Finish();
  source.currentFrame =
      finalFetch == FinalFetch::kFetched
          ? AVIStreamGetFrame(source.getFrame,
                              static_cast<std::int32_t>(range.start + (total - 1) * range.step))
          : nullptr;
  // The workers converted with converters of their own: the source's converter is left
  // holding End, as a run frame by frame leaves it, for the preview.
  if (source.currentFrame != nullptr && source.converter != nullptr) {
    source.converter->ConvertFrame(source.currentFrame, static_cast<std::int32_t>(range.width),
                                   static_cast<std::int32_t>(range.height));
  }
  return CompleteRun(reporter, outputFile, start,
                     headerBytes + static_cast<off_t>(total) * writtenFrameBytes, outputPath,
                     range.end);
}

std::uint64_t WorkerMemoryBytes(std::uint64_t framePixels, std::uint64_t outputFrameBytes) {
  return framePixels * kWorkerBytesPerPixel + kFramesAheadPerWorker * outputFrameBytes +
         kWorkerFixedBytes;
}

std::size_t WorkersWithinBudget(std::size_t wanted, std::uint64_t bytesPerWorker,
                                std::uint64_t budget) {
  const std::uint64_t fit = bytesPerWorker == 0 ? wanted : budget / bytesPerWorker;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, fit)));
}

std::uint64_t RunMemoryBudget(std::size_t workers) {
  std::uint64_t budget = ProcKilobytes("/proc/meminfo", "MemAvailable") / 2;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t used = ProcKilobytes("/proc/self/status", "VmSize");
    const std::uint64_t threads = workers * kThreadAddressSpaceBytes;
    const std::uint64_t left =
        limit.rlim_cur > used + threads ? limit.rlim_cur - used - threads : 0;
    budget = std::min(budget, left / 2);
  }
  return budget;
}

unsigned AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pelmora
