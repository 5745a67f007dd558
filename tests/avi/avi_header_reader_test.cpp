// The header-list reader: stored facts of every stream, and every size checked.
#include "avi/avi_header_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/avi_fixtures.h"

namespace {

using pelmora::AviHeaderList;
using pelmora::MakeFourCC;
using pelmora::ReadAviHeaderList;
using namespace pelmora::testing;

std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Offset of the first occurrence of a four-character code.
std::size_t Find(const std::vector<char>& bytes, const char* code) {
  const auto at = std::search(bytes.begin(), bytes.end(), code, code + 4);
  return static_cast<std::size_t>(at - bytes.begin());
}

void Put32(std::vector<char>& bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(&bytes[offset], &value, 4);
}

class AviHeaderReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DibAviSpec spec;
    spec.width = 20;
    spec.height = 10;
    spec.frameCount = 3;
    spec.audio = AudioTrack::kBeforeVideo;
    spec.fccHandler = MakeFourCC('w', 'x', 'y', 'z');
    ASSERT_TRUE(WriteDibAvi(path, spec));
    bytes = ReadBytes(path);
    ASSERT_GT(bytes.size(), 200u);
  }
  bool ReadPatched() {
    WriteBytes(path, bytes);
    AviHeaderList list;
    return ReadAviHeaderList(path, &list);
  }

  TempDir dir;
  std::string path = dir.File("clip.avi");
  std::vector<char> bytes;
};

TEST_F(AviHeaderReaderTest, ReadsEveryStreamInOrder) {
  AviHeaderList list;
  ASSERT_TRUE(ReadAviHeaderList(path, &list));
  ASSERT_EQ(list.streams.size(), 2u);
  EXPECT_EQ(list.streams[0].info.fccType, MakeFourCC('a', 'u', 'd', 's'));
  EXPECT_EQ(list.streams[0].info.dwSampleSize, 2u);
  EXPECT_EQ(list.streams[0].format.size(), 16u);
  const pelmora::AviStreamHeader& video = list.streams[1];
  EXPECT_TRUE(video.hasInfo);
  EXPECT_EQ(video.info.fccType, pelmora::streamtypeVIDEO);
  EXPECT_EQ(video.info.fccHandler, MakeFourCC('w', 'x', 'y', 'z'));
  EXPECT_EQ(video.info.dwLength, 3u);
  EXPECT_EQ(video.format.size(), 40u);
}

TEST_F(AviHeaderReaderTest, MissingFile) {
  AviHeaderList list;
  EXPECT_FALSE(ReadAviHeaderList(dir.File("none.avi"), &list));
}

TEST_F(AviHeaderReaderTest, NotRiff) {
  bytes[0] = 'X';
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, RiffOfAnotherForm) {
  std::memcpy(&bytes[8], "WAVE", 4);
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, HeaderListBeyondTheFile) {
  Put32(bytes, Find(bytes, "hdrl") - 4, 0x7FFFFFF0);
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, StreamHeaderBeyondItsList) {
  // Still inside the file, but past the end of its strl.
  Put32(bytes, Find(bytes, "strh") + 4, 200);
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, FormatBeyondItsList) {
  const std::size_t videoFormat = Find(bytes, "vids");
  const auto strf = std::search(bytes.begin() + videoFormat, bytes.end(), "strf", "strf" + 4);
  Put32(bytes, static_cast<std::size_t>(strf - bytes.begin()) + 4, 0xFFFFFFFF);
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, FileCutInsideTheHeaderList) {
  bytes.resize(Find(bytes, "vids") + 8);
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, FileCutInsideTheMovieDataStillReads) {
  bytes.resize(Find(bytes, "movi") + 100);
  EXPECT_TRUE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, NoHeaderListBeforeTheMovieData) {
  std::memcpy(&bytes[Find(bytes, "hdrl")], "junk", 4);
  EXPECT_FALSE(ReadPatched());
}

}  // namespace
