// The pictures of a video stream decoded once, in order, by one decoder with frame threads,
// and numbered exactly as the frame decoder behind AVIStreamGetFrame numbers them when it
// is fetched frame by frame from `first` on:
//
// - a picture's number is the number of the chunk sent `has_b_frames` packets before the
//   one that brought it out (pictures drained at the end move the window on as packets
//   would), never less than the number before it plus one;
// - frame n is the last picture numbered n or less;
// - the first fetch goes to the key frame at or before `first`, and one key frame further
//   back (in the end to the top) when the first picture is numbered past `first` or is no
//   key picture.
//
// With frame threads a picture comes out some packets later than without; the packet that
// brought it out is known from the picture's pkt_dts, and the delay from the thread that
// decoded it, so the numbers are the same. Whatever this decoder cannot vouch for (a
// decoding error, a packet without a timestamp, a stream that ends before a frame, too
// many packets without a picture) makes it give up: the caller leaves that frame and the
// rest to frame-by-frame fetching, which decides them as it always has. A failure there
// fails the frames from it up to the next key picture; this decoder gives up at the first
// error, before handing out any of them, so that rule is frame-by-frame fetching's alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "avi/avifile.h"
#include "media/decoder_setup.h"
#include "media/ffmpeg_handles.h"
#include "media/packet_reader.h"

namespace pelmora {

class PictureDecoder {
 public:
  // A decoder of `threads` frame threads (1: none) on the stream; null when the file or
  // its codec cannot be opened.
  static std::unique_ptr<PictureDecoder> Open(const AviStreamFacts& facts, int threads);

  // Positions for frame `first`; false when frame-by-frame fetching must decide it.
  bool Begin(std::int64_t first);

  // Frame n, for n going up one by one from `first`: a new reference to its picture in
  // `out` (which must be empty). False when frame-by-frame fetching must decide it.
  bool Frame(std::int64_t n, AVFrame* out);

  // While `*cancel` is set, decoding gives up between two packets.
  void SetCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }

 private:
  using Picture = NumberedPicture;
  enum class Decoded { kFound, kStartsLate, kGiveUp };

  PictureDecoder() = default;
  bool OpenCodec();
  bool Reposition(std::int64_t keyFrame);
  Decoded DecodeUpTo(std::int64_t n);
  bool NextPicture(Picture* picture);
  bool NumberOf(const AVFrame* frame, std::int64_t* number);
  std::int64_t SentChunk(std::int64_t ordinal) const;

  std::unique_ptr<PacketReader> reader_;
  CodecContextPtr codec_;
  bool indexBroken_ = false;
  bool paintsOverLast_ = false;  // each picture painted over the last (RLE)
  bool sentSinceOpen_ = false;
  PacketPtr packet_;
  int threads_ = 1;
  EncoderGuesses guesses_;
  const std::atomic<bool>* cancel_ = nullptr;
  ErrorCount errors_;  // errors the decoder reported

  // The current run of decoding, from the last reposition on.
  std::int64_t runStart_ = 0;
  bool awaitingFirst_ = false;
  bool inputEnded_ = false;
  bool decoderEnded_ = false;
  std::deque<std::int64_t> sent_;  // chunk numbers of the latest packets sent
  std::int64_t sentCount_ = 0;     // packets sent in this run
  std::int64_t drained_ = 0;       // pictures received since the decoder was told to drain
  std::int64_t lastNumber_ = -1;
  std::int64_t sinceLastPicture_ = 0;  // packets sent since the last picture came out
  Picture held_;
  Picture ahead_;
};

}  // namespace pelmora
