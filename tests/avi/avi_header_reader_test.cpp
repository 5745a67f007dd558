// The header-list reader: stored facts of every stream, and every size checked.
#include "avi/avi_header_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace {

using pelmora::AviHeaderList;
using pelmora::MakeFourCC;
using pelmora::ReadAviHeaderList;
using pelmora::avi_test::FindFourCC;
using pelmora::avi_test::Put32;
using pelmora::avi_test::ReadFileBytes;
using pelmora::avi_test::WriteFileBytes;
using namespace pelmora::testing;

// Each test starts from a small valid AVI written to disk and held in memory as bytes. Most tests
// damage one field or cut the bytes short, then ReadPatched writes them back and reports whether
// the reader accepts the file. Since a single thing differs from a file that reads well, a refusal
// can be put down to that change.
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
    bytes = ReadFileBytes(path);
    // A fatal failure here skips the test body, so the patches never index into an empty or tiny
    // buffer.
    ASSERT_GT(bytes.size(), 200u);
  }
  bool ReadPatched() {
    WriteFileBytes(path, bytes);
    AviHeaderList list;
    return ReadAviHeaderList(path, &list);
  }

  TempDir dir;
  // Built from `dir`, which must therefore stay declared before it.
  std::string path = dir.File("clip.avi");
  std::vector<char> bytes;
};

TEST_F(AviHeaderReaderTest, ReadsEveryStreamInOrder) {
  AviHeaderList list;
  ASSERT_TRUE(ReadAviHeaderList(path, &list));
  // The audio track was asked for before the video, so audio is stream 0 and video stream 1.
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
  // A RIFF list is "LIST", a 32-bit size, then its type, so the size sits 4 bytes before "hdrl".
  Put32(bytes, FindFourCC(bytes, "hdrl") - 4, 0x7FFFFFF0);
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, StreamHeaderBeyondItsList) {
  // Still inside the file, but past the end of its strl.
  Put32(bytes, FindFourCC(bytes, "strh") + 4, 200);
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, FormatBeyondItsList) {
  // Searching on from "vids" skips the audio stream's "strf". With this size, a 32-bit sum of
  // offset and size would wrap: 300 + 0xFFFFFFFF gives 299.
  Put32(bytes, FindFourCC(bytes, "strf", FindFourCC(bytes, "vids")) + 4, 0xFFFFFFFF);
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, FileCutInsideTheHeaderList) {
  // Keeps the type and handler, 4 bytes each, and drops the rest of the video stream's header.
  bytes.resize(FindFourCC(bytes, "vids") + 8);
  EXPECT_FALSE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, FileCutInsideTheMovieDataStillReads) {
  bytes.resize(FindFourCC(bytes, "movi") + 100);
  EXPECT_TRUE(ReadPatched());
}

TEST_F(AviHeaderReaderTest, NoHeaderListBeforeTheMovieData) {
  // Only the list's type changes; its size still leads to the chunk after it.
  std::memcpy(&bytes[FindFourCC(bytes, "hdrl")], "junk", 4);
  EXPECT_FALSE(ReadPatched());
}

}  // namespace
