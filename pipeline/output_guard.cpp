/*
 * Tells files apart by device and inode instead of comparing path text, and opens an output so
 * that it is emptied only once it is known to be a regular file. A failed status call counts as no
 * match, so the source checks answer false for a path that doesn't exist yet.
 */
#include "pipeline/output_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

namespace {

bool SourceStatus(const AviSource& source, struct stat* status) {
  return source.aviFile != nullptr && ::stat(source.path.c_str(), status) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool IsSourceFile(const AviSource& source, const std::string& outputPath) {
  struct stat input {};
  struct stat output {};
  return SourceStatus(source, &input) && ::stat(outputPath.c_str(), &output) == 0 &&
         SameFile(input, output);
}

bool IsSourceFile(const AviSource& source, std::FILE* output) {
  struct stat input {};
  struct stat opened {};
  return output != nullptr && SourceStatus(source, &input) &&
         ::fstat(fileno(output), &opened) == 0 && SameFile(input, opened);
}

void ReportSourceAsOutput(RunReporter& reporter) {
  reporter.ShowError("Save File Error", "Can't save over the source file!");
}

bool NamesOtherThanRegularFile(const std::string& outputPath) {
  struct stat status {};
  return ::stat(outputPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

std::FILE* OpenRegularOutput(const std::string& outputPath) {
  // Not truncated by the open itself: what is found there is checked first.
  const int descriptor =
      ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting, and ends
  // here.
  if (descriptor < 0) return nullptr;
  struct stat status {};
  const int flags = ::fcntl(descriptor, F_GETFL);
  // The order matters: the type is checked first, O_NONBLOCK, wanted only for the open, is taken
  // off next, and truncation comes last, so that a failure before it leaves the contents alone.
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
      ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(descriptor, 0) != 0) {
    ::close(descriptor);
    return nullptr;
  }
  std::FILE* file = ::fdopen(descriptor, "wb");
  // fdopen takes over the descriptor only when it succeeds.
  if (file == nullptr) ::close(descriptor);
  return file;
}

bool OutputStillThere(std::FILE* outputFile, const std::string& outputPath) {
  struct stat opened {};
  struct stat named {};
  if (outputFile == nullptr || ::fstat(fileno(outputFile), &opened) != 0) return false;
  // Devices and pipes (/dev/null, standard output) have nothing to lose.
  if (!S_ISREG(opened.st_mode)) return true;
  // A link count of 0 means deleted while open; the comparison catches a rename or another file
  // under the same path.
  return opened.st_nlink > 0 && ::stat(outputPath.c_str(), &named) == 0 && SameFile(opened, named);
}

}  // namespace pelmora
