// The output's shape: the Y4M stream header, and the geometry and pixels of crop and pad.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pipeline/output_format.h"
#include "pipeline/picture_fit.h"
#include "pipeline/picture_rotation.h"

namespace pelmora {
namespace {

// Checks exact results: whole header strings, a table of fit geometries, and small pictures built
// in memory whose pixel values follow from their positions. PalettePicture and NumberedPicture lay
// header, colour table if there is one, and rows in one byte vector, and the fitter and the
// rotator take a pointer into it, so the vector has to outlive their use. What they return is
// bottom-up, and is read back through IndexAt or by the same offsets.
TEST(Y4mOutputTest, HeaderWithTheReducedRate) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t scale;
    const char* frameRate;
  };
  // 50/2 has to come out reduced as 25:1, while 30000/1001 and 2997/100 share no factor and stay
  // as they are. A zero rate or a zero scale falls back to 25:1.
  for (const Case& c :
       {Case{30000, 1001, "F30000:1001"}, Case{50, 2, "F25:1"}, Case{25, 1, "F25:1"},
        Case{0, 1, "F25:1"}, Case{24, 0, "F25:1"}, Case{2997, 100, "F2997:100"}}) {
    SCOPED_TRACE(c.frameRate);
    const OutputFormat format = Y4mOutput(352, 288, c.rate, c.scale);
    EXPECT_EQ(format.streamHeader, std::string("YUV4MPEG2 W352 H288 ") + c.frameRate +
                                       " Ip A0:0 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED\n");
    EXPECT_EQ(format.framePrefix, "FRAME\n");
  }
  // A default OutputFormat carries no Y4M text; only a filled one does.
  EXPECT_TRUE(OutputFormat{}.streamHeader.empty());
  EXPECT_TRUE(OutputFormat{}.framePrefix.empty());
}

TEST(Y4mOutputTest, HeaderNamesTheSamplingAndDepth) {
  struct Case {
    ChromaFormat chroma;
    int depth;
    const char* colourSpace;
  };
  // Only 8-bit 4:2:0 has the "jpeg" suffix; deeper samples append "p" and the depth to both the C
  // tag and XYSCSS.
  for (const Case& c : {Case{ChromaFormat::k420, 8, "C420jpeg XYSCSS=420JPEG"},
                        Case{ChromaFormat::k422, 8, "C422 XYSCSS=422"},
                        Case{ChromaFormat::k444, 8, "C444 XYSCSS=444"},
                        Case{ChromaFormat::k420, 10, "C420p10 XYSCSS=420P10"},
                        Case{ChromaFormat::k422, 16, "C422p16 XYSCSS=422P16"},
                        Case{ChromaFormat::k444, 16, "C444p16 XYSCSS=444P16"}}) {
    SCOPED_TRACE(c.colourSpace);
    EXPECT_EQ(
        Y4mOutput(64, 48, 15, 1, c.chroma, c.depth).streamHeader,
        std::string("YUV4MPEG2 W64 H48 F15:1 Ip A0:0 ") + c.colourSpace + " XCOLORRANGE=LIMITED\n");
  }
}

TEST(FitPictureGeometryTest, CentredEvenCutsAndBorders) {
  struct Case {
    FitMode mode;
    std::int32_t width, height, outputWidth, outputHeight;
    FitGeometry expected;
  };
  // Sizes are in source pixels, and the output size counts only as a ratio: 64x32 for 128x64 stays
  // whole. Cropping 66x32 to a square leaves 34 columns over, and half of that, 17, goes down to
  // the even offset 16. Padding 1920x1080 to 352:288 needs 1570.9 rows, which becomes 1572, with
  // (1572 - 1080) / 2 = 246 above. Padding 33x17 to 34x18 leaves both offsets 0, so the added
  // column and row fall at the right and the bottom. Stretch keeps even odd sizes.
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
  // 40 bytes of header and 16 of table put the first pixel at offset 56. The zero fill also sets
  // the row padding.
  std::vector<std::uint8_t> block(40 + 4 * 4 + static_cast<std::size_t>(rowBytes * height), 0);
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = width;
  // A negative height means the top row is stored first, so row y starts at y * rowBytes.
  header.biHeight = -height;
  header.biPlanes = 1;
  header.biBitCount = 8;
  // Zero here would mean a full table of 256 entries, and the pixels would no longer start at 56.
  header.biClrUsed = 4;
  header.biSizeImage = static_cast<std::uint32_t>(rowBytes * height);
  std::memcpy(block.data(), &header, sizeof header);
  // Entries are in blue, green, red order. Index 0 is light grey, so a border merely left at zero
  // would not pass for black.
  const RGBQUAD table[4] = {{200, 200, 200, 0}, {0, 0, 255, 0}, {0, 255, 0, 0}, {0, 0, 0, 0}};
  std::memcpy(block.data() + 40, table, sizeof table);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      // Pixels use indexes 0 to 2 only, so a 3 in a result can come only from padding.
      block[56 + y * rowBytes + x] = static_cast<std::uint8_t>((x + y) % 3);
    }
  }
  return block;
}

// The index at (x, y), y from the top, of a bottom-up 8-bit picture with a 4-entry table.
int IndexAt(const BITMAPINFOHEADER* dib, int x, int y) {
  const auto* rows = reinterpret_cast<const std::uint8_t*>(dib) + 40 + 4 * 4;
  // Row 0 from the top is stored last: in a 2 x 2 picture it starts 4 bytes into the rows.
  return rows[(dib->biHeight - 1 - y) * DibRowBytes(dib->biWidth, 8) + x];
}

TEST(PictureFitterTest, PaletteCropAndPadKeepTheTableAndPadWithItsBlack) {
  const std::vector<std::uint8_t> block = PalettePicture(6, 2);
  const auto* picture = reinterpret_cast<const BITMAPINFOHEADER*>(block.data());
  PictureFitter fitter;
  // Stretch needs no new picture: the same pointer comes back.
  EXPECT_EQ(fitter.Fit(picture, FitMode::kStretch, 64, 64), picture);

  const BITMAPINFOHEADER* cut = fitter.Fit(picture, FitMode::kCrop, 8, 8);  // 2 x 2 from x 2
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->biWidth, 2);
  EXPECT_EQ(cut->biHeight, 2);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const std::uint8_t*>(cut) + 40, block.data() + 40, 16), 0);
  for (int y = 0; y < 2; ++y) {
    // Column x of the cut is column x + 2 of the source.
    for (int x = 0; x < 2; ++x) EXPECT_EQ(IndexAt(cut, x, y), (x + 2 + y) % 3);
  }

  const BITMAPINFOHEADER* padded = fitter.Fit(picture, FitMode::kPad, 8, 8);  // 6 x 6, y 2
  ASSERT_NE(padded, nullptr);
  EXPECT_EQ(padded->biWidth, 6);
  EXPECT_EQ(padded->biHeight, 6);
  // Six 8-bit pixels take 8 bytes a row, since DIB rows are padded to a multiple of 4.
  EXPECT_EQ(padded->biSizeImage, 8u * 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 6; ++x) {
      // The two source rows land on rows 2 and 3, between two border rows above and two below.
      EXPECT_EQ(IndexAt(padded, x, y), y == 2 || y == 3 ? (x + y - 2) % 3 : 3) << x << "," << y;
    }
  }
  // Row padding stays zero.
  const auto* rows = reinterpret_cast<const std::uint8_t*>(padded) + 56;
  // This is the bottom border row, so filling with index 3 has to stop at the picture's width.
  EXPECT_EQ(rows[6], 0);
  EXPECT_EQ(rows[7], 0);
}

// A 32-bit picture, bottom-up, whose pixel (x, y), y from the top, holds x, y, 7, 9.
std::vector<std::uint8_t> NumberedPicture(std::int32_t width, std::int32_t height) {
  // 32-bit rows are a multiple of 4 bytes at any width, and with no colour table the pixels start
  // at 40.
  std::vector<std::uint8_t> block(40 + static_cast<std::size_t>(4 * width * height), 0);
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biSizeImage = static_cast<std::uint32_t>(4 * width * height);
  std::memcpy(block.data(), &header, sizeof header);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = block.data() + 40 + 4 * ((height - 1 - y) * width + x);
      pixel[0] = static_cast<std::uint8_t>(x);
      pixel[1] = static_cast<std::uint8_t>(y);
      pixel[2] = 7;
      pixel[3] = 9;
    }
  }
  return block;
}

// Where output pixel (x, y) of a turn by `degrees` clockwise comes from in a width x
// height picture, y from the top.
void TurnedFrom(int degrees, int width, int height, int x, int y, int* fromX, int* fromY) {
  *fromX = degrees == 90 ? y : degrees == 180 ? width - 1 - x : width - 1 - y;
  *fromY = degrees == 90 ? height - 1 - x : degrees == 180 ? height - 1 - y : x;
}

// Quarter turns clockwise, of bottom-up and top-down pictures, palette and 32-bit: the
// sides swap for 90 and 270, the colour table goes with the picture, every pixel lands
// where the turn puts it and row padding holds zeros. 0 is no turn.
TEST(PictureRotatorTest, QuarterTurnsClockwise) {
  // One rotator takes both depths and every turn in succession, so no result may depend on what an
  // earlier call left.
  PictureRotator rotator;
  // The sides differ, so a turn that fails to swap them shows in the sizes.
  const std::vector<std::uint8_t> palette = PalettePicture(5, 3);
  const std::vector<std::uint8_t> numbered = NumberedPicture(5, 3);
  const auto* palettePicture = reinterpret_cast<const BITMAPINFOHEADER*>(palette.data());
  const auto* numberedPicture = reinterpret_cast<const BITMAPINFOHEADER*>(numbered.data());
  EXPECT_EQ(rotator.Rotate(palettePicture, 0), palettePicture);
  for (const int degrees : {90, 180, 270}) {
    SCOPED_TRACE(degrees);
    const int width = degrees == 180 ? 5 : 3;
    const int height = degrees == 180 ? 3 : 5;

    const BITMAPINFOHEADER* turned = rotator.Rotate(palettePicture, degrees);
    ASSERT_NE(turned, nullptr);
    // The loops below index by these sizes, so a mismatch has to end the test before they read.
    ASSERT_EQ(turned->biWidth, width);
    ASSERT_EQ(turned->biHeight, height);  // stored bottom-up
    EXPECT_EQ(turned->biSizeImage, static_cast<std::uint32_t>(DibRowBytes(width, 8) * height));
    EXPECT_EQ(
        std::memcmp(reinterpret_cast<const std::uint8_t*>(turned) + 40, palette.data() + 40, 16),
        0);
    const auto* rows = reinterpret_cast<const std::uint8_t*>(turned) + 56;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        int fromX = 0;
        int fromY = 0;
        TurnedFrom(degrees, 5, 3, x, y, &fromX, &fromY);
        // For 90 degrees, output (0, 0) comes from (0, 2), index 2, and output (2, 0) from (0, 0),
        // index 0.
        EXPECT_EQ(IndexAt(turned, x, y), (fromX + fromY) % 3) << x << "," << y;
      }
      // Three pixels leave 1 byte of padding and five leave 3. Here y counts stored rows, which
      // makes no difference as each row is checked.
      for (int x = width; x < DibRowBytes(width, 8); ++x) {
        EXPECT_EQ(rows[y * DibRowBytes(width, 8) + x], 0);
      }
    }

    turned = rotator.Rotate(numberedPicture, degrees);
    ASSERT_NE(turned, nullptr);
    ASSERT_EQ(turned->biWidth, width);
    ASSERT_EQ(turned->biHeight, height);
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(turned) + 40;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        int fromX = 0;
        int fromY = 0;
        TurnedFrom(degrees, 5, 3, x, y, &fromX, &fromY);
        const std::uint8_t* pixel = pixels + 4 * ((height - 1 - y) * width + x);
        // The pixel names its own source position, which catches mix-ups the palette picture
        // cannot show: there (1, 0) and (0, 1) both hold 1.
        EXPECT_EQ(pixel[0], fromX) << x << "," << y;
        EXPECT_EQ(pixel[1], fromY) << x << "," << y;
        EXPECT_EQ(pixel[2], 7);
        EXPECT_EQ(pixel[3], 9);
      }
    }
  }
  // 90 clockwise puts the top-left pixel at the top right.
  const BITMAPINFOHEADER* quarter = rotator.Rotate(numberedPicture, 90);
  // Checked without TurnedFrom, so an error in that helper cannot hide here. The result is 3 wide
  // and 5 high, and its top row is stored row 4, so the pixel is number 4 * 3 + 2 = 14.
  const auto* topRight =
      reinterpret_cast<const std::uint8_t*>(quarter) + 40 + 4 * ((5 - 1) * 3 + 2);
  EXPECT_EQ(topRight[0], 0);
  EXPECT_EQ(topRight[1], 0);
}

}  // namespace
}  // namespace pelmora
