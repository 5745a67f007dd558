// What the decoder guesses about the encoder, read once from the top of a file made by the
// ffmpeg command line: the IDCT a stream names (by its user data or its codec tag), packed
// pictures, and no guessing left to the decoders of an MPEG-4 stream.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "media/decoder_setup.h"
#include "media/media_container.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

struct GuessCase {
  const char* name;
  const char* file;
  const char* arguments;  // ffmpeg arguments before the output name
  const char* encoder;
  int workarounds;
  int idct;
  bool frameThreads;
};

void PrintTo(const GuessCase& c, std::ostream* os) { *os << c.name; }

class EncoderGuessesTest : public ::testing::TestWithParam<GuessCase> {};

TEST_P(EncoderGuessesTest, ReadFromTheTopOfTheFile) {
  const GuessCase& c = GetParam();
  if (!testing::FfmpegHasEncoder(c.encoder)) GTEST_SKIP() << "no " << c.encoder << " encoder";
  testing::TempDir folder;
  const std::string path = folder.File(c.file);
  ASSERT_TRUE(
      testing::RunFfmpeg(std::string("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 30 ") +
                         c.arguments + " " + path));
  const bool avi = path.size() > 4 && path.compare(path.size() - 4, 4, ".avi") == 0;
  EncoderGuesses guesses;
  if (avi) {
    InputContextPtr input = OpenLocalAvi(path);
    ASSERT_TRUE(input);
    guesses = GuessAviEncoder(input->streams[0]->codecpar, path, false, 0);
  } else {
    const ProbedContainer probed = ProbeContainer(path);
    InputContextPtr input = OpenLocalMedia(path, probed.format);
    ASSERT_TRUE(input);
    guesses = GuessEncoder(input->streams[0]->codecpar, [&] {
      return ReopenedStream{OpenLocalMedia(path, probed.format), 0};
    });
    // Opening it again gives the same guesses.
    const EncoderGuesses again = GuessEncoder(input->streams[0]->codecpar, [&] {
      return ReopenedStream{OpenLocalMedia(path, probed.format), 0};
    });
    EXPECT_EQ(again.workarounds, guesses.workarounds);
  }
  EXPECT_EQ(guesses.workarounds, c.workarounds);
  EXPECT_EQ(guesses.idct, c.idct);
  EXPECT_EQ(DecodesOnFrameThreads(AV_CODEC_ID_MPEG4, guesses), c.frameThreads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderGuessesTest,
    ::testing::Values(GuessCase{"OwnEncoderMp4", "lavc.mp4", "-c:v mpeg4 -bf 2 -g 12", "mpeg4", 0,
                                FF_IDCT_AUTO, true},
                      // No user data: the codec tag names the encoder, taken for an early build of
                      // it with its bugs.
                      GuessCase{"TaggedWithoutUserDataAvi", "tagged.avi",
                                "-c:v mpeg4 -bf 2 -g 12 -flags +bitexact -tag:v XVID", "mpeg4",
                                FF_BUG_QPEL_CHROMA | FF_BUG_EDGE | FF_BUG_DC_CLIP, FF_IDCT_XVID,
                                true},
                      GuessCase{"XvidQpelMkv", "xvid.mkv", "-c:v libxvid -bf 2 -g 12 -flags +qpel",
                                "libxvid", 0, FF_IDCT_XVID, true},
                      // B-frames in AVI are packed two pictures to a chunk.
                      GuessCase{"XvidPackedAvi", "packed.avi", "-c:v libxvid -bf 2 -g 12",
                                "libxvid", 0, FF_IDCT_XVID, false},
                      // Not MPEG-4: the decoder's own guessing, the file never read.
                      GuessCase{"OtherCodec", "h264.mkv", "-c:v libx264 -g 12", "libx264",
                                FF_BUG_AUTODETECT, FF_IDCT_AUTO, true}),
    [](const ::testing::TestParamInfo<GuessCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
