#include "media/frame_decoder.h"

#include "engine/packed_dib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "media/chunk_numbers.h"
#include "media/decoder_setup.h"
#include "media/stream_guesses.h"

namespace pelmora {

namespace {

// Packets one fetch may read beyond the distance to the wanted frame: room for the
// decoder's delay and for pictures dropped after a seek.
constexpr std::int64_t kPacketSlack = 64;
// Packet numbers remembered for numbering pictures; more than any decoder delay.
constexpr std::int64_t kNumberingWindow = 64;
// Packet numbers a run's decoder remembers: the numbering window and every packet still
// inside the frame threads.
constexpr std::size_t kRememberedOnFrameThreads = 256;
// Packets a run's decoder may read without a picture coming out, beyond the threads' own
// delay. Fetching gives up after 64 packets more than the distance to the frame.
constexpr std::int64_t kPacketsWithoutPicture = 24;
// Errors in a row the decoder may report before it takes input again.
constexpr int kMaxErrorsInARow = 16;
// Memory for the pictures kept for stepping back: some 45 pictures of 1280 x 720 4:2:0.
constexpr std::int64_t kRecentBytes = 64 << 20;

std::int64_t PictureBytes(const AVFrame* frame) {
  std::int64_t bytes = 0;
  for (const AVBufferRef* buffer : frame->buf)
    if (buffer != nullptr) bytes += static_cast<std::int64_t>(buffer->size);
  return bytes;
}

}  // namespace

std::unique_ptr<AviFrameDecoder> AviFrameDecoder::Open(const std::string& path, int videoOrdinal,
                                                       const AVISTREAMINFOA& info,
                                                       std::int64_t chunkCount, bool indexBroken,
                                                       MovieChunks movieChunks,
                                                       std::shared_ptr<StreamGuesses> guesses,
                                                       bool* outOfMemory) {
  AviStreamFacts facts;
  facts.path = path;
  facts.videoOrdinal = videoOrdinal;
  facts.info = info;
  facts.chunkCount = chunkCount;
  facts.indexBroken = indexBroken;
  facts.movieChunks = std::move(movieChunks);
  facts.guesses = std::move(guesses);
  return OpenWith(facts, false, outOfMemory);
}

std::unique_ptr<AviFrameDecoder> AviFrameDecoder::OpenForRun(const AviStreamFacts& facts) {
  return OpenWith(facts, true);
}

std::unique_ptr<AviFrameDecoder> AviFrameDecoder::OpenWith(const AviStreamFacts& facts, bool forRun,
                                                           bool* outOfMemory) {
  std::unique_ptr<AviFrameDecoder> decoder(new AviFrameDecoder());
  decoder->path_ = facts.path;
  decoder->videoOrdinal_ = facts.videoOrdinal;
  decoder->length_ = facts.info.dwLength;
  decoder->chunkCount_ = facts.chunkCount;
  decoder->indexBroken_ = facts.indexBroken;
  decoder->movieChunks_ = facts.movieChunks;
  decoder->storedStart_ = facts.info.dwStart;
  decoder->packet_.reset(av_packet_alloc());
  if (!decoder->packet_ || !decoder->OpenInput()) return nullptr;
  decoder->guesses_ = GuessOnce(facts.guesses.get(), [&] {
    return GuessAviEncoder(decoder->stream_->codecpar, facts.path, facts.indexBroken,
                           facts.videoOrdinal);
  });
  // The frame threads of the other containers' run decoders: a picture that decodes from
  // damage the decoder does not see (HEVC) can come out differently with another count,
  // and a run gives one result on any number of cores and at any --threads.
  if (forRun) {
    decoder->runThreads_ =
        DecodesOnFrameThreads(decoder->stream_->codecpar->codec_id, decoder->guesses_)
            ? kFrameThreads
            : 1;
  }
  if (!decoder->OpenCodec()) {
    if (outOfMemory != nullptr) *outOfMemory = decoder->outOfMemory();
    return nullptr;
  }
  return decoder;
}

bool AviFrameDecoder::OpenInput() {
  input_ = OpenLocalAvi(path_, indexBroken_);
  stream_ = nullptr;
  chunkIndex_ = {};
  streamIndex_ = -1;
  if (!input_) return false;
  stream_ = ChooseVideoStream(input_.get(), videoOrdinal_);
  if (stream_ == nullptr) return false;
  streamIndex_ = stream_->index;
  timestampBase_ = ChunkZeroTimestamp(stream_, storedStart_);
  chunkIndex_ = ChunkIndex(stream_, timestampBase_, indexBroken_);
  inputUntouched_ = true;
  return true;
}

bool AviFrameDecoder::OpenCodec() {
  const AVCodecParameters* format = stream_->codecpar;
  DecoderSetup setup;
  setup.errors = &errors_;
  setup.outOfMemory = &outOfMemory_;
  setup.guesses = guesses_;
  if (runThreads_ > 0) {
    // Errors do not refuse packets on frame threads: every error the decoder reports, in
    // any of its threads, makes a run's decoder give up instead.
    setup.threads = runThreads_ > 1 ? DecoderSetup::Threads::kFrames : DecoderSetup::Threads::kOne;
  } else {
    // One thread: frame threads would delay every picture by a thread, and with slice
    // threads H.264 leaves out its error concealment, and with it the report of the damage
    // it would conceal, on a machine of more than one core only.
    setup.threads = DecoderSetup::Threads::kOne;
    setup.errorsRefuse = true;
    // An error the decoder only logs (H.264 conceals some damage in pictures it does not
    // flag) fails the chunk it came of, as a refusal does.
    errors_.countsMissingUnrefs = false;
  }
  codec_ = OpenDecoder(format, stream_->time_base, setup);
  intraOnly_ = IsIntraOnlyCodec(format->codec_id);
  paintsOverLast_ = PaintsOverLastPicture(format->codec_id);
  historyOutlivesFlush_ = HistoryOutlivesFlush(format->codec_id);
  // Raw video keeps the palette changes of the stream: it decodes in one run.
  freshPerPicture_ = intraOnly_ && format->codec_id != AV_CODEC_ID_RAWVIDEO &&
                     !KeepsNothingBetweenPictures(format->codec_id);
  sentSinceOpen_ = false;
  return codec_ != nullptr;
}

bool AviFrameDecoder::Reposition(std::int64_t keyFrame) {
  const bool atStart = keyFrame == 0 && inputUntouched_;
  if (!atStart) {
    ++counters_.seeks;
    const bool sought =
        !indexBroken_ && av_seek_frame(input_.get(), streamIndex_, timestampBase_ + keyFrame,
                                       AVSEEK_FLAG_BACKWARD) >= 0;
    if (!sought) {
      // No index to seek with: start again from the top of the file.
      keyFrame = 0;
      if (!OpenInput()) {
        positioned_ = false;
        return false;
      }
    }
  }
  // A flush keeps the picture a painting decoder paints over: it starts afresh instead.
  if ((paintsOverLast_ || freshAtReposition_) && sentSinceOpen_) {
    if (!OpenCodec()) {
      positioned_ = false;
      return false;
    }
  } else {
    avcodec_flush_buffers(codec_.get());
  }
  freshAtReposition_ = false;
  positioned_ = true;
  runStart_ = keyFrame;
  awaitingFirst_ = true;
  inputEnded_ = false;
  decoderEnded_ = false;
  lastChunk_ = keyFrame - 1;
  passedOver_ = false;
  sent_.clear();
  sentCount_ = 0;
  drained_ = 0;
  lastNumber_ = -1;
  sinceLastPicture_ = 0;
  pictures_.Clear();
  failed_.Clear();
  lastSentKey_ = false;
  recent_.clear();
  recentBytes_ = 0;
  return true;
}

void AviFrameDecoder::Restart() {
  if (!historyOutlivesFlush_) return;
  freshAtReposition_ = true;
  positioned_ = false;
  lastFound_ = -1;
  // A picture of the same number may decode otherwise now: it is composed again.
  deliveredFrame_ = -1;
  deliveredNumber_ = -1;
  pictures_.Clear();
  recent_.clear();
  recentBytes_ = 0;
}

void AviFrameDecoder::Remember(const Picture& picture) {
  if (!keepRecent_) return;
  Picture copy;
  copy.frame.reset(av_frame_clone(picture.frame.get()));
  if (!copy) return;
  copy.number = picture.number;
  copy.key = picture.key;
  recentBytes_ += PictureBytes(copy.frame.get());
  recent_.push_back(std::move(copy));
  while (recent_.size() > 1 && recentBytes_ > kRecentBytes) {
    recentBytes_ -= PictureBytes(recent_.front().frame.get());
    recent_.pop_front();
  }
}

// The kept picture that is frame n (the last one numbered n or less), when the kept run
// reaches from at or before n to at or after it.
const AviFrameDecoder::Picture* AviFrameDecoder::Recent(std::int64_t n) const {
  if (recent_.empty() || recent_.front().number > n || recent_.back().number < n) return nullptr;
  const Picture* found = nullptr;
  for (const Picture& picture : recent_) {
    if (picture.number > n) break;
    found = &picture;
  }
  return found;
}

// Sets lastChunk_ to the number of the chunk that `packet` came from. With a broken index,
// false for a packet that is no chunk after the last one read, which is passed over. A
// chunk with data that reading passed over (the index or the movie data lists it) gives
// no picture, and unless every picture stands alone, neither does any picture after it
// (they may refer to the one missing, and the numbers of delayed pictures would slip).
bool AviFrameDecoder::TakeChunkNumber(const AVPacket& packet) {
  std::int64_t chunk = 0;
  std::int64_t passed = -1;
  if (!indexBroken_ || !movieChunks_) {
    chunk = ChunkNumberOfPacket(stream_, packet, timestampBase_, lastChunk_, indexBroken_);
    if (!indexBroken_) passed = IndexedDataChunkBetween(stream_, timestampBase_, lastChunk_, chunk);
  } else {
    chunk = WalkedChunkOfPacket(*movieChunks_, packet);
    if (chunk <= lastChunk_) return false;
    passed = DataChunkBetween(*movieChunks_, lastChunk_, chunk);
  }
  if (passed >= 0) {
    failed_.NumberedFail(passed, passed);
    // Pictures still inside the decoder would come out numbered as if the chunk was there.
    if (!intraOnly_) {
      failed_.NumberedFail(std::min(passed, std::max(runStart_, lastNumber_ + 1)), INT64_MAX);
      passedOver_ = true;
    }
  }
  lastChunk_ = chunk;
  return true;
}

// The first key frame of the index after `chunk`; none (the largest number) when there is
// none or the index can't be trusted.
std::int64_t AviFrameDecoder::NextKeyFrameAfter(std::int64_t chunk) const {
  if (indexBroken_) return INT64_MAX;
  const int index = av_index_search_timestamp(stream_, timestampBase_ + chunk + 1, 0);
  const AVIndexEntry* entry = index >= 0 ? avformat_index_get_entry(stream_, index) : nullptr;
  return entry != nullptr ? entry->timestamp - timestampBase_ : INT64_MAX;
}

// A chunk with data that gave no picture (the decoder refused it or failed on it) fails
// the pictures that may be predicted from it, up to the next good key picture. They come
// out after now, and none is shown before the chunk's place plus one less the decoder's
// delay (the B-frames decoded after a picture are shown before it), or before its place
// when it is a key chunk (every picture of the chunks before a key chunk is shown before
// the pictures after it). A key chunk's failure ends only at a key picture numbered at the
// next key chunk or later: its own picture, should the decoder give one, does not end it.
// Any other failure ends at a good key picture numbered where it starts or later: one
// numbered before came from a key chunk decoded earlier and shown before the failed
// chunk's picture, while the B-frames of an open GOP that a seek leaves without their
// references are shown before their key picture, and fail nothing from it on.
void AviFrameDecoder::ChunkFailed(std::int64_t chunk, bool key) {
  failed_.PacketFailed(chunk);
  const std::int64_t delay = std::max(0, codec_->has_b_frames);
  const std::int64_t earliest = key ? chunk : chunk + 1 - std::max<std::int64_t>(1, delay);
  const std::int64_t from = std::max(lastNumber_ + 1, earliest);
  failed_.NumberedFail(from, key ? std::max(from + 1, NextKeyFrameAfter(chunk)) : from);
}

// Whether the picture decoded from chunk `chunk` is decoded from a chunk of its GOP that
// failed, from the GOP's key chunk up to its own: whatever the order pictures are shown
// in, what is decoded after a failure may be predicted from what failed.
//
// Not in the first GOP of a run that starts inside the file: there the leading pictures of
// an open GOP give none, and the numbering's own failures decide that GOP.
bool AviFrameDecoder::DecodedAfterFailure(std::int64_t chunk) const {
  if (chunk == AV_NOPTS_VALUE || failed_.InFirstGopOfRun(chunk, runStart_)) return false;
  return failed_.DecodedAfterFailure(chunk, chunk);
}

// Whether chunk n holds data: where it does, no earlier picture is frame n, except for the
// pictures of healthy streams whose numbering repeats one.
bool AviFrameDecoder::ChunkHoldsData(std::int64_t n) const {
  if (indexBroken_) {
    return movieChunks_ && n < static_cast<std::int64_t>(movieChunks_->size()) &&
           (*movieChunks_)[static_cast<std::size_t>(n)].size > 0;
  }
  const FrameEntry entry = chunkIndex_.Entry(n);
  return entry.packet >= 0 && entry.size > 0;
}

// Whether frame n, found as the earlier picture `found` though chunk n holds data, is a
// picture that a failure around it kept from coming out (a refused chunk holds back the
// pictures the decoder would have put out with it, and the numbers after it slip): a
// failure of this run from at most the decoder's delay after n on, not ended before the
// picture found. Such a frame fails rather than repeat its neighbour.
bool AviFrameDecoder::RepeatsAroundFailure(std::int64_t n, const Picture& found) const {
  if (found.number >= n || failed_.empty() || !ChunkHoldsData(n)) return false;
  return failed_.LastsPast(n + std::max(1, codec_->has_b_frames), found.number);
}

void AviFrameDecoder::RememberSent(std::int64_t chunk) {
  sent_.push_back(chunk);
  ++sentCount_;
  const std::size_t remembered =
      runThreads_ > 0 ? kRememberedOnFrameThreads : static_cast<std::size_t>(kNumberingWindow);
  if (sent_.size() > remembered) sent_.pop_front();
}

// The number of the `ordinal`-th packet sent in this run, which must still be remembered.
std::int64_t AviFrameDecoder::SentChunk(std::int64_t ordinal) const {
  const std::int64_t oldest = sentCount_ - static_cast<std::int64_t>(sent_.size());
  return sent_[static_cast<std::size_t>(ordinal - oldest)];
}

// The number of `frame`, just received: that of the packet sent `has_b_frames` packets
// before the one that brought it out, in a window of the last 64 packets up to that one.
// A run's decoder knows that packet by the picture's pkt_dts; false when it does not
// remember it.
bool AviFrameDecoder::NumberOfOutput(const AVFrame& frame, std::int64_t* number) {
  const std::int64_t delay = std::max(0, codec_->has_b_frames);
  const std::int64_t oldest = sentCount_ - static_cast<std::int64_t>(sent_.size());
  std::int64_t last = sentCount_ - 1;
  std::int64_t wanted = 0;
  if (runThreads_ == 0 || frame.pkt_dts == AV_NOPTS_VALUE) {
    if (runThreads_ > 0 && !inputEnded_) return false;
    // While draining, each picture moves the window on as a packet would have.
    if (inputEnded_) ++drained_;
    wanted = last - delay + drained_;
  } else {
    const std::int64_t chunk = frame.pkt_dts - timestampBase_;
    while (last >= oldest && SentChunk(last) != chunk) --last;
    if (last < oldest) return false;
    wanted = last - delay;
  }
  const std::int64_t front = std::max<std::int64_t>(0, last + 1 - kNumberingWindow);
  if (front < oldest) return false;
  std::int64_t value = lastNumber_ + 1;
  if (last >= 0 && wanted >= front && wanted <= last) {
    value = SentChunk(wanted);
  } else if (last >= 0 && wanted < front) {
    value = SentChunk(front);
  }
  // Pictures come out in display order: their numbers only go up.
  value = std::max(value, lastNumber_ + 1);
  lastNumber_ = value;
  *number = value;
  return true;
}

// Whether a run's decoder gives up: the decoder reported an error in any of its threads,
// or something failed that the rules at the top of the file would have to decide.
bool AviFrameDecoder::GivesUp() const {
  return runThreads_ > 0 && (errors_.count.load() != 0 || !failed_.empty() || passedOver_);
}

// Whether a run's decoder can vouch for the packet of this stream just numbered: it has a
// timestamp, the demuxer found it whole, and reading passed over no chunk before it.
bool AviFrameDecoder::CanVouchFor(const AVPacket& packet) const {
  return packet.dts != AV_NOPTS_VALUE && (packet.flags & AV_PKT_FLAG_CORRUPT) == 0 && !GivesUp();
}

// Receives until the decoder wants input, and only then sends it a packet, so that a
// send is never refused.
AviFrameDecoder::Next AviFrameDecoder::NextPicture(Picture* picture, std::int64_t* budget) {
  int errorsInARow = 0;
  for (;;) {
    if (cancel_ != nullptr && cancel_->load()) return Next::kFailed;
    if (GivesUp()) return Next::kFailed;
    FramePtr frame(av_frame_alloc());
    if (!frame) {
      outOfMemory_ = true;
      return Next::kFailed;
    }
    const int errorsBefore = errors_.count.load();
    const int received = avcodec_receive_frame(codec_.get(), frame.get());
    if (errors_.count.load() != errorsBefore && !sent_.empty()) {
      ChunkFailed(sent_.back(), lastSentKey_);
    }
    // A picture decoded from a failed chunk or after one in its GOP fails (each packet
    // carries its chunk number as its timestamp, and so does the picture decoded from it).
    if (received == 0 &&
        (passedOver_ || IsDamagedPicture(frame.get()) || DecodedAfterFailure(frame->pts))) {
      std::int64_t number = lastNumber_ + 1;
      NumberOfOutput(*frame, &number);
      failed_.NumberedFail(number, number);
      continue;
    }
    if (received == 0) {
      // The thread that decoded the picture has logged its errors by the time it comes out.
      if (GivesUp() || !NumberOfOutput(*frame, &picture->number)) return Next::kFailed;
      sinceLastPicture_ = 0;
      picture->key = IsKeyPicture(frame.get());
      picture->frame = std::move(frame);
      if (picture->key) failed_.KeyPictureCameOut(picture->number);
      return Next::kPicture;
    }
    if (received == AVERROR_EOF || inputEnded_) {
      decoderEnded_ = true;
      return Next::kEnd;
    }
    if (received != AVERROR(EAGAIN)) {
      if (runThreads_ > 0) return Next::kFailed;
      // A packet the decoder could not decode; it gives no picture.
      if (received == AVERROR(ENOMEM)) outOfMemory_ = true;
      if (!sent_.empty()) ChunkFailed(sent_.back(), lastSentKey_);
      if (++errorsInARow > kMaxErrorsInARow) return Next::kFailed;
      continue;
    }
    errorsInARow = 0;
    if (*budget <= 0) return Next::kFailed;
    --*budget;
    const int read = av_read_frame(input_.get(), packet_.get());
    inputUntouched_ = false;
    if (read == AVERROR(ENOMEM)) {
      outOfMemory_ = true;
      return Next::kFailed;
    }
    if (read < 0) {
      inputEnded_ = true;
      if (avcodec_send_packet(codec_.get(), nullptr) < 0 && runThreads_ > 0) return Next::kFailed;
      continue;
    }
    bool ours = packet_->stream_index == streamIndex_;
    if (ours) {
      ++counters_.packetsRead;
      ours = TakeChunkNumber(*packet_);
      if (runThreads_ > 0 && (!ours || !CanVouchFor(*packet_) ||
                              ++sinceLastPicture_ > runThreads_ + kPacketsWithoutPicture)) {
        av_packet_unref(packet_.get());
        return Next::kFailed;
      }
    }
    // An empty packet would tell the decoder to drain; an empty chunk repeats a picture.
    if (ours && packet_->size > 0) {
      // Pictures of intra-only codecs stand alone; a fresh decoder for each one keeps what
      // a damaged picture left in the decoder from reaching the next.
      const bool keyChunk = (packet_->flags & AV_PKT_FLAG_KEY) != 0 && !indexBroken_ &&
                            avformat_index_get_entries_count(stream_) > 0;
      const bool fresh = freshPerPicture_ || (paintsOverLast_ && keyChunk);
      if (fresh && sentSinceOpen_ && !OpenCodec()) {
        av_packet_unref(packet_.get());
        return Next::kFailed;
      }
      sentSinceOpen_ = true;
      packet_->pts = lastChunk_;
      const int errorsBefore = errors_.count.load();
      int sent = TooShortForPicture(stream_->codecpar, packet_->size)
                     ? AVERROR_INVALIDDATA
                     : avcodec_send_packet(codec_.get(), packet_.get());
      if (sent >= 0 && errors_.count.load() != errorsBefore) sent = AVERROR_INVALIDDATA;
      // A refused chunk keeps its place in the numbering: the pictures after it are
      // displayed where they would be had it given one.
      RememberSent(lastChunk_);
      lastSentKey_ = keyChunk;
      if (sent < 0) {
        // A chunk the decoder refused gives no picture.
        if (sent == AVERROR(ENOMEM)) outOfMemory_ = true;
        ChunkFailed(lastChunk_, keyChunk);
      }
    }
    av_packet_unref(packet_.get());
  }
}

// Past the last picture, only empty chunks repeat it: the chunk count says frame n is in
// the file, and without it nothing past the last chunk read is; with a broken index, the
// empty chunks of the movie data say which chunks after the last one read repeat it. When
// the index lists a chunk with data after the last one read, reading stopped short of it
// (a damaged index entry of another stream sends the demuxer past the end).
RunEnd AviFrameDecoder::AtEndOfInput(std::int64_t n) const {
  if (n <= lastChunk_) {
    if (!pictures_.held()) return RunEnd::kStopped;
    // A chunk with data after the held picture, up to n, whose picture never came out:
    // after a seek a decoder drops the pictures whose references lie before it. Frame n
    // is then not the held picture; a run from further back may give it.
    const bool missing = std::any_of(sent_.begin(), sent_.end(), [&](std::int64_t chunk) {
      return chunk > pictures_.held().number && chunk <= n;
    });
    return missing && !failed_.NumberedFails(n) ? RunEnd::kMissed : RunEnd::kFound;
  }
  if (chunkCount_ < 0) return RunEnd::kStopped;
  if (indexBroken_) {
    // The chunks the movie data holds after the last one read: unless every one up to n
    // is empty, reading stopped short of a picture.
    if (!movieChunks_ || n >= static_cast<std::int64_t>(movieChunks_->size())) {
      return RunEnd::kStopped;
    }
    const auto from = movieChunks_->begin() + (lastChunk_ + 1);
    const auto to = movieChunks_->begin() + (n + 1);
    if (!std::all_of(from, to, [](const MovieChunk& chunk) { return chunk.size == 0; })) {
      return RunEnd::kStopped;
    }
  } else {
    const int at = av_index_search_timestamp(stream_, timestampBase_ + n,
                                             AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    const AVIndexEntry* entry = at >= 0 ? avformat_index_get_entry(stream_, at) : nullptr;
    if (entry != nullptr && entry->size > 0 && entry->timestamp - timestampBase_ > lastChunk_) {
      return RunEnd::kEndedEarly;
    }
  }
  return pictures_.held() ? RunEnd::kFound : RunEnd::kStopped;
}

RunEnd AviFrameDecoder::DecodeUpTo(std::int64_t n) {
  // A run's decoder is bounded by the packets it reads without a picture instead.
  std::int64_t budget =
      runThreads_ > 0 ? INT64_MAX : std::max<std::int64_t>(0, n - lastChunk_) + kPacketSlack;
  for (;;) {
    if (cancel_ != nullptr && cancel_->load()) return RunEnd::kStopped;
    using Step = LastNumberedUpTo<Picture>::Step;
    const Step step = pictures_.MoveTo(n, [&](const Picture& taken) { Remember(taken); });
    if (step == Step::kFound) return RunEnd::kFound;
    if (step == Step::kStartsLate) return RunEnd::kMissed;
    // A stream that ends before frame n: a run's decoder leaves it to fetching.
    if (decoderEnded_) return runThreads_ > 0 ? RunEnd::kStopped : AtEndOfInput(n);
    Picture picture;
    switch (NextPicture(&picture, &budget)) {
      case Next::kPicture:
        if (awaitingFirst_) {
          awaitingFirst_ = false;
          // A run that starts inside the file must start with a key picture.
          if (runStart_ > 0 && !picture.key) return RunEnd::kMissed;
        }
        pictures_.Put(std::move(picture));
        break;
      case Next::kEnd:
        return runThreads_ > 0 ? RunEnd::kStopped : AtEndOfInput(n);
      case Next::kFailed:
        return RunEnd::kStopped;
    }
  }
}

const AviFrameDecoder::Picture* AviFrameDecoder::Find(std::int32_t n) {
  outOfMemory_ = false;
  if (n < 0 || n >= length_ || (chunkCount_ >= 0 && n >= chunkCount_)) return nullptr;
  if (lastFound_ >= 0 && n < lastFound_) keepRecent_ = true;
  lastFound_ = -1;

  if (const Picture* recent = Recent(n)) {
    if (failed_.NumberedFails(n) || RepeatsAroundFailure(n, *recent)) return nullptr;
    lastFound_ = n;
    return recent;
  }

  // Go on from where decoding stands when n lies ahead and no key frame comes between.
  const bool behind = pictures_.held() ? pictures_.held().number > n : runStart_ > n;
  const bool goOn = positioned_ && !behind && chunkIndex_.StartFor(n) <= lastChunk_ + 1;
  switch (SeekFrame(chunkIndex_, n, goOn ? GoOn::kAsFirstRun : GoOn::kNo, *this)) {
    case Sought::kFound:
      if (failed_.NumberedFails(n) || RepeatsAroundFailure(n, pictures_.held())) return nullptr;
      lastFound_ = n;
      return &pictures_.held();
    case Sought::kNotInFile:
      return nullptr;
    case Sought::kStopped:
    case Sought::kGaveUp:
      break;
  }
  positioned_ = false;
  return nullptr;
}

const BITMAPINFOHEADER* AviFrameDecoder::Fetch(std::int32_t n) {
  if (n >= 0 && n == deliveredFrame_ && delivered_ != nullptr) return delivered_;
  const bool inFile = n >= 0 && n < length_ && (chunkCount_ < 0 || n < chunkCount_);
  if (inFile) deliveredFrame_ = -1;
  const Picture* picture = Find(n);
  if (picture == nullptr) return nullptr;
  if (picture->number != deliveredNumber_ || delivered_ == nullptr) {
    delivered_ = composer_.Compose(picture->frame.get());
    deliveredNumber_ = delivered_ != nullptr ? picture->number : -1;
    if (delivered_ == nullptr) {
      lastFound_ = -1;
      outOfMemory_ = composer_.outOfMemory();
      return nullptr;
    }
    ++counters_.picturesComposed;
  }
  deliveredFrame_ = n;
  return delivered_;
}

bool AviFrameDecoder::Advance(std::int32_t n) {
  deliveredFrame_ = -1;
  return Find(n) != nullptr;
}

const AVFrame* AviFrameDecoder::FetchPicture(std::int32_t n) {
  deliveredFrame_ = -1;
  const NumberedPicture* picture = Find(n);
  return picture != nullptr ? picture->frame.get() : nullptr;
}

}  // namespace pelmora
