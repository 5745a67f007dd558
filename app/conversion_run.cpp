#include "app/conversion_run.h"

#include <cctype>
#include <cstddef>
#include <cstdint>

#include "app/messages.h"
#include "app/run_output.h"

namespace pelmora {

bool CheckRunRange(const AviSource& source, const RunRange& range) {
  const std::uint32_t last = source.streamInfo.dwLength - 1u;
  if (range.start > last || range.end > last || range.start > range.end) {
    ReportError("Range Error!!", "Something Worng Error!");
    return false;
  }
  return true;
}

RunResult RunConversion(AviSource& source, std::FILE*& outputFile, const std::string& outputPath,
                        const RunRange& range, const RunProgress& progress, const StopRequest* stop,
                        const OutputShape& shape) {
  if (outputFile == nullptr) return RunResult::NoOutput;
  if (!CheckRunRange(source, range)) return RunResult::RangeError;

  const OutputStart start = FindOutputStart(outputFile, outputPath);
  const std::size_t lumaBytes = static_cast<std::size_t>(range.width) * range.height;
  const std::size_t chromaBytes = lumaBytes / 4;
  const off_t frameBytes =
      static_cast<off_t>(shape.format.framePrefix.size() + lumaBytes + 2 * chromaBytes);
  const off_t headerBytes = static_cast<off_t>(shape.format.streamHeader.size());
  const std::uint32_t total = range.end - range.start + 1u;
  PictureFitter fitter;

  AppendText(LogBox::Status, "%s\n", "Start processing frame ...");
  if (!WriteStreamHeader(outputFile, shape.format.streamHeader)) {
    CloseAfterFailedWrite(outputFile, start, 0);
    return StopRun(outputFile, range.start, kWriteFailed, outputPath);
  }
  // The run's frames are those of a decoder that starts with the run, as the pipeline's.
  RestartFrameDecoder(source.getFrame);
  for (std::uint32_t n = range.start;; ++n) {
    const std::uint32_t done = n - range.start;
    const off_t writtenBytes = headerBytes + static_cast<off_t>(done) * frameBytes;
    if (stop != nullptr && stop->load()) {
      source.currentFrame = nullptr;
      return InterruptRun(outputFile, start, writtenBytes, n);
    }
    const int frameNumber = static_cast<int>(n);
    AppendText(LogBox::Status, "%s%d\n", "Processing frame ", frameNumber);

    source.currentFrame = AVIStreamGetFrame(source.getFrame, frameNumber);
    if (source.currentFrame == nullptr) {
      const bool outOfMemory = FrameDecoderOutOfMemory(source.getFrame);
      return StopRun(outputFile, n, outOfMemory ? kOutOfMemory : kReadFailed, source.path);
    }

    FrameConverter* converter = source.converter;
    const BITMAPINFOHEADER* picture =
        fitter.Fit(source.currentFrame, shape.fit, static_cast<std::int32_t>(range.width),
                   static_cast<std::int32_t>(range.height));
    const bool converted = converter != nullptr && picture != nullptr &&
                           converter->ConvertFrame(picture, static_cast<std::int32_t>(range.width),
                                                   static_cast<std::int32_t>(range.height)) &&
                           PlanesHold(converter->planes, lumaBytes, chromaBytes);
    if (!converted) {
      return StopRun(outputFile, n, kConvertFailed, source.path);
    }

    // Written on after a change, the frames would land past a hole or in no file.
    if (!OutputHoldsFrames(outputFile, start, writtenBytes, outputPath)) {
      return StopRun(outputFile, n, kOutputChanged, outputPath);
    }
    const YuvPlanes& planes = converter->planes;
    if (!WriteFrame(outputFile, shape.format.framePrefix, planes[0], planes[1], planes[2],
                    lumaBytes, chromaBytes)) {
      CloseAfterFailedWrite(outputFile, start, writtenBytes);
      return StopRun(outputFile, n, kWriteFailed, outputPath);
    }
    if (progress) progress(done + 1u, total);
    if (n == range.end) break;
  }
  return CompleteRun(outputFile, start, headerBytes + static_cast<off_t>(total) * frameBytes,
                     outputPath, range.end);
}

std::uint32_t ReadUnsignedField(const std::string& text) {
  std::string::size_type position = 0;
  while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) {
    ++position;
  }
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]));
       ++position) {
    value = value * 10 + static_cast<std::uint64_t>(text[position] - '0');
    if (value > UINT32_MAX) return 0;
    anyDigit = true;
  }
  return anyDigit ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace pelmora
