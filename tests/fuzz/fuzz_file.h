// The fuzz input as a file: an in-memory file (memfd) named by its /proc path, rewritten
// for every input, so that the targets open, seek and reopen it as they would a real one.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace pelmora::fuzz {

class FuzzFile {
 public:
  FuzzFile() : descriptor_(memfd_create("pelmora-fuzz", 0)) {
    if (descriptor_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(descriptor_);
  }
  ~FuzzFile() { close(descriptor_); }
  FuzzFile(const FuzzFile&) = delete;
  FuzzFile& operator=(const FuzzFile&) = delete;

  // The file's path, holding exactly `size` bytes of `data`.
  const std::string& Hold(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(descriptor_, 0) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
      const ssize_t result =
          pwrite(descriptor_, data + written, size - written, static_cast<off_t>(written));
      if (result <= 0) std::abort();
      written += static_cast<std::size_t>(result);
    }
    return path_;
  }

 private:
  int descriptor_;
  std::string path_;
};

}  // namespace pelmora::fuzz
