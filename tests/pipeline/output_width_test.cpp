// Output widths that are no multiple of the converter's 16-pixel blocks: the converter's
// planes have rows of the padded width, and every run writes rows of the output's width
// out of them, frame by frame and on the pipeline, in AVI and in the other containers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/conversion_run.h"
#include "avi/avi_source.h"
#include "avi/opened_source.h"
#include "engine/frame_converter.h"
#include "pipeline/parallel_run.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/capturing_presenter.h"
#include "tests/support/convert_process.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

using avi_test::Bytes;
using avi_test::CapturingPresenter;
using avi_test::PresenterScope;

constexpr int kFrames = 6;

// Each frame of `input` fetched and converted at width x height on a converter of its
// own, its planes' rows (padded to the converter's blocks) laid end to end unpadded.
Bytes ConvertedDirectly(const std::string& input, std::uint32_t width, std::uint32_t height) {
  FrameConverter converter;
  OpenedSource opened(input, 0, &converter);
  EXPECT_TRUE(opened.isOpen());
  Bytes bytes;
  if (!opened.isOpen()) return bytes;
  FrameConverter direct;
  for (int n = 0; n < kFrames; ++n) {
    const BITMAPINFOHEADER* dib = AVIStreamGetFrame(opened.source().getFrame, n);
    EXPECT_NE(dib, nullptr) << "frame " << n;
    if (dib == nullptr ||
        !direct.ConvertFrame(dib, static_cast<std::int32_t>(width),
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

Bytes RunAt(const std::string& input, const std::string& output, std::uint32_t width,
            std::uint32_t height, unsigned threads) {
  CapturingPresenter presenter;
  const PresenterScope reports(presenter);
  FrameConverter converter;
  OpenedSource opened(input, 0, &converter);
  EXPECT_TRUE(opened.isOpen());
  if (!opened.isOpen()) return {};
  std::FILE* file = std::fopen(output.c_str(), "wb");
  RunRange range;
  range.end = kFrames - 1;
  range.width = width;
  range.height = height;
  MessageReporter reporter;
  const RunResult result =
      RunParallelConversion(opened.source(), file, output, range, threads, reporter);
  EXPECT_EQ(result, RunResult::Complete);
  if (file != nullptr) std::fclose(file);
  return avi_test::ReadFile(output);
}

// Widths between blocks and of whole blocks, in an AVI (MPEG-4 with B-frames, decoded once
// on the pipeline) and in a Y4M (read by the workers), on one thread and on four.
TEST(OutputWidthTest, RowsOfTheOutputWidthFromThePaddedPlanes) {
  testing::TempDir folder;
  const std::string source = folder.File("source.y4m");
  ASSERT_TRUE(testing::RunFfmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -frames:v " +
                                 std::to_string(kFrames) + " -pix_fmt yuv420p " + source));
  const std::string avi = folder.File("source.avi");
  ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " -c:v mpeg4 -g 3 -bf 1 " + avi));
  struct Size {
    std::uint32_t width, height;
  };
  for (const Size size : {Size{98, 76}, Size{104, 48}, Size{120, 90}, Size{176, 144}}) {
    for (const std::string& input : {avi, source}) {
      const Bytes expected = ConvertedDirectly(input, size.width, size.height);
      ASSERT_EQ(expected.size(), kFrames * size.width * size.height * 3 / 2);
      for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(input + " at " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " on " + std::to_string(threads));
        const Bytes written =
            RunAt(input, folder.File("out.yuv"), size.width, size.height, threads);
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected);
      }
    }
  }
}

}  // namespace
}  // namespace pelmora
