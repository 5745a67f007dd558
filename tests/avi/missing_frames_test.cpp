// Frames a file does not hold: chunks past the end of the data (an OpenDML file whose
// later part is cut off) and chunks that give no picture (garbage in place of a JPEG).
// Each is a read failure at its frame, in the command-line tool at every thread count:
// exit 1, the frames before it kept, the frame error on standard error. Only an empty
// chunk repeats the picture before it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"
#include "tests/support/frame_bytes.h"

namespace pelmora {
namespace {

using avi_test::FindFourCC;
using avi_test::ReadFileBytes;
using avi_test::WriteFileBytes;

using testing::kQcifFrameBytes;

struct Outcome {
  int status = -1;
  std::vector<char> out;  // the output file
  std::string err;
};

Outcome Convert(const testing::TempDir& dir, const std::string& arguments) {
  const std::string output = dir.File("out.yuv");
  const std::string errPath = dir.File("stderr");
  std::remove(output.c_str());
  const std::string command = std::string(PELMORA_CONVERT_PATH) + " --quiet " + arguments + " " +
                              output + " 2>" + errPath + " </dev/null >/dev/null";
  const int raw = std::system(command.c_str());
  Outcome outcome;
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  outcome.out = ReadFileBytes(output);
  const std::vector<char> err = ReadFileBytes(errPath);
  outcome.err.assign(err.begin(), err.end());
  return outcome;
}

std::string ReadError(const std::string& path, int n) {
  return "Read " + path + " at " + std::to_string(n) + " frame error!\n";
}

// The data of the video chunks of the movie list, in order: offset and size.
std::vector<std::pair<std::size_t, std::uint32_t>> VideoChunks(const std::vector<char>& bytes) {
  std::vector<std::pair<std::size_t, std::uint32_t>> chunks;
  const std::size_t movi = FindFourCC(bytes, "movi");
  std::uint32_t listSize;
  std::memcpy(&listSize, &bytes[movi - 4], 4);
  const std::size_t end = std::min(bytes.size(), movi + listSize);
  for (std::size_t at = movi + 4; at + 8 <= end;) {
    std::uint32_t size;
    std::memcpy(&size, &bytes[at + 4], 4);
    if (bytes[at + 2] == 'd') chunks.emplace_back(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return chunks;
}

// An OpenDML file of 10 frames in two standard indexes of 5, cut after the first: the
// header claims 12 frames, the super index lists 10 and the file holds 5.
TEST(MissingFramesTest, OpenDmlFileCutAfterItsFirstIndexFailsAtTheFirstMissingFrame) {
  testing::TempDir dir;
  const std::string whole = dir.File("whole.avi");
  testing::DibAviSpec spec;
  spec.width = 32;
  spec.height = 32;
  spec.frameCount = 10;
  spec.openDmlChunksPerIndex = 5;
  spec.writeIndex = false;
  spec.storedLength = 12;
  ASSERT_TRUE(testing::WriteDibAvi(whole, spec));
  std::vector<char> bytes = ReadFileBytes(whole);
  const std::size_t firstIndex = FindFourCC(bytes, "ix00");
  std::uint32_t indexSize;
  std::memcpy(&indexSize, &bytes[firstIndex + 4], 4);
  bytes.resize(firstIndex + 8 + indexSize);
  const std::string cut = dir.File("cut.avi");
  WriteFileBytes(cut, bytes);

  const std::string infoCommand =
      std::string(PELMORA_CONVERT_PATH) + " --info " + cut + " >" + dir.File("info") + " 2>&1";
  ASSERT_EQ(std::system(infoCommand.c_str()), 0);
  const std::vector<char> infoBytes = ReadFileBytes(dir.File("info"));
  EXPECT_NE(std::string(infoBytes.begin(), infoBytes.end()).find("Length:10\n"), std::string::npos);

  const Outcome five = Convert(dir, "--end 4 " + whole);
  ASSERT_EQ(five.status, 0) << five.err;
  ASSERT_EQ(five.out.size(), 5 * kQcifFrameBytes);
  for (const char* threads : {"1", "2", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const Outcome outcome = Convert(dir, std::string("--threads ") + threads + " " + cut);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(ReadError(cut, 5)), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.out == five.out);
    const Outcome past = Convert(dir, std::string("--threads ") + threads + " --start 7 " + cut);
    EXPECT_EQ(past.status, 1);
    EXPECT_NE(past.err.find(ReadError(cut, 7)), std::string::npos) << past.err;
    EXPECT_TRUE(past.out.empty());
  }
  // The whole file is read whole.
  const Outcome all = Convert(dir, "--end 9 " + whole);
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out.size(), 10 * kQcifFrameBytes);
}

// An MJPEG file with garbage in place of some pictures.
class GarbageChunksTest : public ::testing::Test {
 protected:
  void Write(const std::vector<int>& garbage) {
    testing::EncodedAviSpec spec;
    spec.width = 64;
    spec.height = 48;
    spec.frameCount = 30;
    ASSERT_TRUE(testing::WriteEncodedAvi(path, spec));
    std::vector<char> bytes = ReadFileBytes(path);
    const auto chunks = VideoChunks(bytes);
    ASSERT_EQ(chunks.size(), 30u);
    std::mt19937 random(9);
    for (const int n : garbage) {
      const auto& [offset, size] = chunks[static_cast<std::size_t>(n)];
      for (std::uint32_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<char>(random());
    }
    WriteFileBytes(path, bytes);
  }

  testing::TempDir dir;
  std::string path = dir.File("garbage.avi");
};

TEST_F(GarbageChunksTest, AGarbageChunkIsAReadFailureNotTheFrameBefore) {
  Write({10, 11, 12});
  for (const char* threads : {"1", "2", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const Outcome outcome =
        Convert(dir, std::string("--threads ") + threads + " --start 10 --end 12 " + path);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(ReadError(path, 10)), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.out.empty());
    // The frames after the garbage are their own again.
    const Outcome after =
        Convert(dir, std::string("--threads ") + threads + " --start 13 --end 20 " + path);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out.size(), 8 * kQcifFrameBytes);
  }
}

TEST_F(GarbageChunksTest, GarbageAtTheEndStopsThereAtEveryThreadCount) {
  Write({25, 26, 27, 28, 29});
  const Outcome single = Convert(dir, "--threads 1 " + path);
  EXPECT_EQ(single.status, 1);
  EXPECT_NE(single.err.find(ReadError(path, 25)), std::string::npos) << single.err;
  EXPECT_EQ(single.out.size(), 25 * kQcifFrameBytes);
  for (const char* threads : {"2", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const Outcome outcome = Convert(dir, std::string("--threads ") + threads + " " + path);
    EXPECT_EQ(outcome.status, single.status);
    EXPECT_EQ(outcome.err, single.err);
    EXPECT_TRUE(outcome.out == single.out);
  }
}

// Chunk 10's id made one the demuxer does not take for a chunk (its last two characters
// 0xFF), the index left whole: reading passes over the chunk, which must be a read failure
// at its frame, not a copy of the picture before. With B-frames, whose pictures come out
// one late, the run may stop a frame earlier; the frames before the stop are those of the
// undamaged file. A run from a key frame after the chunk gives the undamaged frames.
struct PassedOverCase {
  const char* name;
  testing::VideoCodec codec;
  int bFrames;
  int kept;   // frames written before the stop; -1: 10 or fewer
  int after;  // a start past the chunk that gives the undamaged frames; -1: none checked
};
void PrintTo(const PassedOverCase& c, std::ostream* out) { *out << c.name; }

class PassedOverChunkTest : public ::testing::TestWithParam<PassedOverCase> {};

TEST_P(PassedOverChunkTest, IsAReadFailureAtEveryThreadCount) {
  const PassedOverCase& c = GetParam();
  testing::TempDir dir;
  const std::string good = dir.File("good.avi");
  testing::EncodedAviSpec spec;
  spec.codec = c.codec;
  spec.width = 64;
  spec.height = 48;
  spec.frameCount = 20;
  spec.gopSize = 6;
  spec.bFrames = c.bFrames;
  ASSERT_TRUE(testing::WriteEncodedAvi(good, spec));
  std::vector<char> bytes = ReadFileBytes(good);
  const auto chunks = VideoChunks(bytes);
  ASSERT_EQ(chunks.size(), 20u);
  bytes[chunks[10].first - 6] = bytes[chunks[10].first - 5] = static_cast<char>(0xFF);
  const std::string damaged = dir.File("damaged.avi");
  WriteFileBytes(damaged, bytes);
  const Outcome whole = Convert(dir, "--threads 1 " + good);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string from = " --start " + std::to_string(c.after) + " ";
  const Outcome later = c.after >= 0 ? Convert(dir, "--threads 1" + from + good) : Outcome{};
  for (const char* threads : {"1", "2", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const Outcome run = Convert(dir, std::string("--threads ") + threads + " " + damaged);
    EXPECT_EQ(run.status, 1);
    const int kept = static_cast<int>(run.out.size() / kQcifFrameBytes);
    if (c.kept >= 0) EXPECT_EQ(kept, c.kept);
    EXPECT_LE(kept, 10);
    EXPECT_NE(run.err.find(ReadError(damaged, kept)), std::string::npos) << run.err;
    ASSERT_LE(run.out.size(), whole.out.size());
    EXPECT_TRUE(std::equal(run.out.begin(), run.out.end(), whole.out.begin()));
    if (c.after < 0) continue;
    const Outcome after = Convert(dir, std::string("--threads ") + threads + from + damaged);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(after.out == later.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PassedOverChunkTest,
    ::testing::Values(PassedOverCase{"Mjpeg", testing::VideoCodec::kMjpeg, 0, 10, 11},
                      PassedOverCase{"Mpeg4", testing::VideoCodec::kMpeg4, 0, 10, 12},
                      PassedOverCase{"Mpeg4BFrames", testing::VideoCodec::kMpeg4, 2, -1, -1}),
    [](const ::testing::TestParamInfo<PassedOverCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace pelmora
