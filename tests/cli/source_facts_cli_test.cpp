// pelmora-convert's view of what a source says about itself: the facts --info prints
// after the information block, the display rotation applied before the engine, and
// frames chosen by time through the index.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/avi_fixtures.h"
#include "tests/support/convert_fixture.h"
#include "tests/support/convert_process.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

using namespace avi_test;

using testing::kQcifFrameBytes;

class SourceFactsCliTest : public ConvertProcessTest {
 protected:
  std::string Info(const std::string& arguments) {
    const Outcome outcome = Run("--info " + arguments);
    EXPECT_EQ(outcome.status, 0) << arguments << ": " << outcome.err;
    return std::string(outcome.out.begin(), outcome.out.end());
  }
};

// The block comes first as it always has; the facts follow it, and a source whose matrix
// is not the output's gets a warning that names the option that keeps it.
TEST_F(SourceFactsCliTest, InfoShowsTheSourcesFactsAfterTheBlock) {
  if (!testing::FfmpegHasEncoder("libx264")) GTEST_SKIP() << "no libx264 encoder";
  const std::string hd = folder.File("hd.mp4");
  ASSERT_TRUE(testing::RunFfmpeg(
      "-f lavfi -i testsrc=size=128x72:rate=25 -frames:v 50 -c:v libx264 -pix_fmt yuv422p "
      "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv " +
      hd));
  const std::string text = Info(hd);
  EXPECT_EQ(text.rfind("hd.mp4\nWidth:128\nHeigth:72\nScale:1\nRate:25\nLength:50\n"
                       "---------------------\n",
                       0),
            0u)
      << text;
  for (const char* line :
       {"Codec: h264 (High 4:2:2)\n", "Pixel format: yuv422p, 8 bits\n", "Matrix: bt709\n",
        "Range: limited\n", "Primaries: bt709\n", "Transfer: bt709\n", "Field order: progressive\n",
        "Duration: 00:00:02.000 (2.000 s)\n", "Rotation: none\n",
        "Warning: the output's matrix is BT.601 but the source's is BT.709; --matrix 709 "
        "keeps it\n"}) {
    EXPECT_TRUE(Contains(text, line)) << line << " in\n" << text;
  }
  EXPECT_FALSE(Contains(Info("--matrix 709 " + hd), "Warning"));

  // A source that names no matrix is compared with nothing.
  const std::string plain = folder.File("plain.y4m");
  ASSERT_TRUE(
      testing::RunFfmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 "
                         "-pix_fmt yuv444p " +
                         plain));
  const std::string facts = Info("--matrix 2020 " + plain);
  EXPECT_TRUE(Contains(facts, "Pixel format: yuv444p, 8 bits\n")) << facts;
  EXPECT_FALSE(Contains(facts, "Warning")) << facts;
}

// A display matrix turns the pictures before the engine: the bytes of the same pictures
// stored upright (turned by ffmpeg), exactly, for an RGB codec. --rotate none takes them
// as stored, and --info names the turn.
TEST_F(SourceFactsCliTest, DisplayMatrixTurnsThePicturesUpright) {
  const std::string stored = folder.File("stored.mov");
  ASSERT_TRUE(testing::RunFfmpeg(
      "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 -c:v png -pix_fmt rgb24 " + stored));
  const Bytes asStored = Convert(stored);
  ASSERT_EQ(asStored.size(), 3 * kQcifFrameBytes);
  for (const int rotate : {90, 180, 270}) {
    SCOPED_TRACE(rotate);
    const std::string turned = folder.File("turned" + std::to_string(rotate) + ".mov");
    ASSERT_TRUE(testing::RunFfmpeg(
        "-i " + stored + " -c copy -metadata:s:v rotate=" + std::to_string(rotate) + " " + turned));
    const std::string upright = folder.File("upright" + std::to_string(rotate) + ".mov");
    ASSERT_TRUE(testing::RunFfmpeg("-i " + turned + " -c:v png -pix_fmt rgb24 " + upright));
    const std::string info = Info(turned);
    const std::string clockwise = std::to_string((360 - rotate) % 360);
    EXPECT_TRUE(Contains(info, "Rotation: " + clockwise + " degrees clockwise")) << info;
    EXPECT_TRUE(Contains(Info(upright), "Rotation: none\n"));
    for (const char* size : {"qcif", "48x64"}) {
      EXPECT_EQ(Convert(std::string("--size ") + size + " " + turned),
                Convert(std::string("--size ") + size + " " + upright))
          << size;
    }
    EXPECT_EQ(Convert("--rotate none " + turned), asStored);
  }
}

// --start-time and --end-time pick the first frame shown at or after each time, in
// seconds or hh:mm:ss.fff; an end past the last frame is the last frame, a start past it
// a range error.
TEST_F(SourceFactsCliTest, TimesPickTheFirstFrameShownAtOrAfterThem) {
  const std::string y4m = folder.File("clip.y4m");
  ASSERT_TRUE(
      testing::RunFfmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 40 "
                         "-pix_fmt yuv420p " +
                         y4m));
  const std::string avi = folder.File("clip.avi");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + y4m + " -c:v mpeg4 -q:v 2 -g 10 -bf 2 " + avi));
  const std::string mkv = folder.File("clip.mkv");
  ASSERT_TRUE(testing::RunFfmpeg("-fflags +genpts -i " + avi + " -c copy " + mkv));
  struct Case {
    const char* times;
    const char* frames;
  } const cases[] = {
      {"--start-time 0.4", "--start 10"},
      {"--start-time 0.41", "--start 11"},
      {"--start-time 0 --end-time 0.2", "--start 0 --end 5"},
      {"--start-time 00:00:00.500 --end-time 0:00.92", "--start 13 --end 23"},
      {"--start-time 1.5 --end-time 60", "--start 38 --end 39"},
      {"--end-time 0.01", "--end 1"},
  };
  for (const std::string& input : {y4m, avi, mkv}) {
    SCOPED_TRACE(input);
    for (const Case& c : cases) {
      EXPECT_EQ(Convert(std::string(c.times) + " " + input),
                Convert(std::string(c.frames) + " " + input))
          << c.times;
    }
    const Outcome late = Run("--quiet --start-time 1.6 " + input + " -");
    EXPECT_EQ(late.status, 1);
    EXPECT_TRUE(Contains(late.err, "has frames 0 to 39")) << late.err;
  }
}

}  // namespace
}  // namespace pelmora
