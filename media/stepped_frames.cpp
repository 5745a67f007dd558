/*
 * Works out the packets of evenly stored pictures by arithmetic instead of demuxing each one. The
 * first Read goes through the demuxer, and Begin takes that packet as the template for those after
 * it. While stepping, Read checks each place against the file size and marker, and returns to the
 * demuxer for good at the first that fails.
 */
#include "media/stepped_frames.h"

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace pelmora {

SteppedFrames::SteppedFrames(const std::string& path, const AVInputFormat* format) {
  if (format == nullptr) return;
  if (std::strcmp(format->name, "yuv4mpegpipe") == 0) {
    marker_ = "FRAME\n";
  } else if (std::strcmp(format->name, "rawvideo") != 0) {
    // With file_ left null, Read never tries to step and passes each call to the demuxer.
    return;
  }
  file_ = FileBytes::Open(path);
}

bool SteppedFrames::MarkerBefore(std::int64_t position) const {
  const auto length = static_cast<std::int64_t>(marker_.size());
  if (length == 0) return true;
  if (position < length) return false;
  char read[16];
  if (length > static_cast<std::int64_t>(sizeof read) ||
      !file_->Read(position - length, read, static_cast<std::size_t>(length))) {
    return false;
  }
  return std::memcmp(read, marker_.data(), marker_.size()) == 0;
}

bool SteppedFrames::Begin(const AVFormatContext& input, const AVPacket& first) {
  if (input.nb_streams != 1 || first.stream_index != 0 || first.pos < 0 ||
      first.pts == AV_NOPTS_VALUE || (first.flags & AV_PKT_FLAG_CORRUPT) != 0 ||
      first.side_data_elems != 0) {
    return false;
  }
  const AVCodecParameters* codec = input.streams[0]->codecpar;
  // Alignment 1 means rows without padding: 640x360 yuv420p gives 345600 bytes, which the first
  // packet must match exactly.
  const int imageBytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(codec->format),
                                                  codec->width, codec->height, 1);
  if (codec->codec_id != AV_CODEC_ID_RAWVIDEO || imageBytes <= 0 || first.size != imageBytes ||
      !MarkerBefore(first.pos)) {
    return false;
  }
  streamIndex_ = first.stream_index;
  size_ = first.size;
  firstPts_ = first.pts;
  firstDts_ = first.dts;
  duration_ = first.duration;
  flags_ = first.flags;
  // The marker counts towards the step: in Y4M, 345600 bytes of picture make a step of 345606.
  step_ = static_cast<std::int64_t>(marker_.size()) + first.size;
  next_ = first.pos + step_;
  return true;
}

int SteppedFrames::Read(AVFormatContext* input, AVPacket* packet) {
  if (stepping_) {
    if (next_ + size_ <= file_->size() && MarkerBefore(next_)) {
      ++count_;
      packet->stream_index = streamIndex_;
      packet->pos = next_;
      packet->size = size_;
      // Timestamps rise by one per picture; count_ was just incremented, so the first stepped
      // packet gets firstPts_ + 1.
      packet->pts = firstPts_ + count_;
      packet->dts = firstDts_ == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : firstDts_ + count_;
      packet->duration = duration_;
      packet->flags = flags_;
      reached_ = next_ + size_;
      next_ += step_;
      return 0;
    }
    // The demuxer reads on from where the step found no whole picture; at the end of the
    // file there is nothing to read (a byte seek there would land on the last byte).
    stepping_ = false;
    // next_ points at picture data, so backing up over the marker lets the demuxer see the frame
    // header.
    const std::int64_t at = next_ - static_cast<std::int64_t>(marker_.size());
    if (at == file_->size()) return AVERROR_EOF;
    const int sought = av_seek_frame(input, -1, at, AVSEEK_FLAG_BYTE);
    if (sought < 0) return sought;
  }
  const int read = av_read_frame(input, packet);
  if (read >= 0) reached_ = packet->pos >= 0 ? packet->pos + packet->size : reached_;
  if (read >= 0 && file_ && !begun_) {
    // Set whether or not Begin accepts the packet, so stepping is tried once and never resumes.
    begun_ = true;
    stepping_ = Begin(*input, *packet);
  }
  return read;
}

}  // namespace pelmora
