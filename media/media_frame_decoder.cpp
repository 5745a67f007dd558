#include "media/media_frame_decoder.h"

#include <algorithm>
#include <cstring>

#include "media/decoder_setup.h"
#include "media/media_container.h"
#include "media/stream_guesses.h"

namespace pelmora {

namespace {

// Frames past n a run may put out before n counts as not coming: room for decoders that
// put a picture out early while they learn the stream's reordering.
constexpr std::int64_t kReorderSlack = 16;
// Errors in a row the decoder may report before it takes input again.
constexpr int kMaxErrorsInARow = 16;

// The demuxers that find a packet again by its byte position.
bool SeeksByPosition(const AVInputFormat* format) {
  for (const char* name : {"mpegts", "mpeg", "h264", "hevc", "yuv4mpegpipe"}) {
    if (std::strcmp(format->name, name) == 0) return (format->flags & AVFMT_NO_BYTE_SEEK) == 0;
  }
  return false;
}

}  // namespace

std::unique_ptr<MediaFrameDecoder> MediaFrameDecoder::Open(
    const std::string& path, const AVInputFormat* format, const MediaVideoStream& video,
    const std::shared_ptr<StreamGuesses>& guesses, bool* outOfMemory) {
  std::unique_ptr<MediaFrameDecoder> decoder = OpenForRun(
      path, format, video, [](AVCodecID codec) { return FetchesOnOneThread(codec) ? 1 : 0; },
      guesses, outOfMemory);
  // A stream whose first frame does not decode, or would not compose, is one no decoder
  // handles. It is composed when a fetch delivers it: a run takes the picture as decoded.
  if (!decoder) return nullptr;
  // Frames whose packets the file lacks are read failures, not that.
  std::int32_t first = 0;
  const MediaIndex& frames = *decoder->index_;
  while (first < frames.pictures() && frames.packet(frames.DecodeOrdinalOfRank(first)).unreadable) {
    ++first;
  }
  if (first < frames.pictures()) {
    const AVFrame* picture = decoder->FetchPicture(first);
    if (picture == nullptr) {
      if (outOfMemory != nullptr) *outOfMemory = decoder->outOfMemory();
      return nullptr;
    }
    if (!decoder->composer_.CanCompose(picture)) return nullptr;
  }
  return decoder;
}

std::unique_ptr<MediaFrameDecoder> MediaFrameDecoder::OpenForRun(
    const std::string& path, const AVInputFormat* format, const MediaVideoStream& video,
    const FrameThreadsFor& frameThreadsFor, const std::shared_ptr<StreamGuesses>& guesses,
    bool* outOfMemory) {
  if (!video.index || video.index->pictures() == 0) return nullptr;
  const int streamIndex = video.streamIndex;
  std::unique_ptr<MediaFrameDecoder> decoder(new MediaFrameDecoder());
  decoder->path_ = path;
  decoder->format_ = format;
  decoder->streamIndex_ = streamIndex;
  decoder->index_ = video.index;
  decoder->known_ = video.parameters;
  decoder->failed_.SetIndex(decoder->index_.get());
  decoder->byteSeek_ =
      decoder->index_->identity() == MediaIndex::Identity::kPosition && SeeksByPosition(format);
  decoder->packet_.reset(av_packet_alloc());
  if (!decoder->packet_ || !decoder->OpenInput()) return nullptr;
  decoder->guesses_ = GuessOnce(guesses.get(), [&] {
    return GuessEncoder(decoder->stream_->codecpar, [&] {
      return ReopenedStream{decoder->OpenFile(), streamIndex};
    });
  });
  decoder->frameThreadCount_ = std::max(0, frameThreadsFor(decoder->stream_->codecpar->codec_id));
  if (!decoder->OpenCodec()) {
    if (outOfMemory != nullptr) *outOfMemory = decoder->outOfMemory();
    return nullptr;
  }
  return decoder;
}

InputContextPtr MediaFrameDecoder::OpenFile() const {
  return known_ ? ReopenLocalMedia(path_, format_, *known_, streamIndex_)
                : OpenLocalMedia(path_, format_);
}

bool MediaFrameDecoder::OpenInput() {
  input_ = OpenFile();
  stream_ = nullptr;
  if (!input_ || streamIndex_ >= static_cast<int>(input_->nb_streams)) return false;
  for (unsigned i = 0; i < input_->nb_streams; ++i) {
    if (static_cast<int>(i) != streamIndex_) input_->streams[i]->discard = AVDISCARD_ALL;
  }
  stream_ = input_->streams[streamIndex_];
  if (stream_->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return false;
  inputUntouched_ = true;
  return true;
}

bool MediaFrameDecoder::OpenCodec() {
  // Long-GOP streams decode on frame threads: every picture says which frame it is, so
  // their delay costs nothing but the pictures decoded ahead. Pictures that decode on
  // their own are fetched one by one, and runs share them out to decoders of their own.
  const AVCodecID codecId = stream_->codecpar->codec_id;
  frameThreads_ = DecodesOnFrameThreads(codecId, guesses_) && frameThreadCount_ != 1;
  // A long-GOP stream that never decodes on frame threads (packed MPEG-4, or on one frame
  // thread) is decoded carefully from the start: its damage fails its frames as it would
  // after frame threads.
  if (!frameThreads_ && !IsIntraOnlyCodec(codecId)) careful_ = true;
  DecoderSetup setup;
  // Careful: no frame threads, and errors refuse the packet.
  setup.threads = careful_        ? DecoderSetup::Threads::kOne
                  : frameThreads_ ? DecoderSetup::Threads::kFrames
                                  : DecoderSetup::Threads::kSlices;
  setup.frameThreads = frameThreadCount_;
  setup.errorsRefuse = careful_;
  setup.errors = &errors_;
  setup.outOfMemory = &outOfMemory_;
  setup.guesses = guesses_;
  errors_.countsMissingUnrefs = false;
  codec_ = OpenDecoder(stream_->codecpar, stream_->time_base, setup);
  return codec_ != nullptr;
}

// Reads up to the packet `start` and leaves it in packet_, to be sent first. After a
// reopening the packets are counted from the top; after a seek, from the first one found
// in the index: the packet the seek lands in may come out without its position.
bool MediaFrameDecoder::SkipTo(std::int64_t start) {
  std::int64_t next = inputUntouched_ ? 0 : -1;
  for (;;) {
    av_packet_unref(packet_.get());
    if (av_read_frame(input_.get(), packet_.get()) < 0) return false;
    inputUntouched_ = false;
    if (packet_->stream_index != streamIndex_ || packet_->size <= 0) continue;
    ++counters_.packetsRead;
    const std::int64_t found = next >= 0 ? next : index_->Find(*packet_);
    if (found < 0) continue;
    next = found + 1;
    while (next < index_->packetCount() && index_->packet(next).unreadable) ++next;
    if (found < start) continue;
    return found == start;  // past it: the seek landed too late
  }
}

bool MediaFrameDecoder::SeekTo(std::int64_t start) {
  int sought = -1;
  if (byteSeek_) {
    // The packet before the key packet is sought: the demuxer puts out the packet that
    // the seek lands in without its position, and the one after it with its position.
    const std::int64_t from = index_->FindableAtOrBefore(std::max<std::int64_t>(0, start - 1));
    if (from < 0) return false;
    sought = av_seek_frame(input_.get(), -1, index_->packet(from).position, AVSEEK_FLAG_BYTE);
  } else {
    if (!index_->Findable(start)) return false;
    const MediaPacket& key = index_->packet(start);
    std::int64_t time = key.dts;
    if (key.pts != AV_NOPTS_VALUE && (time == AV_NOPTS_VALUE || key.pts < time)) time = key.pts;
    if (time != AV_NOPTS_VALUE) {
      sought = av_seek_frame(input_.get(), streamIndex_, time, AVSEEK_FLAG_BACKWARD);
    }
  }
  inputUntouched_ = false;
  return sought >= 0 && SkipTo(start);
}

// Reads up to the packet `start` and leaves it in packet_: a seek to it, or, where no seek
// finds it, reading from the top of the file.
bool MediaFrameDecoder::ReadTo(std::int64_t start) {
  positioned_ = false;
  const bool atTop = start == 0 && inputUntouched_;
  if (atTop) return SkipTo(start);
  ++counters_.seeks;
  return SeekTo(start) || (OpenInput() && SkipTo(start));
}

// The next packet of the stream in packet_; false at the end of the stream.
bool MediaFrameDecoder::ReadNext() {
  for (;;) {
    if (nextPacket_ >= index_->packetCount() || av_read_frame(input_.get(), packet_.get()) < 0) {
      return false;
    }
    inputUntouched_ = false;
    if (packet_->stream_index == streamIndex_ && packet_->size > 0) break;
    av_packet_unref(packet_.get());
  }
  ++counters_.packetsRead;
  return true;
}

bool MediaFrameDecoder::Reposition(std::int64_t start) {
  if (!ReadTo(start)) return false;
  avcodec_flush_buffers(codec_.get());
  positioned_ = true;
  runStart_ = start;
  nextPacket_ = start;
  inputEnded_ = false;
  decoderEnded_ = false;
  startChecked_ = start == 0;
  highestRank_ = -1;
  pictures_.clear();
  failed_.Clear();
  // The key packet itself waits in packet_.
  return Send(packet_.get(), start);
}

bool MediaFrameDecoder::Send(AVPacket* packet, std::int64_t decodeOrdinal) {
  const MediaPacket& entry = index_->packet(decodeOrdinal);
  // The frame number travels with the packet; pictures that are no frames get none.
  packet->pts = entry.rank >= 0 ? entry.rank : -1 - decodeOrdinal;
  packet->dts = AV_NOPTS_VALUE;
  nextPacket_ = decodeOrdinal + 1;
  if (entry.damaged) {
    // The demuxer reported its data damaged: a read failure, not decoded.
    failed_.PacketFailed(decodeOrdinal);
    av_packet_unref(packet);
    return true;
  }
  // A packet the decoder refuses gives no picture; the frames after it may still come.
  const int errorsBefore = errors_.count.load();
  const int sent = avcodec_send_packet(codec_.get(), packet);
  if (sent == AVERROR(ENOMEM)) {
    outOfMemory_ = true;
  } else if (sent < 0 || errors_.count.load() != errorsBefore) {
    NoteFailure(decodeOrdinal);
  }
  av_packet_unref(packet);
  return true;
}

// A careful decoder decodes each packet as it is sent: what goes wrong is that packet's.
// On frame threads it may be any packet inside the threads.
void MediaFrameDecoder::NoteFailure(std::int64_t decodeOrdinal) {
  if (careful_) {
    if (decodeOrdinal >= 0) failed_.PacketFailed(decodeOrdinal);
  } else if (frameThreads_) {
    frameThreadsDamaged_ = true;
  }
}

bool MediaFrameDecoder::SendNext() {
  // Pictures whose packets the file lacks are read failures, and no packets are read for them.
  while (nextPacket_ < index_->packetCount() && index_->packet(nextPacket_).unreadable) {
    failed_.PacketFailed(nextPacket_++);
  }
  if (ReadNext()) return Send(packet_.get(), nextPacket_);
  inputEnded_ = true;
  avcodec_send_packet(codec_.get(), nullptr);
  return true;
}

MediaFrameDecoder::Outcome MediaFrameDecoder::DecodeUntil(std::int64_t n) {
  int errorsInARow = 0;
  for (;;) {
    // The thread that decoded a picture has logged its errors by the time it comes out:
    // a picture that came out with them is not taken before a careful decoder decides.
    if (frameThreads_ && !careful_ && (frameThreadsDamaged_ || errors_.count.load() != 0)) {
      return Outcome::kFrameThreadsDamaged;
    }
    if (pictures_.count(n) != 0) return Outcome::kFound;
    // A failure in the first GOP of a run that starts inside the file may come of what the
    // seek left out (an open GOP refers to pictures before its key packet): decoding from
    // a key packet further back tells.
    if (failed_.Fails(n)) {
      return failed_.InFirstGopOfRun(n, runStart_) ? Outcome::kMissed : Outcome::kDamaged;
    }
    if (cancel_ != nullptr && cancel_->load()) return Outcome::kFailed;
    if (decoderEnded_ || highestRank_ > n + kReorderSlack) return Outcome::kMissed;
    FramePtr frame(av_frame_alloc());
    if (!frame) {
      outOfMemory_ = true;
      return Outcome::kFailed;
    }
    const int errorsBefore = errors_.count.load();
    const int received = avcodec_receive_frame(codec_.get(), frame.get());
    if (errors_.count.load() != errorsBefore) NoteFailure(nextPacket_ - 1);
    if (received == 0) {
      errorsInARow = 0;
      const std::int64_t rank =
          frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
      if (IsDamagedPicture(frame.get())) {
        if (rank >= 0 && rank < index_->pictures()) NoteFailure(index_->DecodeOrdinalOfRank(rank));
        if (rank < 0 && rank != AV_NOPTS_VALUE) NoteFailure(-1 - rank);
        continue;
      }
      if (rank < 0 || rank >= index_->pictures() || failed_.Fails(rank)) continue;
      if (!startChecked_ && index_->DecodeOrdinalOfRank(rank) == runStart_) {
        // A run that starts inside the file must start with a key picture.
        if (!IsKeyPicture(frame.get())) return Outcome::kMissed;
        startChecked_ = true;
      }
      highestRank_ = std::max(highestRank_, rank);
      if (rank >= n && pictures_.count(rank) == 0) pictures_.emplace(rank, std::move(frame));
      continue;
    }
    if (received == AVERROR_EOF || (received == AVERROR(EAGAIN) && inputEnded_)) {
      decoderEnded_ = true;
      continue;
    }
    if (received == AVERROR(ENOMEM)) {
      outOfMemory_ = true;
      return Outcome::kFailed;
    }
    if (received != AVERROR(EAGAIN)) {
      NoteFailure(nextPacket_ - 1);
      if (++errorsInARow > kMaxErrorsInARow) return Outcome::kFailed;
      continue;
    }
    if (!SendNext()) return Outcome::kFailed;
  }
}

RunEnd MediaFrameDecoder::DecodeUpTo(std::int64_t n) {
  lastOutcome_ = DecodeUntil(n);
  switch (lastOutcome_) {
    case Outcome::kFound:
      return RunEnd::kFound;
    case Outcome::kMissed:
      return RunEnd::kMissed;
    default:
      return RunEnd::kStopped;
  }
}

const AVFrame* MediaFrameDecoder::Find(std::int32_t n) {
  outOfMemory_ = false;
  if (n < 0 || n >= index_->pictures()) return nullptr;
  if (index_->packet(index_->DecodeOrdinalOfRank(n)).unreadable) return nullptr;
  if (!codec_ && !OpenCodec()) return nullptr;  // released since the last fetch
  const FrameIndex& frames = *index_;
  const std::int64_t start = frames.StartFor(n);
  const bool ahead = positioned_ && n > lastTarget_ && start >= runStart_ && start <= nextPacket_;
  const GoOn goOn = pictures_.count(n) != 0 || ahead ? GoOn::kBeforeFirstRun : GoOn::kNo;
  if (SeekFrame(frames, n, goOn, *this) == Sought::kGaveUp) {
    // No run could start.
    positioned_ = false;
    return nullptr;
  }
  const Outcome outcome = lastOutcome_;
  if (outcome == Outcome::kFrameThreadsDamaged) {
    // Decoded again from the key packet, carefully from now on. The pictures the frame
    // threads put out are dropped: whether one came out before the error was logged
    // depends on the threads' timing.
    careful_ = true;
    positioned_ = false;
    pictures_.clear();
    if (!OpenCodec()) return nullptr;
    return Find(n);
  }
  if (outcome != Outcome::kFound) {
    if (outcome == Outcome::kFailed) positioned_ = false;
    return nullptr;
  }
  lastTarget_ = n;
  pictures_.erase(pictures_.begin(), pictures_.lower_bound(n));
  return pictures_[n].get();
}

const BITMAPINFOHEADER* MediaFrameDecoder::Fetch(std::int32_t n) {
  if (n == deliveredFrame_ && delivered_ != nullptr) return delivered_;
  deliveredFrame_ = -1;
  const AVFrame* picture = Find(n);
  if (picture == nullptr) return nullptr;
  delivered_ = composer_.Compose(picture);
  if (delivered_ == nullptr) {
    outOfMemory_ = composer_.outOfMemory();
    return nullptr;
  }
  ++counters_.picturesComposed;
  deliveredFrame_ = n;
  return delivered_;
}

bool MediaFrameDecoder::Advance(std::int32_t n) {
  deliveredFrame_ = -1;
  return Find(n) != nullptr;
}

const AVFrame* MediaFrameDecoder::FetchPicture(std::int32_t n) {
  deliveredFrame_ = -1;
  return Find(n);
}

void MediaFrameDecoder::ReleasePictures() {
  positioned_ = false;
  pictures_.clear();
  codec_.reset();
}

bool MediaFrameDecoder::TakePacket(std::int32_t n, AVPacket* out) {
  if (n < 0 || n >= index_->pictures()) return false;
  const std::int64_t wanted = index_->DecodeOrdinalOfRank(n);
  // A picture the file lacks, or whose packet the demuxer reported damaged, has none.
  if (index_->packet(wanted).unreadable || index_->packet(wanted).damaged) return false;
  if (!positioned_ || wanted < nextPacket_) {
    // Reading goes to the packet itself: no picture before it is decoded.
    if (!ReadTo(wanted)) return false;
    positioned_ = true;
    runStart_ = wanted;
    nextPacket_ = wanted + 1;
    lastTarget_ = -1;
    pictures_.clear();
    av_packet_move_ref(out, packet_.get());
    return true;
  }
  for (;;) {
    while (nextPacket_ < index_->packetCount() && index_->packet(nextPacket_).unreadable) {
      ++nextPacket_;
    }
    if (!ReadNext()) {
      positioned_ = false;
      return false;
    }
    if (nextPacket_++ == wanted) {
      av_packet_move_ref(out, packet_.get());
      return true;
    }
    av_packet_unref(packet_.get());
  }
}

bool MediaFrameDecoder::PacketsAsStored() const {
  return std::strcmp(format_->name, "yuv4mpegpipe") == 0 ||
         std::strcmp(format_->name, "rawvideo") == 0;
}

bool MediaFrameDecoder::PacketPlace(std::int32_t n, std::int64_t* position, int* size) const {
  if (!PacketsAsStored() || n < 0 || n >= index_->pictures()) return false;
  const MediaPacket& packet = index_->packet(index_->DecodeOrdinalOfRank(n));
  if (packet.unreadable || packet.damaged || packet.position < 0 || packet.size <= 0) return false;
  *position = packet.position;
  *size = packet.size;
  return true;
}

}  // namespace pelmora
