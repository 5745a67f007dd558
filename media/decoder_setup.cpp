#include "media/decoder_setup.h"

#include <cerrno>
#include <cstdlib>

#include "avi/avifile.h"
#include "engine/packed_dib.h"
#include "media/chunk_numbers.h"

namespace pelmora {

bool IsIntraOnlyCodec(AVCodecID codec) {
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
  return descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
}

bool DecodesOnFrameThreads(AVCodecID codec, const EncoderGuesses& guesses) {
  return !IsIntraOnlyCodec(codec) && !guesses.packed;
}

EncoderGuesses GuessEncoder(const AVCodecParameters* parameters,
                            const std::function<ReopenedStream()>& reopen) {
  EncoderGuesses guesses;
  if (parameters->codec_id != AV_CODEC_ID_MPEG4) return guesses;
  // Nothing reported (no picture decoded): no workarounds, and still no guessing.
  guesses.workarounds = 0;
  ReopenedStream stream = reopen();
  if (!stream.input || stream.streamIndex < 0 ||
      stream.streamIndex >= static_cast<int>(stream.input->nb_streams)) {
    return guesses;
  }
  const AVStream* avStream = stream.input->streams[stream.streamIndex];
  ErrorCount reports;
  DecoderSetup setup;
  setup.threads = DecoderSetup::Threads::kOne;
  setup.errors = &reports;
  CodecContextPtr codec = OpenDecoder(avStream->codecpar, avStream->time_base, setup);
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!codec || !packet || !frame) return guesses;
  codec->debug |= FF_DEBUG_BUGS;
  // The user data comes with the first picture, and the padding guess is made at the end
  // of each: the decoder reports it with the third.
  constexpr int kPacketsSent = 3;
  // Packets of all streams read at most: a file whose video starts late is not read whole.
  constexpr int kPacketsRead = 512;
  int sent = 0;
  for (int read = 0; sent < kPacketsSent && read < kPacketsRead &&
                     av_read_frame(stream.input.get(), packet.get()) >= 0;
       ++read) {
    const bool ours = packet->stream_index == stream.streamIndex && packet->size > 0;
    if (ours && avcodec_send_packet(codec.get(), packet.get()) != AVERROR(ENOMEM)) ++sent;
    av_packet_unref(packet.get());
    while (avcodec_receive_frame(codec.get(), frame.get()) == 0) av_frame_unref(frame.get());
  }
  if (!reports.encoder.reported) return guesses;
  guesses.workarounds = reports.encoder.workarounds & ~FF_BUG_AUTODETECT;
  // Damage among those pictures can pass for a stream without padding, which would hide
  // later damage: a stream the decoder found errors in is taken as padded.
  if (reports.count.load() != 0) guesses.workarounds &= ~FF_BUG_NO_PADDING;
  // Each decoder of such a stream switches to that encoder's IDCT when it sees the user
  // data; one that starts after it would not.
  if (reports.encoder.xvidBuild >= 0) guesses.idct = FF_IDCT_XVID;
  guesses.packed = reports.encoder.packed;
  return guesses;
}

bool FetchesOnOneThread(AVCodecID codec) { return codec == AV_CODEC_ID_MPEG4; }

bool PaintsOverLastPicture(AVCodecID codec) { return codec == AV_CODEC_ID_MSRLE; }

bool HistoryOutlivesFlush(AVCodecID codec) {
  return codec == AV_CODEC_ID_MPEG4 || codec == AV_CODEC_ID_H264;
}

bool KeepsNothingBetweenPictures(AVCodecID codec) { return codec == AV_CODEC_ID_PRORES; }

bool TooShortForPicture(const AVCodecParameters* parameters, std::int64_t bytes) {
  if (parameters->codec_id != AV_CODEC_ID_RAWVIDEO || parameters->bits_per_coded_sample <= 0 ||
      parameters->bits_per_coded_sample > 8) {
    return false;
  }
  return bytes < DibRowBytes(parameters->width, parameters->bits_per_coded_sample) *
                     std::abs(static_cast<std::int64_t>(parameters->height));
}

EncoderGuesses GuessAviEncoder(const AVCodecParameters* parameters, const std::string& path,
                               bool indexBroken, int videoOrdinal) {
  return GuessEncoder(parameters, [&] {
    ReopenedStream stream{OpenLocalAvi(path, indexBroken)};
    const AVStream* chosen =
        stream.input ? ChooseVideoStream(stream.input.get(), videoOrdinal) : nullptr;
    if (chosen != nullptr) stream.streamIndex = chosen->index;
    return stream;
  });
}

CodecContextPtr OpenDecoder(const AVCodecParameters* parameters, AVRational timeBase,
                            const DecoderSetup& setup) {
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (decoder == nullptr) return nullptr;
  const auto outOfMemory = [&] {
    if (setup.outOfMemory != nullptr) *setup.outOfMemory = true;
    return nullptr;
  };
  CodecContextPtr codec(avcodec_alloc_context3(decoder));
  if (!codec) return outOfMemory();
  if (const int copied = avcodec_parameters_to_context(codec.get(), parameters); copied < 0) {
    return copied == AVERROR(ENOMEM) ? outOfMemory() : nullptr;
  }
  codec->pkt_timebase = timeBase;
  codec->workaround_bugs = setup.guesses.workarounds;
  codec->idct_algo = setup.guesses.idct;
  switch (setup.threads) {
    case DecoderSetup::Threads::kOne:
      codec->thread_type = FF_THREAD_SLICE;
      codec->thread_count = 1;
      break;
    case DecoderSetup::Threads::kSlices:
      codec->thread_type = FF_THREAD_SLICE;
      codec->thread_count = setup.sliceThreads;
      break;
    case DecoderSetup::Threads::kFrames:
      codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
      codec->thread_count = setup.frameThreads > 0 ? setup.frameThreads
                            : (decoder->capabilities & AV_CODEC_CAP_FRAME_THREADS) != 0
                                ? kFrameThreads
                                : 0;
      break;
  }
  if (setup.errorsRefuse && setup.threads != DecoderSetup::Threads::kFrames) {
    codec->err_recognition |= AV_EF_EXPLODE;
  }
  // Pictures beyond the cap are refused before their buffers are allocated.
  codec->max_pixels = kMaxFramePixels;
  // A damaged picture that the decoder gives up on part way keeps in the rest what its
  // buffer held, and which picture that was depends on what the decoder decoded before
  // and when its holders let it go: intra-only pictures (shared out between decoders),
  // RLE pictures (painted over the one before), FFV1 ones and HEVC ones (whose decoder
  // leaves the rest of a picture cut short as it was, without a word, and on frame
  // threads takes its buffers in an order that depends on the cores) start from cleared
  // buffers.
  if (IsIntraOnlyCodec(parameters->codec_id) || PaintsOverLastPicture(parameters->codec_id) ||
      parameters->codec_id == AV_CODEC_ID_FFV1 || parameters->codec_id == AV_CODEC_ID_HEVC) {
    codec->get_buffer2 = GetClearedBuffer;
  }
#if LIBAVCODEC_VERSION_MAJOR < 60
  // Those buffers are thread-safe: frame threads take them themselves, not one at a time
  // through the thread that sends the packets (which cost HEVC a tenth of its speed).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (codec->get_buffer2 != avcodec_default_get_buffer2) codec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  if (setup.errors != nullptr) WatchDecoderErrors(codec.get(), setup.errors);
  errno = 0;
  if (const int opened = avcodec_open2(codec.get(), decoder, nullptr); opened < 0) {
    // A thread that cannot be started is "unavailable"; the C library leaves errno at
    // ENOMEM when what it lacked was room for the thread's stack.
    const bool memory = opened == AVERROR(ENOMEM) || (opened == AVERROR(EAGAIN) && errno == ENOMEM);
    return memory ? outOfMemory() : nullptr;
  }
  return codec;
}

}  // namespace pelmora
