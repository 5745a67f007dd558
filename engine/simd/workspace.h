// Per-converter memory of the fast paths: the scaling plans of the sizes in use and the
// row buffers of a band. It is never part of what a caller sees; when memory for it is
// short the engine runs the reference loops instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/simd/scale_plan.h"

namespace pelmora::simd {

class ScaleWorkspace {
 public:
  ScaleWorkspace();
  ~ScaleWorkspace();
  ScaleWorkspace(const ScaleWorkspace&) = delete;
  ScaleWorkspace& operator=(const ScaleWorkspace&) = delete;

  // The plan of a size pair for samples up to sampleMax (bytes unless said otherwise),
  // rebuilt only when the pair or the bound changes. When its tables cannot be allocated
  // the plan comes without them (simd false).
  const HorizontalPlan& Horizontal(std::int32_t sourceWidth, std::int32_t destinationWidth,
                                   std::uint32_t sampleMax = 255);
  const VerticalPlan& Vertical(std::int32_t sourceHeight, std::int32_t targetHeight,
                               std::uint32_t sampleMax = 255);

  // Buffers kept between frames, 64-byte aligned, zero-filled when (re)allocated and
  // otherwise holding what was last written; null when they cannot be had.
  enum Buffer { kImportRows, kResampledRows, kBufferCount };
  std::uint8_t* Get(Buffer buffer, std::size_t bytes);

 private:
  struct Free {
    void operator()(void* memory) const;
  };
  struct Storage {
    std::unique_ptr<std::uint8_t[], Free> bytes;
    std::size_t size = 0;
  };

  HorizontalPlan horizontal_;
  std::unique_ptr<ReduceStep[]> horizontalReduce_;
  std::unique_ptr<EnlargeStep[]> horizontalEnlarge_;
  bool horizontalBuilt_ = false;

  VerticalPlan vertical_;
  std::unique_ptr<ReduceStep[]> verticalReduce_;
  std::unique_ptr<Divider16[]> verticalEnlarge_;
  bool verticalBuilt_ = false;

  Storage buffers_[kBufferCount];
};

// Tests make the workspace's buffers and plan tables fail through this hook, as
// SetAllocationFailureHook does for memory blocks: a true answer fails that allocation.
using WorkspaceFailureHook = std::function<bool(std::size_t bytes)>;
void SetWorkspaceFailureHook(WorkspaceFailureHook hook);

}  // namespace pelmora::simd
