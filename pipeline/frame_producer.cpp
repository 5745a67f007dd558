#include "pipeline/frame_producer.h"

#include <cstring>
#include <vector>

#include "media/decoder_setup.h"
#include "media/frame_decoder.h"
#include "media/last_numbered_up_to.h"
#include "media/media_frame_decoder.h"
#include "media/packet_reader.h"
#include "media/run_starts.h"

namespace pelmora {

bool FrameProducer::KeepParameters(const AVCodecParameters* parameters, AVRational timeBase) {
  parameters_.reset(avcodec_parameters_alloc());
  if (!parameters_ || avcodec_parameters_copy(parameters_.get(), parameters) < 0) return false;
  timeBase_ = timeBase;
  return true;
}

namespace {

// Long-GOP streams: a frame decoder of the run's own, on frame threads, its pictures
// handed out by reference; or the source's own decoder where it decodes as a run's would,
// lent for the run and given back with the cancel flag it had.
class DecodedPictures : public FrameProducer {
 public:
  explicit DecodedPictures(std::unique_ptr<FrameSource> decoder)
      : owned_(std::move(decoder)), decoder_(owned_.get()) {}
  explicit DecodedPictures(FrameSource& lent) : decoder_(&lent), lentCancel_(lent.cancel()) {}
  ~DecodedPictures() override { Close(); }

  bool Fill(std::int64_t n, FrameJob& job) override {
    const AVFrame* picture = decoder_->FetchPicture(static_cast<std::int32_t>(n));
    if (picture != nullptr) job.picture.reset(av_frame_clone(picture));
    return job.picture != nullptr;
  }
  void Close() override {
    if (decoder_ != nullptr && !owned_) decoder_->SetCancel(lentCancel_);
    decoder_ = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<FrameSource> owned_;
  FrameSource* decoder_;
  const std::atomic<bool>* lentCancel_ = nullptr;
};

// AVI, intra-only streams: packets read once (or where raw rows lie), each chunk's picture
// numbered with the chunk; frame n is the chunk with data at or before n.
class AviPackets : public FrameProducer, private FrameRuns {
 public:
  AviPackets(std::unique_ptr<PacketReader> reader, std::int64_t first,
             const std::atomic<bool>* cancel)
      : reader_(std::move(reader)), first_(first), cancel_(cancel) {}

  bool SetUp(const AviStreamFacts& facts) {
    if (!KeepParameters(reader_->parameters(), reader_->timeBase())) return false;
    rawRows_ = RawRows::Open(facts, *reader_);
    return true;
  }

  bool Fill(std::int64_t n, FrameJob& job) override {
    if (n == first_) begun_ = Begin(first_);
    if (begun_ && (chunks_.held().number == n || ChunkUpTo(n) == Found::kYes)) {
      const Chunk& chunk = chunks_.held();
      if (chunk.packet) job.packet.reset(av_packet_clone(chunk.packet.get()));
      job.position = chunk.position;
    }
    return job.packet || job.position >= 0;
  }
  void Close() override {
    chunks_.Clear();
    reader_.reset();
  }

 private:
  // A packet (or where its data lies) and the chunk it came from.
  struct Chunk {
    PacketPtr packet;
    std::int64_t position = -1;  // read straight from the file: the chunk's header
    std::int64_t number = -1;
    explicit operator bool() const { return packet != nullptr || position >= 0; }
  };
  enum class Read { kChunk, kEnd, kGiveUp };
  enum class Found { kYes, kStartsLate, kGiveUp };

  // The next chunk that holds data, with the latest palette attached.
  Read ReadChunk(Chunk* chunk) {
    if (rawRows_) {
      const AVIndexEntry* entry = reader_->IndexEntry(cursor_);
      if (entry == nullptr) return Read::kEnd;
      ++cursor_;
      chunk->position = entry->pos;
      chunk->number = entry->timestamp - reader_->timestampBase();
      return Read::kChunk;
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet) return Read::kGiveUp;
    std::int64_t number = 0;
    for (;;) {
      if (!reader_->Read(packet.get(), &number)) return Read::kEnd;
      if (number < 0) return Read::kGiveUp;
      if (packet->size > 0) break;
      av_packet_unref(packet.get());
    }
    if (packet->dts == AV_NOPTS_VALUE || (packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
      return Read::kGiveUp;
    }
    // A decoder of a worker's own sees only some packets: each carries the palette.
    std::size_t paletteBytes = 0;
    if (const std::uint8_t* palette =
            av_packet_get_side_data(packet.get(), AV_PKT_DATA_PALETTE, &paletteBytes)) {
      palette_.assign(palette, palette + paletteBytes);
    } else if (!palette_.empty()) {
      std::uint8_t* copy =
          av_packet_new_side_data(packet.get(), AV_PKT_DATA_PALETTE, palette_.size());
      if (copy == nullptr) return Read::kGiveUp;
      std::memcpy(copy, palette_.data(), palette_.size());
    }
    chunk->packet = std::move(packet);
    chunk->number = number;
    return Read::kChunk;
  }

  Found ChunkUpTo(std::int64_t n) {
    for (;;) {
      if (cancel_->load()) return Found::kGiveUp;
      using Step = LastNumberedUpTo<Chunk>::Step;
      const Step step = chunks_.MoveTo(n);
      if (step == Step::kFound) return Found::kYes;
      if (step == Step::kStartsLate) return Found::kStartsLate;
      if (inputEnded_) return Found::kGiveUp;
      Chunk chunk;
      const Read read = ReadChunk(&chunk);
      if (read == Read::kGiveUp) return Found::kGiveUp;
      if (read == Read::kEnd) inputEnded_ = true;
      if (chunk) chunks_.Put(std::move(chunk));
    }
  }

  bool Begin(std::int64_t first) {
    return SeekFrame(reader_->chunkIndex(), first, GoOn::kNo, *this) == Sought::kFound;
  }

  // The runs of the seek to the first frame: chunks read from a key frame on.
  bool Reposition(std::int64_t start) override {
    runStart_ = start;
    if (rawRows_) {
      // The first entry at or after the key frame.
      cursor_ = 0;
      while (reader_->IndexEntry(cursor_) != nullptr &&
             reader_->IndexEntry(cursor_)->timestamp - reader_->timestampBase() < runStart_) {
        ++cursor_;
      }
    } else if (!reader_->Reposition(&runStart_)) {
      return false;
    }
    chunks_.Clear();
    inputEnded_ = false;
    return true;
  }
  RunEnd DecodeUpTo(std::int64_t n) override {
    switch (ChunkUpTo(n)) {
      case Found::kYes:
        return RunEnd::kFound;
      case Found::kStartsLate:
        return RunEnd::kMissed;
      case Found::kGiveUp:
        break;
    }
    return RunEnd::kStopped;
  }
  std::int64_t runStart() const override { return runStart_; }

  std::unique_ptr<PacketReader> reader_;
  const std::int64_t first_;
  const std::atomic<bool>* cancel_;
  bool begun_ = false;
  LastNumberedUpTo<Chunk> chunks_;  // the chunk for the last frame filled, and one read past it
  bool inputEnded_ = false;
  std::vector<std::uint8_t> palette_;
  std::int64_t cursor_ = 0;    // the next index entry to read
  std::int64_t runStart_ = 0;  // the key frame the current run started at
};

// The other containers, intra-only streams: packets read once by the run's frame decoder.
class MediaPackets : public FrameProducer {
 public:
  explicit MediaPackets(std::unique_ptr<MediaFrameDecoder> decoder)
      : decoder_(std::move(decoder)) {}

  bool SetUp() { return KeepParameters(decoder_->parameters(), decoder_->timeBase()); }

  bool Fill(std::int64_t n, FrameJob& job) override {
    job.packet.reset(av_packet_alloc());
    return job.packet && decoder_->TakePacket(static_cast<std::int32_t>(n), job.packet.get());
  }
  void Close() override { decoder_.reset(); }

 private:
  std::unique_ptr<MediaFrameDecoder> decoder_;
};

// Packets stored as they are (Y4M, headerless YUV): the source decoder's index says where
// each one lies, and each worker reads its own into its own buffer. The run opens no
// decoder of its own, and the file's first picture is not read once more for its probe.
class StoredPackets : public FrameProducer {
 public:
  explicit StoredPackets(const MediaFrameDecoder& places) : places_(places) {}

  bool SetUp(const std::string& path) {
    if (!KeepParameters(places_.parameters(), places_.timeBase())) return false;
    storedPackets_ = FileBytes::Open(path);
    return storedPackets_ != nullptr;
  }

  bool Fill(std::int64_t n, FrameJob& job) override {
    return places_.PacketPlace(static_cast<std::int32_t>(n), &job.position, &job.size);
  }
  void Close() override {}

 private:
  const MediaFrameDecoder& places_;
};

// Palette pictures take the palette from the packets before theirs: one decoder decodes
// them all.
bool TakesPaletteFromBefore(const AVCodecParameters& format) {
  return format.codec_id == AV_CODEC_ID_RAWVIDEO &&
         (format.format == AV_PIX_FMT_PAL8 ||
          (format.bits_per_coded_sample > 0 && format.bits_per_coded_sample <= 8));
}

std::unique_ptr<FrameProducer> OpenMediaProducer(AviSource& source, std::uint64_t frames,
                                                 unsigned threads, const std::atomic<bool>* cancel,
                                                 ThreadShare* share) {
  // The source's decoder has decoded the first frame already: a run from there goes on
  // from it rather than open the file and decode its top once more.
  if (MediaFrameDecoder* lent = RunFrameDecoderOf(source.getFrame)) {
    *share = ShareThreads(threads, false, lent->parameters()->codec_id, frames);
    auto pictures = std::make_unique<DecodedPictures>(*lent);
    lent->SetCancel(cancel);
    return pictures;
  }
  // The run decodes on decoders of its own: the source's pictures would only take room.
  ReleaseFrameDecoderPictures(source.getFrame);
  const MediaFrameDecoder* places = StoredPacketsDecoderOf(source.getFrame);
  if (places != nullptr && !TakesPaletteFromBefore(*places->parameters())) {
    *share = ShareThreads(threads, true, places->parameters()->codec_id, frames);
    auto packets = std::make_unique<StoredPackets>(*places);
    if (!packets->SetUp(source.path)) return nullptr;
    return packets;
  }
  std::unique_ptr<MediaFrameDecoder> decoder = OpenRunFrameDecoder(source.stream, [&](int codecId) {
    const auto codec = static_cast<AVCodecID>(codecId);
    *share = ShareThreads(threads, IsIntraOnlyCodec(codec), codec, frames);
    // As many frame threads as the source's own decoder has (kFrameThreads): which
    // pictures come out of frame threads before a careful decoder takes over on damage
    // hangs on their number, and a run gives one result whatever --threads says.
    return 0;
  });
  if (!decoder) return nullptr;
  decoder->SetCancel(cancel);
  const AVCodecParameters* format = decoder->parameters();
  if (!IsIntraOnlyCodec(format->codec_id) || TakesPaletteFromBefore(*format)) {
    return std::make_unique<DecodedPictures>(std::move(decoder));
  }
  auto packets = std::make_unique<MediaPackets>(std::move(decoder));
  if (!packets->SetUp()) return nullptr;
  return packets;
}

}  // namespace

std::unique_ptr<FrameProducer> OpenFrameProducer(AviSource& source, const AviStreamFacts& facts,
                                                 std::int64_t first, std::uint64_t frames,
                                                 unsigned threads, const std::atomic<bool>* cancel,
                                                 ThreadShare* share) {
  if (AVIFileIsOtherContainer(source.aviFile)) {
    return OpenMediaProducer(source, frames, threads, cancel, share);
  }
  std::unique_ptr<PacketReader> reader = PacketReader::Open(facts);
  if (!reader) return nullptr;
  const AVCodecID codec = reader->parameters()->codec_id;
  *share = ShareThreads(threads, IsIntraOnlyCodec(codec), codec, frames);
  if (IsIntraOnlyCodec(codec)) {
    auto packets = std::make_unique<AviPackets>(std::move(reader), first, cancel);
    if (!packets->SetUp(facts)) return nullptr;
    return packets;
  }
  reader.reset();
  std::unique_ptr<AviFrameDecoder> decoder = AviFrameDecoder::OpenForRun(facts);
  if (!decoder) return nullptr;
  decoder->SetCancel(cancel);
  return std::make_unique<DecodedPictures>(std::move(decoder));
}

}  // namespace pelmora
