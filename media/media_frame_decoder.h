// The frame decompressor for a video stream in a container other than AVI: frame n (the
// n-th picture in presentation order, see media_index.h) decoded and delivered as a
// PackedDib, with the contract of the AVI frame decoder.
//
// Each packet sent to the decoder carries its picture's place in presentation order as
// its timestamp, so every picture the decoder puts out says which frame it is, whatever
// the decoder's delay and reordering. Fetching goes on from where decoding stands when n
// lies ahead and no key frame of n's comes before the current run; otherwise it seeks to
// the key packet of n (by byte position for the MPEG and raw containers, by time through
// the container's own index for MP4/MOV and Matroska) and decodes forward. When frame n
// does not come out of a run (pictures the decoder drops after a seek, a key flag that is
// wrong), it starts one key packet further back, and in the end at the top of the file
// (the seek strategy of every frame source, run_starts.h).
//
// Long-GOP streams decode on frame threads while the decoder reports nothing wrong. At
// the first error it logs, packet it refuses or picture it flags, the run is decoded again
// from its key packet by a careful decoder (no frame threads, errors refuse the packet),
// which decodes the rest of this decoder's life: what it makes of damage does not depend
// on which thread decoded what; long-GOP streams that never decode on frame threads
// (packed MPEG-4) are decoded carefully from the start. There a packet the decoder
// refuses, reports an error on or brings out a flagged picture from fails the frames of
// its GOP decoded from it on (for the leading pictures of an open GOP, from the GOP
// before: the rule of failed_frames.h), so frame n fails or gives the same picture however
// it is reached. A failure in
// the first GOP of a run that starts at a key packet inside the stream may come of the
// pictures the seek left out: such a frame is decoded again from a key packet further
// back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "avi/avifile.h"
#include "media/decoder_setup.h"
#include "media/dib_composer.h"
#include "media/failed_frames.h"
#include "media/ffmpeg_handles.h"
#include "media/frame_source.h"
#include "media/media_file.h"
#include "media/media_index.h"
#include "media/run_starts.h"

namespace pelmora {

class StreamGuesses;

class MediaFrameDecoder : public FrameSource, private FrameRuns {
 public:
  // A decoder for the video stream `video` of the file (its index, and the parameters
  // that opening the file read, which a container whose header gives its streams does
  // not read again when the decoder opens the file). Null when
  // the file cannot be opened, no decoder handles the stream, or its first frame cannot be
  // decoded or would not compose. Long-GOP streams decode on kFrameThreads frame threads,
  // those that fetch on one thread (FetchesOnOneThread) on one. `guesses`: the encoder
  // guesses the stream's decoders share (null: guessed for this one). `outOfMemory`, where
  // given, is set when memory was what it lacked.
  static std::unique_ptr<MediaFrameDecoder> Open(const std::string& path,
                                                 const AVInputFormat* format,
                                                 const MediaVideoStream& video,
                                                 const std::shared_ptr<StreamGuesses>& guesses = {},
                                                 bool* outOfMemory = nullptr);
  // A decoder for a run on a stream that a decoder opened already: its first frame is not
  // decoded at open, and long-GOP streams decode on `frameThreadsFor(codec)` frame threads.
  using FrameThreadsFor = std::function<int(AVCodecID codec)>;
  static std::unique_ptr<MediaFrameDecoder> OpenForRun(
      const std::string& path, const AVInputFormat* format, const MediaVideoStream& video,
      const FrameThreadsFor& frameThreadsFor, const std::shared_ptr<StreamGuesses>& guesses = {},
      bool* outOfMemory = nullptr);

  // Frame n, or null (n outside the index, or the frame cannot be decoded).
  const BITMAPINFOHEADER* Fetch(std::int32_t n) override;
  bool Advance(std::int32_t n) override;
  const AVFrame* FetchPicture(std::int32_t n) override;
  // Frame n is the same however it is reached: the decoder and its pictures go, and the
  // next fetch decodes from a key packet on a new one.
  void ReleasePictures() override;

  // For a stream of an intra-only codec, whose pictures go to decoders of their own: the
  // packet of frame n, moved into `out` (which must be empty). Packets are read in decode
  // order from where reading stands, after a seek to frame n's packet when it lies behind.
  // False when it can't be read (the file ends short of it): fetching decides frame n.
  bool TakePacket(std::int32_t n, AVPacket* out);
  // Whether the stream's packets are the file's bytes as stored (Y4M, headerless YUV).
  bool PacketsAsStored() const;
  // Where frame n's packet lies in the file, where PacketsAsStored, to be read by whoever
  // decodes it. False for a frame without a packet to read, and for the other containers.
  bool PacketPlace(std::int32_t n, std::int64_t* position, int* size) const;
  // Whether a run may decode on this decoder as on one of its own (OpenForRun leaving the
  // frame threads to kFrameThreads): a long-GOP stream on that many frame threads, not
  // turned careful. Which pictures come out of frame threads before a careful decoder
  // takes over hangs on their number, and nothing else tells the two apart.
  bool DecodesAsARunDoes() const { return frameThreads_ && frameThreadCount_ == 0 && !careful_; }
  // The stream's codec parameters and time base, valid while this decoder is.
  const AVCodecParameters* parameters() const { return stream_->codecpar; }
  AVRational timeBase() const { return stream_->time_base; }

 private:
  enum class Outcome { kFound, kMissed, kFailed, kDamaged, kFrameThreadsDamaged };

  MediaFrameDecoder() = default;
  const AVFrame* Find(std::int32_t n);
  // The file opened at its top, its parameters as known_ has them where it can.
  InputContextPtr OpenFile() const;
  bool OpenInput();
  bool OpenCodec();
  void NoteFailure(std::int64_t decodeOrdinal);
  bool ReadTo(std::int64_t start);
  bool ReadNext();
  bool Reposition(std::int64_t start) override;
  RunEnd DecodeUpTo(std::int64_t n) override;
  std::int64_t runStart() const override { return runStart_; }
  bool SeekTo(std::int64_t start);
  bool SkipTo(std::int64_t start);
  Outcome DecodeUntil(std::int64_t n);
  bool SendNext();
  bool Send(AVPacket* packet, std::int64_t decodeOrdinal);

  std::string path_;
  const AVInputFormat* format_ = nullptr;
  int streamIndex_ = -1;
  std::shared_ptr<const MediaIndex> index_;
  std::shared_ptr<const StreamParameters> known_;  // read when the file was opened
  bool byteSeek_ = false;

  InputContextPtr input_;
  AVStream* stream_ = nullptr;
  EncoderGuesses guesses_;
  bool inputUntouched_ = false;
  CodecContextPtr codec_;
  bool frameThreads_ = false;  // the stream is one to decode on frame threads
  int frameThreadCount_ = 0;   // 0: as many as the cores
  bool careful_ = false;       // frame threads gave up on damage: see the top of the file
  ErrorCount errors_;          // errors the decoder reported
  bool frameThreadsDamaged_ = false;
  PacketPtr packet_;

  // The current run of decoding, from the last reposition on.
  bool positioned_ = false;
  std::int64_t runStart_ = 0;    // decode ordinal of the key packet the run started at
  std::int64_t nextPacket_ = 0;  // decode ordinal of the next packet to send
  bool inputEnded_ = false;
  bool decoderEnded_ = false;
  bool startChecked_ = false;      // the run's key picture was seen to be one
  std::int64_t highestRank_ = -1;  // the latest frame put out in this run
  std::int64_t lastTarget_ = -1;
  Outcome lastOutcome_ = Outcome::kMissed;     // how the last run of a fetch ended
  std::map<std::int64_t, FramePtr> pictures_;  // received, by frame number
  FailedFrames failed_;  // the packets that failed (careful), by decode ordinal

  std::int32_t deliveredFrame_ = -1;
  const BITMAPINFOHEADER* delivered_ = nullptr;
  DibComposer composer_;
};

}  // namespace pelmora
