#include "media/picture_decoder.h"

#include <algorithm>

#include "media/decoder_setup.h"

namespace pelmora {

namespace {

// Packet numbers the frame decoder keeps for numbering pictures.
constexpr std::int64_t kNumberingWindow = 64;
// Packet numbers kept here: the numbering window and every packet still inside the threads.
constexpr std::size_t kRememberedPackets = 256;
// Packets that may go in without a picture coming out, beyond the threads' own delay. The
// frame decoder gives up on a fetch after 64 packets more than the distance to the frame.
constexpr std::int64_t kPacketsWithoutPicture = 24;

}  // namespace

std::unique_ptr<PictureDecoder> PictureDecoder::Open(const AviStreamFacts& facts, int threads) {
  std::unique_ptr<PictureDecoder> decoder(new PictureDecoder());
  decoder->reader_ = PacketReader::Open(facts);
  decoder->packet_.reset(av_packet_alloc());
  decoder->threads_ = std::max(1, threads);
  if (!decoder->reader_ || !decoder->packet_) return nullptr;
  decoder->guesses_ = GuessAviEncoder(decoder->reader_->parameters(), facts.path, facts.indexBroken,
                                      facts.videoOrdinal);
  if (!DecodesOnFrameThreads(decoder->reader_->parameters()->codec_id, decoder->guesses_)) {
    decoder->threads_ = 1;
  }
  decoder->indexBroken_ = facts.indexBroken;
  if (!decoder->OpenCodec()) return nullptr;
  return decoder;
}

bool PictureDecoder::OpenCodec() {
  DecoderSetup setup;
  setup.threads = threads_ > 1 ? DecoderSetup::Threads::kFrames : DecoderSetup::Threads::kOne;
  setup.frameThreads = threads_;
  // Errors do not refuse packets on frame threads: every error the decoder reports, in any
  // of its threads, makes this decoder give up instead.
  setup.errors = &errors_;
  setup.guesses = guesses_;
  codec_ = OpenDecoder(reader_->parameters(), reader_->timeBase(), setup);
  paintsOverLast_ = PaintsOverLastPicture(reader_->parameters()->codec_id);
  sentSinceOpen_ = false;
  return codec_ != nullptr;
}

bool PictureDecoder::Reposition(std::int64_t keyFrame) {
  if (!reader_->Reposition(&keyFrame)) return false;
  if (paintsOverLast_ && sentSinceOpen_) {
    if (!OpenCodec()) return false;
  } else {
    avcodec_flush_buffers(codec_.get());
  }
  runStart_ = keyFrame;
  awaitingFirst_ = true;
  inputEnded_ = false;
  decoderEnded_ = false;
  sent_.clear();
  sentCount_ = 0;
  drained_ = 0;
  lastNumber_ = -1;
  sinceLastPicture_ = 0;
  held_ = {};
  ahead_ = {};
  return true;
}

std::int64_t PictureDecoder::SentChunk(std::int64_t ordinal) const {
  const std::int64_t first = sentCount_ - static_cast<std::int64_t>(sent_.size());
  return sent_[static_cast<std::size_t>(ordinal - first)];
}

bool PictureDecoder::NumberOf(const AVFrame* frame, std::int64_t* number) {
  const std::int64_t delay = std::max(0, codec_->has_b_frames);
  const std::int64_t oldest = sentCount_ - static_cast<std::int64_t>(sent_.size());
  // `last` is the packet sent last when the picture came out without frame threads.
  std::int64_t last = sentCount_ - 1;
  std::int64_t wanted = 0;
  if (frame->pkt_dts == AV_NOPTS_VALUE) {
    // Drained at the end: each picture moves the window on as a packet would have.
    if (!inputEnded_) return false;
    ++drained_;
    wanted = last - delay + drained_;
  } else {
    const std::int64_t chunk = frame->pkt_dts - reader_->timestampBase();
    std::int64_t ordinal = sentCount_ - 1;
    while (ordinal >= oldest && SentChunk(ordinal) != chunk) --ordinal;
    if (ordinal < oldest) return false;
    last = ordinal;
    wanted = last - delay;
  }
  // The frame decoder remembers the last 64 packets up to `last`.
  const std::int64_t front = std::max<std::int64_t>(0, last + 1 - kNumberingWindow);
  if (front < oldest) return false;
  std::int64_t value = lastNumber_ + 1;
  if (last >= 0 && wanted >= front && wanted <= last) {
    value = SentChunk(wanted);
  } else if (last >= 0 && wanted < front) {
    value = SentChunk(front);
  }
  value = std::max(value, lastNumber_ + 1);
  lastNumber_ = value;
  *number = value;
  return true;
}

// Receives until the decoder wants input, and only then sends it a packet.
bool PictureDecoder::NextPicture(Picture* picture) {
  for (;;) {
    if (cancel_ != nullptr && cancel_->load()) return false;
    if (errors_.count.load() != 0) return false;
    FramePtr frame(av_frame_alloc());
    if (!frame) return false;
    const int received = avcodec_receive_frame(codec_.get(), frame.get());
    if (received == 0) {
      // A picture patched up after an error is the single-threaded decoder's to make. The
      // thread that decoded it has logged its errors by the time it comes out.
      if (IsDamagedPicture(frame.get()) || errors_.count.load() != 0) {
        return false;
      }
      if (!NumberOf(frame.get(), &picture->number)) return false;
      picture->key = IsKeyPicture(frame.get());
      picture->frame = std::move(frame);
      sinceLastPicture_ = 0;
      return true;
    }
    if (received == AVERROR_EOF) {
      decoderEnded_ = true;
      return true;
    }
    if (received != AVERROR(EAGAIN) || inputEnded_) return false;
    if (++sinceLastPicture_ > threads_ + kPacketsWithoutPicture) return false;
    std::int64_t chunk = 0;
    if (!reader_->Read(packet_.get(), &chunk)) {
      inputEnded_ = true;
      if (avcodec_send_packet(codec_.get(), nullptr) < 0) return false;
      continue;
    }
    // A chunk cut short by the end of the file is the single-threaded decoder's to decode,
    // as is a packet the reader can't vouch for as the next chunk.
    const bool timed =
        packet_->dts != AV_NOPTS_VALUE && (packet_->flags & AV_PKT_FLAG_CORRUPT) == 0 && chunk >= 0;
    const bool empty = packet_->size <= 0;
    const bool keyChunk =
        (packet_->flags & AV_PKT_FLAG_KEY) != 0 && !indexBroken_ && reader_->IndexEntries() > 0;
    if (timed && !empty && paintsOverLast_ && keyChunk && sentSinceOpen_ && !OpenCodec()) {
      av_packet_unref(packet_.get());
      return false;
    }
    if (timed && !empty) sentSinceOpen_ = true;
    // An empty chunk repeats a picture and is not sent: it would tell the decoder to drain.
    const int sentResult = timed && !empty ? avcodec_send_packet(codec_.get(), packet_.get()) : 0;
    av_packet_unref(packet_.get());
    if (!timed || sentResult < 0) return false;
    if (empty) continue;
    sent_.push_back(chunk);
    ++sentCount_;
    if (sent_.size() > kRememberedPackets) sent_.pop_front();
  }
}

PictureDecoder::Decoded PictureDecoder::DecodeUpTo(std::int64_t n) {
  for (;;) {
    if (ahead_) {
      if (ahead_.number > n) return held_ ? Decoded::kFound : Decoded::kStartsLate;
      held_ = std::move(ahead_);
      ahead_ = {};
      if (held_.number == n) return Decoded::kFound;
      continue;
    }
    // A stream that ends before frame n: frame-by-frame fetching decides what it is.
    if (decoderEnded_) return Decoded::kGiveUp;
    Picture picture;
    if (!NextPicture(&picture)) return Decoded::kGiveUp;
    if (!picture) continue;
    if (awaitingFirst_) {
      awaitingFirst_ = false;
      // A run that starts inside the file must start with a key picture.
      if (runStart_ > 0 && !picture.key) return Decoded::kStartsLate;
    }
    ahead_ = std::move(picture);
  }
}

bool PictureDecoder::Begin(std::int64_t first) {
  std::int64_t start = reader_->KeyFrameAtOrBefore(first);
  for (int attempt = 0; attempt < kMaxRunStarts; ++attempt) {
    if (!Reposition(start)) return false;
    const Decoded decoded = DecodeUpTo(first);
    if (decoded == Decoded::kFound) return true;
    if (decoded == Decoded::kGiveUp || runStart_ == 0) return false;
    start = NextRunStart(attempt + 1, reader_->KeyFrameAtOrBefore(runStart_ - 1));
  }
  return false;
}

bool PictureDecoder::Frame(std::int64_t n, AVFrame* out) {
  if (!held_ || held_.number > n) return false;
  if (held_.number < n && DecodeUpTo(n) != Decoded::kFound) return false;
  return av_frame_ref(out, held_.frame.get()) == 0;
}

}  // namespace pelmora
