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
                        const RunRange& range, const RunProgress& progress) {
  if (outputFile == nullptr) return RunResult::NoOutput;
  if (!CheckRunRange(source, range)) return RunResult::RangeError;

  const OutputStart start = FindOutputStart(outputFile);
  const std::size_t lumaBytes = static_cast<std::size_t>(range.width) * range.height;
  const std::size_t chromaBytes = lumaBytes / 4;
  const off_t frameBytes = static_cast<off_t>(lumaBytes + 2 * chromaBytes);
  const std::uint32_t total = range.end - range.start + 1u;

  AppendText(LogBox::Status, "%s\n", "Start processing frame ...");
  for (std::uint32_t n = range.start;; ++n) {
    const std::uint32_t done = n - range.start;
    const int frameNumber = static_cast<int>(n);
    AppendText(LogBox::Status, "%s%d\n", "Processing frame ", frameNumber);

    source.currentFrame = AVIStreamGetFrame(source.getFrame, frameNumber);
    if (source.currentFrame == nullptr) {
      return StopRun(outputFile, n, kReadFailed, source.path);
    }

    FrameConverter* converter = source.converter;
    const bool converted =
        converter != nullptr &&
        converter->ConvertFrame(source.currentFrame, static_cast<std::int32_t>(range.width),
                                static_cast<std::int32_t>(range.height)) &&
        PlanesHold(converter->planes, lumaBytes, chromaBytes);
    if (!converted) {
      return StopRun(outputFile, n, kConvertFailed, source.path);
    }

    const YuvPlanes& planes = converter->planes;
    if (!WriteFrame(outputFile, planes[0], planes[1], planes[2], lumaBytes, chromaBytes)) {
      CloseAfterFailedWrite(outputFile, start, static_cast<off_t>(done) * frameBytes);
      return StopRun(outputFile, n, kWriteFailed, outputPath);
    }
    if (progress) progress(done + 1u, total);
    if (n == range.end) break;
  }

  // Every frame is flushed already; a failing close still means the file may be short.
  const int closed = std::fclose(outputFile);
  outputFile = nullptr;
  if (closed != 0) {
    return StopRun(outputFile, range.end, kWriteFailed, outputPath);
  }
  AppendText(LogBox::Status, "%s\n", "Convert complete");
  return RunResult::Complete;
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
