#include "engine/run_matrix.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/frame_converter.h"

namespace pelmora {
namespace {

struct Samples {
  int y, cb, cr;
  bool operator==(const Samples&) const = default;
};

// Y, Cb and Cr of a pure red pixel pair under the selected rows.
Samples Red() {
  const std::uint8_t pixels[8] = {0, 0, 255, 0, 0, 0, 255, 0};
  std::uint8_t y[2], cb[2], cr[2];
  FrameConverter::RgbToYuvFast(pixels, y, cb, cr, 8, 2, 2, 1);
  return {y[0], cb[0], cr[0]};
}

TEST(SelectRunMatrix, SelectsTheRowsOfEachName) {
  const struct {
    int matrix;
    Samples red;
  } cases[] = {
      {709, {62, 102, 240}},  // matrix code 1
      {2020, {73, 97, 240}},
      {601, {81, 90, 240}},  // matrix code 5, today's bytes
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SelectRunMatrix(c.matrix)) << c.matrix;
    EXPECT_EQ(Red(), c.red) << c.matrix;
  }
  for (int other : {0, 1, 5, 470, 2100, -601}) {
    EXPECT_FALSE(SelectRunMatrix(other)) << other;
    EXPECT_EQ(Red(), (Samples{81, 90, 240})) << "unchanged by " << other;
  }
}

}  // namespace
}  // namespace pelmora
