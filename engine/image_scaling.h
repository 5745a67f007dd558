// Internal interfaces of the scaler (engine/image_scaling.cpp): where its source rows
// come from, and who is told of each finished target row.
#pragma once

#include <cstddef>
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
  // A hint that rows first .. first + count - 1 come next: asks for their first bytes.
  virtual void Prefetch(std::int32_t /*first*/, std::int32_t /*count*/) {}
};

// Asks the cache for the first `bytes` bytes of a row (a hint, never a fault).
inline void PrefetchRowStart(const std::uint8_t* row, std::size_t bytes) {
  for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(row + offset);
}

// Told of every target row once it holds its final bytes, in the order the rows are
// written (row 0 at the bottom first). Prepare runs once the target and the scaler's
// scratch rows exist, before the first row; when it fails the sink hears of no row.
class ScaledRowSink {
 public:
  virtual ~ScaledRowSink() = default;
  virtual bool Prepare() { return true; }
  virtual void TargetRowDone(std::int32_t row) = 0;
};

}  // namespace pelmora
