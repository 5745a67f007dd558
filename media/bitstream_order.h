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

namespace pelmora {

class BitstreamOrder {
 public:
  // Null when the stream's codec is not one whose order is read here.
  static std::unique_ptr<BitstreamOrder> For(const AVCodecParameters* codec);
  ~BitstreamOrder();
  BitstreamOrder(const BitstreamOrder&) = delete;
  BitstreamOrder& operator=(const BitstreamOrder&) = delete;

  // Reads the order of the packet's picture; once a packet's cannot be read, none is.
  void Add(const AVPacket& packet);
  // Whether every packet added so far gave its order.
  bool complete() const { return complete_; }
  // One value per packet added, in decode order: sorting by them gives presentation order.
  const std::vector<std::int64_t>& orders() const { return orders_; }

 private:
  BitstreamOrder() = default;
  bool AddCount(const AVPacket& packet);
  bool AddPictureType(const AVPacket& packet);

  AVCodecID codecId_ = AV_CODEC_ID_NONE;
  CodecContextPtr context_;  // the parser's view of the stream parameters
  AVCodecParserContext* parser_ = nullptr;
  int lengthSize_ = 0;  // bytes of each NAL unit's length prefix; 0: start codes
  bool complete_ = true;
  bool started_ = false;         // some packet gave its order
  std::int64_t period_ = 0;      // refreshes so far
  std::int64_t references_ = 0;  // MPEG pictures that others refer to, so far
  std::int64_t shownSince_ = 0;  // B pictures since the last of them
  bool refreshNext_ = false;     // an end of sequence came: the next picture starts anew
  std::vector<std::int64_t> orders_;
};

}  // namespace pelmora
