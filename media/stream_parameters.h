// What reading a stream's parameters at open found (the codec parameters, the time base,
// the durations and the display matrix), kept for whoever needs them later, so that
// nobody opens and probes the file again for them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace pelmora {

struct CodecParametersFreer {
  void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersFreer>;

struct StreamParameters {
  int streamCount = 0;  // the streams the container had then
  CodecParametersPtr codec;
  AVRational timeBase{0, 1};
  std::int64_t duration = AV_NOPTS_VALUE;      // the stream's, in timeBase
  std::int64_t fileDuration = AV_NOPTS_VALUE;  // the container's, in AV_TIME_BASE units
  std::vector<std::uint8_t> displayMatrix;     // nine 32-bit values, or empty
};

// A copy of what `input` knows of `stream`; null for want of memory.
std::shared_ptr<const StreamParameters> CopyStreamParameters(const AVFormatContext* input,
                                                             const AVStream* stream);

// Gives the stream `streamIndex` of a file opened again, whose parameters were not read
// this time, those `known` has. False, and nothing changed, where the file does not look
// as it did (another count of streams, another codec) or memory runs out.
bool RestoreStreamParameters(const StreamParameters& known, AVFormatContext* input,
                             int streamIndex);

}  // namespace pelmora
