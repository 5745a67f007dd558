// Every SIMD kernel against the scalar reference, bit for bit: seeded random and edge
// inputs at many sizes, inputs that end at a page end (an over-read faults), outputs
// with guard bytes on both sides and unaligned starts, on every level this CPU has.
// A failure names the level, the case and the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/clip_table.h"
#include "engine/frame_converter.h"
#include "engine/simd/cpu_level.h"
#include "engine/simd/kernels.h"
#include "engine/simd/workspace.h"
#include "tests/engine/page_end_input.h"
#include "tests/engine/test_frames.h"

namespace pelmora {
namespace {

using simd::Kernels;

// Byte patterns for inputs: random, and the extremes random data rarely reaches.
enum class Fill { Random, Zero, Max, Alternating };
// Each kernel test loops over these four patterns, apart from ExtendRow, which works on the random
// pre-fill of its output. The extremes reach sums that random bytes hardly ever reach, such as a
// row in which each sample is 255.
const Fill kFills[] = {Fill::Random, Fill::Zero, Fill::Max, Fill::Alternating};
const char* FillName(Fill f) {
  switch (f) {
    case Fill::Random:
      return "random";
    case Fill::Zero:
      return "zeros";
    case Fill::Max:
      return "255s";
    case Fill::Alternating:
      return "0/255";
  }
  return "?";
}
// Draws from `random` for Fill::Random and leaves the generator untouched for the other patterns,
// so whatever a test draws afterwards depends on the fill. One 32-bit draw is spent per byte and
// its low eight bits are kept.
void FillBytes(std::uint8_t* p, std::size_t n, Fill fill, std::mt19937& random) {
  for (std::size_t i = 0; i < n; ++i) {
    switch (fill) {
      case Fill::Random:
        p[i] = static_cast<std::uint8_t>(random());
        break;
      case Fill::Zero:
        p[i] = 0;
        break;
      case Fill::Max:
        p[i] = 255;
        break;
      case Fill::Alternating:
        // The i / 4 term flips the phase every four bytes: bytes 0 to 3 are 0, 255, 0, 255 and
        // bytes 4 to 7 are 255, 0, 255, 0. In rows of 4-byte pixels each channel therefore swings
        // between 0 and 255 from one pixel to the next; a plain i % 2 would keep every channel
        // constant along the row.
        p[i] = (i / 4 + i) % 2 ? 255 : 0;
        break;
    }
  }
}

using testing::PageEndInput;

// Output bytes between guard bands, pre-filled so that unwritten bytes show.
class GuardedOutput {
 public:
  static constexpr std::size_t kGuard = 64;
  // The layout is kGuard + offset bytes, then the payload, then kGuard bytes. The offset lengthens
  // the front band and so shifts the start of the payload. Two outputs built with equal size,
  // offset and seed hold identical bytes, so a byte that just one of two kernels writes shows up
  // as a difference between their payloads.
  GuardedOutput(std::size_t size, std::size_t offset, unsigned seed)
      : size_(size), offset_(offset) {
    storage_.resize(size + 2 * kGuard + offset);
    // The arithmetic is unsigned and wraps by design. The top byte of the state is taken because
    // the low bits of a generator modulo a power of two repeat after short periods. Adding r or i
    // to the seed gives neighbouring rows different fillings.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : storage_)
      b = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    // The copy is taken before a kernel can get at the storage. It covers the payload as well, but
    // GuardsIntact compares just the two bands with it.
    pristine_ = storage_;
  }
  // Points into the vector's heap block, so the address survives a move of this object but not the
  // end of its life. Callers with several rows collect these pointers after the vector of outputs
  // has stopped growing.
  std::uint8_t* data() { return storage_.data() + kGuard + offset_; }
  std::vector<std::uint8_t> Payload() const {
    return {storage_.begin() + kGuard + offset_, storage_.begin() + kGuard + offset_ + size_};
  }
  // Compares the bytes before the payload, including the `offset_` bytes that shift it, and the
  // kGuard bytes after it with the copy made at construction. With a payload of 10 bytes at offset
  // 3 these are bytes 0 to 66 and 77 to 140 of the storage.
  bool GuardsIntact() const {
    const std::size_t end = kGuard + offset_ + size_;
    return std::equal(storage_.begin(), storage_.begin() + kGuard + offset_, pristine_.begin()) &&
           std::equal(storage_.begin() + end, storage_.end(), pristine_.begin() + end);
  }

 private:
  std::vector<std::uint8_t> storage_, pristine_;
  std::size_t size_, offset_;
};

// Equal payloads, or the first difference with its neighbourhood.
::testing::AssertionResult SameBytes(const std::vector<std::uint8_t>& want,
                                     const std::vector<std::uint8_t>& got) {
  if (want == got) return ::testing::AssertionSuccess();
  // The walk stops at the end of the shorter vector too. Vectors that agree up to there but differ
  // in length report that length as the position, and the dump of the shorter one then has no
  // bracketed byte.
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  auto dump = [&](const std::vector<std::uint8_t>& v) {
    std::string s;
    // Shows up to eight bytes before the difference and seven after it. The lower bound is tested
    // before subtracting because i is unsigned: for i = 3 the expression i - 8 would wrap to a
    // huge index and the dump would come out empty.
    for (std::size_t j = i < 8 ? 0 : i - 8; j < std::min(v.size(), i + 8); ++j)
      s += (j == i ? "[" : " ") + std::to_string(v[j]) + (j == i ? "]" : "");
    return s;
  };
  return ::testing::AssertionFailure() << "first difference at byte " << i
                                       << "\n  scalar:" << dump(want) << "\n  simd:  " << dump(got);
}

// Each test runs on every SIMD level; a level this CPU lacks is skipped.
class SimdKernels : public ::testing::TestWithParam<CpuLevel> {
 protected:
  // A null table means that this CPU lacks the level. GTEST_SKIP then returns from SetUp, and
  // gtest does not run the body of a skipped test, so the bodies can use `tested_` and
  // `reference_` without checking them.
  void SetUp() override {
    tested_ = simd::KernelsForLevel(static_cast<int>(GetParam()));
    if (tested_ == nullptr)
      GTEST_SKIP() << CpuLevelName(GetParam()) << " not available on this CPU";
    reference_ = simd::KernelsForLevel(static_cast<int>(CpuLevel::Scalar));
  }
  // The kernel tests call through the tables directly, but the conversion tests change the
  // process-wide level. Restoring it here keeps one test from deciding the level of the next, also
  // when an ASSERT has left the body early. gtest runs TearDown after a skipped SetUp as well.
  void TearDown() override { SetCpuLevel(DetectedCpuLevel()); }
  const Kernels* tested_ = nullptr;
  const Kernels* reference_ = nullptr;
};

// gtest puts this text into the test's full name, where it accepts letters, digits and underscores
// and wants each value of the suite to have its own name. CpuLevelName has to keep to that.
std::string LevelName(const ::testing::TestParamInfo<CpuLevel>& info) {
  return CpuLevelName(info.param);
}

// Scalar is left out because it supplies `reference_`; running it here would compare the kernels
// with themselves.
INSTANTIATE_TEST_SUITE_P(Levels, SimdKernels, ::testing::Values(CpuLevel::Sse2, CpuLevel::Avx2),
                         LevelName);

// The triples around 8, 16, 32 and 64 give a row one sample short of a block of that size, an
// exact block and one sample over, so block loops and the code for the remaining samples both run.
// The widths below 8 leave little or nothing for a block loop.
const std::int32_t kWidths[] = {1,  2,  3,  4,  5,  7,  8,  9,   10,  15,  16,  17,  23, 31,
                                32, 33, 40, 63, 64, 65, 97, 176, 255, 352, 353, 640, 641};

// The callers compute the seed from the sizes of the case, never from a clock or a device, and the
// standard fixes the output of std::mt19937. A failing case therefore gets the same input again on
// the next run.
std::string Case(const char* what, std::int64_t a, std::int64_t b, Fill fill, unsigned seed) {
  return std::string(what) + " " + std::to_string(a) + " -> " + std::to_string(b) + ", " +
         FillName(fill) + ", seed " + std::to_string(seed);
}

// ---------------------------------------------------------------------------------------

TEST(CpuLevel, SetClampsToTheMachineAndParsesNames) {
  const CpuLevel detected = DetectedCpuLevel();
  // SetCpuLevel returns the level that is now in force, not the one asked for. Asking for Avx2 on
  // a machine that stops at Sse2 has to give Sse2, and on a machine with AVX2 it gives Avx2; both
  // equal `detected`.
  EXPECT_EQ(SetCpuLevel(CpuLevel::Avx2), detected);
  EXPECT_EQ(SetCpuLevel(CpuLevel::Scalar), CpuLevel::Scalar);
  EXPECT_EQ(ActiveCpuLevel(), CpuLevel::Scalar);
  // Undoes the change to Scalar, since this is a plain TEST without the fixture that restores the
  // level.
  SetCpuLevel(detected);
  for (CpuLevel level : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
    CpuLevel parsed = CpuLevel::Scalar;
    ASSERT_TRUE(ParseCpuLevel(CpuLevelName(level), &parsed));
    EXPECT_EQ(parsed, level);
  }
  CpuLevel unused;
  EXPECT_FALSE(ParseCpuLevel("avx512", &unused));
  EXPECT_FALSE(ParseCpuLevel(nullptr, &unused));
}

// The 16-bit dividers the plans are made of give floor(x * a / b) for every x they were
// made for: exhaustively for every weight of small divisors, and for sampled large ones.
TEST(Divider16, EqualsTheQuotientForEveryBoundedNumerator) {
  // Compares a divider with the exact quotient for every x from 0 to xMax. It returns a result
  // instead of asserting because ASSERT macros need a function returning void; the caller's
  // ASSERT_TRUE stops at the first wrong divider and prints its numbers.
  auto check = [](std::uint64_t a, std::uint64_t b, std::uint32_t xMax, bool shift) {
    const simd::Divider16 d = simd::MakeDivider(a, b, xMax, shift);
    // kDivideNone says that no 16-bit form fits these numbers, which is a valid answer, so there
    // is nothing to compare. The last loop of this test asserts the form itself, because this
    // check would accept a divider that gave up.
    if (d.form == simd::kDivideNone) return ::testing::AssertionSuccess();
    // a and b are 64-bit, so x * a cannot overflow here even with x at 65535. For a = 1, b = 3 and
    // x = 255 the expected value is 85.
    for (std::uint32_t x = 0; x <= xMax; ++x) {
      if (simd::ApplyDivider(d, x) != x * a / b)
        return ::testing::AssertionFailure()
               << x << " * " << a << " / " << b << " form " << int(d.form);
    }
    return ::testing::AssertionSuccess();
  };
  // The weights 0 and b are included: the quotient has to be 0 for the first and x itself for the
  // second. That makes 45450 pairs, each tried with up to 256 numerators.
  for (std::uint64_t b = 1; b <= 300; ++b)
    for (std::uint64_t a = 0; a <= b; ++a) ASSERT_TRUE(check(a, b, 255, false));
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    // b lies between 1 and 32768 and the weight below between 0 and b, so a weight never exceeds
    // its divisor.
    const std::uint64_t b = 1 + random() % 32768;
    ASSERT_TRUE(check(random() % (b + 1), b, 255, false));
    // Final dividers: floor(T * d / s) for T up to 255 * s / d.
    const std::uint64_t s = 2 + random() % 4000, dd = 1 + random() % (s - 1);
    // The bound follows the sum being divided: for dd = 352 and s = 640 it is 255 * 640 / 352 =
    // 463. With a small dd and a large s it would leave the 16-bit range, for example 255 * 4000 /
    // 1 = 1020000, so it is capped at 65535, the largest numerator a 16-bit lane can hold.
    ASSERT_TRUE(check(
        dd, s, static_cast<std::uint32_t>(std::min<std::uint64_t>(255 * s / dd, 65535)), true));
  }
  // Small divisors never need the corrected form for byte numerators.
  for (std::uint64_t b = 2; b <= 257; ++b)
    for (std::uint64_t a = 1; a < b; ++a)
      ASSERT_EQ(simd::MakeDivider(a, b, 255, false).form, simd::kDivideFast) << a << "/" << b;
}

TEST_P(SimdKernels, ImportRows) {
  struct Depth {
    const char* name;
    int bytesPerPixel;
  };
  for (const Depth depth :
       {Depth{"palette", 1}, Depth{"palette of 16", 1}, Depth{"5-5-5", 2}, Depth{"BGR", 3}}) {
    for (std::int32_t width : kWidths) {
      for (Fill fill : kFills) {
        const unsigned seed = static_cast<unsigned>(width * 31 + depth.bytesPerPixel);
        SCOPED_TRACE(Case(depth.name, width, width, fill, seed));
        std::mt19937 random(seed);
        PageEndInput source(static_cast<std::size_t>(width) * depth.bytesPerPixel);
        FillBytes(source.data(), source.size(), fill, random);
        // Room for 256 entries of four bytes, as RGBQUAD has. The table is random under each fill,
        // so a constant row of indices still has to fetch the right entry, including its fourth
        // byte.
        std::vector<std::uint8_t> table(1024);
        FillBytes(table.data(), table.size(), Fill::Random, random);
        const auto* entries = reinterpret_cast<const RGBQUAD*>(table.data());
        // With this depth the kernel is told that the palette has 16 entries while the index bytes
        // still run up to 255. Both levels have to treat indices from 16 upward alike. The memory
        // behind `entries` holds 256 entries either way, so reading past the stated count appears
        // as a difference in the output.
        const bool shortTable = std::strcmp(depth.name, "palette of 16") == 0;
        for (std::size_t offset : {0, 1, 3}) {
          // Both outputs get the same offset and seed and thus the same pre-fill, so a pixel the
          // tested kernel leaves unwritten differs from the reference unless the old bytes happen
          // to match.
          GuardedOutput want(4 * static_cast<std::size_t>(width), offset, seed);
          GuardedOutput got(4 * static_cast<std::size_t>(width), offset, seed);
          // Sends both kernel tables through the same choice of kernel, so the reference and the
          // tested level cannot be given different arguments.
          for (auto [k, out] : {std::pair{reference_, &want}, std::pair{tested_, &got}}) {
            if (depth.bytesPerPixel == 1)
              k->importPaletteRow(source.data(), out->data(), width, entries,
                                  shortTable ? 16 : 256);
            else if (depth.bytesPerPixel == 2)
              k->importRgb555Row(source.data(), out->data(), width);
            else
              k->importBgrRow(source.data(), out->data(), width);
          }
          ASSERT_TRUE(SameBytes(want.Payload(), got.Payload())) << "offset " << offset;
          ASSERT_TRUE(got.GuardsIntact()) << "offset " << offset;
        }
      }
    }
  }
}

// A band of rows of samples for a horizontal kernel: each source row ends at a page end,
// each output row (of the reference and of the level tested) lies between guard bands
// and starts `offsetStep * (r % 3)` bytes into them.
template <class Sample>
struct Band {
  // Held by pointer so that growing the vector moves the pointers and not the inputs; the
  // addresses stored in `sources` stay valid.
  std::vector<std::unique_ptr<PageEndInput>> inputs;
  std::vector<GuardedOutput> want, got;
  // The pointer arrays have a fixed size, so rowCount must not exceed kMaxPlaneBandRows.
  const Sample* sources[simd::kMaxPlaneBandRows];
  Sample* wantRows[simd::kMaxPlaneBandRows];
  Sample* gotRows[simd::kMaxPlaneBandRows];
  int rows;

  template <class FillRow>
  Band(int rowCount, std::size_t sourceSamples, std::size_t targetSamples, unsigned seed,
       std::size_t offsetStep, FillRow fillRow)
      : rows(rowCount) {
    // Rows are filled in order from the caller's generator, so row r depends on the rows before it
    // as well as on the seed.
    for (int r = 0; r < rows; ++r) {
      inputs.push_back(std::make_unique<PageEndInput>(sizeof(Sample) * sourceSamples));
      auto* samples = reinterpret_cast<Sample*>(inputs.back()->data());
      fillRow(samples, sourceSamples);
      sources[r] = samples;
    }
    for (int r = 0; r < rows; ++r) {
      // Rows start 0, 1 or 2 steps further in. Byte rows use a step of 1; word rows use a step of
      // 2, so that row 5 starts 4 bytes in and its 16-bit samples stay on even offsets. One call
      // thus mixes rows of different alignment.
      want.emplace_back(sizeof(Sample) * targetSamples, offsetStep * (r % 3), seed + r);
      got.emplace_back(sizeof(Sample) * targetSamples, offsetStep * (r % 3), seed + r);
    }
    // The row pointers are taken in a loop of their own, once both vectors have all their
    // elements.
    for (int r = 0; r < rows; ++r) {
      wantRows[r] = reinterpret_cast<Sample*>(want[r].data());
      gotRows[r] = reinterpret_cast<Sample*>(got[r].data());
    }
  }
  ::testing::AssertionResult Same() const {
    // Reports the lowest failing row and compares its payload before its guards, so a row with
    // wrong samples shows the differing bytes rather than just the damaged band.
    for (int r = 0; r < rows; ++r) {
      if (auto same = SameBytes(want[r].Payload(), got[r].Payload()); !same)
        return same << " (row " << r << ")";
      if (!got[r].GuardsIntact()) return ::testing::AssertionFailure() << "row " << r << " guards";
    }
    return ::testing::AssertionSuccess();
  }
};

// 16-byte aligned scratch of a plane band kernel.
struct BandScratch {
  // The extra 16 bytes leave room for the shift in data(), so that the size asked for by the plan
  // still fits behind the aligned start.
  std::vector<std::uint8_t> bytes;
  explicit BandScratch(const simd::HorizontalPlan& plan)
      : bytes(simd::PlaneBandScratchBytes(plan) + 16) {}
  std::uint8_t* data() {
    // Rounds the address up to a multiple of 16. A remainder of 9 adds 7; a remainder of 0 would
    // add 16, and the outer % 16 turns that into 0.
    return bytes.data() + (16 - reinterpret_cast<std::uintptr_t>(bytes.data()) % 16) % 16;
  }
};

// Horizontal resampling of bands of every height, for reductions (whole, split and
// exactly closing columns, ratios whose dividers need the corrected form, ratios beyond
// the 16-bit range), enlargements and copies.
const struct HorizontalSize {
  std::int32_t from, to;
} kHorizontalSizes[] = {
    {640, 352},  {640, 176},  {1920, 352}, {1920, 1280}, {1280, 352}, {960, 640},  {720, 352},
    {1366, 352}, {641, 353},  {352, 176},  {176, 88},    {100, 99},   {33, 32},    {17, 1},
    {9, 8},      {5, 3},      {4, 3},      {2, 1},       {1000, 3},   {600, 2},    {300, 1},
    {4096, 15},  {20000, 77}, {320, 352},  {176, 352},   {1, 176},    {2, 3},      {3, 7},
    {7, 8},      {15, 17},    {31, 640},   {99, 100},    {353, 641},  {160, 2000}, {64, 64},
    {5, 5},      {1, 1},
};

TEST_P(SimdKernels, ResampleBand) {
  // One workspace serves the whole list, so most plans are requested from a workspace that has
  // already built plans for other sizes.
  simd::ScaleWorkspace workspace;
  for (const auto& size : kHorizontalSizes) {
    const simd::HorizontalPlan& plan = workspace.Horizontal(size.from, size.to);
    for (Fill fill : kFills) {
      // These heights take a kernel that works on four rows at a time through a band below four
      // rows, one or two full groups, and a full group with a row left over.
      for (std::int32_t rows : {1, 3, 4, 5, 8}) {
        const unsigned seed = static_cast<unsigned>(size.from * 7919 + size.to * 31 + rows);
        SCOPED_TRACE(Case("resample", size.from, size.to, fill, seed) + ", rows " +
                     std::to_string(rows));
        std::mt19937 random(seed);
        // Sizes are in pixels and the samples here are bytes, hence the factor of 4 for source and
        // target alike.
        Band<std::uint8_t> band(
            rows, 4 * static_cast<std::size_t>(size.from), 4 * static_cast<std::size_t>(size.to),
            seed, 1, [&](std::uint8_t* p, std::size_t n) { FillBytes(p, n, fill, random); });
        reference_->resampleBand(plan, band.sources, band.wantRows, rows);
        tested_->resampleBand(plan, band.sources, band.gotRows, rows);
        ASSERT_TRUE(band.Same());
      }
    }
  }
}

// The stored rows of a 24-bit frame resampled directly give what importing them (fourth
// bytes 0) and resampling gives, on the scalar path as on the SIMD ones.
TEST_P(SimdKernels, ResampleBandFromThreeBytePixels) {
  const struct {
    std::int32_t from, to;
  } sizes[] = {{640, 352}, {1920, 352}, {1366, 352}, {641, 353}, {33, 32},   {17, 1},
               {9, 8},     {2, 1},      {600, 2},    {4096, 15}, {320, 352}, {1, 176},
               {3, 7},     {31, 640},   {353, 641},  {64, 64},   {11, 11},   {1, 1}};
  simd::ScaleWorkspace workspace;
  for (const auto& size : sizes) {
    const simd::HorizontalPlan& plan = workspace.Horizontal(size.from, size.to);
    for (Fill fill : kFills) {
      // Gives between 1 and kMaxBandRows rows, which is the size of the pointer arrays below, and
      // varies the height from size to size without another loop.
      const std::int32_t rows = 1 + (size.from + size.to) % simd::kMaxBandRows;
      const unsigned seed = static_cast<unsigned>(size.from * 31 + size.to);
      SCOPED_TRACE(Case("resample 3-byte pixels", size.from, size.to, fill, seed) + ", rows " +
                   std::to_string(rows));
      std::mt19937 random(seed);
      std::vector<std::unique_ptr<PageEndInput>> inputs;
      std::vector<std::vector<std::uint8_t>> imported;
      const std::uint8_t* stored[simd::kMaxBandRows];
      const std::uint8_t* pixels[simd::kMaxBandRows];
      for (int r = 0; r < rows; ++r) {
        inputs.push_back(std::make_unique<PageEndInput>(3 * static_cast<std::size_t>(size.from)));
        FillBytes(inputs.back()->data(), inputs.back()->size(), fill, random);
        stored[r] = inputs.back()->data();
        // The next round may move this inner vector when `imported` grows, but moving a vector
        // keeps its heap block, so the pointers already stored in `pixels` remain valid.
        imported.emplace_back(4 * static_cast<std::size_t>(size.from), 0);
        simd::ImportBgrRow_C(stored[r], imported.back().data(), size.from);
        pixels[r] = imported.back().data();
      }
      std::vector<GuardedOutput> want, scalar, got;
      std::uint8_t* wantRows[simd::kMaxBandRows];
      std::uint8_t* scalarRows[simd::kMaxBandRows];
      std::uint8_t* gotRows[simd::kMaxBandRows];
      for (int r = 0; r < rows; ++r) {
        // All three outputs of a row share offset and seed, so they begin with identical bytes.
        for (auto* v : {&want, &scalar, &got})
          v->emplace_back(4 * static_cast<std::size_t>(size.to), r % 3, seed + r);
      }
      for (int r = 0; r < rows; ++r) {
        wantRows[r] = want[r].data();
        scalarRows[r] = scalar[r].data();
        gotRows[r] = got[r].data();
      }
      // The expected bytes come from the two-step route, import and then resample. The direct
      // kernels read the stored 3-byte rows, whose last pixel ends at the page end; loading four
      // bytes for that pixel would fault.
      simd::ResampleBand_C(plan, pixels, wantRows, rows);
      reference_->resampleBandBgr(plan, stored, scalarRows, rows);
      tested_->resampleBandBgr(plan, stored, gotRows, rows);
      for (int r = 0; r < rows; ++r) {
        // The scalar direct kernel is checked first. If it fails, the shared expectation for
        // direct resampling is broken; if just the next line fails, the fault lies with the level
        // under test.
        ASSERT_TRUE(SameBytes(want[r].Payload(), scalar[r].Payload())) << "scalar, row " << r;
        ASSERT_TRUE(SameBytes(want[r].Payload(), got[r].Payload())) << "row " << r;
        ASSERT_TRUE(got[r].GuardsIntact()) << "row " << r;
      }
    }
  }
}

// The vertical step: a whole pass of rows through one level's kernels, as the scaler
// runs it, every target row between guard bands. Rows of 4-byte pixels, or of plane
// samples (`plane`).
template <class Sample, class Interpolate, class Accumulate, class Complete>
std::vector<GuardedOutput> VerticalPassWith(const simd::VerticalPlan& plan,
                                            const std::vector<std::vector<Sample>>& rows,
                                            std::int32_t width, std::size_t rowBytes, unsigned seed,
                                            Interpolate interpolate, Accumulate accumulate,
                                            Complete complete) {
  // Plays the part of the scaler for one pass: it decides which rows are read, when a target row
  // is finished and with which weights, while the three callables do the arithmetic. Both levels
  // go through this same schedule, so a difference in the result comes from the kernels.
  const std::int32_t H = plan.sourceHeight, H2 = plan.targetHeight;
  std::vector<GuardedOutput> targets;
  for (std::int32_t i = 0; i < H2; ++i)
    targets.emplace_back(rowBytes, sizeof(Sample) * (i % 4), seed + i);
  auto target = [&](std::int32_t i) { return reinterpret_cast<Sample*>(targets[i].data()); };
  simd::VerticalRow row{};
  row.sourceHeight = H;
  row.targetHeight = H2;
  row.plan = &plan;
  if (H < H2) {
    for (std::int32_t i = 0; i < H2; ++i) {
      // Target row i lies at i * H / H2 in the source; the quotient is the upper row and the
      // remainder is the phase towards the row below. For 3 rows to 7, row 4 has position 12 and
      // so lies between rows 1 and 2 with phase 5 of 7. The product is formed in 64 bits so that
      // large heights do not overflow.
      const std::int64_t position = static_cast<std::int64_t>(i) * H;
      const std::int32_t kI = static_cast<std::int32_t>(position / H2);
      row.phase = static_cast<std::int32_t>(position % H2);
      // A plan may come without its table of weights. The kernel then gets a null pointer and has
      // `phase` and the two heights to work from.
      row.phaseWeight = plan.enlargeWeights ? &plan.enlargeWeights[i] : nullptr;
      // The lower neighbour is clamped to the last source row. For 3 rows to 7, row 5 has position
      // 15, so kI is 2 and row 3 does not exist; row 2 is blended with itself.
      interpolate(rows[kI].data(), rows[std::min(kI + 1, H - 1)].data(), target(i), width, row);
    }
    return targets;
  }
  // Sixteen bytes per column, enough for whichever set of kernels is passed in. It starts at zero
  // and this function never clears it between target rows; preparing it for the next row is left
  // to the kernels.
  std::vector<std::uint8_t> accumulator(16 * static_cast<std::size_t>(width));
  std::int32_t accV = 0, o = 0;
  for (std::int32_t i = 0; i < H; ++i) {
    row.step = plan.reduceSteps ? &plan.reduceSteps[i] : nullptr;
    // Each source row counts H2 units and a target row is full at H units. For 5 rows to 3, row 0
    // adds 3; row 1 reaches 6, gives 2 units to target row 0 and carries 1; row 2 adds 3; row 3
    // gives 1 and carries 2; row 4 gives 3 and carries 0. Each target row has received 5 units.
    accV += H2;
    if (accV < H) {
      accumulate(rows[i].data(), accumulator.data(), width, row);
      continue;
    }
    accV -= H;
    // weight and carry add up to H2, so the source row is split between the finished target row
    // and the next without loss. A carry of 0 means that the target row closes exactly at the end
    // of this source row.
    row.weight = H2 - accV;
    row.carry = accV;
    // Since H is at least H2 here, a source row finishes at most one target row, and after H rows
    // exactly H2 of them are done, so `o` stays inside `targets`.
    complete(rows[i].data(), accumulator.data(), target(o++), width, row);
  }
  return targets;
}

// width counts pixels, or samples when `plane` is set; the row size and the set of kernels are
// switched together because the two kinds differ in bytes per column.
std::vector<GuardedOutput> VerticalPass(const Kernels& k, const simd::VerticalPlan& plan,
                                        const std::vector<std::vector<std::uint8_t>>& rows,
                                        std::int32_t width, unsigned seed, bool plane = false) {
  const std::size_t bytes = (plane ? 1 : 4) * static_cast<std::size_t>(width);
  if (plane)
    return VerticalPassWith(plan, rows, width, bytes, seed, k.interpolatePlaneRow,
                            k.accumulatePlaneRow, k.completePlaneRow);
  return VerticalPassWith(plan, rows, width, bytes, seed, k.interpolateRow, k.accumulateRow,
                          k.completeRow);
}

// Heights in rows. 700 to 1 accumulates 699 rows before its single completion, the longest run of
// sums in the list; 1 to 7 has one source row that serves as both neighbours throughout.
const struct VerticalSize {
  std::int32_t from, to;
} kVerticalSizes[] = {{480, 288},  {1080, 288}, {720, 288}, {288, 144}, {241, 144},
                      {9, 8},      {5, 3},      {2, 1},     {600, 2},   {700, 1},
                      {1366, 352}, {641, 353},  {240, 288}, {144, 288}, {1, 7},
                      {3, 7},      {7, 9},      {101, 103}, {353, 641}, {31, 640}};

// The vertical steps on rows of 4-byte pixels and (`plane`) on plane rows, where every
// byte is a sample and none is cleared.
TEST_P(SimdKernels, VerticalSteps) {
  simd::ScaleWorkspace workspace;
  for (const auto& h : kVerticalSizes) {
    const simd::VerticalPlan& plan = workspace.Vertical(h.from, h.to);
    for (bool plane : {false, true}) {
      for (std::int32_t width : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 64, 97, 176, 353}) {
        for (Fill fill : kFills) {
          const unsigned seed = static_cast<unsigned>(h.from * 131 + h.to * 17 + width);
          SCOPED_TRACE(Case(plane ? "plane vertical" : "vertical", h.from, h.to, fill, seed) +
                       ", width " + std::to_string(width));
          std::mt19937 random(seed);
          std::vector<std::vector<std::uint8_t>> rows(
              h.from, std::vector<std::uint8_t>((plane ? 1 : 4) * width));
          for (auto& r : rows) FillBytes(r.data(), r.size(), fill, random);
          // Reference and tested level each get fresh targets with equal seeds and read the same
          // source rows, so the results can be compared row by row, including bytes neither wrote.
          const auto want = VerticalPass(*reference_, plan, rows, width, seed, plane);
          const auto got = VerticalPass(*tested_, plan, rows, width, seed, plane);
          for (std::int32_t i = 0; i < h.to; ++i) {
            ASSERT_TRUE(SameBytes(want[i].Payload(), got[i].Payload())) << "target row " << i;
            ASSERT_TRUE(got[i].GuardsIntact()) << "target row " << i;
          }
        }
      }
    }
  }
}

// Horizontal resampling of bands of plane rows, each row ending at a page end.
TEST_P(SimdKernels, ResamplePlaneBand) {
  simd::ScaleWorkspace workspace;
  for (const auto& size : kHorizontalSizes) {
    const simd::HorizontalPlan& plan = workspace.Horizontal(size.from, size.to);
    // Sized for this plan and shared by all fills and heights of the size. The scratch is not
    // cleared between calls, so the tested kernel starts with what the reference left in it and
    // must not count on zeros.
    BandScratch scratch(plan);
    for (Fill fill : kFills) {
      for (std::int32_t rows : {1, 2, 5, 8, 9, 16}) {
        const unsigned seed = static_cast<unsigned>(size.from * 7919 + size.to * 31 + rows);
        SCOPED_TRACE(Case("plane resample", size.from, size.to, fill, seed) + ", rows " +
                     std::to_string(rows));
        std::mt19937 random(seed);
        Band<std::uint8_t> band(
            rows, size.from, size.to, seed, 1,
            [&](std::uint8_t* p, std::size_t n) { FillBytes(p, n, fill, random); });
        reference_->resamplePlaneBand(plan, band.sources, band.wantRows, rows, scratch.data());
        tested_->resamplePlaneBand(plan, band.sources, band.gotRows, rows, scratch.data());
        ASSERT_TRUE(band.Same());
      }
    }
  }
}

// Words of `bits` bits in the patterns of FillBytes: random, zeros, the largest value,
// and alternating 0 and the largest.
void FillWords(std::uint16_t* p, std::size_t n, Fill fill, int bits, std::mt19937& random) {
  // The largest value of the depth: 1023 for 10 bits, 4095 for 12 and 65535 for 16. The shift is
  // done on an unsigned int, where 1 << 16 still fits.
  const std::uint32_t top = (1u << bits) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    switch (fill) {
      case Fill::Random:
        p[i] = static_cast<std::uint16_t>(random() & top);
        break;
      case Fill::Zero:
        p[i] = 0;
        break;
      case Fill::Max:
        p[i] = static_cast<std::uint16_t>(top);
        break;
      case Fill::Alternating:
        // Word rows hold one sample per position, so plain alternation already gives the largest
        // step between neighbours; the flip every four elements in FillBytes is not needed.
        p[i] = static_cast<std::uint16_t>(i % 2 ? top : 0);
        break;
    }
  }
}

const int kWordBits[] = {10, 12, 16};

// Horizontal resampling of bands of word rows, each row ending at a page end, for the
// depths the plans are made for.
TEST_P(SimdKernels, ResampleWordBand) {
  const struct {
    std::int32_t from, to;
  } sizes[] = {{1920, 352}, {1920, 1280}, {960, 176}, {641, 353}, {33, 32}, {17, 1},
               {5, 3},      {1000, 3},    {176, 352}, {1, 176},   {3, 7},   {353, 641},
               {64, 64},    {100, 99},    {300, 4},   {31, 640},  {2, 1},   {1, 1}};
  for (int bits : kWordBits) {
    // Each depth gets a workspace of its own, because the plans below are made for that depth's
    // largest value.
    simd::ScaleWorkspace workspace;
    for (const auto& size : sizes) {
      // The last argument is the largest sample the plan has to handle. The words drawn by
      // FillWords never exceed it, so the inputs keep the bound on which the plan's arithmetic
      // rests.
      const simd::HorizontalPlan& plan = workspace.Horizontal(size.from, size.to, (1u << bits) - 1);
      BandScratch scratch(plan);
      for (Fill fill : kFills) {
        for (std::int32_t rows : {1, 7, 8, 16}) {
          // The row count is not part of this seed. Bands of different heights for one size and
          // depth therefore begin with the same rows, which makes it easy to see whether a failure
          // depends on the height.
          const unsigned seed = static_cast<unsigned>(size.from * 7919 + size.to * 31 + bits);
          SCOPED_TRACE(Case("word resample", size.from, size.to, fill, seed) + ", rows " +
                       std::to_string(rows) + ", bits " + std::to_string(bits));
          std::mt19937 random(seed);
          Band<std::uint16_t> band(
              rows, size.from, size.to, seed, 2,
              [&](std::uint16_t* p, std::size_t n) { FillWords(p, n, fill, bits, random); });
          reference_->resampleWordBand(plan, band.sources, band.wantRows, rows, scratch.data());
          tested_->resampleWordBand(plan, band.sources, band.gotRows, rows, scratch.data());
          ASSERT_TRUE(band.Same());
        }
      }
    }
  }
}

TEST_P(SimdKernels, WordVerticalSteps) {
  for (int bits : kWordBits) {
    simd::ScaleWorkspace workspace;
    for (const auto& h : kVerticalSizes) {
      const simd::VerticalPlan& plan = workspace.Vertical(h.from, h.to, (1u << bits) - 1);
      for (std::int32_t width : {1, 7, 8, 9, 16, 17, 33, 176}) {
        for (Fill fill : kFills) {
          const unsigned seed = static_cast<unsigned>(h.from * 131 + h.to * 17 + width + bits);
          SCOPED_TRACE(Case("word vertical", h.from, h.to, fill, seed) + ", width " +
                       std::to_string(width) + ", bits " + std::to_string(bits));
          std::mt19937 random(seed);
          std::vector<std::vector<std::uint16_t>> rows(h.from, std::vector<std::uint16_t>(width));
          for (auto& r : rows) FillWords(r.data(), r.size(), fill, bits, random);
          // The pass takes the size of a target row in bytes, and a word sample has two.
          const std::size_t bytes = 2 * static_cast<std::size_t>(width);
          const auto want =
              VerticalPassWith(plan, rows, width, bytes, seed, reference_->interpolateWordRow,
                               reference_->accumulateWordRow, reference_->completeWordRow);
          const auto got =
              VerticalPassWith(plan, rows, width, bytes, seed, tested_->interpolateWordRow,
                               tested_->accumulateWordRow, tested_->completeWordRow);
          for (std::int32_t i = 0; i < h.to; ++i) {
            ASSERT_TRUE(SameBytes(want[i].Payload(), got[i].Payload())) << "target row " << i;
            ASSERT_TRUE(got[i].GuardsIntact()) << "target row " << i;
          }
        }
      }
    }
  }
}

// The coefficient rows of matrix codes 1 to 7 and of BT.2020 (blue, green, red, fourth).
const std::int16_t kMatrixRows[8][3][4] = {
    {{2363, 23442, 6963, 0}, {16384, -12648, -3768, 0}, {-1507, -14877, 16384, 0}},
    {{3736, 19235, 9798, 0}, {16384, -10846, -5538, 0}, {-2654, -13730, 16384, 0}},
    {{3736, 19235, 9798, 0}, {16384, -10846, -5538, 0}, {-2654, -13730, 16384, 0}},
    {{3604, 19333, 9830, 0}, {16384, -10846, -5538, 0}, {-2589, -13795, 16384, 0}},
    {{3736, 19235, 9798, 0}, {16384, -10846, -5538, 0}, {-2654, -13730, 16384, 0}},
    {{3736, 19235, 9798, 0}, {16384, -10846, -5538, 0}, {-2654, -13730, 16384, 0}},
    {{2851, 22970, 6947, 0}, {16384, -12583, -3801, 0}, {-1802, -14582, 16384, 0}},
    {{1943, 22217, 8608, 0}, {16384, -11809, -4575, 0}, {-1318, -15066, 16384, 0}},
};

TEST_P(SimdKernels, RgbToYuvRow) {
  for (int code = 1; code <= 8; ++code) {
    // Codes 1 to 7 use entries 0 to 6 and entry 7 holds BT.2020, so 8 is just this loop's number
    // for it. The three rows go to the kernel in the order of its outputs: Y, Cb, Cr.
    const auto& w = kMatrixRows[code - 1];  // 8: BT.2020
    for (std::int32_t width : kWidths) {
      for (Fill fill : kFills) {
        const unsigned seed = static_cast<unsigned>(code * 1000 + width);
        SCOPED_TRACE(Case("colour matrix code", code, width, fill, seed));
        std::mt19937 random(seed);
        PageEndInput source(4 * static_cast<std::size_t>(width));
        FillBytes(source.data(), source.size(), fill, random);
        const std::size_t offset = width % 3;
        std::vector<GuardedOutput> want, got;
        // The three planes get separate buffers and fillings, so a kernel that runs over the end
        // of one plane damages that plane's guard band and does not silently write into the next
        // plane.
        for (int plane = 0; plane < 3; ++plane) {
          want.emplace_back(width, offset, seed + plane);
          got.emplace_back(width, offset, seed + plane);
        }
        reference_->rgbToYuvRow(source.data(), want[0].data(), want[1].data(), want[2].data(),
                                width, w[0], w[1], w[2]);
        tested_->rgbToYuvRow(source.data(), got[0].data(), got[1].data(), got[2].data(), width,
                             w[0], w[1], w[2]);
        for (int plane = 0; plane < 3; ++plane) {
          ASSERT_TRUE(SameBytes(want[plane].Payload(), got[plane].Payload())) << "plane " << plane;
          ASSERT_TRUE(got[plane].GuardsIntact()) << "plane " << plane;
        }
      }
    }
  }
}

TEST_P(SimdKernels, ExtendRow) {
  for (std::int32_t aligned : {16, 32, 48, 176, 352}) {
    for (std::int32_t picture : {1, 2, 15, 16, 17, 31, 33, 100, 170, 175, 176, 300, 351, 352}) {
      // A picture cannot be wider than its aligned row. Equal widths stay in, as 16 in 16, where
      // no columns are left to extend.
      if (picture > aligned) continue;
      const unsigned seed = static_cast<unsigned>(aligned * 100 + picture);
      SCOPED_TRACE(Case("extend", picture, aligned, Fill::Random, seed));
      // The kernel works in place, and the random pre-fill serves as the picture: both rows start
      // with the same bytes because they share the seed. The whole row is compared, so a change to
      // the first `picture` bytes is noticed as well as a wrong extension.
      GuardedOutput want(aligned, picture % 4, seed), got(aligned, picture % 4, seed);
      reference_->extendRow(want.data(), picture, aligned);
      tested_->extendRow(got.data(), picture, aligned);
      ASSERT_TRUE(SameBytes(want.Payload(), got.Payload()));
      ASSERT_TRUE(got.GuardsIntact());
    }
  }
}

TEST_P(SimdKernels, Decimations) {
  std::uint8_t clipBlock[kClipTableBytes];
  FillClipTable(clipBlock);
  // Shifts the base so that sums can be used as indices directly: clip[v] reads clipBlock[v -
  // kClipTableLowest], and the lowest allowed sum lands on the first byte. An index outside the
  // table's range would leave the array.
  const std::uint8_t* clip = clipBlock - kClipTableLowest;
  // Every length is even, so n / 2 is the exact number of outputs. The lengths start at 12 and sit
  // closely together because the filter has to deal with both line ends, which meet in short
  // lines.
  for (std::int32_t n : {12, 14, 16, 18, 20, 22, 24, 26, 28,  30,  32,  34,  38, 44,
                         46, 62, 64, 66, 70, 86, 88, 90, 126, 176, 178, 352, 354}) {
    for (Fill fill : kFills) {
      const unsigned seed = static_cast<unsigned>(n * 13);
      SCOPED_TRACE(Case("decimate line", n, n / 2, fill, seed));
      std::mt19937 random(seed);
      PageEndInput line(n);
      FillBytes(line.data(), n, fill, random);
      GuardedOutput want(n / 2, n % 3, seed), got(n / 2, n % 3, seed);
      reference_->decimateRow(line.data(), want.data(), n, clip);
      tested_->decimateRow(line.data(), got.data(), n, clip);
      ASSERT_TRUE(SameBytes(want.Payload(), got.Payload()));
      ASSERT_TRUE(got.GuardsIntact());
    }
  }
  for (std::int32_t columns : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 88, 176, 177}) {
    for (Fill fill : kFills) {
      const unsigned seed = static_cast<unsigned>(columns * 17);
      SCOPED_TRACE(Case("decimate columns", columns, columns, fill, seed));
      std::mt19937 random(seed);
      std::vector<std::unique_ptr<PageEndInput>> inputs;
      // One call reads twelve rows and writes a single one. Each row lies in its own page-end
      // input, so reading too far in any of them faults.
      const std::uint8_t* rows[12];
      for (int t = 0; t < 12; ++t) {
        inputs.push_back(std::make_unique<PageEndInput>(columns));
        FillBytes(inputs.back()->data(), columns, fill, random);
        rows[t] = inputs.back()->data();
      }
      GuardedOutput want(columns, columns % 3, seed), got(columns, columns % 3, seed);
      reference_->decimateColumns(rows, want.data(), columns, clip);
      tested_->decimateColumns(rows, got.data(), columns, clip);
      ASSERT_TRUE(SameBytes(want.Payload(), got.Payload()));
      ASSERT_TRUE(got.GuardsIntact());
    }
  }
  // Step edges and impulses that drive sums to both ends of the clip range.
  std::vector<std::uint8_t> step(176);
  // Moving the edge by 5 puts it on even and odd positions in turn. At 0 the line is 255
  // throughout, and at 175 just the last sample is 255, which is an impulse at the line's end.
  for (int at = 0; at < 176; at += 5) {
    SCOPED_TRACE("step at " + std::to_string(at));
    for (int i = 0; i < 176; ++i) step[i] = i < at ? 0 : 255;
    GuardedOutput want(88, 0, at), got(88, 0, at);
    reference_->decimateRow(step.data(), want.data(), 176, clip);
    tested_->decimateRow(step.data(), got.data(), 176, clip);
    ASSERT_TRUE(SameBytes(want.Payload(), got.Payload()));
  }
}

// ---------------------------------------------------------------------------------------
// Whole conversions: every path gives the same planes and the same working image (all
// four bytes of every pixel) as the scalar one.

struct FrameCase {
  std::int32_t width, height;
  std::uint16_t bitCount;
  bool topDown;
  std::int32_t outWidth, outHeight;
};

std::string Name(const FrameCase& c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
         std::to_string(c.bitCount) + "-bit " + (c.topDown ? "top-down" : "bottom-up") + " -> " +
         std::to_string(c.outWidth) + "x" + std::to_string(c.outHeight);
}

std::vector<std::uint8_t> RandomFrame(const FrameCase& c, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<RGBQUAD> table;
  // Other depths keep an empty table and draw nothing for it. The braced values are evaluated from
  // left to right, so the same seed gives the same palette with every compiler. The fourth bytes
  // are random too, so that it matters what an import does with them.
  if (c.bitCount == 8) {
    table.resize(256);
    for (auto& e : table)
      e = {std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random()),
           std::uint8_t(random())};
  }
  const std::size_t rowBytes = static_cast<std::size_t>(DibRowBytes(c.width, c.bitCount));
  return testing::MakeFrame(
      c.width, c.height, c.bitCount, c.topDown,
      [&](std::int32_t, std::uint8_t* bytes) {
        for (std::size_t i = 0; i < rowBytes; ++i) bytes[i] = std::uint8_t(random());
      },
      table);
}

// The planes, image and sizes are filled in when `ok` is true; after a failure the vectors are
// empty and the sizes 0.
struct Converted {
  bool ok;
  std::vector<std::uint8_t> y, cb, cr, image;
  std::int32_t width, height;
};

// Converts the frames in turn with one converter at `level`; what the last one leaves.
Converted ConvertAt(CpuLevel level, const std::vector<std::vector<std::uint8_t>>& frames,
                    std::int32_t outWidth, std::int32_t outHeight) {
  // Set before the converter exists, so that its whole life runs on one level. The level stays set
  // on return; the fixtures restore it in TearDown.
  SetCpuLevel(level);
  FrameConverter converter;
  Converted out{};
  // `ok` keeps the result of the last frame alone. The earlier frames serve to leave used buffers
  // behind for it.
  for (const auto& frame : frames)
    out.ok = converter.ConvertFrame(testing::Header(frame), outWidth, outHeight);
  if (!out.ok) return out;
  // The planes belong to the converter, which is destroyed on return, so the bytes are copied out
  // here.
  out.y.assign(converter.planes[0], converter.planes[0] + converter.planes.blocks[0].size());
  out.cb.assign(converter.planes[1], converter.planes[1] + converter.planes.blocks[1].size());
  out.cr.assign(converter.planes[2], converter.planes[2] + converter.planes.blocks[2].size());
  out.image = testing::WorkingImage(converter);
  out.width = converter.width;
  out.height = converter.height;
  return out;
}

// Both conversions succeeded and left the same planes and working image.
void ExpectSameConversion(const Converted& want, const Converted& got) {
  // These checks come first because a failed conversion has empty planes, and two failures would
  // otherwise compare as equal. ASSERT leaves this helper, not the calling test.
  ASSERT_TRUE(want.ok);
  ASSERT_TRUE(got.ok);
  EXPECT_TRUE(SameBytes(want.y, got.y)) << "Y";
  EXPECT_TRUE(SameBytes(want.cb, got.cb)) << "Cb";
  EXPECT_TRUE(SameBytes(want.cr, got.cr)) << "Cr";
  EXPECT_EQ(want.width, got.width);
  EXPECT_EQ(want.height, got.height);
  EXPECT_TRUE(SameBytes(want.image, got.image)) << "working image";
}

TEST_P(SimdKernels, ConvertFrameEqualsTheScalarPath) {
  // The sizes cover reduction, enlargement and equal size, and mixtures of them: 2000x3 to 176x144
  // shrinks the width while it stretches the height. 1x1 has no neighbour in either direction, and
  // odd sizes such as 333x251 leave remainders in both.
  const FrameCase cases[] = {
      {640, 480, 24, false, 352, 288},  {640, 480, 32, true, 352, 288},
      {640, 480, 24, true, 176, 144},   {640, 480, 16, false, 176, 144},
      {320, 240, 24, false, 352, 288},  {320, 240, 8, true, 352, 288},
      {1280, 720, 32, false, 352, 288}, {720, 576, 24, false, 352, 288},
      {352, 288, 24, false, 176, 144},  {176, 144, 24, false, 352, 288},
      {176, 144, 32, false, 176, 144},  {352, 288, 8, false, 352, 288},
      {333, 251, 24, false, 352, 288},  {101, 77, 16, true, 176, 144},
      {641, 479, 32, false, 170, 130},  {1, 1, 24, false, 176, 144},
      {3, 2, 8, false, 352, 288},       {2000, 3, 24, false, 176, 144},
      {640, 480, 24, false, 170, 130},  {200, 150, 32, true, 170, 130},
      {170, 130, 24, false, 170, 130},  {1366, 768, 24, false, 352, 288},
      {64, 48, 32, false, 34, 26},
  };
  for (const FrameCase& c : cases) {
    const unsigned seed = static_cast<unsigned>(c.width * 3 + c.height * 5 + c.bitCount);
    SCOPED_TRACE(Name(c) + ", seed " + std::to_string(seed));
    // Two frames, so that reused blocks and the fourth bytes they keep are compared too.
    const std::vector<std::vector<std::uint8_t>> frames = {RandomFrame(c, seed),
                                                           RandomFrame(c, seed + 1)};
    const Converted want = ConvertAt(CpuLevel::Scalar, frames, c.outWidth, c.outHeight);
    const Converted got = ConvertAt(GetParam(), frames, c.outWidth, c.outHeight);
    ExpectSameConversion(want, got);
  }
}

// A preview import between conversions leaves the same working image on every path, and
// so does an equal-size frame after a 32-bit one (its fourth bytes are kept).
TEST_P(SimdKernels, PreviewImportsAndFourthBytes) {
  const FrameCase bgrx{352, 288, 32, false, 352, 288}, bgr{352, 288, 24, false, 352, 288},
      large{640, 480, 24, true, 352, 288};
  // The first frame has 32 bits, so its random fourth bytes reach the working image and reveal
  // whether later 24-bit frames keep or clear them in the same way on both paths.
  const auto frameA = RandomFrame(bgrx, 1), frameB = RandomFrame(bgr, 2),
             frameC = RandomFrame(large, 3);
  std::vector<std::vector<std::uint8_t>> images;
  for (CpuLevel level : {CpuLevel::Scalar, GetParam()}) {
    SetCpuLevel(level);
    FrameConverter converter;
    std::vector<std::uint8_t> seen;
    // Appends a copy at once, because the next call on the converter changes the working image.
    auto keep = [&] {
      const std::vector<std::uint8_t> image = testing::WorkingImage(converter);
      seen.insert(seen.end(), image.begin(), image.end());
    };
    // The order matters: the 32-bit conversion leaves a block of the same size for the equal-size
    // 24-bit import to reuse, and the larger frame afterwards needs a different one. Both frames
    // are imported alone and then converted, so each kind of call follows the other.
    ASSERT_TRUE(converter.ConvertFrame(testing::Header(frameA), 352, 288));
    ASSERT_TRUE(converter.LoadFrame(testing::Header(frameB)));
    keep();
    ASSERT_TRUE(converter.ConvertFrame(testing::Header(frameB), 352, 288));
    keep();
    ASSERT_TRUE(converter.LoadFrame(testing::Header(frameC)));
    keep();
    ASSERT_TRUE(converter.ConvertFrame(testing::Header(frameC), 352, 288));
    keep();
    images.push_back(seen);
  }
  // Each entry joins the four images kept for one level, scalar first. The byte position in a
  // failure message counts through them in the order in which they were kept.
  EXPECT_TRUE(SameBytes(images[0], images[1]));
}

// ConvertFrame reads the frame's rows straight into the scaler and converts each row as
// it is done; on every level, scalar included, that gives the planes and the working
// image of the stages run one by one (LoadFrame, Resize, ConvertToYuv).
class FusedConversion : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    // Relies on the enumerators being ordered from the lowest level to the highest. Without the
    // skip, SetCpuLevel would clamp the request, and a lower level would be tested under the name
    // of the higher one.
    if (static_cast<int>(GetParam()) > static_cast<int>(DetectedCpuLevel()))
      GTEST_SKIP() << CpuLevelName(GetParam()) << " not available on this CPU";
    SetCpuLevel(GetParam());
  }
  void TearDown() override { SetCpuLevel(DetectedCpuLevel()); }
};

// Scalar takes part here because both sides of the comparison run at the same level: the fused
// path is compared with the separate stages, not one level with another.
INSTANTIATE_TEST_SUITE_P(Levels, FusedConversion,
                         ::testing::Values(CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2),
                         LevelName);

TEST_P(FusedConversion, EqualsTheStagesRunOneByOne) {
  // Some cases scale in one direction only: 352x100 and 352x300 change just the height, and
  // 100x288 just the width.
  const FrameCase cases[] = {
      {640, 480, 24, false, 352, 288}, {640, 480, 24, true, 170, 130},
      {333, 251, 24, false, 352, 288}, {352, 100, 24, false, 352, 288},
      {100, 288, 24, true, 352, 288},  {640, 480, 32, false, 176, 144},
      {200, 150, 32, true, 170, 130},  {352, 300, 32, false, 352, 288},
      {101, 77, 16, true, 176, 144},   {640, 480, 16, false, 352, 288},
      {320, 240, 8, true, 352, 288},   {3, 2, 8, false, 176, 144},
      {1, 1, 24, false, 176, 144},     {2000, 3, 24, false, 176, 144},
      {700, 2, 32, true, 176, 144},
  };
  for (const FrameCase& c : cases) {
    const unsigned seed = static_cast<unsigned>(c.width * 7 + c.height * 3 + c.bitCount);
    SCOPED_TRACE(Name(c) + ", seed " + std::to_string(seed));
    const auto frame = RandomFrame(c, seed);
    FrameConverter fused;
    ASSERT_TRUE(fused.ConvertFrame(testing::Header(frame), c.outWidth, c.outHeight));
    FrameConverter stages;
    // The stages pass their result through the converter: LoadFrame fills the working image,
    // Resize replaces it with the scaled one and ConvertToYuv reads that to write the planes. They
    // have to run in this order.
    ASSERT_TRUE(stages.SetOutputSize(c.outWidth, c.outHeight));
    ASSERT_TRUE(stages.LoadFrame(testing::Header(frame)));
    ASSERT_TRUE(stages.Resize(c.outWidth, c.outHeight));
    ASSERT_TRUE(stages.ConvertToYuv(stages.planes));
    for (int plane = 0; plane < 3; ++plane) {
      const std::size_t bytes = fused.planes.blocks[plane].size();
      EXPECT_TRUE(SameBytes({stages.planes[plane], stages.planes[plane] + bytes},
                            {fused.planes[plane], fused.planes[plane] + bytes}))
          << "plane " << plane;
    }
    // Checked with ASSERT because images with different strides cannot be compared usefully.
    ASSERT_EQ(fused.stride, stages.stride);
    EXPECT_TRUE(SameBytes(testing::WorkingImage(stages), testing::WorkingImage(fused)))
        << "working image";
    EXPECT_EQ(fused.imageHeader->biWidth, c.outWidth);
    EXPECT_EQ(fused.imageBytes, stages.imageBytes);
  }
}

// A conversion whose target, scratch row or scratch plane cannot be had leaves the
// working image the reference leaves: the imported frame (fourth bytes 0 in its new
// block) when the scaling could not complete, the scaled picture when it did. Every
// allocation of the conversion is failed in turn; both outcomes must occur.
TEST_P(FusedConversion, FailedAllocationsLeaveTheReferenceWorkingImage) {
  const FrameCase c{64, 48, 24, false, 176, 144};
  const auto frame = RandomFrame(c, 5);
  // The two expected outcomes: `loaded` holds the imported 64x48 frame and `scaled` the finished
  // 176x144 picture. Both are made before a failure hook is installed.
  FrameConverter loaded;
  ASSERT_TRUE(loaded.LoadFrame(testing::Header(frame)));
  FrameConverter scaled;
  ASSERT_TRUE(scaled.LoadFrame(testing::Header(frame)));
  ASSERT_TRUE(scaled.Resize(176, 144));
  bool leftLoaded = false, leftScaled = false;
  // Round n fails the n-th allocation and lets the others through. A conversion that makes six
  // allocations fails in rounds 1 to 6; in round 7 the counter stops at 6, the conversion succeeds
  // and the loop ends.
  for (int failing = 1;; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    // Ends the test if the number of allocations keeps growing, since the loop has no other upper
    // limit.
    ASSERT_LT(failing, 100);
    FrameConverter converter;
    int allocation = 0;
    SetAllocationFailureHook([&](std::size_t) { return ++allocation == failing; });
    const bool converted = converter.ConvertFrame(testing::Header(frame), 176, 144);
    // The hook refers to `allocation` and `failing`, so it has to go before they do. Removing it
    // here also lets the comparisons and the repeated conversion below allocate normally and
    // leaves the count as the conversion made it.
    SetAllocationFailureHook({});
    if (allocation < failing) {
      EXPECT_TRUE(converted);
      break;
    }
    EXPECT_FALSE(converted);
    if (converter.imagePixels == nullptr) continue;  // the working block itself is missing
    // The width tells which stage was reached: 64 is still the imported frame, 176 the scaled
    // picture. Any other width is compared with `scaled` and fails there.
    const FrameConverter& expected = converter.width == c.width ? loaded : scaled;
    (&expected == &loaded ? leftLoaded : leftScaled) = true;
    EXPECT_EQ(converter.height, expected.height);
    EXPECT_TRUE(SameBytes(testing::WorkingImage(expected), testing::WorkingImage(converter)));
    // The same converter has to succeed once memory is available again, so a failure may not leave
    // it in a state that blocks later frames.
    EXPECT_TRUE(converter.ConvertFrame(testing::Header(frame), 176, 144));
  }
  // Without these two checks the loop could pass while reaching just one of the two outcomes.
  EXPECT_TRUE(leftLoaded);
  EXPECT_TRUE(leftScaled);
}

// Without memory for the workspace's buffers and plan tables the scaler runs one row
// per band in its own scratch rows, on the reference arithmetic; the bytes stay the same.
TEST_P(FusedConversion, WithoutWorkspaceMemoryTheBytesStayTheSame) {
  const FrameCase cases[] = {
      {640, 480, 24, false, 352, 288}, {320, 240, 24, true, 352, 288},
      {352, 100, 32, false, 352, 288}, {200, 150, 16, false, 170, 130},
      {333, 288, 8, true, 352, 288},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(Name(c));
    const std::vector<std::vector<std::uint8_t>> frames = {RandomFrame(c, 9), RandomFrame(c, 10)};
    // Made while the workspace can still allocate. ConvertAt builds a new converter for each call,
    // so the second run cannot live on buffers the first one obtained.
    const Converted want = ConvertAt(GetParam(), frames, c.outWidth, c.outHeight);
    // Refuses every request, unlike the test above, which fails one allocation at a time. This
    // hook concerns the workspace alone, and here the conversion is expected to succeed without
    // the memory rather than report a failure.
    simd::SetWorkspaceFailureHook([](std::size_t) { return true; });
    const Converted got = ConvertAt(GetParam(), frames, c.outWidth, c.outHeight);
    // Removed before the comparison, as the hook is global and would otherwise stay in force for
    // the next case's `want` and for later tests.
    simd::SetWorkspaceFailureHook({});
    ExpectSameConversion(want, got);
  }
}

}  // namespace
}  // namespace pelmora
