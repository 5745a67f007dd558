// A stream of 100,000 frames: its last frame is fetched and previewed directly, reading
// only the chunks around it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "avi/avi_source.h"
#include "engine/frame_converter.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace {

using pelmora::avi_test::ReportCapture;
using namespace pelmora::testing;

TEST(LongStreamTest, LastOfAHundredThousandFramesIsFetchedAndPreviewed) {
  TempDir dir;
  const std::string path = dir.File("long.avi");
  ASSERT_TRUE(WriteDibAvi(path, LongStreamSpec()));

  pelmora::AVIFileInit();
  ReportCapture capture;
  pelmora::FrameConverter converter;
  pelmora::AviSource source;
  pelmora::ResetSource(source);
  source.converter = &converter;
  source.path = path;
  ASSERT_TRUE(pelmora::OpenSource(source, capture.reporter));
  source.isOpen = 1;
  EXPECT_EQ(source.streamInfo.dwLength, static_cast<std::uint32_t>(kLongStreamFrames));

  for (const int n : {kLongStreamFrames - 1, 0, 54321, kLongStreamFrames - 2}) {
    SCOPED_TRACE("frame " + std::to_string(n));
    ASSERT_TRUE(pelmora::ShowFrame(source, n, capture.reporter));
    EXPECT_EQ(StoredFrameNumber(source.currentFrame), n);
    EXPECT_EQ(converter.width, 16);
  }
  // Every chunk is a key frame: each jump reads one chunk, not the way to it.
  EXPECT_LE(pelmora::GetFrameDecoderCounters(source.getFrame).packetsRead, 8);
  EXPECT_FALSE(pelmora::ShowFrame(source, kLongStreamFrames, capture.reporter));
  EXPECT_EQ(capture.reports.size(), 1u);
  pelmora::CloseSource(source);
  pelmora::AVIFileExit();
}

}  // namespace
