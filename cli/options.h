// The command line of pelmora-convert: what to do, on which files, at which size, over
// which frames, on how many threads and with which engine kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/simd/cpu_level.h"
#include "pipeline/output_format.h"
#include "pipeline/run_request.h"

namespace pelmora::cli {

enum class Command { Convert, Info, Help, Version };
enum class OutputFormatName { Yuv, Y4m };
enum class Fit { Stretch, Crop, Pad };
enum class Rotate { Auto, None };

// A frame rate as a fraction: num frames in den seconds.
struct FrameRate {
  std::uint32_t num = 25;
  std::uint32_t den = 1;
};

// The facts of a headerless YUV INPUT: given by --input-size, --input-format and
// --input-rate, or implied by a .qcif, .cif, .sqcif, .4cif or .16cif name.
struct RawInput {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixelFormat = "yuv420p";  // FFmpeg's name of the planes' format
  FrameRate rate;
};

struct Options {
  Command command = Command::Convert;
  std::uint32_t width = 176;  // QCIF unless --size says otherwise
  std::uint32_t height = 144;
  std::optional<OutputFormatName> format;  // unset: y4m for a name ending in .y4m, else yuv
  std::int32_t stream = 0;                 // the video stream: 0 = the first
  Fit fit = Fit::Stretch;
  std::optional<std::uint32_t> start;   // unset: frame 0
  std::optional<std::uint32_t> end;     // unset: the last frame
  std::optional<std::uint32_t> frames;  // --frames: End is Start + frames - 1
  std::optional<double> startTime;      // seconds: Start is the first frame shown then or after
  std::optional<double> endTime;        // seconds: End is the last frame shown before then
  std::uint32_t every = 1;              // one frame in `every`
  OutputRoute route = OutputRoute::kRgb;
  ChromaFormat chroma = ChromaFormat::k420;
  int depth = 8;
  int matrix = 601;
  Rotate rotate = Rotate::Auto;
  // --input-size, --input-format, --input-rate as given; InputAsRaw completes them.
  std::optional<std::uint32_t> inputWidth;
  std::optional<std::uint32_t> inputHeight;
  std::optional<std::string> inputFormat;
  std::optional<FrameRate> inputRate;
  bool quiet = false;
  std::optional<unsigned> threads;  // unset: one per available core
  std::optional<CpuLevel> cpu;      // unset: the best level of this machine
  std::string input;
  std::string output;  // "-" is standard output
};

// Largest --threads: each worker holds a decoder and a converter of its own.
constexpr unsigned kMaxThreads = 256;
// Sides of a WxH --size.
constexpr std::uint32_t kMinSide = 2;
constexpr std::uint32_t kMaxSide = 8192;
// Sides of a raw INPUT's --input-size.
constexpr std::uint32_t kMaxInputSide = 16384;

struct ParseOutcome {
  bool ok = false;
  Options options;
  std::string error;  // what is wrong with the command line, when !ok
};

ParseOutcome ParseOptions(int argc, char** argv);

// The output format of a conversion: --format, else by the output's name.
OutputFormatName ChosenFormat(const Options& options);

// The raw YUV facts of INPUT: from the --input-* options, else from a name ending in .qcif,
// .cif, .sqcif, .4cif or .16cif (yuv420p, 25 frames a second unless --input-rate says
// otherwise); unset when INPUT is no raw YUV file. Width 0 when --input-format or
// --input-rate is given without a size the name implies.
std::optional<RawInput> InputAsRaw(const Options& options);

// The usage text, ending in a line feed.
const char* UsageText();

}  // namespace pelmora::cli
