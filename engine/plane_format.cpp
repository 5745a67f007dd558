// Chroma plane halving with the 12-tap decimation, and exact depth shifts.
#include "engine/plane_format.h"

#include <algorithm>

#include "engine/clip_table.h"
#include "engine/plane_rows.h"
#include "engine/simd/kernels.h"

namespace pelmora {

namespace {

constexpr int kTapCount = 12;
constexpr int kFirstOffset = -5;  // output k reads inputs 2k - 5 .. 2k + 6
constexpr int kRounding = 256;
// A shift by 9 divides by 512 and kRounding is half of that, so the pair rounds to the nearest
// value.
constexpr int kShift = 9;

// Needs n of at least 1. With n = 5, position -1 becomes 0 and position 10 becomes 4.
inline std::int32_t ClampIndex(std::int32_t i, std::int32_t n) {
  return i < 0 ? 0 : i > n - 1 ? n - 1 : i;
}

// Negative taps can push a sum out of range at either end: for maxValue 255, a sum of -300 gives
// (-300 + 256) >> 9 = -1 and is stored as 0, while 131000 gives 256 and is stored as 255.
inline std::int32_t Clamp(std::int32_t sum, std::int32_t maxValue) {
  const std::int32_t index = (sum + kRounding) >> kShift;
  return index < 0 ? 0 : index > maxValue ? maxValue : index;
}

// One line of n samples into (n + 1) / 2, every tap's position clamped into the line.
template <class Sample>
void DecimateLine(const Sample* s, std::int32_t n, Sample* out, std::int32_t maxValue) {
  const std::int32_t outputs = (n + 1) / 2;
  // For n = 5 there are 3 outputs, and k = 2 reads positions -1 .. 10, of which 5 .. 10 all fall
  // on sample 4. The output must not overlap the input, because output 1 still reads sample 0
  // after output 0 has been written.
  for (std::int32_t k = 0; k < outputs; ++k) {
    std::int32_t sum = 0;
    for (int t = 0; t < kTapCount; ++t)
      sum += simd::kDecimationTaps[t] * s[ClampIndex(2 * k + kFirstOffset + t, n)];
    out[k] = static_cast<Sample>(Clamp(sum, maxValue));
  }
}

// One output row from twelve input rows.
template <class Sample>
void DecimateColumns(const Sample* const* rows, Sample* out, std::int32_t columns,
                     std::int32_t maxValue) {
  // No position is clamped here: InputRows has already turned positions outside the plane into
  // pointers to its first or last row.
  for (std::int32_t x = 0; x < columns; ++x) {
    std::int32_t sum = 0;
    for (int t = 0; t < kTapCount; ++t) sum += simd::kDecimationTaps[t] * rows[t][x];
    out[x] = static_cast<Sample>(Clamp(sum, maxValue));
  }
}

// The rows of output row m, the ends repeated.
template <class Sample>
void InputRows(const Sample* source, std::ptrdiff_t stride, std::int32_t height, std::int32_t m,
               const Sample** rows) {
  // Only pointers are gathered, so repeated rows cost no copy. For m = 0 the first six entries all
  // point at row 0, and a plane of height 1 gives twelve equal pointers.
  for (int t = 0; t < kTapCount; ++t)
    rows[t] = RowAt(source, stride, ClampIndex(2 * m + kFirstOffset + t, height));
}

struct ByteClipTable {
  std::uint8_t block[kClipTableBytes];
  ByteClipTable() { FillClipTable(block); }
  // The pointer is shifted so that a signed index can be used directly: index kClipTableLowest
  // lands on block[0].
  const std::uint8_t* zero() const { return block - kClipTableLowest; }
};

const std::uint8_t* Clip() {
  // Built on the first call and shared afterwards by both byte halvings; C++ makes this
  // initialisation happen once even with several threads.
  static const ByteClipTable table;
  return table.zero();
}

template <class From, class To>
void Shift(const From* source, std::int32_t count, int fromBits, To* destination, int toBits) {
  // Equal depths must take this branch: up is then 0 and the samples are copied, whereas below
  // down - 1 would be a shift by -1.
  if (toBits >= fromBits) {
    const int up = toBits - fromBits;
    for (std::int32_t i = 0; i < count; ++i) destination[i] = static_cast<To>(source[i] << up);
    return;
  }
  const int down = fromBits - toBits;
  const std::uint32_t half = 1u << (down - 1);
  // Rounding up can pass the top of the new range. From 12 to 8 bits, half is 8: 2055 gives 128,
  // 2056 gives 129, and 4095 gives 4103 >> 4 = 256, which is cut to 255.
  const std::uint32_t top = (1u << toBits) - 1;
  for (std::int32_t i = 0; i < count; ++i)
    destination[i] = static_cast<To>(std::min<std::uint32_t>((source[i] + half) >> down, top));
}

}  // namespace

void HalveWidth(const std::uint8_t* source, std::ptrdiff_t sourceStride, std::int32_t width,
                std::int32_t height, std::uint8_t* destination, std::ptrdiff_t destinationStride) {
  const simd::DecimateRowFn decimateRow = simd::ActiveKernels().decimateRow;
  for (std::int32_t y = 0; y < height; ++y) {
    // The kernel is given even widths only; an odd width takes the scalar line, which clamps each
    // tap position by itself.
    if (width % 2 == 0)
      decimateRow(RowAt(source, sourceStride, y), RowAt(destination, destinationStride, y), width,
                  Clip());
    else
      DecimateLine(RowAt(source, sourceStride, y), width, RowAt(destination, destinationStride, y),
                   255);
  }
}

void HalveWidth(const std::uint16_t* source, std::ptrdiff_t sourceStride, std::int32_t width,
                std::int32_t height, std::uint16_t* destination, std::ptrdiff_t destinationStride,
                std::int32_t maxValue) {
  // Word samples use the scalar line for even and odd widths alike, with maxValue setting the
  // clamp, such as 1023 for 10 bits.
  for (std::int32_t y = 0; y < height; ++y)
    DecimateLine(RowAt(source, sourceStride, y), width, RowAt(destination, destinationStride, y),
                 maxValue);
}

void HalveHeight(const std::uint8_t* source, std::ptrdiff_t sourceStride, std::int32_t width,
                 std::int32_t height, std::uint8_t* destination, std::ptrdiff_t destinationStride) {
  const simd::DecimateColumnsFn decimateColumns = simd::ActiveKernels().decimateColumns;
  // An odd height needs no separate path as an odd width does, since the kernel gets twelve valid
  // row pointers whatever the height. The width stays as it is.
  for (std::int32_t m = 0; m < (height + 1) / 2; ++m) {
    const std::uint8_t* rows[kTapCount];
    InputRows(source, sourceStride, height, m, rows);
    decimateColumns(rows, RowAt(destination, destinationStride, m), width, Clip());
  }
}

void HalveHeight(const std::uint16_t* source, std::ptrdiff_t sourceStride, std::int32_t width,
                 std::int32_t height, std::uint16_t* destination, std::ptrdiff_t destinationStride,
                 std::int32_t maxValue) {
  for (std::int32_t m = 0; m < (height + 1) / 2; ++m) {
    const std::uint16_t* rows[kTapCount];
    InputRows(source, sourceStride, height, m, rows);
    DecimateColumns(rows, RowAt(destination, destinationStride, m), width, maxValue);
  }
}

void ChangeDepth(const std::uint8_t* source, std::int32_t count, int fromBits,
                 std::uint16_t* destination, int toBits) {
  Shift(source, count, fromBits, destination, toBits);
}

void ChangeDepth(const std::uint16_t* source, std::int32_t count, int fromBits,
                 std::uint8_t* destination, int toBits) {
  Shift(source, count, fromBits, destination, toBits);
}

void ChangeDepth(const std::uint16_t* source, std::int32_t count, int fromBits,
                 std::uint16_t* destination, int toBits) {
  // Source and destination may be the same array here, as sample i is read before it is written
  // and is not read again.
  Shift(source, count, fromBits, destination, toBits);
}

}  // namespace pelmora
