// 4:4:4 to 4:2:0: margin filling and the two half-phase 12-tap decimations.
#include <cstring>

#include "engine/frame_converter.h"
#include "engine/simd/kernels.h"

namespace pelmora {

namespace {

// simd::kDecimationTaps weighs the input offsets -5 .. +6 around input 2k of output k.
constexpr int kTapCount = 12;
constexpr int kFirstOffset = -5;
constexpr int kRounding = 256;
constexpr int kShift = 9;

inline int ClampIndex(int i, int n) { return i < 0 ? 0 : i > n - 1 ? n - 1 : i; }

}  // namespace

namespace simd {

void ExtendRow_C(std::uint8_t* row, std::int32_t pictureWidth, std::int32_t alignedWidth) {
  std::memset(row + pictureWidth, row[pictureWidth - 1], alignedWidth - pictureWidth);
}

// Decimates one line of n adjacent samples into n / 2 outputs, each centred between
// inputs 2k and 2k + 1; the result is rounded and clamped through the clip table.
void DecimateRow_C(const std::uint8_t* s, std::uint8_t* out, std::int32_t n,
                   const std::uint8_t* clip) {
  const int outputs = n / 2;
  for (int k = 0; k < outputs; ++k) {
    int sum = 0;
    const int first = 2 * k + kFirstOffset;
    if (k < 3 || k >= outputs - 3) {
      // The ends repeat the first and the last sample.
      for (int t = 0; t < kTapCount; ++t)
        sum += simd::kDecimationTaps[t] * s[ClampIndex(first + t, n)];
    } else {
      for (int t = 0; t < kTapCount; ++t) sum += simd::kDecimationTaps[t] * s[first + t];
    }
    out[k] = clip[(sum + kRounding) >> kShift];
  }
}

// One output row of the vertical decimation from its twelve input rows.
void DecimateColumns_C(const std::uint8_t* const* rows, std::uint8_t* out, std::int32_t columns,
                       const std::uint8_t* clip) {
  for (int x = 0; x < columns; ++x) {
    int sum = 0;
    for (int t = 0; t < kTapCount; ++t) sum += simd::kDecimationTaps[t] * rows[t][x];
    out[x] = clip[(sum + kRounding) >> kShift];
  }
}

}  // namespace simd

void FrameConverter::ExtendEdges(std::uint8_t* plane, std::int32_t pictureWidth,
                                 std::int32_t pictureHeight, std::int32_t alignedWidth,
                                 std::int32_t alignedHeight) {
  if (pictureWidth < 1 || pictureHeight < 1) return;
  const simd::ExtendRowFn extendRow = simd::ActiveKernels().extendRow;
  if (pictureWidth < alignedWidth) {
    for (std::int32_t row = 0; row < pictureHeight; ++row)
      extendRow(plane + static_cast<std::ptrdiff_t>(row) * alignedWidth, pictureWidth,
                alignedWidth);
  }
  for (std::int32_t row = pictureHeight; row < alignedHeight; ++row) {
    std::uint8_t* line = plane + static_cast<std::ptrdiff_t>(row) * alignedWidth;
    std::memcpy(line, line - alignedWidth, alignedWidth);
  }
}

void FrameConverter::DecimateHorizontal(const std::uint8_t* source, std::uint8_t* destination) {
  const int n = lumaWidth;
  const int half = lumaWidth / 2;
  const simd::DecimateRowFn decimateRow = simd::ActiveKernels().decimateRow;
  for (int row = 0; row < lumaHeight; ++row)
    decimateRow(source + static_cast<std::ptrdiff_t>(row) * n,
                destination + static_cast<std::ptrdiff_t>(row) * half, n, clipTable);
}

void FrameConverter::DecimateVertical(const std::uint8_t* source, std::uint8_t* destination) {
  // Every column is filtered down its rows; the work runs a whole output row at a
  // time, with the twelve input rows (ends repeated) chosen once per output row.
  const int n = lumaHeight;
  const int columns = lumaWidth / 2;
  const simd::DecimateColumnsFn decimateColumns = simd::ActiveKernels().decimateColumns;
  for (int m = 0; m < n / 2; ++m) {
    const std::uint8_t* rows[kTapCount];
    for (int t = 0; t < kTapCount; ++t)
      rows[t] =
          source + static_cast<std::ptrdiff_t>(ClampIndex(2 * m + kFirstOffset + t, n)) * columns;
    decimateColumns(rows, destination + static_cast<std::ptrdiff_t>(m) * columns, columns,
                    clipTable);
  }
}

}  // namespace pelmora
