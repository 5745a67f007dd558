// The output side of a conversion run, shared by the single-threaded run and the
// pipeline: frames appended whole and flushed, a failed write cut back to the whole
// frames, and the stop of a run at a frame with its message and log line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/yuv_planes.h"
#include "pipeline/run_reporter.h"
#include "pipeline/run_request.h"

namespace pelmora {

// Where a regular output file stood when the run began, so that a failed write can cut
// it back to the frames written whole, and so that the run sees the file change under
// it. Pipes and devices cannot be cut and are not checked.
struct OutputStart {
  bool regular = false;
  off_t offset = 0;
  off_t size = 0;      // the file's length when the run began
  bool named = false;  // the output path named this file when the run began
};

// `outputPath` is the name the run shows; where it names the file (not so for standard
// output), the run checks that it goes on naming it.
OutputStart FindOutputStart(std::FILE* file, const std::string& outputPath);

// Whether a regular output still holds the `writtenBytes` written past its start: as
// long as that (a file emptied during the run would be written on past a hole of zeros,
// and end up as long as the frames written), still linked, and still named by its path.
bool OutputHoldsFrames(std::FILE* file, const OutputStart& start, off_t writtenBytes,
                       const std::string& outputPath);

// The planes must hold what is written from them; a plane that an allocation failure
// left missing or small holds nothing to write.
bool PlanesHold(const YuvPlanes& planes, std::size_t lumaBytes, std::size_t chromaBytes);

// The frame prefix of the output format, then Y, Cb and Cr, flushed so that every frame
// that returns true is in the file.
bool WriteFrame(std::FILE* file, const std::string& prefix, const std::uint8_t* y,
                const std::uint8_t* cb, const std::uint8_t* cr, std::size_t lumaBytes,
                std::size_t chromaBytes);

// The frame prefix, then the frame's planes back to back, flushed.
bool WriteFrame(std::FILE* file, const std::string& prefix, const std::uint8_t* planes,
                std::size_t frameBytes);

// The stream header of the output format (nothing for raw output), flushed.
bool WriteStreamHeader(std::FILE* file, const std::string& header);

// Closes the output after a failed write and cuts a regular file back to `wholeBytes`
// past its start.
void CloseAfterFailedWrite(std::FILE*& outputFile, const OutputStart& start, off_t wholeBytes);

// Why a run stops at a frame: the message format (path, frame number) and its title.
struct StopReason {
  const char* format;
  const char* title;
};
constexpr StopReason kReadFailed{"Read %s at %d frame error!", "Read AVI Frame error"};
constexpr StopReason kOutOfMemory{"%s at %d frame: out of memory!", "Out of memory"};
constexpr StopReason kConvertFailed{"Convert %s at %d frame error!", "Convert Frame error"};
constexpr StopReason kWriteFailed{"Write %s at %d frame error!", "Save File Error"};
constexpr StopReason kOutputChanged{"%s was removed or changed during the run!", "Save File Error"};

// The status lines of a run's start ("Start processing frame ...") and of each frame
// ("Processing frame n").
void LogRunStart(RunReporter& reporter);
void LogFrame(RunReporter& reporter, std::uint32_t n);

// Ends a run that cannot go on at frame n: the message in this system's words, an open
// output closed, and the frame logged.
RunResult StopRun(RunReporter& reporter, std::FILE*& outputFile, std::uint32_t n,
                  const StopReason& reason, const std::string& path);

// Ends a run on a stop request before frame n: the output closed and cut back to the
// `writtenBytes` of whole frames, no message, the frame logged.
RunResult InterruptRun(RunReporter& reporter, std::FILE*& outputFile, const OutputStart& start,
                       off_t writtenBytes, std::uint32_t n);

// Ends a run whose frames up to `end` are all written: the output checked and closed,
// then "Convert complete" logged; a changed output or a failing close stops the run at
// `end` instead.
RunResult CompleteRun(RunReporter& reporter, std::FILE*& outputFile, const OutputStart& start,
                      off_t writtenBytes, const std::string& outputPath, std::uint32_t end);

}  // namespace pelmora
