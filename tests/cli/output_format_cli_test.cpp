// pelmora-convert's output formats and frame selection: every --chroma and --depth as
// raw and as Y4M that ffprobe reads back with its size, format, rate and frame count, the
// samples of each derived from the default 8-bit 4:2:0 ones, and --frames and --every.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/convert_fixture.h"
#include "tests/support/convert_process.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

using namespace avi_test;

constexpr int kWidth = 176;  // the default QCIF output
constexpr int kHeight = 144;
constexpr std::size_t kDefaultFrameBytes = kWidth * kHeight * 3 / 2;

class OutputFormatCliTest : public ConvertProcessTest {
 protected:
  void SetUp() override {
    // 30 frames a second, 12 frames, in a container that the run reads frame by frame
    // and in an AVI that it reads through the pipeline.
    source = folder.File("source.y4m");
    ASSERT_TRUE(
        testing::RunFfmpeg("-f lavfi -i testsrc=size=96x64:rate=30 -frames:v 12 "
                           "-pix_fmt yuv420p " +
                           source));
    avi = folder.File("source.avi");
    ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " -c:v mpeg4 -g 4 -bf 2 " + avi));
  }

  std::string source;
  std::string avi;
};

struct FormatCase {
  const char* chroma;
  int depth;
  const char* pixelFormat;  // ffprobe's name
  int chromaWidth;
  int chromaHeight;
};

constexpr FormatCase kFormats[] = {
    {"420", 8, "yuv420p", kWidth / 2, kHeight / 2},
    {"420", 10, "yuv420p10le", kWidth / 2, kHeight / 2},
    {"420", 16, "yuv420p16le", kWidth / 2, kHeight / 2},
    {"422", 8, "yuv422p", kWidth / 2, kHeight},
    {"422", 10, "yuv422p10le", kWidth / 2, kHeight},
    {"444", 8, "yuv444p", kWidth, kHeight},
    {"444", 10, "yuv444p10le", kWidth, kHeight},
    {"444", 16, "yuv444p16le", kWidth, kHeight},
};

// Sample i of a plane of `bytesPerSample` bytes little-endian.
unsigned Sample(const Bytes& frame, std::size_t planeStart, std::size_t i, int bytesPerSample) {
  const std::size_t at = planeStart + i * bytesPerSample;
  return bytesPerSample == 1 ? frame[at] : frame[at] | (frame[at + 1] << 8);
}

// Every format reads back in ffprobe as written, and raw output is the Y4M's planes
// without the framing. Its luma is the default's shifted up to the depth, and so is its
// 4:2:0 chroma, from a Y4M (read frame by frame) and from an AVI (whose default bytes come
// from the pipeline).
TEST_F(OutputFormatCliTest, EveryChromaAndDepthReadsBackAndKeepsTheDefaultSamples) {
  const Bytes reference[2] = {Convert(source), Convert(avi)};
  for (const Bytes& bytes : reference) ASSERT_EQ(bytes.size(), 12 * kDefaultFrameBytes);
  for (const FormatCase& format : kFormats) {
    const std::string options =
        std::string("--chroma ") + format.chroma + " --depth " + std::to_string(format.depth) + " ";
    SCOPED_TRACE(options);
    const int bytesPerSample = format.depth > 8 ? 2 : 1;
    const std::size_t lumaSamples = kWidth * kHeight;
    const std::size_t chromaSamples = std::size_t{1} * format.chromaWidth * format.chromaHeight;
    const std::size_t frameBytes = (lumaSamples + 2 * chromaSamples) * bytesPerSample;

    const std::string y4m = folder.File("out.y4m");
    ASSERT_EQ(Run("--quiet " + options + source + " " + y4m).status, 0);
    EXPECT_EQ(testing::RunFfprobe("-count_frames -select_streams v -show_entries "
                                  "stream=width,height,pix_fmt,r_frame_rate,nb_read_frames "
                                  "-of csv=p=0 " +
                                  y4m),
              "176,144," + std::string(format.pixelFormat) + ",30/1,12\n");
    const Bytes raw[2] = {Convert(options + source), Convert(options + avi)};
    ASSERT_EQ(raw[0].size(), 12 * frameBytes);
    ASSERT_EQ(raw[1].size(), 12 * frameBytes);
    const Bytes framed = ReadFile(y4m);
    ASSERT_GT(framed.size(), 12 * (frameBytes + 6));
    const std::size_t header = framed.size() - 12 * (frameBytes + 6);
    for (std::size_t k = 0; k < 12; ++k) {
      const auto at = framed.begin() + static_cast<std::ptrdiff_t>(header + k * (frameBytes + 6));
      ASSERT_EQ(std::string(at, at + 6), "FRAME\n");
      ASSERT_TRUE(std::equal(at + 6, at + 6 + static_cast<std::ptrdiff_t>(frameBytes),
                             raw[0].begin() + static_cast<std::ptrdiff_t>(k * frameBytes)))
          << "frame " << k;
    }

    const int shift = format.depth - 8;
    const bool sameChroma = std::string(format.chroma) == "420";
    for (int input = 0; input < 2; ++input) {
      for (std::size_t k = 0; k < 12; k += 5) {
        const Bytes frame(raw[input].begin() + static_cast<std::ptrdiff_t>(k * frameBytes),
                          raw[input].begin() + static_cast<std::ptrdiff_t>((k + 1) * frameBytes));
        const std::size_t start = k * kDefaultFrameBytes;
        const std::size_t samples = sameChroma ? lumaSamples + 2 * chromaSamples : lumaSamples;
        for (std::size_t i = 0; i < samples; ++i) {
          ASSERT_EQ(Sample(frame, 0, i, bytesPerSample),
                    unsigned{reference[input][start + i]} << shift)
              << "input " << input << " frame " << k << " sample " << i;
        }
      }
    }
  }
}

// On a picture of one colour, 4:2:2 and 4:4:4 chroma hold the 4:2:0 chroma's one value.
TEST_F(OutputFormatCliTest, WiderChromaOfOneColourIsTheSameColour) {
  const std::string flat = folder.File("flat.y4m");
  ASSERT_TRUE(
      testing::RunFfmpeg("-f lavfi -i color=c=0x3060a0:size=64x48:rate=25 -frames:v 2 "
                         "-pix_fmt yuv444p " +
                         flat));
  const Bytes reference = Convert(flat);
  ASSERT_EQ(reference.size(), 2 * kDefaultFrameBytes);
  const std::size_t luma = kWidth * kHeight;
  const std::uint8_t cb = reference[luma];
  const std::uint8_t cr = reference[luma + luma / 4];
  for (const char* chroma : {"422", "444"}) {
    SCOPED_TRACE(chroma);
    const Bytes wide = Convert(std::string("--chroma ") + chroma + " " + flat);
    const std::size_t chromaSamples = std::string(chroma) == "444" ? luma : luma / 2;
    ASSERT_EQ(wide.size(), 2 * (luma + 2 * chromaSamples));
    EXPECT_TRUE(std::equal(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(luma),
                           reference.begin()));
    for (std::size_t i = 0; i < chromaSamples; ++i) {
      ASSERT_EQ(wide[luma + i], cb) << i;
      ASSERT_EQ(wide[luma + chromaSamples + i], cr) << i;
    }
  }
}

// At a width that is no multiple of the converter's 16-pixel blocks, every row of the
// wider formats is the picture's row: the luma stays as near FFmpeg's scaling of the same
// picture as at a width of whole blocks (about 11 levels on average on this pattern's
// sharp edges), where rows shifted by the block padding are some 80 levels off.
TEST_F(OutputFormatCliTest, WidthsBetweenBlocksKeepTheirRows) {
  const std::string theirs = folder.File("ffmpeg.yuv");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " -vf scale=104:48:flags=area -pix_fmt gray " +
                                 "-f rawvideo " + theirs));
  const Bytes reference = ReadFile(theirs);
  const std::size_t luma = 104 * 48;
  ASSERT_EQ(reference.size(), 12 * luma);
  for (const char* options : {"--chroma 444", "--chroma 422 --depth 16"}) {
    SCOPED_TRACE(options);
    const Bytes ours = Convert(std::string("--size 104x48 --end 0 ") + options + " " + source);
    const int bytesPerSample = Contains(options, "depth") ? 2 : 1;
    ASSERT_GE(ours.size(), luma * bytesPerSample);
    double difference = 0;
    for (std::size_t i = 0; i < luma; ++i) {
      const int sample =
          static_cast<int>(Sample(ours, 0, i, bytesPerSample) >> (8 * (bytesPerSample - 1)));
      difference += std::abs(sample - int{reference[i]});
    }
    EXPECT_LT(difference / luma, 20.0);
  }
}

// --frames N is --end Start + N - 1; --every K writes frames Start, Start + K, ... up to
// End, and the Y4M rate is divided by K.
TEST_F(OutputFormatCliTest, FramesAndEverySelectTheFramesOfTheRange) {
  for (const std::string& input : {source, avi}) {
    SCOPED_TRACE(input);
    const Bytes all = Convert(input);
    ASSERT_EQ(all.size(), 12 * kDefaultFrameBytes);
    const auto frames = [&](std::vector<int> numbers) {
      Bytes bytes;
      for (const int n : numbers) {
        bytes.insert(bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(n * kDefaultFrameBytes),
                     all.begin() + static_cast<std::ptrdiff_t>((n + 1) * kDefaultFrameBytes));
      }
      return bytes;
    };
    EXPECT_EQ(Convert("--start 3 --frames 4 " + input), frames({3, 4, 5, 6}));
    EXPECT_EQ(Convert("--every 3 " + input), frames({0, 3, 6, 9}));
    EXPECT_EQ(Convert("--start 2 --end 9 --every 4 " + input), frames({2, 6}));
    EXPECT_EQ(Convert("--start 1 --frames 11 --every 5 --threads 3 " + input), frames({1, 6, 11}));
    EXPECT_EQ(Convert("--every 20 " + input), frames({0}));
    const Outcome summary = Run("--start 1 --frames 11 --every 5 " + input + " -");
    EXPECT_TRUE(Contains(summary.err, "wrote frames 1-11 every 5 (3) at 176x144")) << summary.err;
    const Outcome past = Run("--quiet --start 5 --frames 8 " + input + " -");
    EXPECT_EQ(past.status, 1);
    EXPECT_TRUE(Contains(past.err, "has frames 0 to 11")) << past.err;
  }
  const std::string y4m = folder.File("every.y4m");
  ASSERT_EQ(Run("--quiet --every 2 " + source + " " + y4m).status, 0);
  EXPECT_EQ(testing::RunFfprobe("-count_frames -show_entries stream=r_frame_rate,nb_read_frames "
                                "-of csv=p=0 " +
                                y4m),
            "15/1,6\n");
}

// --matrix converts a picture of one RGB colour as FFmpeg's studio-range matrix of that
// name does, within a level of rounding; 601 is the default's bytes. A matrix the engine
// has no rows for is refused before any output is made.
TEST_F(OutputFormatCliTest, MatrixConvertsAsItsNameSays) {
  const std::string flat = folder.File("flat.mov");
  ASSERT_TRUE(
      testing::RunFfmpeg("-f lavfi -i color=c=0x3080c0:size=64x48:rate=25 -frames:v 1 "
                         "-c:v png -pix_fmt rgb24 " +
                         flat));
  const std::size_t luma = kWidth * kHeight;
  EXPECT_EQ(Convert("--matrix 601 " + flat), Convert(flat));
  for (const auto& [matrix, name] :
       {std::pair{"601", "bt601"}, std::pair{"709", "bt709"}, std::pair{"2020", "bt2020nc"}}) {
    SCOPED_TRACE(matrix);
    const std::string out = folder.File(std::string("out") + matrix + ".yuv");
    const Outcome outcome = Run(std::string("--quiet --matrix ") + matrix + " " + flat + " " + out);
    if (std::string(matrix) == "2020" && outcome.status == 1) {
      EXPECT_TRUE(Contains(outcome.err, "--matrix 2020 is not available yet")) << outcome.err;
      EXPECT_TRUE(ReadFile(out).empty());
      continue;
    }
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Bytes ours = ReadFile(out);
    const std::string theirs = folder.File("ffmpeg.yuv");
    ASSERT_TRUE(testing::RunFfmpeg("-i " + flat + " -vf scale=176:144:out_color_matrix=" + name +
                                   ":out_range=tv -pix_fmt yuv420p -f rawvideo " + theirs));
    const Bytes reference = ReadFile(theirs);
    ASSERT_EQ(ours.size(), kDefaultFrameBytes);
    ASSERT_EQ(reference.size(), kDefaultFrameBytes);
    for (const std::size_t at : {std::size_t{0}, luma, luma + luma / 4}) {
      EXPECT_NEAR(ours[at], reference[at], 1) << "plane byte " << at;
    }
  }
  EXPECT_NE(Convert("--matrix 709 " + flat), Convert(flat));
}

// Until the run takes the planar route, asking for it writes nothing, rather than the
// RGB route's bytes.
TEST_F(OutputFormatCliTest, PlanarRouteIsRefusedUntilTheRunTakesIt) {
  const std::string out = folder.File("planes.yuv");
  const Outcome outcome = Run("--quiet --route planes " + source + " " + out);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(Contains(outcome.err, "--route planes is not available yet")) << outcome.err;
  EXPECT_TRUE(ReadFile(out).empty());
  EXPECT_EQ(Convert("--route rgb " + source), Convert(source));
}

TEST_F(OutputFormatCliTest, BadOrClashingValuesAreUsageErrors) {
  for (const char* arguments :
       {"--chroma 411", "--depth 12", "--matrix 240", "--route yuv", "--rotate 90", "--frames 0",
        "--every 0", "--end 3 --frames 2", "--start 1 --start-time 2", "--end-time 1 --end 4",
        "--start-time 1:70", "--end-time x", "--input-format rgb24", "--input-format yuv420p10be",
        "--input-rate 0", "--input-rate 30/0", "--input-size 0x10"}) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = Run(std::string(arguments) + " " + source + " -");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(Contains(outcome.err, "Usage:")) << outcome.err;
  }
}

}  // namespace
}  // namespace pelmora
