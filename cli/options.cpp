#include "cli/options.h"

#include <getopt.h>

#include <cctype>
#include <utility>

namespace pelmora::cli {

namespace {

enum OptionId { kSize = 256, kStart, kEnd, kQuiet, kThreads, kCpu, kInfo, kHelp, kVersion };

const option kLongOptions[] = {
    {"size", required_argument, nullptr, kSize},   {"start", required_argument, nullptr, kStart},
    {"end", required_argument, nullptr, kEnd},     {"quiet", no_argument, nullptr, kQuiet},
    {"threads", required_argument, nullptr, kThreads}, {"cpu", required_argument, nullptr, kCpu},
    {"info", no_argument, nullptr, kInfo},         {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},   {nullptr, 0, nullptr, 0},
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
        if (std::string(optarg) == "qcif") {
          options.width = 176;
          options.height = 144;
        } else if (std::string(optarg) == "cif") {
          options.width = 352;
          options.height = 288;
        } else {
          return Fail("bad size '" + std::string(optarg) + "' (use qcif or cif)");
        }
        break;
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

const char* UsageText() {
  return "Usage: pelmora-convert [--size qcif|cif] [--start N] [--end N] [--threads N]\n"
         "                       [--cpu scalar|sse2|avx2] [--quiet] INPUT OUTPUT\n"
         "       pelmora-convert --info INPUT\n"
         "       pelmora-convert --help | --version\n"
         "\n"
         "Converts frames of the first video stream of the AVI file INPUT to raw planar\n"
         "Y, Cb, Cr 4:2:0: frames back to back, no header. OUTPUT - is standard output.\n"
         "\n"
         "  --size qcif|cif  picture size: qcif 176x144 (the default) or cif 352x288\n"
         "  --start N        first frame to convert (default 0)\n"
         "  --end N          last frame to convert, inclusive (default the last frame)\n"
         "  --threads N      worker threads, 1 to 256 (default one per core); the bytes\n"
         "                   written are the same for any N\n"
         "  --cpu LEVEL      engine kernels: scalar, sse2 or avx2 (default the best this\n"
         "                   machine has; a level it lacks falls back to the best it has);\n"
         "                   the bytes written are the same at every level\n"
         "  --quiet          no progress line and no summary\n"
         "  --info           print the stream facts of INPUT\n"
         "  --help           print this text\n"
         "  --version        print the version\n"
         "\n"
         "Exit status: 0 the whole range written, 1 failure, 2 bad usage, 128 + N stopped\n"
         "by signal N (SIGINT, SIGTERM, SIGHUP; the frames written stay whole).\n";
}

}  // namespace pelmora::cli
