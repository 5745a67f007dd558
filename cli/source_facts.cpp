#include "cli/source_facts.h"

#include <cmath>
#include <cstdio>

#include "media/ffmpeg_handles.h"
#include "media/media_container.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace pelmora::cli {

namespace {

// The file opened as the source layer opens it, AVI or one of the other containers, with
// its streams' parameters read (which OpenLocalMedia does itself, and must do only once).
InputContextPtr OpenSourceFile(const std::string& path) {
  const ProbedContainer probed = ProbeContainer(path);
  if (probed.kind == ProbedContainer::Kind::kMedia) return OpenLocalMedia(path, probed.format);
  if (probed.kind != ProbedContainer::Kind::kAvi) return nullptr;
  InputContextPtr input = OpenLocalAvi(path);
  if (!input || avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
  return input;
}

const AVStream* VideoStream(const AVFormatContext* input, std::int32_t ordinal) {
  std::int32_t videos = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    const bool picture = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !picture && videos++ == ordinal) {
      return stream;
    }
  }
  return nullptr;
}

std::string NameOr(const char* name, const char* otherwise) {
  return name != nullptr ? name : otherwise;
}

std::string FieldOrderName(AVFieldOrder order) {
  switch (order) {
    case AV_FIELD_PROGRESSIVE:
      return "progressive";
    case AV_FIELD_TT:
    case AV_FIELD_TB:
      return "interlaced, top field first";
    case AV_FIELD_BB:
    case AV_FIELD_BT:
      return "interlaced, bottom field first";
    default:
      return "unknown";
  }
}

// The --matrix value of a source's matrix, 0 for one it has no value for.
int MatrixValue(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return 601;
    case AVCOL_SPC_BT709:
      return 709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return 2020;
    default:
      return 0;
  }
}

// Clockwise quarter turns of a display matrix, in degrees: 0, 90, 180 or 270.
int ClockwiseRotation(const AVStream* stream) {
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  const double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (std::isnan(counterClockwise)) return 0;
  const long quarters = std::lround(-counterClockwise / 90.0);
  return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

double DurationSeconds(const AVFormatContext* input, const AVStream* stream) {
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  }
  if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
    return static_cast<double>(input->duration) / AV_TIME_BASE;
  }
  return -1;
}

std::string ClockTime(double seconds) {
  const auto milliseconds = static_cast<long long>(std::llround(seconds * 1000));
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld (%.3f s)", milliseconds / 3600000,
                milliseconds / 60000 % 60, milliseconds / 1000 % 60, milliseconds % 1000, seconds);
  return text;
}

}  // namespace

std::optional<SourceFacts> ReadSourceFacts(const std::string& path, std::int32_t streamOrdinal) {
  const InputContextPtr input = OpenSourceFile(path);
  if (!input) return std::nullopt;
  const AVStream* stream = VideoStream(input.get(), streamOrdinal);
  if (stream == nullptr) return std::nullopt;
  const AVCodecParameters* codec = stream->codecpar;
  SourceFacts facts;
  facts.codec = avcodec_get_name(codec->codec_id);
  if (const char* profile = avcodec_profile_name(codec->codec_id, codec->profile)) {
    facts.codec += std::string(" (") + profile + ")";
  }
  const auto format = static_cast<AVPixelFormat>(codec->format);
  facts.pixelFormat = NameOr(av_get_pix_fmt_name(format), "unknown");
  if (const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format)) {
    facts.bitDepth = descriptor->comp[0].depth;
  } else if (codec->bits_per_raw_sample > 0) {
    facts.bitDepth = codec->bits_per_raw_sample;
  }
  facts.matrix = codec->color_space == AVCOL_SPC_UNSPECIFIED
                     ? "unspecified"
                     : NameOr(av_color_space_name(codec->color_space), "unspecified");
  facts.range = codec->color_range == AVCOL_RANGE_MPEG   ? "limited"
                : codec->color_range == AVCOL_RANGE_JPEG ? "full"
                                                         : "unspecified";
  facts.primaries = codec->color_primaries == AVCOL_PRI_UNSPECIFIED
                        ? "unspecified"
                        : NameOr(av_color_primaries_name(codec->color_primaries), "unspecified");
  facts.transfer = codec->color_trc == AVCOL_TRC_UNSPECIFIED
                       ? "unspecified"
                       : NameOr(av_color_transfer_name(codec->color_trc), "unspecified");
  const AVRational sar = codec->sample_aspect_ratio;
  facts.sampleAspect = sar.num > 0 && sar.den > 0
                           ? std::to_string(sar.num) + ":" + std::to_string(sar.den)
                           : "unknown";
  facts.fieldOrder = FieldOrderName(codec->field_order);
  facts.seconds = DurationSeconds(input.get(), stream);
  facts.rotation = ClockwiseRotation(stream);
  facts.outputMatrix = MatrixValue(codec->color_space);
  return facts;
}

std::vector<std::string> SourceFactLines(const SourceFacts& facts, int outputMatrix) {
  std::vector<std::string> lines = {
      "Codec: " + facts.codec + "\n",
      "Pixel format: " + facts.pixelFormat +
          (facts.bitDepth > 0 ? ", " + std::to_string(facts.bitDepth) + " bits" : "") + "\n",
      "Matrix: " + facts.matrix + "\n",
      "Range: " + facts.range + "\n",
      "Primaries: " + facts.primaries + "\n",
      "Transfer: " + facts.transfer + "\n",
      "Sample aspect ratio: " + facts.sampleAspect + "\n",
      "Field order: " + facts.fieldOrder + "\n",
      "Duration: " + (facts.seconds >= 0 ? ClockTime(facts.seconds) : "unknown") + "\n",
      "Rotation: " +
          (facts.rotation == 0
               ? std::string("none")
               : std::to_string(facts.rotation) + " degrees clockwise (turned before conversion "
                                                  "unless --rotate none)") +
          "\n",
  };
  if (facts.outputMatrix != 0 && facts.outputMatrix != outputMatrix) {
    lines.push_back("Warning: the output's matrix is BT." + std::to_string(outputMatrix) +
                    " but the source's is BT." + std::to_string(facts.outputMatrix) +
                    "; --matrix " + std::to_string(facts.outputMatrix) + " keeps it\n");
  }
  return lines;
}

}  // namespace pelmora::cli
