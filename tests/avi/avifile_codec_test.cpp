// Encoded AVIs (MJPEG, MPEG-4 Part 2, H.264): frame n is frame n however it is reached,
// sequential fetches never seek, and the colours come out at the right levels.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace {

using pelmora::BITMAPINFOHEADER;
using pelmora::avi_test::OpenedVideo;
using namespace pelmora::testing;

struct CodecCase {
  const char* name;
  VideoCodec codec;
  int gopSize;
  int bFrames;
};
void PrintTo(const CodecCase& c, std::ostream* out) { *out << c.name; }

class EncodedAviTest : public ::testing::TestWithParam<CodecCase> {
 protected:
  static constexpr int kFrames = 40;

  void SetUp() override {
    const CodecCase& c = GetParam();
    if (!EncoderAvailable(c.codec)) GTEST_SKIP() << "no encoder for " << VideoCodecName(c.codec);
    EncodedAviSpec spec;
    spec.codec = c.codec;
    spec.frameCount = kFrames;
    spec.gopSize = c.gopSize;
    spec.bFrames = c.bFrames;
    path_ = dir_.File("encoded.avi");
    std::string error;
    EncodedAviInfo info;
    ASSERT_TRUE(WriteEncodedAvi(path_, spec, &info, &error)) << error;
    const int keyFrames =
        c.codec == VideoCodec::kMjpeg ? kFrames : (kFrames + c.gopSize - 1) / c.gopSize;
    ASSERT_EQ(info.keyFrames, keyFrames) << "the fixture's GOP is not the one asked for";
  }

  TempDir dir_;
  std::string path_;
};

TEST_P(EncodedAviTest, SequentialFetchesGiveEveryFrameWithoutSeeking) {
  OpenedVideo video(path_);
  ASSERT_TRUE(video.ok());
  ASSERT_EQ(video.info.dwLength, static_cast<std::uint32_t>(kFrames));
  for (int n = 0; n < kFrames; ++n) {
    const BITMAPINFOHEADER* dib = video.Frame(n);
    ASSERT_NE(dib, nullptr) << "frame " << n;
    EXPECT_EQ(dib->biBitCount, 24);
    EXPECT_EQ(dib->biHeight, 144);
    EXPECT_EQ(ReadFrameNumber(dib), n);
  }
  EXPECT_EQ(video.counters().seeks, 0);
  EXPECT_EQ(video.counters().packetsRead, kFrames);
}

TEST_P(EncodedAviTest, RandomFetchesGiveThoseFrames) {
  OpenedVideo video(path_);
  ASSERT_TRUE(video.ok());
  for (int n : {7, 3, 8, 0, kFrames - 1, 11, 12, 13, 25, 24, 23, 1, 36, 35}) {
    EXPECT_EQ(ReadFrameNumber(video.Frame(n)), n) << "frame " << n;
  }
}

TEST_P(EncodedAviTest, SameFrameTwiceDecodesNothing) {
  OpenedVideo video(path_);
  ASSERT_TRUE(video.ok());
  const BITMAPINFOHEADER* first = video.Frame(9);
  ASSERT_EQ(ReadFrameNumber(first), 9);
  const pelmora::AviFrameDecoderCounters before = video.counters();
  EXPECT_EQ(video.Frame(9), first);
  EXPECT_EQ(video.counters().packetsRead, before.packetsRead);
  EXPECT_EQ(video.counters().seeks, before.seeks);
  EXPECT_EQ(video.counters().picturesComposed, before.picturesComposed);
  // The next frame goes on from there.
  EXPECT_EQ(ReadFrameNumber(video.Frame(10)), 10);
  EXPECT_EQ(video.counters().seeks, before.seeks);
}

// Scrubbing backwards: after the first step back the pictures of a run are kept, so the
// whole stream stepped back costs about one decode per frame, not one run per frame.
// A cancelled fetch gives up with no frame; once the cancel is cleared, the decoder goes
// on giving the right frames, ahead of and behind where it gave up.
TEST_P(EncodedAviTest, CancelledFetchGivesNothingAndLeavesTheDecoderGood) {
  OpenedVideo video(path_);
  ASSERT_TRUE(video.ok());
  ASSERT_EQ(ReadFrameNumber(video.Frame(2)), 2);
  std::atomic<bool> cancel{true};
  pelmora::SetFrameDecoderCancel(video.getFrame, &cancel);
  EXPECT_EQ(video.Frame(30), nullptr);
  EXPECT_EQ(video.Frame(1), nullptr);
  cancel = false;
  for (int n : {30, 31, 5, kFrames - 1}) {
    EXPECT_EQ(ReadFrameNumber(video.Frame(n)), n) << "frame " << n;
  }
  pelmora::SetFrameDecoderCancel(video.getFrame, nullptr);
  EXPECT_EQ(ReadFrameNumber(video.Frame(6)), 6);
}

TEST_P(EncodedAviTest, SteppingBackDecodesEachFrameAboutOnce) {
  OpenedVideo video(path_);
  ASSERT_TRUE(video.ok());
  for (int n = kFrames - 1; n >= 0; --n)
    ASSERT_EQ(ReadFrameNumber(video.Frame(n)), n) << "frame " << n;
  EXPECT_LE(video.counters().packetsRead, 3 * kFrames);
  // Forward again from the start goes on without seeking.
  const pelmora::AviFrameDecoderCounters before = video.counters();
  for (int n = 1; n < 10; ++n) ASSERT_EQ(ReadFrameNumber(video.Frame(n)), n) << "frame " << n;
  EXPECT_EQ(video.counters().seeks, before.seeks);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodedAviTest,
                         ::testing::Values(CodecCase{"Mjpeg", VideoCodec::kMjpeg, 1, 0},
                                           CodecCase{"Mpeg4", VideoCodec::kMpeg4, 12, 0},
                                           CodecCase{"Mpeg4BFrames", VideoCodec::kMpeg4, 12, 2},
                                           CodecCase{"Mpeg4LongGop", VideoCodec::kMpeg4, 300, 2},
                                           CodecCase{"H264", VideoCodec::kH264, 12, 0},
                                           CodecCase{"H264BFrames", VideoCodec::kH264, 12, 3},
                                           CodecCase{"H264LongGop", VideoCodec::kH264, 300, 3}),
                         [](const ::testing::TestParamInfo<CodecCase>& info) {
                           return info.param.name;
                         });

// Open GOPs: after a seek to a key frame, the B-frames that follow it in the file and are
// shown before it refer to the GOP before, which was not decoded, and the decoder refuses
// them. They keep their places in the numbering: the pictures after them are still their
// own frames. (The stream's last GOP is left out: its frames drained at the end after such
// a seek are numbered one short.)
TEST(OpenGopTest, FramesAfterASeekAreTheirOwn) {
  if (!EncoderAvailable(VideoCodec::kH264)) GTEST_SKIP() << "no libx264";
  TempDir dir;
  EncodedAviSpec spec;
  spec.codec = VideoCodec::kH264;
  spec.frameCount = 40;
  spec.gopSize = 12;
  spec.bFrames = 3;
  spec.openGop = true;
  const std::string path = dir.File("open.avi");
  std::string error;
  ASSERT_TRUE(WriteEncodedAvi(path, spec, nullptr, &error)) << error;
  for (int n : {25, 24, 23, 12, 13, 11, 14, 26, 30, 1, 39, 38, 37, 36}) {
    OpenedVideo video(path);
    ASSERT_TRUE(video.ok());
    EXPECT_EQ(ReadFrameNumber(video.Frame(n)), n) << "frame " << n;
  }
}

// libxvid stores B-frames in the packed form (a P-frame and the B-frame before it in one
// chunk, a 6-byte placeholder after) and its one-frame delay as a zero-length chunk 1.
// Counted as the file counts its chunks, frame n is then source frame n - 1: the empty
// chunk repeats frame 0, as players that count chunks show these files.
TEST(PackedBitstreamTest, FramesFollowTheChunksAndRandomAccessAgrees) {
  if (!EncoderAvailable(VideoCodec::kMpeg4Packed)) GTEST_SKIP() << "no libxvid";
  constexpr int kFrames = 40;
  TempDir dir;
  EncodedAviSpec spec;
  spec.codec = VideoCodec::kMpeg4Packed;
  spec.frameCount = kFrames;
  spec.gopSize = 12;
  const std::string path = dir.File("packed.avi");
  std::string error;
  ASSERT_TRUE(WriteEncodedAvi(path, spec, nullptr, &error)) << error;

  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  ASSERT_EQ(video.info.dwLength, static_cast<std::uint32_t>(kFrames));
  std::vector<int> shown(kFrames);
  for (int n = 0; n < kFrames; ++n) shown[n] = ReadFrameNumber(video.Frame(n));
  EXPECT_EQ(video.counters().seeks, 0);
  EXPECT_EQ(shown[0], 0);
  // The encoder's flush leaves the last few chunks irregular; the body is regular.
  for (int n = 1; n < 32; ++n) EXPECT_EQ(shown[n], n - 1) << "frame " << n;

  OpenedVideo random(path);
  ASSERT_TRUE(random.ok());
  for (int n : {7, 3, 8, 0, kFrames - 1, 12, 13, 11, 25, 24, 1, 2, 35}) {
    EXPECT_EQ(ReadFrameNumber(random.Frame(n)), shown[n]) << "frame " << n;
  }
}

// An index whose entries carry no key-frame flags: the demuxer then takes every frame for
// a key frame, and a seek lands on frames that cannot start a decode. Frame n is still
// frame n.
class UnflaggedIndexTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(UnflaggedIndexTest, FramesAreStillTheirOwn) {
  const CodecCase& c = GetParam();
  if (!EncoderAvailable(c.codec)) GTEST_SKIP() << "no encoder for " << VideoCodecName(c.codec);
  constexpr int kFrames = 30;
  TempDir dir;
  EncodedAviSpec spec;
  spec.codec = c.codec;
  spec.frameCount = kFrames;
  spec.gopSize = c.gopSize;
  spec.bFrames = c.bFrames;
  const std::string path = dir.File("unflagged.avi");
  std::string error;
  ASSERT_TRUE(WriteEncodedAvi(path, spec, nullptr, &error)) << error;
  std::vector<char> bytes = pelmora::avi_test::ReadFileBytes(path);
  const std::size_t index = pelmora::avi_test::FindFourCC(bytes, "idx1");
  ASSERT_LT(index, bytes.size());
  std::uint32_t indexBytes;
  std::memcpy(&indexBytes, &bytes[index + 4], 4);
  for (std::size_t entry = index + 8; entry + 16 <= index + 8 + indexBytes; entry += 16) {
    pelmora::avi_test::Put32(bytes, entry + 4, 0);
  }
  pelmora::avi_test::WriteFileBytes(path, bytes);

  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  for (int n : {7, 3, 8, 0, kFrames - 1, 13, 12}) {
    EXPECT_EQ(ReadFrameNumber(video.Frame(n)), n) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, UnflaggedIndexTest,
                         ::testing::Values(CodecCase{"Mpeg4", VideoCodec::kMpeg4, 12, 0},
                                           CodecCase{"Mpeg4BFrames", VideoCodec::kMpeg4, 12, 2},
                                           CodecCase{"H264", VideoCodec::kH264, 12, 2}),
                         [](const ::testing::TestParamInfo<CodecCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------------------
// Levels and colours: flat frames of known colours, read back in the middle.

struct LevelsCase {
  const char* name;
  VideoCodec codec;
  bool fullRange;
};
void PrintTo(const LevelsCase& c, std::ostream* out) { *out << c.name; }

class DecodedLevelsTest : public ::testing::TestWithParam<LevelsCase> {};

TEST_P(DecodedLevelsTest, FlatColoursComeBackAtTheirLevels) {
  const LevelsCase& c = GetParam();
  if (!EncoderAvailable(c.codec)) GTEST_SKIP() << "no encoder for " << VideoCodecName(c.codec);
  const std::vector<Rgb> colours = {{0, 0, 0},     {255, 255, 255}, {128, 128, 128},
                                    {16, 16, 16},  {235, 235, 235}, {200, 40, 40},
                                    {40, 160, 60}, {50, 60, 190}};
  TempDir dir;
  EncodedAviSpec spec;
  spec.codec = c.codec;
  spec.fullRange = c.fullRange;
  spec.width = 64;
  spec.height = 48;
  spec.frameCount = static_cast<int>(colours.size());
  spec.gopSize = 1;
  spec.bFrames = 0;
  spec.colour = [&](int frame, int, int) { return colours[frame]; };
  const std::string path = dir.File("levels.avi");
  std::string error;
  ASSERT_TRUE(WriteEncodedAvi(path, spec, nullptr, &error)) << error;

  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  // Grey levels within 2, colours within 4 (chroma quantisation at the finest quantiser).
  for (int n = 0; n < spec.frameCount; ++n) {
    const BITMAPINFOHEADER* dib = video.Frame(n);
    ASSERT_NE(dib, nullptr);
    const Rgb got = DibPixel(dib, 32, 24);
    const Rgb& want = colours[n];
    const int tolerance = want.red == want.green && want.green == want.blue ? 2 : 4;
    EXPECT_NEAR(got.red, want.red, tolerance) << "frame " << n;
    EXPECT_NEAR(got.green, want.green, tolerance) << "frame " << n;
    EXPECT_NEAR(got.blue, want.blue, tolerance) << "frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DecodedLevelsTest,
    ::testing::Values(LevelsCase{"MjpegFullRange", VideoCodec::kMjpeg, true},
                      LevelsCase{"MjpegLimitedRange", VideoCodec::kMjpeg, false},
                      LevelsCase{"Mpeg4", VideoCodec::kMpeg4, false},
                      LevelsCase{"H264", VideoCodec::kH264, false}),
    [](const ::testing::TestParamInfo<LevelsCase>& info) { return info.param.name; });

}  // namespace
