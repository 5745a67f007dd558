#include "app/conversion_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>

#include "app/messages.h"

namespace pelmora {

namespace {

// Where a regular output file stood when the run began, so that a failed write can cut
// it back to the frames written whole. Pipes and devices cannot be cut.
struct OutputStart {
  bool regular = false;
  off_t offset = 0;
};

OutputStart FindOutputStart(std::FILE* file) {
  OutputStart start;
  std::fflush(file);  // so that the file's size counts what was written before the run
  struct stat status {};
  if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return start;
  // Appended writes land at the end whatever the stream's position says.
  const int flags = fcntl(fileno(file), F_GETFL);
  const off_t offset = flags >= 0 && (flags & O_APPEND) != 0 ? status.st_size : ftello(file);
  if (flags < 0 || offset < 0) return start;
  start.regular = true;
  start.offset = offset;
  return start;
}

// The planes must hold what is written from them; a plane that an allocation failure
// left missing or small holds nothing to write.
bool PlanesHold(const YuvPlanes& planes, std::size_t lumaBytes, std::size_t chromaBytes) {
  return planes.blocks[0] && planes.blocks[0].size() >= lumaBytes && planes.blocks[1] &&
         planes.blocks[1].size() >= chromaBytes && planes.blocks[2] &&
         planes.blocks[2].size() >= chromaBytes;
}

// Y, then Cb, then Cr, flushed so that every frame that returns true is in the file.
bool WriteFrame(std::FILE* file, const YuvPlanes& planes, std::size_t lumaBytes,
                std::size_t chromaBytes) {
  return std::fwrite(planes[0], 1, lumaBytes, file) == lumaBytes &&
         std::fwrite(planes[1], 1, chromaBytes, file) == chromaBytes &&
         std::fwrite(planes[2], 1, chromaBytes, file) == chromaBytes && std::fflush(file) == 0;
}

// Closes the output after a failed write. Bytes of the failed frame may still sit in
// the stream's buffer, and fclose tries to write them, so a regular file is cut back
// only after the close, through a duplicate of its descriptor.
void CloseAfterFailedWrite(std::FILE*& outputFile, const OutputStart& start, off_t wholeBytes) {
  const int descriptor = start.regular ? dup(fileno(outputFile)) : -1;
  std::fclose(outputFile);
  outputFile = nullptr;
  if (descriptor < 0) return;
  // Nothing more can be done about a failing cut: the write error is reported already.
  [[maybe_unused]] const int cut = ftruncate(descriptor, start.offset + wholeBytes);
  close(descriptor);
}

// Ends a run that cannot go on at frame n: the message in this system's words, an open
// output closed, and the frame logged.
RunResult StopRun(std::FILE*& outputFile, std::uint32_t n, const char* format,
                  const std::string& path, const char* title) {
  std::snprintf(messageBuffer, kMessageBufferBytes, format, path.c_str(), static_cast<int>(n));
  ReportError(messageBuffer, title);
  if (outputFile != nullptr) std::fclose(outputFile);
  outputFile = nullptr;
  AppendText(LogBox::Status, "%s%d\n", "Convert stopped at frame ", static_cast<int>(n));
  return RunResult::Stopped;
}

constexpr const char* kReadFailed = "Read %s at %d frame error!";
constexpr const char* kConvertFailed = "Convert %s at %d frame error!";
constexpr const char* kWriteFailed = "Write %s at %d frame error!";

}  // namespace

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
      return StopRun(outputFile, n, kReadFailed, source.path, "Read AVI Frame error");
    }

    FrameConverter* converter = source.converter;
    const bool converted =
        converter != nullptr &&
        converter->ConvertFrame(source.currentFrame, static_cast<std::int32_t>(range.width),
                                static_cast<std::int32_t>(range.height)) &&
        PlanesHold(converter->planes, lumaBytes, chromaBytes);
    if (!converted) {
      return StopRun(outputFile, n, kConvertFailed, source.path, "Convert Frame error");
    }

    if (!WriteFrame(outputFile, converter->planes, lumaBytes, chromaBytes)) {
      CloseAfterFailedWrite(outputFile, start, static_cast<off_t>(done) * frameBytes);
      return StopRun(outputFile, n, kWriteFailed, outputPath, "Save File Error");
    }
    if (progress) progress(done + 1u, total);
    if (n == range.end) break;
  }

  // Every frame is flushed already; a failing close still means the file may be short.
  const int closed = std::fclose(outputFile);
  outputFile = nullptr;
  if (closed != 0) {
    return StopRun(outputFile, range.end, kWriteFailed, outputPath, "Save File Error");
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
