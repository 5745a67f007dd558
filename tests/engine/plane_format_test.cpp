// Chroma plane halving and depth shifts: worked lines, the match with the converter's
// decimation, rows against columns, and the depth table.
#include "engine/plane_format.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/clip_table.h"
#include "engine/simd/cpu_level.h"
#include "engine/simd/kernels.h"

namespace pelmora {
namespace {

// Halves one line twice, as a plane one row high and as a plane one column wide, and expects equal
// results. In the column case the stride is the size of one sample. An odd length rounds up, so 13
// samples give 7.
template <class Sample>
std::vector<Sample> HalveLine(const std::vector<Sample>& line, int maxValue) {
  const int n = static_cast<int>(line.size());
  std::vector<Sample> row((n + 1) / 2), column((n + 1) / 2);
  const auto bytes = static_cast<std::ptrdiff_t>(sizeof(Sample));
  // The byte overloads take no maximum, so maxValue matters only for words.
  if constexpr (sizeof(Sample) == 1) {
    HalveWidth(line.data(), bytes * n, n, 1, row.data(), bytes * n);
    HalveHeight(line.data(), bytes, 1, n, column.data(), bytes);
  } else {
    HalveWidth(line.data(), bytes * n, n, 1, row.data(), bytes * n, maxValue);
    HalveHeight(line.data(), bytes, 1, n, column.data(), bytes, maxValue);
  }
  EXPECT_EQ(row, column) << "rows and columns differ";
  return row;
}

// A single nonzero sample shows how much each output takes from that position.
std::vector<int> Impulse(int n, int at, int value) {
  std::vector<int> line(n, 0);
  line[at] = value;
  return line;
}

// An edge shows the overshoot on both sides, where results have to be clamped to 0 and to the
// maximum.
std::vector<int> Step(int n, int from, int value) {
  std::vector<int> line(n, 0);
  for (int i = from; i < n; ++i) line[i] = value;
  return line;
}

// Lines of 176 samples (the converter's worked examples), odd lines whose last output
// reads the last sample and its repeats, and 10-bit lines clamped at 1023.
TEST(PlaneFormat, WorkedLines) {
  // The 255 at sample 10 reaches outputs 2, 4, 5 and 7 as 2, 35, 114 and 5. At sample 0 it gives
  // 128 instead of 114, because the first sample is also repeated before the start. The 13-sample
  // line ends in 2, 0, 14, 241 just like the step at 88, since its last sample repeated past the
  // end forms a step.
  const struct {
    std::vector<int> line;
    int maxValue;
    int first;  // first output compared
    std::vector<int> expected;
  } cases[] = {
      {Impulse(176, 10, 255), 255, 1, {0, 2, 0, 35, 114, 0, 5, 0}},
      {Impulse(176, 0, 255), 255, 0, {128, 0, 8, 0}},
      {Step(176, 88, 255), 255, 40, {0, 2, 0, 14, 241, 255, 253, 255}},
      {Impulse(13, 12, 255), 255, 0, {0, 0, 0, 2, 0, 14, 241}},
      {std::vector<int>(7, 200), 255, 0, {200, 200, 200, 200}},
      {Step(176, 88, 1023), 1023, 40, {0, 10, 0, 56, 967, 1023, 1013, 1023}},
      {Step(13, 5, 1023), 1023, 0, {32, 0, 512, 1023, 991, 1023, 1023}},
      {std::vector<int>(9, 65535), 65535, 0, {65535, 65535, 65535, 65535, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.line.size() << " samples, first output " << c.first);
    const std::vector<std::uint16_t> words(c.line.begin(), c.line.end());
    const auto halvedWords = HalveLine(words, c.maxValue);
    // Only a window of the 88 outputs is compared for the long lines; the odd lines are compared
    // whole.
    EXPECT_EQ(std::vector<int>(halvedWords.begin() + c.first,
                               halvedWords.begin() + c.first + c.expected.size()),
              c.expected);
    // Bytes can hold only the lines limited to 255, and there both sample types must agree.
    if (c.maxValue == 255) {
      const std::vector<std::uint8_t> bytes(c.line.begin(), c.line.end());
      const auto halvedBytes = HalveLine(bytes, 255);
      EXPECT_EQ(std::vector<std::uint16_t>(halvedBytes.begin(), halvedBytes.end()), halvedWords)
          << "bytes and words differ";
    }
  }
}

// Byte rows of an even length are the converter's own decimation, on every level.
TEST(PlaneFormat, EvenByteRowsAreTheConvertersDecimation) {
  std::uint8_t clipBlock[kClipTableBytes];
  FillClipTable(clipBlock);
  // The pointer is shifted so that clip[v] can be indexed by the unclamped value itself:
  // clip[kClipTableLowest] is the first byte of the block.
  const std::uint8_t* clip = clipBlock - kClipTableLowest;
  for (CpuLevel level : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
    // SetCpuLevel returns the level now in effect, so a level this machine lacks is skipped.
    if (SetCpuLevel(level) != level) continue;
    for (int n : {2, 10, 12, 48, 176, 352, 960}) {
      SCOPED_TRACE(::testing::Message() << n << " samples, " << CpuLevelName(level));
      std::mt19937 random(static_cast<unsigned>(n));
      std::vector<std::uint8_t> line(n);
      for (auto& v : line) v = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> want(n / 2);
      // The scalar kernel is called directly, so the reference does not depend on the level being
      // tested.
      simd::DecimateRow_C(line.data(), want.data(), n, clip);
      EXPECT_EQ(HalveLine(line, 255), want);
    }
  }
  // The level outlives the test, so the detected one is put back for those that follow. The loop
  // uses EXPECT, which does not return early, so this line is reached after a mismatch too.
  SetCpuLevel(DetectedCpuLevel());
}

// A plane halved in height is the transposed plane halved in width, odd sizes included.
TEST(PlaneFormat, HeightsHalveAsWidths) {
  for (auto [w, h] : {std::pair{17, 33}, std::pair{64, 36}, std::pair{5, 3}, std::pair{100, 1}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    std::mt19937 random(static_cast<unsigned>(w * h));
    std::vector<std::uint16_t> plane(static_cast<std::size_t>(w) * h), transposed(plane.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        transposed[static_cast<std::size_t>(x) * h + y] =
            plane[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint16_t>(random() % 1024);
    // Heights round up as widths do: 33 rows give 17, and a single row stays one row.
    const int h2 = (h + 1) / 2;
    std::vector<std::uint16_t> byHeight(static_cast<std::size_t>(w) * h2),
        byWidth(static_cast<std::size_t>(w) * h2);
    // Strides are in bytes, two per sample, while widths and heights are in samples. The
    // transposed plane has w rows of h samples, and its result is packed at h2 samples per row.
    HalveHeight(plane.data(), 2 * w, w, h, byHeight.data(), 2 * w, 1023);
    HalveWidth(transposed.data(), 2 * h, h, w, byWidth.data(), 2 * h2, 1023);
    for (int y = 0; y < h2; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(byHeight[static_cast<std::size_t>(y) * w + x],
                  byWidth[static_cast<std::size_t>(x) * h2 + y])
            << x << "," << y;
  }
}

TEST(PlaneFormat, DepthShifts) {
  // Raising the depth shifts left and leaves the low bits 0, so 255 becomes 1020 and not 1023.
  // Lowering it rounds to nearest with halves going up: from 10 to 8 bits, 2 gives (2 + 2) / 4 = 1
  // and 1 gives 0. The result is capped, as 1023 would otherwise round to 256.
  const struct {
    int from, to, value, expected;
  } cases[] = {
      {8, 10, 16, 64},       {8, 10, 235, 940},     {8, 10, 255, 1020},    {8, 16, 255, 65280},
      {10, 8, 940, 235},     {10, 8, 1023, 255},    {10, 8, 2, 1},         {10, 8, 1, 0},
      {10, 8, 6, 2},         {10, 16, 1023, 65472}, {16, 10, 65535, 1023}, {16, 10, 31, 0},
      {16, 10, 32, 1},       {16, 8, 32768, 128},   {12, 10, 4095, 1023},  {10, 10, 777, 777},
      {12, 16, 4095, 65520}, {9, 8, 511, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " from " << c.from << " to " << c.to);
    // Depth 8 is held in bytes and greater depths in words, so the branches choose the pointer
    // types passed to ChangeDepth.
    if (c.from == 8) {
      const std::uint8_t in = static_cast<std::uint8_t>(c.value);
      std::uint16_t out = 0;
      ChangeDepth(&in, 1, c.from, &out, c.to);
      EXPECT_EQ(out, c.expected);
    } else if (c.to == 8) {
      const std::uint16_t in = static_cast<std::uint16_t>(c.value);
      std::uint8_t out = 0;
      ChangeDepth(&in, 1, c.from, &out, c.to);
      EXPECT_EQ(out, c.expected);
    } else {
      const std::uint16_t in = static_cast<std::uint16_t>(c.value);
      std::uint16_t out = 0;
      ChangeDepth(&in, 1, c.from, &out, c.to);
      EXPECT_EQ(out, c.expected);
    }
  }
}

}  // namespace
}  // namespace pelmora
