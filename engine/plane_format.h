// Changes of a plane's sampling and of its samples' depth.
//
// Halving a chroma plane's width or height (4:4:4 to 4:2:2, 4:2:2 to 4:2:0) is the
// converter's 12-tap half-phase decimation (simd::kDecimationTaps) applied to every row
// or column: a line of n samples gives (n + 1) / 2 outputs, output k centred between
// inputs 2k and 2k + 1; positions before the line's start repeat its first sample and
// positions past its end its last (for an odd n the last output reads the last sample
// and its repeats); the sum plus 256 is shifted right by 9 and clamped to 0 .. maxValue.
// For bytes and an even n this is exactly DecimateHorizontal / DecimateVertical.
//
// Depth changes are exact shifts: to more bits, v << (to - from), which keeps the
// nominal levels (8-bit 16 and 235 become 10-bit 64 and 940); to fewer bits,
// (v + 2^(from - to - 1)) >> (from - to), the nearest value with halves rounded up,
// clamped to the top of the new range (10-bit 1023 gives 8-bit 255).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora {

// Strides in bytes. The destination holds (width + 1) / 2 samples a row (HalveWidth) or
// (height + 1) / 2 rows (HalveHeight).
void HalveWidth(const std::uint8_t* source, std::ptrdiff_t sourceStride, std::int32_t width,
                std::int32_t height, std::uint8_t* destination, std::ptrdiff_t destinationStride);
void HalveWidth(const std::uint16_t* source, std::ptrdiff_t sourceStride, std::int32_t width,
                std::int32_t height, std::uint16_t* destination, std::ptrdiff_t destinationStride,
                std::int32_t maxValue);
void HalveHeight(const std::uint8_t* source, std::ptrdiff_t sourceStride, std::int32_t width,
                 std::int32_t height, std::uint8_t* destination, std::ptrdiff_t destinationStride);
void HalveHeight(const std::uint16_t* source, std::ptrdiff_t sourceStride, std::int32_t width,
                 std::int32_t height, std::uint16_t* destination, std::ptrdiff_t destinationStride,
                 std::int32_t maxValue);

// `count` samples of fromBits bits (8 to 16) as samples of toBits bits.
void ChangeDepth(const std::uint8_t* source, std::int32_t count, int fromBits,
                 std::uint16_t* destination, int toBits);
void ChangeDepth(const std::uint16_t* source, std::int32_t count, int fromBits,
                 std::uint8_t* destination, int toBits);
void ChangeDepth(const std::uint16_t* source, std::int32_t count, int fromBits,
                 std::uint16_t* destination, int toBits);

}  // namespace pelmora
