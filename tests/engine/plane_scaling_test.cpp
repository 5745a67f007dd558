// Plane scaling: worked rows and columns, uniform planes, the top-left anchor, the match
// with the working image's scaler on each component, and every CPU level against the
// scalar one on whole planes with odd strides, unaligned starts and page-end inputs.
#include "engine/plane_scaling.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/frame_converter.h"
#include "engine/simd/cpu_level.h"
#include "tests/engine/page_end_input.h"
#include "tests/engine/test_frames.h"

namespace pelmora {
namespace {

using testing::Bgrx;

template <class Sample>
std::vector<Sample> ScaleDense(const std::vector<Sample>& plane, int w, int h, int newW, int newH) {
  PlaneScaler scaler;
  std::vector<Sample> target(static_cast<std::size_t>(newW) * newH + 1, Sample(0xEE));
  EXPECT_TRUE(scaler.Scale(plane.data(), static_cast<std::ptrdiff_t>(sizeof(Sample)) * w, w, h,
                           target.data(), static_cast<std::ptrdiff_t>(sizeof(Sample)) * newW, newW,
                           newH));
  EXPECT_EQ(target.back(), Sample(0xEE)) << "wrote past the plane";
  target.pop_back();
  return target;
}

// A line of samples scaled as a one-row plane and as a one-column plane gives the same
// samples: the arithmetic is the same in both directions.
TEST(PlaneScaling, WorkedLines) {
  const struct {
    std::vector<int> source;
    int size;
    std::vector<int> expected;
  } cases[] = {
      // Enlargement truncates toward the earlier sample: 20 + (-5 * 2) / 7 = 19.
      {{10, 20, 15}, 7, {10, 14, 18, 19, 17, 15, 15}},
      // Area reductions, each division rounded down where it stands.
      {{10, 21, 15, 16}, 3, {12, 18, 15}},
      {{10, 21, 15, 16}, 2, {15, 15}},
      // Halving averages pairs, rounded down; doubling puts the midpoints between.
      {{0, 255, 7, 8, 100, 101}, 3, {127, 7, 100}},
      {{0, 255, 7}, 6, {0, 127, 255, 131, 7, 7}},
      {{255, 255, 255}, 2, {254, 254}},
      {{42}, 5, {42, 42, 42, 42, 42}},
      {{3, 9, 200, 17, 0}, 1, {45}},
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.source.size());
    SCOPED_TRACE(::testing::Message() << n << " -> " << c.size);
    const std::vector<std::uint8_t> line(c.source.begin(), c.source.end());
    const std::vector<std::uint8_t> want(c.expected.begin(), c.expected.end());
    EXPECT_EQ(ScaleDense(line, n, 1, c.size, 1), want) << "as a row";
    EXPECT_EQ(ScaleDense(line, 1, n, 1, c.size), want) << "as a column";
    const std::vector<std::uint16_t> words(c.source.begin(), c.source.end());
    const std::vector<std::uint16_t> wantWords(c.expected.begin(), c.expected.end());
    EXPECT_EQ(ScaleDense(words, n, 1, c.size, 1), wantWords) << "16-bit row";
    EXPECT_EQ(ScaleDense(words, 1, n, 1, c.size), wantWords) << "16-bit column";
  }
}

// Word samples keep the arithmetic at their own magnitude, without overflow.
TEST(PlaneScaling, WorkedWordLines) {
  const struct {
    std::vector<std::uint16_t> source;
    int size;
    std::vector<std::uint16_t> expected;
  } cases[] = {
      // (1000 + 1 * 2100 / 3) * 3 / 4, (1400 + 2 * 1500 / 3) * 3 / 4, (500 + 1600) * 3 / 4.
      {{1000, 2100, 1500, 1600}, 3, {1275, 1800, 1575}},
      // (65535 + 65535 / 2) * 2 / 3 = 65534 at both outputs, as 255 gives 254.
      {{65535, 65535, 65535}, 2, {65534, 65534}},
      {{64, 940, 1023}, 7, {64, 439, 814, 963, 999, 1023, 1023}},
      // 65535 + (-65535 * 2) / 4 truncates toward the earlier sample: 32768.
      {{65535, 0}, 4, {65535, 32768, 0, 0}},
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.source.size());
    SCOPED_TRACE(::testing::Message() << n << " -> " << c.size);
    EXPECT_EQ(ScaleDense(c.source, n, 1, c.size, 1), c.expected) << "as a row";
    EXPECT_EQ(ScaleDense(c.source, 1, n, 1, c.size), c.expected) << "as a column";
  }
}

TEST(PlaneScaling, UniformPlanes) {
  const struct {
    int w, h, newW, newH, value, expected;
  } cases[] = {
      {320, 240, 176, 144, 100, 99},    {320, 240, 176, 144, 255, 253},
      {320, 240, 176, 144, 1, 0},       {352, 288, 176, 144, 100, 100},
      {1920, 1080, 352, 288, 235, 233}, {1920, 1080, 1280, 720, 16, 16},
      {320, 240, 352, 288, 255, 255},   {160, 120, 88, 72, 128, 126},
  };
  for (const auto& c : cases) {
    for (CpuLevel level : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
      if (SetCpuLevel(level) != level) continue;
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.newW << "x" << c.newH
                                        << " value " << c.value << " " << CpuLevelName(level));
      const std::vector<std::uint8_t> plane(static_cast<std::size_t>(c.w) * c.h,
                                            static_cast<std::uint8_t>(c.value));
      const auto scaled = ScaleDense(plane, c.w, c.h, c.newW, c.newH);
      ASSERT_EQ(scaled, std::vector<std::uint8_t>(scaled.size(), std::uint8_t(c.expected)));
    }
  }
  SetCpuLevel(DetectedCpuLevel());
}

// The top row of the target comes from the top row of the source: a column 10, 20, 15
// (top first) enlarged to 7 rows starts with 10 at the top and ends with 15, 15.
TEST(PlaneScaling, AnchoredAtTheTopLeft) {
  const std::vector<std::uint8_t> column = {10, 20, 15};
  const std::vector<std::uint8_t> wide = {10, 10, 20, 20, 15, 15};  // 2 x 3
  EXPECT_EQ(ScaleDense(column, 1, 3, 1, 7),
            (std::vector<std::uint8_t>{10, 14, 18, 19, 17, 15, 15}));
  EXPECT_EQ(ScaleDense(wide, 2, 3, 1, 7), (std::vector<std::uint8_t>{10, 14, 18, 19, 17, 15, 15}));
}

// Each plane scaled is the working image's scaling of that component with the picture
// turned upside down (the working image anchors at its bottom row), on every level.
TEST(PlaneScaling, EqualsTheImageScalerOnEachComponent) {
  const struct {
    int w, h, newW, newH;
  } sizes[] = {{64, 48, 23, 17},   {100, 75, 176, 144}, {45, 33, 45, 90},  {97, 31, 97, 7},
               {1, 9, 5, 2},       {1920, 16, 352, 9},  {33, 1, 640, 3},   {641, 13, 353, 29},
               {176, 144, 88, 72}, {7, 5, 300, 200},    {1000, 4, 3, 600}, {12, 12, 12, 12}};
  for (const auto& s : sizes) {
    for (CpuLevel level : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
      if (SetCpuLevel(level) != level) continue;
      SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " -> " << s.newW << "x" << s.newH
                                        << " " << CpuLevelName(level));
      std::mt19937 random(static_cast<unsigned>(s.w * 31 + s.h * 7 + s.newW));
      std::vector<std::uint8_t> planes[3];
      for (auto& plane : planes) {
        plane.resize(static_cast<std::size_t>(s.w) * s.h);
        for (auto& v : plane) v = static_cast<std::uint8_t>(random());
      }
      // The picture is the planes upside down: its stored row d, counted from the bottom,
      // is plane row d.
      const auto frame = testing::MakePicture(s.w, s.h, [&](int x, int y) {
        const std::size_t i = static_cast<std::size_t>(s.h - 1 - y) * s.w + x;
        return Bgrx{planes[0][i], planes[1][i], planes[2][i], 0};
      });
      FrameConverter converter;
      ASSERT_TRUE(converter.LoadFrame(testing::Header(frame)));
      ASSERT_TRUE(converter.Resize(s.newW, s.newH));
      for (int c = 0; c < 3; ++c) {
        const auto scaled = ScaleDense(planes[c], s.w, s.h, s.newW, s.newH);
        for (int y = 0; y < s.newH; ++y)
          for (int x = 0; x < s.newW; ++x) {
            const Bgrx p = testing::WorkingPixel(converter, x, y);
            const std::uint8_t want = c == 0 ? p.b : c == 1 ? p.g : p.r;
            ASSERT_EQ(scaled[static_cast<std::size_t>(y) * s.newW + x], want)
                << "component " << c << " at " << x << "," << y;
          }
      }
    }
  }
  SetCpuLevel(DetectedCpuLevel());
}

// Word planes holding byte values scale as byte planes do; and word planes of any value
// scale as their high and low parts would not (the sums are formed whole).
TEST(PlaneScaling, WordPlanesOfByteValuesEqualBytePlanes) {
  const struct {
    int w, h, newW, newH;
  } sizes[] = {{64, 48, 23, 17}, {100, 75, 176, 144}, {1920, 12, 352, 5}, {5, 300, 2, 301}};
  for (const auto& s : sizes) {
    std::mt19937 random(static_cast<unsigned>(s.w + s.h));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(s.w) * s.h);
    for (auto& v : bytes) v = static_cast<std::uint8_t>(random());
    const std::vector<std::uint16_t> words(bytes.begin(), bytes.end());
    const auto scaledBytes = ScaleDense(bytes, s.w, s.h, s.newW, s.newH);
    const auto scaledWords = ScaleDense(words, s.w, s.h, s.newW, s.newH);
    EXPECT_EQ(std::vector<std::uint16_t>(scaledBytes.begin(), scaledBytes.end()), scaledWords)
        << s.w << "x" << s.h << " -> " << s.newW << "x" << s.newH;
  }
}

// Whole planes on every level against the scalar level: rows at odd strides starting at
// odd addresses, the last source row ending at a page end, and the target's bytes between the
// rows and after the last one left as they were.
TEST(PlaneScaling, EveryLevelEqualsTheScalarLevel) {
  const struct {
    int w, h, newW, newH;
  } sizes[] = {{1920, 40, 352, 11},  {1920, 36, 1280, 24}, {960, 27, 176, 9}, {641, 17, 353, 9},
               {1366, 21, 352, 19},  {33, 65, 32, 66},     {17, 9, 1, 1},     {600, 5, 2, 600},
               {176, 144, 352, 288}, {31, 7, 640, 13},     {353, 10, 641, 3}, {4096, 3, 15, 2},
               {9, 100, 8, 77},      {64, 64, 64, 31},     {99, 12, 100, 12}, {5, 5, 3, 7},
               {20000, 2, 77, 1},    {7, 3, 7, 3},         {1, 20, 176, 144}};
  for (const auto& s : sizes) {
    std::vector<std::uint8_t> want;
    for (CpuLevel level : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
      if (SetCpuLevel(level) != level) continue;
      for (int offset : {0, 1, 3}) {
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " -> " << s.newW << "x" << s.newH
                                          << " " << CpuLevelName(level) << " offset " << offset);
        const std::ptrdiff_t sourceStride = s.w + 5;
        const std::size_t sourceBytes = static_cast<std::size_t>(sourceStride) * (s.h - 1) + s.w;
        testing::PageEndInput source(sourceBytes + offset);
        std::uint8_t* first = source.data() + offset;
        std::mt19937 random(static_cast<unsigned>(s.w * 131 + s.h));
        for (std::size_t i = 0; i < sourceBytes; ++i)
          first[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 255 * (i % 2) : random());
        const std::ptrdiff_t targetStride = s.newW + 3;
        std::vector<std::uint8_t> target(
            static_cast<std::size_t>(targetStride) * s.newH + 64 + offset, 0xA5);
        PlaneScaler scaler;
        ASSERT_TRUE(scaler.Scale(first, sourceStride, s.w, s.h, target.data() + offset,
                                 targetStride, s.newW, s.newH));
        for (int i = 0; i < offset; ++i) ASSERT_EQ(target[i], 0xA5);
        std::vector<std::uint8_t> samples;
        for (int y = 0; y < s.newH; ++y) {
          const std::uint8_t* row = target.data() + offset + targetStride * y;
          samples.insert(samples.end(), row, row + s.newW);
          for (int x = s.newW; x < targetStride; ++x) ASSERT_EQ(row[x], 0xA5) << "row " << y;
        }
        if (want.empty())
          want = samples;
        else
          ASSERT_EQ(samples, want);
      }
    }
  }
  SetCpuLevel(DetectedCpuLevel());
}

// Word planes of 10, 12 and 16 bits on every level against the scalar level, at odd
// strides with the last row ending at a page end.
TEST(PlaneScaling, EveryLevelEqualsTheScalarLevelOnWords) {
  const struct {
    int w, h, newW, newH;
  } sizes[] = {{1920, 40, 352, 11}, {960, 27, 640, 18}, {641, 17, 353, 9}, {33, 65, 32, 66},
               {176, 30, 352, 60},  {17, 9, 1, 1},      {31, 7, 640, 13},  {99, 12, 100, 12}};
  for (int bits : {10, 12, 16}) {
    for (const auto& s : sizes) {
      std::vector<std::uint16_t> want;
      for (CpuLevel level : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
        if (SetCpuLevel(level) != level) continue;
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " -> " << s.newW << "x" << s.newH
                                          << " " << bits << " bits " << CpuLevelName(level));
        const std::ptrdiff_t sourceStride = 2 * (s.w + 3);
        const std::size_t sourceBytes =
            static_cast<std::size_t>(sourceStride) * (s.h - 1) + 2 * s.w;
        testing::PageEndInput source(sourceBytes);
        auto* first = reinterpret_cast<std::uint16_t*>(source.data());
        std::mt19937 random(static_cast<unsigned>(s.w * 131 + s.h + bits));
        for (std::size_t i = 0; i < sourceBytes / 2; ++i)
          first[i] = static_cast<std::uint16_t>(i % 5 == 0 ? ((1u << bits) - 1) * (i % 2)
                                                           : random() % (1u << bits));
        const std::ptrdiff_t targetStride = s.newW + 1;  // in samples
        std::vector<std::uint16_t> target(static_cast<std::size_t>(targetStride) * s.newH, 0xA5A5);
        PlaneScaler scaler;
        ASSERT_TRUE(scaler.Scale(first, sourceStride, s.w, s.h, target.data(), 2 * targetStride,
                                 s.newW, s.newH, bits));
        std::vector<std::uint16_t> samples;
        for (int y = 0; y < s.newH; ++y) {
          const std::uint16_t* row = target.data() + targetStride * y;
          samples.insert(samples.end(), row, row + s.newW);
          ASSERT_EQ(row[s.newW], 0xA5A5) << "row " << y;
        }
        if (want.empty())
          want = samples;
        else
          ASSERT_EQ(samples, want);
      }
    }
  }
  SetCpuLevel(DetectedCpuLevel());
}

}  // namespace
}  // namespace pelmora
