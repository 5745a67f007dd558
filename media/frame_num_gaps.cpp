/*
 * Reads just enough of an H.264 stream to notice that a reference picture is missing. Read takes
 * one NAL unit at a time: parameter sets go into two maps, and a slice is followed from its
 * picture parameter set to the sequence parameter set, which tells how to read its frame_num.
 * Units must come in decode order, because each picture is compared with the reference number left
 * by the ones before it.
 */
#include "media/frame_num_gaps.h"

#include <vector>

namespace pelmora {

namespace {

constexpr int kNonIdrSlice = 1;
constexpr int kIdrSlice = 5;
constexpr int kSequenceParameters = 7;
constexpr int kPictureParameters = 8;
// Bytes of a unit read at most: what comes before frame_num, with room for scaling lists.
constexpr int kBytesRead = 512;

// Exp-Golomb and fixed-width fields of a NAL unit's payload, emulation prevention bytes
// removed. Reading past the end gives zeros and sets `failed`.
class Fields {
 public:
  // A 3 after two zero bytes is dropped, so 00 00 03 01 becomes 00 00 01. The limit counts the
  // bytes kept, not those read.
  Fields(const std::uint8_t* payload, int size) {
    int zeros = 0;
    for (int at = 0; at < size && static_cast<int>(bytes_.size()) < kBytesRead; ++at) {
      if (zeros >= 2 && payload[at] == 3) {
        zeros = 0;
        continue;
      }
      zeros = payload[at] == 0 ? zeros + 1 : 0;
      bytes_.push_back(payload[at]);
    }
  }
  bool failed = false;

  int Bits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }
  int Bit() {
    if (bit_ >= 8 * static_cast<std::int64_t>(bytes_.size())) {
      failed = true;
      return 0;
    }
    const int value = (bytes_[static_cast<std::size_t>(bit_ >> 3)] >> (7 - (bit_ & 7))) & 1;
    ++bit_;
    return value;
  }
  // Bits 00101 have two leading zeros, then the marker 1, then 01: 4 - 1 + 1 = 4. Testing `failed`
  // ends the loop past the data, where Bit gives zeros forever.
  int Unsigned() {
    int zeros = 0;
    while (Bit() == 0) {
      if (failed || ++zeros > 31) {
        failed = true;
        return 0;
      }
    }
    return static_cast<int>((std::int64_t{1} << zeros) - 1 + Bits(zeros));
  }
  // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
  int Signed() {
    const int code = Unsigned();
    return (code & 1) != 0 ? (code + 1) / 2 : -(code / 2);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t bit_ = 0;
};

bool HasChromaFields(int profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// Nothing is kept; the list is read only to reach the fields behind it. Once `next` is 0 no more
// deltas are stored: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, and the list ends after
// one field.
void SkipScalingList(Fields& fields, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + fields.Signed() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

bool FrameNumGaps::Read(const std::uint8_t* unit, int size) {
  if (size < 2) return false;
  const int type = unit[0] & 0x1F;
  const bool reference = ((unit[0] >> 5) & 3) != 0;
  Fields fields(unit + 1, size - 1);
  if (type == kSequenceParameters) {
    const int profile = fields.Bits(8);
    fields.Bits(16);  // constraint flags, level
    const int id = fields.Unsigned();
    Sequence sequence;
    if (HasChromaFields(profile)) {
      const int chroma = fields.Unsigned();
      if (chroma == 3) sequence.separateColourPlanes = fields.Bit() != 0;
      fields.Unsigned();  // bit depths
      fields.Unsigned();
      fields.Bit();
      if (fields.Bit() != 0) {
        for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
          if (fields.Bit() != 0) SkipScalingList(fields, i < 6 ? 16 : 64);
        }
      }
    }
    sequence.frameNumBits = fields.Unsigned() + 4;
    const int countType = fields.Unsigned();
    if (countType == 0) {
      fields.Unsigned();
    } else if (countType == 1) {
      fields.Bit();
      fields.Signed();
      fields.Signed();
      const int cycle = fields.Unsigned();
      // Stopping on `failed` keeps a damaged count from spinning long after the data has run out.
      for (int i = 0; i < cycle && !fields.failed; ++i) fields.Signed();
    }
    fields.Unsigned();  // max_num_ref_frames
    sequence.gapsAllowed = fields.Bit() != 0;
    // A set that can't be read whole leaves the earlier one with this id in place.
    if (fields.failed || sequence.frameNumBits > 16 || id > 31) return false;
    sequences_[id] = sequence;
    return false;
  }
  if (type == kPictureParameters) {
    const int id = fields.Unsigned();
    const int sequence = fields.Unsigned();
    if (!fields.failed) pictures_[id] = sequence;
    return false;
  }
  if (type != kNonIdrSlice && type != kIdrSlice) return false;
  if (fields.Unsigned() != 0) return false;  // not the picture's first slice
  fields.Unsigned();                         // slice_type
  const auto picture = pictures_.find(fields.Unsigned());
  const auto sequence =
      picture != pictures_.end() ? sequences_.find(picture->second) : sequences_.end();
  // Without its parameter sets frame_num can't be located, so the reference is forgotten and the
  // next picture isn't measured against a stale number.
  if (fields.failed || sequence == sequences_.end()) {
    referenceFrameNum_ = -1;
    return false;
  }
  if (sequence->second.separateColourPlanes) fields.Bits(2);
  const int bits = sequence->second.frameNumBits;
  const int frameNum = fields.Bits(bits);
  if (fields.failed) {
    referenceFrameNum_ = -1;
    return false;
  }
  // With 4 bits the wrap is 16: after reference 15, frame_num 0 is next in turn and 1 means a
  // loss, since (15 + 2) % 16 = 1. The reference then becomes 0.
  const int wrap = 1 << bits;
  const bool lost = type != kIdrSlice && !sequence->second.gapsAllowed && referenceFrameNum_ >= 0 &&
                    frameNum == (referenceFrameNum_ + 2) % wrap;
  // Decoding goes on as if the lost picture were there.
  if (lost) referenceFrameNum_ = (frameNum + wrap - 1) % wrap;
  // A picture that is no reference leaves the number alone, so several in a row may share one
  // frame_num without counting as a loss.
  if (type == kIdrSlice || reference) referenceFrameNum_ = frameNum;
  return lost;
}

}  // namespace pelmora
