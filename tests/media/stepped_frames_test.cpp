// The packets an index is built from when Y4M and headerless YUV pictures are put by their
// step rather than read: the same places, sizes, timestamps, flags and ending as the
// demuxer gives when it reads every picture, for healthy files and for files whose step
// breaks somewhere (a cut picture, a frame header with parameters, a damaged marker).
#include "media/stepped_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "media/media_container.h"
#include "media/raw_video_input.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

constexpr int kFrames = 8;

using Bytes = std::vector<char>;

struct StepCase {
  const char* name;
  bool y4m;  // else headerless YUV
  std::function<void(Bytes&)> change;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// Where the marker of Y4M frame `frame` starts.
std::size_t MarkerOf(const Bytes& bytes, int frame) {
  const std::string marker = "FRAME";
  auto at = bytes.begin();
  for (int i = 0; i <= frame; ++i) {
    at = std::search(i == 0 ? at : at + 1, bytes.end(), marker.begin(), marker.end());
  }
  return static_cast<std::size_t>(at - bytes.begin());
}

struct Read {
  int result;
  std::int64_t position;
  int size;
  std::int64_t pts;
  std::int64_t dts;
  std::int64_t duration;
  int flags;
  bool operator==(const Read&) const = default;
};

void PrintTo(const Read& r, std::ostream* os) {
  *os << "{" << r.result << " at " << r.position << " size " << r.size << " pts " << r.pts
      << " dts " << r.dts << " duration " << r.duration << " flags " << r.flags << "}";
}

// Every read of the file until the first that fails, by the demuxer alone or by steps.
std::vector<Read> Reads(const std::string& path, const AVInputFormat* format, bool stepped) {
  std::vector<Read> reads;
  const InputContextPtr input = OpenLocalMedia(path, format, nullptr);
  if (!input) return reads;
  SteppedFrames frames(path, format);
  PacketPtr packet(av_packet_alloc());
  for (int i = 0; i < 4 * kFrames; ++i) {
    const int result =
        stepped ? frames.Read(input.get(), packet.get()) : av_read_frame(input.get(), packet.get());
    if (result < 0) {
      reads.push_back({result, -1, 0, 0, 0, 0, 0});
      break;
    }
    reads.push_back({result, packet->pos, packet->size, packet->pts, packet->dts, packet->duration,
                     packet->flags});
    av_packet_unref(packet.get());
  }
  return reads;
}

class SteppedFramesTest : public ::testing::TestWithParam<StepCase> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    // 4:4:4 at an odd size, so that no plane's size is a round number.
    made_ = testing::RunFfmpeg(
                "-f lavfi -i testsrc2=size=40x24:rate=25 -vf scale=37:21 -frames:v " +
                std::to_string(kFrames) + " -pix_fmt yuv444p " + folder_->File("clip.y4m")) &&
            testing::RunFfmpeg("-i " + folder_->File("clip.y4m") + " -f rawvideo " +
                               folder_->File("clip.yuv"));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static testing::TempDir* folder_;
  static bool made_;
};

testing::TempDir* SteppedFramesTest::folder_ = nullptr;
bool SteppedFramesTest::made_ = false;

TEST_P(SteppedFramesTest, GivesWhatTheDemuxerReads) {
  ASSERT_TRUE(made_);
  const StepCase& c = GetParam();
  const std::string healthy = folder_->File(c.y4m ? "clip.y4m" : "clip.yuv");
  const std::string path = folder_->File(std::string(c.name) + (c.y4m ? ".y4m" : ".yuv"));
  Bytes bytes = avi_test::ReadFileBytes(healthy);
  ASSERT_FALSE(bytes.empty());
  c.change(bytes);
  avi_test::WriteFileBytes(path, bytes);
  if (!c.y4m) DeclareRawVideo(path, {"37x21", "yuv444p", "25/1"});
  const AVInputFormat* format = av_find_input_format(c.y4m ? "yuv4mpegpipe" : "rawvideo");
  ASSERT_NE(format, nullptr);
  const std::vector<Read> read = Reads(path, format, false);
  ASSERT_GE(read.size(), 2u);
  EXPECT_EQ(Reads(path, format, true), read);
}

const StepCase kCases[] = {
    {"Y4mWhole", true, [](Bytes&) {}},
    {"Y4mLastPictureCut", true, [](Bytes& bytes) { bytes.pop_back(); }},
    {"Y4mCutInLastFrameHeader", true,
     [](Bytes& bytes) { bytes.resize(MarkerOf(bytes, kFrames - 1) + 3); }},
    {"Y4mFrameHeaderWithParameters", true,
     [](Bytes& bytes) {
       const std::string parameters = " Ip";
       bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(MarkerOf(bytes, 3) + 5),
                    parameters.begin(), parameters.end());
     }},
    {"Y4mMarkerDamaged", true, [](Bytes& bytes) { bytes[MarkerOf(bytes, 4) + 2] = 'X'; }},
    {"Y4mBytesAfterTheLastPicture", true, [](Bytes& bytes) { bytes.push_back('\n'); }},
    {"RawWhole", false, [](Bytes&) {}},
    {"RawLastPictureCut", false, [](Bytes& bytes) { bytes.resize(bytes.size() - 100); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SteppedFramesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelmora
