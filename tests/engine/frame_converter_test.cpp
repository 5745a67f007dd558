#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/clip_table.h"
#include "engine/frame_converter.h"
#include "tests/engine/test_frames.h"

namespace pelmora {
namespace {

using testing::Bgrx;
using testing::Header;
using testing::MakePicture;

class AllocationFailures : public ::testing::Test {
 protected:
  void TearDown() override { SetAllocationFailureHook({}); }
};

TEST(FrameConverter, Geometry) {
  const struct {
    int w, h, mbWidth, mbHeight, lumaWidth, lumaHeight, chromaWidth, chromaHeight;
  } cases[] = {
      {176, 144, 11, 9, 176, 144, 88, 72},
      {352, 288, 22, 18, 352, 288, 176, 144},
      {170, 130, 11, 9, 176, 144, 88, 72},
      {1, 1, 1, 1, 16, 16, 8, 8},
  };
  FrameConverter converter;
  EXPECT_EQ(converter.lumaWidth, 176);  // a new converter has QCIF geometry
  EXPECT_EQ(converter.planes.blocks[0].size(), 25344u);
  EXPECT_EQ(converter.Pixels(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
    ASSERT_TRUE(converter.SetOutputSize(c.w, c.h));
    EXPECT_EQ(converter.mbWidth, c.mbWidth);
    EXPECT_EQ(converter.mbHeight, c.mbHeight);
    EXPECT_EQ(converter.lumaWidth, c.lumaWidth);
    EXPECT_EQ(converter.lumaHeight, c.lumaHeight);
    EXPECT_EQ(converter.chromaWidth, c.chromaWidth);
    EXPECT_EQ(converter.chromaHeight, c.chromaHeight);
    EXPECT_EQ(converter.planes.blocks[0].size(), std::size_t(c.lumaWidth) * c.lumaHeight);
    EXPECT_EQ(converter.planes.blocks[1].size(), std::size_t(c.chromaWidth) * c.chromaHeight);
    EXPECT_EQ(converter.planes.blocks[2].size(), std::size_t(c.chromaWidth) * c.chromaHeight);
    EXPECT_FALSE(converter.u444 || converter.v444 || converter.u422 || converter.v422);
  }
  for (auto [w, h] : {std::pair{0, 144}, std::pair{176, -1}, std::pair{kMaxImageDimension + 1, 16}}) {
    EXPECT_FALSE(converter.SetOutputSize(w, h)) << w << " x " << h;
    EXPECT_FALSE(converter.planes.blocks[0]);
  }
}

TEST(FrameConverter, ClipTable) {
  FrameConverter converter;
  const struct {
    int index, value;
  } cases[] = {{-384, 0}, {-1, 0}, {0, 0}, {100, 100}, {255, 255}, {256, 255}, {639, 255}};
  for (const auto& c : cases) EXPECT_EQ(converter.clipTable[c.index], c.value) << c.index;
  EXPECT_EQ(converter.clipTable - converter.clipBlock.data(), 384);
}

std::vector<std::uint8_t> Uniform(int w, int h, std::uint8_t value) {
  return MakePicture(w, h, [=](int, int) { return Bgrx{value, value, value, 0}; });
}

void ExpectPlanes(const FrameConverter& c, int y, int cb, int cr) {
  const std::size_t luma = std::size_t(c.lumaWidth) * c.lumaHeight;
  const std::size_t chroma = std::size_t(c.chromaWidth) * c.chromaHeight;
  for (std::size_t i = 0; i < luma; ++i) ASSERT_EQ(c.planes[0][i], y) << i;
  for (std::size_t i = 0; i < chroma; ++i) ASSERT_EQ(c.planes[1][i], cb) << i;
  for (std::size_t i = 0; i < chroma; ++i) ASSERT_EQ(c.planes[2][i], cr) << i;
}

TEST(ConvertFrame, UniformBlackAndWhite) {
  for (auto [w, h] : {std::pair{176, 144}, std::pair{352, 288}, std::pair{170, 130}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    FrameConverter converter;
    ASSERT_TRUE(converter.ConvertFrame(Header(Uniform(w, h, 0)), w, h));
    ExpectPlanes(converter, 16, 128, 128);
    ASSERT_TRUE(converter.ConvertFrame(Header(Uniform(w, h, 255)), w, h));
    ExpectPlanes(converter, 234, 128, 128);
    EXPECT_EQ(converter.width, w);  // the working image is the converted frame
  }
}

// A picture whose colours change everywhere: the converted planes equal the stages run
// one by one, and sizes that are not multiples of 16 fill the margins.
TEST(ConvertFrame, ChainsTheStages) {
  const auto frame = MakePicture(200, 150, [](int x, int y) {
    return Bgrx{std::uint8_t(x * 3 + y), std::uint8_t(x ^ y), std::uint8_t(y * 5), 0};
  });
  for (auto [w, h] : {std::pair{176, 144}, std::pair{170, 130}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    FrameConverter converter;
    ASSERT_TRUE(converter.ConvertFrame(Header(frame), w, h));

    FrameConverter stages;
    ASSERT_TRUE(stages.SetOutputSize(w, h));
    ASSERT_TRUE(stages.LoadFrame(Header(frame)));
    ASSERT_TRUE(stages.Resize(w, h));
    const int lw = stages.lumaWidth, lh = stages.lumaHeight;
    std::vector<std::uint8_t> y(lw * lh), u(lw * lh), v(lw * lh), u2(lw / 2 * lh), v2(lw / 2 * lh),
        cb(lw / 2 * lh / 2), cr(lw / 2 * lh / 2);
    FrameConverter::RgbToYuvFast(stages.Pixels() + stages.stride * (h - 1), y.data(), u.data(), v.data(),
                                 stages.stride, lw, w, h);
    for (auto* plane : {&y, &u, &v}) stages.ExtendEdges(plane->data(), w, h, lw, lh);
    stages.DecimateHorizontal(u.data(), u2.data());
    stages.DecimateHorizontal(v.data(), v2.data());
    stages.DecimateVertical(u2.data(), cb.data());
    stages.DecimateVertical(v2.data(), cr.data());
    EXPECT_EQ(0, std::memcmp(converter.planes[0], y.data(), y.size()));
    EXPECT_EQ(0, std::memcmp(converter.planes[1], cb.data(), cb.size()));
    EXPECT_EQ(0, std::memcmp(converter.planes[2], cr.data(), cr.size()));
    EXPECT_EQ(y[lw * (lh - 1) + lw - 1], y[lw * (h - 1) + w - 1]);  // margin corner
  }
}

TEST(ConvertFrame, ReallocatesPlanesOnlyWhenTheSizeChanges) {
  FrameConverter converter;
  const std::uint8_t* qcifLuma = converter.planes[0];
  const auto frame = Uniform(64, 48, 90);
  ASSERT_TRUE(converter.ConvertFrame(Header(frame), 176, 144));
  EXPECT_EQ(converter.planes[0], qcifLuma);  // no SetOutputSize right after construction
  const std::uint8_t* scratch = converter.u444.data();
  ASSERT_TRUE(scratch != nullptr);

  int allocations = 0;
  SetAllocationFailureHook([&](std::size_t) { return ++allocations, false; });
  ASSERT_TRUE(converter.ConvertFrame(Header(frame), 176, 144));
  EXPECT_EQ(converter.u444.data(), scratch);
  // The 64 x 48 frame needs a new working block, a scaling target and the two rows of
  // the vertical enlargement; no plane and no scratch plane.
  EXPECT_EQ(allocations, 4);

  for (auto [w, h] : {std::pair{352, 288}, std::pair{176, 144}}) {
    ASSERT_TRUE(converter.ConvertFrame(Header(frame), w, h));
    EXPECT_EQ(converter.lumaWidth, w);
    EXPECT_EQ(converter.planes.blocks[0].size(), std::size_t(w) * h);
    EXPECT_EQ(converter.u422.size(), std::size_t(w / 2) * h);
  }
  SetAllocationFailureHook({});
}

TEST(ConvertFrame, RejectedFrameKeepsThePreviousPlanes) {
  FrameConverter converter;
  ASSERT_TRUE(converter.ConvertFrame(Header(Uniform(176, 144, 0)), 176, 144));
  BITMAPINFOHEADER bad = *Header(Uniform(2, 2, 0));
  bad.biWidth = 0;
  EXPECT_FALSE(converter.ConvertFrame(&bad, 176, 144));
  ExpectPlanes(converter, 16, 128, 128);
}

TEST_F(AllocationFailures, EveryMissingBlockMakesConvertFrameFail) {
  const auto frame = Uniform(64, 48, 200);
  // Fail each allocation of a conversion at a new size in turn: three planes, working
  // image, target, two scratch rows, four scratch planes. The next try succeeds.
  for (int failing = 1; failing <= 11; ++failing) {
    SCOPED_TRACE(::testing::Message() << "allocation " << failing);
    FrameConverter converter;
    int allocation = 0;
    SetAllocationFailureHook([&](std::size_t) { return ++allocation == failing; });
    EXPECT_FALSE(converter.ConvertFrame(Header(frame), 352, 288));
    SetAllocationFailureHook({});
    ASSERT_TRUE(converter.ConvertFrame(Header(frame), 352, 288));
    EXPECT_EQ(converter.planes[0][0], 187);
  }
}

TEST_F(AllocationFailures, NoClipTableMeansNoConversion) {
  SetAllocationFailureHook([](std::size_t bytes) { return bytes == kClipTableBytes; });
  FrameConverter converter;
  SetAllocationFailureHook({});
  EXPECT_EQ(converter.clipTable, nullptr);
  EXPECT_FALSE(converter.ConvertFrame(Header(Uniform(176, 144, 0)), 176, 144));
}

}  // namespace
}  // namespace pelmora
