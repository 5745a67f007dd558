// The output's shape: the Y4M stream header, and the geometry and pixels of crop and pad.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pipeline/output_format.h"
#include "pipeline/picture_fit.h"

namespace pelmora {
namespace {

TEST(Y4mOutputTest, HeaderWithTheReducedRate) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t scale;
    const char* frameRate;
  };
  for (const Case& c :
       {Case{30000, 1001, "F30000:1001"}, Case{50, 2, "F25:1"}, Case{25, 1, "F25:1"},
        Case{0, 1, "F25:1"}, Case{24, 0, "F25:1"}, Case{2997, 100, "F2997:100"}}) {
    SCOPED_TRACE(c.frameRate);
    const OutputFormat format = Y4mOutput(352, 288, c.rate, c.scale);
    EXPECT_EQ(format.streamHeader, std::string("YUV4MPEG2 W352 H288 ") + c.frameRate +
                                       " Ip A0:0 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED\n");
    EXPECT_EQ(format.framePrefix, "FRAME\n");
  }
  EXPECT_TRUE(RawOutput().streamHeader.empty());
  EXPECT_TRUE(RawOutput().framePrefix.empty());
}

TEST(FitPictureGeometryTest, CentredEvenCutsAndBorders) {
  struct Case {
    FitMode mode;
    std::int32_t width, height, outputWidth, outputHeight;
    FitGeometry expected;
  };
  const Case cases[] = {
      {FitMode::kCrop, 66, 32, 64, 64, {32, 32, 16, 0}},
      {FitMode::kCrop, 1920, 1080, 352, 288, {1320, 1080, 300, 0}},
      {FitMode::kCrop, 33, 65, 2, 2, {32, 32, 0, 16}},
      {FitMode::kCrop, 64, 32, 128, 64, {64, 32, 0, 0}},
      {FitMode::kPad, 32, 16, 64, 64, {32, 32, 0, 8}},
      {FitMode::kPad, 16, 32, 64, 64, {32, 32, 8, 0}},
      {FitMode::kPad, 1920, 1080, 352, 288, {1920, 1572, 0, 246}},
      {FitMode::kPad, 33, 17, 2, 1, {34, 18, 0, 0}},
      {FitMode::kStretch, 33, 17, 64, 64, {33, 17, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const FitGeometry fit =
        FitPictureGeometry(c.mode, c.width, c.height, c.outputWidth, c.outputHeight);
    EXPECT_EQ(fit.width, c.expected.width);
    EXPECT_EQ(fit.height, c.expected.height);
    EXPECT_EQ(fit.x, c.expected.x);
    EXPECT_EQ(fit.y, c.expected.y);
  }
}

// An 8-bit picture, top-down, whose colour table has black at index 3.
std::vector<std::uint8_t> PalettePicture(std::int32_t width, std::int32_t height) {
  const std::int64_t rowBytes = DibRowBytes(width, 8);
  std::vector<std::uint8_t> block(40 + 4 * 4 + static_cast<std::size_t>(rowBytes * height), 0);
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = width;
  header.biHeight = -height;
  header.biPlanes = 1;
  header.biBitCount = 8;
  header.biClrUsed = 4;
  header.biSizeImage = static_cast<std::uint32_t>(rowBytes * height);
  std::memcpy(block.data(), &header, sizeof header);
  const RGBQUAD table[4] = {{200, 200, 200, 0}, {0, 0, 255, 0}, {0, 255, 0, 0}, {0, 0, 0, 0}};
  std::memcpy(block.data() + 40, table, sizeof table);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      block[56 + y * rowBytes + x] = static_cast<std::uint8_t>((x + y) % 3);
    }
  }
  return block;
}

// The index at (x, y), y from the top, of a bottom-up 8-bit picture with a 4-entry table.
int IndexAt(const BITMAPINFOHEADER* dib, int x, int y) {
  const auto* rows = reinterpret_cast<const std::uint8_t*>(dib) + 40 + 4 * 4;
  return rows[(dib->biHeight - 1 - y) * DibRowBytes(dib->biWidth, 8) + x];
}

TEST(PictureFitterTest, PaletteCropAndPadKeepTheTableAndPadWithItsBlack) {
  const std::vector<std::uint8_t> block = PalettePicture(6, 2);
  const auto* picture = reinterpret_cast<const BITMAPINFOHEADER*>(block.data());
  PictureFitter fitter;
  EXPECT_EQ(fitter.Fit(picture, FitMode::kStretch, 64, 64), picture);

  const BITMAPINFOHEADER* cut = fitter.Fit(picture, FitMode::kCrop, 8, 8);  // 2 x 2 from x 2
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->biWidth, 2);
  EXPECT_EQ(cut->biHeight, 2);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const std::uint8_t*>(cut) + 40, block.data() + 40, 16), 0);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) EXPECT_EQ(IndexAt(cut, x, y), (x + 2 + y) % 3);
  }

  const BITMAPINFOHEADER* padded = fitter.Fit(picture, FitMode::kPad, 8, 8);  // 6 x 6, y 2
  ASSERT_NE(padded, nullptr);
  EXPECT_EQ(padded->biWidth, 6);
  EXPECT_EQ(padded->biHeight, 6);
  EXPECT_EQ(padded->biSizeImage, 8u * 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(IndexAt(padded, x, y), y == 2 || y == 3 ? (x + y - 2) % 3 : 3) << x << "," << y;
    }
  }
  // Row padding stays zero.
  const auto* rows = reinterpret_cast<const std::uint8_t*>(padded) + 56;
  EXPECT_EQ(rows[6], 0);
  EXPECT_EQ(rows[7], 0);
}

}  // namespace
}  // namespace pelmora
