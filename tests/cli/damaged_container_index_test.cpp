// Damage the index of a container other than AVI sees: a damaged picture keeps its place
// (it was dropped from the frame list when the order was found by decoding), a damaged
// MP4 sample table or a track whose data is in another file is refused with the reason
// (the demuxer indexed fewer pictures, or timed them out of order, on top of one another,
// past the others or past the track's end, and the file read short or shifted with exit
// 0), and a Matroska, transport or program stream or Y4M file that lost data or was cut
// short, or an MP4 trimmed before the B-frames of its last reference picture, fails at
// the first frame it lacks (these read short, or skipped frames, with exit 0),
// a picture a transport stream's parser joined to the one before fails at its place, and
// a transport stream or Matroska timestamp that contradicts the bitstream's order, or a
// program stream's damaged temporal reference or lost group header, moves no picture, and
// a raw H.264/HEVC picture whose header the index's parser cannot read, or that was retyped
// to a key picture, fails with the pictures decoded after its key (it was left out of the
// numbering, or moved the frames shown before it);
// with one result at any --threads and on one core. Each case is a file made by the ffmpeg
// command line with a few bytes changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"
#include "tests/support/convert_process.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

using avi_test::Outcome;
using avi_test::RunConvert;
using Bytes = std::vector<char>;

using testing::kQcifFrameBytes;
constexpr int kFrames = 40;
// The frame whose picture is damaged, a B-frame between two references.
constexpr int kDamagedFrame = 10;

std::uint32_t Get32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

void Set32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// The offsets of the boxes along `path` ("moov/trak/mdia"), outermost first; empty when
// one is missing.
std::vector<std::size_t> BoxPath(const Bytes& bytes, const std::string& path) {
  std::vector<std::size_t> found;
  std::size_t begin = 0;
  std::size_t end = bytes.size();
  std::stringstream names(path);
  for (std::string name; std::getline(names, name, '/');) {
    std::size_t at = begin;
    while (at + 8 <= end && std::string(&bytes[at + 4], 4) != name) {
      at += Get32(bytes, at);
    }
    if (at + 8 > end) return {};
    found.push_back(at);
    begin = at + 8;
    end = at + Get32(bytes, at);
  }
  return found;
}

// The body of the box at `path` (after its size, type, version and flags).
std::size_t FullBoxBody(const Bytes& bytes, const std::string& path) {
  const std::vector<std::size_t> boxes = BoxPath(bytes, path);
  return boxes.empty() ? 0 : boxes.back() + 12;
}

const std::string kTables = "moov/trak/mdia/minf/stbl/";

// Replaces the first entry of the data reference box with a macintosh alias of another
// file, as an editor writes for a reference movie; the boxes around it grow.
void PointDataElsewhere(Bytes& bytes) {
  const std::vector<std::size_t> boxes = BoxPath(bytes, "moov/trak/mdia/minf/dinf/dref");
  ASSERT_FALSE(boxes.empty());
  const std::string path = "/x/other.mp4";
  Bytes alias(10, 0);
  alias.push_back(5);
  const std::string volume = "other";
  alias.insert(alias.end(), volume.begin(), volume.end());
  alias.resize(alias.size() + 27 - volume.size() + 12, 0);
  const std::string name = "other.mp4";
  alias.push_back(static_cast<char>(name.size()));
  alias.insert(alias.end(), name.begin(), name.end());
  alias.resize(alias.size() + 63 - name.size() + 16, 0);
  alias.insert(alias.end(), {0, 1, 0, 1});  // levels up from the alias and down to the file
  alias.resize(alias.size() + 16, 0);
  alias.insert(alias.end(), {0, 2, 0, static_cast<char>(path.size())});  // an absolute path
  alias.insert(alias.end(), path.begin(), path.end());
  alias.insert(alias.end(), {'\xff', '\xff', 0, 0});  // the end of the records
  Bytes entry(12, 0);
  Set32(entry, 0, static_cast<std::uint32_t>(12 + alias.size()));
  std::copy_n("alis", 4, entry.begin() + 4);
  entry.insert(entry.end(), alias.begin(), alias.end());
  const std::size_t first = boxes.back() + 16;
  ASSERT_EQ(Get32(bytes, first), 12u);  // a self-contained 'url ' entry
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(first),
              bytes.begin() + static_cast<std::ptrdiff_t>(first + 12));
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(first), entry.begin(), entry.end());
  for (const std::size_t box : boxes) {
    Set32(bytes, box, Get32(bytes, box) + static_cast<std::uint32_t>(entry.size() - 12));
  }
}

// Adds `change` to the display offset of the first entry of the display-offset table:
// of the pictures from 0 on that it lists. The change is of the frame duration, the number
// of those pictures, and the first two entries' offsets.
// Changes the 32-bit field `at` bytes into the body of the full box at `path`.
std::function<void(Bytes&, std::size_t, std::size_t)> ChangeField(
    const std::string& path, std::size_t at, std::uint32_t (*change)(std::uint32_t)) {
  return [path, at, change](Bytes& bytes, std::size_t, std::size_t) {
    const std::size_t field = FullBoxBody(bytes, path) + at;
    Set32(bytes, field, change(Get32(bytes, field)));
  };
}

using OffsetChange = std::function<std::int64_t(std::int64_t step, std::int64_t count,
                                                std::int64_t first, std::int64_t second)>;
void ShiftFirstOffset(Bytes& bytes, const OffsetChange& change) {
  const std::size_t offsets = FullBoxBody(bytes, kTables + "ctts");
  const std::size_t times = FullBoxBody(bytes, kTables + "stts");
  ASSERT_NE(offsets, 0u);
  ASSERT_GE(Get32(bytes, offsets), 2u);
  const auto first = static_cast<std::int32_t>(Get32(bytes, offsets + 8));
  const auto second = static_cast<std::int32_t>(Get32(bytes, offsets + 16));
  Set32(bytes, offsets + 8,
        static_cast<std::uint32_t>(
            first + change(Get32(bytes, times + 8), Get32(bytes, offsets + 4), first, second)));
}

constexpr std::uint32_t kLastShown = ~0u;

// Adds `frames` frame durations to the display offset of picture `picture` in decode
// order (kLastShown: the one shown last), which must have a display-offset entry of its
// own.
std::function<void(Bytes&, std::size_t, std::size_t)> ShiftOffsetOf(std::uint32_t picture,
                                                                    std::int32_t frames) {
  return [picture, frames](Bytes& bytes, std::size_t, std::size_t) {
    const std::size_t offsets = FullBoxBody(bytes, kTables + "ctts");
    const std::size_t times = FullBoxBody(bytes, kTables + "stts");
    ASSERT_NE(offsets, 0u);
    std::uint32_t target = picture;
    std::uint32_t first = 0;
    std::int64_t latest = -1;
    for (std::uint32_t i = 0; picture == kLastShown && i < Get32(bytes, offsets); ++i) {
      // A constant frame duration: picture n is decoded at n durations.
      const std::size_t entry = offsets + 4 + 8 * i;
      const std::int64_t shown = static_cast<std::int64_t>(first) * Get32(bytes, times + 8) +
                                 static_cast<std::int32_t>(Get32(bytes, entry + 4));
      if (shown > latest) {
        latest = shown;
        target = first;
      }
      first += Get32(bytes, entry);
    }
    first = 0;
    for (std::uint32_t i = 0; i < Get32(bytes, offsets); ++i) {
      const std::size_t entry = offsets + 4 + 8 * i;
      const std::uint32_t count = Get32(bytes, entry);
      if (target < first + count) {
        ASSERT_EQ(count, 1u) << "picture " << target << " shares its display offset";
        Set32(
            bytes, entry + 4,
            Get32(bytes, entry + 4) + static_cast<std::uint32_t>(frames) * Get32(bytes, times + 8));
        return;
      }
      first += count;
    }
    FAIL() << "no display offset for picture " << target;
  };
}

struct DamageCase {
  const char* name;
  // The healthy file it damages: clip.mp4, clip.h264, clip.mkv, vfr.mkv (a variable
  // frame rate), mpeg4.mkv (MPEG-4 Part 2), clip.webm (VP9), clip.ts, mpeg2.ts, clip.mpg, clip.y4m
  // or clip.hevc.
  const char* file;
  std::function<void(Bytes&, std::size_t packet, std::size_t packetSize)> damage;
  // Empty: the file opens and fails at a frame; else it is refused with this reason.
  std::string refusal;
  // Whether the container states how many frames there are (an index, a duration): then
  // the damaged file has as many as the healthy one.
  bool lengthStated = true;
  // Whether the damage leaves every picture whole (a timestamp the bitstream's order
  // overrules): then the output is the healthy one, with exit 0.
  bool whole = false;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// The last two thirds of the damaged frame's packet, inverted: past its slice header.
void InvertPacket(Bytes& bytes, std::size_t packet, std::size_t packetSize) {
  for (std::size_t at = packet + packetSize / 3; at < packet + packetSize; ++at)
    bytes[at] ^= '\xff';
}

// The file cut at `percent` of its bytes, inside a packet (of a frame, a transport packet).
std::function<void(Bytes&, std::size_t, std::size_t)> CutAt(std::size_t percent) {
  return [percent](Bytes& bytes, std::size_t, std::size_t) {
    bytes.resize(bytes.size() * percent / 100 + 37);
  };
}

// A video PES packet of a transport stream whose header (with a timestamp) lies in the
// first transport packet it starts in: that transport packet's offset, and the PES
// packet's.
struct VideoPes {
  std::size_t packet = 0;
  std::size_t payload = 0;
};

std::vector<VideoPes> VideoPesPackets(const Bytes& bytes) {
  std::vector<VideoPes> found;
  for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
    const bool unitStart = (static_cast<std::uint8_t>(bytes[at + 1]) & 0x40) != 0;
    const bool adaptation = (static_cast<std::uint8_t>(bytes[at + 3]) & 0x20) != 0;
    const std::size_t payload =
        at + 4 + (adaptation ? 1 + static_cast<std::uint8_t>(bytes[at + 4]) : 0);
    if (unitStart && payload + 14 <= at + 188 && Get32(bytes, payload) == 0x1E0 &&
        (static_cast<std::uint8_t>(bytes[payload + 7]) & 0x80) != 0) {
      found.push_back({at, payload});
    }
  }
  return found;
}

// The offset of the 10th video PES packet of a transport stream, and the end of the
// transport packet it starts in; 0 when there is none.
std::size_t TenthVideoPes(const Bytes& bytes, std::size_t* packetEnd) {
  const std::vector<VideoPes> found = VideoPesPackets(bytes);
  if (found.size() < 10) return 0;
  *packetEnd = found[9].packet + 188;
  return found[9].payload;
}

// The presentation timestamp of the PES packet at `payload`.
std::uint64_t PesTimestamp(const Bytes& bytes, std::size_t payload) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[payload + 9 + i]));
  };
  return (byte(0) >> 1 & 7) << 30 | byte(1) << 22 | (byte(2) >> 1) << 15 | byte(3) << 7 |
         byte(4) >> 1;
}

// Moves the presentation timestamp of the 10th video PES packet of a transport stream
// two frames (of 25 a second) later, where another picture is shown.
void MovePesTimestamp(Bytes& bytes, std::size_t, std::size_t) {
  std::size_t end = 0;
  const std::size_t payload = TenthVideoPes(bytes, &end);
  ASSERT_NE(payload, 0u) << "no 10th video PES packet";
  const std::uint64_t pts = PesTimestamp(bytes, payload) + 2 * 3600;
  bytes[payload + 9] = static_cast<char>(0x21 | (pts >> 29 & 0x0E));
  bytes[payload + 10] = static_cast<char>(pts >> 22);
  bytes[payload + 11] = static_cast<char>(pts >> 14 | 1);
  bytes[payload + 12] = static_cast<char>(pts >> 7);
  bytes[payload + 13] = static_cast<char>(pts << 1 | 1);
}

// Cuts a transport stream right before a video PES packet, from the 10th on, that is
// shown before the one decoded before it: the reference picture read last lacks the
// B-frames shown before it, and no report says the file was cut.
void CutBeforeBFrames(Bytes& bytes, std::size_t, std::size_t) {
  const std::vector<VideoPes> found = VideoPesPackets(bytes);
  for (std::size_t i = 9; i < found.size(); ++i) {
    if (PesTimestamp(bytes, found[i].payload) < PesTimestamp(bytes, found[i - 1].payload)) {
      bytes.resize(found[i].packet);
      return;
    }
  }
  FAIL() << "no B-frame PES packet from the 10th on";
}

// The MP4 remuxed by the ffmpeg command line through a transport stream cut before the
// B-frames of the picture it reads last (CutBeforeBFrames): an MP4 whose last pictures
// were trimmed by their decode times, as a copy cut at a time trims them.
void TrimBeforeBFrames(Bytes& bytes, std::size_t, std::size_t) {
  testing::TempDir dir;
  avi_test::WriteFileBytes(dir.File("whole.mp4"), bytes);
  ASSERT_TRUE(
      testing::RunFfmpeg("-i " + dir.File("whole.mp4") + " -c copy " + dir.File("whole.ts")));
  Bytes stream = avi_test::ReadFileBytes(dir.File("whole.ts"));
  CutBeforeBFrames(stream, 0, 0);
  avi_test::WriteFileBytes(dir.File("cut.ts"), stream);
  ASSERT_TRUE(testing::RunFfmpeg("-i " + dir.File("cut.ts") + " -c copy " + dir.File("cut.mp4")));
  bytes = avi_test::ReadFileBytes(dir.File("cut.mp4"));
}

// The offset of the `nth` (from 1) start code 00 00 01 `code` in the file, or 0.
std::size_t NthStartCode(const Bytes& bytes, std::uint8_t code, int nth) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1 &&
        static_cast<std::uint8_t>(bytes[at + 3]) == code && --nth == 0) {
      return at;
    }
  }
  return 0;
}

// Breaks the start code of the first slice of the 10th video PES packet of a transport
// stream (the one after its access unit delimiter): the parser joins that picture to the
// one before, and no report says so.
void JoinPictureToTheOneBefore(Bytes& bytes, std::size_t, std::size_t) {
  std::size_t end = 0;
  const std::size_t payload = TenthVideoPes(bytes, &end);
  ASSERT_NE(payload, 0u) << "no 10th video PES packet";
  int codes = 0;
  for (std::size_t i = payload + 9 + static_cast<std::uint8_t>(bytes[payload + 8]); i + 3 < end;
       ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && ++codes == 2) {
      bytes[i + 1] = '\x40';
      return;
    }
  }
  FAIL() << "no second start code in the 10th video PES packet";
}

// Moves the block's time relative to its cluster two frames (of 25 a second) later.
void MoveBlockTime(Bytes& bytes, std::size_t packet, std::size_t) {
  ASSERT_EQ(bytes[packet], '\x81');
  const int time = (static_cast<std::uint8_t>(bytes[packet + 1]) << 8 |
                    static_cast<std::uint8_t>(bytes[packet + 2])) +
                   80;
  bytes[packet + 1] = static_cast<char>(time >> 8);
  bytes[packet + 2] = static_cast<char>(time);
}

// The NAL units of a raw H.264 or HEVC stream: offset of each start code and the unit's
// type, in decode order.
std::vector<std::pair<std::size_t, int>> NalUnits(const Bytes& bytes, bool hevc) {
  std::vector<std::pair<std::size_t, int>> units;
  for (std::size_t at = 3; at < bytes.size(); ++at) {
    if (bytes[at - 1] == 1 && bytes[at - 2] == 0 && bytes[at - 3] == 0) {
      const auto header = static_cast<std::uint8_t>(bytes[at]);
      const std::size_t start = at >= 4 && bytes[at - 4] == 0 ? at - 4 : at - 3;
      units.emplace_back(start, hevc ? header >> 1 & 0x3F : header & 0x1F);
    }
  }
  return units;
}

// Removes the NAL unit `units[i]` whole.
void EraseUnit(Bytes& bytes, const std::vector<std::pair<std::size_t, int>>& units, std::size_t i) {
  const std::size_t end = i + 1 < units.size() ? units[i + 1].first : bytes.size();
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(units[i].first),
              bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// Removes the picture of the damaged frame, a B-frame no other picture refers to.
void ErasePacket(Bytes& bytes, std::size_t packet, std::size_t packetSize) {
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(packet),
              bytes.begin() + static_cast<std::ptrdiff_t>(packet + packetSize));
}

// Removes the last reference picture before the stream's second IDR picture: the last one
// its GOP shows, so no skip in the picture order counts shows it, only the frame numbers of
// the pictures decoded after it.
void EraseLastReferenceOfFirstGop(Bytes& bytes, std::size_t, std::size_t) {
  const auto units = NalUnits(bytes, false);
  std::size_t first = 0;
  while (first < units.size() && units[first].second != 5) ++first;
  std::size_t last = 0;
  for (std::size_t i = first + 1; i < units.size() && units[i].second != 5; ++i) {
    const auto header =
        static_cast<std::uint8_t>(bytes[units[i].first + 3 + (bytes[units[i].first + 2] == 0)]);
    if (units[i].second == 1 && (header & 0x60) != 0) last = i;
  }
  ASSERT_GT(last, 0u);
  EraseUnit(bytes, units, last);
}

// Removes the 10th picture in decode order of a raw HEVC stream (one slice each).
void EraseTenthHevcPicture(Bytes& bytes, std::size_t, std::size_t) {
  const auto units = NalUnits(bytes, true);
  int pictures = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].second < 32 && ++pictures == 10) return EraseUnit(bytes, units, i);
  }
  FAIL() << "fewer than 10 pictures";
}

// Cuts a raw HEVC stream right before the slice of its second key picture, after the
// parameter sets and supplemental information that begin that picture's access unit.
void CutBeforeSecondKeySlice(Bytes& bytes, std::size_t, std::size_t) {
  const auto units = NalUnits(bytes, true);
  int keys = 0;
  for (const auto& [at, type] : units) {
    if (type >= 16 && type <= 21 && ++keys == 2) {
      bytes.resize(at);
      return;
    }
  }
  FAIL() << "fewer than 2 key pictures";
}

// The offset of the header of the NAL unit whose start code is at `start`.
std::size_t HeaderAt(const Bytes& bytes, std::size_t start) {
  return start + (bytes[start + 2] == 1 ? 3 : 4);
}

// Breaks the start code of the picture parameter set that begins the second key picture's
// access unit of a raw HEVC stream: the sequence parameter set before it takes in its
// bytes, so it differs from the one the decoder holds, which drops the picture parameter
// set of the old one, and the slices of the GOP name a picture parameter set it lacks.
void LoseSecondPictureParameterSet(Bytes& bytes, std::size_t, std::size_t) {
  int sets = 0;
  for (const auto& [at, type] : NalUnits(bytes, true)) {
    if (type == 34 && ++sets == 2) {
      bytes[HeaderAt(bytes, at) - 3] = '\x10';
      return;
    }
  }
  FAIL() << "fewer than 2 picture parameter sets";
}

// The header offset of the `nth` (from 1) slice after the second key picture of a raw
// stream (HEVC: any key picture, H.264: IDR) whose NAL unit type `wanted` takes, or 0.
std::size_t SliceAfterSecondKey(const Bytes& bytes, bool hevc, int nth, bool (*wanted)(int)) {
  int keys = 0;
  for (const auto& [at, type] : NalUnits(bytes, hevc)) {
    const bool key = hevc ? type >= 16 && type <= 21 : type == 5;
    keys += key ? 1 : 0;
    if (keys == 2 && !key && wanted(type) && --nth == 0) return HeaderAt(bytes, at);
  }
  return 0;
}

// Moves the slice of the 3rd trailing picture after the second key picture of a raw HEVC
// stream into another layer (layer id 16 in its NAL unit header), which decoders pass
// over: its access unit holds no picture they read. (In the first GOP, within the bytes
// read to tell the format, it makes the file no HEVC stream.)
void MoveTrailingPictureToAnotherLayer(Bytes& bytes, std::size_t, std::size_t) {
  const std::size_t header =
      SliceAfterSecondKey(bytes, true, 3, [](int type) { return type <= 5; });
  ASSERT_NE(header, 0u) << "fewer than 3 trailing pictures after the second key picture";
  bytes[header + 1] = '\x81';
}

// Retypes the slice of the 3rd picture after the second key picture of a raw stream into a
// key picture's (HEVC: broken link access, H.264: IDR), keeping the rest of its NAL unit
// header.
void RetypeToKeyPicture(Bytes& bytes, bool hevc) {
  const std::size_t header = SliceAfterSecondKey(
      bytes, hevc, 3,
      hevc ? +[](int type) { return type <= 9; } : +[](int type) { return type == 1; });
  ASSERT_NE(header, 0u) << "fewer than 3 pictures after the second key picture";
  bytes[header] = hevc ? static_cast<char>((bytes[header] & 0x81) | 16 << 1)
                       : static_cast<char>((bytes[header] & 0xE0) | 5);
}

// Flips the first bit of the picture parameter set id in the header of the 4th slice after
// the second IDR slice of a raw H.264 stream (after first_mb_in_slice and slice_type, two
// Exp-Golomb codes): the slice names a picture parameter set the stream lacks.
void NameMissingParameterSet(Bytes& bytes, std::size_t, std::size_t) {
  const std::size_t header =
      SliceAfterSecondKey(bytes, false, 4, [](int type) { return type == 1; });
  ASSERT_NE(header, 0u) << "fewer than 4 slices after the second IDR slice";
  std::size_t bit = (header + 1) * 8;
  const auto next = [&] { return (bytes[bit / 8] >> (7 - bit % 8) & 1) != 0; };
  for (int code = 0; code < 2; ++code) {
    std::size_t zeros = 0;
    while (!next()) ++zeros, ++bit;
    bit += zeros + 1;
  }
  bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ 0x80 >> (bit % 8));
}

const std::vector<DamageCase>& Cases() {
  static const std::vector<DamageCase> cases = {
      {"DamagedBFrameMp4", "clip.mp4", InvertPacket, ""},
      {"DamagedBFrameRawH264", "clip.h264", InvertPacket, ""},
      // A picture removed from a raw stream whole: the picture order counts skip one, or
      // the H.264 frame numbers do; it fails at its place, and Length stays 40.
      {"RawH264BFrameRemoved", "clip.h264", ErasePacket, ""},
      {"RawH264ReferenceRemoved", "clip.h264", EraseLastReferenceOfFirstGop, ""},
      {"RawHevcPictureRemoved", "clip.hevc", EraseTenthHevcPicture, ""},
      // Damage the index's parser reports, with no order of the picture read: its GOP fails
      // (the index was ordered by decoding, which left such pictures out of the numbering).
      {"RawHevcParameterSetLost", "clip.hevc", LoseSecondPictureParameterSet, ""},
      {"RawHevcPictureInAnotherLayer", "clip.hevc", MoveTrailingPictureToAnotherLayer, ""},
      {"RawH264SliceNamesMissingParameterSet", "clip.h264", NameMissingParameterSet, ""},
      // A picture retyped to a key picture: its count, read as a key picture's, and the key
      // flag the demuxer gives it are no order (it moved the frames shown before it).
      {"RawHevcPictureRetypedToKey", "clip.hevc",
       [](Bytes& bytes, std::size_t, std::size_t) { RetypeToKeyPicture(bytes, true); }, ""},
      {"RawH264PictureRetypedToKey", "clip.h264",
       [](Bytes& bytes, std::size_t, std::size_t) { RetypeToKeyPicture(bytes, false); }, ""},
      // Cut inside an access unit, before its picture: the picture lost fails after the last.
      {"RawHevcCutBeforeAPicture", "clip.hevc", CutBeforeSecondKeySlice, "", false},
      {"Y4mLastFrameShort", "clip.y4m",
       [](Bytes& bytes, std::size_t, std::size_t) { bytes.pop_back(); }, ""},
      {"SampleSizeHuge", "clip.mp4",
       [](Bytes& bytes, std::size_t, std::size_t) {
         Set32(bytes, FullBoxBody(bytes, kTables + "stsz") + 8 + 4 * 19, 0x7fffffff);
       },
       "its sample table is damaged (picture 19 is listed as larger than the file)"},
      {"SampleCountOne", "clip.mp4",
       [](Bytes& bytes, std::size_t, std::size_t) {
         Set32(bytes, FullBoxBody(bytes, kTables + "stsz") + 4, 1);
       },
       "its sample table is damaged (it times 40 pictures but sizes 1)"},
      {"ChunksHoldHalf", "clip.mp4",
       [](Bytes& bytes, std::size_t, std::size_t) {
         // The first run's samples per chunk.
         Set32(bytes, FullBoxBody(bytes, kTables + "stsc") + 8, 20);
       },
       "its sample table is damaged (its chunks hold 20 of 40 pictures)"},
      {"TimeScaleZero", "clip.mp4",
       [](Bytes& bytes, std::size_t, std::size_t) {
         Set32(bytes, FullBoxBody(bytes, "moov/trak/mdia/mdhd") + 8, 0);
       },
       "its sample table is damaged (its time scale is 0)"},
      // Damaged time tables: the demuxer takes the times as they are and shows pictures
      // in another order, on top of one another or past the edit that ends the track,
      // where it drops them.
      {"SampleDurationZero", "clip.mp4",
       ChangeField(kTables + "stts", 8, [](std::uint32_t) -> std::uint32_t { return 0; }),
       "its sample table is damaged (picture 0 has no duration)"},
      {"SampleDurationTripled", "clip.mp4",
       ChangeField(kTables + "stts", 8, [](std::uint32_t delta) { return delta * 3; }),
       "its sample table is damaged (its pictures' times run past the track's end)"},
      // The second entry's count.
      {"DisplayOffsetsForMorePictures", "clip.mp4",
       ChangeField(kTables + "ctts", 12, [](std::uint32_t count) { return count + 1; }),
       "its sample table is damaged (it shows 41 pictures but holds 40)"},
      {"DisplayOffsetFar", "clip.mp4",
       [](Bytes& bytes, std::size_t, std::size_t) {
         ShiftFirstOffset(bytes, [](std::int64_t step, std::int64_t, std::int64_t, std::int64_t) {
           return 64 * step;
         });
       },
       "its sample table is damaged (picture 0 is shown far from its place)"},
      // Picture 0 shown two frames and a little later, where another picture is.
      {"DisplayOffsetMoved", "clip.mp4",
       [](Bytes& bytes, std::size_t, std::size_t) {
         ShiftFirstOffset(bytes, [](std::int64_t step, std::int64_t, std::int64_t, std::int64_t) {
           return 2 * step + 5;
         });
       },
       "its sample table is damaged (two pictures are shown at the same time)"},
      // Picture 0 shown when the first picture of the second entry is.
      {"TwoPicturesShownAtOnce", "clip.mp4",
       [](Bytes& bytes, std::size_t, std::size_t) {
         ShiftFirstOffset(bytes, [](std::int64_t step, std::int64_t count, std::int64_t first,
                                    std::int64_t second) { return count * step + second - first; });
       },
       "its sample table is damaged (two pictures are shown at the same time)"},
      // A display offset one tick off moves no picture: the file reads as the healthy one.
      {"DisplayOffsetOneTickOff", "clip.mp4",
       [](Bytes& bytes, std::size_t, std::size_t) {
         ShiftFirstOffset(bytes,
                          [](std::int64_t, std::int64_t, std::int64_t, std::int64_t) { return 1; });
       },
       "", true, true},
      // Picture 20 in decode order (frame 19) shown 25 frames later, past the last
      // picture: its frame is left empty and every picture after it shifted.
      {"DisplayOffsetPastTheEnd", "clip.mp4", ShiftOffsetOf(20, 25),
       "its sample table is damaged (no picture is shown at frame 19)"},
      // The last picture shown moved 3 frames later, past the edit that ends the track,
      // where the demuxer drops it.
      {"DisplayOffsetPastTheEdit", "clip.mp4", ShiftOffsetOf(kLastShown, 3),
       "its sample table is damaged (no picture is shown at frame 39)"},
      // No display offsets: the pictures are timed in decode order, and the edit that
      // skips the B-frames' delay drops the first ones decoded.
      {"DisplayOffsetsMissing", "clip.mp4",
       ChangeField(kTables + "ctts", 0, [](std::uint32_t) -> std::uint32_t { return 0; }),
       "its sample table is damaged (its display offsets are missing)"},
      // The frame times a trim leaves empty among the last pictures fail at their places.
      {"Mp4TrimmedBeforeBFrames", "clip.mp4", TrimBeforeBFrames, "", false},
      {"DataInAnotherFile", "clip.mp4",
       [](Bytes& bytes, std::size_t, std::size_t) { PointDataElsewhere(bytes); },
       "its pictures' data is in another file, which is not read"},
      // The demuxer reports the file ended early; the pictures its duration states past
      // the data, and those of B-frames lost with the cut, fail at their places.
      {"MkvTruncated", "clip.mkv", CutAt(60), ""},
      // A block for a track the file lacks: the demuxer skips it, and the picture it held
      // is a gap in the timestamps.
      {"MkvBlockForAnotherTrack", "clip.mkv",
       [](Bytes& bytes, std::size_t packet, std::size_t) {
         // A block's position is that of its track number.
         ASSERT_EQ(bytes[packet], '\x81');
         bytes[packet] = '\x83';
       },
       ""},
      // A variable frame rate proves no picture lost: the cut end fails after the last
      // picture read, and none is placed on a grid.
      {"MkvVariableRateTruncated", "vfr.mkv", CutAt(60), "", false},
      {"TsTruncated", "clip.ts", CutAt(60), "", false},
      // Cut on a transport packet boundary: no report, and the timestamps skip the
      // pictures lost among the last ones read.
      {"TsCutBeforeBFrames", "clip.ts", CutBeforeBFrames, "", false},
      {"TsMpeg2CutBeforeBFrames", "mpeg2.ts", CutBeforeBFrames, "", false},
      {"PsTruncated", "clip.mpg", CutAt(60), "", false},
      {"Y4mCutInside", "clip.y4m", CutAt(55), "", false},
      {"TsTimestampMoved", "clip.ts", MovePesTimestamp, "", true, true},
      // VP9 never reorders its pictures: a block timestamp that does was damaged.
      {"WebmTimestampMoved", "clip.webm", MoveBlockTime, "", true, true},
      // Block timestamps that disagree with the order the bitstream states (H.264's picture
      // order counts, MPEG-4's picture types) are overruled, as in a transport stream.
      {"MkvTimestampMoved", "clip.mkv", MoveBlockTime, "", true, true},
      {"MkvMpeg4TimestampMoved", "mpeg4.mkv", MoveBlockTime, "", true, true},
      // The decoder orders MPEG-2 pictures by their types: a lost group of pictures header
      // or a damaged temporal reference, which it passes over, moves no picture.
      {"PsGroupHeaderLost", "clip.mpg",
       [](Bytes& bytes, std::size_t, std::size_t) {
         const std::size_t group = NthStartCode(bytes, 0xB8, 2);
         ASSERT_NE(group, 0u);
         bytes[group + 1] = '\x63';
       },
       "", true, true},
      {"PsTemporalReferenceDamaged", "clip.mpg",
       [](Bytes& bytes, std::size_t, std::size_t) {
         const std::size_t picture = NthStartCode(bytes, 0x00, 10);
         ASSERT_NE(picture, 0u);
         bytes[picture + 4] ^= '\x02';  // 8 pictures later
       },
       "", true, true},
      {"TsPictureJoined", "clip.ts", JoinPictureToTheOneBefore, ""},
  };
  return cases;
}

class DamagedContainerIndexTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    const std::string source = folder_->File("source.avi");
    ASSERT_TRUE(testing::WriteNumberedSourceAvi(source, 128, 96, kFrames));
    // One chunk of samples, so that the chunk table has one run.
    made_ = testing::FfmpegHasEncoder("libx264") &&
            testing::RunFfmpeg("-i " + source +
                               " -c:v libx264 -preset veryfast -bf 2 -g 12 -pix_fmt yuv420p " +
                               folder_->File("clip.mp4")) &&
            testing::RunFfmpeg("-i " + folder_->File("clip.mp4") + " -c copy " +
                               folder_->File("clip.h264")) &&
            testing::RunFfmpeg("-i " + folder_->File("clip.mp4") + " -c copy " +
                               folder_->File("clip.mkv")) &&
            testing::RunFfmpeg("-i " + folder_->File("clip.mp4") + " -c copy " +
                               folder_->File("clip.ts")) &&
            // Frames 1/25 s apart, then 2/25 s from frame 8 on.
            testing::RunFfmpeg("-i " + source +
                               " -vf \"setpts='if(lt(N,8),N,2*N-8)/25/TB'\" -fps_mode vfr"
                               " -c:v libx264 -preset veryfast -bf 2 -g 12 -pix_fmt yuv420p " +
                               folder_->File("vfr.mkv")) &&
            testing::RunFfmpeg("-i " + source + " -c:v mpeg2video -q:v 4 -g 12 -bf 2 " +
                               folder_->File("clip.mpg")) &&
            testing::RunFfmpeg("-i " + source + " -c:v mpeg2video -q:v 4 -g 12 -bf 2 " +
                               folder_->File("mpeg2.ts")) &&
            testing::RunFfmpeg("-i " + source + " -c:v mpeg4 -q:v 4 -g 12 -bf 2 " +
                               folder_->File("mpeg4.mkv")) &&
            testing::FfmpegHasEncoder("libvpx-vp9") &&
            testing::RunFfmpeg("-i " + source + " -c:v libvpx-vp9 -g 12 -deadline realtime " +
                               folder_->File("clip.webm")) &&
            testing::RunFfmpeg("-i " + source + " -frames:v 10 -pix_fmt yuv420p " +
                               folder_->File("clip.y4m"));
    hevcMade_ = testing::FfmpegHasEncoder("libx265") &&
                testing::RunFfmpeg("-i " + source +
                                   " -c:v libx265 -g 12 -pix_fmt yuv420p"
                                   " -x265-params log-level=none:pools=1:frame-threads=1 " +
                                   folder_->File("clip.hevc"));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  Outcome Run(const std::string& arguments) {
    return RunConvert(arguments, folder_->File("stdout"), folder_->File("stderr"));
  }

  // Position and size of the packet of frame kDamagedFrame in `file`: the packet of the
  // MP4 whose timestamp is the frame's, and the packet of the same place in decode order
  // in the raw stream, which stores the same packets in the same order.
  static void PacketOfDamagedFrame(const std::string& file, std::size_t* position,
                                   std::size_t* size) {
    const auto packets = [](const std::string& path) {
      std::vector<std::vector<long long>> rows;
      std::stringstream lines(testing::RunFfprobe(
          "-select_streams v -show_entries packet=pts,pos,size -of csv=p=0 " + path));
      for (std::string line; std::getline(lines, line);) {
        std::vector<long long> row;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) {
          row.push_back(field == "N/A" ? -1 : std::atoll(field.c_str()));
        }
        if (row.size() == 3) rows.push_back(row);
      }
      return rows;
    };
    const auto mp4 = packets(folder_->File("clip.mp4"));
    std::vector<long long> times;
    for (const auto& row : mp4) times.push_back(row[0]);
    std::sort(times.begin(), times.end());
    ASSERT_GT(times.size(), static_cast<std::size_t>(kDamagedFrame));
    std::size_t ordinal = 0;
    while (mp4[ordinal][0] != times[kDamagedFrame]) ++ordinal;
    const auto rows = file.find(".mp4") != std::string::npos ? mp4 : packets(file);
    ASSERT_GT(rows.size(), ordinal);
    // ffprobe lists the fields in its own order: pts, size, pos.
    *size = static_cast<std::size_t>(rows[ordinal][1]);
    *position = static_cast<std::size_t>(rows[ordinal][2]);
  }

  static testing::TempDir* folder_;
  static bool made_;
  static bool hevcMade_;
};

testing::TempDir* DamagedContainerIndexTest::folder_ = nullptr;
bool DamagedContainerIndexTest::made_ = false;
bool DamagedContainerIndexTest::hevcMade_ = false;

std::string LengthOf(const Outcome& info) {
  const std::string text(info.out.begin(), info.out.end());
  const std::size_t at = text.find("Length:");
  return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
}

TEST_P(DamagedContainerIndexTest, FailsAtItsPlaceOrIsRefused) {
  const DamageCase& c = GetParam();
  if (!made_) GTEST_SKIP() << "no libx264 or libvpx-vp9 encoder";
  if (std::string(c.file) == "clip.hevc" && !hevcMade_) GTEST_SKIP() << "no libx265 encoder";
  const std::string healthyFile = folder_->File(c.file);
  std::size_t packet = 0;
  std::size_t packetSize = 0;
  const std::string extension = std::string(c.file).substr(std::string(c.file).find('.'));
  if (extension == ".mp4" || extension == ".h264" || extension == ".mkv" || extension == ".webm") {
    PacketOfDamagedFrame(healthyFile, &packet, &packetSize);
  }
  Bytes bytes = avi_test::ReadFileBytes(healthyFile);
  c.damage(bytes, packet, packetSize);
  const std::string damaged = folder_->File(std::string(c.name) + extension);
  avi_test::WriteFileBytes(damaged, bytes);

  const Outcome healthyInfo = Run("--info " + healthyFile);
  const Outcome info = Run("--info " + damaged);
  if (!c.refusal.empty()) {
    for (const Outcome& outcome : {info, Run("--quiet " + damaged + " -")}) {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_TRUE(avi_test::Contains(outcome.err, "Could not open " + damaged + ": " + c.refusal))
          << outcome.err;
    }
    return;
  }
  // Nothing dropped from the numbering: as many frames as the healthy file.
  EXPECT_EQ(info.status, 0) << info.err;
  if (c.lengthStated) {
    EXPECT_EQ(LengthOf(info), LengthOf(healthyInfo));
  }
  // No more frames than the healthy file: none made up.
  EXPECT_LE(std::atoi(LengthOf(info).c_str() + 7), std::atoi(LengthOf(healthyInfo).c_str() + 7));
  const Outcome healthy = Run("--quiet " + healthyFile + " -");
  ASSERT_EQ(healthy.status, 0) << healthy.err;
  Bytes first;
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE("--threads " + std::to_string(threads));
    const Outcome run = Run("--quiet --threads " + std::to_string(threads) + " " + damaged + " -");
    if (c.whole) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out.size(), healthy.out.size());
    } else {
      // A read failure: whole frames of the healthy output, fewer than all of them.
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_TRUE(avi_test::Contains(run.err, "frame error!")) << run.err;
      EXPECT_EQ(run.out.size() % kQcifFrameBytes, 0u);
      EXPECT_LT(run.out.size(), healthy.out.size());
    }
    EXPECT_TRUE(std::equal(run.out.begin(), run.out.end(), healthy.out.begin()));
    if (threads == 1) first.assign(run.out.begin(), run.out.end());
    EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == first);
  }
  // And on one core.
  const Outcome single = avi_test::RunOnOneCore([&] { return Run("--quiet " + damaged + " -"); });
  ASSERT_NE(single.status, -1);
  EXPECT_EQ(single.status, c.whole ? 0 : 1);
  EXPECT_TRUE(Bytes(single.out.begin(), single.out.end()) == first);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedContainerIndexTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelmora
