// The conversion run as a pipeline: frames fetched and converted on worker threads, each
// with a frame decoder and a FrameConverter of its own, and written in order by the
// calling thread. The bytes, the status lines, the messages and the stops are those of
// RunConversion for the same source, output and range, whatever the number of threads.
//
// Streams of intra-only codecs (raw DIB, MJPEG and the like), whose frames decode on their
// own, are shared out frame by frame. Other streams go to the workers in turn, frame
// n to worker n mod workers, so that each decoder only ever steps forward; each decodes
// every packet but composes and converts only its own frames.
//
// At most four finished frames per worker wait for the writer (room for a worker that the
// system holds back a while), so memory stays bounded whatever the length of the range. Messages and log lines come from the calling thread
// only: the presenter and messageBuffer need not be thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/conversion_run.h"
#include "avi/avi_source.h"

namespace pelmora {

// Runs the range as RunConversion does, on `threads` workers, or on fewer where the
// memory budget for the frame size holds fewer (RunMemoryBudget). One worker, a range of one
// frame, a source without decoder or converter, or a failure to set the workers up is
// the single-threaded run itself. The first worker fetches through source.getFrame and
// converts with source.converter; the others open their own decoder on source.path.
// Afterwards source.currentFrame is what the single-threaded run leaves there: frame n,
// fetched again through source.getFrame once the workers are done, where the run ended
// at frame n (End when complete), and null when it stopped at a frame that could not be
// fetched. source.converter holds whichever frame the first worker converted last.
// `stop` ends the run as it ends RunConversion (the workers finish the frames they are
// on; no frame is fetched again).
RunResult RunParallelConversion(AviSource& source, std::FILE*& outputFile,
                                const std::string& outputPath, const RunRange& range,
                                unsigned threads, const RunProgress& progress = {},
                                const StopRequest* stop = nullptr, const OutputShape& shape = {});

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

// Whether every frame of the `streamOrdinal`-th video stream of the file at `path` (AVI or
// one of the other containers the source opens) decodes without the frames before it,
// because its codec codes every picture on its own. The index's
// key-frame flags are not taken as proof: an index that flags no frame reads as one that
// flags them all. False when the file cannot be read.
bool FramesDecodeIndependently(const std::string& path, std::int32_t streamOrdinal = 0);

// The processors this process may run on (at least 1).
unsigned AvailableCores();

}  // namespace pelmora
