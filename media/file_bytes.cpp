/*
 * Holds one descriptor to a regular file from opening to destruction, and fills a caller's buffer
 * completely or reports failure.
 */
#include "media/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelmora {

std::unique_ptr<FileBytes> FileBytes::Open(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    // No object owns the descriptor yet, so no destructor would close it.
    close(descriptor);
    return nullptr;
  }
  return std::unique_ptr<FileBytes>(
      new FileBytes(descriptor, static_cast<std::int64_t>(status.st_size)));
}

FileBytes::~FileBytes() { close(descriptor_); }

bool FileBytes::Read(std::int64_t position, void* to, std::size_t bytes) const {
  if (position < 0) return false;
  auto* at = static_cast<unsigned char*>(to);
  std::size_t got = 0;
  while (got < bytes) {
    // A short read goes on: after 60 of 100 bytes, the next call asks for 40 at position + 60.
    const ssize_t read = pread(descriptor_, at + got, bytes - got,
                               static_cast<off_t>(position + static_cast<std::int64_t>(got)));
    if (read < 0 && errno == EINTR) continue;
    // Zero means end of file; `to` may already be partly overwritten by then.
    if (read <= 0) return false;
    got += static_cast<std::size_t>(read);
  }
  return true;
}

}  // namespace pelmora
