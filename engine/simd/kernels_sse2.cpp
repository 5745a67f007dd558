// SSE2 kernels, which every x86-64 processor runs. Compiled with -msse2 (CMakeLists.txt),
// the default of x86-64 compilers.
#include "engine/simd/kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "engine/simd/x86_shared.h"

namespace pelmora::simd {
namespace {

// 16-bit lanes in 128-bit vectors; a band is 4 rows and a transposed group 4 pixels.
struct Sse2 {
  using V = __m128i;
  using Count = __m128i;
  static constexpr int kBytes = 16;
  static constexpr int kBandRows = 4;
  static constexpr int kGroup = 4;
  static constexpr int kGroupBytes = 4 * 16;

  static V Zero() { return _mm_setzero_si128(); }
  static V Set32(std::uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static Count ShiftCount(int bits) { return _mm_cvtsi32_si128(bits); }
  static V ColourMask() { return _mm_set1_epi32(0x00FFFFFF); }
  static V Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void Store(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static V Add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  static V MulHi(V a, V b) { return _mm_mulhi_epu16(a, b); }
  static V MulLo(V a, V b) { return _mm_mullo_epi16(a, b); }
  static V SubsU16(V a, V b) { return _mm_subs_epu16(a, b); }
  static V CmpEq16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Srl16(V a, Count n) { return _mm_srl_epi16(a, n); }
  static V UnpackLo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V PackUs16(V a, V b) { return _mm_packus_epi16(a, b); }

  // 4 pixels of one row as 4-byte pixels: a plain load, or the 12 bytes of 3-byte pixels
  // moved into place by byte shifts (fourth bytes 0). GroupReach: the bytes a load reads.
  template <int kBytes>
  static constexpr std::size_t GroupReach() { return 16; }
  template <int kBytes>
  static V LoadPixels(const std::uint8_t* p) {
    const V v = Load(p);
    if constexpr (kBytes == 4) {
      return v;
    } else {
      const V p01 = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
      const V p23 = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
      return And(_mm_unpacklo_epi64(p01, p23), ColourMask());
    }
  }
  static void Prefetch(const std::uint8_t* const* rows, std::size_t offset) {
    for (int i = 0; i < 4; ++i) _mm_prefetch(reinterpret_cast<const char*>(rows[i] + offset), _MM_HINT_T0);
  }
  static void ExpandBgrRow(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
    std::int32_t x = 0;
    for (; x + 6 <= width; x += 4) Store(destination + 4 * x, LoadPixels<3>(source + 3 * x));
    for (; x < width; ++x) {
      const std::uint8_t pixel[4] = {source[3 * x], source[3 * x + 1], source[3 * x + 2], 0};
      std::memcpy(destination + 4 * x, pixel, 4);
    }
  }

  // 4 pixels of 4 rows; group vector j holds pixel j of rows 0-3.
  template <int kBytes>
  static void TransposeIn(const std::uint8_t* const* rows, std::size_t offset, std::uint8_t* group) {
    const V r0 = LoadPixels<kBytes>(rows[0] + offset), r1 = LoadPixels<kBytes>(rows[1] + offset);
    const V r2 = LoadPixels<kBytes>(rows[2] + offset), r3 = LoadPixels<kBytes>(rows[3] + offset);
    const V t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
    const V t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
    Store(group + 0, _mm_unpacklo_epi64(t0, t2));
    Store(group + 16, _mm_unpackhi_epi64(t0, t2));
    Store(group + 32, _mm_unpacklo_epi64(t1, t3));
    Store(group + 48, _mm_unpackhi_epi64(t1, t3));
  }
  template <int kBytes>
  static void TransposeInAfterStart(const std::uint8_t* const* rows, std::size_t offset, std::uint8_t* group) {
    TransposeIn<kBytes>(rows, offset, group);
  }
  // Pixel j of rows 0-1 (ColumnLo) and rows 2-3 (ColumnHi), four lanes per row.
  static V ColumnLo(const std::uint8_t* group, int j) { return UnpackLo8(Load(group + 16 * j), Zero()); }
  static V ColumnHi(const std::uint8_t* group, int j) { return UnpackHi8(Load(group + 16 * j), Zero()); }
  // Column j of a group as one 16-byte column, and its two halves widened.
  static void StoreColumn(const std::uint8_t* group, int j, std::uint8_t* column) {
    std::memcpy(column, group + 16 * j, 16);
  }
  static V WidenLo(const std::uint8_t* column) { return UnpackLo8(Load(column), Zero()); }
  static V WidenHi(const std::uint8_t* column) { return UnpackHi8(Load(column), Zero()); }
  // Computed pixels get fourth byte 0: from 3-byte pixels it is 0 already.
  template <int kBytes>
  static void PackColumn(V lo, V hi, std::uint8_t* slot) {
    if constexpr (kBytes == 3)
      Store(slot, PackUs16(lo, hi));
    else
      Store(slot, And(PackUs16(lo, hi), ColourMask()));
  }
  static void TransposeOut(const std::uint8_t* slots, std::uint8_t* const* destinations, int rows,
                           std::int32_t pixel, int count) {
    V c[4];
    #pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) c[i] = i < count ? Load(slots + 16 * i) : Zero();
    const V t0 = _mm_unpacklo_epi32(c[0], c[1]), t1 = _mm_unpackhi_epi32(c[0], c[1]);
    const V t2 = _mm_unpacklo_epi32(c[2], c[3]), t3 = _mm_unpackhi_epi32(c[2], c[3]);
    const V out[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2),
                      _mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3)};
    for (int r = 0; r < rows; ++r) {
      std::uint8_t* d = destinations[r] + 4 * static_cast<std::size_t>(pixel);
      if (count == 4) {
        Store(d, out[r]);
      } else {
        alignas(16) std::uint8_t row[16];
        Store(row, out[r]);
        std::memcpy(d, row, 4 * static_cast<std::size_t>(count));
      }
    }
  }
};

// Merges computed colour bytes (fourth bytes zero) into 4 destination pixels.
inline void StoreColours(std::uint8_t* destination, __m128i colours) {
  const __m128i keepFourth = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i kept = _mm_and_si128(Sse2::Load(destination), keepFourth);
  Sse2::Store(destination, _mm_or_si128(kept, colours));
}

void ImportPaletteRow_SSE2(const std::uint8_t* source, std::uint8_t* destination,
                           std::int32_t width, const RGBQUAD* table, std::uint32_t entries) {
  // Entries are read as whole 4-byte words: only a full table has them all.
  if (entries < 256) {
    ImportPaletteRow_C(source, destination, width, table, entries);
    return;
  }
  auto entry = [table](std::uint8_t index) {
    int word;
    std::memcpy(&word, &table[index], sizeof word);
    return word;
  };
  const __m128i colour = Sse2::ColourMask();
  std::int32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i looked = _mm_setr_epi32(entry(source[x]), entry(source[x + 1]),
                                          entry(source[x + 2]), entry(source[x + 3]));
    StoreColours(destination + 4 * x, _mm_and_si128(looked, colour));
  }
  ImportPaletteRow_C(source + x, destination + 4 * x, width - x, table, entries);
}

void ImportRgb555Row_SSE2(const std::uint8_t* source, std::uint8_t* destination,
                          std::int32_t width) {
  const __m128i top5 = _mm_set1_epi16(0xF8);
  std::int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i v = Sse2::Load(source + 2 * x);
    const __m128i blue = _mm_and_si128(_mm_slli_epi16(v, 3), top5);
    const __m128i green = _mm_and_si128(_mm_srli_epi16(v, 2), top5);
    const __m128i red = _mm_and_si128(_mm_srli_epi16(v, 7), top5);
    const __m128i blueGreen = _mm_or_si128(blue, _mm_slli_epi16(green, 8));
    StoreColours(destination + 4 * x, _mm_unpacklo_epi16(blueGreen, red));
    StoreColours(destination + 4 * x + 16, _mm_unpackhi_epi16(blueGreen, red));
  }
  ImportRgb555Row_C(source + 2 * x, destination + 4 * x, width - x);
}

void ImportBgrRow_SSE2(const std::uint8_t* source, std::uint8_t* destination,
                       std::int32_t width) {
  std::int32_t x = 0;
  // Each step reads source bytes 3x .. 3x + 15 for 4 pixels (12 bytes).
  for (; x + 6 <= width; x += 4) StoreColours(destination + 4 * x, Sse2::LoadPixels<3>(source + 3 * x));
  ImportBgrRow_C(source + 3 * x, destination + 4 * x, width - x);
}

void ResampleBand_SSE2(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                       std::uint8_t* const* destinations, std::int32_t rows) {
  ResampleBandT<Sse2, 4>(plan, sources, destinations, rows);
}
void ResampleBandBgr_SSE2(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                          std::uint8_t* const* destinations, std::int32_t rows) {
  ResampleBandT<Sse2, 3>(plan, sources, destinations, rows);
}
void InterpolateRow_SSE2(const std::uint8_t* current, const std::uint8_t* next,
                         std::uint8_t* target, std::int32_t width, const VerticalRow& row) {
  InterpolateRowT<Sse2>(current, next, target, width, row);
}
void AccumulateRow_SSE2(const std::uint8_t* source, void* accumulator, std::int32_t width,
                        const VerticalRow& row) {
  AccumulateRowT<Sse2>(source, accumulator, width, row);
}
void CompleteRow_SSE2(const std::uint8_t* source, void* accumulator, std::uint8_t* target,
                      std::int32_t width, const VerticalRow& row) {
  CompleteRowT<Sse2>(source, accumulator, target, width, row);
}

inline __m128i WeightLanes(const std::int16_t* w) {
  return _mm_setr_epi16(w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[3]);
}

// The weighted sums of 4 pixels, in order: the multiply-add gives two halves per pixel,
// which the even/odd shuffles line up for one add.
inline __m128i WeightedSums(__m128i lo, __m128i hi, __m128i weights) {
  const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(lo, weights));
  const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(hi, weights));
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// s * 219 and s * 224 modulo 2^32 from shifts (SSE2 has no 32-bit multiply):
// 219 = 256 - 32 - 4 - 1 and 224 = 256 - 32.
inline __m128i Times219(__m128i s) {
  const __m128i t = _mm_sub_epi32(_mm_slli_epi32(s, 8), _mm_slli_epi32(s, 5));
  return _mm_sub_epi32(_mm_sub_epi32(t, _mm_slli_epi32(s, 2)), s);
}
inline __m128i Times224(__m128i s) { return _mm_sub_epi32(_mm_slli_epi32(s, 8), _mm_slli_epi32(s, 5)); }

// The offsets folded under the final shift, as in the AVX2 file: exact for the rows of
// the coefficient tables.
inline __m128i Luma(__m128i sum) {
  return _mm_srli_epi32(_mm_add_epi32(Times219(sum), _mm_set1_epi32(0x84000 << 8)), 23);
}
inline __m128i Chroma(__m128i sum) {
  return _mm_srli_epi32(_mm_add_epi32(Times224(sum), _mm_set1_epi32(0x404000 << 8)), 23);
}

inline __m128i PackSamples(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

void RgbToYuvRow_SSE2(const std::uint8_t* source, std::uint8_t* yOut, std::uint8_t* cbOut,
                      std::uint8_t* crOut, std::int32_t width, const std::int16_t* yWeights,
                      const std::int16_t* cbWeights, const std::int16_t* crWeights) {
  const std::int32_t pixels = 2 * (width / 2);
  const __m128i wy = WeightLanes(yWeights), wcb = WeightLanes(cbWeights), wcr = WeightLanes(crWeights);
  const __m128i zero = _mm_setzero_si128();
  struct Samples {
    __m128i y, cb, cr;
  };
  auto convert4 = [&](const std::uint8_t* s) {
    const __m128i p = Sse2::Load(s);
    const __m128i lo = _mm_unpacklo_epi8(p, zero);  // pixels 0, 1
    const __m128i hi = _mm_unpackhi_epi8(p, zero);  // pixels 2, 3
    return Samples{Luma(WeightedSums(lo, hi, wy)), Chroma(WeightedSums(lo, hi, wcb)),
                   Chroma(WeightedSums(lo, hi, wcr))};
  };
  std::int32_t x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const Samples a = convert4(source + 4 * x), b = convert4(source + 4 * x + 16);
    const Samples c = convert4(source + 4 * x + 32), d = convert4(source + 4 * x + 48);
    Sse2::Store(yOut + x, PackSamples(a.y, b.y, c.y, d.y));
    Sse2::Store(cbOut + x, PackSamples(a.cb, b.cb, c.cb, d.cb));
    Sse2::Store(crOut + x, PackSamples(a.cr, b.cr, c.cr, d.cr));
  }
  RgbToYuvRow_C(source + 4 * x, yOut + x, cbOut + x, crOut + x, pixels - x, yWeights, cbWeights,
                crWeights);
}

void ExtendRow_SSE2(std::uint8_t* row, std::int32_t pictureWidth, std::int32_t alignedWidth) {
  const std::uint8_t edge = row[pictureWidth - 1];
  const __m128i fill = _mm_set1_epi8(static_cast<char>(edge));
  std::int32_t x = pictureWidth;
  for (; x + 16 <= alignedWidth; x += 16) Sse2::Store(row + x, fill);
  for (; x < alignedWidth; ++x) row[x] = edge;
}

// Outputs k .. k + 7 from `p`, the input of output k's first tap (2k - 5): each of the
// six loads holds the input pairs (2k - 5 + 2q, 2k - 4 + 2q) of the eight outputs, four
// per widened half. Reads p[0 .. 25].
inline __m128i DecimateOutputs8(const std::uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = _mm_set1_epi32(256), hi = lo;
#pragma GCC unroll 8
  for (int q = 0; q < 6; ++q) {
    const __m128i bytes = Sse2::Load(p + 2 * q);
    const __m128i weights = _mm_set1_epi32(TapPair(q));
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), weights));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), weights));
  }
  const __m128i words = _mm_packs_epi32(_mm_srai_epi32(lo, 9), _mm_srai_epi32(hi, 9));
  return _mm_packus_epi16(words, words);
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

void DecimateRow_SSE2(const std::uint8_t* source, std::uint8_t* destination, std::int32_t n,
                      const std::uint8_t* clip) {
  const std::int32_t outputs = n / 2;
  if (outputs < 24) {
    for (std::int32_t k = 0; k < outputs; ++k) destination[k] = DecimateOutput(source, n, k, clip);
    return;
  }
  // As in the AVX2 version: clamped copies for the first and last 8 outputs, the row
  // itself for the (possibly overlapping) blocks between.
  alignas(16) std::uint8_t head[32], tail[32];
  EndInputs(source, n, head, tail);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(destination), DecimateOutputs8(head));
  for (std::int32_t k = 8; k < outputs - 8; k += 8) {
    if (k > outputs - 16) k = outputs - 16;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + k), DecimateOutputs8(source + 2 * k - 5));
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + outputs - 8), DecimateOutputs8(tail));
}

void DecimateColumns_SSE2(const std::uint8_t* const* rows, std::uint8_t* destination,
                          std::int32_t columns, const std::uint8_t* clip) {
  const __m128i zero = _mm_setzero_si128();
  std::int32_t x = 0;
  for (; x + 8 <= columns; x += 8) {
    __m128i pairSum[6];
    #pragma GCC unroll 8
    for (int t = 0; t < 6; ++t) {
      const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[t] + x)), zero);
      const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[11 - t] + x)), zero);
      pairSum[t] = _mm_add_epi16(a, b);
    }
    __m128i lo = _mm_set1_epi32(256), hi = lo;
    #pragma GCC unroll 8
    for (int p = 0; p < 3; ++p) {
      const __m128i weights = _mm_set1_epi32(TapPair(p));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(pairSum[2 * p], pairSum[2 * p + 1]), weights));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(pairSum[2 * p], pairSum[2 * p + 1]), weights));
    }
    const __m128i words = _mm_packs_epi32(_mm_srai_epi32(lo, 9), _mm_srai_epi32(hi, 9));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + x), _mm_packus_epi16(words, words));
  }
  for (; x < columns; ++x) destination[x] = DecimateColumn(rows, x, clip);
}

}  // namespace

void FillKernels_SSE2(Kernels& k) {
  k.importPaletteRow = ImportPaletteRow_SSE2;
  k.importRgb555Row = ImportRgb555Row_SSE2;
  k.importBgrRow = ImportBgrRow_SSE2;
  k.resampleBand = ResampleBand_SSE2;
  k.resampleBandBgr = ResampleBandBgr_SSE2;
  k.interpolateRow = InterpolateRow_SSE2;
  k.accumulateRow = AccumulateRow_SSE2;
  k.completeRow = CompleteRow_SSE2;
  k.rgbToYuvRow = RgbToYuvRow_SSE2;
  k.extendRow = ExtendRow_SSE2;
  k.decimateRow = DecimateRow_SSE2;
  k.decimateColumns = DecimateColumns_SSE2;
}

}  // namespace pelmora::simd

#else

namespace pelmora::simd {
void FillKernels_SSE2(Kernels&) {}
}  // namespace pelmora::simd

#endif
