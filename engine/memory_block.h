// Owned, zero-filled memory blocks whose address stays fixed while they are held.
// They stand in for the platform's movable global memory and for the heap blocks of
// planes, scratch planes and row buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace pelmora {

class MemoryBlock {
 public:
  MemoryBlock() = default;

  // A zero-filled block of `bytes` bytes, or an empty block when it cannot be had.
  static MemoryBlock Allocate(std::size_t bytes);
  // The same without the zero fill, for a block whose every byte is written before it
  // is read (or that is never read); the failure hook is asked just the same.
  static MemoryBlock AllocateUncleared(std::size_t bytes);

  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return bytes_ != nullptr; }
  void Release() {
    bytes_.reset();
    size_ = 0;
  }

 private:
  struct Free {
    void operator()(std::uint8_t* bytes) const;
  };
  std::unique_ptr<std::uint8_t[], Free> bytes_;
  std::size_t size_ = 0;
};

// Tests make allocations fail through this hook: it is asked before every
// MemoryBlock::Allocate, and a true answer makes that allocation fail. An empty
// function (the default) lets every allocation through.
using AllocationFailureHook = std::function<bool(std::size_t bytes)>;
void SetAllocationFailureHook(AllocationFailureHook hook);

}  // namespace pelmora
