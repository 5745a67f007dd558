// A file opened again with the stream parameters an earlier opening read: the stream has
// the parameters a fresh opening reads, and its packets are the ones a fresh opening
// reads, in every container; parameters that do not fit the file are not taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "media/media_container.h"
#include "media/stream_parameters.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

struct ReopenCase {
  const char* name;
  const char* file;
  const char* arguments;  // ffmpeg arguments after the inputs, before the output name
  const char* encoder;
  bool withSound = false;  // a sound stream before the video stream
};

void PrintTo(const ReopenCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ReopenCase>& Cases() {
  static const std::vector<ReopenCase> cases = {
      {"H264Mp4", "h264.mp4", "-c:v libx264 -bf 2 -g 6", "libx264"},
      {"H264RawStream", "h264.h264", "-c:v libx264 -bf 2 -g 6", "libx264"},
      {"Vp9Webm", "vp9.webm", "-c:v libvpx-vp9 -g 6", "libvpx-vp9"},
      {"Mpeg4MkvWithSound", "mpeg4.mkv", "-c:v mpeg4 -bf 2 -g 6 -c:a pcm_s16le", "mpeg4", true},
      {"Mpeg2TsWithSound", "mpeg2.ts", "-c:v mpeg2video -bf 2 -g 6 -c:a mp2", "mpeg2video", true},
      // The streams of MPEG-PS come with their packets: read again at every opening.
      {"Mpeg2Ps", "mpeg2.mpg", "-c:v mpeg2video -bf 2 -g 6", "mpeg2video"},
      {"Y4m", "picture.y4m", "-pix_fmt yuv420p", "wrapped_avframe"},
  };
  return cases;
}

int VideoStreamOf(const AVFormatContext* input) {
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  }
  return -1;
}

// What the frame decoder takes from the stream's packets.
struct ReadPacket {
  std::int64_t position;
  int flags;
  std::vector<std::uint8_t> data;
  bool operator==(const ReadPacket& other) const {
    return position == other.position && flags == other.flags && data == other.data;
  }
};

std::vector<ReadPacket> PacketsOf(AVFormatContext* input, int streamIndex) {
  std::vector<ReadPacket> packets;
  PacketPtr packet(av_packet_alloc());
  while (av_read_frame(input, packet.get()) >= 0) {
    if (packet->stream_index == streamIndex) {
      packets.push_back({packet->pos, packet->flags,
                         std::vector<std::uint8_t>(packet->data, packet->data + packet->size)});
    }
    av_packet_unref(packet.get());
  }
  return packets;
}

std::vector<std::uint8_t> ExtradataOf(const AVCodecParameters* codec) {
  return std::vector<std::uint8_t>(codec->extradata, codec->extradata + codec->extradata_size);
}

class StreamParametersTest : public ::testing::TestWithParam<ReopenCase> {
 protected:
  // The case's file, or "" when this ffmpeg cannot make it.
  std::string Make(const ReopenCase& c) {
    if (!testing::FfmpegHasEncoder(c.encoder)) return "";
    const std::string path = folder_.File(c.file);
    const std::string sound = c.withSound ? "-f lavfi -i sine=duration=0.5 " : "";
    const std::string order = c.withSound ? " -map 0 -map 1 " : " ";
    const bool made = testing::RunFfmpeg(sound + "-f lavfi -i testsrc2=size=64x48:rate=25:d=0.48 " +
                                         c.arguments + order + path);
    return made ? path : "";
  }

  testing::TempDir folder_;
};

TEST_P(StreamParametersTest, ReopenedStreamIsTheFreshOpeningsStream) {
  const ReopenCase& c = GetParam();
  const std::string path = Make(c);
  if (path.empty()) GTEST_SKIP() << "no " << c.encoder << " encoder";
  const ProbedContainer probed = ProbeContainer(path);
  ASSERT_EQ(probed.kind, ProbedContainer::Kind::kMedia);
  const InputContextPtr fresh = OpenLocalMedia(path, probed.format);
  ASSERT_TRUE(fresh);
  const int video = VideoStreamOf(fresh.get());
  ASSERT_GE(video, c.withSound ? 1 : 0);
  const std::shared_ptr<const StreamParameters> known =
      CopyStreamParameters(fresh.get(), fresh->streams[video]);
  ASSERT_TRUE(known);

  const InputContextPtr reopened = ReopenLocalMedia(path, probed.format, *known, video);
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->nb_streams, fresh->nb_streams);
  const AVStream* expected = fresh->streams[video];
  const AVStream* got = reopened->streams[video];
  EXPECT_EQ(got->codecpar->codec_id, expected->codecpar->codec_id);
  EXPECT_EQ(got->codecpar->format, expected->codecpar->format);
  EXPECT_EQ(got->codecpar->profile, expected->codecpar->profile);
  EXPECT_EQ(got->codecpar->width, expected->codecpar->width);
  EXPECT_EQ(got->codecpar->height, expected->codecpar->height);
  EXPECT_EQ(ExtradataOf(got->codecpar), ExtradataOf(expected->codecpar));
  EXPECT_EQ(av_cmp_q(got->time_base, expected->time_base), 0);

  const std::vector<ReadPacket> packets = PacketsOf(fresh.get(), video);
  EXPECT_EQ(packets.size(), 12u);
  EXPECT_TRUE(PacketsOf(reopened.get(), video) == packets);
}

INSTANTIATE_TEST_SUITE_P(Containers, StreamParametersTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Parameters read from another file (another codec, another count of streams) are not
// taken: the file's own are read.
TEST(StreamParametersElsewhereTest, ParametersOfAnotherFileAreNotTaken) {
  testing::TempDir folder;
  const std::string mpeg4 = folder.File("mpeg4.mkv");
  const std::string mpeg2 = folder.File("mpeg2.mkv");
  const std::string withSound = folder.File("sound.mkv");
  const std::string input = "-f lavfi -i testsrc2=size=64x48:rate=25:d=0.24 ";
  ASSERT_TRUE(testing::RunFfmpeg(input + "-c:v mpeg4 " + mpeg4));
  ASSERT_TRUE(testing::RunFfmpeg(input + "-c:v mpeg2video " + mpeg2));
  ASSERT_TRUE(testing::RunFfmpeg("-f lavfi -i sine=duration=0.5 " + input +
                                 "-c:v mpeg4 -c:a pcm_s16le -map 1 -map 0 " + withSound));
  const ProbedContainer probed = ProbeContainer(mpeg4);
  ASSERT_EQ(probed.kind, ProbedContainer::Kind::kMedia);
  const InputContextPtr other = OpenLocalMedia(mpeg2, probed.format);
  ASSERT_TRUE(other);
  const std::shared_ptr<const StreamParameters> known =
      CopyStreamParameters(other.get(), other->streams[0]);
  ASSERT_TRUE(known);
  for (const std::string& path : {mpeg4, withSound}) {
    SCOPED_TRACE(path);
    const InputContextPtr reopened = ReopenLocalMedia(path, probed.format, *known, 0);
    ASSERT_TRUE(reopened);
    const AVCodecParameters* codec = reopened->streams[0]->codecpar;
    EXPECT_EQ(codec->codec_id, AV_CODEC_ID_MPEG4);
    EXPECT_EQ(codec->format, AV_PIX_FMT_YUV420P);  // read from the file's first picture
  }
}

}  // namespace
}  // namespace pelmora
