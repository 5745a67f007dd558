// Owners of the FFmpeg objects the AVI layer uses, its numbered decoded pictures, and the
// one way it opens a file.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace pelmora {

struct InputContextCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFreer {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct AvFreer {
  void operator()(void* memory) const { av_free(memory); }
};

using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextCloser>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;
using AvBufferPtr = std::unique_ptr<std::uint8_t, AvFreer>;

// A decoded picture, numbered with the frame it is, as the decoders keep them.
struct NumberedPicture {
  FramePtr frame;
  std::int64_t number = -1;
  bool key = false;
  explicit operator bool() const { return frame != nullptr; }
};

// A get_buffer2 for decoders of intra-only codecs: buffers cleared first. A damaged
// picture that the decoder gives up on part way keeps what its buffer held before in the
// rest, and which picture that was depends on which frames this decoder decoded before:
// for frames shared out between decoders, cleared buffers make every decoder give the
// same picture.
int GetClearedBuffer(AVCodecContext* context, AVFrame* frame, int flags);

// Whether the decoder marks `frame` as a key picture (or an intra picture).
bool IsKeyPicture(const AVFrame* frame);

// A picture the decoder says it could not decode whole (errors concealed, references
// missing). How it was patched up depends on what the decoder held before it, which
// differs with where decoding started: it is never shown as a frame.
bool IsDamagedPicture(const AVFrame* frame);

// The errors a decoder reported through the log, in any of its threads.
struct ErrorCount {
  static constexpr std::uint64_t kMark = 0x50696374757265ULL;
  std::uint64_t mark = kMark;  // tells the log callback that an opaque is an ErrorCount
  std::atomic<int> count{0};
  // Whether H.264's report that a picture it is told to drop from its references is not
  // there counts: after a seek or a cut inside a GOP the pictures before the key packet
  // never came, and the pictures decode as they would from the top.
  bool countsMissingUnrefs = true;
  // What the MPEG-4 decoder last said it guessed about the encoder (with FF_DEBUG_BUGS):
  // the workarounds in force, the encoder build its user data names, packed pictures.
  struct EncoderReport {
    bool reported = false;
    int workarounds = 0;
    int xvidBuild = -1;
    bool packed = false;
  } encoder;
};

// The process's log callback: counts the errors that decoders report where their
// context's opaque points to an ErrorCount, and the warnings and errors of demuxers whose
// context's opaque does, and passes everything on to the default
// callback, which prints what the log level lets through.
void CountDecoderErrors(void* object, int level, const char* format, va_list arguments);

// Makes the errors `context` reports count in `errors` (set before avcodec_open2: frame
// threads copy the opaque to their own contexts).
void WatchDecoderErrors(AVCodecContext* context, ErrorCount* errors);

// Makes the warnings and errors a demuxer logs on `context` (damaged or missing data: a
// file that ends early, a block for a track it lacks, a packet cut short) count in
// `messages`; null stops it.
void WatchDemuxerMessages(AVFormatContext* context, ErrorCount* messages);

// Opens `path` as a local file in `format`: the file protocol only, the path taken as a
// file name whatever it looks like ("concat:", "http:", ...), and `more` options of the
// open besides. Null when the file cannot be opened or read so.
struct InputOption {
  const char* name;
  const char* value;
};
InputContextPtr OpenLocalInput(const std::string& path, const AVInputFormat* format,
                               std::initializer_list<InputOption> more = {});

// Opens `path` as a local AVI file: the AVI demuxer only, the file protocol only, and the
// path taken as a file name whatever it looks like ("concat:", "http:", ...). Null when
// the file cannot be opened or read as AVI.
//
// `inFileOrder`: for a file whose index can't be trusted. The demuxer reads the chunks in
// the order the file holds them, each as long as its own header says, and loads no index:
// otherwise it may read every packet where the index places it, as long as the index says.
// The file is opened as one that can't seek, which is what makes the demuxer leave the
// index alone; such an input can't seek either.
InputContextPtr OpenLocalAvi(const std::string& path, bool inFileOrder = false);

}  // namespace pelmora
