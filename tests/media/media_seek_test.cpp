// Files in containers other than AVI, made by the ffmpeg command line from an AVI whose
// frames show their numbers: every frame is the picture of its place in presentation
// order, and random access gives the same picture as a linear decode, for every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "avi/avifile.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

constexpr int kWidth = 128;
constexpr int kHeight = 96;
constexpr int kFrames = 48;

struct MediaCase {
  const char* name;
  const char* file;
  // ffmpeg arguments before the output name; {src} is the numbered AVI, {in} an earlier
  // case's file named by `from` (braces never occur in the temporary folder's name).
  const char* arguments;
  const char* encoder;  // needed encoder, "" for stream copies
  const char* from = "";
  int firstNumber = 0;   // -1: whatever frame 0 shows
  int frames = kFrames;  // -1: as many as ffprobe decodes from the first key packet on
};

// Test names and failure messages show the case's name.
void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.name; }

const char* const kX264 =
    "-c:v libx264 -preset veryfast -crf 12 -pix_fmt yuv420p -x264-params "
    "bframes=3:b-pyramid=normal:open-gop=1:keyint=12:min-keyint=12:scenecut=0";
const char* const kX265 =
    "-c:v libx265 -preset ultrafast -crf 12 -x265-params "
    "keyint=12:min-keyint=12:bframes=4:open-gop=1:scenecut=0:log-level=error";

std::string Fill(std::string text, const std::string& name, const std::string& value) {
  for (std::size_t at; (at = text.find(name)) != std::string::npos;)
    text.replace(at, name.size(), value);
  return text;
}

const std::vector<MediaCase>& Cases() {
  static const std::vector<MediaCase> cases = {
      {"H264BPyramidOpenGopMp4", "h264.mp4", "-i {src} $X264", "libx264"},
      {"H264Mkv", "h264.mkv", "-i {in} -c copy", "", "h264.mp4"},
      {"H264Mov", "h264.mov", "-i {in} -c copy", "", "h264.mp4"},
      {"H264Ts", "h264.ts", "-i {in} -c copy", "", "h264.mp4"},
      {"H264M2ts", "h264.m2ts", "-i {in} -c copy -f mpegts -mpegts_m2ts_mode 1", "", "h264.mp4"},
      {"H264Raw", "h264.h264", "-i {in} -c copy", "", "h264.mp4"},
      {"H264NoBFramesMp4", "nob.mp4", "-i {src} -c:v libx264 -preset veryfast -bf 0 -g 12",
       "libx264"},
      {"H264EditListMp4", "edit.mp4", "-ss 0.2 -i {in} -c copy", "", "h264.mp4", 5, kFrames - 5},
      // What the MP4 muxer writes with its options, whose time tables the sample-table
      // check must take as they are: signed display offsets, no sample tables in the
      // movie box, the movie box first, times off any one frame grid, one picture.
      {"H264NegativeOffsetsMp4", "negcts.mp4", "-i {in} -c copy -movflags negative_cts_offsets", "",
       "h264.mp4"},
      {"H264FragmentedMp4", "frag.mp4", "-i {in} -c copy -movflags frag_keyframe+empty_moov", "",
       "h264.mp4"},
      {"H264FaststartMov", "fast.mov", "-i {in} -c copy -movflags faststart", "", "h264.mp4"},
      {"H264VariableRateMp4", "vfr.mp4", "-i {in} -c copy", "", "vfr.mkv"},
      {"H264OneFrameMp4", "one.mp4", "-i {src} -frames:v 1 $X264", "libx264", "", 0, 1},
      {"H264OpenGopTs", "opengop.ts", "-i {src} $X264:repeat-headers=1", "libx264"},
      // The same cut at a transport packet a fifth into the file, inside a GOP: the
      // pictures before the first key frame, and its leading pictures, are no frames. Raw
      // streams are cut at the same byte.
      {"H264TsCutInsideGop", "cut.ts", "CUT", "", "opengop.ts", -1, -1},
      // Interlaced coding with frame/field decisions per macroblock pair (MBAFF).
      {"H264MbaffMkv", "mbaff.mkv", "-i {src} $X264:interlaced=1:tff=1", "libx264"},
      {"H264MbaffRaw", "mbaff.h264", "-i {in} -c copy", "", "mbaff.mkv"},
      // Raw streams cut inside a GOP: their order is the bitstream's, their first pictures
      // the decoder's.
      {"H264RawOpenGop", "opengop.h264", "-i {in} -c copy", "", "opengop.ts"},
      {"H264RawCutInsideGop", "cut.h264", "CUT", "", "opengop.h264", -1, -1},
      {"HevcRawOpenGop", "opengop.hevc", "-i {src} $X265:repeat-headers=1", "libx265"},
      {"HevcRawCutInsideGop", "cut.hevc", "CUT", "", "opengop.hevc", -1, -1},
      {"H264VariableRateMkv", "vfr.mkv",
       "-i {src} -vf \"setpts='if(lt(N,20),N,2*N-20)/25/TB'\" -fps_mode vfr $X264", "libx264"},
      {"HevcMp4", "hevc.mp4", "-i {src} $X265", "libx265"},
      {"HevcRaw", "hevc.hevc", "-i {in} -c copy", "", "hevc.mp4"},
      // Timestamps a remux made up in decode order: the picture order counts rank them.
      {"HevcMp4FromRaw", "fromraw.mp4", "-r 25 -i {in} -c copy -use_editlist 0", "", "hevc.hevc"},
      {"Hevc10BitMkv", "hevc10.mkv", "-i {src} $X265 -pix_fmt yuv420p10le", "libx265"},
      {"Vp9Webm", "vp9.webm",
       "-i {src} -c:v libvpx-vp9 -deadline good -cpu-used 8 -crf 20 -b:v 0 -g 12 "
       "-lag-in-frames 16 -auto-alt-ref 1",
       "libvpx-vp9"},
      {"Av1Mkv", "av1.mkv", "-i {src} -c:v libaom-av1 -cpu-used 8 -crf 20 -g 12", "libaom-av1"},
      {"Mpeg2Ts", "mpeg2.ts", "-i {src} -c:v mpeg2video -q:v 2 -bf 2 -g 12", "mpeg2video"},
      {"Mpeg2Ps", "mpeg2.mpg", "-i {src} -c:v mpeg2video -q:v 2 -bf 2 -g 12 -f vob", "mpeg2video"},
      // A little noise makes every picture span packs of short slices: a seek to the pack
      // where a key picture starts gives first the tail of the picture before, then the
      // key picture without its position or timestamp, as in most program streams.
      {"Mpeg2NoisyPs", "noisy.mpg",
       "-i {src} -vf noise=alls=6:allf=t -c:v mpeg2video -q:v 2 -bf 2 -g 12 -f mpeg", "mpeg2video"},
      {"Mpeg2NoisyTs", "noisy.ts", "-i {in} -c copy", "", "noisy.mpg"},
      {"Mpeg4Part2Mp4", "mpeg4.mp4", "-i {src} -c:v mpeg4 -q:v 2 -bf 2 -g 12", "mpeg4"},
      {"Mpeg4Part2Mkv", "mpeg4.mkv", "-i {in} -c copy", "", "mpeg4.mp4"},
      // Its user data names the encoder, whose IDCT a decoder takes only when it sees it.
      {"XvidGmcQpelMkv", "xvid.mkv", "-i {src} -c:v libxvid -bf 0 -g 12 -gmc 1 -flags +qpel",
       "libxvid"},
      {"ProResMov", "prores.mov", "-i {src} -c:v prores_ks -profile:v 2", "prores_ks"},
      {"Y4m", "clip.y4m", "-i {src} -pix_fmt yuv420p", ""},
      {"Y4m444", "clip444.y4m", "-i {src} -pix_fmt yuv444p", ""},
  };
  return cases;
}

// The bytes of a delivered PackedDib: header, colour table and rows.
std::vector<std::uint8_t> DibBytes(const BITMAPINFOHEADER* dib) {
  const std::size_t bytes = dib->biSize + 4u * dib->biClrUsed + dib->biSizeImage;
  const auto* first = reinterpret_cast<const std::uint8_t*>(dib);
  return std::vector<std::uint8_t>(first, first + bytes);
}

class MediaSeekTest : public ::testing::TestWithParam<MediaCase> {
 protected:
  static void SetUpTestSuite() {
    AVIFileInit();
    folder_ = new testing::TempDir();
    source_ = folder_->File("source.avi");
    ASSERT_TRUE(testing::WriteNumberedSourceAvi(source_, kWidth, kHeight, kFrames));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
    made_.clear();
    AVIFileExit();
  }

  // The case's file, made once (with the file it is made from).
  static std::string Make(const MediaCase& c) {
    const std::string path = folder_->File(c.file);
    if (made_.count(c.file) != 0) return made_[c.file] ? path : std::string();
    bool ok = *c.encoder == '\0' || testing::FfmpegHasEncoder(c.encoder);
    std::string input;
    if (ok && *c.from != '\0') {
      for (const MediaCase& other : Cases()) {
        if (std::strcmp(other.file, c.from) == 0) input = Make(other);
      }
      ok = !input.empty();
    }
    if (ok && std::strcmp(c.arguments, "CUT") == 0) {
      const std::vector<char> bytes = avi_test::ReadFileBytes(input);
      const std::size_t skip = bytes.size() / 188 / 5 * 188;
      avi_test::WriteFileBytes(
          path, std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end()));
    } else if (ok) {
      std::string arguments = Fill(c.arguments, "$X264", kX264);
      arguments = Fill(arguments, "$X265", kX265);
      arguments = Fill(arguments, "{src}", source_);
      arguments = Fill(arguments, "{in}", input);
      ok = testing::RunFfmpeg(arguments + " " + path);
    }
    made_[c.file] = ok;
    return ok ? path : std::string();
  }

  static testing::TempDir* folder_;
  static std::string source_;
  static std::map<std::string, bool> made_;
};

testing::TempDir* MediaSeekTest::folder_ = nullptr;
std::string MediaSeekTest::source_;
std::map<std::string, bool> MediaSeekTest::made_;

// The encoder a case needs, its own or that of the case its file is made from.
std::string EncoderFor(const MediaCase& c) {
  if (*c.encoder != '\0' || *c.from == '\0') return c.encoder;
  for (const MediaCase& other : Cases()) {
    if (std::strcmp(other.file, c.from) == 0) return EncoderFor(other);
  }
  return "";
}

TEST_P(MediaSeekTest, RandomAccessEqualsLinearDecode) {
  const MediaCase& c = GetParam();
  const std::string encoder = EncoderFor(c);
  if (!encoder.empty() && !testing::FfmpegHasEncoder(encoder)) {
    GTEST_SKIP() << "no " << encoder << " encoder";
  }
  const std::string path = Make(c);
  ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.file;

  int frames = c.frames;
  if (frames < 0) {
    // Pictures before the first key packet are no frames, whatever the decoder makes of
    // them: those it puts out from the packets from there on.
    std::stringstream packets(testing::RunFfprobe(
        "-select_streams v -show_entries packet=pos,flags -of csv=p=0 " + path));
    long long firstKey = -1;
    for (std::string line; firstKey < 0 && std::getline(packets, line);) {
      if (line.find(",K") != std::string::npos) firstKey = std::atoll(line.c_str());
    }
    std::stringstream pictures(
        testing::RunFfprobe("-select_streams v -show_entries frame=pkt_pos -of csv=p=0 " + path));
    frames = 0;
    for (std::string line; std::getline(pictures, line);) {
      if (!line.empty() && std::atoll(line.c_str()) >= firstKey) ++frames;
    }
    ASSERT_GT(frames, 0) << path;
  }
  std::vector<std::vector<std::uint8_t>> linear;
  {
    avi_test::OpenedVideo video(path);
    ASSERT_TRUE(video.ok());
    ASSERT_EQ(static_cast<int>(video.info.dwLength), frames);
    EXPECT_EQ(video.info.rcFrame.right, kWidth);
    EXPECT_EQ(video.info.rcFrame.bottom, kHeight);
    int firstNumber = c.firstNumber;
    std::int64_t seeksAtFrameZero = 0;
    for (int n = 0; n < frames; ++n) {
      const BITMAPINFOHEADER* frame = video.Frame(n);
      ASSERT_NE(frame, nullptr) << "frame " << n;
      if (firstNumber < 0) firstNumber = testing::ReadFrameNumber(frame);
      EXPECT_EQ(testing::ReadFrameNumber(frame), firstNumber + n) << "frame " << n;
      linear.push_back(DibBytes(frame));
      if (n == 0) seeksAtFrameZero = video.counters().seeks;
    }
    // Going forward from frame 0 decodes on; it never seeks.
    EXPECT_EQ(video.counters().seeks, seeksAtFrameZero);
    EXPECT_EQ(video.Frame(frames), nullptr);
  }

  std::vector<int> order(static_cast<std::size_t>(frames));
  for (int n = 0; n < frames; ++n) order[static_cast<std::size_t>(n)] = n;
  std::shuffle(order.begin(), order.end(), std::mt19937(12));
  avi_test::OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  int mismatches = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const int n = order[i];
    const BITMAPINFOHEADER* frame = video.Frame(n);
    if (frame == nullptr || DibBytes(frame) != linear[static_cast<std::size_t>(n)]) {
      ++mismatches;
      ADD_FAILURE() << "frame " << n << (frame == nullptr ? " not fetched" : " differs");
    }
    // Now and then the decoder lets go of its pictures, as during a run: the frame last
    // fetched stays as it was, and the next fetch starts on a new decoder.
    if (frame != nullptr && i % 5 == 4) {
      ReleaseFrameDecoderPictures(video.getFrame);
      EXPECT_EQ(DibBytes(frame), linear[static_cast<std::size_t>(n)]) << "frame " << n;
      EXPECT_EQ(video.Frame(n), frame) << "frame " << n;
    }
  }
  std::printf("seek test: %-14s frames %3d  mismatches %d  seeks %lld\n", c.file, frames,
              mismatches, static_cast<long long>(video.counters().seeks));
  EXPECT_EQ(mismatches, 0);
}

// The index is built once per open file, reporting its progress; a second opening of the
// same file while the first is open shares it.
TEST_F(MediaSeekTest, IndexingReportsProgressAndIsShared) {
  const std::string path = Make(Cases().front());
  ASSERT_FALSE(path.empty());
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  OpenOptions options;
  options.progress = [&](std::int64_t done, std::int64_t total) {
    calls.emplace_back(done, total);
  };
  {
    avi_test::OpenedVideo first(path, options);
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(calls.empty());
    EXPECT_GT(calls.back().second, 0);
    EXPECT_EQ(calls.back().first, calls.back().second);
    calls.clear();
    avi_test::OpenedVideo second(path, options);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(second.info.dwLength, first.info.dwLength);
  }
  avi_test::OpenedVideo again(path, options);
  EXPECT_FALSE(calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Containers, MediaSeekTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MediaCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelmora
