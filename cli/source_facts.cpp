/*
 * Gathers what FFmpeg knows of a source's video stream into plain text and numbers, then turns
 * these into printable lines. ReadSourceFacts takes the parameters kept from opening the source
 * when there are any; for a file read as AVI it has the path probed and opened a second time.
 * Small helpers then translate FFmpeg's enums, display matrix and time bases, with a word or value
 * for what is unknown, so that one missing field does not fail the whole read. SourceFactLines
 * works from the finished facts alone and needs no open file.
 */
#include "cli/source_facts.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "media/ffmpeg_handles.h"
#include "media/media_container.h"
#include "media/stream_parameters.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace pelmora::cli {

namespace {

// Returns the video stream with the given zero-based ordinal, or null. The increment stands last
// in the condition, so audio streams and attached cover pictures do not use up a number: with
// audio, cover and video in that order, ordinal 0 gives the third stream.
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

// The parameters of video stream `streamOrdinal` of a file the source layer read as AVI,
// read again as the demuxers read them: the AVI demuxer's, or another's where the probe
// takes the file for another container.
std::shared_ptr<const StreamParameters> ReadAviParameters(const std::string& path,
                                                          std::int32_t streamOrdinal) {
  const ProbedContainer probed = ProbeContainer(path);
  InputContextPtr input;
  if (probed.kind == ProbedContainer::Kind::kMedia) {
    input = OpenLocalMedia(path, probed.format);
  } else if (probed.kind == ProbedContainer::Kind::kAvi) {
    input = OpenLocalAvi(path);
    // A file whose streams cannot be analysed is dropped here, so it ends in the same null result
    // as one that did not open.
    if (input && avformat_find_stream_info(input.get(), nullptr) < 0) input.reset();
  }
  if (!input) return nullptr;
  const AVStream* stream = VideoStream(input.get(), streamOrdinal);
  // The input context is released on return, so the parameters are copied out of it.
  return stream != nullptr ? CopyStreamParameters(input.get(), stream) : nullptr;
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
int ClockwiseRotation(const std::vector<std::uint8_t>& matrix) {
  if (matrix.size() < 9 * sizeof(std::int32_t)) return 0;
  std::int32_t values[9];
  std::memcpy(values, matrix.data(), sizeof values);
  const double counterClockwise = av_display_rotation_get(values);
  if (std::isnan(counterClockwise)) return 0;
  // FFmpeg's angle is counter-clockwise, hence the minus sign, and is rounded to the nearest
  // quarter: 90 gives -1. The remainder keeps its sign in C++, so 4 is added before taking it
  // again: -1 becomes 3, or 270 degrees clockwise.
  const long quarters = std::lround(-counterClockwise / 90.0);
  return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

// Prefers the stream's own duration, counted in its time base, so 250 units of 1/25 s are 10 s.
// The whole file's, in FFmpeg's microseconds, stands in when that is unset or not positive; -1
// means that neither was usable.
double DurationSeconds(const StreamParameters& stream) {
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    return static_cast<double>(stream.duration) * av_q2d(stream.timeBase);
  }
  if (stream.fileDuration != AV_NOPTS_VALUE && stream.fileDuration > 0) {
    return static_cast<double>(stream.fileDuration) / AV_TIME_BASE;
  }
  return -1;
}

std::string ClockTime(double seconds) {
  // Rounding to whole milliseconds before splitting carries into the larger units: 59.9996 s is
  // 60000 ms and prints as 00:01:00.000, not with 60 in the seconds field.
  const auto milliseconds = static_cast<long long>(std::llround(seconds * 1000));
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld (%.3f s)", milliseconds / 3600000,
                milliseconds / 60000 % 60, milliseconds / 1000 % 60, milliseconds % 1000, seconds);
  return text;
}

}  // namespace

std::optional<SourceFacts> ReadSourceFacts(const AviSource& source) {
  // The other containers' parameters were read when the source was opened.
  std::shared_ptr<const StreamParameters> stream = MediaStreamParameters(source.stream);
  if (!stream && !AVIFileIsOtherContainer(source.aviFile)) {
    stream = ReadAviParameters(source.path, source.streamOrdinal);
  }
  if (!stream) return std::nullopt;
  const AVCodecParameters* codec = stream->codec.get();
  SourceFacts facts;
  facts.codec = avcodec_get_name(codec->codec_id);
  if (const char* profile = avcodec_profile_name(codec->codec_id, codec->profile)) {
    facts.codec += std::string(" (") + profile + ")";
  }
  const auto format = static_cast<AVPixelFormat>(codec->format);
  facts.pixelFormat = NameOr(av_get_pix_fmt_name(format), "unknown");
  // The depth is that of the first component, 10 for yuv420p10le. The codec's raw sample bits are
  // consulted when the format has no descriptor, and 0 remains if neither tells.
  if (const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format)) {
    facts.bitDepth = descriptor->comp[0].depth;
  } else if (codec->bits_per_raw_sample > 0) {
    facts.bitDepth = codec->bits_per_raw_sample;
  }
  facts.matrix = codec->color_space == AVCOL_SPC_UNSPECIFIED
                     ? "unspecified"
                     : NameOr(av_color_space_name(codec->color_space), "unspecified");
  // ChooseRoute compares this text with "full", so the word must change in both places or in
  // neither.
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
  facts.seconds = DurationSeconds(*stream);
  facts.rotation = ClockwiseRotation(stream->displayMatrix);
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
  // A source matrix of 0 has no --matrix value to suggest, so it brings no warning. A BT.709
  // source with output matrix 601 gets one that names --matrix 709.
  if (facts.outputMatrix != 0 && facts.outputMatrix != outputMatrix) {
    lines.push_back("Warning: the output's matrix is BT." + std::to_string(outputMatrix) +
                    " but the source's is BT." + std::to_string(facts.outputMatrix) +
                    "; --matrix " + std::to_string(facts.outputMatrix) + " keeps it\n");
  }
  return lines;
}

}  // namespace pelmora::cli
