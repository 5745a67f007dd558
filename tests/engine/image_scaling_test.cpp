/*
 * Checks how FrameConverter resamples single pixel rows and resizes its whole working image. The
 * row tests call ResampleRow on plain vectors with no frame loaded. The resize tests build a
 * frame, load it, call Resize and read the result back through WorkingPixel, which counts rows
 * from the bottom. Expected values follow integer arithmetic in which each division drops its
 * remainder where it stands, so they are compared exactly, without a tolerance.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/frame_converter.h"
#include "tests/engine/test_frames.h"

namespace pelmora {
namespace {

using testing::Bgrx;
using testing::Header;
using testing::MakePicture;
using testing::WorkingPixel;

// The fixed seed gives the same pixels on every run, so a failure can be repeated. The fourth byte
// is random too, which shows that computed pixels clear it instead of copying it.
std::vector<Bgrx> RandomRow(int width, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Bgrx> row(width);
  for (Bgrx& p : row)
    p = {std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random()),
         std::uint8_t(random())};
  return row;
}

std::vector<Bgrx> Resample(const std::vector<Bgrx>& source, int destinationWidth) {
  FrameConverter converter;
  // One extra pixel stands behind the row as a guard. A computed pixel ends in 0, so one written
  // too far cannot equal 0xEE in all four bytes. The guard is removed before the row is returned,
  // so that sizes compare equal.
  std::vector<Bgrx> destination(destinationWidth + 1, Bgrx{0xEE, 0xEE, 0xEE, 0xEE});
  converter.ResampleRow(reinterpret_cast<const std::uint8_t*>(source.data()),
                        reinterpret_cast<std::uint8_t*>(destination.data()),
                        static_cast<int>(source.size()), destinationWidth);
  EXPECT_EQ(destination.back(), (Bgrx{0xEE, 0xEE, 0xEE, 0xEE})) << "wrote past the row";
  destination.pop_back();
  return destination;
}

std::vector<Bgrx> Grey(std::initializer_list<int> values) {
  std::vector<Bgrx> row;
  // The fourth byte is 9 and not 0, so a copied pixel can be told from a computed one.
  for (int v : values) row.push_back({std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), 9});
  return row;
}

TEST(ResampleRow, WorkedRows) {
  // Enlarging 3 pixels to 7 puts output k at source position 3k/7: output 3 lies at 1 + 2/7 and
  // gives 20 + (-5 * 2) / 7 = 19, and outputs 5 and 6 have no right neighbour, so 15 repeats.
  // Reducing 4 to 3 sums the covered parts of the pixels: (10 + 21 / 3) * 3 / 4 = 12.
  const struct {
    std::vector<Bgrx> source;
    int width;
    std::vector<Bgrx> expected;
  } cases[] = {
      {Grey({10, 20, 15}), 7, Grey({10, 14, 18, 19, 17, 15, 15})},
      {Grey({10, 21, 15, 16}), 3, Grey({12, 18, 15})},
      {Grey({10, 21, 15, 16}), 2, Grey({15, 15})},
      {Grey({10, 21, 15, 16}), 4, Grey({10, 21, 15, 16})},
      {Grey({77}), 5, Grey({77, 77, 77, 77, 77})},
  };
  for (const auto& c : cases) {
    std::vector<Bgrx> got = Resample(c.source, c.width);
    std::vector<Bgrx> want = c.expected;
    // Computed pixels get 0 as their fourth byte; only an equal-width copy keeps it.
    if (c.width != static_cast<int>(c.source.size()))
      for (Bgrx& p : want) p.x = 0;
    EXPECT_EQ(got, want) << c.source.size() << " -> " << c.width;
  }
}

TEST(ResampleRow, HalvingAndDoubling) {
  const std::vector<Bgrx> wide = RandomRow(352, 1);
  const std::vector<Bgrx> half = Resample(wide, 176);
  // At half the width each output is the mean of one pair, rounded down: 10 and 21 give 15.
  for (int k = 0; k < 176; ++k) {
    const Bgrx &a = wide[2 * k], &b = wide[2 * k + 1];
    ASSERT_EQ(half[k], (Bgrx{std::uint8_t((a.b + b.b) / 2), std::uint8_t((a.g + b.g) / 2),
                             std::uint8_t((a.r + b.r) / 2), 0}))
        << k;
  }
  const std::vector<Bgrx> narrow = RandomRow(176, 2);
  const std::vector<Bgrx> doubled = Resample(narrow, 352);
  // Half of the signed difference is truncated toward zero, so the direction matters: from 20 to
  // 15 the result is 20 - 2 = 18, where (20 + 15) / 2 would give 17.
  auto mid = [](int a, int b) { return std::uint8_t(a + (b - a) / 2); };  // toward a
  for (int k = 0; k < 175; ++k) {
    const Bgrx &a = narrow[k], &b = narrow[k + 1];
    ASSERT_EQ(doubled[2 * k], (Bgrx{a.b, a.g, a.r, 0})) << k;
    ASSERT_EQ(doubled[2 * k + 1], (Bgrx{mid(a.b, b.b), mid(a.g, b.g), mid(a.r, b.r), 0})) << k;
  }
  // The last source pixel has no right neighbour, so it fills both of its outputs unchanged except
  // for the fourth byte.
  const Bgrx last{narrow[175].b, narrow[175].g, narrow[175].r, 0};
  EXPECT_EQ(doubled[350], last);
  EXPECT_EQ(doubled[351], last);
}

// Loads a picture into a converter and resizes it.
struct Scaled {
  FrameConverter converter;
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed load
  // or resize is recorded and the test goes on. The frame ends with the constructor, while the
  // tests read the converter afterwards.
  Scaled(int w, int h, int newW, int newH, const std::function<Bgrx(int, int)>& pixel) {
    const auto frame = MakePicture(w, h, pixel);
    EXPECT_TRUE(converter.LoadFrame(Header(frame)));
    EXPECT_TRUE(converter.Resize(newW, newH));
    EXPECT_EQ(converter.width, newW);
    EXPECT_EQ(converter.height, newH);
  }
};

TEST(Resize, UniformPictures) {
  // Uneven reductions darken a uniform picture, since each division drops its remainder. The
  // one-row case shows 255 becoming 254 from 320 to 176 columns; 240 to 144 rows turn 254 into
  // (254 + 2 * 254 / 3) * 3 / 5 = 253. Halving keeps 100, as (100 + 100) / 2 is exact, and
  // enlarging only adds differences of zero.
  const struct {
    int w, h, newW, newH, value, expected;
  } cases[] = {
      {320, 240, 176, 144, 100, 99},  {320, 240, 176, 144, 255, 253},
      {320, 240, 176, 144, 1, 0},     {352, 288, 176, 144, 100, 100},
      {320, 240, 352, 288, 0, 0},     {320, 240, 352, 288, 100, 100},
      {320, 240, 352, 288, 255, 255}, {320, 1, 176, 1, 255, 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.w << "x" << c.h << " -> " << c.newW << "x" << c.newH << " value " << c.value);
    const std::uint8_t v = static_cast<std::uint8_t>(c.value);
    Scaled s(c.w, c.h, c.newW, c.newH, [=](int, int) { return Bgrx{v, v, v, 0x33}; });
    const Bgrx want{std::uint8_t(c.expected), std::uint8_t(c.expected), std::uint8_t(c.expected),
                    0};
    for (int d = 0; d < c.newH; ++d)
      for (int x = 0; x < c.newW; ++x)
        ASSERT_EQ(WorkingPixel(s.converter, x, d), want) << x << "," << d;
  }
}

TEST(Resize, VerticalReductionOfFiveRowsToThree) {
  // 240 -> 144 rows at width 1: every 5 source rows give 3 target rows (row 0 at the bottom).
  std::mt19937 random(3);
  std::vector<int> rows(240);
  for (int& r : rows) r = static_cast<int>(random() % 256);
  // Four bytes are the one 32-bit pixel of a row, so its channels are equal and comparing green is
  // enough.
  const auto frame = testing::MakeFrame(
      1, 240, 32, false, [&](int stored, std::uint8_t* b) { std::memset(b, rows[stored], 4); });
  FrameConverter converter;
  ASSERT_TRUE(converter.LoadFrame(Header(frame)));
  ASSERT_TRUE(converter.Resize(1, 144));
  for (int group = 0; group < 48; ++group) {
    // Each target row covers 5/3 source rows, so R[1] and R[3] are split in thirds between two
    // targets. The divisions must stay in this order: with all rows at 100 the first target is
    // (100 + 66) * 3 / 5 = 99, not 100.
    const int* R = &rows[5 * group];
    const int expected[3] = {(R[0] + 2 * R[1] / 3) * 3 / 5, (R[1] / 3 + R[2] + R[3] / 3) * 3 / 5,
                             (2 * R[3] / 3 + R[4]) * 3 / 5};
    for (int t = 0; t < 3; ++t)
      ASSERT_EQ(WorkingPixel(converter, 0, 3 * group + t).g, expected[t]) << "group " << group;
  }
}

TEST(Resize, EnlargingASinglePixelColumnOrRow) {
  // A single column has no neighbour to blend with and is repeated across the width. The picture
  // counts y from the top and d counts from the bottom, hence 2 - d.
  Scaled column(1, 3, 176, 3, [](int, int y) { return Bgrx{std::uint8_t(y), 20, 30, 40}; });
  for (int d = 0; d < 3; ++d)
    for (int x = 0; x < 176; ++x)
      ASSERT_EQ(WorkingPixel(column.converter, x, d), (Bgrx{std::uint8_t(2 - d), 20, 30, 0}));
  // Here the width stays at 5 and only the height changes, yet the fourth byte still becomes 0.
  Scaled row(5, 1, 5, 144, [](int x, int) { return Bgrx{std::uint8_t(x), 20, 30, 40}; });
  for (int d = 0; d < 144; ++d)
    for (int x = 0; x < 5; ++x)
      ASSERT_EQ(WorkingPixel(row.converter, x, d), (Bgrx{std::uint8_t(x), 20, 30, 0}));
}

TEST(Resize, VerticalEnlargementInterpolatesBetweenRows) {
  // 3 rows (bottom-up values 10, 20, 15) to 7, as in the horizontal worked row.
  const int values[3] = {10, 20, 15};
  // Eight bytes are the two pixels of a row. Stored row 0 is the bottom one, so values and
  // expected run in the same direction.
  const auto frame = testing::MakeFrame(
      2, 3, 32, false, [&](int stored, std::uint8_t* b) { std::memset(b, values[stored], 8); });
  FrameConverter converter;
  ASSERT_TRUE(converter.LoadFrame(Header(frame)));
  ASSERT_TRUE(converter.Resize(2, 7));
  const int expected[7] = {10, 14, 18, 19, 17, 15, 15};
  for (int d = 0; d < 7; ++d)
    EXPECT_EQ(
        WorkingPixel(converter, 1, d),
        (Bgrx{std::uint8_t(expected[d]), std::uint8_t(expected[d]), std::uint8_t(expected[d]), 0}))
        << d;
}

TEST(Resize, EqualSizeCopiesIntoANewBlockWithFourthBytes) {
  const auto pixel = [](int x, int y) {
    return Bgrx{std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y), std::uint8_t(x + y)};
  };
  const auto frame = MakePicture(176, 144, pixel);
  FrameConverter converter;
  ASSERT_TRUE(converter.LoadFrame(Header(frame)));
  const BITMAPINFOHEADER* before = converter.imageHeader;
  ASSERT_TRUE(converter.Resize(176, 144));
  // Even at an unchanged size the result is in a new block. After success the target members are
  // empty, as that block now serves as the working image.
  EXPECT_NE(converter.imageHeader, before);
  EXPECT_EQ(converter.targetHeader, nullptr);
  EXPECT_FALSE(converter.targetMemory);
  for (int d = 0; d < 144; ++d)
    for (int x = 0; x < 176; ++x) ASSERT_EQ(WorkingPixel(converter, x, d), pixel(x, 143 - d));

  // Equal widths but other heights: rows are copied horizontally, fourth bytes become 0.
  ASSERT_TRUE(converter.Resize(176, 72));
  for (int x = 0; x < 176; ++x) ASSERT_EQ(WorkingPixel(converter, x, 5).x, 0);
}

TEST(Resize, FailsWithoutAWorkingImage) {
  FrameConverter converter;
  EXPECT_FALSE(converter.Resize(176, 144));
  EXPECT_EQ(converter.imageHeader, nullptr);
}

TEST(Resize, MissingScratchRowLeavesTheWorkingImage) {
  const auto pixel = [](int x, int y) { return Bgrx{std::uint8_t(x), std::uint8_t(y), 1, 2}; };
  for (auto [newW, newH] : {std::pair{8, 20}, std::pair{8, 3}}) {  // enlargement, reduction
    SCOPED_TRACE(::testing::Message() << newW << " x " << newH);
    const auto frame = MakePicture(6, 10, pixel);
    FrameConverter converter;
    ASSERT_TRUE(converter.LoadFrame(Header(frame)));
    const BITMAPINFOHEADER* before = converter.imageHeader;
    for (int failing : {2, 3}) {  // allocation 1 is the target, then the scratch rows
      int allocation = 0;
      // The count starts again at 0 for each pass, so exactly one allocation is refused per
      // Resize.
      SetAllocationFailureHook([&](std::size_t) { return ++allocation == failing; });
      EXPECT_FALSE(converter.Resize(newW, newH));
      // The hook refers to allocation and failing, which end with this pass, so it has to be
      // cleared before then.
      SetAllocationFailureHook({});
      EXPECT_EQ(converter.imageHeader, before);
      EXPECT_EQ(converter.width, 6);
      EXPECT_FALSE(converter.targetMemory);
      EXPECT_EQ(converter.targetPixels, nullptr);
      // Bottom row 0 is picture row 9 of 10. The match includes the fourth byte 2, which a scaled
      // pixel would have lost.
      EXPECT_EQ(WorkingPixel(converter, 5, 0), pixel(5, 9));
    }
    // After both failures the same converter must still be able to complete the same resize.
    EXPECT_TRUE(converter.Resize(newW, newH));
  }
}

}  // namespace
}  // namespace pelmora
