// The one place a decoder is opened: how many threads and of which kind, whether errors
// refuse the packet, cleared buffers, the pixel cap, and the choices made per codec. Every
// frame source (the AVI and the other containers' frame decoders, the run's decoders)
// opens its codec contexts here, so that a choice made for one codec holds for all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "media/ffmpeg_handles.h"

namespace pelmora {

// What a decoder guesses about the encoder from the stream, fixed for every decoder of
// the stream. The MPEG-4 decoder otherwise guesses afresh in each decoder from what it
// decoded: the workarounds for encoder bugs (from the user data, which some files carry
// only at their top) and whether the encoder padded its pictures (built up picture by
// picture, and some damage shows only through it), so that a damaged picture's result
// would depend on where decoding started and on how frame threads shared the pictures
// out; and the IDCT (some encoders' own).
struct EncoderGuesses {
  int workarounds = FF_BUG_AUTODETECT;
  int idct = FF_IDCT_AUTO;
  // Pictures packed two to a packet: kept off frame threads.
  bool packed = false;
};

// The top of the file opened again: its input and the stream's index in it.
struct ReopenedStream {
  InputContextPtr input;
  int streamIndex = -1;
};

// The guesses for a stream of `parameters`: for MPEG-4, what a decoder on one thread
// guessed from the first pictures of the file, which `reopen` opens at its top; the
// decoder's own guessing for other codecs (`reopen` not called).
EncoderGuesses GuessEncoder(const AVCodecParameters* parameters,
                            const std::function<ReopenedStream()>& reopen);

// The guesses for video stream `videoOrdinal` of the AVI file at `path`.
EncoderGuesses GuessAviEncoder(const AVCodecParameters* parameters, const std::string& path,
                               bool indexBroken, int videoOrdinal);

// The frame threads of a frame-threaded decoder whose count its caller leaves open, the
// same on every machine: a picture that decodes from damage the decoder does not see can
// come out differently with another count (HEVC), and a run must give one result whatever
// the cores. Eight decode 1080p as fast as sixteen on many cores, and cost little more
// than three on two. Codecs without frame threads keep one slice thread per core.
constexpr int kFrameThreads = 8;

struct DecoderSetup {
  enum class Threads {
    kOne,     // one thread
    kSlices,  // `sliceThreads` slice threads (0: as many as the cores): they cost no delay
    kFrames,  // `frameThreads` frame threads (0: kFrameThreads), with slice threads
  };
  Threads threads = Threads::kSlices;
  int frameThreads = 0;
  int sliceThreads = 0;
  // A picture the decoder finds errors in gives an error rather than a patched-up
  // picture, whose patches would depend on what the decoder held before. Not with frame
  // threads: this libavcodec aborts the process in avcodec_send_packet after such an error.
  bool errorsRefuse = false;
  // Where the errors the decoder logs, in any of its threads, are counted; none: nowhere.
  ErrorCount* errors = nullptr;
  // Set, where given, when the decoder cannot be opened for want of memory (an allocation
  // failed, or a thread of its own found no room for its stack).
  bool* outOfMemory = nullptr;
  EncoderGuesses guesses;
};

// A decoder for a stream of `parameters` whose packets are timed in `timeBase`, opened;
// null when no decoder handles the stream or it cannot be opened.
CodecContextPtr OpenDecoder(const AVCodecParameters* parameters, AVRational timeBase,
                            const DecoderSetup& setup);

// Whether the codec codes every picture on its own (the codec's word, not an index's key
// flags).
bool IsIntraOnlyCodec(AVCodecID codec);

// Whether the codec's pictures decode on frame threads. Not intra-only codecs, whose
// pictures are shared out to decoders of their own. MPEG-4 does with its guesses fixed
// (`GuessEncoder`), unless its pictures are packed.
bool DecodesOnFrameThreads(AVCodecID codec, const EncoderGuesses& guesses = {});

// Whether a decoder that fetches frames one by one (not a run's) decodes the codec on one
// thread: MPEG-4 decodes fast enough on one, and frame threads cost more to start (a
// picture per thread decoded before the first comes out) than they gain on a fetch.
bool FetchesOnOneThread(AVCodecID codec);

// Whether each picture of the codec is painted over the one before it (RLE): a flush
// keeps that picture, so a fresh decoder starts each key chunk and each reposition.
bool PaintsOverLastPicture(AVCodecID codec);

// Whether what the decoder decoded before outlives a flush and can change a damaged
// picture: MPEG-4 Part 2 guesses from every picture whether the encoder padded the stream
// (some damage shows only through that guess), H.264 conceals from what it holds.
bool HistoryOutlivesFlush(AVCodecID codec);

// Whether the codec's decoder takes everything a picture needs from the picture's own
// packet, so that one decoder, flushed between pictures, gives what a fresh one for each
// picture gives, damaged pictures included (ProRes: every table is read from, or reset
// by, each picture's header). Not MJPEG, whose Huffman and quantisation tables outlive a
// picture: one without them decodes with the last picture's.
bool KeepsNothingBetweenPictures(AVCodecID codec);

// Whether a packet of `bytes` bytes gives no picture. Raw rows of 8 bits or fewer are
// copied as far as the packet goes and the rest of the picture is left as its memory
// was: a shorter packet holds no whole picture.
bool TooShortForPicture(const AVCodecParameters* parameters, std::int64_t bytes);

}  // namespace pelmora
