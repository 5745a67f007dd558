// Damage that the decoder sees, in containers other than AVI: a picture the decoder
// conceals fails at its frame, and so does every frame decoded from it up to the next
// key picture, with one result at any --threads, on one core, on a few and on all, run
// after run, and the same for a seek straight to the frame. A raw HEVC stream cut inside
// its last picture, which its decoder leaves part decoded without a word on one thread or
// frame threads, fails at that picture's frame: the picture's rows do not all start
// inside the data left. Damage that the decoder does not see (an HEVC byte that decodes
// to other pictures without a word, in AVI) gives one output on any number of cores and at
// any --threads. Each case is a clip made by the ffmpeg command line with one byte of one
// picture's packet inverted, or cut short inside a packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"
#include "tests/support/convert_process.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

using avi_test::Outcome;
using avi_test::RunConvert;
using avi_test::RunOnCores;
using avi_test::RunOnOneCore;
using Bytes = std::vector<char>;

using testing::kQcifFrameBytes;

struct DamageCase {
  const char* name;
  const char* file;  // the healthy clip it damages
  // The frame whose packet is damaged; in a stream without timestamps, the packet's place
  // in the file.
  int frame;
  double at;  // where in that packet the damage lies, as a fraction
  bool cut;   // the file ends there; else that byte is inverted
  // The first frame that fails; -1: the file is read whole with exit 0, the same every
  // run, into other pictures than the healthy file's.
  int firstFailure;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// MPEG-4 Part 2 with two B-frames and a key picture every 12: frame 12 is a key picture
// shown after the B-frames 10 and 11 decoded from it, frame 15 a P-picture shown after
// the B-frames 13 and 14. The decoder conceals these bytes and says so in its log. The
// raw HEVC stream (a key picture every 12, rows in parallel) is cut inside its key
// picture of packet 24 and inside the picture after it, where a row starts past the cut:
// each fails at its frame. In the HEVC AVI this byte of the P-picture of chunk 13
// decodes without a word to pictures that, on FFmpeg's own choice of frame threads, came
// out differently on one core and on two.
const std::vector<DamageCase>& Cases() {
  static const std::vector<DamageCase> cases = {
      {"Mpeg4KeyPictureMp4", "mpeg4.mp4", 12, 0.7, false, 10},
      {"Mpeg4PPictureMp4", "mpeg4.mp4", 15, 0.3, false, 13},
      {"Mpeg4KeyPictureMkv", "mpeg4.mkv", 12, 0.3, false, 10},
      {"Mpeg4PPictureMkv", "mpeg4.mkv", 15, 0.3, false, 13},
      {"HevcCutInKeyPicture", "clip.hevc", 24, 0.5, true, 24},
      {"HevcCutInPicture", "clip.hevc", 25, 0.45, true, 25},
      {"HevcSilentFlipAvi", "hevc.avi", 13, 0.5, false, -1},
  };
  return cases;
}

class DamagedDecodingTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    const std::string clip =
        "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 40 -fflags +bitexact ";
    const std::string mpeg4 = "-c:v mpeg4 -q:v 4 -g 12 -bf 2 ";
    made_ = testing::RunFfmpeg(clip + mpeg4 + folder_->File("mpeg4.mp4")) &&
            testing::RunFfmpeg(clip + mpeg4 + folder_->File("mpeg4.mkv"));
    const std::string hevc =
        "-c:v libx265 -g 12 -x265-params log-level=none:pools=1:frame-threads=1 ";
    hevcMade_ = testing::FfmpegHasEncoder("libx265") &&
                testing::RunFfmpeg(clip + hevc + folder_->File("clip.hevc")) &&
                testing::RunFfmpeg(clip + hevc + "-tag:v HEVC " + folder_->File("hevc.avi"));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static Outcome Run(const std::string& arguments) {
    return RunConvert(arguments, folder_->File("stdout"), folder_->File("stderr"));
  }

  // Position and size of the packet of frame `frame` (the packet with the frame-th
  // smallest timestamp; without timestamps, the frame-th packet) in `path`.
  static void PacketOf(const std::string& path, int frame, std::size_t* position,
                       std::size_t* size) {
    const std::vector<testing::ProbedPacket> packets = testing::ProbeVideoPackets(path);
    std::vector<std::int64_t> times;
    for (const testing::ProbedPacket& packet : packets) times.push_back(packet.pts);
    std::sort(times.begin(), times.end());
    ASSERT_GT(times.size(), static_cast<std::size_t>(frame));
    const auto found =
        times[0] < 0 ? packets.begin() + frame
                     : std::find_if(packets.begin(), packets.end(),
                                    [&](const auto& packet) { return packet.pts == times[frame]; });
    *position = static_cast<std::size_t>(found->position);
    *size = static_cast<std::size_t>(found->size);
  }

  static testing::TempDir* folder_;
  static bool made_;
  static bool hevcMade_;
};

testing::TempDir* DamagedDecodingTest::folder_ = nullptr;
bool DamagedDecodingTest::made_ = false;
bool DamagedDecodingTest::hevcMade_ = false;

TEST_P(DamagedDecodingTest, OneResultFailingFromItsFrameToTheNextKeyPicture) {
  const DamageCase& c = GetParam();
  if (!made_) GTEST_SKIP() << "the ffmpeg command line made no clips";
  const bool hevc = std::string(c.file) == "clip.hevc" || std::string(c.file) == "hevc.avi";
  if (hevc && !hevcMade_) GTEST_SKIP() << "no libx265 encoder";
  const std::string healthyFile = folder_->File(c.file);
  std::size_t packet = 0;
  std::size_t packetSize = 0;
  PacketOf(healthyFile, c.frame, &packet, &packetSize);
  Bytes bytes = avi_test::ReadFileBytes(healthyFile);
  const std::size_t at = packet + static_cast<std::size_t>(c.at * static_cast<double>(packetSize));
  if (c.cut) {
    bytes.resize(at);
  } else {
    bytes[at] ^= '\xff';
  }
  const std::string extension = std::string(c.file).substr(std::string(c.file).find('.'));
  const std::string damaged = folder_->File(std::string(c.name) + extension);
  avi_test::WriteFileBytes(damaged, bytes);

  const Outcome healthy = Run("--quiet " + healthyFile + " -");
  ASSERT_EQ(healthy.status, 0) << healthy.err;
  const Outcome first = Run("--quiet " + damaged + " -");
  const auto expectResult = [&](const Outcome& run) {
    if (c.firstFailure >= 0) {
      // A read failure at the frame, the healthy frames before it written.
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_TRUE(avi_test::Contains(
          run.err, "Read " + damaged + " at " + std::to_string(c.firstFailure) + " frame error!"))
          << run.err;
      ASSERT_EQ(run.out.size(), static_cast<std::size_t>(c.firstFailure) * kQcifFrameBytes);
      EXPECT_TRUE(std::equal(run.out.begin(), run.out.end(), healthy.out.begin()));
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out.size(), healthy.out.size());
    }
    EXPECT_EQ(run.status, first.status);
    EXPECT_TRUE(run.out == first.out);
  };
  expectResult(first);
  if (c.firstFailure < 0) {
    EXPECT_FALSE(first.out == healthy.out) << "the damage changes nothing";
  }
  for (const int threads : {1, 2, 4}) {
    for (int repeat = 0; repeat < 2; ++repeat) {
      SCOPED_TRACE("--threads " + std::to_string(threads));
      const std::string arguments =
          "--quiet --threads " + std::to_string(threads) + " " + damaged + " -";
      expectResult(Run(arguments));
      expectResult(RunOnOneCore([&] { return Run(arguments); }));
    }
  }
  for (const int cores : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(cores) + " cores");
    expectResult(RunOnCores(cores, [&] { return Run("--quiet " + damaged + " -"); }));
  }
  // Reached by a seek: the failing frame fails, and the frame before it is the one the
  // whole run wrote last.
  const std::size_t written = first.out.size() / kQcifFrameBytes;
  ASSERT_GT(written, 0u);
  if (c.firstFailure >= 0) {
    const std::string at = std::to_string(c.firstFailure);
    const Outcome sought = Run("--quiet --start " + at + " --end " + at + " " + damaged + " -");
    EXPECT_EQ(sought.status, 1);
    EXPECT_TRUE(sought.out.empty());
  }
  const std::string last = std::to_string(written - 1);
  const Outcome previous = Run("--quiet --start " + last + " --end " + last + " " + damaged + " -");
  EXPECT_EQ(previous.status, 0) << previous.err;
  EXPECT_TRUE(previous.out.size() == kQcifFrameBytes &&
              std::equal(previous.out.begin(), previous.out.end(),
                         first.out.end() - static_cast<std::ptrdiff_t>(kQcifFrameBytes)));
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedDecodingTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelmora
