#include "pipeline/thread_share.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pelmora {

namespace {

// Workers beside a decoder without frame threads.
constexpr unsigned kWorkersBesideOneDecoder = 3;
// What an intra-only worker holds besides its picture, its BGR conversion and the
// converter's image (its decoder's and scaler's own buffers), counted in pixels. Measured,
// a worker adds 9.7 MB on 1080p Y4M (4.7 bytes a pixel) and 7.3 MB on 720p MJPEG, where
// its pixels alone would give 4.3: about half a million pixels more.
constexpr std::uint64_t kWorkerOwnPixels = 500'000;
// Pixels intra-only workers hold at once, those of four 1080p workers. Measured on 1080p
// Y4M and 720p MJPEG to CIF (four and seven workers): more workers than that gain little
// while the memory grows by a worker each.
constexpr std::uint64_t kIntraOnlyPixelsInFlight = 4 * (1920ull * 1080 + kWorkerOwnPixels);
// Twice as many for codecs whose pictures cost far more to decode than to convert, where
// the workers' decoding bounds the run: measured on 1080p ProRes and DNxHD to CIF, eight
// workers take 0.7 of the time of four, for about 1.5 times the memory.
constexpr std::uint64_t kSlowDecodePixelsInFlight = 2 * kIntraOnlyPixelsInFlight;

bool DecoderHasFrameThreads(AVCodecID codec) {
  const AVCodec* decoder = avcodec_find_decoder(codec);
  return decoder != nullptr && (decoder->capabilities & AV_CODEC_CAP_FRAME_THREADS) != 0;
}

bool DecodesSlowly(AVCodecID codec) {
  return codec == AV_CODEC_ID_PRORES || codec == AV_CODEC_ID_DNXHD;
}

}  // namespace

ThreadShare ShareThreads(unsigned threads, bool intraOnly, AVCodecID codec, std::uint64_t frames) {
  const std::uint64_t cores = std::max(1u, threads);
  const auto cap = [&](std::uint64_t workers) {
    return static_cast<unsigned>(
        std::clamp<std::uint64_t>(workers, 1, std::max<std::uint64_t>(1, frames)));
  };
  if (intraOnly) return ThreadShare{cap(cores)};
  // A quarter of the cores as workers: measured on 720p MPEG-4 Part 2 and H.264 to CIF,
  // beside a decoder on its own frame threads; more workers only add contention.
  unsigned workers = cap((cores + 3) / 4);
  // A decoder without frame threads puts out one picture at a time, and three workers
  // keep up with it (measured on 1080p MPEG-2 on its slice threads on 15 cores: a fourth
  // gains nothing and holds a picture and its conversion more).
  if (!DecoderHasFrameThreads(codec)) workers = std::min(workers, kWorkersBesideOneDecoder);
  return ThreadShare{workers};
}

unsigned IntraOnlyWorkers(unsigned workers, AVCodecID codec, std::uint64_t framePixels) {
  if (framePixels == 0 || workers <= 2) return workers;
  const std::uint64_t inFlight =
      DecodesSlowly(codec) ? kSlowDecodePixelsInFlight : kIntraOnlyPixelsInFlight;
  const std::uint64_t fit = std::max<std::uint64_t>(2, inFlight / (framePixels + kWorkerOwnPixels));
  return static_cast<unsigned>(std::min<std::uint64_t>(workers, fit));
}

unsigned IntraOnlySliceThreads(unsigned cores, unsigned workers, AVCodecID codec) {
  if (!DecodesSlowly(codec) || workers == 0 || cores <= workers) return 1;
  const AVCodec* decoder = avcodec_find_decoder(codec);
  if (decoder == nullptr || (decoder->capabilities & AV_CODEC_CAP_SLICE_THREADS) == 0) return 1;
  return (cores + workers - 1) / workers;
}

}  // namespace pelmora
