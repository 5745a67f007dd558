// Fixed-point RGB to Y, Cb, Cr. Weights are signed 16-bit values in units of 2^-15,
// one row per output plane, one weight per source byte (blue, green, red, fourth).
#include <atomic>
#include <cstdint>

#include "engine/frame_converter.h"
#include "engine/simd/kernels.h"

namespace pelmora {

namespace {

// Rows 1 to 7 by matrix code; index 0 is unused. The values are kept exactly as
// rounded (the code 5 luma weights add up to 32769).
constexpr std::int16_t yTable[8][4] = {
    {0, 0, 0, 0},           {2363, 23442, 6963, 0},  // 1: 0.0721 B + 0.7154 G + 0.2125 R
    {3736, 19235, 9798, 0},                          // 2: as code 5
    {3736, 19235, 9798, 0},                          // 3: as code 5
    {3604, 19333, 9830, 0},                          // 4: 0.11 B + 0.59 G + 0.30 R
    {3736, 19235, 9798, 0},                          // 5: 0.114 B + 0.587 G + 0.299 R
    {3736, 19235, 9798, 0},                          // 6: as code 5
    {2851, 22970, 6947, 0},                          // 7: 0.087 B + 0.701 G + 0.212 R
};
constexpr std::int16_t cbTable[8][4] = {
    {0, 0, 0, 0},
    {16384, -12648, -3768, 0},
    {16384, -10846, -5538, 0},
    {16384, -10846, -5538, 0},
    {16384, -10846, -5538, 0},
    {16384, -10846, -5538, 0},
    {16384, -10846, -5538, 0},
    {16384, -12583, -3801, 0},
};
constexpr std::int16_t crTable[8][4] = {
    {0, 0, 0, 0},
    {-1507, -14877, 16384, 0},
    {-2654, -13730, 16384, 0},
    {-2654, -13730, 16384, 0},
    {-2589, -13795, 16384, 0},
    {-2654, -13730, 16384, 0},
    {-2654, -13730, 16384, 0},
    {-1802, -14582, 16384, 0},
};

// The rows of each code as one constant triple, so that the selection is one pointer
// and a reader always sees the three rows of one code.
constexpr simd::MatrixRows RowsOf(int code) { return {yTable[code], cbTable[code], crTable[code]}; }
constexpr simd::MatrixRows kRowsByCode[8] = {RowsOf(0), RowsOf(1), RowsOf(2), RowsOf(3),
                                             RowsOf(4), RowsOf(5), RowsOf(6), RowsOf(7)};

// BT.2020 non-constant luminance, beside the table: Kr = 0.2627 and Kb = 0.0593 give the
// luma weights Kb, 1 - Kr - Kb and Kr, and the chroma weights 1/2 and -K / (2 (1 - Kb))
// or -K / (2 (1 - Kr)); each is scaled by 2^15 and rounded to the nearest integer (no
// value lies near a half). Every row adds up exactly: 32768 for luma, 0 for Cb and Cr.
constexpr std::int16_t kBt2020Y[4] = {1943, 22217, 8608, 0};
constexpr std::int16_t kBt2020Cb[4] = {16384, -11809, -4575, 0};
constexpr std::int16_t kBt2020Cr[4] = {-1318, -15066, 16384, 0};
constexpr simd::MatrixRows kBt2020Rows = {kBt2020Y, kBt2020Cb, kBt2020Cr};

// The rows in use, shared by every converter of the process: those of the converters'
// matrix code from the start, set before any code runs, so that constructing a converter
// writes nothing and converters may be made on any thread. SelectMatrix replaces them.
constinit std::atomic<const simd::MatrixRows*> selectedRows{&kRowsByCode[kMatrixCode]};

// 219/256 and 224/256 scale a full-range sum to the nominal excursions; the offsets
// are 16.5 and 128.5 in units of 2^-15 (offset plus one half for rounding).
constexpr std::uint32_t kLumaScale = 219;
constexpr std::int32_t kChromaScale = 224;
constexpr std::uint32_t kLumaOffset = 0x84000;
constexpr std::int32_t kChromaOffset = 0x404000;

inline std::int32_t WeightedSum(const std::uint8_t* pixel, const std::int16_t* row) {
  return pixel[0] * row[0] + pixel[1] * row[1] + pixel[2] * row[2] + pixel[3] * row[3];
}

inline std::uint8_t LumaSample(std::int32_t sum) {
  const std::uint32_t t = static_cast<std::uint32_t>(sum) * kLumaScale;
  return static_cast<std::uint8_t>(((t >> 8) + kLumaOffset) >> 15);
}

inline std::uint8_t ChromaSample(std::int32_t sum) {
  const std::int32_t t = (sum * kChromaScale) >> 8;  // arithmetic: rounds toward -infinity
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(t + kChromaOffset) >> 15);
}

}  // namespace

void FrameConverter::SelectMatrix(std::int32_t code) {
  // Codes without rows of their own (0, 8 and above, negative) use code 3's rows.
  if (code < 1 || code > 7) code = 3;
  selectedRows.store(&kRowsByCode[code], std::memory_order_relaxed);
}

void FrameConverter::SelectBt2020Matrix() {
  selectedRows.store(&kBt2020Rows, std::memory_order_relaxed);
}

namespace simd {

void RgbToYuvRow_C(const std::uint8_t* source, std::uint8_t* yOut, std::uint8_t* cbOut,
                   std::uint8_t* crOut, std::int32_t width, const std::int16_t* yWeights,
                   const std::int16_t* cbWeights, const std::int16_t* crWeights) {
  for (std::int32_t x = 0; x < 2 * (width / 2); ++x) {
    const std::uint8_t* pixel = source + 4 * x;
    yOut[x] = LumaSample(WeightedSum(pixel, yWeights));
    cbOut[x] = ChromaSample(WeightedSum(pixel, cbWeights));
    crOut[x] = ChromaSample(WeightedSum(pixel, crWeights));
  }
}

const MatrixRows& SelectedMatrixRows() { return *selectedRows.load(std::memory_order_relaxed); }

}  // namespace simd

void FrameConverter::RgbToYuvFast(const std::uint8_t* source, std::uint8_t* yOut,
                                  std::uint8_t* cbOut, std::uint8_t* crOut,
                                  std::int32_t sourceStride, std::int32_t destStride,
                                  std::int32_t width, std::int32_t height) {
  const std::int32_t pairs = width / 2;
  if (pairs < 1 || height < 1) return;
  const simd::RgbToYuvRowFn convertRow = simd::ActiveKernels().rgbToYuvRow;
  const simd::MatrixRows& rows = simd::SelectedMatrixRows();
  for (std::int32_t r = 0; r < height; ++r) {
    const std::uint8_t* s = source - static_cast<std::ptrdiff_t>(r) * sourceStride;
    const std::ptrdiff_t out = static_cast<std::ptrdiff_t>(r) * destStride;
    convertRow(s, yOut + out, cbOut + out, crOut + out, width, rows.y, rows.cb, rows.cr);
  }
}

}  // namespace pelmora
