#include "pipeline/frame_by_frame_run.h"

#include <cstddef>
#include <cstdint>

#include "pipeline/output_frame.h"
#include "pipeline/picture_rotation.h"
#include "pipeline/run_output.h"

namespace pelmora {

RunResult RunFrameByFrame(AviSource& source, std::FILE*& outputFile, const std::string& outputPath,
                          const RunRange& range, RunReporter& reporter, const RunProgress& progress,
                          const StopRequest* stop, const OutputShape& shape) {
  if (outputFile == nullptr) return RunResult::NoOutput;
  if (!CheckRunRange(source, range, reporter)) return RunResult::RangeError;

  const OutputStart start = FindOutputStart(outputFile, outputPath);
  const std::size_t lumaBytes = static_cast<std::size_t>(range.width) * range.height;
  const std::size_t chromaBytes = lumaBytes / 4;
  const PlaneLayout layout =
      OutputPlaneLayout(range.width, range.height, shape.chroma, shape.depth);
  const off_t frameBytes =
      static_cast<off_t>(shape.format.framePrefix.size() + OutputFrameBytes(range, shape));
  const off_t headerBytes = static_cast<off_t>(shape.format.streamHeader.size());
  const std::uint32_t total = RunFrameCount(range);
  PictureRotator rotator;
  PictureFitter fitter;
  OutputFramePacker packer;

  LogRunStart(reporter);
  if (!WriteStreamHeader(outputFile, shape.format.streamHeader)) {
    CloseAfterFailedWrite(outputFile, start, 0);
    return StopRun(reporter, outputFile, range.start, kWriteFailed, outputPath);
  }
  // The run's frames are those of a decoder that starts with the run, as the pipeline's.
  RestartFrameDecoder(source.getFrame);
  for (std::uint32_t n = range.start;; n += range.step) {
    const std::uint32_t done = (n - range.start) / range.step;
    const off_t writtenBytes = headerBytes + static_cast<off_t>(done) * frameBytes;
    if (stop != nullptr && stop->load()) {
      source.currentFrame = nullptr;
      return InterruptRun(reporter, outputFile, start, writtenBytes, n);
    }
    const int frameNumber = static_cast<int>(n);
    LogFrame(reporter, n);

    source.currentFrame = AVIStreamGetFrame(source.getFrame, frameNumber);
    if (source.currentFrame == nullptr) {
      const bool outOfMemory = FrameDecoderOutOfMemory(source.getFrame);
      return StopRun(reporter, outputFile, n, outOfMemory ? kOutOfMemory : kReadFailed,
                     source.path);
    }

    FrameConverter* converter = source.converter;
    const BITMAPINFOHEADER* turned = rotator.Rotate(source.currentFrame, shape.rotation);
    const BITMAPINFOHEADER* picture =
        turned == nullptr ? nullptr
                          : fitter.Fit(turned, shape.fit, static_cast<std::int32_t>(range.width),
                                       static_cast<std::int32_t>(range.height));
    const bool converted =
        converter != nullptr && picture != nullptr &&
        converter->ConvertFrame(picture, static_cast<std::int32_t>(range.width),
                                static_cast<std::int32_t>(range.height)) &&
        (ConverterLayout(shape) ? PlanesHold(converter->planes, lumaBytes, chromaBytes)
                                : packer.Pack(*converter, layout, shape.chroma, shape.depth));
    if (!converted) {
      return StopRun(reporter, outputFile, n, kConvertFailed, source.path);
    }

    // Written on after a change, the frames would land past a hole or in no file.
    if (!OutputHoldsFrames(outputFile, start, writtenBytes, outputPath)) {
      return StopRun(reporter, outputFile, n, kOutputChanged, outputPath);
    }
    const YuvPlanes& planes = converter->planes;
    const bool written =
        ConverterLayout(shape)
            ? WriteFrame(outputFile, shape.format.framePrefix, planes[0], planes[1], planes[2],
                         lumaBytes, chromaBytes)
            : WriteFrame(outputFile, shape.format.framePrefix, packer.bytes(), layout.frameBytes);
    if (!written) {
      CloseAfterFailedWrite(outputFile, start, writtenBytes);
      return StopRun(reporter, outputFile, n, kWriteFailed, outputPath);
    }
    if (progress) progress(done + 1u, total);
    if (range.end - n < range.step) break;
  }
  return CompleteRun(reporter, outputFile, start,
                     headerBytes + static_cast<off_t>(total) * frameBytes, outputPath, range.end);
}

}  // namespace pelmora
