// The layout of what runs write. At output widths that are no multiple of the converter's
// 16-pixel blocks, the converter's planes have rows of the padded width, and every run
// writes rows of the output's width out of them. On the planar route, at another size,
// chroma or depth, every frame the run writes is
// what the planar converter makes of the same decoded picture, frame by frame and on the
// pipeline (its frame-threaded decoder for long-GOP streams, the workers' own decoders for
// intra-only ones), in MP4, MOV, Y4M and AVI, at one thread and at four.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "app/conversion_run.h"
#include "app/message_buffer.h"
#include "avi/avi_source.h"
#include "avi/opened_source.h"
#include "engine/frame_converter.h"
#include "pipeline/parallel_run.h"
#include "pipeline/plane_route.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/capturing_presenter.h"
#include "tests/support/convert_process.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

using avi_test::Bytes;
using avi_test::CapturingPresenter;

constexpr int kFrames = 12;

struct PlanarSource {
  const char* name;
  const char* file;
  const char* arguments;  // ffmpeg arguments before the output name
  const char* encoder;    // needed encoder, "" for none
};

void PrintTo(const PlanarSource& c, std::ostream* os) { *os << c.name; }

// Frames start, start + step, ... of `input` through the planar converter, each picture
// as the source's frame decoder finds it.
Bytes ConvertedDirectly(const std::string& input, const RunRange& range, const OutputShape& shape) {
  FrameConverter converter;
  OpenedSource opened(input, 0, &converter);
  EXPECT_TRUE(opened.isOpen());
  Bytes bytes;
  if (!opened.isOpen()) return bytes;
  PlaneConverter planes;
  const std::uint64_t frameBytes = OutputFrameBytes(range, shape);
  for (std::uint32_t n = range.start; n <= range.end; n += range.step) {
    const AVFrame* picture =
        AVIStreamGetPicture(opened.source().getFrame, static_cast<std::int32_t>(n));
    EXPECT_NE(picture, nullptr) << "frame " << n;
    if (picture == nullptr) return {};
    const std::size_t at = bytes.size();
    bytes.resize(at + frameBytes);
    EXPECT_TRUE(planes.Convert(*picture, shape, range.width, range.height, bytes.data() + at));
  }
  return bytes;
}

// The bytes a complete run of `input` writes to `output`.
Bytes RunToFile(const std::string& input, const std::string& output, const RunRange& range,
                const OutputShape& shape, unsigned threads) {
  CapturingPresenter presenter;
  const MessageScope reports(presenter);
  FrameConverter converter;
  OpenedSource opened(input, 0, &converter, ReportMessage);
  EXPECT_TRUE(opened.isOpen());
  if (!opened.isOpen()) return {};
  std::FILE* file = std::fopen(output.c_str(), "wb");
  MessageReporter reporter;
  EXPECT_EQ(RunParallelConversion(opened.source(), file, output, range, threads, reporter, {},
                                  nullptr, shape),
            RunResult::Complete);
  if (file != nullptr) std::fclose(file);
  return avi_test::ReadFile(output);
}

constexpr int kWidthFrames = 6;

// Each frame of `input` fetched and converted at width x height on a converter of its
// own, its planes' rows (padded to the converter's blocks) laid end to end unpadded.
Bytes ConvertedByTheConverter(const std::string& input, std::uint32_t width, std::uint32_t height) {
  FrameConverter converter;
  OpenedSource opened(input, 0, &converter);
  EXPECT_TRUE(opened.isOpen());
  Bytes bytes;
  if (!opened.isOpen()) return bytes;
  FrameConverter direct;
  for (int n = 0; n < kWidthFrames; ++n) {
    const BITMAPINFOHEADER* dib = AVIStreamGetFrame(opened.source().getFrame, n);
    EXPECT_NE(dib, nullptr) << "frame " << n;
    if (dib == nullptr || !direct.ConvertFrame(dib, static_cast<std::int32_t>(width),
                                               static_cast<std::int32_t>(height))) {
      ADD_FAILURE() << "frame " << n << " does not convert";
      return {};
    }
    const auto stride = static_cast<std::size_t>(direct.lumaWidth);
    for (int plane = 0; plane < 3; ++plane) {
      const std::size_t rowBytes = plane == 0 ? width : width / 2;
      const std::size_t rows = plane == 0 ? height : height / 2;
      const std::size_t planeStride = plane == 0 ? stride : stride / 2;
      for (std::size_t row = 0; row < rows; ++row) {
        const std::uint8_t* first = direct.planes[plane] + row * planeStride;
        bytes.insert(bytes.end(), first, first + rowBytes);
      }
    }
  }
  return bytes;
}

// Widths between blocks and of whole blocks, in an AVI (MPEG-4 with B-frames, decoded once
// on the pipeline) and in a Y4M (read by the workers), on one thread and on four.
TEST(OutputWidthTest, RowsOfTheOutputWidthFromThePaddedPlanes) {
  testing::TempDir folder;
  const std::string source = folder.File("source.y4m");
  ASSERT_TRUE(testing::RunFfmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -frames:v " +
                                 std::to_string(kWidthFrames) + " -pix_fmt yuv420p " + source));
  const std::string avi = folder.File("source.avi");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " -c:v mpeg4 -g 3 -bf 1 " + avi));
  struct Size {
    std::uint32_t width, height;
  };
  for (const Size size : {Size{98, 76}, Size{104, 48}, Size{120, 90}, Size{176, 144}}) {
    for (const std::string& input : {avi, source}) {
      const Bytes expected = ConvertedByTheConverter(input, size.width, size.height);
      ASSERT_EQ(expected.size(), kWidthFrames * size.width * size.height * 3 / 2);
      for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(input + " at " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " on " + std::to_string(threads));
        RunRange range;
        range.end = kWidthFrames - 1;
        range.width = size.width;
        range.height = size.height;
        const Bytes written = RunToFile(input, folder.File("out.yuv"), range, {}, threads);
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected);
      }
    }
  }
}

class PlanarRunTest : public ::testing::TestWithParam<PlanarSource> {};

TEST_P(PlanarRunTest, EveryFrameIsThePlanarConvertersOwn) {
  const PlanarSource& c = GetParam();
  if (*c.encoder != '\0' && !testing::FfmpegHasEncoder(c.encoder))
    GTEST_SKIP() << "no " << c.encoder << " encoder";
  testing::TempDir folder;
  const std::string input = folder.File(c.file);
  ASSERT_TRUE(testing::RunFfmpeg(std::string(c.arguments) + " " + input));
  struct Case {
    RunRange range;
    ChromaFormat chroma;
    int depth;
  };
  const Case cases[] = {
      {{0, kFrames - 1, 96, 64, 1}, ChromaFormat::k420, 8},     // smaller
      {{3, kFrames - 1, 352, 288, 1}, ChromaFormat::k422, 10},  // larger, from inside a GOP
      {{1, kFrames - 2, 104, 58, 1}, ChromaFormat::k444, 16},   // between blocks
      {{0, kFrames - 1, 98, 76, 3}, ChromaFormat::k420, 8},     // one frame in three
  };
  for (const Case& run : cases) {
    OutputShape shape;
    shape.route = OutputRoute::kPlanes;
    shape.chroma = run.chroma;
    shape.depth = run.depth;
    const Bytes expected = ConvertedDirectly(input, run.range, shape);
    ASSERT_EQ(expected.size(), RunFrameCount(run.range) * OutputFrameBytes(run.range, shape));
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(run.range.width) + "x" + std::to_string(run.range.height) +
                   " depth " + std::to_string(run.depth) + " from " +
                   std::to_string(run.range.start) + " on " + std::to_string(threads));
      const Bytes written = RunToFile(input, folder.File("out.yuv"), run.range, shape, threads);
      EXPECT_EQ(written.size(), expected.size());
      EXPECT_TRUE(written == expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PlanarRunTest,
    ::testing::Values(
        PlanarSource{"H264Mp4", "h264.mp4",
                     "-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 12 -c:v libx264 "
                     "-preset veryfast -g 5 -bf 2 -pix_fmt yuv420p",
                     "libx264"},
        PlanarSource{"H264Avi", "h264.avi",
                     "-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 12 -c:v libx264 "
                     "-preset veryfast -g 5 -bf 0 -pix_fmt yuv420p",
                     "libx264"},
        PlanarSource{"ProRes422Mov", "prores.mov",
                     "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 12 -c:v prores_ks "
                     "-profile:v 2 -pix_fmt yuv422p10le",
                     "prores_ks"},
        PlanarSource{"Y4m444", "444.y4m",
                     "-f lavfi -i testsrc2=size=176x98:rate=25 -frames:v 12 -pix_fmt yuv444p", ""}),
    [](const ::testing::TestParamInfo<PlanarSource>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace pelmora
