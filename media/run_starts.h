// Where a frame source starts decoding for frame n, written once for every container over
// the FrameIndex: it goes on from where decoding stands when the source says n lies ahead;
// otherwise it starts at the key frame at or before n. When frame n does not come out of a
// run (the run starts past it, or the decoder drops pictures whose references lie before
// the run's start), it starts one key frame further back, and the last start is the top
// of the file, for indexes that mark frames key that are not. When reading in file order
// ends before n while the index lists it, it seeks to n's key frame, which reading may not
// have reached.
#pragma once

#include <cstdint>

#include "media/frame_index.h"

namespace pelmora {

// Starts one fetch may make, each one key frame further back than the last; the last one
// starts at the top of the file.
constexpr int kMaxRunStarts = 4;

// How a run of decoding ended for frame n.
enum class RunEnd {
  kFound,       // frame n came out
  kMissed,      // frame n did not come out of this run: a run from further back may give it
  kEndedEarly,  // reading ended before n while the index lists it: start at n's key frame
  kStopped,     // the run decided otherwise (a failure, damage, cancel): no other run
};

// The runs of decoding a frame source makes for the seek.
class FrameRuns {
 public:
  virtual ~FrameRuns() = default;
  // Starts a run at the key packet `start` (or, where the source can't seek, at the top of
  // the file: runStart() says where); false when it can't.
  virtual bool Reposition(std::int64_t start) = 0;
  // Decodes on in the current run until frame n is decided.
  virtual RunEnd DecodeUpTo(std::int64_t n) = 0;
  // The key packet the current run started at.
  virtual std::int64_t runStart() const = 0;
};

// Whether the fetch goes on with the current run first.
enum class GoOn {
  kNo,
  // The current run is the fetch's first: a miss starts the key frame before its start.
  kAsFirstRun,
  // The current run is tried before the fetch's runs: a miss starts them all afresh at n's
  // key frame.
  kBeforeFirstRun,
};

enum class Sought {
  kFound,
  kNotInFile,  // a run from the top of the file missed frame n: there is none; the run
               // stays good for the frames after
  kStopped,    // a run stopped (RunEnd::kStopped)
  kGaveUp,     // a run could not start, or the starts ran out
};

// Decodes runs of `runs` over `index` until frame n is decided.
Sought SeekFrame(const FrameIndex& index, std::int64_t n, GoOn goOn, FrameRuns& runs);

}  // namespace pelmora
