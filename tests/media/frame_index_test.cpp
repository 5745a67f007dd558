// The frame index of AVI (ChunkIndex) and of the other containers (MediaIndex) on one
// stream in each: frame n's packet, key flag, position and size, and where runs start.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/chunk_index.h"
#include "media/chunk_numbers.h"
#include "media/media_container.h"
#include "media/media_index.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

constexpr int kFrames = 30;
constexpr int kGop = 5;

struct IndexCase {
  const char* name;
  const char* extension;
};
void PrintTo(const IndexCase& c, std::ostream* out) { *out << c.name; }

class FrameIndexTest : public ::testing::TestWithParam<IndexCase> {
 protected:
  void SetUp() override {
    if (!testing::FfmpegHasEncoder("mpeg4")) GTEST_SKIP() << "no mpeg4 encoder";
    const std::string source = folder.File("source.avi");
    const std::string avi = folder.File("stream.avi");
    ASSERT_TRUE(testing::WriteNumberedSourceAvi(source, 96, 64, kFrames));
    // No B-frames: decode order is display order, and frame n is the n-th packet.
    ASSERT_TRUE(testing::RunFfmpeg("-i " + source + " -c:v mpeg4 -bf 0 -g " + std::to_string(kGop) +
                                   " " + avi));
    path = avi;
    if (std::string(GetParam().extension) != "avi") {
      path = folder.File(std::string("stream.") + GetParam().extension);
      ASSERT_TRUE(testing::RunFfmpeg("-i " + avi + " -c copy " + path));
    }
    probed = testing::ProbeVideoPackets(path);
    ASSERT_EQ(probed.size(), static_cast<std::size_t>(kFrames));
  }

  // The file's index, kept alive with the input it was read from.
  const FrameIndex* Index() {
    if (std::string(GetParam().extension) == "avi") {
      input = OpenLocalAvi(path);
      if (!input) return nullptr;
      AVStream* stream = ChooseVideoStream(input.get(), 0);
      if (stream == nullptr) return nullptr;
      chunks = ChunkIndex(stream, ChunkZeroTimestamp(stream, 0), false);
      return &chunks;
    }
    const ProbedContainer probe = ProbeContainer(path);
    input = OpenLocalMedia(path, probe.format);
    if (!input) return nullptr;
    IndexOutcome outcome = BuildMediaIndexes(input.get(), path, probe.format, {});
    if (outcome.byStream.empty()) return nullptr;
    media = outcome.byStream.begin()->second;
    return &media;
  }

  testing::TempDir folder;
  std::string path;
  std::vector<testing::ProbedPacket> probed;
  InputContextPtr input;
  ChunkIndex chunks;
  MediaIndex media;
};

TEST_P(FrameIndexTest, ListsEachFrameAndWhereItsRunStarts) {
  const FrameIndex* index = Index();
  ASSERT_NE(index, nullptr);
  for (int n = 0; n < kFrames; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const FrameEntry entry = index->Entry(n);
    EXPECT_EQ(entry.packet, n);
    EXPECT_EQ(entry.key, n % kGop == 0);
    EXPECT_EQ(entry.size, probed[static_cast<std::size_t>(n)].size);
    EXPECT_GT(entry.position, 0);
    const std::int64_t start = n / kGop * kGop;
    EXPECT_EQ(index->StartFor(n), start);
    EXPECT_EQ(index->KeyBefore(start), start == 0 ? -1 : start - kGop);
  }
  // Frames outside the stream have no packet.
  EXPECT_EQ(index->Entry(-1).packet, -1);
  EXPECT_EQ(index->Entry(kFrames).packet, -1);
}

INSTANTIATE_TEST_SUITE_P(Containers, FrameIndexTest,
                         ::testing::Values(IndexCase{"Avi", "avi"}, IndexCase{"Mkv", "mkv"},
                                           IndexCase{"Mp4", "mp4"}),
                         [](const ::testing::TestParamInfo<IndexCase>& info) {
                           return info.param.name;
                         });

// An index that can't be trusted starts every run at the top.
TEST(ChunkIndexTest, BrokenIndexStartsAtTheTop) {
  testing::TempDir folder;
  const std::string path = folder.File("source.avi");
  ASSERT_TRUE(testing::WriteNumberedSourceAvi(path, 16, 16, 4));
  InputContextPtr input = OpenLocalAvi(path);
  ASSERT_TRUE(input);
  AVStream* stream = ChooseVideoStream(input.get(), 0);
  ASSERT_NE(stream, nullptr);
  const ChunkIndex trusted(stream, ChunkZeroTimestamp(stream, 0), false);
  const ChunkIndex broken(stream, ChunkZeroTimestamp(stream, 0), true);
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(trusted.StartFor(n), n);  // every raw chunk is a key frame
    EXPECT_EQ(broken.StartFor(n), 0);
  }
  EXPECT_EQ(trusted.KeyBefore(3), 2);
  EXPECT_EQ(broken.KeyBefore(3), 0);
}

}  // namespace
}  // namespace pelmora
