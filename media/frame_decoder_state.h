// What both frame decoders behind a PGETFRAME (the AVI one and the one of the other
// containers) keep beside their decoding: the counters, whether the last fetch failed for
// want of memory, and the flag that cancels a fetch.
#pragma once

#include <atomic>

#include "avi/avifile.h"

namespace pelmora {

class FrameDecoderState {
 public:
  AviFrameDecoderCounters counters() const { return counters_; }
  // Whether the last fetch that gave no frame failed for want of memory.
  bool outOfMemory() const { return outOfMemory_; }

  // See SetFrameDecoderCancel.
  void SetCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }

 protected:
  AviFrameDecoderCounters counters_{};
  bool outOfMemory_ = false;
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace pelmora
