// The index of a video stream in a container other than AVI, built when the file is
// opened: every packet of the stream in decode order with its position, timestamps and
// key flag, and each picture's place in presentation order.
//
// Numbering rule: frame n is the n-th picture in presentation order. Pictures are ordered
// by their presentation timestamps, ties in decode order. Packets the container marks for
// discarding (those an edit list keeps only so that the pictures after them decode) are
// no frames; a negative start time moves nothing, the earliest picture shown is frame 0.
// Where some packet carries no presentation timestamp (raw H.264/HEVC, MPEG program
// streams that stamp only some pictures), or the timestamps of a codec that reorders
// pictures show no reordering (timestamps made up from decode order by a remux), the
// order the bitstream states ranks them (see bitstream_order.h). Nothing is decoded for
// that. The decoder is asked only where nothing else tells: where the stream starts inside
// a GOP (pictures before its first key picture, or leading pictures of an open GOP that
// the stream starts with, which the decoder does not put out and are no frames), where
// the timestamps are in doubt and the bitstream's order cannot be read, and where no
// order can be read at all (a decoding pass over the whole stream). Pictures that decode
// on their own are never decoded for their order.
//
// Damage the demuxer sees (the rule of every container): a frame whose packet is lost or
// cut short is a read failure at its place, never dropped from the numbering. Evidence is
// what the demuxer reports, as warnings or errors, while the file is opened and read
// (a file that ends early, a block for a track the file lacks, a packet cut short, data
// it cannot read), and a transport stream whose size is no whole number of its packets.
//   - The packets read just before and just after a report are damaged (the demuxer may
//     have read on into what it reported; a parser may carry the damage into the packet
//     after next), and so is the last packet before a read error or a cut transport
//     stream. A damaged packet is not decoded: it fails with every frame decoded from it
//     up to the next key picture.
//   - Pictures that are missing altogether are placed only where the timestamps prove
//     them: the stream is ranked by its timestamps, and every picture lies on the grid of
//     its constant frame rate (to a tick, for timestamps rounded to milliseconds). Then a
//     step of k frames across the packets read after the report (or a few before it, the
//     pictures shown next to a lost one) is k - 1 pictures lost; steps in the data read
//     cleanly before the report are the stream's own. In Matroska, where a stream starts at
//     time 0 and the segment states its duration, grid places before the first picture
//     (where the report came before it) and up to the duration are lost too. They are
//     unreadable pictures put where the demuxer first reported damage in decode order
//     (right after the key packet before the first of them, where the report came while
//     the file was opened), so the frames decoded after them up to the next key fail.
//     A variable frame rate proves nothing: no picture is placed in it.
//   - A stream whose end was cut off (a report after its last packet) and whose lost
//     pictures cannot be placed gets one unreadable picture after its last: its last
//     frame fails, and a run over it exits 1 after the whole frames before.
//   - A transport stream picture the parser joined to the one before (its first start
//     code damaged) is found by the transport packets themselves, where the timestamps
//     of a constant frame rate skip a picture: it is placed as if reported there.
// Raw H.264/HEVC streams, whose demuxer reports nothing of this: pictures their picture
// order counts or H.264 frame numbers prove missing are read failures at their places
// (see bitstream_order.h), a picture whose header the bitstream's parser reports it cannot
// read is damaged (and, where its order is a guess, the frames decoded after its key packet
// fail; see BitstreamOrder::unplaced()), a raw HEVC stream whose last picture is cut short (its
// decoder, on slice threads, finds a row that starts past the data) fails at that frame,
// and a raw stream that ends with what begins a picture but none of its slices fails at
// one frame after its last.
// A healthy file gives no report, so its frames are untouched. Where the timestamps of a
// transport stream or Matroska file and the order its bitstream states disagree, a
// timestamp was damaged: the bitstream's order ranks the pictures; so does decode order
// where the timestamps of a codec that never reorders its pictures (VP8, VP9, AV1)
// reorder them.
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
#include "media/frame_index.h"

namespace pelmora {

// Called while an index is built, with the bytes read so far and the file's size (0 when
// unknown); during a decoding pass, with the packets decoded and the packets to decode.
// The last call has done == total.
using IndexProgress = std::function<void(std::int64_t done, std::int64_t total)>;

struct MediaPacket {
  std::int64_t position = -1;  // byte position in the file, -1 unknown
  int size = 0;
  std::int64_t dts = AV_NOPTS_VALUE;
  std::int64_t pts = AV_NOPTS_VALUE;
  bool key = false;
  bool discard = false;
  std::int64_t order = AV_NOPTS_VALUE;  // what the pictures are ranked by (pts, picture order)
  std::int64_t rank = -1;               // the picture's place in presentation order; -1: no frame
  std::int64_t duration = 0;            // as the container states it, 0 unknown
  // A picture the container shows is there whose packet the file does not hold (lost or
  // cut off): it is never read, and is a read failure at its place.
  bool unreadable = false;
  // A packet read where the demuxer reported damage (cut short, data missing): it is not
  // decoded, and is a read failure at its place.
  bool damaged = false;
};

class MediaIndex : public FrameIndex {
 public:
  // How a packet read after a seek is found in the index.
  enum class Identity { kPosition, kNone };

  void Add(const AVPacket& packet);
  // Adds a picture that the container shows is there, after the last packet, but whose
  // packet cannot be read (cut short): a read failure at its place. It is shown `after`
  // time units after the last packet's picture and decodes on its own.
  // Once the pictures are ranked, it is shown after every other.
  void AddUnreadable(std::int64_t after);
  // Puts a picture whose packet the file lacks before the packet `decodeOrdinal` (at the
  // end when it is packetCount()), shown at `pts`; `key`: it would decode on its own.
  // The pictures are ranked again afterwards.
  void InsertUnreadable(std::int64_t decodeOrdinal, std::int64_t pts, bool key);
  // Puts a picture whose packet the file lacks before the packet `decodeOrdinal`, ranked
  // by `order` among the orders the bitstream states; it does not decode on its own. The
  // pictures are ranked again afterwards.
  void InsertMissing(std::int64_t decodeOrdinal, std::int64_t order);
  // Makes the packet a read failure at its place: the demuxer reported it damaged.
  void MarkDamaged(std::int64_t decodeOrdinal);
  // Makes the packet's picture no frame, as if the container marked it for discarding;
  // the pictures are ranked again afterwards.
  void Drop(std::int64_t decodeOrdinal);
  // Ranks the pictures by their presentation timestamps; false when some packet has none.
  bool RankByTimestamps();
  // Ranks the pictures by the values given, one per packet in decode order (the picture
  // order read from the bitstream), ties in decode order.
  void RankByOrder(const std::vector<std::int64_t>& orders);
  // Ranks the pictures in the order given: decode ordinals, earliest shown first.
  void RankInOrder(const std::vector<std::int64_t>& decodeOrdinals);
  // Whether the stream starts at a key picture that is shown before every other picture:
  // then the decoder puts out every picture from the first one on. Pictures ranked before
  // it (leading pictures of an open GOP cut from the one before) may not come out.
  bool StartsAtFirstShownKey() const;
  // Whether some packet's presentation timestamp is earlier than the packet's before it:
  // the timestamps reorder the pictures, so they were not made up from decode order.
  bool TimestampsReorder() const;

  std::int64_t pictures() const { return static_cast<std::int64_t>(decodeOfRank_.size()); }
  std::int64_t packetCount() const { return static_cast<std::int64_t>(packets_.size()); }
  const MediaPacket& packet(std::int64_t decodeOrdinal) const {
    return packets_[static_cast<std::size_t>(decodeOrdinal)];
  }
  std::int64_t DecodeOrdinalOfRank(std::int64_t rank) const {
    return decodeOfRank_[static_cast<std::size_t>(rank)];
  }
  const std::vector<std::int64_t>& decodeOfRank() const { return decodeOfRank_; }

  Identity identity() const { return identity_; }
  // The decode ordinal of a packet read from the file, or -1: found by its position and
  // size, so that the tail of a packet cut by a seek, which the demuxer puts out at the
  // position sought, is not taken for the packet that starts there.
  std::int64_t Find(const AVPacket& packet) const;
  // Whether the packet can be found again after a seek (it has a position of its own).
  bool Findable(std::int64_t decodeOrdinal) const;
  // The latest packet at or before `decodeOrdinal` that can be found again, or -1.
  std::int64_t FindableAtOrBefore(std::int64_t decodeOrdinal) const;

  // Frame n's packet (by decode ordinal).
  FrameEntry Entry(std::int64_t n) const override;
  // The decode ordinal of the key packet to start decoding at for frame n.
  std::int64_t StartFor(std::int64_t n) const override;
  // The key packet before `decodeOrdinal` in decode order, or -1.
  std::int64_t KeyBefore(std::int64_t decodeOrdinal) const override;

 private:
  void ChooseIdentity();
  void ListKeys();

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

// One pass of the demuxer over the opened file, indexing every video stream. Where the
// decoder must be asked (see the top of the file), it decodes from a second opening of
// `path`. Once `*cancel` is set (null: never), both give up at their next packet
// and the outcome is a failure. `damagedAtOpen`: the demuxer reported damage while the
// file was opened (its stream parameters read), at a place the pass cannot tell.
IndexOutcome BuildMediaIndexes(AVFormatContext* input, const std::string& path,
                               const AVInputFormat* format, const IndexProgress& progress,
                               const std::atomic<bool>* cancel = nullptr,
                               bool damagedAtOpen = false);

}  // namespace pelmora
