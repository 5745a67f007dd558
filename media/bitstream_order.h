// The presentation order of a stream's pictures as its bitstream states it, read from each
// packet without decoding it: for H.264 and HEVC the picture order count (from the codec's
// parser), counted anew at each instantaneous decoder refresh; for MPEG-1/2 and MPEG-4
// Part 2 the picture coding types, as their decoders order pictures. It serves streams
// whose packets carry no presentation timestamps (raw H.264/HEVC, program and transport
// streams that stamp only some pictures), and checks the timestamps of those that do.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/ffmpeg_handles.h"
#include "media/frame_num_gaps.h"

namespace pelmora {

class MediaIndex;

class BitstreamOrder {
 public:
  // Null when the stream's codec is not one whose order is read here. `placesMisread`: a
  // picture whose order the parser reports it cannot read (after the first picture whose
  // order it read) gets a guessed one and is listed in unplaced(), rather than ending the
  // reading; only for streams whose packets are those the parser sees (raw H.264/HEVC).
  static std::unique_ptr<BitstreamOrder> For(const AVCodecParameters* codec,
                                             bool placesMisread = false);
  ~BitstreamOrder();
  BitstreamOrder(const BitstreamOrder&) = delete;
  BitstreamOrder& operator=(const BitstreamOrder&) = delete;

  // Reads the order of the packet's picture; once a packet's cannot be read, none is.
  void Add(const AVPacket& packet);
  // Whether every packet added so far gave its order.
  bool complete() const { return complete_; }
  // One value per packet added, in decode order: sorting by them gives presentation order.
  const std::vector<std::int64_t>& orders() const { return orders_; }
  // Whether the last packet added held no picture, only what comes before one (parameter
  // sets, supplemental information): the stream was cut off inside an access unit.
  bool endsBeforePicture() const { return endsBeforePicture_; }
  // One flag per packet added: its picture follows a reference picture the stream lacks,
  // right before it in decode order (H.264 only).
  const std::vector<bool>& referenceLostBefore() const { return referenceLostBefore_; }
  // Decode ordinals of the packets whose parsing reported an error, after the first picture
  // whose order was read (before it, errors are what a stream cut inside a GOP starts
  // with): damaged data, which no healthy stream holds.
  const std::vector<std::int64_t>& misread() const { return misread_; }
  // Those of them whose order could not be read, and key pictures (IDR, intra random access)
  // with predicted slices, retyped by damage, whose order says nothing. Their order is a
  // guess, the earliest place they may be shown at: right after their key picture (an HEVC
  // trailing picture, an H.264 picture after an IDR picture), else right after every
  // picture decoded before their key packet. The
  // pictures shown between there and their true place move one frame: every picture
  // decoded from `failsFrom` (their key packet, or the packet after it) on is in doubt.
  struct Unplaced {
    std::int64_t decodeOrdinal = 0;
    std::int64_t failsFrom = 0;
  };
  const std::vector<Unplaced>& unplaced() const { return unplaced_; }

 private:
  BitstreamOrder() = default;
  bool AddCount(const AVPacket& packet);
  bool AddPictureType(const AVPacket& packet);

  AVCodecID codecId_ = AV_CODEC_ID_NONE;
  CodecContextPtr context_;  // the parser's view of the stream parameters
  AVCodecParserContext* parser_ = nullptr;
  ErrorCount parserErrors_;  // what the parser logged on context_
  bool placesMisread_ = false;
  int lengthSize_ = 0;  // bytes of each NAL unit's length prefix; 0: start codes
  bool complete_ = true;
  bool started_ = false;         // some packet gave its order
  std::int64_t period_ = 0;      // refreshes so far
  std::int64_t references_ = 0;  // MPEG pictures that others refer to, so far
  std::int64_t shownSince_ = 0;  // B pictures since the last of them
  bool refreshNext_ = false;     // an end of sequence came: the next picture starts anew
  std::vector<std::int64_t> orders_;
  FrameNumGaps frameNumGaps_;
  bool referenceLost_ = false;  // of the packet read last
  bool endsBeforePicture_ = false;
  std::vector<bool> referenceLostBefore_;
  std::int64_t highest_ = INT64_MIN;           // the highest order read so far
  std::int64_t highestBeforeKey_ = INT64_MIN;  // and before the latest key packet
  std::int64_t keyOrder_ = INT64_MIN;          // the latest key packet's
  std::int64_t latestKey_ = -1;                // its decode ordinal
  bool latestKeyIdr_ = false;                  // and it is an H.264 IDR picture
  // Of the packet read last: the parser logged an error, it gave no order, (HEVC) its
  // first slice is of a trailing picture, and it is a key picture with predicted slices.
  bool misreadLast_ = false;
  bool unplacedLast_ = false;
  bool trailingLast_ = false;
  bool retypedKeyLast_ = false;
  bool sequenceLast_ = false;  // sequence parameters come before its first slice
  bool idrLast_ = false;       // it is an H.264 IDR picture, read as one
  std::vector<std::int64_t> misread_;
  std::vector<Unplaced> unplaced_;
};

// A picture that the picture order counts of a stream prove missing from it: the order value
// it would have, and the decode ordinal before which it goes (right after the key packet it
// can follow at the earliest, so that the pictures decoded after it up to the next key fail).
struct MissingPicture {
  std::int64_t decodeOrdinal = 0;
  std::int64_t order = 0;
};

// The pictures missing from an H.264/HEVC stream ranked by its picture order counts. Only
// where the counts leave no doubt: every step between the counts of pictures shown one after
// the other is the stream's one step, except steps of exactly two, at most one in a coded
// video sequence; and the missing picture lies inside the stream, not past where it was cut
// off: a later sequence starts after it, or it is shown before the last key picture of its
// sequence and a picture decoded after that key is shown after it (the pictures shown before
// a key picture are all decoded before the first one shown after it). Leading pictures of the
// stream's first key picture, which may not be put out at all, prove nothing, and nor does a
// stream with a picture whose order is a guess.
std::vector<MissingPicture> MissingByPictureOrder(const MediaIndex& index,
                                                  const BitstreamOrder& bitstream);

}  // namespace pelmora
