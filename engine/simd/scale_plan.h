// Precomputed weights of the scaler, in the form the SIMD kernels use.
//
// Every division of the scaler has the shape floor(x * a / b) with x bounded (a byte,
// or a sum of bytes) and a, b fixed for one position, one row or one whole pass. Both
// a and b are multiples of gcd(source size, target size), so the plans divide it out
// first: 640 -> 352 becomes 20 -> 11. The quotient is then formed in 16-bit lanes by a
// multiply-high, in one of two forms whose exactness is proved when the plan is made:
//
//   fast:      q = (x * m) >> (16 + shift), m = ceil(a * 2^(16+shift) / b). With
//              e = m * b - a * 2^(16+shift), the error x * e / (b * 2^(16+shift)) stays
//              below 1/b, the smallest distance of x * a / b to the next integer above it,
//              whenever xMax * e < 2^(16+shift); that is the condition checked.
//   corrected: q0 = (x * m) >> 16, m = floor(a * 2^16 / b), is q or q - 1 (x < 2^16);
//              r = x * a - q0 * b lies in [0, 2b), and is exact modulo 2^16 when
//              b <= 2^15, so q = q0 + (r >= b) needs only 16-bit low products.
//
// Sizes for which neither form exists (a ratio above 256, or a reduced divisor above
// 2^15) get no positional tables: the kernels then run the reference arithmetic.
//
// The structures are plain data: the kernels of every instruction set read them, and
// nothing here may be compiled with another instruction set than the library's own.
#pragma once

#include <cstdint>

namespace pelmora::simd {

enum DividerForm : std::uint8_t {
  kDivideZero,       // a == 0: the quotient is 0
  kDivideWhole,      // a == b: the quotient is x
  kDivideFast,       // (x * m) >> (16 + shift)
  kDivideCorrected,  // (x * m) >> 16, plus one where the remainder reaches b
  kDivideNone,       // no 16-bit form
};

// floor(x * a / b) for 0 <= x <= the bound the divider was made for. The 16-bit values
// are stored twice, in both halves of a 32-bit word, so that a kernel fetches them into
// every lane with one 32-bit broadcast.
struct Divider16 {
  std::uint32_t m;     // the multiplier of either form
  std::uint32_t a;     // corrected form: the numerator weight
  std::uint32_t b;     // corrected form: the divisor
  std::uint8_t form;   // DividerForm
  std::uint8_t shift;  // fast form: right shift after the high half
};

// The divider of floor(x * a / b) for 0 <= x <= xMax, 0 <= a <= b. With allowShift
// false the fast form uses shift 0 only, so that kernels may skip the shift.
Divider16 MakeDivider(std::uint64_t a, std::uint64_t b, std::uint64_t xMax, bool allowShift);

// The quotient as the kernels form it, in scalar code: tests and plan checks use it.
std::uint32_t ApplyDivider(const Divider16& divider, std::uint32_t x);

enum ScaleMode : std::uint8_t { kScaleCopy, kScaleEnlarge, kScaleReduce };

// Area reduction, one entry per source pixel (horizontal) or source row (vertical), in
// source order. Each source unit adds to the output being filled; the unit that
// completes it adds only its part `complete`, closes the output with `final` and
// carries the rest (`carry`) into the next one.
enum ReduceKind : std::uint8_t {
  kReduceAdd,    // the whole unit falls into the current output
  kReduceSplit,  // adds floor(S * w / d), closes the output, carries floor(S * rest / d)
  kReduceClose,  // adds the whole unit and closes the output exactly (nothing carried)
};

struct ReduceStep {
  Divider16 complete;
  Divider16 carry;
  std::uint8_t kind;  // ReduceKind
};

// Linear enlargement, one entry per output pixel: the output lies between source pixels
// `left` and `right` (right = min(left + 1, last)) at weight phase / destination size.
struct EnlargeStep {
  std::int32_t left;
  std::int32_t right;
  Divider16 weight;
};

// The horizontal plan of one (source width, destination width) pair.
struct HorizontalPlan {
  std::int32_t sourceWidth = 0;
  std::int32_t destinationWidth = 0;
  std::uint32_t sampleMax = 255;   // the dividers are exact for samples up to this
  std::uint8_t mode = kScaleCopy;  // ScaleMode
  // True when the tables below exist and every divider has a 16-bit form.
  bool simd = false;
  // Some positional divider needs the corrected form.
  bool correctedSteps = false;
  Divider16 final{};                          // reduction: floor(T * d / s)
  const ReduceStep* reduceSteps = nullptr;    // reduction: sourceWidth entries
  const EnlargeStep* enlargeSteps = nullptr;  // enlargement: destinationWidth entries
};

// The vertical plan of one (source height, target height) pair.
struct VerticalPlan {
  std::int32_t sourceHeight = 0;
  std::int32_t targetHeight = 0;
  std::uint32_t sampleMax = 255;
  std::uint8_t mode = kScaleCopy;
  bool simd = false;
  bool correctedSteps = false;
  Divider16 final{};
  const ReduceStep* reduceSteps = nullptr;    // reduction: sourceHeight entries
  const Divider16* enlargeWeights = nullptr;  // enlargement: targetHeight entries
};

// One row of the vertical step, as the driver hands it to a kernel: the reference values
// of the reference loop and, when the pass runs in 16-bit lanes, the matching dividers.
struct VerticalRow {
  std::int32_t sourceHeight;     // H
  std::int32_t targetHeight;     // H'
  std::int32_t phase;            // enlargement: the weight of the next row, in units of 1 / H'
  std::int32_t weight;           // reduction: the part of this row that completes the target row
  std::int32_t carry;            // reduction: the part carried into the next target row
  const VerticalPlan* plan;      // plan->simd decides the accumulator format of the pass
  const ReduceStep* step;        // reduction: this source row's step (null without tables)
  const Divider16* phaseWeight;  // enlargement: this target row's weight (null without tables)
};

}  // namespace pelmora::simd
