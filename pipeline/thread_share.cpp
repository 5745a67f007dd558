#include "pipeline/thread_share.h"

#include <algorithm>

#include "media/decoder_setup.h"

namespace pelmora {

namespace {

// Frame threads beyond this gain nothing and cost a picture of memory each.
constexpr int kMaxDecoderThreads = 16;
// Pixels of the pictures intra-only workers hold at once: four 1080p pictures. Measured on
// 1080p Y4M and 720p MJPEG to CIF: more workers than that gain little while the memory
// grows by a picture, its BGR conversion and the converter's image each.
constexpr std::uint64_t kIntraOnlyPixelsInFlight = 7ull * 1920 * 1080 / 2;
// Twice as many for codecs whose pictures cost far more to decode than to convert, where
// the workers' decoding bounds the run: measured on 1080p ProRes and DNxHD to CIF, eight
// workers take 0.7 of the time of four, for about 1.5 times the memory.
constexpr std::uint64_t kSlowDecodePixelsInFlight = 8ull * 1920 * 1080;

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
  if (intraOnly) return ThreadShare{1, cap(cores)};
  // A quarter of the cores as workers: measured on 720p MPEG-4 Part 2 and H.264 to CIF,
  // with about half as frame threads; more of either only adds contention.
  const unsigned workers = cap((cores + 3) / 4);
  // A codec that does not decode on frame threads decodes on one: the
  // workers still convert in parallel (and keep up with it: more of them gain nothing on
  // 1080p).
  if (!DecodesOnFrameThreads(codec)) return ThreadShare{1, workers};
  // On two cores a second frame thread pays only where a picture costs far more to decode
  // than to convert.
  const bool heavyDecode = codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC ||
                           codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_AV1;
  const std::uint64_t decoderThreads = cores <= 2 ? (heavyDecode ? cores : 1) : cores / 2 + 1;
  return ThreadShare{static_cast<int>(std::min<std::uint64_t>(decoderThreads, kMaxDecoderThreads)),
                     workers};
}

unsigned IntraOnlyWorkers(unsigned workers, AVCodecID codec, std::uint64_t framePixels) {
  if (framePixels == 0 || workers <= 2) return workers;
  const std::uint64_t inFlight =
      DecodesSlowly(codec) ? kSlowDecodePixelsInFlight : kIntraOnlyPixelsInFlight;
  const std::uint64_t fit = std::max<std::uint64_t>(2, inFlight / framePixels);
  return static_cast<unsigned>(std::min<std::uint64_t>(workers, fit));
}

}  // namespace pelmora
