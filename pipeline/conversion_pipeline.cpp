#include "pipeline/conversion_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "avi/avi_header_reader.h"
#include "engine/frame_converter.h"
#include "engine/memory_block.h"
#include "media/dib_composer.h"
#include "media/ffmpeg_handles.h"
#include "pipeline/packet_reader.h"
#include "pipeline/picture_decoder.h"

namespace pelmora {

namespace {

// Finished frames each worker may leave waiting for the writer, and a few more for the
// decoder to run ahead with.
constexpr std::size_t kFramesAheadPerWorker = 4;
constexpr std::size_t kFramesAheadOfWorkers = 4;
// Decoded pictures that may wait for a worker, beyond one per worker: full-size pictures
// are what the memory of a run is made of.
constexpr std::size_t kPicturesWaiting = 2;
// Frame threads beyond this gain nothing and cost a picture of memory each.
constexpr int kMaxDecoderThreads = 16;
// Seeks the first fetch may make, each one key frame further back than the last.
constexpr int kMaxAttempts = 4;

enum class State : std::uint8_t {
  kEmpty,
  kConverted,
  kReadFailed,
  kOutOfMemory,
  kConvertFailed,
  kGiveUp,
};

// How often a caller waiting for its next frame looks at its stop request.
constexpr std::chrono::milliseconds kStopPollInterval{50};

bool PlanesHold(const YuvPlanes& planes, std::size_t lumaBytes, std::size_t chromaBytes) {
  return planes.blocks[0] && planes.blocks[0].size() >= lumaBytes && planes.blocks[1] &&
         planes.blocks[1].size() >= chromaBytes && planes.blocks[2] &&
         planes.blocks[2].size() >= chromaBytes;
}

struct CodecParametersFreer {
  void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersFreer>;

// A frame for a worker: a decoded picture, the packet of an intra-only stream, or where
// the rows of an uncompressed chunk lie in the file.
struct Job {
  std::uint64_t k = 0;
  FramePtr picture;
  PacketPtr packet;
  std::int64_t position = -1;
};

struct Worker {
  FrameConverter* converter = nullptr;
  std::unique_ptr<FrameConverter> ownConverter;
  DibComposer composer;
  PicturePreparer prepare;  // none: the picture as it is
  CodecContextPtr codec;    // intra-only streams: the worker's own decoder
  bool codecFailed = false;
  std::unique_ptr<std::uint8_t[]> dib;  // uncompressed chunks read straight into a DIB
};

// A packet of an intra-only stream (or where its data lies) and the chunk it came from.
struct Chunk {
  PacketPtr packet;
  std::int64_t position = -1;  // read straight from the file: the chunk's header
  std::int64_t number = -1;
  explicit operator bool() const { return packet != nullptr || position >= 0; }
};

constexpr std::int64_t kChunkHeaderBytes = 8;

}  // namespace

class ConversionPipeline::Impl {
 public:
  Impl(AviSource& source, const PipelineRange& range, const AviStreamFacts& facts)
      : source_(source),
        range_(range),
        facts_(facts),
        lumaBytes_(static_cast<std::size_t>(range.width) * range.height),
        chromaBytes_(lumaBytes_ / 4),
        frameBytes_(lumaBytes_ + 2 * chromaBytes_),
        total_(static_cast<std::uint64_t>(range.end) - range.start + 1),
        limit_(total_) {}

  ~Impl() {
    Finish();
    if (descriptor_ >= 0) close(descriptor_);
  }

  bool SetUp(unsigned threads, const PicturePreparerFactory& preparers) {
    std::unique_ptr<PacketReader> reader = PacketReader::Open(facts_);
    if (!reader) return false;
    const AVCodecDescriptor* codec = avcodec_descriptor_get(reader->parameters()->codec_id);
    independent_ = codec != nullptr && (codec->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    const ThreadShare share =
        ShareThreads(threads, independent_, reader->parameters()->codec_id, total_);
    if (independent_) {
      parameters_.reset(avcodec_parameters_alloc());
      if (!parameters_ || avcodec_parameters_copy(parameters_.get(), reader->parameters()) < 0) {
        return false;
      }
      timeBase_ = reader->timeBase();
      reader_ = std::move(reader);
      SetUpDirectRows();
    } else {
      reader.reset();
      decoder_ = PictureDecoder::Open(facts_, share.decoderThreads);
      if (!decoder_) return false;
      decoder_->SetCancel(&cancel_);
    }
    if (preparers) prepareHere_ = preparers();
    slots_.assign(kFramesAheadPerWorker * share.workers + kFramesAheadOfWorkers, State::kEmpty);
    slotFrames_.assign(slots_.size(), ~std::uint64_t{0});
    slotMemory_ = MemoryBlock::Allocate(slots_.size() * frameBytes_);
    if (!slotMemory_) return false;
    // Every worker converts with a converter of its own: the source's converter holds the
    // picture the dialog paints while the run goes on, and only the caller's thread uses it.
    for (unsigned i = 0; i < share.workers; ++i) {
      auto worker = std::make_unique<Worker>();
      worker->ownConverter = std::make_unique<FrameConverter>();
      worker->converter = worker->ownConverter.get();
      if (preparers) worker->prepare = preparers();
      workers_.push_back(std::move(worker));
    }
    return true;
  }

  // 24-bit rows without padding, every chunk in the index in order and each one empty or a
  // whole picture: the chunks' data are the rows the composer would build from the decoded
  // picture (in the stored order, which the DIB's biHeight gives and the import follows),
  // so workers read them straight into the DIB they convert.
  void SetUpDirectRows() {
    const BITMAPINFOHEADER& format = facts_.format;
    const AVCodecParameters* parameters = reader_->parameters();
    const std::int64_t rowBytes = 3 * static_cast<std::int64_t>(format.biWidth);
    if (parameters->codec_id != AV_CODEC_ID_RAWVIDEO || format.biBitCount != 24 ||
        format.biCompression != 0 || format.biWidth <= 0 || format.biHeight == 0 ||
        format.biHeight == INT32_MIN || rowBytes % 4 != 0 || parameters->width != format.biWidth ||
        parameters->height != std::abs(format.biHeight) || facts_.indexBroken ||
        facts_.chunkCount < 0) {
      return;
    }
    // The index lists the chunks with data; between two of them the file must hold nothing
    // but the empty chunks of the numbers the index leaves out (8 header bytes each), so
    // that these chunks are all there is to read.
    const std::int64_t imageBytes = rowBytes * std::abs(format.biHeight);
    const std::int64_t entries = reader_->IndexEntries();
    const AVIndexEntry* before = nullptr;
    for (std::int64_t i = 0; i < entries; ++i) {
      const AVIndexEntry* entry = reader_->IndexEntry(i);
      const std::int64_t number = entry->timestamp - reader_->timestampBase();
      if (number < 0 || number >= facts_.chunkCount || entry->size != imageBytes ||
          entry->pos < 0) {
        return;
      }
      if (before != nullptr) {
        const std::int64_t empties = number - (before->timestamp - reader_->timestampBase()) - 1;
        if (empties < 0 || entry->pos - before->pos !=
                               kChunkHeaderBytes + imageBytes + kChunkHeaderBytes * empties) {
          return;
        }
      }
      before = entry;
    }
    if (before == nullptr) return;
    descriptor_ = open(facts_.path.c_str(), O_RDONLY | O_CLOEXEC);
    imageBytes_ = imageBytes;
  }

  bool StartThreads() {
    try {
      producer_ = std::thread([this] { independent_ ? ReadPackets() : DecodePictures(); });
      for (std::size_t i = 0; i < workers_.size(); ++i) {
        threads_.emplace_back([this, i] { Work(*workers_[i]); });
      }
    } catch (const std::system_error&) {
      Finish();
      return false;
    }
    return true;
  }

  FrameOutcome WaitFor(std::uint64_t k, const std::atomic<bool>* stop) {
    if (fetching_) return FetchHere(k);
    State state;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const std::size_t slot = k % slots_.size();
      const auto done = [&] { return slotFrames_[slot] == k && slots_[slot] != State::kEmpty; };
      if (stop == nullptr) {
        frameDone_.wait(lock, done);
      } else {
        while (!frameDone_.wait_for(lock, kStopPollInterval, done)) {
          if (stop->load()) return FrameOutcome::kStopRequested;
        }
      }
      state = slots_[slot];
    }
    switch (state) {
      case State::kConverted:
        return FrameOutcome::kConverted;
      case State::kReadFailed:
        return FrameOutcome::kReadFailed;
      case State::kOutOfMemory:
        return FrameOutcome::kOutOfMemory;
      case State::kConvertFailed:
        return FrameOutcome::kConvertFailed;
      default:
        break;
    }
    // From frame k on, frames are fetched here as a run frame by frame fetches them; the
    // frames before it are fetched again first, so that the decoder stands where that run
    // leaves it.
    Finish();
    fetching_ = true;
    RestartFrameDecoder(source_.getFrame);
    for (std::uint64_t before = 0; before < k; ++before) {
      if (stop != nullptr && stop->load()) return FrameOutcome::kStopRequested;
      AVIStreamGetFrame(source_.getFrame, static_cast<std::int32_t>(range_.start + before));
    }
    return FetchHere(k);
  }

  const std::uint8_t* FrameBytes(std::uint64_t k) const {
    return slotMemory_.data() + (k % slots_.size()) * frameBytes_;
  }

  void Release(std::uint64_t k) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t slot = k % slots_.size();
      slots_[slot] = State::kEmpty;
      slotFrames_[slot] = ~std::uint64_t{0};
      released_ = k + 1;
    }
    room_.notify_all();
  }

  void Abandon() {
    cancel_.store(true);
    Finish();
  }

  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    jobReady_.notify_all();
    if (producer_.joinable()) producer_.join();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    jobs_.clear();
  }

 private:
  // Frame k, fetched and converted on the caller's thread.
  FrameOutcome FetchHere(std::uint64_t k) {
    const BITMAPINFOHEADER* dib =
        AVIStreamGetFrame(source_.getFrame, static_cast<std::int32_t>(range_.start + k));
    if (dib == nullptr) {
      return FrameDecoderOutOfMemory(source_.getFrame) ? FrameOutcome::kOutOfMemory
                                                       : FrameOutcome::kReadFailed;
    }
    FrameConverter& converter = *source_.converter;
    const BITMAPINFOHEADER* picture = prepareHere_ ? prepareHere_(dib) : dib;
    if (picture == nullptr ||
        !converter.ConvertFrame(picture, static_cast<std::int32_t>(range_.width),
                                static_cast<std::int32_t>(range_.height)) ||
        !PlanesHold(converter.planes, lumaBytes_, chromaBytes_)) {
      return FrameOutcome::kConvertFailed;
    }
    CopyPlanes(converter.planes, k);
    return FrameOutcome::kConverted;
  }

  void CopyPlanes(const YuvPlanes& planes, std::uint64_t k) {
    std::uint8_t* bytes = slotMemory_.data() + (k % slots_.size()) * frameBytes_;
    std::memcpy(bytes, planes[0], lumaBytes_);
    std::memcpy(bytes + lumaBytes_, planes[1], chromaBytes_);
    std::memcpy(bytes + lumaBytes_ + chromaBytes_, planes[2], chromaBytes_);
  }

  // Whether frame n is one the stream's decoder has no picture for at all.
  bool BeyondStream(std::int64_t n) const {
    return n >= facts_.info.dwLength || (facts_.chunkCount >= 0 && n >= facts_.chunkCount);
  }

  // Waits until frame k may be taken on (a free slot, and room in the queue of frames for
  // the workers); false when it is not wanted.
  bool WaitForRoom(std::uint64_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] {
      return stop_ || k >= limit_ ||
             (k < released_ + slots_.size() && jobs_.size() < workers_.size() + kPicturesWaiting);
    });
    return !stop_ && k < limit_;
  }

  void Publish(std::uint64_t k, State state) {
    const bool failed = state != State::kConverted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t slot = k % slots_.size();
      slotFrames_[slot] = k;
      slots_[slot] = state;
      // The run stops at the first frame that fails: none after it is wanted.
      if (failed) limit_ = std::min(limit_, k + 1);
    }
    frameDone_.notify_all();
    if (failed) {
      room_.notify_all();
      jobReady_.notify_all();
    }
  }

  void Enqueue(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    jobReady_.notify_one();
  }

  void EndOfJobs() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      producerDone_ = true;
    }
    jobReady_.notify_all();
  }

  // A job for each frame of the range in turn, as room frees up: `fill` fills frame n's
  // job and says whether there is one; where there is none, the producer gives up there.
  template <typename Fill>
  void ProduceJobs(Fill fill) {
    for (std::uint64_t k = 0; k < total_; ++k) {
      if (!WaitForRoom(k)) break;
      const std::int64_t n = range_.start + static_cast<std::int64_t>(k);
      if (BeyondStream(n)) {
        Publish(k, State::kReadFailed);
        break;
      }
      Job job;
      job.k = k;
      if (!fill(n, job)) {
        Publish(k, State::kGiveUp);
        break;
      }
      Enqueue(std::move(job));
    }
  }

  // Long-GOP streams: one decoder, its pictures handed to the workers by reference.
  void DecodePictures() {
    const bool begun = decoder_->Begin(range_.start);
    ProduceJobs([&](std::int64_t n, Job& job) {
      job.picture.reset(av_frame_alloc());
      return begun && job.picture && decoder_->Frame(n, job.picture.get());
    });
    decoder_.reset();  // its threads and pictures go before the workers finish
    EndOfJobs();
  }

  enum class Read { kChunk, kEnd, kGiveUp };

  // The next chunk that holds data, with the latest palette attached.
  Read ReadChunk(Chunk* chunk) {
    if (descriptor_ >= 0) {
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

  enum class Found { kYes, kStartsLate, kGiveUp };

  // Frame n of an intra-only stream is the chunk with data at or before n, each chunk's
  // picture numbered with the chunk.
  Found ChunkUpTo(std::int64_t n) {
    for (;;) {
      if (cancel_.load()) return Found::kGiveUp;
      if (ahead_) {
        if (ahead_.number > n) return held_ ? Found::kYes : Found::kStartsLate;
        held_ = std::move(ahead_);
        ahead_ = {};
        if (held_.number == n) return Found::kYes;
        continue;
      }
      if (inputEnded_) return Found::kGiveUp;
      const Read read = ReadChunk(&ahead_);
      if (read == Read::kGiveUp) return Found::kGiveUp;
      if (read == Read::kEnd) inputEnded_ = true;
    }
  }

  bool BeginChunks(std::int64_t first) {
    std::int64_t start = reader_->KeyFrameAtOrBefore(first);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      std::int64_t runStart = start;
      if (descriptor_ >= 0) {
        // The first entry at or after the key frame.
        cursor_ = 0;
        while (reader_->IndexEntry(cursor_) != nullptr &&
               reader_->IndexEntry(cursor_)->timestamp - reader_->timestampBase() < runStart) {
          ++cursor_;
        }
      } else if (!reader_->Reposition(&runStart)) {
        return false;
      }
      held_ = {};
      ahead_ = {};
      inputEnded_ = false;
      const Found found = ChunkUpTo(first);
      if (found == Found::kYes) return true;
      if (found == Found::kGiveUp || runStart == 0) return false;
      start = attempt + 2 == kMaxAttempts ? 0 : reader_->KeyFrameAtOrBefore(runStart - 1);
    }
    return false;
  }

  // Intra-only streams: packets read once and shared out to the workers.
  void ReadPackets() {
    const bool begun = BeginChunks(range_.start);
    ProduceJobs([&](std::int64_t n, Job& job) {
      if (begun && (held_.number == n || ChunkUpTo(n) == Found::kYes)) {
        if (held_.packet) job.packet.reset(av_packet_clone(held_.packet.get()));
        job.position = held_.position;
      }
      return job.packet || job.position >= 0;
    });
    held_ = {};
    ahead_ = {};
    EndOfJobs();
  }

  // The picture of an intra-only stream's packet, decoded on the worker's own decoder.
  FramePtr DecodeOwn(Worker& worker, const AVPacket* packet) {
    // As frame-by-frame fetching does, a fresh decoder for each picture (raw video keeps
    // one, for the palette), and buffers cleared first.
    if (worker.codec && parameters_->codec_id != AV_CODEC_ID_RAWVIDEO) worker.codec.reset();
    if (!worker.codec && !worker.codecFailed) {
      const AVCodec* codec = avcodec_find_decoder(parameters_->codec_id);
      worker.codec.reset(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
      if (!worker.codec ||
          avcodec_parameters_to_context(worker.codec.get(), parameters_.get()) < 0) {
        worker.codec.reset();
      } else {
        worker.codec->pkt_timebase = timeBase_;
        worker.codec->thread_count = 1;
        worker.codec->err_recognition |= AV_EF_EXPLODE;
        worker.codec->get_buffer2 = GetClearedBuffer;
        worker.codec->max_pixels = kMaxFramePixels;
        if (avcodec_open2(worker.codec.get(), codec, nullptr) < 0) worker.codec.reset();
      }
      worker.codecFailed = !worker.codec;
    }
    if (!worker.codec) return nullptr;
    // Raw rows of 8 bits or fewer are copied as far as the chunk goes: frame-by-frame
    // fetching takes a shorter chunk for no picture.
    const AVCodecParameters* format = parameters_.get();
    if (format->codec_id == AV_CODEC_ID_RAWVIDEO && format->bits_per_coded_sample > 0 &&
        format->bits_per_coded_sample <= 8 &&
        packet->size < DibRowBytes(format->width, format->bits_per_coded_sample) *
                           std::abs(static_cast<std::int64_t>(format->height))) {
      return nullptr;
    }
    FramePtr frame(av_frame_alloc());
    if (!frame || avcodec_send_packet(worker.codec.get(), packet) < 0 ||
        avcodec_receive_frame(worker.codec.get(), frame.get()) < 0 ||
        worker.codec->has_b_frames > 0 || !IsKeyPicture(frame.get()) ||
        IsDamagedPicture(frame.get())) {
      // Anything but one key picture per packet is left to frame-by-frame fetching.
      avcodec_flush_buffers(worker.codec.get());
      return nullptr;
    }
    return frame;
  }

  // The chunk at `position` read into the worker's DIB: the header the composer writes for
  // a 24-bit picture, then the rows as the file stores them. Null when the file does not
  // give the chunk the index promised.
  const BITMAPINFOHEADER* ReadRows(Worker& worker, std::int64_t position) {
    constexpr std::size_t kHeaderBytes = sizeof(BITMAPINFOHEADER);
    if (!worker.dib) {
      worker.dib.reset(new (std::nothrow) std::uint8_t[kHeaderBytes + imageBytes_]);
      if (!worker.dib) return nullptr;
    }
    // The chunk's own header lands just before the rows, over the end of the DIB header,
    // which is written after it.
    std::uint8_t* at = worker.dib.get() + kHeaderBytes - kChunkHeaderBytes;
    const auto wanted = static_cast<std::size_t>(kChunkHeaderBytes + imageBytes_);
    std::size_t got = 0;
    while (got < wanted) {
      const ssize_t read = pread(descriptor_, at + got, wanted - got,
                                 static_cast<off_t>(position + static_cast<std::int64_t>(got)));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) return nullptr;
      got += static_cast<std::size_t>(read);
    }
    std::uint32_t chunkBytes = 0;
    std::memcpy(&chunkBytes, at + 4, sizeof chunkBytes);
    if (chunkBytes != imageBytes_) return nullptr;
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(worker.dib.get());
    *header = {};
    header->biSize = kHeaderBytes;
    header->biWidth = facts_.format.biWidth;
    header->biHeight = facts_.format.biHeight;
    header->biPlanes = 1;
    header->biBitCount = 24;
    header->biCompression = 0;
    header->biSizeImage = static_cast<std::uint32_t>(imageBytes_);
    return header;
  }

  void Work(Worker& worker) {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        jobReady_.wait(lock, [&] { return stop_ || !jobs_.empty() || producerDone_; });
        if (stop_ || jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        if (job.k >= limit_) continue;
      }
      room_.notify_all();
      const BITMAPINFOHEADER* dib = nullptr;
      if (job.position >= 0) {
        dib = ReadRows(worker, job.position);
        if (dib == nullptr) {
          Publish(job.k, State::kGiveUp);
          continue;
        }
      } else if (job.packet) {
        job.picture = DecodeOwn(worker, job.packet.get());
        job.packet.reset();
        if (!job.picture) {
          Publish(job.k, State::kGiveUp);
          continue;
        }
      }
      if (job.picture) dib = worker.composer.Compose(job.picture.get());
      job.picture.reset();
      if (dib == nullptr) {
        Publish(job.k, State::kReadFailed);
        continue;
      }
      FrameConverter& converter = *worker.converter;
      const BITMAPINFOHEADER* picture = worker.prepare ? worker.prepare(dib) : dib;
      if (picture == nullptr ||
          !converter.ConvertFrame(picture, static_cast<std::int32_t>(range_.width),
                                  static_cast<std::int32_t>(range_.height)) ||
          !PlanesHold(converter.planes, lumaBytes_, chromaBytes_)) {
        Publish(job.k, State::kConvertFailed);
        continue;
      }
      // The slot is this worker's alone until the frame is published.
      CopyPlanes(converter.planes, job.k);
      Publish(job.k, State::kConverted);
    }
  }

  AviSource& source_;
  const PipelineRange range_;
  const AviStreamFacts facts_;
  const std::size_t lumaBytes_;
  const std::size_t chromaBytes_;
  const std::size_t frameBytes_;
  const std::uint64_t total_;
  bool independent_ = false;

  std::unique_ptr<PictureDecoder> decoder_;  // long-GOP streams, on the producer thread
  std::unique_ptr<PacketReader> reader_;     // intra-only streams, on the producer thread
  CodecParametersPtr parameters_;            // intra-only streams: for the workers' decoders
  AVRational timeBase_{1, 1};
  Chunk held_;
  Chunk ahead_;
  bool inputEnded_ = false;
  std::vector<std::uint8_t> palette_;
  int descriptor_ = -1;  // uncompressed chunks read straight from the file
  std::int64_t imageBytes_ = 0;
  std::int64_t cursor_ = 0;  // the next index entry to read
  std::vector<std::unique_ptr<Worker>> workers_;
  PicturePreparer prepareHere_;  // for frames fetched on the caller's thread

  std::mutex mutex_;
  std::condition_variable room_;       // the producer waits here for a free slot
  std::condition_variable jobReady_;   // workers wait here for a frame
  std::condition_variable frameDone_;  // the caller waits here for its next frame
  bool stop_ = false;
  bool producerDone_ = false;
  std::uint64_t limit_;         // frames from here on are not wanted
  std::uint64_t released_ = 0;  // frames written and released
  std::deque<Job> jobs_;
  std::vector<State> slots_;
  std::vector<std::uint64_t> slotFrames_;
  MemoryBlock slotMemory_;
  std::thread producer_;
  std::vector<std::thread> threads_;
  bool fetching_ = false;            // frames are fetched on the caller's thread from now on
  std::atomic<bool> cancel_{false};  // set once the run is abandoned
};

std::unique_ptr<ConversionPipeline> ConversionPipeline::Start(
    AviSource& source, const PipelineRange& range, unsigned threads,
    const PicturePreparerFactory& preparers) {
  if (source.getFrame == nullptr || source.converter == nullptr) return nullptr;
  AviStreamFacts facts;
  if (!GetStreamFacts(source.stream, &facts)) return nullptr;
  // The file must still be the one the source opened.
  AviHeaderList headers;
  if (!ReadAviHeaderList(facts.path, &headers)) return nullptr;
  int videoStreams = 0;
  const AviStreamHeader* header = nullptr;
  for (const AviStreamHeader& stream : headers.streams) {
    if (stream.hasInfo && stream.info.fccType == streamtypeVIDEO &&
        videoStreams++ == facts.videoOrdinal) {
      header = &stream;
      break;
    }
  }
  const auto sameChunks = [](const MovieChunks& a, const MovieChunks& b) {
    return a == b || (a && b && *a == *b);
  };
  if (header == nullptr || std::memcmp(&header->info, &facts.info, sizeof facts.info) != 0 ||
      header->chunkCount != facts.chunkCount || header->indexBroken != facts.indexBroken ||
      !sameChunks(header->movieChunks, facts.movieChunks)) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(source, range, facts);
  if (!impl->SetUp(threads, preparers) || !impl->StartThreads()) return nullptr;
  return std::unique_ptr<ConversionPipeline>(new ConversionPipeline(std::move(impl)));
}

ConversionPipeline::ConversionPipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConversionPipeline::~ConversionPipeline() = default;
FrameOutcome ConversionPipeline::WaitFor(std::uint64_t k, const std::atomic<bool>* stop) {
  return impl_->WaitFor(k, stop);
}
const std::uint8_t* ConversionPipeline::FrameBytes(std::uint64_t k) const {
  return impl_->FrameBytes(k);
}
void ConversionPipeline::Release(std::uint64_t k) { impl_->Release(k); }
void ConversionPipeline::Finish() { impl_->Finish(); }
void ConversionPipeline::Abandon() { impl_->Abandon(); }

ThreadShare ShareThreads(unsigned threads, bool framesDecodeIndependently, AVCodecID codec,
                         std::uint64_t frames) {
  const std::uint64_t cores = std::max(1u, threads);
  const auto cap = [&](std::uint64_t workers) {
    return static_cast<unsigned>(
        std::clamp<std::uint64_t>(workers, 1, std::max<std::uint64_t>(1, frames)));
  };
  if (framesDecodeIndependently) return ThreadShare{1, cap(cores)};
  // A quarter of the cores as workers: measured on 720p MPEG-4 Part 2 and H.264 to CIF,
  // with about half as frame threads; more of either only adds contention.
  const unsigned workers = cap((cores + 3) / 4);
  // MPEG-4 Part 2 decodes on one thread: whether a damaged picture is caught can hang on
  // the decoder's guess at how the encoder padded the stream, a guess built from all the
  // pictures it decoded before, of which each frame thread's context sees a share that
  // depends on timing. The workers still convert in parallel (and keep up with it: more
  // of them gain nothing on 1080p).
  if (codec == AV_CODEC_ID_MPEG4) return ThreadShare{1, workers};
  // On two cores a second frame thread pays only where a picture costs far more to decode
  // than to convert.
  const bool heavyDecode = codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC ||
                           codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_AV1;
  const std::uint64_t decoderThreads = cores <= 2 ? (heavyDecode ? cores : 1) : cores / 2 + 1;
  return ThreadShare{static_cast<int>(std::min<std::uint64_t>(decoderThreads, kMaxDecoderThreads)),
                     workers};
}

}  // namespace pelmora
