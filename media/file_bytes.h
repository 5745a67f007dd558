// A file opened for reading bytes at given places from any thread (pread): a stored
// picture read straight into the buffer it is used from, with no stream position to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pelmora {

class FileBytes {
 public:
  // Null when `path` cannot be opened or is no regular file.
  static std::unique_ptr<FileBytes> Open(const std::string& path);
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // The `bytes` bytes at `position` into `to`; false when the file does not hold them all.
  bool Read(std::int64_t position, void* to, std::size_t bytes) const;
  // The file's size when it was opened.
  std::int64_t size() const { return size_; }

 private:
  FileBytes(int descriptor, std::int64_t size) : descriptor_(descriptor), size_(size) {}
  const int descriptor_;
  const std::int64_t size_;
};

}  // namespace pelmora
