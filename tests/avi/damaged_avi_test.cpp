// Damaged and hostile source files. Each one gives a message of the AVI source and never a
// crash or a hang: a file that can't be read as AVI gives "Could not open %s.", a frame
// that the file does not hold whole gives the frame error, and the frames that are whole
// keep showing their own pictures, before and after a bad one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "avi/avi_source.h"
#include "engine/frame_converter.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace {

using pelmora::AviSource;
using pelmora::avi_test::FindFourCC;
using pelmora::avi_test::Put32;
using pelmora::avi_test::ReadFileBytes;
using pelmora::avi_test::ReportCapture;
using pelmora::avi_test::WriteFileBytes;
using namespace pelmora::testing;

constexpr int kFrames = 6;

DibAviSpec GoodSpec() {
  DibAviSpec spec;
  spec.frameCount = kFrames;
  return spec;
}

// Offsets in the good clip's bytes.
std::size_t VideoFormat(const std::vector<char>& bytes) { return FindFourCC(bytes, "strf") + 8; }
std::size_t VideoStreamHeader(const std::vector<char>& bytes) {
  return FindFourCC(bytes, "strh") + 8;
}
std::size_t IndexEntry(const std::vector<char>& bytes, int frame) {
  return FindFourCC(bytes, "idx1") + 8 + 16 * static_cast<std::size_t>(frame);
}

// Every chunk of a RIFF file as [begin, end) of its header and data, lists included.
void CollectChunks(const std::vector<char>& bytes, std::size_t begin, std::size_t end,
                   std::vector<std::pair<std::size_t, std::size_t>>* chunks) {
  for (std::size_t at = begin; at + 8 <= end;) {
    std::uint32_t size;
    std::memcpy(&size, &bytes[at + 4], 4);
    const std::size_t next = at + 8 + size + (size & 1);
    chunks->push_back({at, std::min(next, end)});
    const bool list =
        std::memcmp(&bytes[at], "LIST", 4) == 0 || std::memcmp(&bytes[at], "RIFF", 4) == 0;
    if (list) CollectChunks(bytes, at + 12, std::min(next, end), chunks);
    at = next;
  }
}

constexpr const char* kCouldNotOpen = "Could not open %s.";
constexpr const char* kNoGetFrame = "Could not open getframe from %s, compressor = DIB .";

// What a damaged file must give: this open message (%s the path), or, when it opens,
// these frames as the frame error and every other frame below `length` as its own picture.
struct Expectation {
  const char* openMessage = nullptr;
  std::uint32_t length = kFrames;
  std::vector<int> badFrames;
};

struct DamageCase {
  const char* name;
  // Writes the damaged file at `path`, starting from the good clip's bytes.
  std::function<void(const std::string& path, std::vector<char> bytes)> make;
  Expectation expect;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

void Write(const std::string& path, const std::vector<char>& bytes) { WriteFileBytes(path, bytes); }

const DamageCase kDamageCases[] = {
    {"EmptyFile",
     [](const std::string& path, std::vector<char>) { Write(path, {}); },
     {kCouldNotOpen, kFrames, {}}},
    {"RandomBytes",
     [](const std::string& path, std::vector<char>) {
       std::mt19937 random(6);
       std::vector<char> noise(4096);
       for (char& byte : noise) byte = static_cast<char>(random());
       Write(path, noise);
     },
     {kCouldNotOpen, kFrames, {}}},
    {"RiffHeaderOnly",
     [](const std::string& path, std::vector<char> bytes) {
       bytes.resize(12);
       Write(path, bytes);
     },
     {kCouldNotOpen, kFrames, {}}},
    {"Directory",
     [](const std::string& path, std::vector<char>) { std::filesystem::create_directory(path); },
     {kCouldNotOpen, kFrames, {}}},
    // Opening a FIFO must not wait for a writer.
    {"Fifo",
     [](const std::string& path, std::vector<char>) { mkfifo(path.c_str(), 0600); },
     {kCouldNotOpen, kFrames, {}}},
    {"HeaderListLongerThanTheFile",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, FindFourCC(bytes, "hdrl") - 4, 0x7FFFFFF0);
       Write(path, bytes);
     },
     {kCouldNotOpen, kFrames, {}}},
    {"RiffLongerThanTheFile",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, 4, 0xFFFFFFF0);
       Write(path, bytes);
     },
     {}},
    {"MovieListLongerThanTheFile",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, FindFourCC(bytes, "movi") - 4, 0x7FFFFFF0);
       Write(path, bytes);
     },
     {}},
    {"WidthNear2To31",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, VideoFormat(bytes) + 4, 0x7FFFFFFF);
       Write(path, bytes);
     },
     {"Frame size 2147483647x16 of %s is too large (at most 67108864 pixels).", kFrames, {}}},
    {"HeightNear2To31",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, VideoFormat(bytes) + 8, 0x7FFFFFFF);
       Write(path, bytes);
     },
     {"Frame size 16x2147483647 of %s is too large (at most 67108864 pixels).", kFrames, {}}},
    {"HeightMinus2To31",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, VideoFormat(bytes) + 8, 0x80000000);
       Write(path, bytes);
     },
     {"Frame size 16x2147483647 of %s is too large (at most 67108864 pixels).", kFrames, {}}},
    // Frames over the pixel cap (8192 x 8192) are refused before anything is allocated;
    // frames at the cap open.
    {"FrameOverThePixelCap",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, VideoFormat(bytes) + 4, 16000);
       Put32(bytes, VideoFormat(bytes) + 8, 16000);
       Write(path, bytes);
     },
     {"Frame size 16000x16000 of %s is too large (at most 67108864 pixels).", kFrames, {}}},
    {"FrameOneRowOverThePixelCap",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, VideoFormat(bytes) + 4, 8192);
       Put32(bytes, VideoFormat(bytes) + 8, 8193);
       Write(path, bytes);
     },
     {"Frame size 8192x8193 of %s is too large (at most 67108864 pixels).", kFrames, {}}},
    {"FrameAtThePixelCap",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, VideoFormat(bytes) + 4, 8192);
       Put32(bytes, VideoFormat(bytes) + 8, 8192);
       Write(path, bytes);
     },
     {nullptr, kFrames, {0, 1, 2, 3, 4, 5}}},
    {"BitCountZero",
     [](const std::string& path, std::vector<char> bytes) {
       bytes[VideoFormat(bytes) + 14] = 0;
       Write(path, bytes);
     },
     {kNoGetFrame, kFrames, {}}},
    {"Palette2To31Entries",
     [](const std::string& path, std::vector<char>) {
       DibAviSpec spec = GoodSpec();
       spec.bitCount = 8;
       WriteDibAvi(path, spec);
       std::vector<char> bytes = ReadFileBytes(path);
       Put32(bytes, VideoFormat(bytes) + 32, 0x80000000);
       Write(path, bytes);
     },
     {nullptr, kFrames, {}}},
    // The chunks hold 16 x 16 pictures; the header claims more than they hold.
    {"PictureLargerThanItsChunks",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, VideoFormat(bytes) + 4, 32);
       Write(path, bytes);
     },
     {nullptr, kFrames, {0, 1, 2, 3, 4, 5}}},
    // The same with 8-bit rows, which the decoder copies only as far as the chunk goes:
    // the rest of the picture would be whatever its memory held.
    {"PalettePictureLargerThanItsChunks",
     [](const std::string& path, std::vector<char>) {
       DibAviSpec spec = GoodSpec();
       spec.bitCount = 8;
       WriteDibAvi(path, spec);
       std::vector<char> bytes = ReadFileBytes(path);
       Put32(bytes, VideoFormat(bytes) + 4, 32);
       Write(path, bytes);
     },
     {nullptr, kFrames, {0, 1, 2, 3, 4, 5}}},
    // The JPEG pictures are 32 x 32 whatever the 16 x 16 of the header says: each frame
    // comes at the size it decodes to.
    {"EncodedPictureOfAnotherSize",
     [](const std::string& path, std::vector<char>) {
       EncodedAviSpec spec;
       spec.width = 32;
       spec.height = 32;
       spec.frameCount = kFrames;
       WriteEncodedAvi(path, spec);
       std::vector<char> bytes = ReadFileBytes(path);
       Put32(bytes, VideoFormat(bytes) + 4, 16);
       Put32(bytes, VideoFormat(bytes) + 8, 16);
       Write(path, bytes);
     },
     {}},
    {"LengthFarLargerThanTheIndex",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, VideoStreamHeader(bytes) + 32, 1000000);
       Write(path, bytes);
     },
     {nullptr, 1000000, {6, 7, 500000, 999999}}},
    {"LengthSmallerThanTheIndex",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, VideoStreamHeader(bytes) + 32, 2);
       Write(path, bytes);
     },
     {nullptr, 2, {2, 5}}},
    // idx1 sends chunk 3 past the end, but the movie data holds it; every frame must still
    // be its own picture, with none shifted by the bad entry.
    {"IndexEntryPastTheEnd",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, IndexEntry(bytes, 3) + 8, 0x7FFFFF00);
       Write(path, bytes);
     },
     {}},
    // idx1 sends the first audio chunk past the end: reading in file order stops there,
    // and the video frames after it must still be their own, not the frame before.
    {"AudioIndexEntryPastTheEnd",
     [](const std::string& path, std::vector<char>) {
       DibAviSpec spec = GoodSpec();
       spec.audio = AudioTrack::kAfterVideo;
       WriteDibAvi(path, spec);
       std::vector<char> bytes = ReadFileBytes(path);
       // Entries alternate: video chunk 0, audio chunk 0, ...
       Put32(bytes, IndexEntry(bytes, 1) + 8, 0xFFFFFFFF);
       Write(path, bytes);
     },
     {}},
    // idx1's first entry points into a later chunk's data, which places every entry
    // wrongly: frames are found in the movie data, read in the file's own order, and every
    // frame is its own picture, with the entry's size kept or set to 0, and with the later
    // entries' sizes far beyond the file or beyond their chunks as well.
    {"FirstIndexEntryMovedAndEmpty",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, IndexEntry(bytes, 0) + 8, 768 + 960);
       Put32(bytes, IndexEntry(bytes, 0) + 12, 0);
       Write(path, bytes);
     },
     {}},
    {"FirstIndexEntryMoved",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, IndexEntry(bytes, 0) + 8, 768 + 960);
       Write(path, bytes);
     },
     {}},
    {"FirstIndexEntryMovedAndSizesPastTheFile",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, IndexEntry(bytes, 0) + 8, 768 + 960);
       for (int frame = 2; frame < kFrames; ++frame) {
         Put32(bytes, IndexEntry(bytes, frame) + 12, 0x7FFFFFF0);
       }
       Write(path, bytes);
     },
     {}},
    {"FirstIndexEntryAtALaterChunkAndSizesPastTheirChunks",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, IndexEntry(bytes, 0) + 8, 4 + 3 * 776);
       for (int frame = 2; frame < kFrames; ++frame) {
         Put32(bytes, IndexEntry(bytes, frame) + 12, 1200);
       }
       Write(path, bytes);
     },
     {}},
    // The same with the first entry at chunk 3's header.
    {"FirstIndexEntryAtALaterChunkAndEmpty",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, IndexEntry(bytes, 0) + 8, 4 + 3 * 776);
       Put32(bytes, IndexEntry(bytes, 0) + 12, 0);
       Write(path, bytes);
     },
     {}},
    {"FirstIndexEntryAtALaterChunk",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, IndexEntry(bytes, 0) + 8, 4 + 3 * 776);
       Write(path, bytes);
     },
     {}},
    {"IndexEntryOfHugeSize",
     [](const std::string& path, std::vector<char> bytes) {
       Put32(bytes, IndexEntry(bytes, 2) + 12, 0xFFFFFFF0);
       Write(path, bytes);
     },
     {nullptr, kFrames, {}}},
    // An idx1 with no entries: the chunks are found in the movie data.
    {"EmptyIndex",
     [](const std::string& path, std::vector<char> bytes) {
       const std::size_t index = FindFourCC(bytes, "idx1");
       Put32(bytes, index + 4, 0);
       bytes.resize(index + 8);
       Put32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
       Write(path, bytes);
     },
     {}},
    {"NoIndexLengthLarger",
     [](const std::string& path, std::vector<char>) {
       DibAviSpec spec = GoodSpec();
       spec.writeIndex = false;
       spec.storedLength = 1000;
       WriteDibAvi(path, spec);
     },
     {nullptr, 1000, {6, 999}}},
    {"ChunkCutShort",
     [](const std::string& path, std::vector<char> bytes) {
       // The last chunk loses its second half, and idx1 with it.
       const std::size_t last = FindFourCC(bytes, "00db", FindFourCC(bytes, "movi"));
       std::size_t chunk = last;
       for (int frame = 1; frame < kFrames; ++frame) chunk = FindFourCC(bytes, "00db", chunk + 8);
       bytes.resize(chunk + 8 + 300);
       Write(path, bytes);
     },
     {nullptr, kFrames, {5}}},
};

class DamagedAviTest : public pelmora::avi_test::SourceTest<::testing::TestWithParam<DamageCase>> {
 protected:
  // Frame n shows as its own picture, or gives exactly the frame error.
  void ExpectFrame(int n, bool good) {
    SCOPED_TRACE("frame " + std::to_string(n));
    capture.reports.clear();
    const bool shown = pelmora::ShowFrame(source, n, capture.reporter);
    if (good) {
      ASSERT_TRUE(shown);
      EXPECT_EQ(ReadFrameNumber(source.currentFrame), n);
      EXPECT_TRUE(capture.reports.empty());
    } else {
      EXPECT_FALSE(shown);
      ASSERT_EQ(capture.reports.size(), 1u);
      EXPECT_EQ(capture.reports[0].text,
                "Read " + source.path + " at " + std::to_string(n) + " frame error!");
    }
  }
};

TEST_P(DamagedAviTest, GivesItsMessageAndKeepsTheGoodFrames) {
  const DamageCase& c = GetParam();
  const std::string good = dir.File("good.avi");
  ASSERT_TRUE(WriteDibAvi(good, GoodSpec()));
  const std::string path = dir.File("damaged.avi");
  c.make(path, ReadFileBytes(good));

  if (c.expect.openMessage != nullptr) {
    EXPECT_FALSE(Load(path));
    ASSERT_EQ(capture.reports.size(), 1u);
    char expected[pelmora::kMessageBufferBytes];
    std::snprintf(expected, sizeof expected, c.expect.openMessage, path.c_str());
    EXPECT_EQ(capture.reports[0].text, expected);
    EXPECT_EQ(capture.reports[0].title, "open AVI error");
    EXPECT_EQ(source.aviFile, nullptr);
    return;
  }
  ASSERT_TRUE(Load(path)) << (capture.reports.empty() ? "" : capture.reports[0].text);
  EXPECT_EQ(source.streamInfo.dwLength, c.expect.length);
  const auto bad = [&](int n) {
    return std::find(c.expect.badFrames.begin(), c.expect.badFrames.end(), n) !=
           c.expect.badFrames.end();
  };
  // Forward, backward, and each bad frame between two good ones.
  for (int n = 0; n < kFrames; ++n)
    ExpectFrame(n, !bad(n) && n < static_cast<int>(c.expect.length));
  for (int n = kFrames - 1; n >= 0; --n) {
    ExpectFrame(n, !bad(n) && n < static_cast<int>(c.expect.length));
  }
  for (const int n : c.expect.badFrames) {
    ExpectFrame(n, false);
    if (!bad(0)) ExpectFrame(0, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedAviTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           return std::string(info.param.name);
                         });

// The file cut at every byte of its header list and at every chunk boundary after it:
// a cut inside the header list can't be opened; a cut before the movie list begins leaves
// no stream to decode (the getframe message); after it, the frames whose chunks are whole
// show, and the others give the frame error.
TEST(DamagedAviCutTest, EveryCutOpensOrFailsCleanly) {
  TempDir dir;
  const std::string good = dir.File("good.avi");
  ASSERT_TRUE(WriteDibAvi(good, GoodSpec()));
  const std::vector<char> bytes = ReadFileBytes(good);
  const std::size_t headerEnd = FindFourCC(bytes, "movi") - 8;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  CollectChunks(bytes, 0, bytes.size(), &chunks);
  std::vector<std::size_t> frameEnds;  // where each video chunk's data ends
  for (const auto& [begin, end] : chunks) {
    if (std::memcmp(&bytes[begin], "00db", 4) == 0) frameEnds.push_back(end);
  }
  ASSERT_EQ(frameEnds.size(), static_cast<std::size_t>(kFrames));

  std::vector<std::size_t> cuts;
  for (std::size_t cut = 0; cut <= headerEnd; ++cut) cuts.push_back(cut);
  for (const auto& [begin, end] : chunks) {
    if (begin > headerEnd) cuts.insert(cuts.end(), {begin, begin + 4, begin + 8, end - 1});
  }

  ReportCapture capture;
  pelmora::FrameConverter converter;
  const std::string path = dir.File("cut.avi");
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
    WriteFileBytes(path, std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    AviSource source;
    pelmora::ResetSource(source);
    source.converter = &converter;
    source.path = path;
    capture.reports.clear();
    const bool opened = pelmora::OpenSource(source, capture.reporter);
    if (cut < headerEnd + 12) {
      EXPECT_FALSE(opened);
      ASSERT_EQ(capture.reports.size(), 1u);
      EXPECT_EQ(capture.reports[0].text,
                cut < headerEnd ? "Could not open " + path + "."
                                : "Could not open getframe from " + path + ", compressor = DIB .");
      continue;
    }
    if (!opened) {
      ADD_FAILURE() << capture.reports.at(0).text;
      continue;
    }
    source.isOpen = 1;
    for (int n = kFrames - 1; n >= 0; --n) {
      const bool whole = frameEnds[static_cast<std::size_t>(n)] <= cut;
      capture.reports.clear();
      const bool shown = pelmora::ShowFrame(source, n, capture.reporter);
      EXPECT_EQ(shown, whole) << "frame " << n;
      if (shown) {
        EXPECT_EQ(ReadFrameNumber(source.currentFrame), n);
      } else {
        ASSERT_EQ(capture.reports.size(), 1u);
        EXPECT_EQ(capture.reports[0].text,
                  "Read " + path + " at " + std::to_string(n) + " frame error!");
      }
    }
    pelmora::CloseSource(source);
  }
}

// Every pixel of the picture a source shows, top row first.
std::vector<Rgb> ShownPixels(const AviSource& source) {
  std::vector<Rgb> pixels;
  const pelmora::BITMAPINFOHEADER* dib = source.currentFrame;
  for (int y = 0; y < DibHeight(dib); ++y) {
    for (int x = 0; x < dib->biWidth; ++x) pixels.push_back(DibPixel(dib, x, y));
  }
  return pixels;
}

// An RLE8 key frame that ends its bitmap half way paints only half its picture. The rest
// is the same picture whether the frame is reached after the frames before it or first
// thing, however the run was shared out.
TEST(DamagedAviRleTest, PictureCutShortIsTheSameHoweverReached) {
  TempDir dir;
  DibAviSpec spec = GoodSpec();
  spec.bitCount = 8;
  spec.compression = BI_RLE8;
  const std::string path = dir.File("rle.avi");
  ASSERT_TRUE(WriteDibAvi(path, spec));
  std::vector<char> bytes = ReadFileBytes(path);
  constexpr int kCutFrame = 3;
  std::size_t chunk = FindFourCC(bytes, "00dc", FindFourCC(bytes, "movi"));
  for (int frame = 0; frame < kCutFrame; ++frame) chunk = FindFourCC(bytes, "00dc", chunk + 8);
  // An end of bitmap in place of the end of line of the middle stored row.
  int rows = 0;
  for (std::size_t at = chunk + 8;; at += 2) {
    if (bytes[at] != 0) continue;
    ASSERT_EQ(bytes[at + 1], 0);
    if (++rows == spec.height / 2) {
      bytes[at + 1] = 1;
      break;
    }
  }
  WriteFileBytes(path, bytes);

  ReportCapture capture;
  pelmora::FrameConverter converter;
  std::vector<std::vector<Rgb>> shown;
  for (const int from : {0, kCutFrame, kCutFrame - 1}) {
    SCOPED_TRACE("from frame " + std::to_string(from));
    AviSource source;
    pelmora::ResetSource(source);
    source.converter = &converter;
    source.path = path;
    ASSERT_TRUE(pelmora::OpenSource(source, capture.reporter));
    source.isOpen = 1;
    for (int n = from; n <= kCutFrame; ++n)
      ASSERT_TRUE(pelmora::ShowFrame(source, n, capture.reporter));
    shown.push_back(ShownPixels(source));
    pelmora::CloseSource(source);
  }
  EXPECT_TRUE(capture.reports.empty());
  EXPECT_EQ(shown[1], shown[0]);
  EXPECT_EQ(shown[2], shown[0]);
}

// An input the fuzzer found: a stream list whose strf holds no bytes, read while the
// header reader copied zero bytes from no buffer (undefined behaviour, seen under the
// sanitizers). It is a file that can't be opened.
TEST(DamagedAviFuzzTest, EmptyStreamFormat) {
  const unsigned char kInput[] = {
      0x52, 0x49, 0x46, 0x46, 0xa0, 0x01, 0x00, 0x00, 0x41, 0x56, 0x49, 0x20, 0x4c, 0x49, 0x53,
      0x54, 0xc0, 0x00, 0x00, 0x00, 0x68, 0x64, 0x72, 0x6c, 0x61, 0x76, 0x69, 0x68, 0x38, 0x00,
      0x00, 0x00, 0x40, 0x9c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
      0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x30, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4c, 0x49,
      0x53, 0x54, 0x74, 0x00, 0x00, 0x00, 0x73, 0x74, 0x72, 0x6c, 0x73, 0x74, 0x72, 0x68, 0x38,
      0x00, 0x00, 0x00, 0x76, 0x69, 0x64, 0x73, 0x44, 0x49, 0x42, 0x20, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0xff, 0xff,
      0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x73,
      0x74, 0x72, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
      0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x30, 0x64, 0x62, 0x00, 0x00,
      0x00, 0x31, 0x40, 0x00, 0x62, 0x00, 0x00, 0x00, 0x00, 0x7c, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00};
  TempDir dir;
  const std::string path = dir.File("empty-strf.avi");
  WriteFileBytes(path, std::vector<char>(std::begin(kInput), std::end(kInput)));
  ReportCapture capture;
  AviSource source;
  source.path = path;
  EXPECT_FALSE(pelmora::OpenSource(source, capture.reporter));
  ASSERT_EQ(capture.reports.size(), 1u);
  EXPECT_EQ(capture.reports[0].text, "Could not open " + path + ".");
}

// A file the user may not read. Tests run as root, whom file modes do not stop, so the
// open is tried in a child process that has given up root.
TEST(DamagedAviAccessTest, UnreadableFileCouldNotOpen) {
  TempDir dir;
  const std::string path = dir.File("locked.avi");
  ASSERT_TRUE(WriteDibAvi(path, GoodSpec()));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    int reports = 0;
    std::string text;
    AviSource source;
    source.path = path;
    const bool opened = pelmora::OpenSource(source, [&](const char* message, const char*) {
      ++reports;
      text = message;
      return 1;
    });
    _exit(!opened && reports == 1 && text == "Could not open " + path + "." ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
