// SSE2 kernels, which every x86-64 processor runs. Compiled with -msse2 (CMakeLists.txt),
// the default of x86-64 compilers. The loops are those of x86_shared.h; this file gives
// them 128-bit vectors.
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
  static constexpr int kDecimateBlock = 8;

  static V Zero() { return _mm_setzero_si128(); }
  static V Set8(std::uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
  static V Set16(std::int16_t v) { return _mm_set1_epi16(v); }
  static V Set32(std::uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static Count ShiftCount(int bits) { return _mm_cvtsi32_si128(bits); }
  static V ColourMask() { return _mm_set1_epi32(0x00FFFFFF); }
  static V Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void Store(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static V Add16(V a, V b) { return _mm_add_epi16(a, b); }
  static V Sub16(V a, V b) { return _mm_sub_epi16(a, b); }
  static V Add32(V a, V b) { return _mm_add_epi32(a, b); }
  static V MulHi(V a, V b) { return _mm_mulhi_epu16(a, b); }
  static V MulLo(V a, V b) { return _mm_mullo_epi16(a, b); }
  static V MAdd16(V a, V b) { return _mm_madd_epi16(a, b); }
  static V SubsU16(V a, V b) { return _mm_subs_epu16(a, b); }
  static V CmpEq16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static V Srl16(V a, Count n) { return _mm_srl_epi16(a, n); }
  template <int kBits>
  static V Slli16(V a) {
    return _mm_slli_epi16(a, kBits);
  }
  template <int kBits>
  static V Srli16(V a) {
    return _mm_srli_epi16(a, kBits);
  }
  template <int kBits>
  static V Srai32(V a) {
    return _mm_srai_epi32(a, kBits);
  }
  static V UnpackLo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V UnpackHi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  static V UnpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V UnpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static V PackUs16(V a, V b) { return _mm_packus_epi16(a, b); }
  static V PackS32(V a, V b) { return _mm_packs_epi32(a, b); }
  // The words of a and b interleaved, in order: a0 b0 a1 b1 ...
  static void InterleaveWords(V a, V b, V* first, V* second) {
    *first = _mm_unpacklo_epi16(a, b);
    *second = _mm_unpackhi_epi16(a, b);
  }
  // 8 bytes widened to 16-bit lanes, and 8 16-bit lanes saturated back to 8 bytes.
  static V WidenBytes(const std::uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), Zero());
  }
  static void StoreNarrowed(std::uint8_t* p, V words) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(words, words));
  }

  // 4 palette entries as whole words (SSE2 has no gather).
  static V LookUpPalette(const std::uint8_t* indices, const RGBQUAD* table) {
    auto entry = [table](std::uint8_t index) {
      int word;
      std::memcpy(&word, &table[index], sizeof word);
      return word;
    };
    return _mm_setr_epi32(entry(indices[0]), entry(indices[1]), entry(indices[2]),
                          entry(indices[3]));
  }

  // 4 pixels of one row as 4-byte pixels: a plain load, or the 12 bytes of 3-byte pixels
  // moved into place by byte shifts (fourth bytes 0). GroupReach: the bytes a load reads.
  template <int kBytes>
  static constexpr std::size_t GroupReach() {
    return 16;
  }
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
    for (int i = 0; i < 4; ++i)
      _mm_prefetch(reinterpret_cast<const char*>(rows[i] + offset), _MM_HINT_T0);
  }

  // 4 pixels of 4 rows; group vector j holds pixel j of rows 0-3. Every group loads the
  // same way, at the start of a row or after it.
  template <int kBytes, bool kAfterStart>
  static void TransposeIn(const std::uint8_t* const* rows, std::size_t offset,
                          std::uint8_t* group) {
    const V r0 = LoadPixels<kBytes>(rows[0] + offset), r1 = LoadPixels<kBytes>(rows[1] + offset);
    const V r2 = LoadPixels<kBytes>(rows[2] + offset), r3 = LoadPixels<kBytes>(rows[3] + offset);
    const V t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
    const V t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
    Store(group + 0, _mm_unpacklo_epi64(t0, t2));
    Store(group + 16, _mm_unpackhi_epi64(t0, t2));
    Store(group + 32, _mm_unpacklo_epi64(t1, t3));
    Store(group + 48, _mm_unpackhi_epi64(t1, t3));
  }
  // Pixel j of rows 0-1 (ColumnLo) and rows 2-3 (ColumnHi), four lanes per row.
  static V ColumnLo(const std::uint8_t* group, int j) {
    return UnpackLo8(Load(group + 16 * j), Zero());
  }
  static V ColumnHi(const std::uint8_t* group, int j) {
    return UnpackHi8(Load(group + 16 * j), Zero());
  }
  // Column j of a group as one 16-byte column, and its two halves widened.
  static void StoreColumn(const std::uint8_t* group, int j, std::uint8_t* column) {
    std::memcpy(column, group + 16 * j, 16);
  }
  static V WidenLo(const std::uint8_t* column) { return UnpackLo8(Load(column), Zero()); }
  static V WidenHi(const std::uint8_t* column) { return UnpackHi8(Load(column), Zero()); }
  // Packed output columns 0-3 (one row's pixel per dword) back into rows 0-3.
  static void TransposeColumns(const V* c, V* out) {
    const V t0 = _mm_unpacklo_epi32(c[0], c[1]), t1 = _mm_unpackhi_epi32(c[0], c[1]);
    const V t2 = _mm_unpacklo_epi32(c[2], c[3]), t3 = _mm_unpackhi_epi32(c[2], c[3]);
    out[0] = _mm_unpacklo_epi64(t0, t2);
    out[1] = _mm_unpackhi_epi64(t0, t2);
    out[2] = _mm_unpacklo_epi64(t1, t3);
    out[3] = _mm_unpackhi_epi64(t1, t3);
  }

  // Colour matrix, 4 pixels per vector.
  static V WeightLanes(const std::int16_t* w) {
    return _mm_setr_epi16(w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[3]);
  }
  // The weighted sums of 4 pixels, in order: the multiply-add gives two halves per pixel,
  // which the even/odd shuffles line up for one add.
  static V WeightedSums(V lo, V hi, V weights) {
    const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(lo, weights));
    const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(hi, weights));
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  }
  // s * 219 and s * 224 modulo 2^32 from shifts (SSE2 has no 32-bit multiply):
  // 219 = 256 - 32 - 4 - 1 and 224 = 256 - 32.
  static V Times219(V s) {
    const V t = _mm_sub_epi32(_mm_slli_epi32(s, 8), _mm_slli_epi32(s, 5));
    return _mm_sub_epi32(_mm_sub_epi32(t, _mm_slli_epi32(s, 2)), s);
  }
  static V Times224(V s) { return _mm_sub_epi32(_mm_slli_epi32(s, 8), _mm_slli_epi32(s, 5)); }
  // The offsets folded under the final shift, as in the AVX2 file: exact for the rows of
  // the coefficient tables.
  static V Luma(V sum) {
    return _mm_srli_epi32(_mm_add_epi32(Times219(sum), _mm_set1_epi32(0x84000 << 8)), 23);
  }
  static V Chroma(V sum) {
    return _mm_srli_epi32(_mm_add_epi32(Times224(sum), _mm_set1_epi32(0x404000 << 8)), 23);
  }
  // 16 samples (four vectors of 4, each below 256) into 16 bytes, and 4 into 4.
  static V PackSamples(V a, V b, V c, V d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  }
  static void StoreSamples(std::uint8_t* out, V a) {
    const int bytes = _mm_cvtsi128_si32(PackSamples(a, a, a, a));
    std::memcpy(out, &bytes, sizeof bytes);
  }

  // Outputs k .. k + 7 from `p`, the input of output k's first tap (2k - 5): each of the
  // six loads holds the input pairs (2k - 5 + 2q, 2k - 4 + 2q) of the eight outputs, four
  // per widened half. Reads p[0 .. 25].
  static void Decimate8(const std::uint8_t* p, std::uint8_t* out) {
    const V zero = Zero();
    V lo = _mm_set1_epi32(256), hi = lo;
#pragma GCC unroll 8
    for (int q = 0; q < 6; ++q) {
      const V bytes = Load(p + 2 * q);
      const V weights = _mm_set1_epi32(TapPair(q));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), weights));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), weights));
    }
    StoreNarrowed(out, _mm_packs_epi32(_mm_srai_epi32(lo, 9), _mm_srai_epi32(hi, 9)));
  }
};

}  // namespace

void FillKernels_SSE2(Kernels& k) { FillKernels<Sse2>(k); }

}  // namespace pelmora::simd

#else

namespace pelmora::simd {
void FillKernels_SSE2(Kernels&) {}
}  // namespace pelmora::simd

#endif
