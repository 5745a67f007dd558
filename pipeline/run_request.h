// What a conversion run is asked to do (the frame range and output size, the output's
// shape, whom to tell of progress, how to ask it to stop) and how it ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "avi/avi_source.h"
#include "pipeline/output_format.h"
#include "pipeline/picture_fit.h"
#include "pipeline/run_reporter.h"

namespace pelmora {

enum class RunResult {
  NoOutput,     // no output file was open: nothing done
  RangeError,   // the range box was shown; the output file stays open
  Complete,     // every frame written; the file is closed
  Stopped,      // stopped at a frame (fetch, conversion or write failed, output changed);
                // the file is closed
  Interrupted,  // ended by a stop request before a frame; the file is closed
};

struct RunRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t width = 176;
  std::uint32_t height = 144;
  std::uint32_t step = 1;  // frames start, start + step, ... up to end
};

// The frames a checked range writes.
inline std::uint32_t RunFrameCount(const RunRange& range) {
  return (range.end - range.start) / range.step + 1u;
}

// How a picture reaches the output planes: through the import into BGRx and the colour
// matrix (every source), or, for YUV sources, as its decoded planes, scaled plane by plane.
enum class OutputRoute { kRgb, kPlanes };

// What the output holds besides the planes, how pictures meet its aspect ratio, and the
// planes' format. The defaults are the dialog's: the RGB route, BT.601, 8-bit 4:2:0.
struct OutputShape {
  OutputFormat format;  // raw 4:2:0 unless set
  FitMode fit = FitMode::kStretch;
  OutputRoute route = OutputRoute::kRgb;
  ChromaFormat chroma = ChromaFormat::k420;
  int depth = 8;     // bits per sample: 8, 10 or 16
  int matrix = 601;  // the RGB route's matrix: 601, 709 or 2020
  int rotation = 0;  // degrees clockwise each picture is turned before the fit: 0, 90, 180, 270
};

// Whether the output's planes are the converter's own: 8-bit 4:2:0.
inline bool ConverterLayout(const OutputShape& shape) {
  return shape.chroma == ChromaFormat::k420 && shape.depth == 8;
}

// The bytes of one frame's planes: for the converter's own layout, its Y plane and a
// quarter of that for each chroma plane, as ever (odd sizes included); else the output
// layout's.
inline std::uint64_t OutputFrameBytes(const RunRange& range, const OutputShape& shape) {
  if (ConverterLayout(shape)) {
    const std::uint64_t luma = std::uint64_t{range.width} * range.height;
    return luma + 2 * (luma / 4);
  }
  return OutputPlaneLayout(range.width, range.height, shape.chroma, shape.depth).frameBytes;
}

// Called after each frame is written, with the frames done so far and the total.
using RunProgress = std::function<void(std::uint32_t done, std::uint32_t total)>;

// A request to end a run after the frame being written, set from a signal handler or
// another thread; the run looks at it between frames (a waiting writer at least every
// 50 ms). Lock-free, so that a signal handler may set it.
using StopRequest = std::atomic<bool>;
static_assert(StopRequest::is_always_lock_free);

// Whether Start, End and Start <= End lie within the source's frames (0 .. dwLength - 1,
// in unsigned 32-bit arithmetic). If not, the range error is reported ("Range Error!!"
// with "Something Worng Error!") and the result is false.
bool CheckRunRange(const AviSource& source, const RunRange& range, RunReporter& reporter);

}  // namespace pelmora
