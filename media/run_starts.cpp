#include "media/run_starts.h"

namespace pelmora {

namespace {

// Where the fetch's run `attempt` (counted from 0) starts, the run before it having
// started at `previous` and missed the frame: the key frame before that start, or the top
// of the file for the last run.
std::int64_t NextRunStart(const FrameIndex& index, int attempt, std::int64_t previous) {
  const std::int64_t keyBefore = index.KeyBefore(previous);
  return attempt + 1 >= kMaxRunStarts || keyBefore < 0 ? 0 : keyBefore;
}

}  // namespace

Sought SeekFrame(const FrameIndex& index, std::int64_t n, GoOn goOn, FrameRuns& runs) {
  if (goOn == GoOn::kBeforeFirstRun) {
    const RunEnd end = runs.DecodeUpTo(n);
    if (end == RunEnd::kFound) return Sought::kFound;
    if (end == RunEnd::kStopped) return Sought::kStopped;
  }
  bool goingOn = goOn == GoOn::kAsFirstRun;
  std::int64_t start = goingOn ? runs.runStart() : index.StartFor(n);
  for (int attempt = 0; attempt < kMaxRunStarts; ++attempt) {
    if (!goingOn && !runs.Reposition(start)) return Sought::kGaveUp;
    goingOn = false;
    switch (runs.DecodeUpTo(n)) {
      case RunEnd::kFound:
        return Sought::kFound;
      case RunEnd::kStopped:
        return Sought::kStopped;
      case RunEnd::kEndedEarly:
        // A seek reaches the packets that reading in file order did not, as it does when
        // n is the first frame fetched.
        start = index.StartFor(n);
        if (start <= runs.runStart()) return Sought::kGaveUp;
        break;
      case RunEnd::kMissed:
        if (runs.runStart() == 0) return Sought::kNotInFile;
        start = NextRunStart(index, attempt + 1, runs.runStart());
        break;
    }
  }
  return Sought::kGaveUp;
}

}  // namespace pelmora
