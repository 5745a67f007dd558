// How a run on the pipeline shares its cores out between the decoder's frame threads and
// the conversion workers.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace pelmora {

// The threads a run on `threads` cores gives the decoder and the conversion workers, for
// a stream of `frames` frames of `codec`, whose pictures decode on their own where
// `intraOnly` (they are then decoded by the workers).
struct ThreadShare {
  int decoderThreads;
  unsigned workers;
};
ThreadShare ShareThreads(unsigned threads, bool intraOnly, AVCodecID codec, std::uint64_t frames);

// The workers of `workers` kept for an intra-only stream of `codec` pictures of
// `framePixels` pixels: each holds a picture, its conversion and buffers of its own, and
// beyond what four 1080p workers hold (eight where decoding is slow) more workers add
// memory faster than speed (at least 2).
unsigned IntraOnlyWorkers(unsigned workers, AVCodecID codec, std::uint64_t framePixels);

}  // namespace pelmora
