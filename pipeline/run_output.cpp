#include "pipeline/run_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "avi/avi_source.h"

namespace pelmora {

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool NamedBy(const struct stat& opened, const std::string& path) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && SameFile(opened, named);
}

// A status line "<text><n>\n".
void LogNumbered(RunReporter& reporter, const char* text, std::uint32_t n) {
  char line[64];
  std::snprintf(line, sizeof line, "%s%d\n", text, static_cast<int>(n));
  reporter.LogStatus(line);
}

}  // namespace

OutputStart FindOutputStart(std::FILE* file, const std::string& outputPath) {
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
  start.size = status.st_size;
  start.named = NamedBy(status, outputPath);
  return start;
}

bool OutputHoldsFrames(std::FILE* file, const OutputStart& start, off_t writtenBytes,
                       const std::string& outputPath) {
  if (!start.regular) return true;
  struct stat status {};
  if (fstat(fileno(file), &status) != 0) return false;
  // Written in place over a longer file, the run leaves the rest of it as it was.
  const off_t expected = std::max(start.size, start.offset + writtenBytes);
  return status.st_size == expected && status.st_nlink > 0 &&
         (!start.named || NamedBy(status, outputPath));
}

bool WriteFrame(std::FILE* file, const std::string& prefix, const std::uint8_t* planes,
                std::size_t frameBytes) {
  return std::fwrite(prefix.data(), 1, prefix.size(), file) == prefix.size() &&
         std::fwrite(planes, 1, frameBytes, file) == frameBytes && std::fflush(file) == 0;
}

bool WriteStreamHeader(std::FILE* file, const std::string& header) {
  if (header.empty()) return true;
  return std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
         std::fflush(file) == 0;
}

void CloseAfterFailedWrite(std::FILE*& outputFile, const OutputStart& start, off_t wholeBytes) {
  // Bytes of the failed frame may still sit in the stream's buffer, and fclose tries to
  // write them, so a regular file is cut back only after the close, through a duplicate
  // of its descriptor.
  const int descriptor = start.regular ? dup(fileno(outputFile)) : -1;
  std::fclose(outputFile);
  outputFile = nullptr;
  if (descriptor < 0) return;
  // Nothing more can be done about a failing cut: the write error is reported already.
  [[maybe_unused]] const int cut = ftruncate(descriptor, start.offset + wholeBytes);
  close(descriptor);
}

void LogRunStart(RunReporter& reporter) { reporter.LogStatus("Start processing frame ...\n"); }

void LogFrame(RunReporter& reporter, std::uint32_t n) {
  LogNumbered(reporter, "Processing frame ", n);
}

RunResult StopRun(RunReporter& reporter, std::FILE*& outputFile, std::uint32_t n,
                  const StopReason& reason, const std::string& path) {
  char message[kMessageBufferBytes];
  std::snprintf(message, sizeof message, reason.format, path.c_str(), static_cast<int>(n));
  reporter.ShowError(message, reason.title);
  if (outputFile != nullptr) std::fclose(outputFile);
  outputFile = nullptr;
  LogNumbered(reporter, "Convert stopped at frame ", n);
  return RunResult::Stopped;
}

RunResult InterruptRun(RunReporter& reporter, std::FILE*& outputFile, const OutputStart& start,
                       off_t writtenBytes, std::uint32_t n) {
  CloseAfterFailedWrite(outputFile, start, writtenBytes);
  LogNumbered(reporter, "Convert stopped at frame ", n);
  return RunResult::Interrupted;
}

RunResult CompleteRun(RunReporter& reporter, std::FILE*& outputFile, const OutputStart& start,
                      off_t writtenBytes, const std::string& outputPath, std::uint32_t end) {
  if (!OutputHoldsFrames(outputFile, start, writtenBytes, outputPath)) {
    return StopRun(reporter, outputFile, end, kOutputChanged, outputPath);
  }
  // Every frame is flushed already; a failing close still means the file may be short.
  const int closed = std::fclose(outputFile);
  outputFile = nullptr;
  if (closed != 0) return StopRun(reporter, outputFile, end, kWriteFailed, outputPath);
  reporter.LogStatus("Convert complete\n");
  return RunResult::Complete;
}

}  // namespace pelmora
