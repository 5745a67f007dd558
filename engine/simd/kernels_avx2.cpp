// AVX2 kernels. This file alone is compiled with -mavx2 (CMakeLists.txt); the dispatch
// calls it only where CPUID and XGETBV report AVX2 with the YMM state saved. The loops
// are those of x86_shared.h; this file gives them 256-bit vectors. (No vector constant
// lives at namespace scope: its initialisation would run AVX2 code at start-up.)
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
  static constexpr int kDecimateBlock = 32;

  static V Zero() { return _mm256_setzero_si256(); }
  static V Set8(std::uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static V Set16(std::int16_t v) { return _mm256_set1_epi16(v); }
  static V Set32(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static Count ShiftCount(int bits) { return _mm_cvtsi32_si128(bits); }
  static V ColourMask() { return _mm256_set1_epi32(0x00FFFFFF); }
  static V Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void Store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
  static V MulHi(V a, V b) { return _mm256_mulhi_epu16(a, b); }
  static V MulLo(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V MAdd16(V a, V b) { return _mm256_madd_epi16(a, b); }
  static V SubsU16(V a, V b) { return _mm256_subs_epu16(a, b); }
  static V CmpEq16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static V Srl16(V a, Count n) { return _mm256_srl_epi16(a, n); }
  template <int kBits>
  static V Slli16(V a) {
    return _mm256_slli_epi16(a, kBits);
  }
  template <int kBits>
  static V Srli16(V a) {
    return _mm256_srli_epi16(a, kBits);
  }
  template <int kBits>
  static V Srai32(V a) {
    return _mm256_srai_epi32(a, kBits);
  }
  static V UnpackLo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V UnpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V UnpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  static V PackUs16(V a, V b) { return _mm256_packus_epi16(a, b); }
  static V PackS32(V a, V b) { return _mm256_packs_epi32(a, b); }
  // The words of a and b interleaved, in order: a0 b0 a1 b1 ... (the in-lane unpacks
  // give pixels 0-3 | 8-11 and 4-7 | 12-15, which the permutes put in order).
  static void InterleaveWords(V a, V b, V* first, V* second) {
    const V lo = _mm256_unpacklo_epi16(a, b);
    const V hi = _mm256_unpackhi_epi16(a, b);
    *first = _mm256_permute2x128_si256(lo, hi, 0x20);
    *second = _mm256_permute2x128_si256(lo, hi, 0x31);
  }
  // 16 bytes widened to 16-bit lanes, and 16 16-bit lanes saturated back to 16 bytes
  // (the in-lane pack leaves them as two 8-byte halves, which the permute joins).
  static V WidenBytes(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static void StoreNarrowed(std::uint8_t* p, V words) {
    const V bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
  }

  // 8 palette entries by one gather of whole words.
  static V LookUpPalette(const std::uint8_t* indices, const RGBQUAD* table) {
    const V index =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(indices)));
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
  }

  // 8 pixels of one row as 4-byte pixels: a plain load, or the 24 bytes of 3-byte pixels
  // spread by one shuffle per half (fourth bytes 0). GroupReach: the bytes a load reads.
  template <int kBytes>
  static constexpr std::size_t GroupReach() {
    return kBytes == 4 ? 32 : 28;
  }
  // A group that does not start the row (kAfterStart) loads its 3-byte pixels with one
  // load that begins 4 bytes early, each half then spread by its own shuffle.
  template <int kBytes, bool kAfterStart = false>
  static V LoadPixels(const std::uint8_t* p) {
    if constexpr (kBytes == 4) {
      return Load(p);
    } else if constexpr (kAfterStart) {
      const V spread = _mm256_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1, 0,
                                        1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      return _mm256_shuffle_epi8(Load(p - 4), spread);
    } else {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
      const V spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1,
                                        2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                                 spread);
    }
  }
  // Asks for the line at `offset` of every row of a band (a hint; it never faults).
  static void Prefetch(const std::uint8_t* const* rows, std::size_t offset) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
      _mm_prefetch(reinterpret_cast<const char*>(rows[i] + offset), _MM_HINT_T0);
  }
  // 8 pixels of 8 rows. Group vector i < 4 holds rows 0-3 of pixels i (low half) and
  // i + 4 (high half); vector 4 + i the same for rows 4-7.
  template <int kBytes, bool kAfterStart>
  static void TransposeIn(const std::uint8_t* const* rows, std::size_t offset,
                          std::uint8_t* group) {
    V r[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = LoadPixels<kBytes, kAfterStart>(rows[i] + offset);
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
  // Pixel j of rows 0-3 (ColumnLo) and rows 4-7 (ColumnHi), one row per 128-bit half
  // pair: lanes 0-3 row 0, 4-7 row 1, 8-11 row 2, 12-15 row 3.
  static V ColumnLo(const std::uint8_t* group, int j) {
    return _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 32 * (j & 3) + 16 * (j >> 2))));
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
  // Packed output columns 0-7 back into rows 0-7. The in-lane pack left the rows of
  // every column in dword order 0, 1, 4, 5, 2, 3, 6, 7, which this undoes.
  static void TransposeColumns(const V* c, V* out) {
    const V t0 = _mm256_unpacklo_epi32(c[0], c[1]), t1 = _mm256_unpackhi_epi32(c[0], c[1]);
    const V t2 = _mm256_unpacklo_epi32(c[2], c[3]), t3 = _mm256_unpackhi_epi32(c[2], c[3]);
    const V t4 = _mm256_unpacklo_epi32(c[4], c[5]), t5 = _mm256_unpackhi_epi32(c[4], c[5]);
    const V t6 = _mm256_unpacklo_epi32(c[6], c[7]), t7 = _mm256_unpackhi_epi32(c[6], c[7]);
    const V s0 = _mm256_unpacklo_epi64(t0, t2), s1 = _mm256_unpackhi_epi64(t0, t2);
    const V s2 = _mm256_unpacklo_epi64(t1, t3), s3 = _mm256_unpackhi_epi64(t1, t3);
    const V s4 = _mm256_unpacklo_epi64(t4, t6), s5 = _mm256_unpackhi_epi64(t4, t6);
    const V s6 = _mm256_unpacklo_epi64(t5, t7), s7 = _mm256_unpackhi_epi64(t5, t7);
    out[0] = _mm256_permute2x128_si256(s0, s4, 0x20);
    out[1] = _mm256_permute2x128_si256(s1, s5, 0x20);
    out[4] = _mm256_permute2x128_si256(s2, s6, 0x20);
    out[5] = _mm256_permute2x128_si256(s3, s7, 0x20);
    out[2] = _mm256_permute2x128_si256(s0, s4, 0x31);
    out[3] = _mm256_permute2x128_si256(s1, s5, 0x31);
    out[6] = _mm256_permute2x128_si256(s2, s6, 0x31);
    out[7] = _mm256_permute2x128_si256(s3, s7, 0x31);
  }

  // Colour matrix, 8 pixels per vector: the four weights of a coefficient row in every
  // group of four 16-bit lanes.
  static V WeightLanes(const std::int16_t* w) {
    std::uint64_t packed = 0;
    std::memcpy(&packed, w, sizeof packed);
    return _mm256_set1_epi64x(static_cast<long long>(packed));
  }
  // The weighted sums of 8 pixels, in order: the multiply-add gives two halves per pixel
  // (blue and green, red and fourth) and the horizontal add joins them.
  static V WeightedSums(V lo, V hi, V weights) {
    return _mm256_hadd_epi32(_mm256_madd_epi16(lo, weights), _mm256_madd_epi16(hi, weights));
  }
  // Y = ((t >> 8) + 0x84000) >> 15 with t = sY * 219 is floor((t + 0x84000 * 2^8) / 2^23):
  // the inner floor drops only bits below 2^8, which cannot carry into bit 23 once the
  // offset is a whole multiple of 2^8. For the rows of the tables sY lies in 0 .. 255 *
  // 32769, so t + 0x8400000 stays below 2^31.
  static V Luma(V sum) {
    const V t = _mm256_mullo_epi32(sum, _mm256_set1_epi32(219));
    return _mm256_srli_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(0x84000 << 8)), 23);
  }
  // C = ((t >> 8, arithmetic) + 0x404000) >> 15 with t = s * 224, folded the same way:
  // |s| <= 255 * 16384, so t + 0x40400000 lies in 2^27 .. 2^31 and the last shift sees a
  // positive value, as in the reference.
  static V Chroma(V sum) {
    const V t = _mm256_mullo_epi32(sum, _mm256_set1_epi32(224));
    return _mm256_srli_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(0x404000 << 8)), 23);
  }
  // 32 samples (four vectors of 8, each below 256) into 32 bytes, in order, and 8 into 8.
  static V PackSamples(V a, V b, V c, V d) {
    const V bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
  static void StoreSamples(std::uint8_t* out, V a) {
    const V bytes = PackSamples(a, a, a, a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
  }

  // The sums of outputs k .. k + 7 from `p`, the input of output k's first tap (2k - 5):
  // each of the six loads, widened, holds the input pairs (2k - 5 + 2q, 2k - 4 + 2q) of
  // the eight outputs, which one multiply-add weights. Reads p[0 .. 25].
  static V DecimateSums8(const std::uint8_t* p) {
    V sum = _mm256_set1_epi32(256);
#pragma GCC unroll 8
    for (int q = 0; q < 6; ++q) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * q));
      const V weights = _mm256_set1_epi32(TapPair(q));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_cvtepu8_epi16(bytes), weights));
    }
    return _mm256_srai_epi32(sum, 9);
  }
  static void Decimate8(const std::uint8_t* p, std::uint8_t* out) {
    StoreSamples(out, DecimateSums8(p));
  }
  static void DecimateBlock(const std::uint8_t* p, std::uint8_t* out) {
    Store(out, PackSamples(DecimateSums8(p), DecimateSums8(p + 16), DecimateSums8(p + 32),
                           DecimateSums8(p + 48)));
  }
};

}  // namespace

void FillKernels_AVX2(Kernels& k) { FillKernels<Avx2>(k); }

}  // namespace pelmora::simd

#else

namespace pelmora::simd {
void FillKernels_AVX2(Kernels&) {}
}  // namespace pelmora::simd

#endif
