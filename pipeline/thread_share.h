// How many conversion workers a run on the pipeline gives its cores to. The decoder of a
// long-GOP stream takes its own fixed number of frame threads (kFrameThreads), whatever
// the cores, so that a run gives one result on any machine.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace pelmora {

// The conversion workers a run on `threads` cores has, for a stream of `frames` frames of
// `codec`, whose pictures decode on their own where `intraOnly` (they are then decoded by
// the workers).
struct ThreadShare {
  unsigned workers;
};
ThreadShare ShareThreads(unsigned threads, bool intraOnly, AVCodecID codec, std::uint64_t frames);

// The workers of `workers` kept for an intra-only stream of `codec` pictures of
// `framePixels` pixels: each holds a picture, its conversion and buffers of its own, and
// beyond what four 1080p workers hold (eight where decoding is slow) more workers add
// memory faster than speed (at least 2).
unsigned IntraOnlyWorkers(unsigned workers, AVCodecID codec, std::uint64_t framePixels);

// The slice threads each of `workers` intra-only workers decodes its `codec` pictures on,
// on `cores` cores: where decoding bounds the run (ProRes, DNxHD) and the workers leave
// cores without work, enough that every core decodes; one otherwise. Those pictures'
// slices decode each on its own, and a picture comes out the same on any number of
// threads, damaged or not.
unsigned IntraOnlySliceThreads(unsigned cores, unsigned workers, AVCodecID codec);

}  // namespace pelmora
