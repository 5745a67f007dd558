// The index of a video stream in a container other than AVI, built when the file is
// opened: every packet of the stream in decode order with its position, timestamps and
// key flag, and each picture's place in presentation order.
//
// Numbering rule: frame n is the n-th picture in presentation order. Pictures are ordered
// by their presentation timestamps, ties in decode order. Packets the container marks for
// discarding (those an edit list keeps only so that the pictures after them decode) are
// no frames; a negative start time moves nothing, the earliest picture shown is frame 0.
// Streams where some packet carries no presentation timestamp (raw H.264/HEVC, MPEG
// program streams that stamp only some pictures), or whose timestamps order the first
// pictures otherwise than their decoder puts them out (timestamps made up from decode
// order by a remux), are ordered as the decoder puts their pictures out, found by one
// decoding pass when the file is opened: decode order is not presentation order once
// pictures are reordered. The check decodes the first packets of every stream on open;
// of those, pictures the decoder does not put out (leading pictures of an open GOP that
// the stream starts with) are no frames either.
//
// Random access to frame n starts at the key packet that precedes n in decode order and
// is itself shown no later than n, so that leading pictures of an open GOP, which refer to
// pictures before their key frame, are decoded from the key frame before.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/ffmpeg_handles.h"

namespace pelmora {

// Called while an index is built, with the bytes read so far and the file's size (0 when
// unknown); during a decoding pass, with the packets decoded and the packets to decode.
// The last call has done == total.
using IndexProgress = std::function<void(std::int64_t done, std::int64_t total)>;

struct MediaPacket {
  std::int64_t position = -1;  // byte position in the file, -1 unknown
  std::int64_t dts = AV_NOPTS_VALUE;
  std::int64_t pts = AV_NOPTS_VALUE;
  bool key = false;
  bool discard = false;
  std::int64_t rank = -1;  // the picture's place in presentation order; -1: no frame
};

class MediaIndex {
 public:
  // How a packet read after a seek is found in the index.
  enum class Identity { kPosition, kNone };

  void Add(const AVPacket& packet);
  // Makes the packet's picture no frame, as if the container marked it for discarding;
  // the pictures are ranked again afterwards.
  void Drop(std::int64_t decodeOrdinal);
  // Ranks the pictures by their presentation timestamps; false when some packet has none.
  bool RankByTimestamps();
  // Ranks the pictures in the order given: decode ordinals, earliest shown first.
  void RankInOrder(const std::vector<std::int64_t>& decodeOrdinals);

  std::int64_t pictures() const { return static_cast<std::int64_t>(decodeOfRank_.size()); }
  std::int64_t packetCount() const { return static_cast<std::int64_t>(packets_.size()); }
  const MediaPacket& packet(std::int64_t decodeOrdinal) const {
    return packets_[static_cast<std::size_t>(decodeOrdinal)];
  }
  std::int64_t DecodeOrdinalOfRank(std::int64_t rank) const {
    return decodeOfRank_[static_cast<std::size_t>(rank)];
  }

  Identity identity() const { return identity_; }
  // The decode ordinal of a packet read from the file, or -1.
  std::int64_t Find(const AVPacket& packet) const;
  // Whether the packet can be found again after a seek (it has a position of its own).
  bool Findable(std::int64_t decodeOrdinal) const;

  // The decode ordinal of the key packet to start decoding at for frame n.
  std::int64_t StartFor(std::int64_t n) const;
  // The key packet before `decodeOrdinal` in decode order, or -1.
  std::int64_t KeyBefore(std::int64_t decodeOrdinal) const;

 private:
  void ChooseIdentity();

  std::vector<MediaPacket> packets_;
  std::vector<std::int64_t> decodeOfRank_;
  std::vector<std::int64_t> keys_;  // decode ordinals of the key packets
  Identity identity_ = Identity::kNone;
  std::unordered_map<std::int64_t, std::int64_t> byIdentity_;
};

// Why the index of a file could not be built, in a sentence; empty when it was.
struct IndexOutcome {
  std::map<int, MediaIndex> byStream;  // by stream index, one per video stream
  std::string failure;
};

// One pass of the demuxer over the opened file, indexing every video stream. Raw
// elementary streams are then ordered by a decoding pass on a second opening of `path`.
// Once `*cancel` is set (null: never), both passes give up at their next packet and the
// outcome is a failure.
IndexOutcome BuildMediaIndexes(AVFormatContext* input, const std::string& path,
                               const AVInputFormat* format, const IndexProgress& progress,
                               const std::atomic<bool>* cancel = nullptr);

}  // namespace pelmora
