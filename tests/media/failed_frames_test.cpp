// Which frames fail, over an index of two open GOPs with B-frames: the frames each set of
// failed packets fails, where a run's first GOP lies, and the spans of a decoder's own
// numbering that key pictures end.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "media/failed_frames.h"

namespace pelmora {
namespace {

// Decode order I0 P3 B1 B2 | I6 B4 B5 P9 B7 B8 (each picture's rank): packets 0 and 4 are
// key packets, and B4 and B5, shown before I6, lead its GOP and refer to the GOP before.
class TwoOpenGops : public FrameIndex {
 public:
  FrameEntry Entry(std::int64_t n) const override {
    return {kDecodeOfRank[n], kDecodeOfRank[n] % 4 == 0, -1, 1};
  }
  // The key packet decoded at or before n's and shown at or before n.
  std::int64_t StartFor(std::int64_t n) const override { return n < 6 ? 0 : 4; }
  std::int64_t KeyBefore(std::int64_t packet) const override {
    return packet > 4 ? 4 : (packet > 0 ? 0 : -1);
  }

  static constexpr std::int64_t kDecodeOfRank[10] = {0, 2, 3, 1, 5, 6, 4, 8, 9, 7};
};

std::set<std::int64_t> FailingFrames(const FailedFrames& failed) {
  std::set<std::int64_t> frames;
  for (std::int64_t n = 0; n < 10; ++n) {
    if (failed.Fails(n)) frames.insert(n);
  }
  return frames;
}

TEST(FailedFramesTest, APacketFailsItsGopFromItOnInDecodeOrder) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> packets;
    std::set<std::int64_t> frames;
  };
  const Case cases[] = {
      {"nothing failed", {}, {}},
      {"the first key packet: its GOP and the leading pictures after it", {0}, {0, 1, 2, 3, 4, 5}},
      // P3 was decoded before B1, and B1 and B2 after it.
      {"a P-frame", {1}, {1, 2, 3, 4, 5}},
      {"a B-frame: not the P-frame decoded before it and shown after", {2}, {1, 2, 4, 5}},
      {"the second key packet: its GOP and the leading pictures decoded after it",
       {4},
       {4, 5, 6, 7, 8, 9}},
      {"a leading picture: the GOP it leads, decoded after it", {5}, {4, 5, 7, 8, 9}},
      {"a packet of each GOP", {3, 7}, {2, 4, 5, 7, 8, 9}},
  };
  const TwoOpenGops index;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailedFrames failed(&index);
    for (std::int64_t packet : c.packets) failed.PacketFailed(packet);
    EXPECT_EQ(FailingFrames(failed), c.frames);
    EXPECT_EQ(failed.empty(), c.packets.empty());
    failed.Clear();
    EXPECT_TRUE(FailingFrames(failed).empty());
  }
}

TEST(FailedFramesTest, TheFirstGopOfARunIsTheOneItsStartBegins) {
  const TwoOpenGops index;
  const FailedFrames failed(&index);
  // From the top of the stream nothing was left out.
  for (std::int64_t n : {0, 3, 6, 9}) EXPECT_FALSE(failed.InFirstGopOfRun(n, 0)) << n;
  // From the second key packet: its GOP, and the leading pictures, whose GOP starts before.
  for (std::int64_t n : {4, 5, 6, 9}) EXPECT_TRUE(failed.InFirstGopOfRun(n, 4)) << n;
}

TEST(FailedFramesTest, ANumberedSpanLastsUpToTheKeyPictureThatEndsIt) {
  const TwoOpenGops index;
  FailedFrames failed(&index);
  failed.NumberedFail(3, 3);  // any failure: ended by a key picture numbered 3 or later
  failed.NumberedFail(7, 9);  // a key packet's: its own picture, numbered 7, does not end it
  failed.KeyPictureCameOut(2);
  failed.KeyPictureCameOut(6);
  failed.KeyPictureCameOut(7);
  std::string fails;
  for (std::int64_t n = 0; n < 12; ++n) fails += failed.NumberedFails(n) ? 'x' : '.';
  EXPECT_EQ(fails, "...xxx.xxxxx");
  failed.KeyPictureCameOut(10);
  fails.clear();
  for (std::int64_t n = 0; n < 12; ++n) fails += failed.NumberedFails(n) ? 'x' : '.';
  EXPECT_EQ(fails, "...xxx.xxx..");
  // A picture numbered 5 repeated for frame 6 would come from inside the first span.
  EXPECT_TRUE(failed.LastsPast(6, 5));
  EXPECT_FALSE(failed.LastsPast(2, 5));
  EXPECT_FALSE(failed.DecodedAfterFailure(9, 9));  // spans are not failed packets
}

}  // namespace
}  // namespace pelmora
