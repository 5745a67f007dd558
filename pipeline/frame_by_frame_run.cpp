/*
 * Converts a range one frame at a time: each frame is fetched, made into output planes in one
 * reused buffer and written before the next is fetched. The range check and the buffer come first,
 * then the stream header, then the decoder restart and the loop. The bytes the run should have
 * written so far follow from the frame number alone, and the exits after a failed write or a stop
 * request pass that count on with the output's start.
 */
#include "pipeline/frame_by_frame_run.h"

#include <cstddef>
#include <cstdint>

#include <new>
#include <vector>

#include "pipeline/output_frame_maker.h"
#include "pipeline/run_output.h"

namespace pelmora {

RunResult RunFrameByFrame(AviSource& source, std::FILE*& outputFile, const std::string& outputPath,
                          const RunRange& range, RunReporter& reporter, const RunProgress& progress,
                          const StopRequest* stop, const OutputShape& shape) {
  if (outputFile == nullptr) return RunResult::NoOutput;
  if (!CheckRunRange(source, range, reporter)) return RunResult::RangeError;

  const OutputStart start = FindOutputStart(outputFile, outputPath);
  const auto planeBytes = static_cast<std::size_t>(OutputFrameBytes(range, shape));
  // With the 6-byte prefix "FRAME\n" and 12 plane bytes a frame takes 18 bytes, so after a 60-byte
  // header and 3 frames writtenBytes is 114.
  const off_t frameBytes = static_cast<off_t>(shape.format.framePrefix.size() + planeBytes);
  const off_t headerBytes = static_cast<off_t>(shape.format.streamHeader.size());
  const std::uint32_t total = RunFrameCount(range);
  OutputFrameMaker maker(range, shape);
  std::vector<std::uint8_t> bytes;
  // Allocated before the header is written, so that a run without memory for its buffer stops with
  // nothing written.
  try {
    bytes.resize(planeBytes);
  } catch (const std::bad_alloc&) {
    return StopRun(reporter, outputFile, range.start, kOutOfMemory, source.path);
  }

  LogRunStart(reporter);
  if (!WriteStreamHeader(outputFile, shape.format.streamHeader)) {
    // A header that failed part way counts as 0 bytes written.
    CloseAfterFailedWrite(outputFile, start, 0);
    return StopRun(reporter, outputFile, range.start, kWriteFailed, outputPath);
  }
  // The run's frames are those of a decoder that starts with the run, as the pipeline's.
  RestartFrameDecoder(source.getFrame);
  for (std::uint32_t n = range.start;; n += range.step) {
    const std::uint32_t done = (n - range.start) / range.step;
    const off_t writtenBytes = headerBytes + static_cast<off_t>(done) * frameBytes;
    // Looked at only between frames, so writtenBytes covers whole frames here.
    if (stop != nullptr && stop->load()) {
      source.currentFrame = nullptr;
      return InterruptRun(reporter, outputFile, start, writtenBytes, n);
    }
    const int frameNumber = static_cast<int>(n);
    LogFrame(reporter, n);

    const auto notFetched = [&]() -> const StopReason& {
      return FrameDecoderOutOfMemory(source.getFrame) ? kOutOfMemory : kReadFailed;
    };
    // The planar route takes the decoded picture itself; the RGB route its PackedDib.
    MadeFrame made = MadeFrame::kConvertFailed;
    if (maker.planar()) {
      const AVFrame* picture = AVIStreamGetPicture(source.getFrame, frameNumber);
      // Cleared before the null check, so a failed fetch leaves no earlier frame behind.
      source.currentFrame = nullptr;
      if (picture == nullptr) return StopRun(reporter, outputFile, n, notFetched(), source.path);
      made = source.converter == nullptr
                 ? MadeFrame::kConvertFailed
                 : maker.FromPicture(*source.converter, *picture, bytes.data());
      source.currentFrame = maker.composed();
      if (made == MadeFrame::kNotComposed) {
        return StopRun(reporter, outputFile, n,
                       maker.composerOutOfMemory() ? kOutOfMemory : kReadFailed, source.path);
      }
    } else {
      source.currentFrame = AVIStreamGetFrame(source.getFrame, frameNumber);
      if (source.currentFrame == nullptr) {
        return StopRun(reporter, outputFile, n, notFetched(), source.path);
      }
      // Without a converter `made` keeps its initial kConvertFailed and the run stops below.
      if (source.converter != nullptr) {
        made = maker.FromDib(*source.converter, source.currentFrame, bytes.data());
      }
    }
    if (made != MadeFrame::kMade) {
      return StopRun(reporter, outputFile, n, kConvertFailed, source.path);
    }

    // Written on after a change, the frames would land past a hole or in no file.
    if (!OutputHoldsFrames(outputFile, start, writtenBytes, outputPath)) {
      return StopRun(reporter, outputFile, n, kOutputChanged, outputPath);
    }
    if (!WriteFrame(outputFile, shape.format.framePrefix, bytes.data(), planeBytes)) {
      // writtenBytes leaves out the frame that failed, of which a part may be in the file.
      CloseAfterFailedWrite(outputFile, start, writtenBytes);
      return StopRun(reporter, outputFile, n, kWriteFailed, outputPath);
    }
    if (progress) progress(done + 1u, total);
    // Subtracting keeps the test from wrapping where n + step would pass 32 bits. From 10 to 15 by
    // 2, frame 14 is the last, as 15 - 14 < 2.
    if (range.end - n < range.step) break;
  }
  return CompleteRun(reporter, outputFile, start,
                     headerBytes + static_cast<off_t>(total) * frameBytes, outputPath, range.end);
}

}  // namespace pelmora
