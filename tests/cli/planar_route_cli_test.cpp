// pelmora-convert --route planes: at the source's size and format the output is the
// decoded planes, byte for byte what the ffmpeg command line's rawvideo decode gives, at
// one thread and at four, from the top and from inside a GOP; every output format reads
// back in ffprobe; full-range sources say so in the Y4M header; RGB sources take the RGB
// route with a notice; what the route does not apply is refused before any output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "tests/support/avi_fixtures.h"
#include "tests/support/convert_fixture.h"
#include "tests/support/convert_process.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

using namespace avi_test;

struct LosslessCase {
  const char* name;
  const char* file;
  const char* arguments;  // ffmpeg arguments before the output name: 30 frames, GOPs of 10
  const char* encoder;    // needed encoder, "" for none
  const char* size;
  const char* pixelFormat;
  const char* chroma;
  int depth;
  std::size_t frameBytes;
};

void PrintTo(const LosslessCase& c, std::ostream* os) { *os << c.name; }

class PlanarRouteCliTest : public ConvertProcessTest,
                           public ::testing::WithParamInterface<LosslessCase> {};

TEST_P(PlanarRouteCliTest, OwnSizeAndFormatIsTheCommandLinesRawvideo) {
  const LosslessCase& c = GetParam();
  if (*c.encoder != '\0' && !testing::FfmpegHasEncoder(c.encoder))
    GTEST_SKIP() << "no " << c.encoder << " encoder";
  const std::string input = folder.File(c.file);
  ASSERT_TRUE(testing::RunFfmpeg(std::string(c.arguments) + " " + input));
  const std::string raw = folder.File("ffmpeg.yuv");
  ASSERT_TRUE(
      testing::RunFfmpeg("-i " + input + " -f rawvideo -pix_fmt " + c.pixelFormat + " " + raw));
  const Bytes reference = ReadFile(raw);
  ASSERT_EQ(reference.size(), 30 * c.frameBytes);
  const std::string options = std::string("--route planes --size ") + c.size + " --chroma " +
                              c.chroma + " --depth " + std::to_string(c.depth) + " ";
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const Bytes all = Convert(options + "--threads " + threads + " " + input);
    EXPECT_EQ(all.size(), reference.size());
    EXPECT_TRUE(all == reference) << "the planes differ from ffmpeg's rawvideo";
    // From inside a GOP, and a range that ends inside another.
    const Bytes part = Convert(options + "--start 13 --end 24 --threads " + threads + " " + input);
    const auto first = reference.begin() + static_cast<std::ptrdiff_t>(13 * c.frameBytes);
    EXPECT_EQ(part.size(), 12 * c.frameBytes);
    EXPECT_TRUE(part.size() == 12 * c.frameBytes && std::equal(part.begin(), part.end(), first));
  }
  // As Y4M, ffprobe reads the planes back with their size, format, rate and count.
  const std::string y4m = folder.File("planes.y4m");
  ASSERT_EQ(Run("--quiet " + options + "--format y4m " + input + " " + y4m).status, 0);
  EXPECT_EQ(testing::RunFfprobe("-count_frames -show_entries "
                                "stream=width,height,pix_fmt,r_frame_rate,nb_read_frames "
                                "-of csv=p=0 " +
                                y4m),
            std::string(c.size).replace(std::string(c.size).find('x'), 1, ",") + "," +
                c.pixelFormat + ",25/1,30\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PlanarRouteCliTest,
    ::testing::Values(
        LosslessCase{"H264Mp4", "h264.mp4",
                     "-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 30 -c:v libx264 "
                     "-preset veryfast -g 10 -bf 2 -pix_fmt yuv420p",
                     "libx264", "160x96", "yuv420p", "420", 8, 160 * 96 * 3 / 2},
        LosslessCase{"HevcMain10Mkv", "hevc10.mkv",
                     "-f lavfi -i testsrc2=size=192x108:rate=25 -frames:v 30 -c:v libx265 "
                     "-preset ultrafast -pix_fmt yuv420p10le "
                     "-x265-params log-level=error:keyint=10:min-keyint=10",
                     "libx265", "192x108", "yuv420p10le", "420", 10, 192 * 108 * 3},
        LosslessCase{"ProRes422Mov", "prores.mov",
                     "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 30 -c:v prores_ks "
                     "-profile:v 2 -pix_fmt yuv422p10le",
                     "prores_ks", "160x90", "yuv422p10le", "422", 10, 160 * 90 * 4},
        LosslessCase{"Y4m444", "444.y4m",
                     "-f lavfi -i testsrc2=size=176x98:rate=25 -frames:v 30 -pix_fmt yuv444p", "",
                     "176x98", "yuv444p", "444", 8, 176 * 98 * 3}),
    [](const ::testing::TestParamInfo<LosslessCase>& info) {
      return std::string(info.param.name);
    });

class PlanarRouteChoiceTest : public ConvertProcessTest {};

// A full-range (yuvj) source keeps its samples, and the Y4M header says they are full
// range, which ffprobe reads back.
TEST_F(PlanarRouteChoiceTest, FullRangeSourceIsTaggedFull) {
  const std::string input = folder.File("mjpeg.avi");
  ASSERT_TRUE(
      testing::RunFfmpeg("-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 4 -c:v mjpeg "
                         "-pix_fmt yuvj420p " +
                         input));
  const std::string y4m = folder.File("full.y4m");
  ASSERT_EQ(Run("--quiet --route planes --size 96x64 --format y4m " + input + " " + y4m).status, 0);
  const Bytes bytes = ReadFile(y4m);
  const std::string header(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\n'));
  EXPECT_TRUE(Contains(header, "XCOLORRANGE=FULL")) << header;
  EXPECT_EQ(testing::RunFfprobe("-show_entries stream=color_range -of csv=p=0 " + y4m), "pc\n");
  const std::string raw = folder.File("ffmpeg.yuv");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + input + " -f rawvideo -pix_fmt yuvj420p " + raw));
  EXPECT_TRUE(Convert("--route planes --size 96x64 " + input) == ReadFile(raw));
}

// RGB pictures take the RGB route, said once on standard error, with the same bytes as
// --route rgb; --fit crop or pad and a display rotation are refused and nothing is written.
TEST_F(PlanarRouteChoiceTest, RgbSourcesTakeTheRgbRouteAndTheRestIsRefused) {
  const std::string png = folder.File("png.mov");
  ASSERT_TRUE(testing::RunFfmpeg(
      "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 -c:v png -pix_fmt rgb24 " + png));
  const std::string out = folder.File("out.yuv");
  const Outcome rgb = Run("--route planes --matrix 709 " + png + " " + out);
  ASSERT_EQ(rgb.status, 0) << rgb.err;
  const std::string notice = "png.mov has RGB pictures: they take the RGB route";
  EXPECT_TRUE(Contains(rgb.err, notice)) << rgb.err;
  EXPECT_EQ(rgb.err.find(notice), rgb.err.rfind(notice));
  EXPECT_TRUE(ReadFile(out) == Convert("--matrix 709 " + png));

  const std::string yuv = folder.File("yuv.y4m");
  ASSERT_TRUE(testing::RunFfmpeg(
      "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 -pix_fmt yuv420p " + yuv));
  const std::string stored = folder.File("stored.mp4");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + yuv + " -c:v mpeg4 " + stored));
  const std::string mp4 = folder.File("turned.mp4");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + stored + " -c copy -metadata:s:v rotate=90 " + mp4));
  struct Refused {
    std::string arguments;
    const char* message;
  };
  for (const Refused& refused :
       {Refused{"--fit crop " + yuv, "--fit crop and --fit pad take --route rgb"},
        Refused{"--fit pad " + yuv, "--fit crop and --fit pad take --route rgb"},
        Refused{mp4, "which --route planes does not apply: add --rotate none"}}) {
    SCOPED_TRACE(refused.arguments);
    const std::string refusedOut = folder.File("refused.yuv");
    const Outcome outcome = Run("--route planes " + refused.arguments + " " + refusedOut);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(Contains(outcome.err, refused.message)) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(refusedOut));
  }
  EXPECT_EQ(Convert("--route planes --rotate none --size 64x48 " + mp4).size(),
            3 * 64 * 48 * 3 / 2);
}

}  // namespace
}  // namespace pelmora
