#include "app/run_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/messages.h"
#include "avi/avi_source.h"

namespace pelmora {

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

bool PlanesHold(const YuvPlanes& planes, std::size_t lumaBytes, std::size_t chromaBytes) {
  return planes.blocks[0] && planes.blocks[0].size() >= lumaBytes && planes.blocks[1] &&
         planes.blocks[1].size() >= chromaBytes && planes.blocks[2] &&
         planes.blocks[2].size() >= chromaBytes;
}

bool WriteFrame(std::FILE* file, const std::uint8_t* y, const std::uint8_t* cb,
                const std::uint8_t* cr, std::size_t lumaBytes, std::size_t chromaBytes) {
  return std::fwrite(y, 1, lumaBytes, file) == lumaBytes &&
         std::fwrite(cb, 1, chromaBytes, file) == chromaBytes &&
         std::fwrite(cr, 1, chromaBytes, file) == chromaBytes && std::fflush(file) == 0;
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

RunResult StopRun(std::FILE*& outputFile, std::uint32_t n, const StopReason& reason,
                  const std::string& path) {
  std::snprintf(messageBuffer, kMessageBufferBytes, reason.format, path.c_str(),
                static_cast<int>(n));
  ReportError(messageBuffer, reason.title);
  if (outputFile != nullptr) std::fclose(outputFile);
  outputFile = nullptr;
  AppendText(LogBox::Status, "%s%d\n", "Convert stopped at frame ", static_cast<int>(n));
  return RunResult::Stopped;
}

}  // namespace pelmora
