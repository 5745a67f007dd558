#include "app/parallel_run.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/messages.h"
#include "app/run_output.h"
#include "avi/avifile.h"
#include "avi/ffmpeg_handles.h"
#include "avi/media_container.h"
#include "engine/frame_converter.h"
#include "engine/memory_block.h"

namespace pelmora {

namespace {

// Finished frames each worker may leave waiting for the writer.
constexpr std::uint64_t kFramesAheadPerWorker = 4;
// How often a writer waiting for its next frame looks at the stop request.
constexpr std::chrono::milliseconds kStopPollInterval{50};

// Bytes per pixel a worker holds: pictures in the decoder (references, delay and the one
// being decoded, at up to 4 bytes a pixel), the delivered frame and its BGR conversion
// (3 + 3) and the converter's 32-bit working image (4).
constexpr std::uint64_t kDecoderPictures = 6;
constexpr std::uint64_t kWorkerBytesPerPixel = 4 * kDecoderPictures + 3 + 3 + 4;
// What a worker takes whatever the frame size: its decoder's and converter's own tables.
constexpr std::uint64_t kWorkerFixedBytes = 16u << 20;
// Address space a thread takes beyond its pictures where an address-space limit counts
// it: its stack and the heap arena the allocator reserves for it.
constexpr std::uint64_t kThreadAddressSpaceBytes = (8u + 64u) << 20;

// A "Name: N kB" line of a /proc file, in bytes; 0 when absent.
std::uint64_t ProcKilobytes(const char* path, const char* name) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  char line[256];
  std::uint64_t bytes = 0;
  const std::size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      bytes = std::strtoull(line + length + 1, nullptr, 10) * 1024;
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

// A frame decoder of a worker's own on the source's file. It is opened without messages:
// a worker that cannot have one is left out. A file whose stream facts are no longer
// those of the source (replaced since it was opened) gives no decoder either.
class WorkerDecoder {
 public:
  WorkerDecoder(const std::string& path, std::int32_t streamOrdinal,
                const AVISTREAMINFOA& expected) {
    if (AVIFileOpenA(&file_, path.c_str(), OF_READ, nullptr) != 0) {
      file_ = nullptr;
      return;
    }
    PAVISTREAM stream = nullptr;
    AVISTREAMINFOA info{};
    if (AVIFileGetStream(file_, &stream, streamtypeVIDEO, streamOrdinal) != 0 ||
        AVIStreamInfoA(stream, &info, sizeof info) != 0 ||
        std::memcmp(&info, &expected, sizeof info) != 0) {
      return;
    }
    getFrame_ = AVIStreamGetFrameOpen(stream, nullptr);
  }
  ~WorkerDecoder() {
    if (getFrame_ != nullptr) AVIStreamGetFrameClose(getFrame_);
    if (file_ != nullptr) AVIFileRelease(file_);
  }
  WorkerDecoder(const WorkerDecoder&) = delete;
  WorkerDecoder& operator=(const WorkerDecoder&) = delete;

  PGETFRAME getFrame() const { return getFrame_; }

 private:
  PAVIFILE file_ = nullptr;
  PGETFRAME getFrame_ = nullptr;
};

// What a worker fetches with and converts with. The first worker's are the source's own.
struct Worker {
  PGETFRAME getFrame = nullptr;
  FrameConverter* converter = nullptr;
  std::unique_ptr<WorkerDecoder> ownDecoder;
  std::unique_ptr<FrameConverter> ownConverter;
  PictureFitter fitter;
};

enum class Outcome : std::uint8_t {
  kPending,
  kConverted,
  kReadFailed,
  kOutOfMemory,  // the frame could not be read for want of memory
  kConvertFailed,
  kStopRequested,  // the writer stopped waiting: not a frame's outcome
};

// The frames of the range, numbered k = 0 .. total - 1 from Start, pass through a ring of
// slots: a worker may take frame k once the writer has released frame k - slots.
class Pipeline {
 public:
  Pipeline(const RunRange& range, FitMode fit, std::vector<Worker>& workers, bool independent,
           std::uint8_t* slotBytes)
      : range_(range),
        fit_(fit),
        workers_(workers),
        independent_(independent),
        lumaBytes_(static_cast<std::size_t>(range.width) * range.height),
        chromaBytes_(lumaBytes_ / 4),
        frameBytes_(lumaBytes_ + 2 * chromaBytes_),
        total_(static_cast<std::uint64_t>(range.end) - range.start + 1),
        roomFreed_(independent ? 1 : workers.size()),
        limit_(total_),
        slotBytes_(slotBytes),
        slots_(SlotCount(workers.size())) {
    for (Worker& worker : workers_) SetFrameDecoderCancel(worker.getFrame, &cancelFetches_);
  }

  ~Pipeline() {
    Finish();
    for (Worker& worker : workers_) SetFrameDecoderCancel(worker.getFrame, nullptr);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  static std::size_t SlotCount(std::size_t workers) { return kFramesAheadPerWorker * workers; }

  // Starts one thread per worker; false (with every started thread ended) when the
  // system gives fewer. Once `stop` is set no more are started: the run ends anyway.
  bool Start(const StopRequest* stop) {
    for (std::size_t ordinal = 0; ordinal < workers_.size(); ++ordinal) {
      if (stop != nullptr && stop->load()) break;
      try {
        threads_.emplace_back([this, ordinal] { Work(ordinal); });
      } catch (const std::system_error&) {
        Finish();
        return false;
      }
    }
    return true;
  }

  // Waits until frame k is done and says how, or until `stop` is set. A signal handler
  // that sets it can't wake the writer, so the writer looks at it now and then.
  Outcome WaitFor(std::uint64_t k, const StopRequest* stop) {
    Slot& slot = slots_[k % slots_.size()];
    std::unique_lock<std::mutex> lock(mutex_);
    const auto done = [&] { return slot.frame == k && slot.outcome != Outcome::kPending; };
    if (stop == nullptr) {
      frameDone_.wait(lock, done);
      return slot.outcome;
    }
    while (!frameDone_.wait_for(lock, kStopPollInterval, done)) {
      if (stop->load()) return Outcome::kStopRequested;
    }
    return slot.outcome;
  }

  // Frame k's planes, Y, Cb and Cr back to back, valid until Release(k).
  const std::uint8_t* FrameBytes(std::uint64_t k) const {
    return slotBytes_ + (k % slots_.size()) * frameBytes_;
  }

  // Frame k is written: its slot takes a later frame.
  void Release(std::uint64_t k) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Slot& slot = slots_[k % slots_.size()];
      slot.outcome = Outcome::kPending;
      slot.frame = kNoFrame;
      released_ = k + 1;
    }
    // The freed slot lets one more frame in: frame k + slots, or any next one.
    RoomFor(static_cast<std::size_t>((k + slots_.size()) % workers_.size())).notify_one();
  }

  // Ends every worker as soon as it can, a fetch under way giving up (a worker of a
  // long-GOP stream may be decoding many pictures ahead), and waits for them.
  void Abandon() {
    cancelFetches_.store(true);
    Finish();
  }

  // Ends every worker after the frame it is on, and waits for them.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    WakeAllWorkers();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }


 private:
  static constexpr std::uint64_t kNoFrame = ~std::uint64_t{0};

  struct Slot {
    std::uint64_t frame = kNoFrame;
    Outcome outcome = Outcome::kPending;
  };

  // The next frame for a worker: shared out in order, or the worker's own next one.
  // False when there is none left to do (the end, a frame that failed before it, a stop).
  bool Claim(std::size_t ordinal, std::uint64_t* k) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t& wanted = independent_ ? next_ : *k;
    RoomFor(ordinal).wait(lock, [&] {
      return stop_ || wanted >= limit_ || wanted < released_ + slots_.size();
    });
    if (stop_ || wanted >= limit_) return false;
    *k = wanted;
    if (independent_) ++next_;
    return true;
  }

  void Publish(std::uint64_t k, Outcome outcome) {
    const bool failed = outcome != Outcome::kConverted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Slot& slot = slots_[k % slots_.size()];
      slot.frame = k;
      slot.outcome = outcome;
      // The run stops at the first frame that fails: none after it is wanted.
      if (failed) limit_ = std::min(limit_, k + 1);
    }
    frameDone_.notify_one();
    if (failed) WakeAllWorkers();
  }

  // Where a worker waits for room: a condition of its own when frames go to the workers
  // in turn, so that a freed slot wakes only the worker whose frame it takes; one shared
  // by all when frames are shared out, any of them taking the next frame.
  std::condition_variable& RoomFor(std::size_t ordinal) {
    return roomFreed_[independent_ ? 0 : ordinal];
  }

  void WakeAllWorkers() {
    for (std::condition_variable& room : roomFreed_) room.notify_all();
  }

  void Work(std::size_t ordinal) {
    Worker& worker = workers_[ordinal];
    const auto width = static_cast<std::int32_t>(range_.width);
    const auto height = static_cast<std::int32_t>(range_.height);
    std::uint64_t k = ordinal;
    std::uint64_t stepped = 0;  // frames before this one the decoder has gone through
    while (Claim(ordinal, &k)) {
      // A decoder that steps through the frames of other workers decodes as a single
      // decoder fetching every frame does, damaged streams included.
      bool inStep = true;
      for (; !independent_ && inStep && stepped < k; ++stepped) {
        inStep = AdvanceFrameDecoder(worker.getFrame,
                                     static_cast<std::int32_t>(range_.start + stepped));
      }
      stepped = k + 1;
      // The delivered frame lives until this decoder's next fetch: it is converted first.
      const BITMAPINFOHEADER* frame =
          inStep ? AVIStreamGetFrame(worker.getFrame, static_cast<std::int32_t>(range_.start + k))
                 : nullptr;
      Outcome outcome =
          FrameDecoderOutOfMemory(worker.getFrame) ? Outcome::kOutOfMemory : Outcome::kReadFailed;
      if (frame != nullptr) {
        FrameConverter& converter = *worker.converter;
        outcome = Outcome::kConvertFailed;
        const BITMAPINFOHEADER* picture = worker.fitter.Fit(frame, fit_, width, height);
        if (picture != nullptr && converter.ConvertFrame(picture, width, height) &&
            PlanesHold(converter.planes, lumaBytes_, chromaBytes_)) {
          // The slot is this worker's alone until the frame is published.
          std::uint8_t* bytes = slotBytes_ + (k % slots_.size()) * frameBytes_;
          std::memcpy(bytes, converter.planes[0], lumaBytes_);
          std::memcpy(bytes + lumaBytes_, converter.planes[1], chromaBytes_);
          std::memcpy(bytes + lumaBytes_ + chromaBytes_, converter.planes[2], chromaBytes_);
          outcome = Outcome::kConverted;
        }
      }
      Publish(k, outcome);
      if (!independent_) k += workers_.size();
    }
  }

  const RunRange range_;
  const FitMode fit_;
  std::vector<Worker>& workers_;
  const bool independent_;
  const std::size_t lumaBytes_;
  const std::size_t chromaBytes_;
  const std::size_t frameBytes_;
  const std::uint64_t total_;

  std::mutex mutex_;
  std::vector<std::condition_variable> roomFreed_;  // workers wait here for a free slot
  std::condition_variable frameDone_;  // the writer waits here for its next frame
  bool stop_ = false;
  std::uint64_t limit_;         // frames from here on are not wanted
  std::uint64_t next_ = 0;      // the next frame to share out
  std::uint64_t released_ = 0;  // frames written and released
  std::uint8_t* const slotBytes_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::atomic<bool> cancelFetches_{false};  // set once the run is abandoned
};

// The first worker on the source, then up to `count` - 1 more with decoders and
// converters of their own. Decoders are opened side by side: opening reads the file's
// headers and index. Once `stop` is set, no more are opened.
std::vector<Worker> MakeWorkers(AviSource& source, std::size_t count, const StopRequest* stop) {
  std::vector<std::unique_ptr<WorkerDecoder>> decoders(count);
  std::vector<std::thread> openers;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      openers.emplace_back([&, i] {
        if (stop != nullptr && stop->load()) return;
        decoders[i] =
            std::make_unique<WorkerDecoder>(source.path, source.streamOrdinal, source.streamInfo);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  for (std::thread& opener : openers) opener.join();

  std::vector<Worker> workers(1);
  workers[0].getFrame = source.getFrame;
  workers[0].converter = source.converter;
  for (std::size_t i = 1; i < count; ++i) {
    if (!decoders[i] || decoders[i]->getFrame() == nullptr) continue;
    Worker worker;
    // Converters are made here, on the calling thread: a converter's construction
    // selects the process-wide matrix rows that every converter reads.
    worker.ownConverter = std::make_unique<FrameConverter>();
    worker.ownDecoder = std::move(decoders[i]);
    worker.getFrame = worker.ownDecoder->getFrame();
    worker.converter = worker.ownConverter.get();
    workers.push_back(std::move(worker));
  }
  return workers;
}

}  // namespace

RunResult RunParallelConversion(AviSource& source, std::FILE*& outputFile,
                                const std::string& outputPath, const RunRange& range,
                                unsigned threads, const RunProgress& progress,
                                const StopRequest* stop, const OutputShape& shape) {
  if (outputFile == nullptr) return RunResult::NoOutput;
  if (!CheckRunRange(source, range)) return RunResult::RangeError;
  const std::uint64_t total = static_cast<std::uint64_t>(range.end) - range.start + 1;
  std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(threads, total));
  if (wanted > 1) {
    // As many workers as the memory for their pictures allows, whatever was asked.
    std::int32_t width = 0;
    std::int32_t height = 0;
    AVIStreamFrameSize(source.stream, &width, &height);
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(width, 0)) *
                                 static_cast<std::uint64_t>(std::max(height, 0));
    const std::uint64_t outputBytes = std::uint64_t{range.width} * range.height * 3 / 2;
    wanted = WorkersWithinBudget(wanted, WorkerMemoryBytes(pixels, outputBytes),
                                 RunMemoryBudget(wanted));
  }
  if (wanted <= 1 || source.getFrame == nullptr || source.converter == nullptr) {
    return RunConversion(source, outputFile, outputPath, range, progress, stop, shape);
  }

  const bool independent = FramesDecodeIndependently(source.path, source.streamOrdinal);
  // A long-GOP stream of another container is decoded on the frame threads of the
  // source's own decoder; more decoders would each decode the whole stream again.
  if (!independent && AVIFileIsOtherContainer(source.aviFile)) {
    return RunConversion(source, outputFile, outputPath, range, progress, stop, shape);
  }
  std::vector<Worker> workers = MakeWorkers(source, wanted, stop);
  if (workers.size() <= 1) {
    return RunConversion(source, outputFile, outputPath, range, progress, stop, shape);
  }
  const std::size_t lumaBytes = static_cast<std::size_t>(range.width) * range.height;
  const std::size_t frameBytes = lumaBytes + 2 * (lumaBytes / 4);
  MemoryBlock slotMemory = MemoryBlock::Allocate(Pipeline::SlotCount(workers.size()) * frameBytes);
  if (!slotMemory) {
    return RunConversion(source, outputFile, outputPath, range, progress, stop, shape);
  }
  Pipeline pipeline(range, shape.fit, workers, independent, slotMemory.data());

  const OutputStart start = FindOutputStart(outputFile, outputPath);
  if (!pipeline.Start(stop)) {
    return RunConversion(source, outputFile, outputPath, range, progress, stop, shape);
  }
  const std::string& prefix = shape.format.framePrefix;
  const off_t headerBytes = static_cast<off_t>(shape.format.streamHeader.size());
  const off_t writtenFrameBytes = static_cast<off_t>(prefix.size() + frameBytes);

  AppendText(LogBox::Status, "%s\n", "Start processing frame ...");
  if (!WriteStreamHeader(outputFile, shape.format.streamHeader)) {
    pipeline.Finish();
    CloseAfterFailedWrite(outputFile, start, 0);
    return StopRun(outputFile, range.start, kWriteFailed, outputPath);
  }
  for (std::uint64_t k = 0; k < total; ++k) {
    const auto n = static_cast<std::uint32_t>(range.start + k);
    const off_t writtenBytes = headerBytes + static_cast<off_t>(k) * writtenFrameBytes;
    // Fetches under way give up and no frame is fetched again: a stop request is
    // answered at once.
    if (stop != nullptr && stop->load()) {
      pipeline.Abandon();
      source.currentFrame = nullptr;
      return InterruptRun(outputFile, start, writtenBytes, n);
    }
    AppendText(LogBox::Status, "%s%d\n", "Processing frame ", static_cast<int>(n));
    const Outcome outcome = pipeline.WaitFor(k, stop);
    if (outcome == Outcome::kStopRequested) {
      pipeline.Abandon();
      source.currentFrame = nullptr;
      return InterruptRun(outputFile, start, writtenBytes, n);
    }
    if (outcome != Outcome::kConverted) {
      pipeline.Finish();
      const bool fetched = outcome == Outcome::kConvertFailed;
      source.currentFrame = fetched ? AVIStreamGetFrame(source.getFrame, n) : nullptr;
      const StopReason& reason = fetched                               ? kConvertFailed
                                 : outcome == Outcome::kOutOfMemory ? kOutOfMemory
                                                                      : kReadFailed;
      return StopRun(outputFile, n, reason, source.path);
    }
    if (!OutputHoldsFrames(outputFile, start, writtenBytes, outputPath)) {
      pipeline.Finish();
      source.currentFrame = AVIStreamGetFrame(source.getFrame, n);
      return StopRun(outputFile, n, kOutputChanged, outputPath);
    }
    const std::uint8_t* bytes = pipeline.FrameBytes(k);
    const std::size_t chromaBytes = lumaBytes / 4;
    if (!WriteFrame(outputFile, prefix, bytes, bytes + lumaBytes, bytes + lumaBytes + chromaBytes,
                    lumaBytes, chromaBytes)) {
      pipeline.Finish();
      source.currentFrame = AVIStreamGetFrame(source.getFrame, n);
      CloseAfterFailedWrite(outputFile, start, writtenBytes);
      return StopRun(outputFile, n, kWriteFailed, outputPath);
    }
    pipeline.Release(k);
    if (progress) progress(static_cast<std::uint32_t>(k + 1), static_cast<std::uint32_t>(total));
  }
  pipeline.Finish();
  source.currentFrame = AVIStreamGetFrame(source.getFrame, static_cast<std::int32_t>(range.end));
  return CompleteRun(outputFile, start, headerBytes + static_cast<off_t>(total) * writtenFrameBytes,
                     outputPath, range.end);
}

std::uint64_t WorkerMemoryBytes(std::uint64_t framePixels, std::uint64_t outputFrameBytes) {
  return framePixels * kWorkerBytesPerPixel + kFramesAheadPerWorker * outputFrameBytes +
         kWorkerFixedBytes;
}

std::size_t WorkersWithinBudget(std::size_t wanted, std::uint64_t bytesPerWorker,
                                std::uint64_t budget) {
  const std::uint64_t fit = bytesPerWorker == 0 ? wanted : budget / bytesPerWorker;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, fit)));
}

std::uint64_t RunMemoryBudget(std::size_t workers) {
  std::uint64_t budget = ProcKilobytes("/proc/meminfo", "MemAvailable") / 2;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t used = ProcKilobytes("/proc/self/status", "VmSize");
    const std::uint64_t threads = workers * kThreadAddressSpaceBytes;
    const std::uint64_t left = limit.rlim_cur > used + threads ? limit.rlim_cur - used - threads : 0;
    budget = std::min(budget, left / 2);
  }
  return budget;
}

bool FramesDecodeIndependently(const std::string& path, std::int32_t streamOrdinal) {
  InputContextPtr input = OpenLocalAvi(path);
  if (!input) {
    const ProbedContainer probed = ProbeContainer(path);
    if (probed.kind == ProbedContainer::Kind::kMedia) input = OpenLocalMedia(path, probed.format);
  }
  if (!input) return false;
  AVStream* video = nullptr;
  std::int32_t videos = 0;
  for (unsigned i = 0; i < input->nb_streams && video == nullptr; ++i) {
    const AVStream* stream = input->streams[i];
    const bool picture = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !picture &&
        videos++ == streamOrdinal) {
      video = input->streams[i];
    }
  }
  if (video == nullptr) return false;
  // The codec's word only: the demuxer marks every frame key when an index flags none.
  const AVCodecDescriptor* codec = avcodec_descriptor_get(video->codecpar->codec_id);
  return codec != nullptr && (codec->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
}

unsigned AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pelmora
