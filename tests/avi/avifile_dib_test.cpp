// Uncompressed and RLE8 DIB AVIs: the delivered PackedDib's format and every pixel,
// stream facts as stored, zero-length chunks, streams beside audio, files without index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace {

using pelmora::BITMAPINFOHEADER;
using pelmora::DibRowBytes;
using pelmora::MakeFourCC;
using pelmora::RGBQUAD;
using pelmora::avi_test::OpenedVideo;
using namespace pelmora::testing;

// Stored values that differ per pixel and per frame, in the depth's range.
std::uint32_t Stored(std::uint16_t bitCount, int paletteSize, int frame, int x, int y) {
  // For x 1, y 2 in frame 1 this gives 37 + 202 + 53 = 292. The sum depends on column, row and
  // frame, so swapped rows or a wrong frame change the values.
  const std::uint32_t mix = static_cast<std::uint32_t>(x * 37 + y * 101 + frame * 53);
  switch (bitCount) {
    case 8:
      // The value is a palette index and must stay inside the table: 292 becomes 4 with 16 entries
      // and 36 with 256.
      return mix % static_cast<std::uint32_t>(paletteSize);
    case 16:
      // Unsigned multiplication wraps, which is well defined, and spreads the small sums over all
      // the bits. The mask keeps the 15 bits of a 5-5-5 pixel and leaves the unused top bit clear.
      return (mix * 2654435761u >> 8) & 0x7FFF;
    case 24:
      return (mix * 2654435761u) & 0xFFFFFF;
    default:
      // The fourth byte is filled too, although it carries no colour in a 32-bit BI_RGB pixel.
      return mix * 2654435761u;
  }
}

// A palette of distinct colours.
std::vector<RGBQUAD> Palette(int entries) {
  std::vector<RGBQUAD> palette(entries);
  for (int i = 0; i < entries; ++i) {
    // RGBQUAD lists blue, green, red and a reserved byte, so entry 1 is blue 7, green 252, red 18.
    // The casts wrap at 256, and since 7 is odd the blue values alone stay distinct for up to 256
    // entries.
    palette[i] = {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(255 - i * 3),
                  static_cast<std::uint8_t>(i * 13 + 5), 0};
  }
  return palette;
}

// One stored format and the depth it must be delivered in. The 13 by 7 cases make rows that need
// padding to a multiple of four bytes: 39 bytes become 40 at 24 bits, and 26 become 28 at 16.
struct DepthCase {
  const char* name;
  std::uint16_t bitCount;
  // Order of the rows in the file only. The delivered picture is bottom-up in either case.
  bool topDown;
  int width;
  int height;
  int paletteEntries;  // 8 bits: entries written (0: the 256-entry grey ramp)
  std::uint32_t compression;
  // Kept apart from bitCount because it describes the result. RLE8 input comes out as plain 8-bit
  // BI_RGB, and no case is widened to 24 bits.
  int deliveredBitCount;
};
// gtest picks this overload for the parameter, so a failure shows the case's name instead of the
// bytes of the struct.
void PrintTo(const DepthCase& c, std::ostream* out) { *out << c.name; }

class DibAviDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DibAviDepthTest, DeliversTheDepthAndEveryPixel) {
  const DepthCase& c = GetParam();
  TempDir dir;
  DibAviSpec spec;
  spec.width = c.width;
  spec.height = c.height;
  spec.bitCount = c.bitCount;
  spec.topDown = c.topDown;
  spec.compression = c.compression;
  spec.frameCount = 3;
  if (c.paletteEntries != 0) spec.palette = Palette(c.paletteEntries);
  // Must match the table the file gets, since Stored uses it to keep the indices in range. An
  // empty spec.palette means the 256-entry ramp.
  const int paletteSize = c.paletteEntries != 0 ? c.paletteEntries : 256;
  // Serves twice: the writer calls it to fill the file, and the comparison below calls it again
  // for the expected value. It captures by reference, so c and paletteSize must outlive spec's use
  // of it.
  spec.pixel = [&](int frame, int x, int y) {
    return Stored(c.bitCount, paletteSize, frame, x, y);
  };
  const std::string path = dir.File("clip.avi");
  ASSERT_TRUE(WriteDibAvi(path, spec));

  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  // Begins in the middle and then steps back, so a decoder that only handed out frames in file
  // order would fail at once.
  for (int frame : {1, 0, 2}) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const BITMAPINFOHEADER* dib = video.Frame(frame);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dib->biSize, 40u);
    EXPECT_EQ(dib->biWidth, c.width);
    EXPECT_EQ(dib->biHeight, c.height);  // bottom-up whatever the file's order
    EXPECT_EQ(dib->biPlanes, 1);
    EXPECT_EQ(dib->biBitCount, c.deliveredBitCount);
    EXPECT_EQ(dib->biCompression, pelmora::BI_RGB);
    // The size counts the row padding. 13 by 7 at 24 bits is 40 * 7 = 280 bytes, not 39 * 7 = 273.
    EXPECT_EQ(dib->biSizeImage,
              static_cast<std::uint32_t>(DibRowBytes(c.width, c.deliveredBitCount) * c.height));
    if (c.deliveredBitCount == 8) {
      // The delivered table has 256 entries even where the file stores only 16.
      EXPECT_EQ(dib->biClrUsed, 256u);
      // In a packed DIB the colour table follows directly after the header.
      const auto* table = reinterpret_cast<const RGBQUAD*>(dib + 1);
      // Only the entries the file holds are compared. What fills the rest of a 16-entry table is
      // not checked.
      const std::vector<RGBQUAD> written = WrittenPalette(spec);
      for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(table[i].rgbBlue, written[i].rgbBlue) << "entry " << i;
        EXPECT_EQ(table[i].rgbGreen, written[i].rgbGreen) << "entry " << i;
        EXPECT_EQ(table[i].rgbRed, written[i].rgbRed) << "entry " << i;
      }
    }
    int wrong = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // Both sides are turned into colours before comparing, so the test does not depend on how
        // the bits of a pixel are stored.
        const Rgb expected = StoredValueColour(spec, spec.pixel(frame, x, y));
        const Rgb actual = DibPixel(dib, x, y);
        // The increment runs only for a mismatch, because && skips it otherwise. The first five
        // are described and the rest just counted, which keeps a wholly wrong picture from
        // flooding the log.
        if (!(expected == actual) && wrong++ < 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << ": expected " << int(expected.red) << ","
                        << int(expected.green) << "," << int(expected.blue) << " got "
                        << int(actual.red) << "," << int(actual.green) << "," << int(actual.blue);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Each depth appears bottom-up, top-down and with odd dimensions. The 16-entry tables and the RLE8
// streams add the cases where the stored bytes differ from the delivered ones.
INSTANTIATE_TEST_SUITE_P(
    Depths, DibAviDepthTest,
    ::testing::Values(DepthCase{"Pal8BottomUp", 8, false, 16, 8, 0, pelmora::BI_RGB, 8},
                      DepthCase{"Pal8TopDown", 8, true, 16, 8, 0, pelmora::BI_RGB, 8},
                      DepthCase{"Pal8Odd", 8, false, 13, 7, 0, pelmora::BI_RGB, 8},
                      DepthCase{"Pal8Table16", 8, false, 16, 8, 16, pelmora::BI_RGB, 8},
                      DepthCase{"Pal8Table16TopDown", 8, true, 13, 7, 16, pelmora::BI_RGB, 8},
                      DepthCase{"Rle8", 8, false, 16, 8, 16, BI_RLE8, 8},
                      DepthCase{"Rle8Odd", 8, false, 13, 7, 0, BI_RLE8, 8},
                      DepthCase{"Rgb555BottomUp", 16, false, 16, 8, 0, pelmora::BI_RGB, 16},
                      DepthCase{"Rgb555TopDown", 16, true, 16, 8, 0, pelmora::BI_RGB, 16},
                      DepthCase{"Rgb555Odd", 16, false, 13, 7, 0, pelmora::BI_RGB, 16},
                      DepthCase{"Bgr24BottomUp", 24, false, 16, 8, 0, pelmora::BI_RGB, 24},
                      DepthCase{"Bgr24TopDown", 24, true, 16, 8, 0, pelmora::BI_RGB, 24},
                      DepthCase{"Bgr24Odd", 24, false, 13, 7, 0, pelmora::BI_RGB, 24},
                      DepthCase{"Bgr24OddTopDown", 24, true, 13, 7, 0, pelmora::BI_RGB, 24},
                      DepthCase{"Bgrx32BottomUp", 32, false, 16, 8, 0, pelmora::BI_RGB, 32},
                      DepthCase{"Bgrx32TopDown", 32, true, 16, 8, 0, pelmora::BI_RGB, 32},
                      DepthCase{"Bgrx32Odd", 32, false, 13, 7, 0, pelmora::BI_RGB, 32}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------

struct FactsCase {
  const char* name;
  // Frames per second are rate divided by scale: 30000 / 1001 is about 29.97. The Pal case stores
  // 2500 / 100, which would come back as 25 / 1 if the fraction were reduced on the way.
  std::uint32_t scale;
  std::uint32_t rate;
  // Expected back unchanged, including 0, so a missing handler must not be replaced by one derived
  // from the format.
  std::uint32_t handler;
};
void PrintTo(const FactsCase& c, std::ostream* out) { *out << c.name; }

class StreamFactsTest : public ::testing::TestWithParam<FactsCase> {};

TEST_P(StreamFactsTest, AreTheStoredValues) {
  const FactsCase& c = GetParam();
  TempDir dir;
  DibAviSpec spec;
  spec.width = 20;
  spec.height = 10;
  spec.frameCount = 4;
  // One less than the four frames written, which separates the header's length from the number of
  // chunks in the file.
  spec.storedLength = 3;
  // Reported as stored, but it does not shift the numbering: with start 2 and length 3, frame 2 is
  // delivered and frame 3 is not. Numbers counted from the start would have run from 2 to 4.
  spec.start = 2;
  spec.scale = c.scale;
  spec.rate = c.rate;
  spec.fccHandler = c.handler;
  spec.streamName = "numbered frames";
  const std::string path = dir.File("facts.avi");
  ASSERT_TRUE(WriteDibAvi(path, spec));

  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  const pelmora::AVISTREAMINFOA& info = video.info;
  EXPECT_EQ(info.fccType, pelmora::streamtypeVIDEO);
  EXPECT_EQ(info.fccHandler, c.handler);
  EXPECT_EQ(info.dwFlags, 0u);
  EXPECT_EQ(info.dwScale, c.scale);
  EXPECT_EQ(info.dwRate, c.rate);
  EXPECT_EQ(info.dwStart, 2u);
  EXPECT_EQ(info.dwLength, 3u);
  // 20 pixels of 3 bytes make 60, already a multiple of four, so ten rows take 600 bytes.
  EXPECT_EQ(info.dwSuggestedBufferSize, static_cast<std::uint32_t>(DibRowBytes(20, 24) * 10));
  // All bits set is -1, the AVI convention for the default quality.
  EXPECT_EQ(info.dwQuality, 0xFFFFFFFFu);
  // Zero is the AVI value for samples of varying size, where each chunk holds one frame.
  EXPECT_EQ(info.dwSampleSize, 0u);
  EXPECT_EQ(info.rcFrame.left, 0);
  EXPECT_EQ(info.rcFrame.top, 0);
  EXPECT_EQ(info.rcFrame.right, 20);
  EXPECT_EQ(info.rcFrame.bottom, 10);
  EXPECT_STREQ(info.szName, "numbered frames");
  // dwLength bounds the frames, whatever the file holds beyond it.
  EXPECT_NE(video.Frame(2), nullptr);
  // The fourth frame is in the file, yet the stored length of 3 makes number 2 the last valid one.
  EXPECT_EQ(video.Frame(3), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, StreamFactsTest,
    ::testing::Values(FactsCase{"Ntsc", 1001, 30000, MakeFourCC('D', 'I', 'B', ' ')},
                      FactsCase{"Pal", 100, 2500, MakeFourCC('a', 'b', 'c', 'd')},
                      FactsCase{"NoHandler", 1, 25, 0}),
    [](const ::testing::TestParamInfo<FactsCase>& info) { return info.param.name; });

// The ways in which a file can fail to give a usable frame rectangle: stored as zeros, or cut off
// with the end of the header.
struct FrameRectCase {
  const char* name;
  bool topDown;
  // 56 bytes hold the whole stream header. 48 end just before the rectangle, so there is nothing
  // to read and the size has to come from the format.
  std::uint32_t streamHeaderBytes;
};
void PrintTo(const FrameRectCase& c, std::ostream* out) { *out << c.name; }

class EmptyFrameRectTest : public ::testing::TestWithParam<FrameRectCase> {};

TEST_P(EmptyFrameRectTest, IsFilledFromTheFormat) {
  TempDir dir;
  DibAviSpec spec;
  spec.width = 13;
  spec.height = 7;
  spec.topDown = GetParam().topDown;
  // For the 56-byte headers this stores an empty rectangle, which must be treated like an absent
  // one.
  spec.zeroFrameRect = true;
  spec.streamHeaderBytes = GetParam().streamHeaderBytes;
  const std::string path = dir.File("rect.avi");
  ASSERT_TRUE(WriteDibAvi(path, spec));
  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  EXPECT_EQ(video.info.rcFrame.left, 0);
  EXPECT_EQ(video.info.rcFrame.top, 0);
  EXPECT_EQ(video.info.rcFrame.right, 13);
  // A top-down DIB is marked by a negative height in its format, so the sign has to be dropped
  // before it becomes the bottom edge.
  EXPECT_EQ(video.info.rcFrame.bottom, 7);
}

INSTANTIATE_TEST_SUITE_P(Formats, EmptyFrameRectTest,
                         ::testing::Values(FrameRectCase{"BottomUp", false, 56},
                                           FrameRectCase{"TopDown", true, 56},
                                           FrameRectCase{"NoRectStored", false, 48}),
                         [](const ::testing::TestParamInfo<FrameRectCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------------------
// Frame numbering: zero-length chunks, stored starts, audio beside the video, no index.

struct NumberingCase {
  const char* name;
  // Numbers of the frames written as zero-length chunks. They still count as frames, so the ones
  // after them keep their numbers.
  std::vector<int> emptyFrames;
  std::uint32_t start;
  AudioTrack audio;
  // Without an index the positions of the frames have to be found from the chunks themselves.
  bool writeIndex;
};
void PrintTo(const NumberingCase& c, std::ostream* out) { *out << c.name; }

class FrameNumberingTest : public ::testing::TestWithParam<NumberingCase> {};

// What frame n shows: the last written (non-empty) frame at or before n, or -1.
int ExpectedPicture(const std::vector<int>& empty, int n) {
  // Walks back to the nearest frame with data. With 2, 3, 6 and 9 empty, frame 3 shows 1 and frame
  // 9 shows 8; with 0 empty, frame 0 has nothing before it and gives -1.
  for (int m = n; m >= 0; --m) {
    if (std::find(empty.begin(), empty.end(), m) == empty.end()) return m;
  }
  return -1;
}

TEST_P(FrameNumberingTest, FrameNIsChunkN) {
  const NumberingCase& c = GetParam();
  constexpr int kFrames = 10;
  TempDir dir;
  DibAviSpec spec;
  spec.width = 32;
  spec.height = 32;
  spec.frameCount = kFrames;
  spec.emptyFrames = c.emptyFrames;
  spec.start = c.start;
  spec.audio = c.audio;
  spec.writeIndex = c.writeIndex;
  const std::string path = dir.File("numbered.avi");
  ASSERT_TRUE(WriteDibAvi(path, spec));

  std::vector<int> expected(kFrames);
  for (int n = 0; n < kFrames; ++n) expected[n] = ExpectedPicture(c.emptyFrames, n);

  // In order, then in an order that jumps both ways.
  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  // Empty chunks are part of the length: it is ten in every layout, whatever the number of
  // pictures.
  ASSERT_EQ(video.info.dwLength, static_cast<std::uint32_t>(kFrames));
  for (int n = 0; n < kFrames; ++n) {
    const BITMAPINFOHEADER* dib = video.Frame(n);
    // An empty chunk at the start has no earlier picture to repeat, so the fetch gives null. The
    // frames after it are still checked against their own numbers.
    if (expected[n] < 0) {
      EXPECT_EQ(dib, nullptr) << "frame " << n;
    } else {
      EXPECT_EQ(ReadFrameNumber(dib), expected[n]) << "frame " << n;
    }
  }
  // Has to stand before the next loop, whose jumps may seek. Reading in order must not, not even
  // across empty chunks.
  EXPECT_EQ(video.counters().seeks, 0);
  // Visits each frame once more, with steps forward and back, and expects the same pictures as the
  // pass in order. An empty frame reached by a jump must still find the picture before it.
  for (int n : {7, 3, 8, 0, 9, 2, 6, 5, 1, 4}) {
    const BITMAPINFOHEADER* dib = video.Frame(n);
    if (expected[n] < 0) {
      EXPECT_EQ(dib, nullptr) << "frame " << n;
    } else {
      EXPECT_EQ(ReadFrameNumber(dib), expected[n]) << "frame " << n;
    }
  }
  // The first number past the end and the one before the start are both refused.
  EXPECT_EQ(video.Frame(kFrames), nullptr);
  EXPECT_EQ(video.Frame(-1), nullptr);
}

// The stored starts of 5 and 200000 do not appear in the expected numbers: frames count from 0 in
// every layout. The audio cases make sure that chunks of another stream are not counted as video
// frames.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameNumberingTest,
    ::testing::Values(NumberingCase{"Plain", {}, 0, AudioTrack::kNone, true},
                      NumberingCase{"ZeroLengthChunks", {2, 3, 6, 9}, 0, AudioTrack::kNone, true},
                      NumberingCase{"ZeroLengthFirstChunk", {0, 4}, 0, AudioTrack::kNone, true},
                      NumberingCase{"StoredStart", {3}, 5, AudioTrack::kNone, true},
                      // A start of more than an hour, which the demuxer drops as broken.
                      NumberingCase{"HugeStoredStart", {3}, 200000, AudioTrack::kNone, true},
                      NumberingCase{"AfterAudio", {2, 5}, 0, AudioTrack::kBeforeVideo, true},
                      NumberingCase{"NoIndex", {2, 5}, 0, AudioTrack::kNone, false},
                      NumberingCase{"NoIndexAfterAudio", {}, 0, AudioTrack::kBeforeVideo, false}),
    [](const ::testing::TestParamInfo<NumberingCase>& info) { return info.param.name; });

TEST(FrameDecoderTest, SameFrameTwiceDecodesNothing) {
  TempDir dir;
  DibAviSpec spec;
  spec.frameCount = 6;
  const std::string path = dir.File("twice.avi");
  ASSERT_TRUE(WriteDibAvi(path, spec));
  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  const BITMAPINFOHEADER* first = video.Frame(4);
  ASSERT_NE(first, nullptr);
  // A copy of the numbers, so the second fetch cannot change it.
  const pelmora::AviFrameDecoderCounters before = video.counters();
  // Equal pointers mean that the same picture in memory is handed out again, not an equal one
  // built anew.
  EXPECT_EQ(video.Frame(4), first);
  const pelmora::AviFrameDecoderCounters after = video.counters();
  EXPECT_EQ(after.packetsRead, before.packetsRead);
  EXPECT_EQ(after.seeks, before.seeks);
  EXPECT_EQ(after.picturesComposed, before.picturesComposed);
}

TEST(FrameDecoderTest, ZeroLengthChunkRepeatsWithoutComposingAgain) {
  TempDir dir;
  DibAviSpec spec;
  spec.frameCount = 6;
  // Two empty chunks in a row, so the second repeats a picture that was already a repeat.
  spec.emptyFrames = {3, 4};
  const std::string path = dir.File("repeat.avi");
  ASSERT_TRUE(WriteDibAvi(path, spec));
  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  const BITMAPINFOHEADER* two = video.Frame(2);
  ASSERT_NE(two, nullptr);
  // Taken after frame 2, whose picture is the only one the next two fetches may need.
  const std::int64_t composed = video.counters().picturesComposed;
  // The pointer is compared, not the content: a repeat returns the picture already composed for
  // frame 2.
  EXPECT_EQ(video.Frame(3), two);
  EXPECT_EQ(video.Frame(4), two);
  EXPECT_EQ(video.counters().picturesComposed, composed);
  // Frame 5 shows its own number, so the repeats used up places 3 and 4 in the numbering.
  EXPECT_EQ(ReadFrameNumber(video.Frame(5)), 5);
}

// A stream whose every chunk the decoder rejects: a fetch gives up after a bounded
// number of packets instead of reading the whole file.
TEST(FrameDecoderTest, FetchOnABrokenStreamIsBounded) {
  TempDir dir;
  DibAviSpec spec;
  // The chunks hold raw pixel values but are labelled as Motion JPEG. The stream therefore opens,
  // and the failure comes only when the chunks are decoded.
  spec.compression = MakeFourCC('M', 'J', 'P', 'G');
  spec.fccHandler = MakeFourCC('M', 'J', 'P', 'G');
  // More than the 500 packets allowed over both fetches, so a fetch that read on to the end of the
  // file would break the limit.
  spec.frameCount = 600;
  spec.pixel = [](int frame, int x, int y) { return static_cast<std::uint32_t>(frame + x + y); };
  const std::string path = dir.File("broken.avi");
  ASSERT_TRUE(WriteDibAvi(path, spec));
  OpenedVideo video(path);
  ASSERT_TRUE(video.ok());
  EXPECT_EQ(video.Frame(0), nullptr);
  // The count starts at zero with this decoder, so it is the cost of the first fetch alone.
  EXPECT_LE(video.counters().packetsRead, 100);
  EXPECT_EQ(video.Frame(300), nullptr);
  // The counter runs on from the first fetch, so the limit is a total: 100 for the first and 400
  // for a second one that starts far into the file.
  EXPECT_LE(video.counters().packetsRead, 100 + 400);
}

}  // namespace
