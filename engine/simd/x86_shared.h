// The x86 kernels, written once over a traits class `Isa` that each instruction set's
// file defines with its own intrinsics (kernels_sse2.cpp, kernels_avx2.cpp): the vector
// type and width, the lane operations, and the few steps whose best form differs by
// instruction set (loads of 3-byte pixels, transposes, palette lookup, the colour
// matrix's sums and scales, the decimation sums). Every row loop, tail and fallback is
// here. Include this only from those files: every name here has internal linkage, so
// each instruction set gets its own copy, compiled with its own flags. FillKernels<Isa>
// gives the table of the level.
//
// Horizontal resampling runs on a band of rows at a time, transposed: a group of pixels
// of every row is turned into columns, so that one 16-bit vector holds the same pixel of
// several rows (4 components each) and every per-position weight is one broadcast.
// Outputs are collected as packed columns and transposed back into the rows.
//
// The vertical steps run along a row with one weight per row. Both use the dividers of
// the plans (engine/simd/scale_plan.h): 16-bit lanes, exact by construction.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/simd/kernels.h"

namespace pelmora::simd {
namespace {

// floor(x * a / b) in every 16-bit lane, in the form the divider was made for: fast
// (with its shift) or corrected.
template <class Isa, bool kCorrected, bool kShift = true>
struct LaneDivider {
  using V = typename Isa::V;
  V m, a, b;
  typename Isa::Count shift;

  explicit LaneDivider(const Divider16& d)
      : m(Isa::Set32(d.m)),
        a(Isa::Set32(d.a)),
        b(Isa::Set32(d.b)),
        shift(Isa::ShiftCount(d.shift)) {}

  // q0 = (x * m) >> 16 is q or q - 1; the remainder x * a - q0 * b, exact modulo 2^16,
  // reaches b exactly when q0 is one short (b - r saturates to 0), and the all-ones
  // lanes of that test then add 1.
  V operator()(V x) const {
    if constexpr (kCorrected) {
      const V q0 = Isa::MulHi(x, m);
      const V r = Isa::Sub16(Isa::MulLo(x, a), Isa::MulLo(q0, b));
      return Isa::Sub16(q0, Isa::CmpEq16(Isa::SubsU16(b, r), Isa::Zero()));
    } else if constexpr (kShift) {
      return Isa::Srl16(Isa::MulHi(x, m), shift);
    } else {
      return Isa::MulHi(x, m);
    }
  }
};

// Positional dividers of a plan: all fast with shift 0, or all corrected.
template <class Isa, bool kCorrected>
inline typename Isa::V DivideStep(typename Isa::V x, const Divider16& d) {
  using V = typename Isa::V;
  if constexpr (kCorrected) {
    const V b = Isa::Set32(d.b);
    const V q0 = Isa::MulHi(x, Isa::Set32(d.m));
    const V r = Isa::Sub16(Isa::MulLo(x, Isa::Set32(d.a)), Isa::MulLo(q0, b));
    return Isa::Sub16(q0, Isa::CmpEq16(Isa::SubsU16(b, r), Isa::Zero()));
  } else {
    return Isa::MulHi(x, Isa::Set32(d.m));
  }
}

// Pixels that one load of 3-byte pixels spans, rounded up: a step at pixel x reads
// inside a row of `width` pixels when x + BgrLoadPixels <= width.
template <class Isa>
constexpr std::int32_t BgrLoadPixels() {
  return static_cast<std::int32_t>((Isa::template GroupReach<3>() + 2) / 3);
}

// ---------------------------------------------------------------------------------------
// Import of stored frame rows: the computed colour bytes are merged into the destination
// pixels, whose fourth bytes are kept.

template <class Isa>
inline void StoreColours(std::uint8_t* destination, typename Isa::V colours) {
  const typename Isa::V keepFourth = Isa::Set32(0xFF000000u);
  Isa::Store(destination, Isa::Or(Isa::And(Isa::Load(destination), keepFourth), colours));
}

template <class Isa>
void ImportPaletteRowT(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width,
                       const RGBQUAD* table, std::uint32_t entries) {
  // The lookups read all four bytes of an entry: only a full table has them all.
  if (entries < 256) {
    ImportPaletteRow_C(source, destination, width, table, entries);
    return;
  }
  const typename Isa::V colour = Isa::ColourMask();
  std::int32_t x = 0;
  for (; x + Isa::kGroup <= width; x += Isa::kGroup)
    StoreColours<Isa>(destination + 4 * x, Isa::And(Isa::LookUpPalette(source + x, table), colour));
  ImportPaletteRow_C(source + x, destination + 4 * x, width - x, table, entries);
}

// One vector of 16-bit pixels becomes two vectors of 4-byte pixels.
template <class Isa>
void ImportRgb555RowT(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
  using V = typename Isa::V;
  constexpr std::int32_t kPixels = Isa::kBytes / 2;
  const V top5 = Isa::Set16(0xF8);
  std::int32_t x = 0;
  for (; x + kPixels <= width; x += kPixels) {
    const V v = Isa::Load(source + 2 * x);
    const V blue = Isa::And(Isa::template Slli16<3>(v), top5);
    const V green = Isa::And(Isa::template Srli16<2>(v), top5);
    const V red = Isa::And(Isa::template Srli16<7>(v), top5);
    const V blueGreen = Isa::Or(blue, Isa::template Slli16<8>(green));
    V first, second;
    Isa::InterleaveWords(blueGreen, red, &first, &second);
    StoreColours<Isa>(destination + 4 * x, first);
    StoreColours<Isa>(destination + 4 * x + Isa::kBytes, second);
  }
  ImportRgb555Row_C(source + 2 * x, destination + 4 * x, width - x);
}

template <class Isa>
void ImportBgrRowT(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
  std::int32_t x = 0;
  for (; x + BgrLoadPixels<Isa>() <= width; x += Isa::kGroup)
    StoreColours<Isa>(destination + 4 * x, Isa::template LoadPixels<3>(source + 3 * x));
  ImportBgrRow_C(source + 3 * x, destination + 4 * x, width - x);
}

// ---------------------------------------------------------------------------------------
// Horizontal: a band of Isa::kBandRows rows, read as 4-byte pixels (kBytes 4) or as the
// 3-byte pixels of a 24-bit frame (kBytes 3, the fourth byte then 0).

// Source rows of a band, with missing rows (a short band) repeating the last one so that
// every load reads real pixels.
template <class Isa>
struct BandSources {
  const std::uint8_t* rows[Isa::kBandRows];
  BandSources(const std::uint8_t* const* sources, int count) {
    for (int r = 0; r < Isa::kBandRows; ++r) rows[r] = sources[r < count ? r : count - 1];
  }
};

// A group too near the end of the row for the vector loads, or cut short by it: its
// pixels go through a zeroed copy, so nothing past the row is read.
template <class Isa, int kBytes>
__attribute__((noinline)) void LoadPaddedGroup(const BandSources<Isa>& band, std::int32_t x,
                                               std::int32_t width, std::uint8_t* group) {
  const std::int32_t n = width - x < Isa::kGroup ? width - x : Isa::kGroup;
  const std::size_t offset = static_cast<std::size_t>(kBytes) * x;
  alignas(32) std::uint8_t padded[Isa::kBandRows][Isa::kGroup * 4] = {};
  const std::uint8_t* rows[Isa::kBandRows];
  for (int r = 0; r < Isa::kBandRows; ++r) {
    for (std::int32_t i = 0; i < n; ++i)
      for (int c = 0; c < kBytes; ++c) padded[r][4 * i + c] = band.rows[r][offset + kBytes * i + c];
    rows[r] = padded[r];
  }
  Isa::template TransposeIn<4, false>(rows, 0, group);
}

// The group of Isa::kGroup pixels that starts at pixel `x`, transposed.
template <class Isa, int kBytes>
inline void LoadGroup(const BandSources<Isa>& band, std::int32_t x, std::int32_t width,
                      std::uint8_t* group) {
  const std::size_t offset = static_cast<std::size_t>(kBytes) * x;
  const std::size_t end = static_cast<std::size_t>(kBytes) * width;
  if (x + Isa::kGroup <= width && offset + Isa::template GroupReach<kBytes>() <= end) {
    Isa::Prefetch(band.rows, offset + 512);
    if (x == 0)
      Isa::template TransposeIn<kBytes, false>(band.rows, offset, group);
    else
      Isa::template TransposeIn<kBytes, true>(band.rows, offset, group);
    return;
  }
  LoadPaddedGroup<Isa, kBytes>(band, x, width, group);
}

// Packed output columns waiting to be transposed back into the destination rows.
template <class Isa>
struct OutputColumns {
  alignas(32) std::uint8_t slots[Isa::kGroup][Isa::kBandRows * 4];
};

// One output column of the band, packed into its slot. Computed pixels get fourth byte 0:
// from 3-byte pixels it is 0 already.
template <class Isa, int kBytes>
inline void PackColumn(typename Isa::V lo, typename Isa::V hi, std::uint8_t* slot) {
  if constexpr (kBytes == 3)
    Isa::Store(slot, Isa::PackUs16(lo, hi));
  else
    Isa::Store(slot, Isa::And(Isa::PackUs16(lo, hi), Isa::ColourMask()));
}

// The first `count` slots back into pixels pixel .. pixel + count - 1 of the band's rows.
template <class Isa>
inline void TransposeOut(const std::uint8_t* slots, std::uint8_t* const* destinations, int rows,
                         std::int32_t pixel, int count) {
  using V = typename Isa::V;
  V columns[Isa::kGroup];
#pragma GCC unroll 8
  for (int i = 0; i < Isa::kGroup; ++i)
    columns[i] = i < count ? Isa::Load(slots + Isa::kBytes * i) : Isa::Zero();
  V out[Isa::kBandRows];
  Isa::TransposeColumns(columns, out);
  for (int r = 0; r < rows; ++r) {
    std::uint8_t* d = destinations[r] + 4 * static_cast<std::size_t>(pixel);
    if (count == Isa::kGroup) {
      Isa::Store(d, out[r]);
    } else {
      alignas(32) std::uint8_t row[Isa::kBytes];
      Isa::Store(row, out[r]);
      std::memcpy(d, row, 4 * static_cast<std::size_t>(count));
    }
  }
}

// Area reduction: every source column adds to the output being filled; the column that
// completes it closes the output through the final divider.
// kShift: the final divider shifts after its multiply (a fast form with shift > 0).
template <class Isa, bool kCorrectedSteps, bool kCorrectedFinal, bool kShift, int kBytes>
void ReduceBand(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                std::uint8_t* const* destinations, int rows) {
  using V = typename Isa::V;
  const BandSources<Isa> band(sources, rows);
  const LaneDivider<Isa, kCorrectedFinal, kShift> final(plan.final);
  const ReduceStep* steps = plan.reduceSteps;
  const std::int32_t width = plan.sourceWidth;
  alignas(32) std::uint8_t group[Isa::kGroupBytes];
  OutputColumns<Isa> out;
  int filled = 0;
  std::int32_t next = 0;  // destination pixel of slot 0
  V sumLo = Isa::Zero(), sumHi = Isa::Zero();
  auto close = [&](V lo, V hi) {
    PackColumn<Isa, kBytes>(final(lo), final(hi), out.slots[filled]);
    if (++filled == Isa::kGroup) {
      TransposeOut<Isa>(out.slots[0], destinations, rows, next, Isa::kGroup);
      next += Isa::kGroup;
      filled = 0;
    }
  };
  auto column = [&](const ReduceStep& step, V lo, V hi) {
    if (step.kind == kReduceAdd) {
      sumLo = Isa::Add16(sumLo, lo);
      sumHi = Isa::Add16(sumHi, hi);
    } else if (step.kind == kReduceSplit) {
      close(Isa::Add16(sumLo, DivideStep<Isa, kCorrectedSteps>(lo, step.complete)),
            Isa::Add16(sumHi, DivideStep<Isa, kCorrectedSteps>(hi, step.complete)));
      sumLo = DivideStep<Isa, kCorrectedSteps>(lo, step.carry);
      sumHi = DivideStep<Isa, kCorrectedSteps>(hi, step.carry);
    } else {
      close(Isa::Add16(sumLo, lo), Isa::Add16(sumHi, hi));
      sumLo = Isa::Zero();
      sumHi = Isa::Zero();
    }
  };
  std::int32_t x = 0;
  for (; x + Isa::kGroup <= width; x += Isa::kGroup) {
    LoadGroup<Isa, kBytes>(band, x, width, group);
#pragma GCC unroll 8
    for (int j = 0; j < Isa::kGroup; ++j)
      column(steps[x + j], Isa::ColumnLo(group, j), Isa::ColumnHi(group, j));
  }
  if (x < width) {
    LoadGroup<Isa, kBytes>(band, x, width, group);
    for (int j = 0; x + j < width; ++j)
      column(steps[x + j], Isa::ColumnLo(group, j), Isa::ColumnHi(group, j));
  }
  if (filled > 0) TransposeOut<Isa>(out.slots[0], destinations, rows, next, filled);
}

// Linear enlargement: output i = S[left] + trunc((S[right] - S[left]) * phase / d),
// formed as S[left] + q(up) - q(down) with up and down the two saturated differences, so
// that the truncation toward zero falls out of two floor divisions. Outputs walk the
// source columns in order, so the band is transposed a window of columns at a time into
// a column buffer (each column Isa::kBandRows * 4 bytes), kept one column ahead.
template <class Isa, bool kCorrectedSteps, int kBytes>
void EnlargeBand(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                 std::uint8_t* const* destinations, int rows) {
  using V = typename Isa::V;
  constexpr int kColumnBytes = Isa::kBandRows * 4;
  constexpr std::int32_t kWindow = 32 * Isa::kGroup;  // columns per window
  const BandSources<Isa> band(sources, rows);
  const EnlargeStep* steps = plan.enlargeSteps;
  const std::int32_t width = plan.sourceWidth;
  alignas(32) std::uint8_t columns[kWindow + Isa::kGroup][kColumnBytes];
  std::int32_t first = 0, end = 0;  // the window holds source columns first .. end - 1
  auto load = [&](std::int32_t from) {
    first = from - from % Isa::kGroup;
    end = first;
    while (end < width && end < first + kWindow + Isa::kGroup) {
      alignas(32) std::uint8_t group[Isa::kGroupBytes];
      LoadGroup<Isa, kBytes>(band, end, width, group);
      for (int j = 0; j < Isa::kGroup; ++j) Isa::StoreColumn(group, j, columns[end - first + j]);
      end += Isa::kGroup;
    }
  };
  OutputColumns<Isa> out;
  int filled = 0;
  std::int32_t next = 0;
  for (std::int32_t i = 0; i < plan.destinationWidth; ++i) {
    const EnlargeStep& step = steps[i];
    if (step.right >= end) load(step.left);
    const std::uint8_t* left = columns[step.left - first];
    const std::uint8_t* right = columns[step.right - first];
    const V aLo = Isa::WidenLo(left), aHi = Isa::WidenHi(left);
    const V bLo = Isa::WidenLo(right), bHi = Isa::WidenHi(right);
    const LaneDivider<Isa, kCorrectedSteps, false> weight(step.weight);
    const V lo =
        Isa::Sub16(Isa::Add16(aLo, weight(Isa::SubsU16(bLo, aLo))), weight(Isa::SubsU16(aLo, bLo)));
    const V hi =
        Isa::Sub16(Isa::Add16(aHi, weight(Isa::SubsU16(bHi, aHi))), weight(Isa::SubsU16(aHi, bHi)));
    PackColumn<Isa, kBytes>(lo, hi, out.slots[filled]);
    if (++filled == Isa::kGroup) {
      TransposeOut<Isa>(out.slots[0], destinations, rows, next, Isa::kGroup);
      next += Isa::kGroup;
      filled = 0;
    }
  }
  if (filled > 0) TransposeOut<Isa>(out.slots[0], destinations, rows, next, filled);
}

// 3-byte pixels into 4-byte pixels with fourth byte 0: the copy of a 24-bit row.
template <class Isa>
void ExpandBgrRow(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
  std::int32_t x = 0;
  for (; x + BgrLoadPixels<Isa>() <= width; x += Isa::kGroup)
    Isa::Store(destination + 4 * x, Isa::template LoadPixels<3>(source + 3 * x));
  for (; x < width; ++x) {
    const std::uint8_t pixel[4] = {source[3 * x], source[3 * x + 1], source[3 * x + 2], 0};
    std::memcpy(destination + 4 * x, pixel, 4);
  }
}

template <class Isa, int kBytes>
void ResampleBandT(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                   std::uint8_t* const* destinations, std::int32_t rows) {
  if constexpr (kBytes == 4) {
    if (plan.mode == kScaleCopy || !plan.simd) {
      ResampleBand_C(plan, sources, destinations, rows);
      return;
    }
  } else {
    if (plan.mode == kScaleCopy) {
      for (std::int32_t r = 0; r < rows; ++r)
        ExpandBgrRow<Isa>(sources[r], destinations[r], plan.sourceWidth);
      return;
    }
    if (!plan.simd) {
      ResampleBandBgr_C(plan, sources, destinations, rows);
      return;
    }
  }
  for (std::int32_t first = 0; first < rows; first += Isa::kBandRows) {
    const int count = rows - first < Isa::kBandRows ? rows - first : Isa::kBandRows;
    const std::uint8_t* const* s = sources + first;
    std::uint8_t* const* d = destinations + first;
    const bool correctedFinal = plan.final.form == kDivideCorrected;
    const bool shift = plan.final.shift != 0;
    if (plan.mode == kScaleEnlarge) {
      if (plan.correctedSteps)
        EnlargeBand<Isa, true, kBytes>(plan, s, d, count);
      else
        EnlargeBand<Isa, false, kBytes>(plan, s, d, count);
    } else if (correctedFinal) {
      if (plan.correctedSteps)
        ReduceBand<Isa, true, true, false, kBytes>(plan, s, d, count);
      else
        ReduceBand<Isa, false, true, false, kBytes>(plan, s, d, count);
    } else if (plan.correctedSteps) {
      if (shift)
        ReduceBand<Isa, true, false, true, kBytes>(plan, s, d, count);
      else
        ReduceBand<Isa, true, false, false, kBytes>(plan, s, d, count);
    } else {
      if (shift)
        ReduceBand<Isa, false, false, true, kBytes>(plan, s, d, count);
      else
        ReduceBand<Isa, false, false, false, kBytes>(plan, s, d, count);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Vertical: one target row at a time, Isa::kBytes source bytes per step. Bytes widen to
// 16-bit lanes with the in-lane unpacks and narrow back with the in-lane pack, which
// restores their order; the fourth byte of every computed pixel is cleared at the end.

// kPlane: every byte is a sample (a plane), none is a fourth byte to clear.
template <class Isa, bool kCorrected, bool kPlane>
void InterpolateRowLoop(const std::uint8_t* current, const std::uint8_t* next, std::uint8_t* target,
                        std::int32_t bytes, const Divider16& phaseWeight) {
  using V = typename Isa::V;
  const V zero = Isa::Zero();
  const V colour = Isa::ColourMask();
  const LaneDivider<Isa, kCorrected, false> weight(phaseWeight);
  for (std::int32_t i = 0; i + Isa::kBytes <= bytes; i += Isa::kBytes) {
    const V a = Isa::Load(current + i);
    const V b = Isa::Load(next + i);
    const V aLo = Isa::UnpackLo8(a, zero), aHi = Isa::UnpackHi8(a, zero);
    const V bLo = Isa::UnpackLo8(b, zero), bHi = Isa::UnpackHi8(b, zero);
    const V lo =
        Isa::Sub16(Isa::Add16(aLo, weight(Isa::SubsU16(bLo, aLo))), weight(Isa::SubsU16(aLo, bLo)));
    const V hi =
        Isa::Sub16(Isa::Add16(aHi, weight(Isa::SubsU16(bHi, aHi))), weight(Isa::SubsU16(aHi, bHi)));
    if constexpr (kPlane)
      Isa::Store(target + i, Isa::PackUs16(lo, hi));
    else
      Isa::Store(target + i, Isa::And(Isa::PackUs16(lo, hi), colour));
  }
}

// `width` pixels of 4 bytes, or (kPlane) `width` samples of a plane.
template <class Isa, bool kPlane>
void InterpolateRowT(const std::uint8_t* current, const std::uint8_t* next, std::uint8_t* target,
                     std::int32_t width, const VerticalRow& row) {
  constexpr auto reference = kPlane ? InterpolatePlaneRow_C : InterpolateRow_C;
  constexpr std::int32_t kUnit = kPlane ? 1 : 4;
  if (!row.plan->simd || row.phaseWeight == nullptr) {
    reference(current, next, target, width, row);
    return;
  }
  const std::int32_t bytes = kUnit * width;
  if (row.plan->correctedSteps)
    InterpolateRowLoop<Isa, true, kPlane>(current, next, target, bytes, *row.phaseWeight);
  else
    InterpolateRowLoop<Isa, false, kPlane>(current, next, target, bytes, *row.phaseWeight);
  const std::int32_t done = bytes / Isa::kBytes * Isa::kBytes;
  if (done < bytes)
    reference(current + done, next + done, target + done, (bytes - done) / kUnit, row);
}

// The 16-bit accumulator row: whole vectors hold their lanes in the order the unpacks
// give them (two vectors per Isa::kBytes source bytes); the bytes after the last whole
// vector are kept one lane per byte, in order.
template <class Isa, bool kPlane>
void AccumulateRowT(const std::uint8_t* source, void* accumulator, std::int32_t width,
                    const VerticalRow& row) {
  using V = typename Isa::V;
  if (!row.plan->simd) {
    if constexpr (kPlane)
      AccumulatePlaneRow_C(source, accumulator, width, row);
    else
      AccumulateRow_C(source, accumulator, width, row);
    return;
  }
  auto* acc = static_cast<std::uint16_t*>(accumulator);
  const V zero = Isa::Zero();
  const std::int32_t bytes = (kPlane ? 1 : 4) * width;
  std::int32_t i = 0;
  for (; i + Isa::kBytes <= bytes; i += Isa::kBytes) {
    const V s = Isa::Load(source + i);
    Isa::Store(acc + i, Isa::Add16(Isa::Load(acc + i), Isa::UnpackLo8(s, zero)));
    Isa::Store(acc + i + Isa::kBytes / 2,
               Isa::Add16(Isa::Load(acc + i + Isa::kBytes / 2), Isa::UnpackHi8(s, zero)));
  }
  for (; i < bytes; ++i)
    if (kPlane || (i & 3) != 3) acc[i] = static_cast<std::uint16_t>(acc[i] + source[i]);
}

// Calls loop(split, correctedSteps, correctedFinal) for a completing row, with the three
// as std::bool_constant (a closing row uses no step dividers).
template <class Loop>
std::int32_t WithCompleteForms(const VerticalRow& row, Loop loop) {
  const bool split = row.step->kind == kReduceSplit;
  const bool corrected = row.plan->correctedSteps;
  const bool correctedFinal = row.plan->final.form == kDivideCorrected;
  using T = std::true_type;
  using F = std::false_type;
  if (split && corrected) return correctedFinal ? loop(T{}, T{}, T{}) : loop(T{}, T{}, F{});
  if (split) return correctedFinal ? loop(T{}, F{}, T{}) : loop(T{}, F{}, F{});
  return correctedFinal ? loop(F{}, F{}, T{}) : loop(F{}, F{}, F{});
}

template <class Isa, bool kPlane>
inline void StoreCompleted(std::uint8_t* target, typename Isa::V bytes, typename Isa::V colour) {
  if constexpr (kPlane)
    Isa::Store(target, bytes);
  else
    Isa::Store(target, Isa::And(bytes, colour));
}

// A completing row: t = acc + (the row's part), the target is final(t), and the row's
// rest stays in the accumulator. A closing row adds whole and carries nothing.
template <class Isa, bool kSplit, bool kCorrectedSteps, bool kCorrectedFinal, bool kPlane>
std::int32_t CompleteRowLoop(const std::uint8_t* source, std::uint16_t* acc, std::uint8_t* target,
                             std::int32_t bytes, const ReduceStep& step,
                             const Divider16& finalDivider) {
  using V = typename Isa::V;
  const LaneDivider<Isa, kCorrectedFinal> final(finalDivider);
  const LaneDivider<Isa, kCorrectedSteps, false> complete(step.complete);
  const LaneDivider<Isa, kCorrectedSteps, false> carry(step.carry);
  const V zero = Isa::Zero();
  const V colour = Isa::ColourMask();
  std::int32_t i = 0;
  for (; i + Isa::kBytes <= bytes; i += Isa::kBytes) {
    const V s = Isa::Load(source + i);
    const V sLo = Isa::UnpackLo8(s, zero), sHi = Isa::UnpackHi8(s, zero);
    std::uint16_t* accLo = acc + i;
    std::uint16_t* accHi = acc + i + Isa::kBytes / 2;
    if constexpr (kSplit) {
      const V tLo = Isa::Add16(Isa::Load(accLo), complete(sLo));
      const V tHi = Isa::Add16(Isa::Load(accHi), complete(sHi));
      StoreCompleted<Isa, kPlane>(target + i, Isa::PackUs16(final(tLo), final(tHi)), colour);
      Isa::Store(accLo, carry(sLo));
      Isa::Store(accHi, carry(sHi));
    } else {
      const V tLo = Isa::Add16(Isa::Load(accLo), sLo);
      const V tHi = Isa::Add16(Isa::Load(accHi), sHi);
      StoreCompleted<Isa, kPlane>(target + i, Isa::PackUs16(final(tLo), final(tHi)), colour);
      Isa::Store(accLo, zero);
      Isa::Store(accHi, zero);
    }
  }
  return i;
}

template <class Isa, bool kPlane>
void CompleteRowT(const std::uint8_t* source, void* accumulator, std::uint8_t* target,
                  std::int32_t width, const VerticalRow& row) {
  if (!row.plan->simd) {
    if constexpr (kPlane)
      CompletePlaneRow_C(source, accumulator, target, width, row);
    else
      CompleteRow_C(source, accumulator, target, width, row);
    return;
  }
  auto* acc = static_cast<std::uint16_t*>(accumulator);
  const ReduceStep& step = *row.step;
  const Divider16& finalDivider = row.plan->final;
  const bool split = step.kind == kReduceSplit;
  const std::int32_t bytes = (kPlane ? 1 : 4) * width;
  std::int32_t i = WithCompleteForms(row, [&](auto s, auto c, auto f) {
    return CompleteRowLoop<Isa, decltype(s)::value, decltype(c)::value, decltype(f)::value, kPlane>(
        source, acc, target, bytes, step, finalDivider);
  });
  for (; i < bytes; ++i) {
    if (!kPlane && (i & 3) == 3) {
      target[i] = 0;
      continue;
    }
    const std::uint32_t s = source[i];
    const std::uint32_t t = acc[i] + (split ? ApplyDivider(step.complete, s) : s);
    target[i] = static_cast<std::uint8_t>(ApplyDivider(finalDivider, t));
    acc[i] = static_cast<std::uint16_t>(split ? ApplyDivider(step.carry, s) : 0);
  }
}

// ---------------------------------------------------------------------------------------
// Colour matrix: Isa::kGroup pixels per vector, four vectors per step, then single
// vectors, then the reference for the last pixels.

// One vector of pixels into its Y, Cb and Cr samples (32-bit lanes, below 256).
template <class Isa>
struct ColourVectors {
  using V = typename Isa::V;
  struct Samples {
    V y, cb, cr;
  };
  V wy, wcb, wcr, zero;

  ColourVectors(const std::int16_t* yWeights, const std::int16_t* cbWeights,
                const std::int16_t* crWeights)
      : wy(Isa::WeightLanes(yWeights)),
        wcb(Isa::WeightLanes(cbWeights)),
        wcr(Isa::WeightLanes(crWeights)),
        zero(Isa::Zero()) {}

  Samples operator()(const std::uint8_t* s) const {
    const V p = Isa::Load(s);
    const V lo = Isa::UnpackLo8(p, zero);
    const V hi = Isa::UnpackHi8(p, zero);
    return Samples{Isa::Luma(Isa::WeightedSums(lo, hi, wy)),
                   Isa::Chroma(Isa::WeightedSums(lo, hi, wcb)),
                   Isa::Chroma(Isa::WeightedSums(lo, hi, wcr))};
  }
};

// The pixels after the last step of four vectors: single vectors, then the reference.
// Kept out of the main loop, whose registers it would otherwise take.
template <class Isa>
__attribute__((noinline)) void RgbToYuvRowTail(const std::uint8_t* source, std::uint8_t* yOut,
                                               std::uint8_t* cbOut, std::uint8_t* crOut,
                                               std::int32_t pixels, const std::int16_t* yWeights,
                                               const std::int16_t* cbWeights,
                                               const std::int16_t* crWeights) {
  const ColourVectors<Isa> convert(yWeights, cbWeights, crWeights);
  std::int32_t x = 0;
  for (; x + Isa::kGroup <= pixels; x += Isa::kGroup) {
    const auto a = convert(source + 4 * x);
    Isa::StoreSamples(yOut + x, a.y);
    Isa::StoreSamples(cbOut + x, a.cb);
    Isa::StoreSamples(crOut + x, a.cr);
  }
  RgbToYuvRow_C(source + 4 * x, yOut + x, cbOut + x, crOut + x, pixels - x, yWeights, cbWeights,
                crWeights);
}

// Four vectors of Isa::kGroup pixels per step.
template <class Isa>
void RgbToYuvRowT(const std::uint8_t* source, std::uint8_t* yOut, std::uint8_t* cbOut,
                  std::uint8_t* crOut, std::int32_t width, const std::int16_t* yWeights,
                  const std::int16_t* cbWeights, const std::int16_t* crWeights) {
  constexpr std::int32_t kStep = 4 * Isa::kGroup;
  const std::int32_t pixels = 2 * (width / 2);
  const ColourVectors<Isa> convert(yWeights, cbWeights, crWeights);
  std::int32_t x = 0;
  for (; x + kStep <= pixels; x += kStep) {
    const std::uint8_t* s = source + 4 * x;
    const auto a = convert(s), b = convert(s + Isa::kBytes);
    const auto c = convert(s + 2 * Isa::kBytes), d = convert(s + 3 * Isa::kBytes);
    Isa::Store(yOut + x, Isa::PackSamples(a.y, b.y, c.y, d.y));
    Isa::Store(cbOut + x, Isa::PackSamples(a.cb, b.cb, c.cb, d.cb));
    Isa::Store(crOut + x, Isa::PackSamples(a.cr, b.cr, c.cr, d.cr));
  }
  if (x < pixels)
    RgbToYuvRowTail<Isa>(source + 4 * x, yOut + x, cbOut + x, crOut + x, pixels - x, yWeights,
                         cbWeights, crWeights);
}

// ---------------------------------------------------------------------------------------
// Chroma: margins and the two decimations.

template <class Isa>
void ExtendRowT(std::uint8_t* row, std::int32_t pictureWidth, std::int32_t alignedWidth) {
  const std::uint8_t edge = row[pictureWidth - 1];
  const typename Isa::V fill = Isa::Set8(edge);
  std::int32_t x = pictureWidth;
  for (; x + Isa::kBytes <= alignedWidth; x += Isa::kBytes) Isa::Store(row + x, fill);
  for (; x < alignedWidth; ++x) row[x] = edge;
}

// The pair weights of one multiply-add: taps 2p and 2p + 1 as the low and high 16 bits.
constexpr std::int32_t TapPair(int p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(kDecimationTaps[2 * p + 1]) << 16 |
                                   (static_cast<std::uint32_t>(kDecimationTaps[2 * p]) & 0xFFFF));
}

// The 26 inputs of outputs 0 .. 7 (head) and of the last 8 outputs (tail) of a line of
// n >= 48 samples, with the ends repeated: 2k - 5 .. 2k + 20 for the first output k.
inline void EndInputs(const std::uint8_t* source, std::int32_t n, std::uint8_t* head,
                      std::uint8_t* tail) {
  std::memset(head, source[0], 5);
  std::memcpy(head + 5, source, 21);
  std::memcpy(tail, source + n - 21, 21);
  std::memset(tail + 21, source[n - 1], 5);
}

// Isa::Decimate8 gives outputs k .. k + 7 from the input of output k's first tap (2k - 5),
// reading 26 inputs; Isa::DecimateBlock, where the block is wider, Isa::kDecimateBlock
// outputs the same way. The first and the last 8 outputs read a copy of their inputs
// with the ends repeated, so that every output goes through the same sums; the blocks
// between read the row. Blocks may overlap, since an output is exact wherever it is
// computed. The saturating packs clamp as the clip table does. Short lines take the
// reference.
template <class Isa>
void DecimateRowT(const std::uint8_t* source, std::uint8_t* destination, std::int32_t n,
                  const std::uint8_t* clip) {
  const std::int32_t outputs = n / 2;
  if (outputs < 24) {
    DecimateRow_C(source, destination, n, clip);
    return;
  }
  alignas(32) std::uint8_t head[32], tail[32];
  EndInputs(source, n, head, tail);
  Isa::Decimate8(head, destination);
  std::int32_t k = 8;
  if constexpr (Isa::kDecimateBlock > 8) {
    for (; k + Isa::kDecimateBlock <= outputs - 8; k += Isa::kDecimateBlock)
      Isa::DecimateBlock(source + 2 * k - 5, destination + k);
  }
  for (; k < outputs - 8; k += 8) {
    if (k > outputs - 16) k = outputs - 16;
    Isa::Decimate8(source + 2 * k - 5, destination + k);
  }
  Isa::Decimate8(tail, destination + outputs - 8);
}

// Isa::kBytes / 2 columns per step. The taps are symmetric, so rows t and 11 - t are
// added first; the six sums then go through three multiply-adds of interleaved pairs.
// The last columns take the reference.
template <class Isa>
void DecimateColumnsT(const std::uint8_t* const* rows, std::uint8_t* destination,
                      std::int32_t columns, const std::uint8_t* clip) {
  using V = typename Isa::V;
  constexpr std::int32_t kColumns = Isa::kBytes / 2;
  std::int32_t x = 0;
  for (; x + kColumns <= columns; x += kColumns) {
    V pairSum[6];
#pragma GCC unroll 8
    for (int t = 0; t < 6; ++t)
      pairSum[t] = Isa::Add16(Isa::WidenBytes(rows[t] + x), Isa::WidenBytes(rows[11 - t] + x));
    V lo = Isa::Set32(256), hi = lo;
#pragma GCC unroll 8
    for (int p = 0; p < 3; ++p) {
      const V weights = Isa::Set32(TapPair(p));
      lo =
          Isa::Add32(lo, Isa::MAdd16(Isa::UnpackLo16(pairSum[2 * p], pairSum[2 * p + 1]), weights));
      hi =
          Isa::Add32(hi, Isa::MAdd16(Isa::UnpackHi16(pairSum[2 * p], pairSum[2 * p + 1]), weights));
    }
    Isa::StoreNarrowed(destination + x,
                       Isa::PackS32(Isa::template Srai32<9>(lo), Isa::template Srai32<9>(hi)));
  }
  if (x == columns) return;
  const std::uint8_t* rest[12];
  for (int t = 0; t < 12; ++t) rest[t] = rows[t] + x;
  DecimateColumns_C(rest, destination + x, columns - x, clip);
}

// ---------------------------------------------------------------------------------------
// Horizontal scaling of plane rows: a band of Isa::kBytes / 2 rows (8 or 16) in vectors of
// 16-bit lanes, one lane per row. The band is transposed into a column buffer (one vector
// per source column), scaled along it into output columns, which are transposed back
// into the rows. The transposes work on 8 x 8 blocks of 128-bit vectors: a column of 16
// rows is two such halves side by side in memory, which is the 256-bit vector's layout.

template <class Isa>
constexpr std::int32_t PlaneBandRows() {
  return Isa::kBytes / 2;
}

// 8 vectors of 8 words, transposed in place: word j of vector r becomes word r of vector j.
inline void TransposeWords8x8(__m128i* v) {
  const __m128i t0 = _mm_unpacklo_epi16(v[0], v[1]), t1 = _mm_unpackhi_epi16(v[0], v[1]);
  const __m128i t2 = _mm_unpacklo_epi16(v[2], v[3]), t3 = _mm_unpackhi_epi16(v[2], v[3]);
  const __m128i t4 = _mm_unpacklo_epi16(v[4], v[5]), t5 = _mm_unpackhi_epi16(v[4], v[5]);
  const __m128i t6 = _mm_unpacklo_epi16(v[6], v[7]), t7 = _mm_unpackhi_epi16(v[6], v[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  v[0] = _mm_unpacklo_epi64(u0, u4);
  v[1] = _mm_unpackhi_epi64(u0, u4);
  v[2] = _mm_unpacklo_epi64(u1, u5);
  v[3] = _mm_unpackhi_epi64(u1, u5);
  v[4] = _mm_unpacklo_epi64(u2, u6);
  v[5] = _mm_unpackhi_epi64(u2, u6);
  v[6] = _mm_unpacklo_epi64(u3, u7);
  v[7] = _mm_unpackhi_epi64(u3, u7);
}

// The band's rows (of bytes, or of words) as one vector of words per column: column x at
// columns + Isa::kBytes * x, rows 8h .. 8h + 7 in its half h. A group cut short by the
// row's end is read through a zeroed copy, so nothing past the row is read.
template <class Isa, class Sample>
void TransposePlaneIn(const Sample* const* rows, std::int32_t width, std::uint8_t* columns) {
  constexpr bool kWords = sizeof(Sample) == 2;
  const __m128i zero = _mm_setzero_si128();
  for (std::int32_t x = 0; x < width; x += 8) {
    // The rows stream in ahead of the loads, a cache line at a time.
    if (x % 64 == 0)
      for (int r = 0; r < PlaneBandRows<Isa>(); ++r)
        _mm_prefetch(reinterpret_cast<const char*>(rows[r] + x) + 512, _MM_HINT_T0);
    for (int half = 0; half < PlaneBandRows<Isa>() / 8; ++half) {
      __m128i v[8];
      for (int r = 0; r < 8; ++r) {
        const Sample* row = rows[8 * half + r] + x;
        if (x + 8 <= width) {
          v[r] = kWords ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row))
                        : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
        } else {
          alignas(16) std::uint8_t padded[16] = {};
          std::memcpy(padded, row, sizeof(Sample) * static_cast<std::size_t>(width - x));
          v[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(padded));
        }
        if constexpr (!kWords) v[r] = _mm_unpacklo_epi8(v[r], zero);
      }
      TransposeWords8x8(v);
      for (int j = 0; j < 8; ++j)
        _mm_store_si128(reinterpret_cast<__m128i*>(columns + Isa::kBytes * (x + j) + 16 * half),
                        v[j]);
    }
  }
}

// Output columns 0 .. width - 1 back into the first `rows` rows of the band.
template <class Isa, class Sample>
void TransposePlaneOut(const std::uint8_t* columns, std::int32_t width, Sample* const* destinations,
                       std::int32_t rows) {
  constexpr bool kWords = sizeof(Sample) == 2;
  for (std::int32_t x = 0; x < width; x += 8) {
    const std::int32_t n = width - x < 8 ? width - x : 8;
    for (int half = 0; 8 * half < rows; ++half) {
      __m128i v[8];
      for (int j = 0; j < 8; ++j)
        v[j] = _mm_load_si128(
            reinterpret_cast<const __m128i*>(columns + Isa::kBytes * (x + j) + 16 * half));
      TransposeWords8x8(v);
      for (std::int32_t r = 8 * half; r < rows && r < 8 * half + 8; ++r) {
        const __m128i words = v[r - 8 * half];
        const __m128i samples = kWords ? words : _mm_packus_epi16(words, words);
        if (n == 8 && kWords) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(destinations[r] + x), samples);
        } else if (n == 8) {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(destinations[r] + x), samples);
        } else {
          alignas(16) std::uint8_t row[16];
          _mm_store_si128(reinterpret_cast<__m128i*>(row), samples);
          std::memcpy(destinations[r] + x, row, sizeof(Sample) * static_cast<std::size_t>(n));
        }
      }
    }
  }
}

// Area reduction along the columns, as ReduceBand does it.
template <class Isa, bool kCorrectedSteps, bool kCorrectedFinal, bool kShift>
void ReducePlaneColumns(const HorizontalPlan& plan, const std::uint8_t* columns,
                        std::uint8_t* outputs) {
  using V = typename Isa::V;
  const LaneDivider<Isa, kCorrectedFinal, kShift> final(plan.final);
  const ReduceStep* steps = plan.reduceSteps;
  V sum = Isa::Zero();
  std::uint8_t* out = outputs;
  for (std::int32_t j = 0; j < plan.sourceWidth; ++j) {
    const V c = Isa::Load(columns + Isa::kBytes * j);
    const ReduceStep& step = steps[j];
    if (step.kind == kReduceAdd) {
      sum = Isa::Add16(sum, c);
    } else if (step.kind == kReduceSplit) {
      Isa::Store(out, final(Isa::Add16(sum, DivideStep<Isa, kCorrectedSteps>(c, step.complete))));
      out += Isa::kBytes;
      sum = DivideStep<Isa, kCorrectedSteps>(c, step.carry);
    } else {
      Isa::Store(out, final(Isa::Add16(sum, c)));
      out += Isa::kBytes;
      sum = Isa::Zero();
    }
  }
}

// Linear enlargement along the columns, as EnlargeBand does it.
template <class Isa, bool kCorrected>
void EnlargePlaneColumns(const HorizontalPlan& plan, const std::uint8_t* columns,
                         std::uint8_t* outputs) {
  using V = typename Isa::V;
  const EnlargeStep* steps = plan.enlargeSteps;
  for (std::int32_t i = 0; i < plan.destinationWidth; ++i) {
    const EnlargeStep& step = steps[i];
    const V a = Isa::Load(columns + Isa::kBytes * step.left);
    const V b = Isa::Load(columns + Isa::kBytes * step.right);
    const LaneDivider<Isa, kCorrected, false> weight(step.weight);
    Isa::Store(outputs + Isa::kBytes * i,
               Isa::Sub16(Isa::Add16(a, weight(Isa::SubsU16(b, a))), weight(Isa::SubsU16(a, b))));
  }
}

template <class Isa, class Sample>
void ResamplePlaneBandT(const HorizontalPlan& plan, const Sample* const* sources,
                        Sample* const* destinations, std::int32_t rows, std::uint8_t* scratch) {
  constexpr std::int32_t kRows = PlaneBandRows<Isa>();
  if (plan.mode == kScaleCopy || !plan.simd) {
    if constexpr (sizeof(Sample) == 2)
      ResampleWordBand_C(plan, sources, destinations, rows, scratch);
    else
      ResamplePlaneBand_C(plan, sources, destinations, rows, scratch);
    return;
  }
  std::uint8_t* columns = scratch;
  std::uint8_t* outputs = scratch + Isa::kBytes * (static_cast<std::size_t>(plan.sourceWidth) + 8);
  for (std::int32_t first = 0; first < rows; first += kRows) {
    const std::int32_t count = rows - first < kRows ? rows - first : kRows;
    const Sample* band[kRows];
    for (int r = 0; r < kRows; ++r) band[r] = sources[first + (r < count ? r : count - 1)];
    TransposePlaneIn<Isa>(band, plan.sourceWidth, columns);
    const bool correctedFinal = plan.final.form == kDivideCorrected;
    const bool shift = plan.final.shift != 0;
    if (plan.mode == kScaleEnlarge) {
      if (plan.correctedSteps)
        EnlargePlaneColumns<Isa, true>(plan, columns, outputs);
      else
        EnlargePlaneColumns<Isa, false>(plan, columns, outputs);
    } else if (correctedFinal) {
      if (plan.correctedSteps)
        ReducePlaneColumns<Isa, true, true, false>(plan, columns, outputs);
      else
        ReducePlaneColumns<Isa, false, true, false>(plan, columns, outputs);
    } else if (plan.correctedSteps) {
      if (shift)
        ReducePlaneColumns<Isa, true, false, true>(plan, columns, outputs);
      else
        ReducePlaneColumns<Isa, true, false, false>(plan, columns, outputs);
    } else {
      if (shift)
        ReducePlaneColumns<Isa, false, false, true>(plan, columns, outputs);
      else
        ReducePlaneColumns<Isa, false, false, false>(plan, columns, outputs);
    }
    TransposePlaneOut<Isa>(outputs, plan.destinationWidth, destinations + first, count);
  }
}

// ---------------------------------------------------------------------------------------
// Vertical steps on rows of words, Isa::kBytes / 2 samples a vector: the byte steps
// without the widening and narrowing. The accumulator keeps one 16-bit sum per sample,
// in order.

template <class Isa, bool kCorrected>
std::int32_t InterpolateWordLoop(const std::uint16_t* current, const std::uint16_t* next,
                                 std::uint16_t* target, std::int32_t width,
                                 const Divider16& phaseWeight) {
  constexpr std::int32_t kLanes = Isa::kBytes / 2;
  const LaneDivider<Isa, kCorrected, false> weight(phaseWeight);
  std::int32_t x = 0;
  for (; x + kLanes <= width; x += kLanes) {
    const typename Isa::V a = Isa::Load(current + x), b = Isa::Load(next + x);
    Isa::Store(target + x,
               Isa::Sub16(Isa::Add16(a, weight(Isa::SubsU16(b, a))), weight(Isa::SubsU16(a, b))));
  }
  return x;
}

template <class Isa>
void InterpolateWordRowT(const std::uint16_t* current, const std::uint16_t* next,
                         std::uint16_t* target, std::int32_t width, const VerticalRow& row) {
  if (!row.plan->simd || row.phaseWeight == nullptr) {
    InterpolateWordRow_C(current, next, target, width, row);
    return;
  }
  const std::int32_t done =
      row.plan->correctedSteps
          ? InterpolateWordLoop<Isa, true>(current, next, target, width, *row.phaseWeight)
          : InterpolateWordLoop<Isa, false>(current, next, target, width, *row.phaseWeight);
  if (done < width)
    InterpolateWordRow_C(current + done, next + done, target + done, width - done, row);
}

template <class Isa>
void AccumulateWordRowT(const std::uint16_t* source, void* accumulator, std::int32_t width,
                        const VerticalRow& row) {
  if (!row.plan->simd) {
    AccumulateWordRow_C(source, accumulator, width, row);
    return;
  }
  constexpr std::int32_t kLanes = Isa::kBytes / 2;
  auto* acc = static_cast<std::uint16_t*>(accumulator);
  std::int32_t x = 0;
  for (; x + kLanes <= width; x += kLanes)
    Isa::Store(acc + x, Isa::Add16(Isa::Load(acc + x), Isa::Load(source + x)));
  for (; x < width; ++x) acc[x] = static_cast<std::uint16_t>(acc[x] + source[x]);
}

template <class Isa, bool kSplit, bool kCorrectedSteps, bool kCorrectedFinal>
std::int32_t CompleteWordLoop(const std::uint16_t* source, std::uint16_t* acc,
                              std::uint16_t* target, std::int32_t width, const ReduceStep& step,
                              const Divider16& finalDivider) {
  constexpr std::int32_t kLanes = Isa::kBytes / 2;
  const LaneDivider<Isa, kCorrectedFinal> final(finalDivider);
  const LaneDivider<Isa, kCorrectedSteps, false> complete(step.complete);
  const LaneDivider<Isa, kCorrectedSteps, false> carry(step.carry);
  std::int32_t x = 0;
  for (; x + kLanes <= width; x += kLanes) {
    const typename Isa::V s = Isa::Load(source + x);
    if constexpr (kSplit) {
      Isa::Store(target + x, final(Isa::Add16(Isa::Load(acc + x), complete(s))));
      Isa::Store(acc + x, carry(s));
    } else {
      Isa::Store(target + x, final(Isa::Add16(Isa::Load(acc + x), s)));
      Isa::Store(acc + x, Isa::Zero());
    }
  }
  return x;
}

template <class Isa>
void CompleteWordRowT(const std::uint16_t* source, void* accumulator, std::uint16_t* target,
                      std::int32_t width, const VerticalRow& row) {
  if (!row.plan->simd) {
    CompleteWordRow_C(source, accumulator, target, width, row);
    return;
  }
  auto* acc = static_cast<std::uint16_t*>(accumulator);
  const ReduceStep& step = *row.step;
  const Divider16& finalDivider = row.plan->final;
  const bool split = step.kind == kReduceSplit;
  std::int32_t x = WithCompleteForms(row, [&](auto s, auto c, auto f) {
    return CompleteWordLoop<Isa, decltype(s)::value, decltype(c)::value, decltype(f)::value>(
        source, acc, target, width, step, finalDivider);
  });
  for (; x < width; ++x) {
    const std::uint32_t s = source[x];
    const std::uint32_t t = acc[x] + (split ? ApplyDivider(step.complete, s) : s);
    target[x] = static_cast<std::uint16_t>(ApplyDivider(finalDivider, t));
    acc[x] = static_cast<std::uint16_t>(split ? ApplyDivider(step.carry, s) : 0);
  }
}

// ---------------------------------------------------------------------------------------

// The table of one x86 level: every entry is its own.
template <class Isa>
void FillKernels(Kernels& k) {
  k = Kernels{.importPaletteRow = ImportPaletteRowT<Isa>,
              .importRgb555Row = ImportRgb555RowT<Isa>,
              .importBgrRow = ImportBgrRowT<Isa>,
              .resampleBand = ResampleBandT<Isa, 4>,
              .resampleBandBgr = ResampleBandT<Isa, 3>,
              .interpolateRow = InterpolateRowT<Isa, false>,
              .accumulateRow = AccumulateRowT<Isa, false>,
              .completeRow = CompleteRowT<Isa, false>,
              .rgbToYuvRow = RgbToYuvRowT<Isa>,
              .extendRow = ExtendRowT<Isa>,
              .decimateRow = DecimateRowT<Isa>,
              .decimateColumns = DecimateColumnsT<Isa>,
              .resamplePlaneBand = ResamplePlaneBandT<Isa, std::uint8_t>,
              .interpolatePlaneRow = InterpolateRowT<Isa, true>,
              .accumulatePlaneRow = AccumulateRowT<Isa, true>,
              .completePlaneRow = CompleteRowT<Isa, true>,
              .resampleWordBand = ResamplePlaneBandT<Isa, std::uint16_t>,
              .interpolateWordRow = InterpolateWordRowT<Isa>,
              .accumulateWordRow = AccumulateWordRowT<Isa>,
              .completeWordRow = CompleteWordRowT<Isa>};
}

}  // namespace
}  // namespace pelmora::simd
