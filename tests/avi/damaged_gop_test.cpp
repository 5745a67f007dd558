// A damaged reference chunk of a stream with B-frames fails every frame from it up to the
// next key picture, however a frame is reached: converted from any first frame at any
// thread count, or fetched frame by frame in order, backwards or on its own (a seek).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "avi/avifile.h"
#include "engine/packed_dib.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"
#include "tests/support/convert_process.h"
#include "tests/support/frame_bytes.h"

namespace pelmora {
namespace {

using avi_test::Bytes;
using avi_test::FindFourCC;
using avi_test::ReadFileBytes;
using avi_test::WriteFileBytes;

constexpr int kFrames = 30;
using testing::kQcifFrameBytes;
constexpr std::uint32_t kKeyFrameFlag = 0x10;

// The video chunks of the file in index order: where each one's data starts, its size and
// whether the index marks it key.
struct IndexedChunk {
  std::size_t data = 0;
  std::uint32_t size = 0;
  bool key = false;
};

std::vector<IndexedChunk> VideoChunks(const std::vector<char>& bytes) {
  const std::size_t movi = FindFourCC(bytes, "movi");
  const std::size_t idx1 = FindFourCC(bytes, "idx1");
  std::uint32_t indexBytes;
  std::memcpy(&indexBytes, &bytes[idx1 + 4], 4);
  std::vector<IndexedChunk> chunks;
  for (std::size_t at = idx1 + 8; at + 16 <= idx1 + 8 + indexBytes; at += 16) {
    if (std::memcmp(&bytes[at], "00dc", 4) != 0) continue;
    std::uint32_t flags, offset, size;
    std::memcpy(&flags, &bytes[at + 4], 4);
    std::memcpy(&offset, &bytes[at + 8], 4);
    std::memcpy(&size, &bytes[at + 12], 4);
    chunks.push_back({movi + offset + 8, size, (flags & kKeyFrameFlag) != 0});
  }
  return chunks;
}

// What frame n is: its bytes, or nothing for a read failure.
using Frame = std::optional<Bytes>;

Bytes DibBytes(const BITMAPINFOHEADER* dib) {
  const std::size_t size =
      dib->biSize + DibRowBytes(dib->biWidth, dib->biBitCount) * testing::DibHeight(dib);
  const auto* first = reinterpret_cast<const std::uint8_t*>(dib);
  return Bytes(first, first + size);
}

Frame Fetched(avi_test::OpenedVideo& video, int n) {
  const BITMAPINFOHEADER* dib = video.Frame(n);
  return dib != nullptr ? Frame(DibBytes(dib)) : std::nullopt;
}

struct DamageCase {
  const char* name;
  int keyChunk;  // the damaged chunk is in the GOP of this key chunk of the index (0 the first)
  int afterKey;  // chunks after the key chunk (0: the key chunk itself)
  double at;     // where in its data, as a part of its size
  int bytes;     // how many bytes are overwritten there
  std::uint8_t value;
};
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class DamagedReferenceChunkTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedReferenceChunkTest, FailsUpToTheNextKeyPictureHoweverReached) {
  const DamageCase& damage = GetParam();
  testing::TempDir dir;
  const std::string path = dir.File("damaged.avi");
  testing::EncodedAviSpec spec;
  spec.codec = testing::VideoCodec::kMpeg4;
  spec.frameCount = kFrames;
  spec.gopSize = 9;
  spec.bFrames = 2;
  ASSERT_TRUE(testing::WriteEncodedAvi(path, spec));
  std::vector<char> bytes = ReadFileBytes(path);
  const std::vector<IndexedChunk> chunks = VideoChunks(bytes);
  ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kFrames));
  std::vector<int> keys;
  for (int c = 0; c < kFrames; ++c) {
    if (chunks[c].key) keys.push_back(c);
  }
  ASSERT_GT(keys.size(), static_cast<std::size_t>(damage.keyChunk + 1));
  const int key = keys[damage.keyChunk];
  const int nextKey = keys[damage.keyChunk + 1];
  const int damaged = key + damage.afterKey;
  const IndexedChunk& chunk = chunks[damaged];
  const std::size_t from = chunk.data + static_cast<std::size_t>(chunk.size * damage.at);
  ASSERT_LE(from + damage.bytes, chunk.data + chunk.size);
  std::memset(&bytes[from], damage.value, damage.bytes);
  WriteFileBytes(path, bytes);

  // Each frame fetched on its own, by a decoder that has fetched nothing before.
  std::vector<Frame> alone;
  for (int n = 0; n < kFrames; ++n) {
    avi_test::OpenedVideo video(path);
    ASSERT_TRUE(video.ok());
    alone.push_back(Fetched(video, n));
  }
  // Frames from the damaged chunk's number on fail, up to the next key picture: GOPs are
  // open, and the two B-frames after the next key chunk, shown before its picture, depend
  // on the damaged GOP as well.
  for (int n = 0; n < kFrames; ++n) {
    EXPECT_EQ(alone[n].has_value(), n < damaged || n > nextKey + 1) << "frame " << n;
  }
  {
    SCOPED_TRACE("fetched in order");
    avi_test::OpenedVideo video(path);
    for (int n = 0; n < kFrames; ++n) EXPECT_EQ(Fetched(video, n), alone[n]) << "frame " << n;
  }
  {
    SCOPED_TRACE("fetched backwards");
    avi_test::OpenedVideo video(path);
    for (int n = kFrames - 1; n >= 0; --n) EXPECT_EQ(Fetched(video, n), alone[n]) << "frame " << n;
  }

  // Each frame converted on its own, and ranges from before the damaged GOP, from its key
  // chunk, from inside it, from the next GOP's first frames and from after its key
  // picture: a range stops at the first frame that fails on its own, and the frames before
  // it are those converted on their own.
  const std::string out = dir.File("out.yuv");
  const std::string err = dir.File("err.txt");
  const auto convert = [&](int first, int last, int threads) {
    return avi_test::RunConvert("--quiet --threads " + std::to_string(threads) + " --start " +
                                    std::to_string(first) + " --end " + std::to_string(last) + " " +
                                    path + " -",
                                out, err);
  };
  std::vector<Frame> converted;
  for (int n = 0; n < kFrames; ++n) {
    const avi_test::Outcome one = convert(n, n, 1);
    EXPECT_EQ(one.status == 0, alone[n].has_value()) << "frame " << n;
    converted.push_back(one.status == 0 ? Frame(one.out) : std::nullopt);
  }
  std::set<int> firsts{keys[damage.keyChunk - 1], key - 1, key, key + 1};
  firsts.insert({damaged, damaged + 2, nextKey, nextKey + 1, nextKey + 2});
  for (const int first : firsts) {
    for (const int threads : {1, 2, 4}) {
      SCOPED_TRACE("from " + std::to_string(first) + " at " + std::to_string(threads) + " threads");
      const avi_test::Outcome run = convert(first, kFrames - 1, threads);
      int stop = first;
      while (stop < kFrames && converted[stop]) ++stop;
      EXPECT_EQ(run.status, stop < kFrames ? 1 : 0);
      ASSERT_EQ(run.out.size(), (stop - first) * kQcifFrameBytes);
      for (int n = first; n < stop; ++n) {
        const Bytes frame(run.out.begin() + (n - first) * kQcifFrameBytes,
                          run.out.begin() + (n - first + 1) * kQcifFrameBytes);
        EXPECT_TRUE(frame == *converted[n]) << "frame " << n;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedReferenceChunkTest,
    ::testing::Values(DamageCase{"KeyChunkOverwritten", 2, 0, 0.5, 16, 0xFF},
                      DamageCase{"KeyChunkZeroed", 2, 0, 0.1, 4, 0x00},
                      DamageCase{"SecondKeyChunkOverwritten", 1, 0, 0.8, 8, 0x00},
                      DamageCase{"PredictedChunkOverwritten", 2, 3, 0.5, 16, 0xFF}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
