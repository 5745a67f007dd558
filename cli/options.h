// The command line of pelmora-convert: what to do, on which files, at which size, over
// which frames, on how many threads and with which engine kernels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/simd/cpu_level.h"

namespace pelmora::cli {

enum class Command { Convert, Info, Help, Version };

struct Options {
  Command command = Command::Convert;
  std::uint32_t width = 176;  // QCIF unless --size cif
  std::uint32_t height = 144;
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

struct ParseOutcome {
  bool ok = false;
  Options options;
  std::string error;  // what is wrong with the command line, when !ok
};

ParseOutcome ParseOptions(int argc, char** argv);

// The usage text, ending in a line feed.
const char* UsageText();

}  // namespace pelmora::cli
