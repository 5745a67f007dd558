#include "cli/options.h"

#include <getopt.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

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

// A named size or WxH, sides unchecked.
bool ParseDimensions(const std::string& text, std::uint32_t* width, std::uint32_t* height) {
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
  if (!w || !h) return false;
  *width = *w;
  *height = *h;
  return true;
}

// A named size or WxH with even sides from kMinSide to kMaxSide.
bool ParseSize(const std::string& text, std::uint32_t* width, std::uint32_t* height) {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (!ParseDimensions(text, &w, &h)) return false;
  const auto fits = [](std::uint32_t side) {
    return side >= kMinSide && side <= kMaxSide && side % 2 == 0;
  };
  if (!fits(w) || !fits(h)) return false;
  *width = w;
  *height = h;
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

// One of `names`, stored as the value of the same place in `values`.
template <typename T, std::size_t N>
std::string ParseChoice(const char* value, const char* option, const char* (&names)[N],
                        const T (&values)[N], T* chosen) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) {
    if (std::string(value) == names[i]) {
      *chosen = values[i];
      return {};
    }
    list += i == 0 ? "" : i + 1 == N ? " or " : ", ";
    list += names[i];
  }
  return "bad value '" + std::string(value) + "' for " + option + " (use " + list + ")";
}

std::string ParseRoute(const char* value, ParseState& state) {
  static const char* names[] = {"rgb", "planes"};
  static const OutputRoute values[] = {OutputRoute::kRgb, OutputRoute::kPlanes};
  return ParseChoice(value, "--route", names, values, &state.options.route);
}

std::string ParseChroma(const char* value, ParseState& state) {
  static const char* names[] = {"420", "422", "444"};
  static const ChromaFormat values[] = {ChromaFormat::k420, ChromaFormat::k422, ChromaFormat::k444};
  return ParseChoice(value, "--chroma", names, values, &state.options.chroma);
}

std::string ParseDepth(const char* value, ParseState& state) {
  static const char* names[] = {"8", "10", "16"};
  static const int values[] = {8, 10, 16};
  return ParseChoice(value, "--depth", names, values, &state.options.depth);
}

std::string ParseMatrix(const char* value, ParseState& state) {
  static const char* names[] = {"601", "709", "2020"};
  static const int values[] = {601, 709, 2020};
  return ParseChoice(value, "--matrix", names, values, &state.options.matrix);
}

std::string ParseRotate(const char* value, ParseState& state) {
  static const char* names[] = {"auto", "none"};
  static const Rotate values[] = {Rotate::Auto, Rotate::None};
  return ParseChoice(value, "--rotate", names, values, &state.options.rotate);
}

std::string ParseFrames(const char* value, ParseState& state) {
  const std::optional<std::uint32_t> count = ParseNumber(value);
  if (!count || *count == 0) return "bad frame count '" + std::string(value) + "' for --frames";
  state.options.frames = count;
  return {};
}

std::string ParseEvery(const char* value, ParseState& state) {
  const std::optional<std::uint32_t> step = ParseNumber(value);
  if (!step || *step == 0) {
    return "bad step '" + std::string(value) + "' for --every (use 1 or more)";
  }
  state.options.every = *step;
  return {};
}

// Seconds, written as S, S.fff, M:S.fff or H:M:S.fff (minutes and seconds below 60 after
// a colon); unset when the text is none of these.
std::optional<double> ParseSeconds(const std::string& text) {
  double seconds = 0;
  std::string::size_type at = 0;
  for (int field = 0;; ++field) {
    const std::string::size_type colon = text.find(':', at);
    const std::string part = text.substr(at, colon == std::string::npos ? colon : colon - at);
    const bool last = colon == std::string::npos;
    // Digits, with a fraction in the last part only.
    const std::string::size_type point = part.find('.');
    if (part.empty() || part.front() == '.' || (!last && point != std::string::npos)) {
      return std::nullopt;
    }
    for (std::string::size_type i = 0; i < part.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(part[i])) && i != point) return std::nullopt;
    }
    const double number = std::strtod(part.c_str(), nullptr);
    if (field > 0 && number >= 60) return std::nullopt;
    seconds = seconds * 60 + number;
    if (last) return field <= 2 ? std::optional<double>(seconds) : std::nullopt;
    at = colon + 1;
  }
}

std::string ParseTime(const char* value, const char* option, std::optional<double>* time) {
  *time = ParseSeconds(value);
  if (*time) return {};
  return "bad time '" + std::string(value) + "' for " + option +
         " (use seconds, as 12.5, or hh:mm:ss.fff)";
}

std::string ParseStartTime(const char* value, ParseState& state) {
  return ParseTime(value, "--start-time", &state.options.startTime);
}

std::string ParseEndTime(const char* value, ParseState& state) {
  return ParseTime(value, "--end-time", &state.options.endTime);
}

std::string ParseInputSize(const char* value, ParseState& state) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!ParseDimensions(value, &width, &height) || width < 1 || height < 1 ||
      width > kMaxInputSide || height > kMaxInputSide) {
    return "bad size '" + std::string(value) + "' for --input-size (use qcif, cif, sqcif, 4cif, " +
           "16cif or WxH with W and H from 1 to " + std::to_string(kMaxInputSide) + ")";
  }
  state.options.inputWidth = width;
  state.options.inputHeight = height;
  return {};
}

// The planar YUV formats FFmpeg names (yuv420p, yuv422p10le, ...), and grey.
bool PlanarYuvFormat(const std::string& name) {
  const AVPixelFormat format = av_get_pix_fmt(name.c_str());
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  if (descriptor == nullptr) return false;
  const bool planar =
      (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) != 0 || descriptor->nb_components == 1;
  const bool big = (descriptor->flags & AV_PIX_FMT_FLAG_BE) != 0;
  const bool other = (descriptor->flags &
                      (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM |
                       AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_FLOAT)) != 0;
  return planar && !big && !other && descriptor->comp[0].depth <= 16;
}

std::string ParseInputFormat(const char* value, ParseState& state) {
  if (!PlanarYuvFormat(value)) {
    return "bad pixel format '" + std::string(value) +
           "' for --input-format (use a planar YUV format such as yuv420p, yuv422p, yuv444p "
           "or yuv420p10le)";
  }
  state.options.inputFormat = value;
  return {};
}

std::string ParseInputRate(const char* value, ParseState& state) {
  const std::string text = value;
  const std::string::size_type slash = text.find('/');
  const std::optional<std::uint32_t> num = ParseNumber(text.substr(0, slash).c_str());
  const std::optional<std::uint32_t> den = slash == std::string::npos
                                               ? std::optional<std::uint32_t>(1)
                                               : ParseNumber(text.substr(slash + 1).c_str());
  if (!num || !den || *num == 0 || *den == 0 || *num > INT32_MAX || *den > INT32_MAX) {
    return "bad frame rate '" + text + "' for --input-rate (use N or N/D, as 25 or 30000/1001)";
  }
  state.options.inputRate = FrameRate{*num, *den};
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
    {"route", Value::kRequired, Use::kConversion, ParseRoute},
    {"chroma", Value::kRequired, Use::kConversion, ParseChroma},
    {"depth", Value::kRequired, Use::kConversion, ParseDepth},
    {"matrix", Value::kRequired, Use::kAnyCommand, ParseMatrix},
    {"input-size", Value::kRequired, Use::kAnyCommand, ParseInputSize},
    {"input-format", Value::kRequired, Use::kAnyCommand, ParseInputFormat},
    {"input-rate", Value::kRequired, Use::kAnyCommand, ParseInputRate},
    {"frames", Value::kRequired, Use::kConversion, ParseFrames},
    {"start-time", Value::kRequired, Use::kConversion, ParseStartTime},
    {"end-time", Value::kRequired, Use::kConversion, ParseEndTime},
    {"every", Value::kRequired, Use::kConversion, ParseEvery},
    {"rotate", Value::kRequired, Use::kConversion, ParseRotate},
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
  if (options.start && options.startTime) return Fail("--start and --start-time: use one of them");
  if (options.end && options.frames) return Fail("--end and --frames: use one of them");
  if (options.endTime && (options.end || options.frames)) {
    return Fail("--end-time with --end or --frames: use one of them");
  }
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
  const std::optional<RawInput> raw = InputAsRaw(options);
  if (raw && raw->width == 0 && options.command != Command::Help &&
      options.command != Command::Version) {
    return Fail(
        "--input-format and --input-rate need --input-size (or an INPUT named .qcif, "
        ".cif, .sqcif, .4cif or .16cif)");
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

std::optional<RawInput> InputAsRaw(const Options& options) {
  RawInput raw;
  if (options.inputWidth) {
    raw.width = *options.inputWidth;
    raw.height = *options.inputHeight;
  } else {
    // The name's extension, as a named size.
    const std::string::size_type dot = options.input.rfind('.');
    const std::string::size_type slash = options.input.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string extension = options.input.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool named = false;
    for (const NamedSize& size : kNamedSizes) {
      if (extension == size.name) {
        raw.width = size.width;
        raw.height = size.height;
        named = true;
      }
    }
    if (!named) {
      if (options.inputFormat || options.inputRate) return raw;  // no size: the caller says so
      return {};
    }
  }
  if (options.inputFormat) raw.pixelFormat = *options.inputFormat;
  if (options.inputRate) raw.rate = *options.inputRate;
  return raw;
}

const char* UsageText() {
  return "Usage: pelmora-convert [--size qcif|cif|sqcif|4cif|16cif|WxH] [--start N] [--end N]\n"
         "                       [--frames N] [--start-time T] [--end-time T] [--every K]\n"
         "                       [--route rgb|planes] [--chroma 420|422|444] [--depth 8|10|16]\n"
         "                       [--matrix 601|709|2020] [--rotate auto|none]\n"
         "                       [--input-size WxH] [--input-format PIXFMT] [--input-rate N[/D]]\n"
         "                       [--threads N] [--cpu scalar|sse2|avx2] [--format yuv|y4m]\n"
         "                       [--stream N] [--fit stretch|crop|pad] [--quiet] INPUT OUTPUT\n"
         "       pelmora-convert [--stream N] [--matrix M] [--input-size WxH ...] --info INPUT\n"
         "       pelmora-convert --help | --version\n"
         "\n"
         "Converts frames of a video stream of INPUT to planar Y, Cb, Cr (4:2:0, 8 bits\n"
         "unless --chroma and --depth say otherwise).\n"
         "INPUT is a local AVI, MP4/MOV/3GP, Matroska/WebM, MPEG-TS/M2TS, MPEG-PS, Y4M or\n"
         "raw H.264/HEVC file, or a headerless YUV file (--input-size, or a .qcif, .cif,\n"
         ".sqcif, .4cif or .16cif name). AVI frame n is the n-th video chunk; in the other\n"
         "containers frame n is the n-th picture in presentation order. INPUT - is\n"
         "standard input (raw YUV, Y4M, or a container read as a stream); OUTPUT - is\n"
         "standard output.\n"
         "\n"
         "  --size SIZE      picture size: qcif 176x144 (the default), cif 352x288,\n"
         "                   sqcif 128x96, 4cif 704x576, 16cif 1408x1152, or WxH with\n"
         "                   even W and H from 2 to 8192\n"
         "  --format FORMAT  yuv: raw frames back to back, no header; y4m: a Y4M stream\n"
         "                   (default y4m for an OUTPUT ending in .y4m, else yuv)\n"
         "  --chroma C       chroma sampling of the output: 420 (the default), 422 or 444\n"
         "  --depth D        bits per sample: 8 (the default), 10 or 16; above 8, two bytes\n"
         "                   little-endian per sample (as yuv420p10le)\n"
         "  --route ROUTE    rgb (the default): every picture through RGB and the colour\n"
         "                   matrix; planes: the decoded Y, Cb, Cr planes of a YUV source,\n"
         "                   scaled plane by plane\n"
         "  --matrix M       the colour matrix of the rgb route: 601 (the default), 709 or\n"
         "                   2020; with --info, the matrix the source is compared with\n"
         "  --rotate MODE    auto (the default) turns pictures as the file's display matrix\n"
         "                   says (MP4/MOV); none keeps them as stored\n"
         "  --stream N       the N-th video stream of INPUT (default 0, the first)\n"
         "  --fit MODE       how the picture meets the output's aspect ratio before it is\n"
         "                   scaled: stretch (the default) scales it as it is; crop cuts\n"
         "                   it, centred, to the output's aspect ratio; pad adds black\n"
         "                   borders, centred, up to it (even offsets and sizes)\n"
         "  --start N        first frame to convert (default 0)\n"
         "  --end N          last frame to convert, inclusive (default the last frame)\n"
         "  --frames N       N frames from the first: --end is Start + N - 1\n"
         "  --start-time T   first frame: the first shown at or after T, in seconds (12.5)\n"
         "                   or hh:mm:ss.fff, counted from the first frame\n"
         "  --end-time T     last frame: the first shown at or after T (the last frame\n"
         "                   when T is past it)\n"
         "  --every K        one frame in K from the first; the Y4M rate is the source's\n"
         "                   divided by K\n"
         "  --input-size WxH\n"
         "                   INPUT is headerless YUV of W x H pictures (or qcif, cif, ...)\n"
         "  --input-format PIXFMT\n"
         "                   its planes: yuv420p (the default), yuv422p, yuv444p,\n"
         "                   yuv420p10le or another planar YUV format\n"
         "  --input-rate N[/D]\n"
         "                   its frame rate (default 25)\n"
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
