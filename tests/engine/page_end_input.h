// Input bytes that end exactly where an inaccessible page begins: a kernel that reads
// past its input faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace pelmora::testing {

class PageEndInput {
 public:
  explicit PageEndInput(std::size_t size) : size_(size) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    mapped_ = (size + page - 1) / page * page + page;
    base_ = static_cast<std::uint8_t*>(
        mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + mapped_ - page, page, PROT_NONE);
    data_ = base_ + mapped_ - page - size;
  }
  ~PageEndInput() { munmap(base_, mapped_); }
  PageEndInput(const PageEndInput&) = delete;
  PageEndInput& operator=(const PageEndInput&) = delete;
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* base_;
  std::uint8_t* data_;
  std::size_t mapped_;
  std::size_t size_;
};

}  // namespace pelmora::testing
