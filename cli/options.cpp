#include "cli/options.h"

#include <getopt.h>

#include <array>
#include <cctype>
#include <iterator>
#include <utility>

namespace pelmora::cli {

namespace {

// What the options set, beyond the options themselves: the commands they ask for and
// whether any of them belongs to a conversion only.
struct ParseState {
  Options options;
  bool info = false;
  bool help = false;
  bool version = false;
  bool conversionOption = false;
};

// Decimal digits only, within 32 bits.
std::optional<std::uint32_t> ParseNumber(const char* text) {
  if (*text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct NamedSize {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
};
constexpr NamedSize kNamedSizes[] = {
    {"sqcif", 128, 96}, {"qcif", 176, 144},    {"cif", 352, 288},
    {"4cif", 704, 576}, {"16cif", 1408, 1152},
};

// A named size or WxH with even sides from kMinSide to kMaxSide.
bool ParseSize(const std::string& text, std::uint32_t* width, std::uint32_t* height) {
  for (const NamedSize& size : kNamedSizes) {
    if (text == size.name) {
      *width = size.width;
      *height = size.height;
      return true;
    }
  }
  const std::string::size_type x = text.find('x');
  if (x == std::string::npos) return false;
  const std::optional<std::uint32_t> w = ParseNumber(text.substr(0, x).c_str());
  const std::optional<std::uint32_t> h = ParseNumber(text.substr(x + 1).c_str());
  const auto fits = [](std::optional<std::uint32_t> side) {
    return side && *side >= kMinSide && *side <= kMaxSide && *side % 2 == 0;
  };
  if (!fits(w) || !fits(h)) return false;
  *width = *w;
  *height = *h;
  return true;
}

// The parsers of the options' values: each stores what `value` says in `state`, or
// gives the message for a value it does not take (empty when the value is good).
// Options without a value get a null `value`.
using OptionParser = std::string (*)(const char* value, ParseState& state);

std::string ParseSizeOption(const char* value, ParseState& state) {
  if (ParseSize(value, &state.options.width, &state.options.height)) return {};
  return "bad size '" + std::string(value) +
         "' (use qcif, cif, sqcif, 4cif, 16cif or WxH with even W and H from 2 to 8192)";
}

std::string ParseFrameNumber(const char* value, const char* name,
                             std::optional<std::uint32_t>* frame) {
  *frame = ParseNumber(value);
  if (*frame) return {};
  return "bad frame number '" + std::string(value) + "' for " + name;
}

std::string ParseStart(const char* value, ParseState& state) {
  return ParseFrameNumber(value, "--start", &state.options.start);
}

std::string ParseEnd(const char* value, ParseState& state) {
  return ParseFrameNumber(value, "--end", &state.options.end);
}

std::string ParseQuiet(const char* /*value*/, ParseState& state) {
  state.options.quiet = true;
  return {};
}

std::string ParseThreads(const char* value, ParseState& state) {
  const std::optional<std::uint32_t> count = ParseNumber(value);
  if (!count || *count < 1 || *count > kMaxThreads) {
    return "bad thread count '" + std::string(value) + "' for --threads (use 1 to " +
           std::to_string(kMaxThreads) + ")";
  }
  state.options.threads = *count;
  return {};
}

std::string ParseCpu(const char* value, ParseState& state) {
  CpuLevel level;
  if (!ParseCpuLevel(value, &level)) {
    return "bad kernel level '" + std::string(value) + "' for --cpu (use scalar, sse2 or avx2)";
  }
  state.options.cpu = level;
  return {};
}

std::string ParseInfo(const char* /*value*/, ParseState& state) {
  state.info = true;
  return {};
}

std::string ParseHelp(const char* /*value*/, ParseState& state) {
  state.help = true;
  return {};
}

std::string ParseVersion(const char* /*value*/, ParseState& state) {
  state.version = true;
  return {};
}

std::string ParseFormat(const char* value, ParseState& state) {
  const std::string name = value;
  if (name == "yuv") {
    state.options.format = OutputFormatName::Yuv;
  } else if (name == "y4m") {
    state.options.format = OutputFormatName::Y4m;
  } else {
    return "bad format '" + name + "' for --format (use yuv or y4m)";
  }
  return {};
}

std::string ParseStream(const char* value, ParseState& state) {
  const std::optional<std::uint32_t> number = ParseNumber(value);
  if (!number || *number > INT32_MAX) {
    return "bad stream number '" + std::string(value) + "' for --stream";
  }
  state.options.stream = static_cast<std::int32_t>(*number);
  return {};
}

std::string ParseFit(const char* value, ParseState& state) {
  const std::string name = value;
  if (name == "stretch") {
    state.options.fit = Fit::Stretch;
  } else if (name == "crop") {
    state.options.fit = Fit::Crop;
  } else if (name == "pad") {
    state.options.fit = Fit::Pad;
  } else {
    return "bad fit '" + name + "' for --fit (use stretch, crop or pad)";
  }
  return {};
}

enum class Value { kNone, kRequired };
// Conversion options are refused with --info; the others go with any command.
enum class Use { kConversion, kAnyCommand };

struct OptionEntry {
  const char* name;  // without the leading "--"
  Value value;
  Use use;
  OptionParser parse;
};

// All long options; getopt_long gets them in this order, each by its place in the table
// plus kFirstOptionId.
constexpr OptionEntry kOptionTable[] = {
    {"size", Value::kRequired, Use::kConversion, ParseSizeOption},
    {"start", Value::kRequired, Use::kConversion, ParseStart},
    {"end", Value::kRequired, Use::kConversion, ParseEnd},
    {"quiet", Value::kNone, Use::kConversion, ParseQuiet},
    {"threads", Value::kRequired, Use::kConversion, ParseThreads},
    {"cpu", Value::kRequired, Use::kConversion, ParseCpu},
    {"info", Value::kNone, Use::kAnyCommand, ParseInfo},
    {"help", Value::kNone, Use::kAnyCommand, ParseHelp},
    {"version", Value::kNone, Use::kAnyCommand, ParseVersion},
    {"format", Value::kRequired, Use::kConversion, ParseFormat},
    {"stream", Value::kRequired, Use::kAnyCommand, ParseStream},
    {"fit", Value::kRequired, Use::kConversion, ParseFit},
};
constexpr int kOptionCount = static_cast<int>(std::size(kOptionTable));

// Above every character, so that getopt_long's ids of long options never meet a letter.
constexpr int kFirstOptionId = 256;

// The table as getopt_long takes it, ending in the zero entry.
std::array<option, kOptionCount + 1> LongOptions() {
  std::array<option, kOptionCount + 1> options{};
  for (int i = 0; i < kOptionCount; ++i) {
    const OptionEntry& entry = kOptionTable[i];
    const int hasArg = entry.value == Value::kRequired ? required_argument : no_argument;
    options[i] = {entry.name, hasArg, nullptr, kFirstOptionId + i};
  }
  return options;
}

ParseOutcome Fail(std::string error) {
  ParseOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

// The command the options and operands name, once all options are read.
ParseOutcome ChooseCommand(ParseState& state, int operands, char** operand) {
  Options& options = state.options;
  if (state.help) {
    options.command = Command::Help;
  } else if (state.version) {
    options.command = Command::Version;
  } else if (state.info) {
    if (state.conversionOption) return Fail("--info takes no conversion options");
    if (operands != 1) return Fail("--info needs exactly one INPUT");
    options.command = Command::Info;
    options.input = operand[0];
  } else {
    if (operands != 2) return Fail(operands < 2 ? "missing INPUT or OUTPUT" : "too many operands");
    options.command = Command::Convert;
    options.input = operand[0];
    options.output = operand[1];
  }
  ParseOutcome outcome;
  outcome.ok = true;
  outcome.options = options;
  return outcome;
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv) {
  static const std::array<option, kOptionCount + 1> longOptions = LongOptions();
  ParseState state;
  opterr = 0;  // the messages are ours
  optind = 0;  // start afresh
  for (;;) {
    const int id = getopt_long(argc, argv, ":", longOptions.data(), nullptr);
    if (id == -1) break;
    if (id >= kFirstOptionId && id < kFirstOptionId + kOptionCount) {
      const OptionEntry& entry = kOptionTable[id - kFirstOptionId];
      if (entry.use == Use::kConversion) state.conversionOption = true;
      std::string error = entry.parse(entry.value == Value::kRequired ? optarg : nullptr, state);
      if (!error.empty()) return Fail(std::move(error));
      continue;
    }
    if (id == ':') return Fail("option '" + std::string(argv[optind - 1]) + "' needs a value");
    // A known long option given a value it does not take ("--quiet=1") names itself in
    // optopt by its id; an unknown short option by its letter; an unknown long one is the
    // element just read.
    if (optopt >= kFirstOptionId) {
      return Fail("option '--" + std::string(kOptionTable[optopt - kFirstOptionId].name) +
                  "' takes no value");
    }
    return Fail("unknown option '" +
                (optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                             : std::string(argv[optind - 1])) +
                "'");
  }
  return ChooseCommand(state, argc - optind, argv + optind);
}

OutputFormatName ChosenFormat(const Options& options) {
  if (options.format) return *options.format;
  const std::string& name = options.output;
  const bool y4mName = name.size() >= 4 && name.compare(name.size() - 4, 4, ".y4m") == 0;
  return y4mName ? OutputFormatName::Y4m : OutputFormatName::Yuv;
}

const char* UsageText() {
  return "Usage: pelmora-convert [--size qcif|cif|sqcif|4cif|16cif|WxH] [--start N] [--end N]\n"
         "                       [--threads N] [--cpu scalar|sse2|avx2] [--format yuv|y4m]\n"
         "                       [--stream N] [--fit stretch|crop|pad] [--quiet] INPUT OUTPUT\n"
         "       pelmora-convert [--stream N] --info INPUT\n"
         "       pelmora-convert --help | --version\n"
         "\n"
         "Converts frames of a video stream of INPUT to planar Y, Cb, Cr 4:2:0, 8 bits.\n"
         "INPUT is a local AVI, MP4/MOV/3GP, Matroska/WebM, MPEG-TS/M2TS, MPEG-PS, Y4M or\n"
         "raw H.264/HEVC file. AVI frame n is the n-th video chunk; in the other\n"
         "containers frame n is the n-th picture in presentation order. OUTPUT - is\n"
         "standard output.\n"
         "\n"
         "  --size SIZE      picture size: qcif 176x144 (the default), cif 352x288,\n"
         "                   sqcif 128x96, 4cif 704x576, 16cif 1408x1152, or WxH with\n"
         "                   even W and H from 2 to 8192\n"
         "  --format FORMAT  yuv: raw frames back to back, no header; y4m: a Y4M stream\n"
         "                   (default y4m for an OUTPUT ending in .y4m, else yuv)\n"
         "  --stream N       the N-th video stream of INPUT (default 0, the first)\n"
         "  --fit MODE       how the picture meets the output's aspect ratio before it is\n"
         "                   scaled: stretch (the default) scales it as it is; crop cuts\n"
         "                   it, centred, to the output's aspect ratio; pad adds black\n"
         "                   borders, centred, up to it (even offsets and sizes)\n"
         "  --start N        first frame to convert (default 0)\n"
         "  --end N          last frame to convert, inclusive (default the last frame)\n"
         "  --threads N      worker threads, 1 to 256 (default one per core); the bytes\n"
         "                   written are the same for any N\n"
         "  --cpu LEVEL      engine kernels: scalar, sse2 or avx2 (default the best this\n"
         "                   machine has; a level it lacks falls back to the best it has);\n"
         "                   the bytes written are the same at every level\n"
         "  --quiet          no progress line and no summary\n"
         "  --info           print the stream facts of INPUT, and a line for each video\n"
         "                   stream when it has several\n"
         "  --help           print this text\n"
         "  --version        print the version\n"
         "\n"
         "Exit status: 0 the whole range written, 1 failure, 2 bad usage, 128 + N stopped\n"
         "by signal N (SIGINT, SIGTERM, SIGHUP; the frames written stay whole).\n";
}

}  // namespace pelmora::cli
