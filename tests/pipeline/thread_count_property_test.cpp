// The run's outcome never depends on the number of threads: over a corpus of damaged
// files (truncations, bit flips, lying headers) made from small raw, MJPEG and long-GOP
// MPEG-4 clips, the whole stream converted at 2 and 4 threads gives the result, the
// messages and the bytes of the run at 1 thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/conversion_run.h"
#include "app/message_buffer.h"
#include "app/messages.h"
#include "avi/avi_source.h"
#include "avi/opened_source.h"
#include "engine/frame_converter.h"
#include "pipeline/frame_by_frame_run.h"
#include "pipeline/parallel_run.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"
#include "tests/support/capturing_presenter.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/run_record.h"

namespace pelmora {
namespace {

using avi_test::FindFourCC;
using avi_test::Put32;
using avi_test::ReadFileBytes;
using avi_test::WriteFileBytes;

// Frames converted at most, for headers that claim many more than the file holds.
constexpr std::uint32_t kMaxFramesRun = 40;

using avi_test::RunRecord;

// The run from frame `first` over at most kMaxFramesRun frames on `threads` threads, 0
// for the frame-by-frame run; where `shown` is a frame, after the source fetched it as
// the dialog's preview does.
RunRecord RecordRunFrom(const std::string& input, const std::string& output, unsigned threads,
                        std::uint32_t first = 0, std::int32_t shown = -1) {
  return avi_test::RecordRun(
      input, output, RunRange{first, 0, 176, 144}, threads, [shown](avi_test::Arrangement& a) {
        a.range->end = std::min(a.source->streamInfo.dwLength, kMaxFramesRun) - 1;
        if (shown >= 0) AVIStreamGetFrame(a.source->getFrame, shown);
      });
}

using Damage = std::function<void(std::vector<char>&)>;

struct Corpus {
  std::vector<std::pair<std::string, Damage>> damages;
};

// Damages that apply to any clip: cuts, flipped bits in the movie data and anywhere past
// the header list, and headers that claim more or other than the file holds.
Corpus MakeCorpus() {
  Corpus corpus;
  for (const int percent : {20, 45, 60, 75, 90, 98}) {
    corpus.damages.emplace_back(
        "cut at " + std::to_string(percent) + "%",
        [percent](std::vector<char>& bytes) { bytes.resize(bytes.size() * percent / 100); });
  }
  for (unsigned seed = 1; seed <= 24; ++seed) {
    corpus.damages.emplace_back(
        "bit flips, seed " + std::to_string(seed), [seed](std::vector<char>& bytes) {
          std::mt19937 random(seed);
          const std::size_t from =
              seed % 10 < 7 ? FindFourCC(bytes, "movi") : FindFourCC(bytes, "strl");
          if (from >= bytes.size()) return;
          std::uniform_int_distribution<std::size_t> at(from, bytes.size() - 1);
          for (int i = 0; i < 6; ++i) bytes[at(random)] ^= 1 << (random() % 8);
        });
  }
  const auto strh = [](std::vector<char>& bytes) { return FindFourCC(bytes, "strh") + 8; };
  const auto strf = [](std::vector<char>& bytes) { return FindFourCC(bytes, "strf") + 8; };
  corpus.damages.emplace_back("length doubled", [strh](std::vector<char>& bytes) {
    std::uint32_t length;
    std::memcpy(&length, &bytes[strh(bytes) + 32], 4);
    Put32(bytes, strh(bytes) + 32, 2 * length);
  });
  corpus.damages.emplace_back("width larger", [strf](std::vector<char>& bytes) {
    std::uint32_t width;
    std::memcpy(&width, &bytes[strf(bytes) + 4], 4);
    Put32(bytes, strf(bytes) + 4, width + 2);
  });
  corpus.damages.emplace_back("height smaller", [strf](std::vector<char>& bytes) {
    std::uint32_t height;
    std::memcpy(&height, &bytes[strf(bytes) + 8], 4);
    Put32(bytes, strf(bytes) + 8, height - 2);
  });
  corpus.damages.emplace_back("index entry past the end", [](std::vector<char>& bytes) {
    const std::size_t idx1 = FindFourCC(bytes, "idx1");
    if (idx1 + 8 + 3 * 16 + 16 <= bytes.size()) Put32(bytes, idx1 + 8 + 3 * 16 + 8, 0x7FFFFF00);
  });
  return corpus;
}

struct ClipCase {
  const char* name;
  std::function<bool(const std::string& path)> write;
};
void PrintTo(const ClipCase& c, std::ostream* out) { *out << c.name; }

class ThreadCountPropertyTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ThreadCountPropertyTest, DamagedFilesGiveTheSameRunAtEveryThreadCount) {
  testing::TempDir dir;
  const std::string clip = dir.File("clip.avi");
  ASSERT_TRUE(GetParam().write(clip));
  const std::vector<char> good = ReadFileBytes(clip);
  const std::string damaged = dir.File("damaged.avi");
  const std::string output = dir.File("out.yuv");
  int stopped = 0;
  for (const auto& [name, damage] : MakeCorpus().damages) {
    SCOPED_TRACE(name);
    std::vector<char> bytes = good;
    damage(bytes);
    WriteFileBytes(damaged, bytes);
    const RunRecord single = RecordRunFrom(damaged, output, 1);
    if (single.result == RunResult::Stopped) ++stopped;
    for (const unsigned threads : {2u, 4u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const RunRecord parallel = RecordRunFrom(damaged, output, threads);
      EXPECT_EQ(parallel.opened, single.opened);
      EXPECT_EQ(parallel.result, single.result);
      EXPECT_EQ(parallel.boxes, single.boxes);
      EXPECT_EQ(parallel.bytes.size(), single.bytes.size());
      EXPECT_TRUE(parallel.bytes == single.bytes);
    }
  }
  // The corpus does reach the frames: some of its files stop part way.
  EXPECT_GT(stopped, 0);
}

// FFV1 frames after the key frame with flipped bits: the decoder keeps in places what its
// picture buffer held before, which without cleared buffers is whichever earlier picture
// was let go last. Repeated runs at every thread count give the same bytes and result.
TEST(DamagedFfv1Test, FlippedBitsGiveTheSameRunEveryTime) {
  if (!testing::EncoderAvailable(testing::VideoCodec::kFfv1)) GTEST_SKIP() << "no FFV1 encoder";
  testing::TempDir dir;
  const std::string clip = dir.File("clip.avi");
  testing::EncodedAviSpec spec;
  spec.codec = testing::VideoCodec::kFfv1;
  spec.width = 16;
  spec.height = 12;
  spec.frameCount = 10;
  ASSERT_TRUE(testing::WriteEncodedAvi(clip, spec));
  const std::vector<char> good = ReadFileBytes(clip);
  const std::string damaged = dir.File("damaged.avi");
  const std::string output = dir.File("out.yuv");
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<char> bytes = good;
    // Past the key frame's chunk, up to the index.
    const std::size_t from = FindFourCC(bytes, "00dc", FindFourCC(bytes, "movi") + 12) + 8;
    const std::size_t to = FindFourCC(bytes, "idx1");
    ASSERT_LT(from, to);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> at(from, to - 1);
    for (int i = 0; i < 8; ++i) bytes[at(random)] ^= 1 << (random() % 8);
    WriteFileBytes(damaged, bytes);
    const RunRecord first = RecordRunFrom(damaged, output, 1);
    ASSERT_TRUE(first.opened);
    for (int repeat = 0; repeat < 6; ++repeat) {
      for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE("run " + std::to_string(repeat) + ", threads " + std::to_string(threads));
        const RunRecord run = RecordRunFrom(damaged, output, threads);
        EXPECT_EQ(run.result, first.result);
        EXPECT_EQ(run.boxes, first.boxes);
        ASSERT_TRUE(run.bytes == first.bytes);
      }
    }
  }
}

// idx1's first entry moved into the middle of a chunk or onto a later chunk's header: the
// demuxer places every entry relative to the first one, so its seeks land inside earlier
// chunks; with the later entries' sizes beyond the file or beyond their chunks as well, it
// would read every packet where the index places it, as long as the index says. Runs from
// the top and from frames further on, at every thread count, must give the frames of the
// undamaged clip, which the movie data holds whole; never other pictures in their place.
// A chunk whose id the demuxer does not take for one (and so passes over) is a read
// failure at its frame, and at every frame after it unless each picture stands alone.
enum class FirstEntryClip { kRawDib, kMjpeg, kMpeg4 };
enum class LaterSizes { kKept, kPastTheFile, kPastTheirChunks };

struct FirstEntryCase {
  const char* name;
  bool atChunkHeader;  // at the header of a later chunk of the stream, not inside its data
  bool zeroSize;       // the entry's size set to 0 as well
  FirstEntryClip clip = FirstEntryClip::kRawDib;
  LaterSizes laterSizes = LaterSizes::kKept;  // of the entries after the first two
  // A chunk whose id's last two characters are set to 0xFF (-1: none), the first frame
  // that fails then, and whether the frames after it are good.
  int hiddenChunk = -1;
  int firstBad = -1;
  bool laterGood = false;
};
void PrintTo(const FirstEntryCase& c, std::ostream* out) { *out << c.name; }

bool WriteFirstEntryClip(const std::string& path, FirstEntryClip clip) {
  if (clip == FirstEntryClip::kRawDib) {
    testing::DibAviSpec spec;
    spec.width = 98;
    spec.height = 66;
    spec.bitCount = 8;
    spec.frameCount = 10;
    return testing::WriteDibAvi(path, spec);
  }
  testing::EncodedAviSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.frameCount = 10;
  if (clip == FirstEntryClip::kMpeg4) {
    spec.codec = testing::VideoCodec::kMpeg4;
    spec.gopSize = 4;
  }
  return testing::WriteEncodedAvi(path, spec);
}

class FirstIndexEntryTest : public ::testing::TestWithParam<FirstEntryCase> {};

TEST_P(FirstIndexEntryTest, GivesTheUndamagedFramesAtEveryThreadCount) {
  const FirstEntryCase& damage = GetParam();
  testing::TempDir dir;
  const std::string clip = dir.File("clip.avi");
  ASSERT_TRUE(WriteFirstEntryClip(clip, damage.clip));

  std::vector<char> bytes = ReadFileBytes(clip);
  const std::size_t entries = FindFourCC(bytes, "idx1") + 8;
  std::uint32_t entryCount;
  std::memcpy(&entryCount, &bytes[entries - 4], 4);
  entryCount /= 16;
  ASSERT_GE(entryCount, 10u);
  const auto field = [&](std::uint32_t entry, int at) {
    std::uint32_t value;
    std::memcpy(&value, &bytes[entries + 16 * entry + at], 4);
    return value;
  };
  // Offsets from the movie list: chunk 3's header, or a quarter into chunk 2's data.
  const std::uint32_t moved =
      damage.atChunkHeader ? field(3, 8) : field(2, 8) + 8 + field(2, 12) / 4;
  for (std::uint32_t entry = 2; entry < entryCount; ++entry) {
    if (damage.laterSizes == LaterSizes::kPastTheFile) {
      Put32(bytes, entries + 16 * entry + 12, 0x7FFFFFF0);
    }
    if (damage.laterSizes == LaterSizes::kPastTheirChunks) {
      Put32(bytes, entries + 16 * entry + 12, 3 * field(entry, 12));
    }
  }
  Put32(bytes, entries + 8, moved);
  if (damage.zeroSize) Put32(bytes, entries + 12, 0);
  if (damage.hiddenChunk >= 0) {
    const char* id = damage.clip == FirstEntryClip::kRawDib ? "00db" : "00dc";
    std::size_t at = FindFourCC(bytes, "movi");
    for (int c = 0; c <= damage.hiddenChunk; ++c) at = FindFourCC(bytes, id, at + 4);
    ASSERT_LT(at + 4, bytes.size());
    bytes[at + 2] = bytes[at + 3] = static_cast<char>(0xFF);
  }
  const std::string damaged = dir.File("damaged.avi");
  WriteFileBytes(damaged, bytes);

  for (const std::uint32_t first : {0u, 2u, 5u}) {
    SCOPED_TRACE("from frame " + std::to_string(first));
    const RunRecord good = RecordRunFrom(clip, dir.File("good.yuv"), 1, first);
    ASSERT_EQ(good.result, RunResult::Complete);
    // The frames of the good run that the damaged one must give, and whether it stops.
    const bool stops =
        damage.firstBad >= 0 && (static_cast<int>(first) <= damage.firstBad || !damage.laterGood);
    const std::size_t kept =
        !stops
            ? good.bytes.size()
            : testing::kQcifFrameBytes *
                  static_cast<std::size_t>(std::max(0, damage.firstBad - static_cast<int>(first)));
    ASSERT_LE(kept, good.bytes.size());
    const avi_test::Bytes expected(good.bytes.begin(),
                                   good.bytes.begin() + static_cast<long>(kept));
    for (const unsigned threads : {1u, 2u, 4u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const RunRecord run = RecordRunFrom(damaged, dir.File("out.yuv"), threads, first);
      ASSERT_TRUE(run.opened);
      EXPECT_EQ(run.result, stops ? RunResult::Stopped : RunResult::Complete);
      if (!stops) EXPECT_EQ(run.boxes, good.boxes);
      EXPECT_EQ(run.bytes.size(), expected.size());
      EXPECT_TRUE(run.bytes == expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, FirstIndexEntryTest,
    ::testing::Values(FirstEntryCase{"OffsetMovedAndSizeZero", false, true},
                      FirstEntryCase{"OffsetMoved", false, false},
                      FirstEntryCase{"AtALaterChunkAndSizeZero", true, true},
                      FirstEntryCase{"AtALaterChunk", true, false},
                      FirstEntryCase{"RawOffsetMovedSizesPastTheFile", false, false,
                                     FirstEntryClip::kRawDib, LaterSizes::kPastTheFile},
                      FirstEntryCase{"MjpegOffsetMovedSizesPastTheFile", false, false,
                                     FirstEntryClip::kMjpeg, LaterSizes::kPastTheFile},
                      FirstEntryCase{"MjpegOffsetMovedSizesPastTheirChunks", false, false,
                                     FirstEntryClip::kMjpeg, LaterSizes::kPastTheirChunks},
                      FirstEntryCase{"Mpeg4OffsetMovedSizesPastTheFile", false, false,
                                     FirstEntryClip::kMpeg4, LaterSizes::kPastTheFile},
                      FirstEntryCase{"Mpeg4AtALaterChunkSizesPastTheirChunks", true, false,
                                     FirstEntryClip::kMpeg4, LaterSizes::kPastTheirChunks},
                      FirstEntryCase{"RawOffsetMovedChunkThreeHidden", false, false,
                                     FirstEntryClip::kRawDib, LaterSizes::kKept, 3, 3, true},
                      FirstEntryCase{"MjpegOffsetMovedChunkThreeHidden", false, false,
                                     FirstEntryClip::kMjpeg, LaterSizes::kKept, 3, 3, true},
                      FirstEntryCase{"Mpeg4OffsetMovedChunkThreeHidden", false, false,
                                     FirstEntryClip::kMpeg4, LaterSizes::kKept, 3, 2, false}),
    [](const ::testing::TestParamInfo<FirstEntryCase>& info) {
      return std::string(info.param.name);
    });

INSTANTIATE_TEST_SUITE_P(Clips, ThreadCountPropertyTest,
                         ::testing::Values(ClipCase{"RawDib",
                                                    [](const std::string& path) {
                                                      testing::DibAviSpec spec;
                                                      spec.width = 24;
                                                      spec.height = 20;
                                                      spec.frameCount = 10;
                                                      spec.emptyFrames = {4};
                                                      return testing::WriteDibAvi(path, spec);
                                                    }},
                                           ClipCase{"Mjpeg",
                                                    [](const std::string& path) {
                                                      testing::EncodedAviSpec spec;
                                                      spec.width = 64;
                                                      spec.height = 48;
                                                      spec.frameCount = 12;
                                                      return testing::WriteEncodedAvi(path, spec);
                                                    }},
                                           ClipCase{"Mpeg4LongGop",
                                                    [](const std::string& path) {
                                                      testing::EncodedAviSpec spec;
                                                      spec.codec = testing::VideoCodec::kMpeg4;
                                                      spec.width = 64;
                                                      spec.height = 48;
                                                      spec.frameCount = 12;
                                                      spec.gopSize = 5;
                                                      return testing::WriteEncodedAvi(path, spec);
                                                    }}),
                         [](const ::testing::TestParamInfo<ClipCase>& info) {
                           return std::string(info.param.name);
                         });

// One flipped bit in a long-GOP stream that frame threads could let through: concealed by
// the decoder without an error message, or (MPEG-4 Part 2) caught only by the decoder's
// guess at how the encoder padded the stream, which each frame thread builds from the
// pictures it saw. Runs from the top and from the key frame before the flip give up on it
// as the frame-by-frame run does, at every thread count, rather than write the picture;
// and so they do after the source showed a frame first (the decoder's guess would carry
// what it decoded for that frame into the run).
struct ConcealedFlipCase {
  const char* name;
  testing::VideoCodec codec;
  int width;
  int height;
  int gopSize;
  int bFrames;
  int chunk;   // the video chunk whose data holds the flipped bit
  int offset;  // from the start of that chunk's data
};
void PrintTo(const ConcealedFlipCase& c, std::ostream* out) { *out << c.name; }

class ConcealedFlipTest : public ::testing::TestWithParam<ConcealedFlipCase> {};

TEST_P(ConcealedFlipTest, GivesTheSameRunAtEveryThreadCount) {
  const ConcealedFlipCase& flip = GetParam();
  testing::TempDir dir;
  const std::string clip = dir.File("clip.avi");
  testing::EncodedAviSpec spec;
  spec.codec = flip.codec;
  spec.width = flip.width;
  spec.height = flip.height;
  spec.frameCount = 12;
  spec.gopSize = flip.gopSize;
  spec.bFrames = flip.bFrames;
  ASSERT_TRUE(testing::WriteEncodedAvi(clip, spec));
  std::vector<char> bytes = ReadFileBytes(clip);
  std::size_t at = FindFourCC(bytes, "movi");
  for (int c = 0; c <= flip.chunk; ++c) at = FindFourCC(bytes, "00dc", at + 4);
  ASSERT_LT(at + 8 + flip.offset, bytes.size());
  bytes[at + 8 + flip.offset] ^= 1 << 3;
  const std::string damaged = dir.File("damaged.avi");
  WriteFileBytes(damaged, bytes);
  const std::string output = dir.File("out.yuv");
  std::vector<std::uint32_t> starts = {0};
  if (flip.chunk >= flip.gopSize) starts.push_back(flip.chunk - flip.chunk % flip.gopSize);
  for (const std::uint32_t first : starts) {
    SCOPED_TRACE("from frame " + std::to_string(first));
    const RunRecord single = RecordRunFrom(damaged, output, 0, first);
    for (const std::int32_t shown : {-1, 0, spec.frameCount - 1}) {
      SCOPED_TRACE("frame shown before " + std::to_string(shown));
      if (shown >= 0) {
        const RunRecord again = RecordRunFrom(damaged, output, 0, first, shown);
        EXPECT_EQ(again.result, single.result);
        EXPECT_TRUE(again.bytes == single.bytes);
      }
      for (const unsigned threads : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const RunRecord parallel = RecordRunFrom(damaged, output, threads, first, shown);
        EXPECT_EQ(parallel.result, single.result);
        EXPECT_EQ(parallel.boxes, single.boxes);
        EXPECT_EQ(parallel.bytes.size(), single.bytes.size());
        EXPECT_TRUE(parallel.bytes == single.bytes);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flips, ConcealedFlipTest,
    ::testing::Values(
        ConcealedFlipCase{"Mpeg4GopThree", testing::VideoCodec::kMpeg4, 320, 240, 3, 2, 2, 783},
        ConcealedFlipCase{"Mpeg4PaddingGuess", testing::VideoCodec::kMpeg4, 320, 240, 3, 2, 5, 133},
        ConcealedFlipCase{"H264BPyramid", testing::VideoCodec::kH264, 176, 144, 250, 3, 1, 142}),
    [](const ::testing::TestParamInfo<ConcealedFlipCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace pelmora
