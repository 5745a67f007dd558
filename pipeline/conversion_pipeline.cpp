#include "pipeline/conversion_pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/frame_converter.h"
#include "engine/memory_block.h"
#include "media/dib_composer.h"
#include "media/ffmpeg_handles.h"
#include "pipeline/frame_producer.h"
#include "pipeline/output_frame_maker.h"
#include "pipeline/worker_decoder.h"

namespace pelmora {

namespace {

// A few more finished frames for the decoder to run ahead with.
constexpr std::size_t kFramesAheadOfWorkers = 4;
// Decoded pictures that may wait for a worker, beyond one per worker: full-size pictures
// are what the memory of a run is made of.
constexpr std::size_t kPicturesWaiting = 2;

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

struct Worker {
  Worker(const RunRange& range, const OutputShape& shape)
      : maker(range, shape, ConvertedRows::kTopDownWherePossible) {}
  FrameConverter converter;
  OutputFrameMaker maker;
  std::unique_ptr<WorkerDecoder> decoder;  // intra-only streams: the worker's own
  std::unique_ptr<std::uint8_t[]> dib;     // uncompressed chunks read straight into a DIB
};

}  // namespace

class ConversionPipeline::Impl {
 public:
  Impl(AviSource& source, const RunRange& range, const OutputShape& shape,
       const AviStreamFacts& facts)
      : source_(source),
        range_(range),
        shape_(shape),
        facts_(facts),
        frameBytes_(static_cast<std::size_t>(OutputFrameBytes(range, shape))),
        span_(static_cast<std::uint64_t>(range.end) - range.start + 1),
        total_(RunFrameCount(range)),
        makerHere_(range, shape),
        limit_(total_) {}

  ~Impl() { Finish(); }

  bool SetUp(unsigned threads) {
    ThreadShare share{1};
    producer_ = OpenFrameProducer(source_, facts_, range_.start, span_, threads, &cancel_, &share);
    if (!producer_) return false;
    return SetUpWorkers(share, threads);
  }

  bool SetUpWorkers(ThreadShare share, unsigned cores) {
    unsigned sliceThreads = 1;
    if (const AVCodecParameters* intraOnly = producer_->parameters()) {
      share.workers =
          IntraOnlyWorkers(share.workers, intraOnly->codec_id,
                           static_cast<std::uint64_t>(std::max(intraOnly->width, 0)) *
                               static_cast<std::uint64_t>(std::max(intraOnly->height, 0)));
      sliceThreads = IntraOnlySliceThreads(cores, share.workers, intraOnly->codec_id);
    }
    slots_.assign(kFramesAheadPerWorker * share.workers + kFramesAheadOfWorkers, State::kEmpty);
    slotFrames_.assign(slots_.size(), ~std::uint64_t{0});
    slotMemory_ = MemoryBlock::Allocate(slots_.size() * frameBytes_);
    if (!slotMemory_) return false;
    // Every worker converts with a converter of its own: the source's converter holds the
    // picture the dialog paints while the run goes on, and only the caller's thread uses it.
    for (unsigned i = 0; i < share.workers; ++i) {
      auto worker = std::make_unique<Worker>(range_, shape_);
      if (producer_->parameters() != nullptr) {
        worker->decoder = std::make_unique<WorkerDecoder>(producer_->parameters(),
                                                          producer_->timeBase(), sliceThreads);
      }
      workers_.push_back(std::move(worker));
    }
    return true;
  }

  bool StartThreads() {
    try {
      producerThread_ = std::thread([this] { Produce(); });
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
    // AVI decoder first advances through the frames before it again (decoding them as
    // fetching does, composing none), so that it stands where that run leaves it.
    Finish();
    fetching_ = true;
    // The other containers' frame n is the same however it is reached.
    if (AVIFileIsOtherContainer(source_.aviFile)) return FetchHere(k);
    RestartFrameDecoder(source_.getFrame);
    for (std::uint64_t before = 0; before < k; ++before) {
      if (stop != nullptr && stop->load()) return FrameOutcome::kStopRequested;
      AdvanceFrameDecoder(source_.getFrame, FrameNumber(before));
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
    if (producerThread_.joinable()) producerThread_.join();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    jobs_.clear();
  }

 private:
  // Frame k, fetched and converted on the caller's thread.
  FrameOutcome FetchHere(std::uint64_t k) {
    const std::int32_t n = FrameNumber(k);
    MadeFrame made = MadeFrame::kConvertFailed;
    if (makerHere_.planar()) {
      const AVFrame* picture = AVIStreamGetPicture(source_.getFrame, n);
      if (picture == nullptr) return FetchFailure();
      made = makerHere_.FromPicture(*source_.converter, *picture, SlotBytes(k));
      if (made == MadeFrame::kNotComposed) {
        return makerHere_.composerOutOfMemory() ? FrameOutcome::kOutOfMemory
                                                : FrameOutcome::kReadFailed;
      }
    } else {
      const BITMAPINFOHEADER* dib = AVIStreamGetFrame(source_.getFrame, n);
      if (dib == nullptr) return FetchFailure();
      made = makerHere_.FromDib(*source_.converter, dib, SlotBytes(k));
    }
    return made == MadeFrame::kMade ? FrameOutcome::kConverted : FrameOutcome::kConvertFailed;
  }

  FrameOutcome FetchFailure() const {
    return FrameDecoderOutOfMemory(source_.getFrame) ? FrameOutcome::kOutOfMemory
                                                     : FrameOutcome::kReadFailed;
  }

  std::uint8_t* SlotBytes(std::uint64_t k) {
    return slotMemory_.data() + (k % slots_.size()) * frameBytes_;
  }

  // The number of the k-th frame of the range.
  std::int32_t FrameNumber(std::uint64_t k) const {
    return static_cast<std::int32_t>(range_.start + k * range_.step);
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

  void Enqueue(FrameJob job) {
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
  // With a step, the frames between are filled too, and let go: the producer takes the
  // frames one by one.
  template <typename Fill>
  void ProduceJobs(Fill fill) {
    for (std::uint64_t k = 0; k < total_; ++k) {
      if (!WaitForRoom(k)) break;
      const std::int64_t n = FrameNumber(k);
      bool filled = true;
      for (std::int64_t between = n - range_.step + 1; k > 0 && between < n; ++between) {
        if (BeyondStream(between)) break;  // and so is n
        FrameJob passed;
        if (!fill(between, passed)) {
          filled = false;
          break;
        }
      }
      if (BeyondStream(n)) {
        Publish(k, State::kReadFailed);
        break;
      }
      FrameJob job;
      job.k = k;
      if (!filled || !fill(n, job)) {
        Publish(k, State::kGiveUp);
        break;
      }
      Enqueue(std::move(job));
    }
  }

  // Every job the producer gives, in turn, as room frees up.
  void Produce() {
    ProduceJobs([&](std::int64_t n, FrameJob& job) { return producer_->Fill(n, job); });
    producer_->Close();  // its threads and pictures go before the workers finish
    EndOfJobs();
  }

  void Work(Worker& worker) {
    for (;;) {
      FrameJob job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        jobReady_.wait(lock, [&] { return stop_ || !jobs_.empty() || producerDone_; });
        if (stop_ || jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        if (job.k >= limit_) continue;
      }
      room_.notify_all();
      // The slot is this worker's alone until the frame is published.
      std::uint8_t* slot = SlotBytes(job.k);
      MadeFrame made = MadeFrame::kConvertFailed;
      if (job.position >= 0 && producer_->rawRows() != nullptr) {
        const BITMAPINFOHEADER* dib = producer_->rawRows()->Read(job.position, worker.dib);
        if (dib == nullptr) {
          Publish(job.k, State::kGiveUp);
          continue;
        }
        made = worker.maker.FromDib(worker.converter, dib, slot);
      } else {
        if (job.packet || job.position >= 0) {
          job.picture = !worker.decoder ? nullptr
                        : job.packet    ? worker.decoder->Decode(job.packet.get())
                                        : worker.decoder->DecodeStored(*producer_->storedPackets(),
                                                                       job.position, job.size);
          job.packet.reset();
          if (!job.picture) {
            Publish(job.k, State::kGiveUp);
            continue;
          }
        }
        made = job.picture ? worker.maker.FromPicture(worker.converter, *job.picture, slot)
                           : MadeFrame::kNotComposed;
        job.picture.reset();
      }
      if (made != MadeFrame::kMade) {
        Publish(job.k,
                made == MadeFrame::kNotComposed ? State::kReadFailed : State::kConvertFailed);
        continue;
      }
      Publish(job.k, State::kConverted);
    }
  }

  AviSource& source_;
  const RunRange range_;
  const OutputShape shape_;
  const AviStreamFacts facts_;
  const std::size_t frameBytes_;
  const std::uint64_t span_;   // frames from start to end
  const std::uint64_t total_;  // frames written: start, start + step, ... up to end

  std::unique_ptr<FrameProducer> producer_;  // on the producer thread
  std::vector<std::unique_ptr<Worker>> workers_;
  OutputFrameMaker makerHere_;  // for frames fetched on the caller's thread

  std::mutex mutex_;
  std::condition_variable room_;       // the producer waits here for a free slot
  std::condition_variable jobReady_;   // workers wait here for a frame
  std::condition_variable frameDone_;  // the caller waits here for its next frame
  bool stop_ = false;
  bool producerDone_ = false;
  std::uint64_t limit_;         // frames from here on are not wanted
  std::uint64_t released_ = 0;  // frames written and released
  std::deque<FrameJob> jobs_;
  std::vector<State> slots_;
  std::vector<std::uint64_t> slotFrames_;
  MemoryBlock slotMemory_;
  std::thread producerThread_;
  std::vector<std::thread> threads_;
  bool fetching_ = false;            // frames are fetched on the caller's thread from now on
  std::atomic<bool> cancel_{false};  // set once the run is abandoned
};

std::unique_ptr<ConversionPipeline> ConversionPipeline::Start(AviSource& source,
                                                              const RunRange& range,
                                                              const OutputShape& shape,
                                                              unsigned threads) {
  if (source.getFrame == nullptr || source.converter == nullptr) return nullptr;
  // An AVI stream's facts, which must still hold for the file as it is now; the other
  // containers' run decoders share the source's index.
  AviStreamFacts facts;
  if (AVIFileIsOtherContainer(source.aviFile)) {
    facts.path = source.path;
    facts.info = source.streamInfo;
  } else if (!GetStreamFacts(source.stream, &facts) || !StreamFactsStillHold(facts)) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(source, range, shape, facts);
  if (!impl->SetUp(threads) || !impl->StartThreads()) return nullptr;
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

}  // namespace pelmora
