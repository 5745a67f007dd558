// The command line of pelmora-convert: what to do, on which files, at which size, over
// which frames, on how many threads and with which engine kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/simd/cpu_level.h"

namespace pelmora::cli {

enum class Command { Convert, Info, Help, Version };
enum class OutputFormatName { Yuv, Y4m };
enum class Fit { Stretch, Crop, Pad };

struct Options {
  Command command = Command::Convert;
  std::uint32_t width = 176;  // QCIF unless --size says otherwise
  std::uint32_t height = 144;
  std::optional<OutputFormatName> format;  // unset: y4m for a name ending in .y4m, else yuv
  std::int32_t stream = 0;                 // the video stream: 0 = the first
  Fit fit = Fit::Stretch;
  std::optional<std::uint32_t> start;  // unset: frame 0
  std::optional<std::uint32_t> end;    // unset: the last frame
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

struct ParseOutcome {
  bool ok = false;
  Options options;
  std::string error;  // what is wrong with the command line, when !ok
};

ParseOutcome ParseOptions(int argc, char** argv);

// The output format of a conversion: --format, else by the output's name.
OutputFormatName ChosenFormat(const Options& options);

// The usage text, ending in a line feed.
const char* UsageText();

}  // namespace pelmora::cli
