// The frame decompressor behind AVIStreamGetFrameOpen: frame n of a video stream, decoded
// with libavformat and libavcodec and delivered as a PackedDib.
//
// Frame numbers are the file's own: frame n is the stream's n-th video chunk. The AVI
// demuxer gives each packet the chunk's number (plus the stored dwStart) as its dts and
// skips zero-length chunks, so the numbers of the packets have gaps where a zero-length
// chunk repeats the picture before it.
//
// Each picture the decoder puts out gets a frame number: the number of the chunk sent
// `has_b_frames` packets before the one that brought it out. For decoders without delay
// that is the chunk the picture came from; for MPEG-4 and H.264 with B-frames, whose
// pictures come out in display order one delay late, it is the picture's place in
// display order (leading B-frames dropped after a seek leave no trace in it).
//
// Frame n is the last picture numbered n or less, unless a failure makes it unreadable. A
// failure is a chunk with data that gives no picture (the decoder refuses it or fails on
// it) or a picture the decoder flags as damaged, and it fails every frame from it up to
// the next good key picture, which depends on nothing before it: the pictures in between
// may be predicted from what failed. A picture numbered m fails the frames from m on; a
// chunk c those from c on (for a chunk that is no key chunk, from c + 1 - has_b_frames
// when the decoder delays by more than one picture, since the B-frames decoded after a
// picture are shown before it), never one of the pictures that came out before it. A key
// chunk's failure lasts up to a key picture numbered at the next key chunk or later: its
// own picture, should the decoder give one, does not end it, and in an open GOP the
// B-frames after the next key chunk that are shown before its picture, which are
// predicted from the damaged GOP too, fail with it. Any other failure ends at the next
// good key picture numbered where it starts or later, so that the B-frames of an open GOP
// that a seek leaves without their references fail nothing from their key picture on. A
// refused chunk keeps its place in the numbering. Each fetch decides frame n on the course
// of decoding from a key frame at or before n, and a run that starts at a damaged key
// chunk (its first picture no good key picture) starts again a key frame further back, so
// that a seek and decoding in order meet the same failures and frame n fails or gives the
// same picture however it is reached. Where every picture is a key picture (intra-only
// codecs) a failure fails its own frames only. What fails is decided by FailedFrames
// (failed_frames.h), told of each failure in this numbering and by chunk.
//
// A chunk with data that reading passes over (the index lists it, or with a broken index
// the movie data holds it, but the demuxer does not deliver it) fails as well; for codecs
// whose pictures depend on earlier ones, no picture after it in that run is a frame either.
//
// Fetching goes forward from the current position when no key frame lies between it and
// n; otherwise it seeks to the key frame at or before n. When the first picture after a
// seek is numbered past n (open GOPs, packed B-frames) or is no key picture, or when the
// decoder ends without the picture of a chunk with data up to n (it drops pictures whose
// references lie before the seek), it seeks one key frame further back, and in the end to
// the top of the file. When reading in file order ends before chunk n while the index lists
// a chunk with data up to n, it seeks to the key frame at or before n (the seek strategy of
// every frame source, run_starts.h). The packets read per fetch are bounded.
//
// RLE pictures are painted over the picture before; each key chunk starts a fresh decoder
// on a cleared picture, so a chunk that stops short leaves the same picture however frame n
// is reached.
//
// Once a fetch has gone backwards (scrubbing), the pictures of the current run are kept,
// up to a memory budget, so that stepping back again is served without decoding.
//
// A decoder of a run's own (OpenForRun) decodes on frame threads and numbers pictures as
// the one thread does: a picture comes out some packets later than without frame threads,
// the packet that brought it out is known from the picture's pkt_dts (each packet's dts
// is its chunk's number plus that of chunk 0), and the delay from the thread that decoded
// it. It vouches only for frames decoded without a word of damage: at the first error the
// decoder reports in any thread, damaged picture, packet it cannot place or number, chunk
// that reading passed over, too many packets without a picture, or the end of the stream
// before a frame, it gives no frame, and the caller fetches that frame and the rest frame
// by frame, which decides them by the rules above.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "avi/avifile.h"
#include "media/chunk_index.h"
#include "media/decoder_setup.h"
#include "media/dib_composer.h"
#include "media/failed_frames.h"
#include "media/ffmpeg_handles.h"
#include "media/frame_source.h"
#include "media/last_numbered_up_to.h"
#include "media/run_starts.h"

namespace pelmora {

class AviFrameDecoder : public FrameSource, private FrameRuns {
 public:
  // A decoder for the `videoOrdinal`-th video stream of the file, whose stored facts are
  // `info` and which has `chunkCount` chunks (-1: unknown); `indexBroken` when the file's
  // index can't be trusted, so that frames are found by decoding from the top. Null when
  // the file cannot be opened or no decoder handles the stream. With a broken index the
  // file is read in its own order, and a packet counts as chunk n only where `movieChunks`
  // places chunk n; a chunk with data that reading passes over gives no picture, and past
  // the last chunk read only zero-length chunks repeat the picture before them. `guesses`:
  // the encoder guesses the stream's decoders share (null: guessed for this one).
  // `outOfMemory`, where given, is set when the decoder could not be opened for want of
  // memory.
  static std::unique_ptr<AviFrameDecoder> Open(const std::string& path, int videoOrdinal,
                                               const AVISTREAMINFOA& info, std::int64_t chunkCount,
                                               bool indexBroken, MovieChunks movieChunks = nullptr,
                                               std::shared_ptr<StreamGuesses> guesses = nullptr,
                                               bool* outOfMemory = nullptr);
  // A decoder of a run's own on the stream of `facts`, on kFrameThreads frame threads
  // whatever the cores (one thread for a codec that does not decode on frame threads): see
  // the top of the file.
  static std::unique_ptr<AviFrameDecoder> OpenForRun(const AviStreamFacts& facts);

  // Frame n, or null (n outside 0 .. dwLength - 1, no chunk n in the file, or it cannot
  // be decoded). A dwLength beyond the file's chunks does not make the last picture repeat.
  const BITMAPINFOHEADER* Fetch(std::int32_t n) override;
  // Decoding has the same course as when every frame is fetched, so that a decoder that
  // advances through the frames it does not deliver delivers the same pictures.
  bool Advance(std::int32_t n) override;
  const AVFrame* FetchPicture(std::int32_t n) override;
  void Restart() override;

 private:
  using Picture = NumberedPicture;
  enum class Next { kPicture, kEnd, kFailed };

  AviFrameDecoder() = default;
  // A run's decoder where `forRun`, else the source's decoder.
  static std::unique_ptr<AviFrameDecoder> OpenWith(const AviStreamFacts& facts, bool forRun,
                                                   bool* outOfMemory = nullptr);
  bool OpenInput();
  bool OpenCodec();
  bool Reposition(std::int64_t keyFrame) override;
  RunEnd DecodeUpTo(std::int64_t n) override;
  std::int64_t runStart() const override { return runStart_; }
  RunEnd AtEndOfInput(std::int64_t n) const;
  Next NextPicture(Picture* picture, std::int64_t* budget);
  bool NumberOfOutput(const AVFrame& frame, std::int64_t* number);
  void RememberSent(std::int64_t chunk);
  std::int64_t SentChunk(std::int64_t ordinal) const;
  bool GivesUp() const;
  bool CanVouchFor(const AVPacket& packet) const;
  const Picture* Find(std::int32_t n);
  void Remember(const Picture& picture);
  bool TakeChunkNumber(const AVPacket& packet);
  std::int64_t NextKeyFrameAfter(std::int64_t chunk) const;
  void ChunkFailed(std::int64_t chunk, bool key);
  bool DecodedAfterFailure(std::int64_t chunk) const;
  bool ChunkHoldsData(std::int64_t n) const;
  bool RepeatsAroundFailure(std::int64_t n, const Picture& found) const;
  const Picture* Recent(std::int64_t n) const;

  std::string path_;
  int videoOrdinal_ = 0;
  std::int64_t length_ = 0;
  std::int64_t chunkCount_ = -1;
  bool indexBroken_ = false;
  MovieChunks movieChunks_;  // with a broken index
  std::uint32_t storedStart_ = 0;

  InputContextPtr input_;
  AVStream* stream_ = nullptr;
  int streamIndex_ = -1;
  EncoderGuesses guesses_;
  std::int64_t timestampBase_ = 0;  // the dts of chunk 0
  ChunkIndex chunkIndex_;           // the stream's index, as this input read it
  bool inputUntouched_ = false;     // nothing read since the input was opened
  CodecContextPtr codec_;
  ErrorCount errors_;                  // errors the decoder logged
  bool intraOnly_ = false;             // every picture stands alone
  bool freshPerPicture_ = false;       // a fresh decoder for every picture (intra-only codecs)
  bool paintsOverLast_ = false;        // each picture painted over the last (RLE)
  bool historyOutlivesFlush_ = false;  // damaged pictures hang on what was decoded before
  bool freshAtReposition_ = false;     // the next reposition opens a fresh decoder
  bool sentSinceOpen_ = false;
  int runThreads_ = 0;  // a run's decoder: its frame threads; 0: the source's decoder
  PacketPtr packet_;

  // The current run of decoding, from the last reposition on.
  bool positioned_ = false;
  std::int64_t runStart_ = 0;  // the key frame the run started at
  bool awaitingFirst_ = false;
  bool inputEnded_ = false;
  bool decoderEnded_ = false;
  std::int64_t lastChunk_ = -1;  // number of the last packet read
  // Reading passed over a chunk with data (broken index): the pictures of a codec whose
  // pictures depend on the ones before can't be vouched for from then on.
  bool passedOver_ = false;
  std::deque<std::int64_t> sent_;       // numbers of the latest packets sent to the decoder
  std::int64_t sentCount_ = 0;          // packets sent in this run
  std::int64_t drained_ = 0;            // pictures received since the decoder was told to drain
  std::int64_t lastNumber_ = -1;        // number of the last picture received
  std::int64_t sinceLastPicture_ = 0;   // packets read since the last picture came out
  LastNumberedUpTo<Picture> pictures_;  // the last picture taken, and one received past it
  bool lastSentKey_ = false;            // whether the last packet sent came from a key chunk
  // The chunks of this run that gave no picture, and the frames failures make unreadable.
  FailedFrames failed_{&chunkIndex_};
  // Pictures of the current run, in order and without gaps, once scrubbing went back.
  bool keepRecent_ = false;
  std::deque<Picture> recent_;
  std::int64_t recentBytes_ = 0;

  std::int32_t lastFound_ = -1;  // the frame the last fetch or advance found, or -1
  std::int32_t deliveredFrame_ = -1;
  std::int64_t deliveredNumber_ = -1;
  const BITMAPINFOHEADER* delivered_ = nullptr;
  DibComposer composer_;
};

}  // namespace pelmora
