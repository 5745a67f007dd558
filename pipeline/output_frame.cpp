#include "pipeline/output_frame.h"

#include <cstring>
#include <new>

namespace pelmora {

namespace {

// A plane of the converter: its first byte and the bytes from one row to the next.
struct SourcePlane {
  const MemoryBlock* block;
  std::size_t stride;
};

// Rows of `width` samples from `plane` into `out`, widened to `depth` bits.
std::uint8_t* CopyPlane(const SourcePlane& plane, std::uint32_t width, std::uint32_t height,
                        int depth, std::uint8_t* out) {
  const std::uint8_t* source = plane.block->data();
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* samples = source + row * plane.stride;
    if (depth == 8) {
      std::memcpy(out, samples, width);
      out += width;
      continue;
    }
    const int shift = depth - 8;
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned value = static_cast<unsigned>(samples[x]) << shift;
      *out++ = static_cast<std::uint8_t>(value & 0xFF);
      *out++ = static_cast<std::uint8_t>(value >> 8);
    }
  }
  return out;
}

}  // namespace

bool OutputFramePacker::Pack(const FrameConverter& converter, const PlaneLayout& layout,
                             ChromaFormat chroma, int depth) {
  const auto lumaWidth = static_cast<std::size_t>(converter.lumaWidth);
  const auto lumaHeight = static_cast<std::size_t>(converter.lumaHeight);
  SourcePlane planes[3] = {{&converter.planes.blocks[0], lumaWidth}};
  std::size_t chromaRows = lumaHeight / 2;
  if (chroma == ChromaFormat::k420) {
    planes[1] = {&converter.planes.blocks[1], lumaWidth / 2};
    planes[2] = {&converter.planes.blocks[2], lumaWidth / 2};
  } else if (chroma == ChromaFormat::k422) {
    planes[1] = {&converter.u422, lumaWidth / 2};
    planes[2] = {&converter.v422, lumaWidth / 2};
    chromaRows = lumaHeight;
  } else {
    planes[1] = {&converter.u444, lumaWidth};
    planes[2] = {&converter.v444, lumaWidth};
    chromaRows = lumaHeight;
  }
  for (int p = 0; p < 3; ++p) {
    const std::size_t rows = p == 0 ? lumaHeight : chromaRows;
    const bool holds = *planes[p].block && layout.width[p] <= planes[p].stride &&
                       layout.height[p] <= rows &&
                       planes[p].block->size() >= planes[p].stride * rows;
    if (!holds) return false;
  }
  try {
    bytes_.resize(layout.frameBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::uint8_t* out = bytes_.data();
  for (int p = 0; p < 3; ++p)
    out = CopyPlane(planes[p], layout.width[p], layout.height[p], depth, out);
  return true;
}

}  // namespace pelmora
