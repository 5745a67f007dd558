#include "cli/options.h"

#include <getopt.h>

#include <cctype>
#include <utility>

namespace pelmora::cli {

namespace {

enum OptionId {
  kSize = 256,
  kStart,
  kEnd,
  kQuiet,
  kThreads,
  kCpu,
  kInfo,
  kHelp,
  kVersion,
  kFormat,
  kStream,
  kFit
};

const option kLongOptions[] = {
    {"size", required_argument, nullptr, kSize},
    {"start", required_argument, nullptr, kStart},
    {"end", required_argument, nullptr, kEnd},
    {"quiet", no_argument, nullptr, kQuiet},
    {"threads", required_argument, nullptr, kThreads},
    {"cpu", required_argument, nullptr, kCpu},
    {"info", no_argument, nullptr, kInfo},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"format", required_argument, nullptr, kFormat},
    {"stream", required_argument, nullptr, kStream},
    {"fit", required_argument, nullptr, kFit},
    {nullptr, 0, nullptr, 0},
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

// The long option with this id, as the user writes it: "--quiet".
std::string LongOptionName(int id) {
  for (const option* entry = kLongOptions; entry->name != nullptr; ++entry) {
    if (entry->val == id) return std::string("--") + entry->name;
  }
  return {};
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

ParseOutcome Fail(std::string error) {
  ParseOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv) {
  Options options;
  bool info = false;
  bool help = false;
  bool version = false;
  bool conversionOption = false;

  opterr = 0;  // the messages are ours
  optind = 0;  // start afresh
  for (;;) {
    const int id = getopt_long(argc, argv, ":", kLongOptions, nullptr);
    if (id == -1) break;
    switch (id) {
      case kSize:
        conversionOption = true;
        if (!ParseSize(optarg, &options.width, &options.height)) {
          return Fail("bad size '" + std::string(optarg) +
                      "' (use qcif, cif, sqcif, 4cif, 16cif or WxH with even W and H from 2 "
                      "to 8192)");
        }
        break;
      case kFormat:
        conversionOption = true;
        if (std::string(optarg) == "yuv") {
          options.format = OutputFormatName::Yuv;
        } else if (std::string(optarg) == "y4m") {
          options.format = OutputFormatName::Y4m;
        } else {
          return Fail("bad format '" + std::string(optarg) + "' for --format (use yuv or y4m)");
        }
        break;
      case kFit:
        conversionOption = true;
        if (std::string(optarg) == "stretch") {
          options.fit = Fit::Stretch;
        } else if (std::string(optarg) == "crop") {
          options.fit = Fit::Crop;
        } else if (std::string(optarg) == "pad") {
          options.fit = Fit::Pad;
        } else {
          return Fail("bad fit '" + std::string(optarg) + "' for --fit (use stretch, crop or pad)");
        }
        break;
      case kStream: {
        const std::optional<std::uint32_t> number = ParseNumber(optarg);
        if (!number || *number > INT32_MAX) {
          return Fail("bad stream number '" + std::string(optarg) + "' for --stream");
        }
        options.stream = static_cast<std::int32_t>(*number);
        break;
      }
      case kStart:
      case kEnd: {
        conversionOption = true;
        const std::optional<std::uint32_t> number = ParseNumber(optarg);
        if (!number) {
          return Fail("bad frame number '" + std::string(optarg) + "' for " +
                      (id == kStart ? "--start" : "--end"));
        }
        (id == kStart ? options.start : options.end) = number;
        break;
      }
      case kQuiet:
        conversionOption = true;
        options.quiet = true;
        break;
      case kThreads: {
        conversionOption = true;
        const std::optional<std::uint32_t> count = ParseNumber(optarg);
        if (!count || *count < 1 || *count > kMaxThreads) {
          return Fail("bad thread count '" + std::string(optarg) + "' for --threads (use 1 to " +
                      std::to_string(kMaxThreads) + ")");
        }
        options.threads = *count;
        break;
      }
      case kCpu: {
        conversionOption = true;
        CpuLevel level;
        if (!ParseCpuLevel(optarg, &level)) {
          return Fail("bad kernel level '" + std::string(optarg) +
                      "' for --cpu (use scalar, sse2 or avx2)");
        }
        options.cpu = level;
        break;
      }
      case kInfo:
        info = true;
        break;
      case kHelp:
        help = true;
        break;
      case kVersion:
        version = true;
        break;
      case ':':
        return Fail("option '" + std::string(argv[optind - 1]) + "' needs a value");
      default:
        // A known long option given a value it does not take ("--quiet=1") names itself
        // in optopt by its id; an unknown short option by its letter; an unknown long
        // one is the element just read.
        if (optopt >= kSize) {
          return Fail("option '" + LongOptionName(optopt) + "' takes no value");
        }
        return Fail("unknown option '" +
                    (optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                 : std::string(argv[optind - 1])) +
                    "'");
    }
  }

  const int operands = argc - optind;
  if (help) {
    options.command = Command::Help;
  } else if (version) {
    options.command = Command::Version;
  } else if (info) {
    if (conversionOption) return Fail("--info takes no conversion options");
    if (operands != 1) return Fail("--info needs exactly one INPUT");
    options.command = Command::Info;
    options.input = argv[optind];
  } else {
    if (operands != 2) return Fail(operands < 2 ? "missing INPUT or OUTPUT" : "too many operands");
    options.command = Command::Convert;
    options.input = argv[optind];
    options.output = argv[optind + 1];
  }
  ParseOutcome outcome;
  outcome.ok = true;
  outcome.options = options;
  return outcome;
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
