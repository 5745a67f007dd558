// The frames of a run decoded once and converted on worker threads, handed to the caller
// in order, for every container. A producer thread takes the frames from a FrameProducer
// (frame_producer.h: one frame-threaded decoder for long-GOP streams, packets or raw rows
// for intra-only ones, which the workers decode or read themselves); the threads are
// shared out by ShareThreads (thread_share.h).
//
// Every frame is the one that fetching frame by frame through source.getFrame gives, and
// so is every failure: whatever the pipeline cannot vouch for (a decoding error, a stream
// that ends early, a first picture that is no key picture) is given back to the caller's
// thread, which fetches from that frame on through source.getFrame as a run frame by frame
// does (for AVI after fetching the frames before it again, so that the decoder stands where
// such a run leaves it; the other containers' frame n is the same however it is reached).
//
// Memory is bounded by a fixed number of frames in flight, whatever the length of the range.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "avi/avi_source.h"
#include "media/ffmpeg_handles.h"
#include "pipeline/run_request.h"

namespace pelmora {

// Finished frames each worker may leave waiting for the writer: measured on 1080p Y4M and
// HEVC and 720p MJPEG, more gain nothing and hold a frame of the output each.
constexpr std::size_t kFramesAheadPerWorker = 2;

// kStopRequested is no frame's outcome: the caller's stop request was set while it waited.
// kOutOfMemory: the frame could not be read for want of memory.
enum class FrameOutcome : std::uint8_t {
  kConverted,
  kReadFailed,
  kOutOfMemory,
  kConvertFailed,
  kStopRequested,
};

class ConversionPipeline {
 public:
  // A pipeline on `threads` cores for the range (already checked against the source) and
  // the output's shape (its route, rotation, fit and layout), started; null when it cannot be set
  // up (no decoder, no memory, no threads, a file changed since the source was opened).
  static std::unique_ptr<ConversionPipeline> Start(AviSource& source, const RunRange& range,
                                                   const OutputShape& shape, unsigned threads);
  ~ConversionPipeline();
  ConversionPipeline(const ConversionPipeline&) = delete;
  ConversionPipeline& operator=(const ConversionPipeline&) = delete;

  // Waits until frame k (counted from the range's start) is done and says how, or until
  // `*stop` is set (looked at every 50 ms: a signal handler that sets it wakes no one).
  // Frames are asked for in order, each once.
  FrameOutcome WaitFor(std::uint64_t k, const std::atomic<bool>* stop = nullptr);
  // Frame k's planes in the output's layout (OutputFrameBytes), valid until Release(k).
  const std::uint8_t* FrameBytes(std::uint64_t k) const;
  // Frame k is written: its room takes a later frame.
  void Release(std::uint64_t k);
  // Ends every thread after the frame it is on, and waits for them.
  void Finish();
  // Ends every thread as soon as it can, decoding under way given up, and waits for them.
  void Abandon();

  class Impl;

 private:
  explicit ConversionPipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora
