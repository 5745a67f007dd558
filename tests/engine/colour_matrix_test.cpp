/*
 * Checks the conversion of four-byte pixels to luma and chroma, and the choice of its colour
 * matrix. Convert lays a picture out bottom-up in memory, runs RgbToYuvFast on it and returns the
 * three planes for the tests to compare. The matrix is chosen through static calls and outlives
 * any converter, so each test selects the one it needs before converting, and tests that choose
 * another go back to code 5 at the end.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/frame_converter.h"

namespace pelmora {
namespace {

struct ColourCase {
  const char* name;
  std::uint8_t r, g, b;
  int y, cb, cr;
};

// Each expected value comes from a weighted sum, a scale, an offset and a shift that drops the
// fraction. Red luma is 255 * 9798 = 2498490, times 219 >> 8 = 2137380, plus 540672, >> 15 = 81.
// White gives 234, not 235, because 234.65 is cut down.
const ColourCase kColours[] = {
    {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 234, 128, 128},
    {"red", 255, 0, 0, 81, 90, 240},   {"green", 0, 255, 0, 144, 54, 35},
    {"blue", 0, 0, 255, 41, 240, 110}, {"grey", 128, 128, 128, 126, 128, 128},
};

struct Converted {
  std::vector<std::uint8_t> y, cb, cr;
};

// Converts a picture of `pixels` (one row each, top row first, stored bottom-up).
Converted Convert(const std::vector<std::vector<std::array<std::uint8_t, 4>>>& rows,
                  std::int32_t width, std::int32_t destStride, std::uint8_t fill = 0xEE) {
  const std::int32_t height = static_cast<std::int32_t>(rows.size());
  // The first row sets the stride, so rows must not be empty and no row may be longer than the
  // first. The width passed on is separate and may be smaller.
  const std::int32_t sourceStride = 4 * static_cast<std::int32_t>(rows[0].size());
  std::vector<std::uint8_t> image(static_cast<std::size_t>(sourceStride) * height);
  for (std::int32_t r = 0; r < height; ++r)  // picture row r is stored row height - 1 - r
    for (std::size_t x = 0; x < rows[r].size(); ++x)
      for (int c = 0; c < 4; ++c)
        image[(height - 1 - r) * sourceStride + 4 * x + c] = rows[r][x][c];
  Converted out;
  // Chroma is still at full resolution at this stage, so all three planes have the same size. The
  // fill value shows which samples the conversion left alone.
  for (auto* plane : {&out.y, &out.cb, &out.cr})
    plane->assign(static_cast<std::size_t>(destStride) * (height ? height : 1), fill);
  // The source pointer is the last stored row, which is the top of the picture; the conversion
  // steps back through memory by sourceStride for each row after it.
  FrameConverter::RgbToYuvFast(image.data() + (height - 1) * sourceStride, out.y.data(),
                               out.cb.data(), out.cr.data(), sourceStride, destStride, width,
                               height);
  return out;
}

TEST(RgbToYuvFast, WorkedPixelsAndFourthByte) {
  FrameConverter::SelectMatrix(5);
  for (const ColourCase& c : kColours) {
    // The fourth byte must have no influence, so both of its extremes have to give the same
    // planes.
    for (std::uint8_t fourth : {std::uint8_t{0}, std::uint8_t{255}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " fourth byte " << int(fourth));
      const std::array<std::uint8_t, 4> pixel{c.b, c.g, c.r, fourth};
      const Converted out = Convert({{pixel, pixel}}, 2, 2);
      for (int x = 0; x < 2; ++x) {
        EXPECT_EQ(out.y[x], c.y);
        EXPECT_EQ(out.cb[x], c.cb);
        EXPECT_EQ(out.cr[x], c.cr);
      }
    }
  }
}

// The shifts against the closed form with floor division in 64 bits, over a lattice of
// colours that includes every extreme.
TEST(RgbToYuvFast, MatchesClosedFormOverColourLattice) {
  FrameConverter::SelectMatrix(5);
  // Integer division in C++ rounds toward zero, while the shifts round down, so negative values
  // need their own branch. For red Cb, -316330560 / 256 is -1235666.25 and must become -1235667.
  auto floorDiv = [](std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
  };
  std::vector<std::array<std::uint8_t, 4>> row;
  // Steps of 15 from 0 to 255 give 18 levels per component, so the single row holds 18 * 18 * 18 =
  // 5832 pixels, an even count that is converted in full.
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15)
        row.push_back({std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 7});
  const std::int32_t width = static_cast<std::int32_t>(row.size());
  const Converted out = Convert({row}, width, width);
  for (std::int32_t x = 0; x < width; ++x) {
    const std::int64_t B = row[x][0], G = row[x][1], R = row[x][2];
    const std::int64_t sY = 3736 * B + 19235 * G + 9798 * R;
    const std::int64_t sCb = 16384 * B - 10846 * G - 5538 * R;
    const std::int64_t sCr = -2654 * B - 13730 * G + 16384 * R;
    ASSERT_EQ(out.y[x], floorDiv(floorDiv(219 * sY, 256) + 540672, 32768)) << x;
    ASSERT_EQ(out.cb[x], floorDiv(floorDiv(224 * sCb, 256) + 4210688, 32768)) << x;
    ASSERT_EQ(out.cr[x], floorDiv(floorDiv(224 * sCr, 256) + 4210688, 32768)) << x;
  }
}

TEST(RgbToYuvFast, WritesOnlyWholePairsAndRowsOfThePicture) {
  FrameConverter::SelectMatrix(5);
  const std::array<std::uint8_t, 4> red{0, 0, 255, 0};
  const std::vector<std::array<std::uint8_t, 4>> row(6, red);
  // Width 5 of a 6-pixel row, destination pitch 8: columns 0..3 converted, 4..7 untouched.
  const Converted out = Convert({row, row}, 5, 8);
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 8; ++x) {
      SCOPED_TRACE(::testing::Message() << "row " << r << " column " << x);
      EXPECT_EQ(out.y[r * 8 + x], x < 4 ? 81 : 0xEE);
      EXPECT_EQ(out.cb[r * 8 + x], x < 4 ? 90 : 0xEE);
      EXPECT_EQ(out.cr[r * 8 + x], x < 4 ? 240 : 0xEE);
    }
  // Neither width holds a whole pair, so nothing may be written.
  for (std::int32_t width : {0, 1}) {
    const Converted none = Convert({row}, width, 8);
    EXPECT_EQ(none.y, std::vector<std::uint8_t>(8, 0xEE)) << "width " << width;
  }
  std::vector<std::uint8_t> plane(8, 0xEE);
  // With height 0 the source must not be read, so it can be null, and one plane can serve as all
  // three outputs because none is written.
  FrameConverter::RgbToYuvFast(nullptr, plane.data(), plane.data(), plane.data(), 8, 8, 2, 0);
  EXPECT_EQ(plane, std::vector<std::uint8_t>(8, 0xEE));
}

TEST(RgbToYuvFast, TopRowComesFromTheGivenPointerAndRowsWalkDownInMemory) {
  FrameConverter::SelectMatrix(5);
  const std::array<std::uint8_t, 4> black{0, 0, 0, 0}, white{255, 255, 255, 0};
  const Converted out = Convert({{white, white}, {black, black}}, 2, 2);
  EXPECT_EQ(out.y, (std::vector<std::uint8_t>{234, 234, 16, 16}));
}

TEST(SelectMatrix, CodesWithoutRowsUseCodeThree) {
  const std::array<std::uint8_t, 4> red{0, 0, 255, 0};
  FrameConverter::SelectMatrix(1);
  const Converted code1 = Convert({{red, red}}, 2, 2);
  EXPECT_EQ(code1.y[0], 62);  // 0.2125 red: ((255 * 6963 * 219 >> 8) + 540672) >> 15
  {
    FrameConverter constructed;  // a new converter leaves the selection alone
    EXPECT_EQ(Convert({{red, red}}, 2, 2).y[0], 62);
  }
  // The first code follows code 1, so red moving from 62 to 81 shows that such a code replaces the
  // selection instead of being ignored. The last value is the smallest int, written as a
  // difference because its magnitude does not fit in an int literal.
  for (int code : {0, 8, 9, 100, -1, -2147483647 - 1}) {
    FrameConverter::SelectMatrix(code);
    const Converted out = Convert({{red, red}}, 2, 2);
    EXPECT_EQ(out.y[0], 81) << "code " << code;
    EXPECT_EQ(out.cb[0], 90) << "code " << code;
    EXPECT_EQ(out.cr[0], 240) << "code " << code;
  }
  FrameConverter::SelectMatrix(5);
}

// BT.2020 rows (1943, 22217, 8608 / 16384, -11809, -4575 / -1318, -15066, 16384), worked
// through the same scale, offset and shifts; SelectMatrix returns to the table.
TEST(SelectBt2020Matrix, WorkedPixels) {
  // Red luma is 255 * 8608 = 2195040, times 219 >> 8 = 1877788, plus 540672, >> 15 = 73. Each
  // chroma row sums to 0, so black, white and grey all stay at 128.
  const ColourCase colours[] = {
      {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 234, 128, 128},
      {"red", 255, 0, 0, 73, 97, 240},   {"green", 0, 255, 0, 164, 48, 25},
      {"blue", 0, 0, 255, 29, 240, 119}, {"grey", 128, 128, 128, 126, 128, 128},
  };
  FrameConverter::SelectBt2020Matrix();
  for (const ColourCase& c : colours) {
    SCOPED_TRACE(c.name);
    const std::array<std::uint8_t, 4> pixel{c.b, c.g, c.r, 255};
    const Converted out = Convert({{pixel, pixel}}, 2, 2);
    EXPECT_EQ(out.y[1], c.y);
    EXPECT_EQ(out.cb[1], c.cb);
    EXPECT_EQ(out.cr[1], c.cr);
  }
  // Red has to go from 73 back to 81, which shows that the table row replaces the BT.2020 weights.
  FrameConverter::SelectMatrix(5);
  const std::array<std::uint8_t, 4> red{0, 0, 255, 0};
  EXPECT_EQ(Convert({{red, red}}, 2, 2).y[0], 81);
}

}  // namespace
}  // namespace pelmora
