// Decoded YUV pictures of every small width, and some larger odd ones, at 4:2:0, 4:2:2
// and 4:4:4: each comes out as a 24-bit bottom-up PackedDib of its own size, every pixel
// at its level and the padding of each row zero. The conversion to BGR runs inside FFmpeg,
// whose vector code writes past a row's last pixel; ctest runs these cases under valgrind
// too, where a write past a buffer fails the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace {

using pelmora::BITMAPINFOHEADER;
using pelmora::DibRowBytes;
using pelmora::avi_test::OpenedVideo;
using namespace pelmora::testing;

constexpr int kHeight = 6;
constexpr int kFrames = 2;
// Grey pictures leave the chroma flat, so every pixel keeps its own level whatever the
// chroma sampling; the conversions on the way add at most a few levels.
constexpr int kTolerance = 4;

int Level(int frame, int x, int y) { return 32 + (7 * x + 23 * y + 61 * frame) % 190; }

struct WidthCase {
  Chroma chroma;
  const char* name;
};
void PrintTo(const WidthCase& c, std::ostream* out) { *out << c.name; }

class OddWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(OddWidthTest, EveryWidthComesOutWhole) {
  if (!EncoderAvailable(VideoCodec::kFfv1)) GTEST_SKIP() << "no FFV1 encoder";
  std::vector<int> widths;
  for (int width = 2; width <= 80; ++width) widths.push_back(width);
  widths.insert(widths.end(), {97, 161, 163, 255, 353, 355, 721});

  TempDir dir;
  for (const int width : widths) {
    SCOPED_TRACE("width " + std::to_string(width));
    EncodedAviSpec spec;
    spec.codec = VideoCodec::kFfv1;
    spec.chroma = GetParam().chroma;
    spec.width = width;
    spec.height = kHeight;
    spec.frameCount = kFrames;
    spec.colour = [](int frame, int x, int y) {
      const auto level = static_cast<std::uint8_t>(Level(frame, x, y));
      return Rgb{level, level, level};
    };
    const std::string path = dir.File("w" + std::to_string(width) + ".avi");
    std::string error;
    ASSERT_TRUE(WriteEncodedAvi(path, spec, nullptr, &error)) << error;

    OpenedVideo video(path);
    ASSERT_TRUE(video.ok());
    for (int n = 0; n < kFrames; ++n) {
      const BITMAPINFOHEADER* dib = video.Frame(n);
      ASSERT_NE(dib, nullptr) << "frame " << n;
      ASSERT_EQ(dib->biWidth, width);
      ASSERT_EQ(dib->biHeight, kHeight);  // positive: bottom row first
      ASSERT_EQ(dib->biBitCount, 24);
      const std::int64_t rowBytes = DibRowBytes(width, 24);
      ASSERT_EQ(dib->biSizeImage, static_cast<std::uint32_t>(rowBytes * kHeight));
      const auto* rows = reinterpret_cast<const std::uint8_t*>(dib) + dib->biSize;
      int padding = 0;
      for (int stored = 0; stored < kHeight; ++stored) {
        for (std::int64_t at = 3 * width; at < rowBytes; ++at)
          padding |= rows[stored * rowBytes + at];
      }
      EXPECT_EQ(padding, 0) << "frame " << n;
      int worst = 0;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < width; ++x) {
          const Rgb pixel = DibPixel(dib, x, y);
          const int level = Level(n, x, y);
          for (const int channel : {pixel.red, pixel.green, pixel.blue}) {
            worst = std::max(worst, std::abs(channel - level));
          }
        }
      }
      EXPECT_LE(worst, kTolerance) << "frame " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Chromas, OddWidthTest,
                         ::testing::Values(WidthCase{Chroma::k420, "Yuv420"},
                                           WidthCase{Chroma::k422, "Yuv422"},
                                           WidthCase{Chroma::k444, "Yuv444"}),
                         [](const ::testing::TestParamInfo<WidthCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
