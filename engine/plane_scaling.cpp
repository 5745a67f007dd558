// Plane scaling: the reference arithmetic for byte and word samples, and the loop that
// runs it (or the byte kernels of the active level) over a plane.
#include "engine/plane_scaling.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "engine/plane_rows.h"
#include "engine/simd/kernels.h"
#include "engine/simd/workspace.h"

namespace pelmora {

namespace {

// Division truncating toward zero, as the arithmetic is written: the plain operator for
// byte samples (32-bit sums), and for word samples (64-bit sums) one 128-bit multiply by
// a reciprocal made once per row: floor(n / d) = (n * m) >> (63 + l) with 2^l >= d and
// m = ceil(2^(63 + l) / d) is exact for every n below 2^63.
struct PlainDivision {
  // Must not be 0. In this arithmetic the products reach about 255 times the larger dimension, so
  // they fit 32 bits up to 8,421,504 samples.
  std::int32_t d;
  std::int32_t operator()(std::int32_t n) const { return n / d; }
};

class ReciprocalDivision {
 public:
  // Needs d of at least 1. For d = 5, bit_width(4) is 3, so the shift is 66 and m_ is 2^66 / 5
  // rounded up; for d = 1 the shift is 63 and m_ is 2^63. The 128-bit type is needed because 2^66
  // does not fit 64 bits.
  explicit ReciprocalDivision(std::int64_t d)
      : shift_(63 + std::bit_width(static_cast<std::uint64_t>(d - 1))),
        m_(static_cast<std::uint64_t>(((static_cast<unsigned __int128>(1) << shift_) + d - 1) /
                                      static_cast<unsigned __int128>(d))) {}
  std::int64_t operator()(std::int64_t n) const {
    // Dividing the magnitude and restoring the sign truncates toward zero: -7 / 2 gives -3, where
    // a shifted negative number would give -4. The word results thus follow the same rule as the
    // plain operator.
    return n >= 0 ? Floor(static_cast<std::uint64_t>(n)) : -Floor(static_cast<std::uint64_t>(-n));
  }

 private:
  std::int64_t Floor(std::uint64_t n) const {
    return static_cast<std::int64_t>((static_cast<unsigned __int128>(n) * m_) >> shift_);
  }
  // Must stay declared before m_: members are initialised in declaration order, and the
  // initialiser of m_ reads shift_.
  int shift_;
  std::uint64_t m_;
};

// The width of the sum type picks the divider: 32-bit sums for bytes get the plain operator,
// 64-bit sums for words the reciprocal.
template <class Wide>
using Division = std::conditional_t<sizeof(Wide) == 4, PlainDivision, ReciprocalDivision>;

// One row of sW samples resampled to dW, as ResampleRow does for one component.
template <class Sample, class Wide>
void ResamplePlaneRow(const Sample* source, Sample* destination, std::int32_t sW, std::int32_t dW) {
  const Division<Wide> byDW{dW};
  if (sW == dW) {
    std::memcpy(destination, source, sizeof(Sample) * static_cast<std::size_t>(sW));
    return;
  }
  if (dW > sW) {
    // Linear interpolation between S[k] and S[k + 1], stepped by a phase counter.
    Wide cur = source[0];
    // A single source sample serves as its own neighbour, so the whole row takes its value.
    Wide next = sW > 1 ? source[1] : source[0];
    Wide phase = 0;
    std::int32_t k = 0;
    for (std::int32_t i = 0; i < dW; ++i) {
      destination[i] = static_cast<Sample>(cur + byDW((next - cur) * phase));
      phase += sW;
      // One subtraction is enough because sW is below dW. Samples 10, 20 stretched to 4 give 10,
      // 15, 20, 20: the phase runs 0, 2, then wraps to 0 with k = 1.
      if (phase >= dW) {
        phase -= dW;
        ++k;
        cur = next;
        // Past the last sample next keeps its value and equals cur, so the remaining outputs
        // repeat the last sample and nothing beyond the row is read.
        if (k + 1 < sW) next = source[k + 1];
      }
    }
    return;
  }
  // Area average: each source sample is dW units wide, each output sample sW units.
  const Division<Wide> bySW{sW};
  // acc counts the units gathered for the current output and stays below sW between samples. As dW
  // is less than sW, one source sample completes at most one output; after sW samples acc is back
  // at 0 and exactly dW outputs have been written.
  Wide acc = 0;
  Wide sum = 0;
  std::int32_t o = 0;
  for (std::int32_t j = 0; j < sW; ++j) {
    const Wide s = source[j];
    acc += dW;
    if (acc < sW) {
      sum += s;
      continue;
    }
    acc -= sW;
    const Wide w = dW - acc;  // the part of S[j] that completes output o
    // Samples 10, 20, 30 reduced to 2 show the steps: 20 is split into 10 and 10, the first output
    // is (10 + 10) * 2 / 3 = 13 and the second (10 + 30) * 2 / 3 = 26. The inner and outer
    // divisions truncate separately, so merging them would change results.
    destination[o++] = static_cast<Sample>(bySW((sum + byDW(w * s)) * dW));
    sum = byDW(s * acc);  // the rest of S[j] carries into output o + 1
  }
}

// target = current + (next - current) * phase / H', truncated toward zero.
template <class Sample, class Wide>
void InterpolatePlaneRow(const Sample* current, const Sample* next, Sample* target,
                         std::int32_t width, Wide phase, Wide H2) {
  // The difference may be negative and its quotient still truncates toward zero: from 20 to 10 at
  // phase 1 of 3 the result is 20 - 3 = 17, not 16.
  const Division<Wide> byH2{H2};
  for (std::int32_t x = 0; x < width; ++x) {
    const Wide a = current[x];
    target[x] = static_cast<Sample>(a + byH2((next[x] - a) * phase));
  }
}

template <class Sample, class Wide>
void AccumulatePlaneRow(const Sample* source, Wide* acc, std::int32_t width) {
  // A row that lies wholly inside one target row counts with its full value; the scaling to the
  // target height waits for CompletePlaneRow.
  for (std::int32_t x = 0; x < width; ++x) acc[x] += source[x];
}

// A source row that completes a target row: adds its part w, writes the target row and
// carries the rest (accV).
template <class Sample, class Wide>
void CompletePlaneRow(const Sample* source, Wide* acc, Sample* target, std::int32_t width, Wide H,
                      Wide H2, Wide w, Wide accV) {
  const Division<Wide> byH{H}, byH2{H2};
  for (std::int32_t x = 0; x < width; ++x) {
    const Wide r = source[x];
    // The order matters: the closing part is added, the target sample is made from the full sum,
    // and only then is the sum replaced by the carry. w + accV equals H2, so the row is shared out
    // between the two target rows; with accV 0 the next one starts from zero.
    acc[x] += byH2(w * r);
    target[x] = static_cast<Sample>(byH(acc[x] * H2));
    acc[x] = byH2(r * accV);
  }
}

// The steps of the scaling loop for byte samples: the active level's kernels.
struct ByteSteps {
  using Sample = std::uint8_t;
  // Bytes per column of the accumulator, which must match the std::int32_t that the reference
  // functions cast it to.
  static constexpr std::size_t kAccumulatorBytes = 4;
  // Held by reference, so the kernel table has to outlive this object.
  const simd::Kernels& kernels;

  void Resample(const simd::HorizontalPlan& plan, const Sample* const* sources,
                Sample* const* destinations, std::int32_t rows, std::uint8_t* scratch) const {
    kernels.resamplePlaneBand(plan, sources, destinations, rows, scratch);
  }
  void Interpolate(const Sample* current, const Sample* next, Sample* target, std::int32_t width,
                   const simd::VerticalRow& row) const {
    kernels.interpolatePlaneRow(current, next, target, width, row);
  }
  void Accumulate(const Sample* source, void* acc, std::int32_t width,
                  const simd::VerticalRow& row) const {
    kernels.accumulatePlaneRow(source, acc, width, row);
  }
  void Complete(const Sample* source, void* acc, Sample* target, std::int32_t width,
                const simd::VerticalRow& row) const {
    kernels.completePlaneRow(source, acc, target, width, row);
  }
};

// The steps for word samples: the active level's word kernels.
struct WordSteps {
  using Sample = std::uint16_t;
  // Twice the byte size: a word sum multiplied by the target height can pass 32 bits, so the
  // reference functions use std::int64_t columns.
  static constexpr std::size_t kAccumulatorBytes = 8;
  const simd::Kernels& kernels;

  void Resample(const simd::HorizontalPlan& plan, const Sample* const* sources,
                Sample* const* destinations, std::int32_t rows, std::uint8_t* scratch) const {
    kernels.resampleWordBand(plan, sources, destinations, rows, scratch);
  }
  void Interpolate(const Sample* current, const Sample* next, Sample* target, std::int32_t width,
                   const simd::VerticalRow& row) const {
    kernels.interpolateWordRow(current, next, target, width, row);
  }
  void Accumulate(const Sample* source, void* acc, std::int32_t width,
                  const simd::VerticalRow& row) const {
    kernels.accumulateWordRow(source, acc, width, row);
  }
  void Complete(const Sample* source, void* acc, Sample* target, std::int32_t width,
                const simd::VerticalRow& row) const {
    kernels.completeWordRow(source, acc, target, width, row);
  }
};

constexpr std::size_t kAlignment = 64;
// Rounds up to a multiple of 64: 100 becomes 128 and 0 stays 0. The parts of the scratch block
// therefore begin at multiples of 64 from its start.
std::size_t Aligned(std::size_t bytes) {
  return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

// The scaling loop. Source rows are resampled to the target width a band at a time, each
// exactly once: straight into the target rows when the heights are equal, otherwise into
// a ring of two bands, which holds rows k and k + 1 of an enlargement wherever they fall.
// A horizontal copy reads the source rows in place.
template <class Steps>
bool ScalePlaneWith(const Steps& steps, simd::ScaleWorkspace& workspace,
                    const typename Steps::Sample* source, std::ptrdiff_t sourceStride,
                    std::int32_t W, std::int32_t H, typename Steps::Sample* target,
                    std::ptrdiff_t targetStride, std::int32_t W2, std::int32_t H2,
                    std::uint32_t sampleMax) {
  using Sample = typename Steps::Sample;
  constexpr std::int32_t kBand = simd::kMaxPlaneBandRows;
  // The divisions below and the reciprocal need dimensions of at least 1, so others are refused
  // before the target is touched.
  if (W < 1 || H < 1 || W2 < 1 || H2 < 1) return false;
  // Equal sizes need neither plans nor scratch memory. Rows are copied one by one because the two
  // strides may differ, and bytes between rows are left alone.
  if (W == W2 && H == H2) {
    for (std::int32_t i = 0; i < H; ++i)
      std::memcpy(RowAt(target, targetStride, i), RowAt(source, sourceStride, i),
                  sizeof(Sample) * static_cast<std::size_t>(W));
    return true;
  }
  const simd::HorizontalPlan& horizontal = workspace.Horizontal(W, W2, sampleMax);
  const simd::VerticalPlan& vertical = workspace.Vertical(H, H2, sampleMax);
  // At most one of these two is true from here on, since the case of both has returned above.
  const bool inPlace = W == W2;
  const bool intoTarget = H == H2;

  const std::size_t rowBytes = Aligned(sizeof(Sample) * static_cast<std::size_t>(W2));
  // The ring is needed only when both dimensions change; otherwise the rows are read from the
  // source or written straight into the target.
  const std::size_t ringBytes = inPlace || intoTarget ? 0 : 2 * kBand * rowBytes;
  const std::size_t accumulatorBytes =
      H > H2 ? Aligned(Steps::kAccumulatorBytes * static_cast<std::size_t>(W2)) : 0;
  const std::size_t bandBytes = inPlace ? 0 : Aligned(simd::PlaneBandScratchBytes(horizontal));
  // One block holds the ring, the accumulator and the band scratch, in that order; a part that is
  // not needed has size 0. If it cannot be had, the call fails with no target row written.
  std::uint8_t* scratch =
      workspace.Get(simd::ScaleWorkspace::kResampledRows, ringBytes + accumulatorBytes + bandBytes);
  if (scratch == nullptr) return false;
  std::uint8_t* ring = scratch;
  void* accumulator = scratch + ringBytes;
  std::uint8_t* bandScratch = scratch + ringBytes + accumulatorBytes;
  // The first target row adds to these columns before anything has set them, so they must start at
  // zero.
  if (accumulatorBytes != 0) std::memset(accumulator, 0, accumulatorBytes);

  // Consecutive bands alternate between the halves of the ring. If a band had 8 rows, row 11 would
  // go to slot 8 + 3 = 11, and row 19 to slot 3, over row 3.
  auto slot = [&](std::int32_t i) -> Sample* {
    if (intoTarget) return RowAt(target, targetStride, i);
    return reinterpret_cast<Sample*>(ring + rowBytes * ((i / kBand) % 2 * kBand + i % kBand));
  };
  std::int32_t nextBand = 0;
  // Resamples bands in order until the one holding row i is done, then returns its place. Callers
  // must ask for rows in rising order, or at most one band behind the newest, because the ring has
  // by then overwritten anything older.
  auto row = [&](std::int32_t i) -> const Sample* {
    if (inPlace) return RowAt(source, sourceStride, i);
    while (nextBand * kBand <= i) {
      const std::int32_t start = nextBand * kBand;
      // The last band may be short: 19 rows in bands of 8 leave 3, and no row past the source is
      // read.
      const std::int32_t count = std::min(kBand, H - start);
      const Sample* rows[kBand];
      Sample* destinations[kBand];
      for (std::int32_t r = 0; r < count; ++r) {
        rows[r] = RowAt(source, sourceStride, start + r);
        destinations[r] = slot(start + r);
      }
      steps.Resample(horizontal, rows, destinations, count, bandScratch);
      ++nextBand;
    }
    return slot(i);
  };

  simd::VerticalRow step{};
  step.sourceHeight = H;
  step.targetHeight = H2;
  step.plan = &vertical;
  if (H == H2) {
    for (std::int32_t i = 0; i < H; ++i) {
      // Asking for a row is what fills the target here: slot gives target rows, so the band is
      // resampled directly into them.
      const Sample* resampled = row(i);
      if (inPlace)
        std::memcpy(RowAt(target, targetStride, i), resampled,
                    sizeof(Sample) * static_cast<std::size_t>(W2));
    }
  } else if (H < H2) {
    for (std::int32_t i = 0; i < H2; ++i) {
      // The product needs 64 bits: 50000 * 50000 is already beyond a 32-bit integer. Its quotient
      // by H2 is the source row and its remainder the phase; for H = 2 and H2 = 4, i = 1 gives row
      // 0 with phase 2.
      const std::int64_t position = static_cast<std::int64_t>(i) * H;
      const std::int32_t k = static_cast<std::int32_t>(position / H2);
      // At the bottom end of the source the last row is its own neighbour, so the final target
      // rows repeat it.
      const std::int32_t kNext = k + 1 < H ? k + 1 : H - 1;
      // Rows k and kNext lie in the same band or in adjacent ones, so row k is still in the ring
      // after this call has brought in a new band.
      const Sample* next = row(kNext);
      step.phase = static_cast<std::int32_t>(position % H2);
      // The plan may have no weight table; the kernel then gets a null pointer, and phase with
      // targetHeight still describes the step.
      step.phaseWeight = vertical.enlargeWeights ? &vertical.enlargeWeights[i] : nullptr;
      steps.Interpolate(row(k), next, RowAt(target, targetStride, i), W2, step);
    }
  } else {
    // The vertical form of the area average in ResamplePlaneRow, with rows in place of samples.
    // For H = 3 and H2 = 2, row 0 is accumulated, row 1 completes target row 0 with weight 1 and
    // carry 1, and row 2 completes target row 1 with weight 2 and carry 0.
    std::int32_t accV = 0;
    std::int32_t o = 0;
    for (std::int32_t i = 0; i < H; ++i) {
      // Indexed by the source row i, not by the target row o, and set before either kind of step
      // uses it.
      step.step = vertical.reduceSteps ? &vertical.reduceSteps[i] : nullptr;
      accV += H2;
      if (accV < H) {
        steps.Accumulate(row(i), accumulator, W2, step);
        continue;
      }
      // H2 is less than H, so one source row completes at most one target row. All H rows together
      // add H * H2 units, which makes exactly H2 completions.
      accV -= H;
      step.weight = H2 - accV;
      step.carry = accV;
      steps.Complete(row(i), accumulator, RowAt(target, targetStride, o), W2, step);
      ++o;
    }
  }
  return true;
}

}  // namespace

namespace simd {

void ResamplePlaneBand_C(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                         std::uint8_t* const* destinations, std::int32_t rows,
                         std::uint8_t* /*scratch*/) {
  // Works row by row from the two widths in the plan and needs no scratch memory.
  for (std::int32_t r = 0; r < rows; ++r)
    ResamplePlaneRow<std::uint8_t, std::int32_t>(sources[r], destinations[r], plan.sourceWidth,
                                                 plan.destinationWidth);
}

void InterpolatePlaneRow_C(const std::uint8_t* current, const std::uint8_t* next,
                           std::uint8_t* target, std::int32_t width, const VerticalRow& row) {
  // Reads only phase and targetHeight from the row description, so a null phaseWeight does no harm
  // here.
  InterpolatePlaneRow<std::uint8_t, std::int32_t>(current, next, target, width, row.phase,
                                                  row.targetHeight);
}

void AccumulatePlaneRow_C(const std::uint8_t* source, void* accumulator, std::int32_t width,
                          const VerticalRow& /*row*/) {
  AccumulatePlaneRow<std::uint8_t, std::int32_t>(source, static_cast<std::int32_t*>(accumulator),
                                                 width);
}

void CompletePlaneRow_C(const std::uint8_t* source, void* accumulator, std::uint8_t* target,
                        std::int32_t width, const VerticalRow& row) {
  // The argument order carries meaning: sourceHeight divides the finished sum, while targetHeight
  // multiplies it and divides the weighted parts.
  CompletePlaneRow<std::uint8_t, std::int32_t>(source, static_cast<std::int32_t*>(accumulator),
                                               target, width, row.sourceHeight, row.targetHeight,
                                               row.weight, row.carry);
}

void ResampleWordBand_C(const HorizontalPlan& plan, const std::uint16_t* const* sources,
                        std::uint16_t* const* destinations, std::int32_t rows,
                        std::uint8_t* /*scratch*/) {
  // The 64-bit type argument also selects the reciprocal division, which is built anew for each
  // row.
  for (std::int32_t r = 0; r < rows; ++r)
    ResamplePlaneRow<std::uint16_t, std::int64_t>(sources[r], destinations[r], plan.sourceWidth,
                                                  plan.destinationWidth);
}

void InterpolateWordRow_C(const std::uint16_t* current, const std::uint16_t* next,
                          std::uint16_t* target, std::int32_t width, const VerticalRow& row) {
  InterpolatePlaneRow<std::uint16_t, std::int64_t>(current, next, target, width, row.phase,
                                                   row.targetHeight);
}

void AccumulateWordRow_C(const std::uint16_t* source, void* accumulator, std::int32_t width,
                         const VerticalRow& /*row*/) {
  AccumulatePlaneRow<std::uint16_t, std::int64_t>(source, static_cast<std::int64_t*>(accumulator),
                                                  width);
}

void CompleteWordRow_C(const std::uint16_t* source, void* accumulator, std::uint16_t* target,
                       std::int32_t width, const VerticalRow& row) {
  // The accumulator must hold 8 bytes per column, as WordSteps reserves, and must still contain
  // what the previous steps left in it.
  CompletePlaneRow<std::uint16_t, std::int64_t>(source, static_cast<std::int64_t*>(accumulator),
                                                target, width, row.sourceHeight, row.targetHeight,
                                                row.weight, row.carry);
}

}  // namespace simd

// A failed allocation leaves workspace_ null instead of throwing; both Scale overloads then return
// false.
PlaneScaler::PlaneScaler() : workspace_(new (std::nothrow) simd::ScaleWorkspace()) {}
PlaneScaler::~PlaneScaler() = default;

bool PlaneScaler::Scale(const std::uint8_t* source, std::ptrdiff_t sourceStride,
                        std::int32_t sourceWidth, std::int32_t sourceHeight, std::uint8_t* target,
                        std::ptrdiff_t targetStride, std::int32_t targetWidth,
                        std::int32_t targetHeight) {
  if (!workspace_) return false;
  // The workspace is shared by both overloads and reused from call to call, so calls on one
  // PlaneScaler must not run at the same time.
  return ScalePlaneWith(ByteSteps{simd::ActiveKernels()}, *workspace_, source, sourceStride,
                        sourceWidth, sourceHeight, target, targetStride, targetWidth, targetHeight,
                        255);
}

bool PlaneScaler::Scale(const std::uint16_t* source, std::ptrdiff_t sourceStride,
                        std::int32_t sourceWidth, std::int32_t sourceHeight, std::uint16_t* target,
                        std::ptrdiff_t targetStride, std::int32_t targetWidth,
                        std::int32_t targetHeight, int bits) {
  // The range check keeps the largest sample within 16 bits: 10 bits give 1023 and 16 give 65535.
  // That value goes to the plans only; the loop itself does not clamp samples to it.
  if (!workspace_ || bits < 1 || bits > 16) return false;
  return ScalePlaneWith(WordSteps{simd::ActiveKernels()}, *workspace_, source, sourceStride,
                        sourceWidth, sourceHeight, target, targetStride, targetWidth, targetHeight,
                        (1u << bits) - 1);
}

}  // namespace pelmora
