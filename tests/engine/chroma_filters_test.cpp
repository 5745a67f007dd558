/*
 * Checks the two halving filters and the edge fill of FrameConverter against listed results. One
 * table of 176-sample lines drives both filters: the horizontal test puts a line in each row, the
 * vertical test puts it in each column, and both expect the same 88 outputs. The QCIF tests then
 * chain the passes, horizontal first, so the rounding and clamping between them shows in the
 * result. Output buffers start as 0xEE, so a sample that was not written stands out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "engine/frame_converter.h"

namespace pelmora {
namespace {

constexpr int kLine = 176;

struct LineCase {
  const char* name;
  std::function<int(int i)> input;     // s(i) for i in 0..175
  std::function<int(int k)> expected;  // output k for k in 0..87
};

std::function<int(int)> Impulse(int at) {
  return [at](int i) { return i == at ? 255 : 0; };
}
// Positions missing from the map give 0, so a case lists just its non-zero outputs.
std::function<int(int)> Sparse(std::map<int, int> values) {
  return [values](int k) {
    auto it = values.find(k);
    return it == values.end() ? 0 : it->second;
  };
}
// The values cover outputs first to first + size - 1 and rest answers for the others, so calls can
// nest: the alternating case lists outputs 0 to 4, then 83 to 87, and leaves 128 for those
// between.
std::function<int(int)> Listed(int first, std::vector<int> values, std::function<int(int)> rest) {
  return [=](int k) {
    return k >= first && k < first + static_cast<int>(values.size()) ? values[k - first] : rest(k);
  };
}

const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"flat 0", [](int) { return 0; }, [](int) { return 0; }},
      {"flat 1", [](int) { return 1; }, [](int) { return 1; }},
      {"flat 128", [](int) { return 128; }, [](int) { return 128; }},
      {"flat 255", [](int) { return 255; }, [](int) { return 255; }},
      {"ramp", [](int i) { return i; },
       Listed(85, {170, 172, 174}, [](int k) { return 2 * k + 1; })},
      {"impulse at 10", Impulse(10), Listed(2, {2, 0, 35, 114, 0, 5}, [](int) { return 0; })},
      {"impulse at 11", Impulse(11), Listed(3, {5, 0, 114, 35, 0, 2}, [](int) { return 0; })},
      {"impulse at 0", Impulse(0), Sparse({{0, 128}, {2, 8}})},
      {"impulse at the end", Impulse(kLine - 1), Sparse({{85, 8}, {87, 128}})},
      {"step at 88", [](int i) { return i < 88 ? 0 : 255; },
       Listed(41, {2, 0, 14, 241, 255, 253}, [](int k) { return k <= 40 ? 0 : 255; })},
      {"alternating", [](int i) { return i % 2 == 0 ? 0 : 255; },
       Listed(0, {101, 135, 125, 128, 128},
              Listed(83, {128, 128, 130, 120, 154}, [](int) { return 128; }))},
  };
  return cases;
}

// A converter whose planes are 176 x 176, so that rows and columns are both lines of 176.
class SquareConverter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(converter.SetOutputSize(kLine, kLine)); }
  FrameConverter converter;
};

TEST_F(SquareConverter, DecimateHorizontalFiltersEveryRow) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> source(kLine * kLine), destination(kLine / 2 * kLine, 0xEE);
    for (int row = 0; row < kLine; ++row)
      for (int i = 0; i < kLine; ++i)
        source[row * kLine + i] = static_cast<std::uint8_t>(c.input(i));
    converter.DecimateHorizontal(source.data(), destination.data());
    // Steps of 35 visit rows 0, 35, 70, 105, 140 and 175, so the first and last rows are both
    // checked.
    for (int row = 0; row < kLine; row += 35)
      for (int k = 0; k < kLine / 2; ++k)
        ASSERT_EQ(destination[row * (kLine / 2) + k], c.expected(k))
            << "row " << row << " output " << k;
  }
}

TEST_F(SquareConverter, DecimateVerticalFiltersEveryColumn) {
  constexpr int columns = kLine / 2;
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    // The vertical pass works on planes that are already half as wide: 88 columns in and out, with
    // only the row count halved.
    std::vector<std::uint8_t> source(columns * kLine), destination(columns * (kLine / 2), 0xEE);
    for (int i = 0; i < kLine; ++i)
      for (int x = 0; x < columns; ++x)
        source[i * columns + x] = static_cast<std::uint8_t>(c.input(i));
    converter.DecimateVertical(source.data(), destination.data());
    // Steps of 29 visit columns 0, 29, 58 and 87, again both ends.
    for (int m = 0; m < kLine / 2; ++m)
      for (int x = 0; x < columns; x += 29)
        ASSERT_EQ(destination[m * columns + x], c.expected(m)) << "column " << x << " output " << m;
  }
}

// Both passes at QCIF: u444 (176 x 144) -> u422 (88 x 144) -> Cb (88 x 72).
struct QcifChroma {
  // Needs no SetOutputSize call, because a new converter already has 176 x 144 geometry.
  FrameConverter converter;
  std::vector<std::uint8_t> u444 = std::vector<std::uint8_t>(176 * 144, 0);
  std::vector<std::uint8_t> u422 = std::vector<std::uint8_t>(88 * 144, 0xEE);
  std::vector<std::uint8_t> cb = std::vector<std::uint8_t>(88 * 72, 0xEE);
  void Run() {
    converter.DecimateHorizontal(u444.data(), u422.data());
    converter.DecimateVertical(u422.data(), cb.data());
  }
};

TEST(ChromaDecimation, QcifImpulseEndToEnd) {
  QcifChroma q;
  q.u444[10 * 176 + 10] = 255;
  q.Run();
  // Keys are {row, column}. The horizontal pass leaves 35 and 114 in columns 4 and 5 of row 10;
  // the vertical pass then gives (114 * 228 + 256) >> 9 = 51 at {5, 5} and (35 * 228 + 256) >> 9 =
  // 16 at {5, 4}.
  const std::map<std::pair<int, int>, int> nonZero = {
      {{2, 5}, 1},  {{4, 4}, 5},  {{4, 5}, 16}, {{4, 7}, 1}, {{5, 2}, 1},
      {{5, 4}, 16}, {{5, 5}, 51}, {{5, 7}, 2},  {{7, 4}, 1}, {{7, 5}, 2},
  };
  for (int row = 0; row < 72; ++row)
    for (int column = 0; column < 88; ++column) {
      auto it = nonZero.find({row, column});
      ASSERT_EQ(q.cb[row * 88 + column], it == nonZero.end() ? 0 : it->second)
          << "row " << row << " column " << column;
    }
}

TEST(ChromaDecimation, VerticalPassReadsTheClampedIntermediate) {
  QcifChroma q;
  for (int row = 0; row < 10; ++row)
    for (int i = 88; i < 176; ++i) q.u444[row * 176 + i] = 255;
  q.Run();
  // Column 45 overshoots to 257 in the horizontal pass and must be stored as 255. The difference
  // reaches the next pass: output row 4 has weight 484 on the lit rows, which gives 241 from 255
  // but would give 243 from 257.
  for (int row = 0; row < 10; ++row) EXPECT_EQ(q.u422[row * 88 + 45], 255) << "row " << row;
  const int expected[] = {255, 255, 253, 255, 241, 14, 0, 2};
  for (int row = 0; row < 8; ++row) EXPECT_EQ(q.cb[row * 88 + 45], expected[row]) << "row " << row;
}

TEST(ExtendEdges, RepeatsTheLastColumnThenTheLastRow) {
  FrameConverter converter;
  auto sample = [](int x, int y) { return static_cast<std::uint8_t>(x * 7 + y * 13); };
  // The first size leaves 6 columns and 14 rows to fill, and the corner takes the last picture
  // sample (169, 129). The second fills the plane exactly, so nothing may change.
  for (auto [w, h] : {std::pair{170, 130}, std::pair{176, 144}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    std::vector<std::uint8_t> plane(176 * 144, 0xEE);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) plane[y * 176 + x] = sample(x, y);
    converter.ExtendEdges(plane.data(), w, h, 176, 144);
    for (int y = 0; y < 144; ++y)
      for (int x = 0; x < 176; ++x)
        ASSERT_EQ(plane[y * 176 + x], sample(std::min(x, w - 1), std::min(y, h - 1)))
            << "x " << x << " y " << y;
  }
}

}  // namespace
}  // namespace pelmora
