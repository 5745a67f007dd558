/*
 * Takes blocks from calloc or malloc into a MemoryBlock that owns and frees them, after asking one
 * shared hook; a true answer or a failed call gives an empty block.
 */
#include "engine/memory_block.h"

#include <cstdlib>
#include <utility>

namespace pelmora {

namespace {
AllocationFailureHook& FailureHook() {
  static AllocationFailureHook hook;
  return hook;
}
}  // namespace

void SetAllocationFailureHook(AllocationFailureHook hook) { FailureHook() = std::move(hook); }

void MemoryBlock::Free::operator()(std::uint8_t* bytes) const { std::free(bytes); }

MemoryBlock MemoryBlock::Allocate(std::size_t bytes) {
  MemoryBlock block;
  if (FailureHook() && FailureHook()(bytes)) return block;
  // calloc gives zero-filled memory; large blocks come straight from zeroed pages.
  auto* memory = static_cast<std::uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
  if (memory == nullptr) return block;
  block.bytes_.reset(memory);
  block.size_ = bytes;
  return block;
}

MemoryBlock MemoryBlock::AllocateUncleared(std::size_t bytes) {
  MemoryBlock block;
  if (FailureHook() && FailureHook()(bytes)) return block;
  // Zero bytes still asks for one, so a successful request tests true although size() is 0.
  auto* memory = static_cast<std::uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (memory == nullptr) return block;
  block.bytes_.reset(memory);
  block.size_ = bytes;
  return block;
}

}  // namespace pelmora
