// Internal interfaces of the scaler (engine/image_scaling.cpp): where its source rows
// come from, and who is told of each finished target row.
#pragma once

#include <cstdint>

namespace pelmora {

// Rows of the picture to scale, row 0 at the bottom: 4-byte pixels (blue, green, red,
// fourth), or the 3-byte pixels of a 24-bit frame's stored rows.
class ScalerRowSource {
 public:
  virtual ~ScalerRowSource() = default;
  virtual int BytesPerPixel() const { return 4; }
  // Points rows[r] at picture row first + r for r < count (count <= 8). The rows stay
  // valid until the next call.
  virtual void Fetch(std::int32_t first, std::int32_t count, const std::uint8_t** rows) = 0;
};

// Told of every target row once it holds its final bytes, in the order the rows are
// written (row 0 at the bottom first).
class ScaledRowSink {
 public:
  virtual ~ScaledRowSink() = default;
  virtual void TargetRowDone(std::int32_t row) = 0;
};

}  // namespace pelmora
