// AVX2 kernels. This file alone is compiled with -mavx2 (CMakeLists.txt); the dispatch
// calls it only where CPUID and XGETBV report AVX2 with the YMM state saved.
#include "engine/simd/kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "engine/simd/x86_shared.h"

namespace pelmora::simd {
namespace {

// 16-bit lanes in 256-bit vectors; a band is 8 rows and a transposed group 8 pixels.
struct Avx2 {
  using V = __m256i;
  using Count = __m128i;
  static constexpr int kBytes = 32;
  static constexpr int kBandRows = 8;
  static constexpr int kGroup = 8;
  static constexpr int kGroupBytes = 8 * 32;

  static V Zero() { return _mm256_setzero_si256(); }
  static V Set32(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static Count ShiftCount(int bits) { return _mm_cvtsi32_si128(bits); }
  static V ColourMask() { return _mm256_set1_epi32(0x00FFFFFF); }
  static V Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void Store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V MulHi(V a, V b) { return _mm256_mulhi_epu16(a, b); }
  static V MulLo(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V SubsU16(V a, V b) { return _mm256_subs_epu16(a, b); }
  static V CmpEq16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Srl16(V a, Count n) { return _mm256_srl_epi16(a, n); }
  static V UnpackLo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V PackUs16(V a, V b) { return _mm256_packus_epi16(a, b); }

  // 8 pixels of one row as 4-byte pixels: a plain load, or the 24 bytes of 3-byte pixels
  // spread by one shuffle per half (fourth bytes 0). GroupReach: the bytes a load reads.
  template <int kBytes>
  static constexpr std::size_t GroupReach() { return kBytes == 4 ? 32 : 28; }
  template <int kBytes>
  static V LoadPixels(const std::uint8_t* p) {
    if constexpr (kBytes == 4) {
      return Load(p);
    } else {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
      const V spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                        0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    }
  }
  // The same for a group that does not start the row: 3-byte pixels come from one load
  // that begins 4 bytes early, each half then spread by its own shuffle.
  template <int kBytes>
  static V LoadPixelsAfterStart(const std::uint8_t* p) {
    if constexpr (kBytes == 4) {
      return Load(p);
    } else {
      const V spread = _mm256_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1,
                                        0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      return _mm256_shuffle_epi8(Load(p - 4), spread);
    }
  }
  // Asks for the line at `offset` of every row of a band (a hint; it never faults).
  static void Prefetch(const std::uint8_t* const* rows, std::size_t offset) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) _mm_prefetch(reinterpret_cast<const char*>(rows[i] + offset), _MM_HINT_T0);
  }
  static void ExpandBgrRow(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
    std::int32_t x = 0;
    for (; x + 10 <= width; x += 8) Store(destination + 4 * x, LoadPixels<3>(source + 3 * x));
    for (; x < width; ++x) {
      const std::uint8_t pixel[4] = {source[3 * x], source[3 * x + 1], source[3 * x + 2], 0};
      std::memcpy(destination + 4 * x, pixel, 4);
    }
  }

  // 8 pixels of 8 rows. Group vector i < 4 holds rows 0-3 of pixels i (low half) and
  // i + 4 (high half); vector 4 + i the same for rows 4-7.
  static void TransposeRows(const V* r, std::uint8_t* group) {
#pragma GCC unroll 8
    for (int half = 0; half < 2; ++half) {
      const V* q = r + 4 * half;
      const V t0 = _mm256_unpacklo_epi32(q[0], q[1]);
      const V t1 = _mm256_unpackhi_epi32(q[0], q[1]);
      const V t2 = _mm256_unpacklo_epi32(q[2], q[3]);
      const V t3 = _mm256_unpackhi_epi32(q[2], q[3]);
      std::uint8_t* g = group + 128 * half;
      Store(g + 0, _mm256_unpacklo_epi64(t0, t2));
      Store(g + 32, _mm256_unpackhi_epi64(t0, t2));
      Store(g + 64, _mm256_unpacklo_epi64(t1, t3));
      Store(g + 96, _mm256_unpackhi_epi64(t1, t3));
    }
  }
  template <int kBytes>
  static void TransposeIn(const std::uint8_t* const* rows, std::size_t offset, std::uint8_t* group) {
    V r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = LoadPixels<kBytes>(rows[i] + offset);
    TransposeRows(r, group);
  }
  template <int kBytes>
  static void TransposeInAfterStart(const std::uint8_t* const* rows, std::size_t offset, std::uint8_t* group) {
    V r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = LoadPixelsAfterStart<kBytes>(rows[i] + offset);
    TransposeRows(r, group);
  }
  // Pixel j of rows 0-3 (ColumnLo) and rows 4-7 (ColumnHi), one row per 128-bit half
  // pair: lanes 0-3 row 0, 4-7 row 1, 8-11 row 2, 12-15 row 3.
  static V ColumnLo(const std::uint8_t* group, int j) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(
        reinterpret_cast<const __m128i*>(group + 32 * (j & 3) + 16 * (j >> 2))));
  }
  static V ColumnHi(const std::uint8_t* group, int j) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(
        reinterpret_cast<const __m128i*>(group + 128 + 32 * (j & 3) + 16 * (j >> 2))));
  }
  // Column j of a group as one 32-byte column (rows 0-3, then rows 4-7), and the two
  // halves of such a column widened.
  static void StoreColumn(const std::uint8_t* group, int j, std::uint8_t* column) {
    std::memcpy(column, group + 32 * (j & 3) + 16 * (j >> 2), 16);
    std::memcpy(column + 16, group + 128 + 32 * (j & 3) + 16 * (j >> 2), 16);
  }
  static V WidenLo(const std::uint8_t* column) {
    return _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(column)));
  }
  static V WidenHi(const std::uint8_t* column) {
    return _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(column + 16)));
  }
  // The in-lane pack leaves the rows in dword order 0, 1, 4, 5, 2, 3, 6, 7, which
  // TransposeOut undoes. Computed pixels get fourth byte 0: from 3-byte pixels it is 0
  // already.
  template <int kBytes>
  static void PackColumn(V lo, V hi, std::uint8_t* slot) {
    if constexpr (kBytes == 3)
      Store(slot, PackUs16(lo, hi));
    else
      Store(slot, And(PackUs16(lo, hi), ColourMask()));
  }
  static void TransposeOut(const std::uint8_t* slots, std::uint8_t* const* destinations, int rows,
                           std::int32_t pixel, int count) {
    V c[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) c[i] = i < count ? Load(slots + 32 * i) : Zero();
    const V t0 = _mm256_unpacklo_epi32(c[0], c[1]), t1 = _mm256_unpackhi_epi32(c[0], c[1]);
    const V t2 = _mm256_unpacklo_epi32(c[2], c[3]), t3 = _mm256_unpackhi_epi32(c[2], c[3]);
    const V t4 = _mm256_unpacklo_epi32(c[4], c[5]), t5 = _mm256_unpackhi_epi32(c[4], c[5]);
    const V t6 = _mm256_unpacklo_epi32(c[6], c[7]), t7 = _mm256_unpackhi_epi32(c[6], c[7]);
    const V s0 = _mm256_unpacklo_epi64(t0, t2), s1 = _mm256_unpackhi_epi64(t0, t2);
    const V s2 = _mm256_unpacklo_epi64(t1, t3), s3 = _mm256_unpackhi_epi64(t1, t3);
    const V s4 = _mm256_unpacklo_epi64(t4, t6), s5 = _mm256_unpackhi_epi64(t4, t6);
    const V s6 = _mm256_unpacklo_epi64(t5, t7), s7 = _mm256_unpackhi_epi64(t5, t7);
    // Dword k of every packed column: rows 0, 1, 4, 5, 2, 3, 6, 7 for k = 0 .. 7.
    V out[8];
    out[0] = _mm256_permute2x128_si256(s0, s4, 0x20);
    out[1] = _mm256_permute2x128_si256(s1, s5, 0x20);
    out[4] = _mm256_permute2x128_si256(s2, s6, 0x20);
    out[5] = _mm256_permute2x128_si256(s3, s7, 0x20);
    out[2] = _mm256_permute2x128_si256(s0, s4, 0x31);
    out[3] = _mm256_permute2x128_si256(s1, s5, 0x31);
    out[6] = _mm256_permute2x128_si256(s2, s6, 0x31);
    out[7] = _mm256_permute2x128_si256(s3, s7, 0x31);
    for (int r = 0; r < rows; ++r) {
      std::uint8_t* d = destinations[r] + 4 * static_cast<std::size_t>(pixel);
      if (count == 8) {
        Store(d, out[r]);
      } else {
        alignas(32) std::uint8_t row[32];
        Store(row, out[r]);
        std::memcpy(d, row, 4 * static_cast<std::size_t>(count));
      }
    }
  }
};

// Merges computed colour bytes (fourth bytes zero) into 8 destination pixels. (No vector
// constant lives at namespace scope: its initialisation would run AVX2 code at start-up.)
inline void StoreColours(std::uint8_t* destination, __m256i colours) {
  const __m256i keepFourth = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i kept = _mm256_and_si256(Avx2::Load(destination), keepFourth);
  Avx2::Store(destination, _mm256_or_si256(kept, colours));
}

void ImportPaletteRow_AVX2(const std::uint8_t* source, std::uint8_t* destination,
                           std::int32_t width, const RGBQUAD* table, std::uint32_t entries) {
  // The gather reads all four bytes of an entry: only a full table has them all.
  if (entries < 256) {
    ImportPaletteRow_C(source, destination, width, table, entries);
    return;
  }
  const auto* entriesBase = reinterpret_cast<const int*>(table);
  const __m256i colour = Avx2::ColourMask();
  std::int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i index =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + x)));
    const __m256i looked = _mm256_i32gather_epi32(entriesBase, index, 4);
    StoreColours(destination + 4 * x, _mm256_and_si256(looked, colour));
  }
  ImportPaletteRow_C(source + x, destination + 4 * x, width - x, table, entries);
}

void ImportRgb555Row_AVX2(const std::uint8_t* source, std::uint8_t* destination,
                          std::int32_t width) {
  const __m256i top5 = _mm256_set1_epi16(0xF8);
  std::int32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i v = Avx2::Load(source + 2 * x);
    const __m256i blue = _mm256_and_si256(_mm256_slli_epi16(v, 3), top5);
    const __m256i green = _mm256_and_si256(_mm256_srli_epi16(v, 2), top5);
    const __m256i red = _mm256_and_si256(_mm256_srli_epi16(v, 7), top5);
    const __m256i blueGreen = _mm256_or_si256(blue, _mm256_slli_epi16(green, 8));
    const __m256i lo = _mm256_unpacklo_epi16(blueGreen, red);  // pixels 0-3 | 8-11
    const __m256i hi = _mm256_unpackhi_epi16(blueGreen, red);  // pixels 4-7 | 12-15
    StoreColours(destination + 4 * x, _mm256_permute2x128_si256(lo, hi, 0x20));
    StoreColours(destination + 4 * x + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  ImportRgb555Row_C(source + 2 * x, destination + 4 * x, width - x);
}

void ImportBgrRow_AVX2(const std::uint8_t* source, std::uint8_t* destination,
                       std::int32_t width) {
  std::int32_t x = 0;
  // Each step reads source bytes 3x .. 3x + 27 for 8 pixels (24 bytes).
  for (; x + 10 <= width; x += 8) StoreColours(destination + 4 * x, Avx2::LoadPixels<3>(source + 3 * x));
  ImportBgrRow_C(source + 3 * x, destination + 4 * x, width - x);
}

void ResampleBand_AVX2(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                       std::uint8_t* const* destinations, std::int32_t rows) {
  ResampleBandT<Avx2, 4>(plan, sources, destinations, rows);
}
void ResampleBandBgr_AVX2(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                          std::uint8_t* const* destinations, std::int32_t rows) {
  ResampleBandT<Avx2, 3>(plan, sources, destinations, rows);
}
void InterpolateRow_AVX2(const std::uint8_t* current, const std::uint8_t* next,
                         std::uint8_t* target, std::int32_t width, const VerticalRow& row) {
  InterpolateRowT<Avx2>(current, next, target, width, row);
}
void AccumulateRow_AVX2(const std::uint8_t* source, void* accumulator, std::int32_t width,
                        const VerticalRow& row) {
  AccumulateRowT<Avx2>(source, accumulator, width, row);
}
void CompleteRow_AVX2(const std::uint8_t* source, void* accumulator, std::uint8_t* target,
                      std::int32_t width, const VerticalRow& row) {
  CompleteRowT<Avx2>(source, accumulator, target, width, row);
}

// The four weights of a coefficient row in every group of four 16-bit lanes.
inline __m256i WeightLanes(const std::int16_t* w) {
  std::uint64_t packed = 0;
  std::memcpy(&packed, w, sizeof packed);
  return _mm256_set1_epi64x(static_cast<long long>(packed));
}

// The weighted sums of 8 pixels, in order: the multiply-add gives two halves per pixel
// (blue and green, red and fourth) and the horizontal add joins them.
inline __m256i WeightedSums(__m256i lo, __m256i hi, __m256i weights) {
  return _mm256_hadd_epi32(_mm256_madd_epi16(lo, weights), _mm256_madd_epi16(hi, weights));
}

// Y = ((t >> 8) + 0x84000) >> 15 with t = sY * 219 is floor((t + 0x84000 * 2^8) / 2^23):
// the inner floor drops only bits below 2^8, which cannot carry into bit 23 once the
// offset is a whole multiple of 2^8. For the rows of the tables sY lies in 0 .. 255 *
// 32769, so t + 0x8400000 stays below 2^31.
inline __m256i Luma(__m256i sum) {
  const __m256i t = _mm256_mullo_epi32(sum, _mm256_set1_epi32(219));
  return _mm256_srli_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(0x84000 << 8)), 23);
}

// C = ((t >> 8, arithmetic) + 0x404000) >> 15 with t = s * 224, folded the same way:
// |s| <= 255 * 16384, so t + 0x40400000 lies in 2^27 .. 2^31 and the last shift sees a
// positive value, as in the reference.
inline __m256i Chroma(__m256i sum) {
  const __m256i t = _mm256_mullo_epi32(sum, _mm256_set1_epi32(224));
  return _mm256_srli_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(0x404000 << 8)), 23);
}

// 32 samples (four vectors of 8, each below 256) into 32 bytes, in order.
inline __m256i PackSamples(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 8 samples into 8 bytes.
inline void StoreSamples8(std::uint8_t* out, __m256i a) {
  const __m256i bytes = PackSamples(a, a, a, a);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

void RgbToYuvRow_AVX2(const std::uint8_t* source, std::uint8_t* yOut, std::uint8_t* cbOut,
                      std::uint8_t* crOut, std::int32_t width, const std::int16_t* yWeights,
                      const std::int16_t* cbWeights, const std::int16_t* crWeights) {
  const std::int32_t pixels = 2 * (width / 2);
  const __m256i wy = WeightLanes(yWeights), wcb = WeightLanes(cbWeights), wcr = WeightLanes(crWeights);
  const __m256i zero = _mm256_setzero_si256();
  struct Samples {
    __m256i y, cb, cr;
  };
  auto convert8 = [&](const std::uint8_t* s) {
    const __m256i p = Avx2::Load(s);
    const __m256i lo = _mm256_unpacklo_epi8(p, zero);  // pixels 0, 1 | 4, 5
    const __m256i hi = _mm256_unpackhi_epi8(p, zero);  // pixels 2, 3 | 6, 7
    return Samples{Luma(WeightedSums(lo, hi, wy)), Chroma(WeightedSums(lo, hi, wcb)),
                   Chroma(WeightedSums(lo, hi, wcr))};
  };
  std::int32_t x = 0;
  for (; x + 32 <= pixels; x += 32) {
    const Samples a = convert8(source + 4 * x), b = convert8(source + 4 * x + 32);
    const Samples c = convert8(source + 4 * x + 64), d = convert8(source + 4 * x + 96);
    Avx2::Store(yOut + x, PackSamples(a.y, b.y, c.y, d.y));
    Avx2::Store(cbOut + x, PackSamples(a.cb, b.cb, c.cb, d.cb));
    Avx2::Store(crOut + x, PackSamples(a.cr, b.cr, c.cr, d.cr));
  }
  for (; x + 8 <= pixels; x += 8) {
    const Samples a = convert8(source + 4 * x);
    StoreSamples8(yOut + x, a.y);
    StoreSamples8(cbOut + x, a.cb);
    StoreSamples8(crOut + x, a.cr);
  }
  RgbToYuvRow_C(source + 4 * x, yOut + x, cbOut + x, crOut + x, pixels - x, yWeights, cbWeights,
                crWeights);
}

void ExtendRow_AVX2(std::uint8_t* row, std::int32_t pictureWidth, std::int32_t alignedWidth) {
  const std::uint8_t edge = row[pictureWidth - 1];
  const __m256i fill = _mm256_set1_epi8(static_cast<char>(edge));
  std::int32_t x = pictureWidth;
  for (; x + 32 <= alignedWidth; x += 32) Avx2::Store(row + x, fill);
  for (; x < alignedWidth; ++x) row[x] = edge;
}

// Outputs k .. k + 7 from `p`, the input of output k's first tap (2k - 5): each of the
// six loads, widened, holds the input pairs (2k - 5 + 2q, 2k - 4 + 2q) of the eight
// outputs, which one multiply-add weights. Reads p[0 .. 25].
inline __m256i DecimateSums8(const std::uint8_t* p) {
  __m256i sum = _mm256_set1_epi32(256);
#pragma GCC unroll 8
  for (int q = 0; q < 6; ++q) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * q));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_cvtepu8_epi16(bytes), _mm256_set1_epi32(TapPair(q))));
  }
  return _mm256_srai_epi32(sum, 9);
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

void DecimateRow_AVX2(const std::uint8_t* source, std::uint8_t* destination, std::int32_t n,
                      const std::uint8_t* clip) {
  const std::int32_t outputs = n / 2;
  if (outputs < 24) {
    for (std::int32_t k = 0; k < outputs; ++k) destination[k] = DecimateOutput(source, n, k, clip);
    return;
  }
  // The first and the last 8 outputs read a copy of their inputs with the ends repeated,
  // so that every output goes through the same sums; the blocks between read the row.
  // Blocks may overlap, since an output is exact wherever it is computed. The saturating
  // packs clamp as the clip table does.
  alignas(32) std::uint8_t head[32], tail[32];
  EndInputs(source, n, head, tail);
  StoreSamples8(destination, DecimateSums8(head));
  std::int32_t k = 8;
  for (; k + 32 <= outputs - 8; k += 32) {
    const std::uint8_t* p = source + 2 * k - 5;
    Avx2::Store(destination + k, PackSamples(DecimateSums8(p), DecimateSums8(p + 16),
                                             DecimateSums8(p + 32), DecimateSums8(p + 48)));
  }
  for (; k < outputs - 8; k += 8) {
    if (k > outputs - 16) k = outputs - 16;
    StoreSamples8(destination + k, DecimateSums8(source + 2 * k - 5));
  }
  StoreSamples8(destination + outputs - 8, DecimateSums8(tail));
}

// The taps are symmetric, so rows t and 11 - t are added first; the six sums then go
// through three multiply-adds of interleaved pairs.
void DecimateColumns_AVX2(const std::uint8_t* const* rows, std::uint8_t* destination,
                          std::int32_t columns, const std::uint8_t* clip) {
  std::int32_t x = 0;
  for (; x + 16 <= columns; x += 16) {
    __m256i pairSum[6];
    #pragma GCC unroll 8
    for (int t = 0; t < 6; ++t) {
      const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + x)));
      const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[11 - t] + x)));
      pairSum[t] = _mm256_add_epi16(a, b);
    }
    __m256i lo = _mm256_set1_epi32(256), hi = lo;
    #pragma GCC unroll 8
    for (int p = 0; p < 3; ++p) {
      const __m256i weights = _mm256_set1_epi32(TapPair(p));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(pairSum[2 * p], pairSum[2 * p + 1]), weights));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(pairSum[2 * p], pairSum[2 * p + 1]), weights));
    }
    // lo holds columns 0-3 | 8-11, hi 4-7 | 12-15; the in-lane pack puts them in order.
    const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(lo, 9), _mm256_srai_epi32(hi, 9));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + x), _mm256_castsi256_si128(bytes));
  }
  for (; x < columns; ++x) destination[x] = DecimateColumn(rows, x, clip);
}

}  // namespace

void FillKernels_AVX2(Kernels& k) {
  k.importPaletteRow = ImportPaletteRow_AVX2;
  k.importRgb555Row = ImportRgb555Row_AVX2;
  k.importBgrRow = ImportBgrRow_AVX2;
  k.resampleBand = ResampleBand_AVX2;
  k.resampleBandBgr = ResampleBandBgr_AVX2;
  k.interpolateRow = InterpolateRow_AVX2;
  k.accumulateRow = AccumulateRow_AVX2;
  k.completeRow = CompleteRow_AVX2;
  k.rgbToYuvRow = RgbToYuvRow_AVX2;
  k.extendRow = ExtendRow_AVX2;
  k.decimateRow = DecimateRow_AVX2;
  k.decimateColumns = DecimateColumns_AVX2;
}

}  // namespace pelmora::simd

#else

namespace pelmora::simd {
void FillKernels_AVX2(Kernels&) {}
}  // namespace pelmora::simd

#endif
