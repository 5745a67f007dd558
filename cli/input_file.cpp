#include "cli/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/raw_video_input.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace pelmora::cli {

namespace {

// The folder for temporary files: $TMPDIR, else /tmp.
std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// A new temporary file that no name leads to, open for reading and writing; -1 on failure
// with errno set.
int OpenUnlinkedFile() {
  const std::string folder = TemporaryFolder();
  const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return descriptor;
  }
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string name = folder + "/pelmora-input-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int named = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(buffer.data());
  return named;
}

// Copies standard input to `descriptor` up to its end; false with errno set on failure.
bool CopyStandardInput(int descriptor) {
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, block.data(), block.size());
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(descriptor, block.data() + written, got - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      written += put;
    }
  }
}

std::string DescriptorPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// Standard input as a file that can be opened by name; empty on failure (printed).
std::string StandardInputFile(ConsolePresenter& presenter) {
  struct stat status {};
  // A redirected regular file is read as it is, from its start.
  if (::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
    return DescriptorPath(STDIN_FILENO);
  }
  const int spool = OpenUnlinkedFile();
  if (spool < 0) {
    presenter.PrintLine("standard input: no temporary file in %s: %s", TemporaryFolder().c_str(),
                        std::strerror(errno));
    return {};
  }
  if (!CopyStandardInput(spool)) {
    presenter.PrintLine("standard input: %s", std::strerror(errno));
    ::close(spool);
    return {};
  }
  if (::lseek(spool, 0, SEEK_END) == 0) {
    presenter.PrintLine("standard input: nothing to read");
    ::close(spool);
    return {};
  }
  // The descriptor stays open for the process's life: the file is its only name.
  return DescriptorPath(spool);
}

}  // namespace

std::string PrepareInput(const Options& options, ConsolePresenter& presenter) {
  const std::string path = options.input == "-" ? StandardInputFile(presenter) : options.input;
  if (path.empty()) return path;
  if (options.input == "-") presenter.NameFile(path, "standard input");
  if (const std::optional<RawInput> raw = InputAsRaw(options)) {
    RawVideoFacts facts;
    facts.videoSize = std::to_string(raw->width) + "x" + std::to_string(raw->height);
    facts.pixelFormat = raw->pixelFormat;
    facts.frameRate = std::to_string(raw->rate.num) + "/" + std::to_string(raw->rate.den);
    DeclareRawVideo(path, facts);
  }
  return path;
}

namespace {

// The bytes of one frame of a headerless INPUT; 0 for a format FFmpeg cannot size.
std::int64_t RawFrameBytes(const RawInput& raw) {
  const int bytes =
      av_image_get_buffer_size(av_get_pix_fmt(raw.pixelFormat.c_str()), static_cast<int>(raw.width),
                               static_cast<int>(raw.height), 1);
  return bytes > 0 ? bytes : 0;
}

}  // namespace

std::string RawInputProblem(const Options& options, const std::string& path) {
  const std::optional<RawInput> raw = InputAsRaw(options);
  struct stat status {};
  if (!raw || ::stat(path.c_str(), &status) != 0) return {};
  const std::int64_t frameBytes = RawFrameBytes(*raw);
  if (frameBytes == 0 || status.st_size >= frameBytes) return {};
  return "holds " + std::to_string(status.st_size) + " bytes, less than one " +
         std::to_string(raw->width) + "x" + std::to_string(raw->height) + " " + raw->pixelFormat +
         " frame (" + std::to_string(frameBytes) + " bytes)";
}

void CountCutShortFrame(const Options& options, const std::string& path, AviSource& source) {
  const std::optional<RawInput> raw = InputAsRaw(options);
  struct stat status {};
  if (!raw || ::stat(path.c_str(), &status) != 0) return;
  const std::int64_t frameBytes = RawFrameBytes(*raw);
  if (frameBytes == 0 || status.st_size % frameBytes == 0) return;
  const auto whole = static_cast<std::uint64_t>(status.st_size / frameBytes);
  if (source.streamInfo.dwLength == whole && whole < INT32_MAX) ++source.streamInfo.dwLength;
}

}  // namespace pelmora::cli
