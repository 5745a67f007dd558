/*
 * Carries a stream's parameters from one opening of a file to another. The copy owns its memory,
 * so it does not depend on the AVFormatContext it was taken from, and restoring compares stream
 * count and codec before it writes.
 */
#include "media/stream_parameters.h"

#include <cstring>

namespace pelmora {

std::shared_ptr<const StreamParameters> CopyStreamParameters(const AVFormatContext* input,
                                                             const AVStream* stream) {
  auto known = std::make_shared<StreamParameters>();
  known->streamCount = static_cast<int>(input->nb_streams);
  known->codec.reset(avcodec_parameters_alloc());
  if (!known->codec || avcodec_parameters_copy(known->codec.get(), stream->codecpar) < 0) {
    return nullptr;
  }
  known->timeBase = stream->time_base;
  known->duration = stream->duration;
  known->fileDuration = input->duration;
  std::size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // The side data belongs to the stream, so its bytes are copied out.
  if (matrix != nullptr) known->displayMatrix.assign(matrix, matrix + size);
  return known;
}

bool RestoreStreamParameters(const StreamParameters& known, AVFormatContext* input,
                             int streamIndex) {
  if (static_cast<int>(input->nb_streams) != known.streamCount || streamIndex < 0 ||
      streamIndex >= known.streamCount) {
    return false;
  }
  AVStream* stream = input->streams[streamIndex];
  if (stream->codecpar->codec_type != known.codec->codec_type ||
      stream->codecpar->codec_id != known.codec->codec_id) {
    return false;
  }
  if (avcodec_parameters_copy(stream->codecpar, known.codec.get()) < 0) return false;
  // Packet timestamps are read in this unit. The durations and display matrix are not put back;
  // they stay in `known`.
  stream->time_base = known.timeBase;
  return true;
}

}  // namespace pelmora
