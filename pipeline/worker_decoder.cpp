#include "pipeline/worker_decoder.h"

#include <cstring>

#include "media/decoder_setup.h"

namespace pelmora {

FramePtr WorkerDecoder::Decode(const AVPacket* packet) {
  // Raw video keeps its decoder for the palette, and a codec that keeps nothing between
  // pictures for the cost of opening one; any other gets a fresh decoder for each picture.
  const AVCodecID id = parameters_->codec_id;
  if (codec_ && id != AV_CODEC_ID_RAWVIDEO && !KeepsNothingBetweenPictures(id)) codec_.reset();
  if (!codec_ && !failed_) {
    DecoderSetup setup;
    setup.threads =
        sliceThreads_ > 1 ? DecoderSetup::Threads::kSlices : DecoderSetup::Threads::kOne;
    setup.sliceThreads = static_cast<int>(sliceThreads_);
    setup.errorsRefuse = true;
    codec_ = OpenDecoder(parameters_, timeBase_, setup);
    failed_ = !codec_;
  }
  if (!codec_) return nullptr;
  // Frame-by-frame fetching takes a raw chunk too short for a picture for no picture.
  if (TooShortForPicture(parameters_, packet->size)) return nullptr;
  FramePtr frame(av_frame_alloc());
  if (!frame || avcodec_send_packet(codec_.get(), packet) < 0 ||
      avcodec_receive_frame(codec_.get(), frame.get()) < 0 || codec_->has_b_frames > 0 ||
      !IsKeyPicture(frame.get()) || IsDamagedPicture(frame.get())) {
    avcodec_flush_buffers(codec_.get());
    return nullptr;
  }
  return frame;
}

FramePtr WorkerDecoder::DecodeStored(const FileBytes& file, std::int64_t position, int size) {
  if (size <= 0) return nullptr;
  if (!stored_) stored_.reset(av_packet_alloc());
  if (!stored_) return nullptr;
  AVPacket* packet = stored_.get();
  // The buffer is read into again once no picture holds it: one buffer for every picture.
  if (packet->buf == nullptr || av_buffer_is_writable(packet->buf) == 0 ||
      packet->buf->size < static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE) {
    av_packet_unref(packet);
    if (av_new_packet(packet, size) < 0) return nullptr;
  }
  packet->data = packet->buf->data;
  packet->size = size;
  packet->flags = AV_PKT_FLAG_KEY;
  if (!file.Read(position, packet->data, static_cast<std::size_t>(size))) return nullptr;
  std::memset(packet->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  return Decode(packet);
}

}  // namespace pelmora
