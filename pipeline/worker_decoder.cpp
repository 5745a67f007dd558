#include "pipeline/worker_decoder.h"

#include "media/decoder_setup.h"

namespace pelmora {

FramePtr WorkerDecoder::Decode(const AVPacket* packet) {
  if (codec_ && parameters_->codec_id != AV_CODEC_ID_RAWVIDEO) codec_.reset();
  if (!codec_ && !failed_) {
    DecoderSetup setup;
    setup.threads = DecoderSetup::Threads::kOne;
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

}  // namespace pelmora
