// The conversion run on the pipeline: the range decoded once and converted on worker
// threads, written in order by the calling thread. The bytes, the status lines, the
// messages and the stops are those of RunFrameByFrame for the same source, output and
// range, whatever the number of threads. Messages and log lines come from the calling
// thread only: the reporter need not be thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "avi/avi_source.h"
#include "pipeline/run_reporter.h"
#include "pipeline/run_request.h"

namespace pelmora {

// Runs the range as RunFrameByFrame does, on `threads` cores, or on fewer where the memory
// budget for the frame size holds fewer (RunMemoryBudget); where it holds no more than one
// worker, or for a source without decoder or converter, or a pipeline that cannot be set
// up, the frame-by-frame run itself. The workers convert with converters of their own;
// source.converter is used on the calling thread only, and after a complete run it holds
// End, as after the frame-by-frame run.
// Afterwards source.currentFrame is what the frame-by-frame run leaves there: frame n,
// fetched again through source.getFrame once the workers are done, where the run ended at
// frame n (End when complete), and null when it stopped at a frame that could not be
// fetched. `stop` ends the run as it ends RunFrameByFrame (the decoding under way gives up;
// no frame is fetched again).
//
// A caller that closes the source right after the run (the command-line tool) may pass
// kNotNeeded: the source's decoder then fetches nothing after a complete run, which on a
// long-GOP stream would decode up to a whole GOP again, and source.currentFrame is null.
enum class FinalFetch { kFetched, kNotNeeded };
RunResult RunParallelConversion(AviSource& source, std::FILE*& outputFile,
                                const std::string& outputPath, const RunRange& range,
                                unsigned threads, RunReporter& reporter,
                                const RunProgress& progress = {}, const StopRequest* stop = nullptr,
                                const OutputShape& shape = {},
                                FinalFetch finalFetch = FinalFetch::kFetched);

// Memory one worker holds for pictures of `framePixels` pixels: the decoder's pictures in
// flight, the delivered frame, its conversion to BGR and the converter's working image,
// and its share of finished frames of `outputFrameBytes` that wait for the writer.
std::uint64_t WorkerMemoryBytes(std::uint64_t framePixels, std::uint64_t outputFrameBytes);

// The workers that `budget` bytes hold at `bytesPerWorker` each: at most `wanted`, and
// at least 1 (one worker is the single-threaded run, which needs no budget).
std::size_t WorkersWithinBudget(std::size_t wanted, std::uint64_t bytesPerWorker,
                                std::uint64_t budget);

// The memory a run may give its workers: half of what the system has available, within
// the process's address-space limit (where one is set, less what the process takes
// already and the room each thread's stack and heap take).
std::uint64_t RunMemoryBudget(std::size_t workers);

// The processors this process may run on (at least 1).
unsigned AvailableCores();

}  // namespace pelmora
