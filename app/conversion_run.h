// The conversion run: a frame range of the open source, converted frame by frame and
// appended to the output file as Y, Cb and Cr planes. Shared by the dialog and the
// command-line tool; it logs to the status box and reports through ReportError.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "app/output_format.h"
#include "app/picture_fit.h"
#include "avi/avi_source.h"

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
};

// What the output holds besides the planes, and how pictures meet its aspect ratio.
struct OutputShape {
  OutputFormat format;  // raw 4:2:0 unless set
  FitMode fit = FitMode::kStretch;
};

// Called after each frame is written, with the frames done so far and the total.
using RunProgress = std::function<void(std::uint32_t done, std::uint32_t total)>;

// A request to end a run after the frame being written, set from a signal handler or
// another thread; the run looks at it between frames (a waiting writer at least every
// 50 ms). Lock-free, so that a signal handler may set it.
using StopRequest = std::atomic<bool>;
static_assert(StopRequest::is_always_lock_free);

// Whether Start, End and Start <= End lie within the source's frames (0 .. dwLength - 1,
// in unsigned 32-bit arithmetic). If not, the range box is shown and the result is false.
bool CheckRunRange(const AviSource& source, const RunRange& range);

// outputFile is the open output stream (or null); the run closes it and sets it to
// null when it completes or stops. outputPath names it in messages. A run that stops
// has reported why, logged the frame it stopped at and left only whole frames in the
// file; source.currentFrame holds the last fetch, null included. A regular output file
// that is cut short, removed or renamed during the run stops it, checked before each
// frame is written and at the end. A run that `stop` ends reports nothing, keeps the
// whole frames written, leaves source.currentFrame null and returns Interrupted.
RunResult RunConversion(AviSource& source, std::FILE*& outputFile, const std::string& outputPath,
                        const RunRange& range, const RunProgress& progress = {},
                        const StopRequest* stop = nullptr, const OutputShape& shape = {});

// Reads a field the way the dialog reads its number fields: leading blanks skipped,
// decimal digits up to the first other character; no digits, or a value beyond 32
// bits, reads as 0.
std::uint32_t ReadUnsignedField(const std::string& text);

}  // namespace pelmora
