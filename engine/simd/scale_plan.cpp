// Building the scaling plans: the positions, kinds and exact 16-bit dividers of every
// step of an area reduction or a linear enlargement.
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "engine/simd/scale_plan.h"
#include "engine/simd/workspace.h"

namespace pelmora::simd {

namespace {

// Euclid's algorithm; Gcd(a, 0) is a, so the result is at least 1 once either size is positive,
// and the builders can divide by it.
std::int64_t Gcd(std::int64_t a, std::int64_t b) {
  while (b != 0) {
    const std::int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

bool Usable(const Divider16& d) { return d.form != kDivideNone; }

// Puts the same 16-bit value in both halves of a word, so that a 32-bit broadcast fills every
// 16-bit lane with it. The value must be below 2^16, or its upper bits would mix into the high
// half.
std::uint32_t Twice(std::uint64_t value16) {
  return static_cast<std::uint32_t>(value16 | value16 << 16);
}
std::uint32_t Low(std::uint32_t twice) { return twice & 0xFFFF; }

// The corrected form of floor(x * a / b) for x < 2^16, 0 <= a < b <= 2^15. A zero weight
// becomes m = a = 0, which both forms turn into 0.
Divider16 CorrectedDivider(std::uint64_t a, std::uint64_t b) {
  Divider16 divider{};
  divider.form = kDivideCorrected;
  // Rounded down, unlike the multiplier in MakeDivider, so the estimated quotient can fall short
  // but never overshoot; a < b keeps m below 2^16.
  divider.m = Twice((a << 16) / b);
  divider.a = Twice(a);
  divider.b = Twice(b);
  return divider;
}

// A plan's positional dividers all take one form, so that kernels need no test per
// position: where one needs the corrected form, all of them get it (it is exact for
// every x below 2^16 once b <= 2^15, which a usable corrected divider implies).
void MakeUniform(Divider16& divider, std::int64_t a, std::int64_t d, bool corrected) {
  if (corrected) {
    divider = CorrectedDivider(a, d);
  } else if (divider.form == kDivideZero) {
    // With m and shift 0 the fast formula also yields 0, so a zero weight can sit among fast ones
    // without a test of its form.
    divider.m = 0;
    divider.shift = 0;
  }
}

// Steps of an area reduction of `sourceSize` units to `targetSize`, in reduced units.
// Returns whether every step has a 16-bit form; sets `corrected` when one needs the
// corrected form.
bool BuildReduce(std::int64_t sourceSize, std::int64_t targetSize, std::uint64_t sampleMax,
                 ReduceStep* steps, Divider16* final, bool* corrected) {
  // Walks the source units with an accumulator, each adding d towards the s that fill one output.
  // It relies on targetSize < sourceSize: a unit then crosses at most one output boundary. For 5
  // to 3 the accumulator gives add, split 2/3 and 1/3, add, split 1/3 and 2/3, close; each
  // finished sum is then scaled by 3/5.
  const std::int64_t g = Gcd(sourceSize, targetSize);
  const std::int64_t s = sourceSize / g;
  const std::int64_t d = targetSize / g;
  // A sum over one output covers exactly s units of d each: at most sampleMax * s / d.
  const std::uint64_t sumMax = sampleMax * static_cast<std::uint64_t>(s) / d;
  *final = MakeDivider(d, s, sumMax, true);
  // The running sum has to fit a 16-bit lane as well, whatever the divider's form. For 5 to 3 and
  // samples up to 255 it reaches at most 255 * 5 / 3 = 425.
  bool usable = Usable(*final) && sumMax <= 0xFFFF;
  bool anyCorrected = false;
  std::int64_t acc = 0;
  for (std::int64_t j = 0; j < sourceSize; ++j) {
    ReduceStep& step = steps[j];
    step = ReduceStep{};
    acc += d;
    if (acc < s) {
      step.kind = kReduceAdd;
      continue;
    }
    acc -= s;
    // Here acc is the part of this unit that belongs to the next output and w the part that
    // completes the current one. Since acc was below s before d was added, acc < d and w is at
    // least 1.
    const std::int64_t w = d - acc;
    if (acc == 0) {
      step.kind = kReduceClose;
      continue;
    }
    step.kind = kReduceSplit;
    step.complete = MakeDivider(w, d, sampleMax, false);
    step.carry = MakeDivider(acc, d, sampleMax, false);
    usable = usable && Usable(step.complete) && Usable(step.carry);
    anyCorrected = anyCorrected || step.complete.form == kDivideCorrected ||
                   step.carry.form == kDivideCorrected;
  }
  *corrected = anyCorrected;
  // The forms are known only after the first pass, so the accumulator is run again to find the
  // split steps and rewrite their dividers. They all share the denominator d, so if one passed the
  // b <= 2^15 test, all do.
  if (usable && anyCorrected) {
    acc = 0;
    for (std::int64_t j = 0; j < sourceSize; ++j) {
      acc += d;
      if (acc < s) continue;
      acc -= s;
      if (acc == 0) continue;
      MakeUniform(steps[j].complete, d - acc, d, true);
      MakeUniform(steps[j].carry, acc, d, true);
    }
  }
  return usable;
}

// Weights of a linear enlargement, one per target unit: phase / targetSize, reduced.
bool BuildEnlarge(std::int64_t sourceSize, std::int64_t targetSize, std::uint64_t sampleMax,
                  EnlargeStep* steps, Divider16* weights, bool* corrected) {
  const std::int64_t g = Gcd(sourceSize, targetSize);
  const std::int64_t s = sourceSize / g;
  const std::int64_t d = targetSize / g;
  bool usable = true;
  bool anyCorrected = false;
  for (std::int64_t i = 0; i < targetSize; ++i) {
    // Target unit i lies at i * s / d: the quotient is the left source unit, the remainder the
    // weight of the right one. For 2 to 3 this gives 0 with 0, 0 with 2/3 and 1 with 1/3; the last
    // has no right neighbour, so `right` is clamped to 1.
    const std::int64_t k = i * s / d;
    const Divider16 weight = MakeDivider(i * s % d, d, sampleMax, false);
    usable = usable && Usable(weight);
    anyCorrected = anyCorrected || weight.form == kDivideCorrected;
    if (steps != nullptr) {
      steps[i].left = static_cast<std::int32_t>(k);
      steps[i].right = static_cast<std::int32_t>(k + 1 < sourceSize ? k + 1 : sourceSize - 1);
      steps[i].weight = weight;
    }
    if (weights != nullptr) weights[i] = weight;
  }
  *corrected = anyCorrected;
  if (usable) {
    for (std::int64_t i = 0; i < targetSize; ++i) {
      // At least one of the two arrays has to be non-null, since this pass writes the final form
      // into it.
      Divider16& weight = steps != nullptr ? steps[i].weight : weights[i];
      MakeUniform(weight, i * s % d, d, anyCorrected);
    }
  }
  return usable;
}

// One hook shared by all workspaces, constructed on first use; while it tests false, nothing is
// refused.
WorkspaceFailureHook& FailureHook() {
  static WorkspaceFailureHook hook;
  return hook;
}

bool HookRefuses(std::size_t bytes) { return FailureHook() && FailureHook()(bytes); }

// Returns null if the hook refuses or the allocation fails. The elements are not promised to be
// zeroed, so the builders assign every one.
template <class T>
std::unique_ptr<T[]> AllocateArray(std::int64_t count) {
  if (HookRefuses(sizeof(T) * static_cast<std::size_t>(count))) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<std::size_t>(count)]);
}

std::uint8_t ModeOf(std::int32_t source, std::int32_t target) {
  return source == target ? kScaleCopy : target > source ? kScaleEnlarge : kScaleReduce;
}

}  // namespace

// Looks for a multiplier m with floor(x * a / b) == (x * m) >> (16 + shift) for every x up to
// xMax, largest shift first. Where none is exact it falls back to the corrected form, and failing
// that to kDivideNone.
Divider16 MakeDivider(std::uint64_t a, std::uint64_t b, std::uint64_t xMax, bool allowShift) {
  Divider16 divider{};
  if (a == 0) {
    divider.form = kDivideZero;
    return divider;
  }
  if (a == b) {
    divider.form = kDivideWhole;
    return divider;
  }
  divider.form = kDivideNone;
  // The limit on b keeps a * scale within 2^22 * 2^31 = 2^53, far inside 64 bits.
  if (b == 0 || a > b || b > (1u << 22)) return divider;
  for (int shift = allowShift ? 15 : 0; shift >= 0; --shift) {
    const std::uint64_t scale = std::uint64_t{1} << (16 + shift);
    const std::uint64_t m = (a * scale + b - 1) / b;
    if (m > 0xFFFF) continue;
    const std::uint64_t e = m * b - a * scale;
    // Rounding m up adds x * e / (b * scale) to the quotient. Below 1 / b that cannot reach the
    // next integer, as the fraction of x * a / b is at most (b - 1) / b. For 1/3 with xMax 255 and
    // no shift, m = 21846 and e = 2, and 510 < 65536 passes.
    if (xMax * e < scale) {
      divider.form = kDivideFast;
      divider.m = Twice(m);
      divider.shift = static_cast<std::uint8_t>(shift);
      return divider;
    }
  }
  if (xMax <= 0xFFFF && b <= 0x8000) divider = CorrectedDivider(a, b);
  return divider;
}

// Scalar counterpart of the divider forms. x must not exceed the xMax the divider was made for;
// the 0 returned for kDivideNone is not a quotient.
std::uint32_t ApplyDivider(const Divider16& d, std::uint32_t x) {
  switch (d.form) {
    case kDivideZero:
      return 0;
    case kDivideWhole:
      return x;
    case kDivideFast:
      return ((x * Low(d.m)) >> 16) >> d.shift;
    case kDivideCorrected: {
      const std::uint32_t q0 = (x * Low(d.m)) >> 16;
      // q0 is the quotient or one less, so the remainder is below 2 * b <= 2^16 and its low 16
      // bits are enough. For 1/3 and x = 3, m = 21845 gives q0 = 0, r = 3, and the comparison adds
      // the missing 1.
      const std::uint32_t r = (x * Low(d.a) - q0 * Low(d.b)) & 0xFFFF;
      return q0 + (r >= Low(d.b) ? 1 : 0);
    }
    default:
      return 0;
  }
}

void SetWorkspaceFailureHook(WorkspaceFailureHook hook) { FailureHook() = std::move(hook); }

ScaleWorkspace::ScaleWorkspace() = default;
ScaleWorkspace::~ScaleWorkspace() = default;

// Get takes its memory from std::aligned_alloc, which has to be released with std::free, not
// delete.
void ScaleWorkspace::Free::operator()(void* memory) const { std::free(memory); }

// Keeps one plan, keyed by all three arguments. A call with other arguments frees the step array
// and overwrites the plan in place, so a reference or step pointer from an earlier call must not
// be used after it.
const HorizontalPlan& ScaleWorkspace::Horizontal(std::int32_t sourceWidth,
                                                 std::int32_t destinationWidth,
                                                 std::uint32_t sampleMax) {
  if (horizontalBuilt_ && horizontal_.sourceWidth == sourceWidth &&
      horizontal_.destinationWidth == destinationWidth && horizontal_.sampleMax == sampleMax) {
    return horizontal_;
  }
  horizontalReduce_.reset();
  horizontalEnlarge_.reset();
  horizontal_ = HorizontalPlan{};
  horizontal_.sourceWidth = sourceWidth;
  horizontal_.destinationWidth = destinationWidth;
  horizontal_.sampleMax = sampleMax;
  horizontal_.mode = ModeOf(sourceWidth, destinationWidth);
  if (horizontal_.mode == kScaleReduce) {
    horizontalReduce_ = AllocateArray<ReduceStep>(sourceWidth);
    if (horizontalReduce_) {
      horizontal_.simd =
          BuildReduce(sourceWidth, destinationWidth, sampleMax, horizontalReduce_.get(),
                      &horizontal_.final, &horizontal_.correctedSteps);
      // Set even when `simd` is false: the step kinds are valid then too, though some dividers may
      // be kDivideNone.
      horizontal_.reduceSteps = horizontalReduce_.get();
    }
  } else if (horizontal_.mode == kScaleEnlarge) {
    horizontalEnlarge_ = AllocateArray<EnlargeStep>(destinationWidth);
    if (horizontalEnlarge_) {
      horizontal_.simd =
          BuildEnlarge(sourceWidth, destinationWidth, sampleMax, horizontalEnlarge_.get(), nullptr,
                       &horizontal_.correctedSteps);
      horizontal_.enlargeSteps = horizontalEnlarge_.get();
    }
  } else {
    horizontal_.simd = true;
  }
  horizontalBuilt_ = true;
  return horizontal_;
}

// Caches like Horizontal, in separate members, so neither call disturbs the other's plan.
const VerticalPlan& ScaleWorkspace::Vertical(std::int32_t sourceHeight, std::int32_t targetHeight,
                                             std::uint32_t sampleMax) {
  if (verticalBuilt_ && vertical_.sourceHeight == sourceHeight &&
      vertical_.targetHeight == targetHeight && vertical_.sampleMax == sampleMax) {
    return vertical_;
  }
  verticalReduce_.reset();
  verticalEnlarge_.reset();
  vertical_ = VerticalPlan{};
  vertical_.sourceHeight = sourceHeight;
  vertical_.targetHeight = targetHeight;
  vertical_.sampleMax = sampleMax;
  vertical_.mode = ModeOf(sourceHeight, targetHeight);
  if (vertical_.mode == kScaleReduce) {
    verticalReduce_ = AllocateArray<ReduceStep>(sourceHeight);
    if (verticalReduce_) {
      vertical_.simd = BuildReduce(sourceHeight, targetHeight, sampleMax, verticalReduce_.get(),
                                   &vertical_.final, &vertical_.correctedSteps);
      vertical_.reduceSteps = verticalReduce_.get();
    }
  } else if (vertical_.mode == kScaleEnlarge) {
    verticalEnlarge_ = AllocateArray<Divider16>(targetHeight);
    if (verticalEnlarge_) {
      // Rows need only the weights here; the left and right indices are not stored.
      vertical_.simd = BuildEnlarge(sourceHeight, targetHeight, sampleMax, nullptr,
                                    verticalEnlarge_.get(), &vertical_.correctedSteps);
      vertical_.enlargeWeights = verticalEnlarge_.get();
    }
  } else {
    vertical_.simd = true;
  }
  verticalBuilt_ = true;
  return vertical_;
}

// Returns at least `bytes` bytes aligned to 64, or null. A large enough buffer is reused with its
// old contents; only a new one is zeroed. Growing frees the old block first, so its contents and
// earlier pointers are lost, even if the new allocation fails.
std::uint8_t* ScaleWorkspace::Get(Buffer buffer, std::size_t bytes) {
  Storage& storage = buffers_[buffer];
  if (storage.size >= bytes && storage.bytes) return storage.bytes.get();
  storage.bytes.reset();
  storage.size = 0;
  constexpr std::size_t kAlignment = 64;
  // std::aligned_alloc is given a multiple of the alignment: 100 bytes become 128. A request for 0
  // still allocates 64, so null always means failure.
  const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (HookRefuses(rounded)) return nullptr;
  auto* memory =
      static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, rounded ? rounded : kAlignment));
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, rounded);
  storage.bytes.reset(memory);
  storage.size = rounded;
  return memory;
}

}  // namespace pelmora::simd
