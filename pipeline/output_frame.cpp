/*
 * Packs a converter's planes into one buffer, Y, Cb, Cr back to back without row padding.
 * PackOutputFrame picks the chroma planes for the sampling, has Holds check all three before the
 * first copy, so that false leaves `out` untouched, and then chains the copies through the end
 * pointer each returns. The buffer's size is not passed in: the caller must provide room for the
 * whole frame.
 */
#include "pipeline/output_frame.h"

#include <cstring>

namespace pelmora {

namespace {

// A plane of the converter: its block, the bytes from one row to the next and its rows.
struct SourcePlane {
  // Borrowed from the converter, which must outlive this view.
  const MemoryBlock* block;
  std::size_t stride;
  std::size_t rows;
};

// Whether `plane` holds `rows` rows of `width` samples.
bool Holds(const SourcePlane& plane, std::size_t width, std::size_t rows) {
  // A plane larger than asked for passes too; the copies then take its top left part.
  return *plane.block && width <= plane.stride && rows <= plane.rows &&
         plane.block->size() >= plane.stride * plane.rows;
}

// `bytes` samples of `plane` into `out`, as rows of `width` samples.
std::uint8_t* CopyBytes(const SourcePlane& plane, std::size_t width, std::size_t bytes,
                        std::uint8_t* out) {
  const std::uint8_t* source = plane.block->data();
  for (std::size_t row = 0; bytes > 0; ++row) {
    // The last row may be partial: 7 bytes in rows of 3 are copied as 3, 3 and 1.
    const std::size_t length = bytes < width ? bytes : width;
    std::memcpy(out, source + row * plane.stride, length);
    out += length;
    bytes -= length;
  }
  return out;
}

// Rows of `width` samples from `plane` into `out`, widened to `depth` bits.
std::uint8_t* CopyPlane(const SourcePlane& plane, std::uint32_t width, std::uint32_t height,
                        int depth, std::uint8_t* out) {
  if (depth == 8) return CopyBytes(plane, width, std::size_t{width} * height, out);
  const std::uint8_t* source = plane.block->data();
  const int shift = depth - 8;
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* samples = source + row * plane.stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      // Widening is a plain shift, low byte first: 200 at depth 10 becomes 800, stored as 0x20
      // 0x03, and 255 becomes 1020, not 1023.
      const unsigned value = static_cast<unsigned>(samples[x]) << shift;
      *out++ = static_cast<std::uint8_t>(value & 0xFF);
      *out++ = static_cast<std::uint8_t>(value >> 8);
    }
  }
  return out;
}

}  // namespace

bool PackOutputFrame(const FrameConverter& converter, std::uint32_t width, std::uint32_t height,
                     const OutputShape& shape, std::uint8_t* out) {
  const auto lumaWidth = static_cast<std::size_t>(converter.lumaWidth);
  const auto lumaHeight = static_cast<std::size_t>(converter.lumaHeight);
  SourcePlane planes[3] = {{&converter.planes.blocks[0], lumaWidth, lumaHeight}};
  if (shape.chroma == ChromaFormat::k420) {
    // Halving rounds down here while the output's chroma width rounds up, so an output 5 wide
    // needs 3 chroma samples a row and a converter luma width of at least 6.
    planes[1] = {&converter.planes.blocks[1], lumaWidth / 2, lumaHeight / 2};
    planes[2] = {&converter.planes.blocks[2], lumaWidth / 2, lumaHeight / 2};
  } else if (shape.chroma == ChromaFormat::k422) {
    planes[1] = {&converter.u422, lumaWidth / 2, lumaHeight};
    planes[2] = {&converter.v422, lumaWidth / 2, lumaHeight};
  } else {
    planes[1] = {&converter.u444, lumaWidth, lumaHeight};
    planes[2] = {&converter.v444, lumaWidth, lumaHeight};
  }
  if (shape.route == OutputRoute::kRgb && shape.chroma == ChromaFormat::k420 && shape.depth == 8) {
    const std::size_t luma = std::size_t{width} * height;
    const std::size_t chromaWidth = (width + 1) / 2;
    // On this path a chroma plane is a quarter of the luma bytes, rounded down, and its rows round
    // up to cover a partial last one. For 7 x 3, luma is 21 bytes and each chroma plane 5, in rows
    // of 4: two rows, the second holding 1 byte. Even sizes give the same bytes as
    // OutputPlaneLayout.
    const std::size_t chromaRows = (luma / 4 + chromaWidth - 1) / chromaWidth;
    if (!Holds(planes[0], width, height)) return false;
    for (int p = 1; p < 3; ++p) {
      if (!Holds(planes[p], chromaWidth, chromaRows)) return false;
    }
    out = CopyBytes(planes[0], width, luma, out);
    out = CopyBytes(planes[1], chromaWidth, luma / 4, out);
    CopyBytes(planes[2], chromaWidth, luma / 4, out);
    return true;
  }
  const PlaneLayout layout = OutputPlaneLayout(width, height, shape.chroma, shape.depth);
  for (int p = 0; p < 3; ++p) {
    // Checked in a loop of its own, so a chroma plane that is too small is found before luma is
    // copied.
    if (!Holds(planes[p], layout.width[p], layout.height[p])) return false;
  }
  for (int p = 0; p < 3; ++p)
    out = CopyPlane(planes[p], layout.width[p], layout.height[p], shape.depth, out);
  return true;
}

}  // namespace pelmora
