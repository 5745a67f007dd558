// The conversion run frame by frame: each frame of the range fetched through
// AVIStreamGetFrame, converted by the source's converter and appended to the output file
// as Y, Cb and Cr planes. The pipelined run falls back on it, and is tested against it.
#pragma once

#include <cstdio>
#include <string>

#include "avi/avi_source.h"
#include "pipeline/run_reporter.h"
#include "pipeline/run_request.h"

namespace pelmora {

// outputFile is the open output stream (or null); the run closes it and sets it to
// null when it completes or stops. outputPath names it in messages. A run that stops
// has reported why, logged the frame it stopped at and left only whole frames in the
// file; source.currentFrame holds the last fetch, null included. A regular output file
// that is cut short, removed or renamed during the run stops it, checked before each
// frame is written and at the end. A run that `stop` ends reports nothing, keeps the
// whole frames written, leaves source.currentFrame null and returns Interrupted.
RunResult RunFrameByFrame(AviSource& source, std::FILE*& outputFile, const std::string& outputPath,
                          const RunRange& range, RunReporter& reporter,
                          const RunProgress& progress = {}, const StopRequest* stop = nullptr,
                          const OutputShape& shape = {});

}  // namespace pelmora
