// YuvPlanes: the converter's three output planes, 0 Y, 1 Cb, 2 Cr. One byte per
// sample, top row first, each row exactly as long as the plane is wide.
#pragma once

#include <cstdint>

#include "engine/memory_block.h"

namespace pelmora {

struct YuvPlanes {
  MemoryBlock blocks[3];

  std::uint8_t* operator[](int index) const { return blocks[index].data(); }
};

}  // namespace pelmora
