#include "cli/input_problem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "avi/avi_header_reader.h"
#include "media/media_container.h"

namespace pelmora::cli {

namespace {

// What a file holds at its start: RIFF, its size, the form type.
constexpr std::size_t kRiffHeaderBytes = 12;

std::string ProblemOfOpenFile(int descriptor, const std::string& path) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::strerror(errno);
  if (S_ISDIR(status.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (status.st_size == 0) return "the file is empty";
  char riff[kRiffHeaderBytes];
  const ssize_t got = ::pread(descriptor, riff, sizeof riff, 0);
  if (got < 0) return std::strerror(errno);
  if (static_cast<std::size_t>(got) < sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "AVI ", 4) != 0) {
    // A container the probe knows: the open error has said what is wrong with it.
    const ProbedContainer::Kind kind = ProbeContainer(path).kind;
    if (kind == ProbedContainer::Kind::kMedia || kind == ProbedContainer::Kind::kRefused) {
      return {};
    }
    return "not an AVI file";
  }
  AviHeaderList headers;
  if (!ReadAviHeaderList(path, &headers)) return "the AVI header list is missing or damaged";
  return {};
}

}  // namespace

std::string InputProblem(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer does not hold the open.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return std::strerror(errno);
  std::string problem = ProblemOfOpenFile(descriptor, path);
  ::close(descriptor);
  return problem;
}

}  // namespace pelmora::cli
