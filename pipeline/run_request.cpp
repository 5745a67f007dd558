/*
 * Refuses a frame range outside the source before a run: with 3 frames, last is 2, so End 3 fails.
 */
#include "pipeline/run_request.h"

namespace pelmora {

bool CheckRunRange(const AviSource& source, const RunRange& range, RunReporter& reporter) {
  const std::uint32_t last = source.streamInfo.dwLength - 1u;
  if (range.start > last || range.end > last || range.start > range.end) {
    reporter.ShowError("Range Error!!", "Something Worng Error!");
    return false;
  }
  return true;
}

}  // namespace pelmora
