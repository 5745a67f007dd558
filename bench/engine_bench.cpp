// Time per frame of ConvertFrame on every kernel level (scalar, SSE2, AVX2), of libswscale
// doing the same job (BGR24 or BGRA, bottom-up, to YUV 4:2:0 with SWS_AREA, one thread)
// and of the memory floor (a copy of the input frame and of the output's size), all from
// cold input frames: each job cycles through more frames than the last-level cache holds.
// After the runs a summary gives the medians side by side with the ratios
// ours / floor and ours / swscale, and the targets they are held to.
//
// Run with: make bench, or build/engine_bench [--benchmark_filter=...] for a subset.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/frame_converter.h"
#include "engine/packed_dib.h"
#include "engine/simd/cpu_level.h"

namespace {

using pelmora::BITMAPINFOHEADER;
using pelmora::CpuLevel;
using pelmora::bench::LastLevelCacheBytes;
using pelmora::bench::SummaryReporter;

// One conversion to time: a DIB of width x height at bitCount bits per pixel, turned into 4:2:0
// planes of outWidth x outHeight. The benchmarks take it by value, so a registered run holds its
// own copy.
struct Job {
  int width, height, bitCount, outWidth, outHeight;

  // The widths in kJobs all give rows of a multiple of four bytes, such as 640 * 3 = 1920, so
  // these jobs need no row padding.
  std::size_t Pitch() const {
    return static_cast<std::size_t>(pelmora::DibRowBytes(width, bitCount));
  }
  std::size_t InputBytes() const { return Pitch() * height; }
  // One full-size luma plane and two quarter-size chroma planes: 352 x 288 gives 101376 * 3 / 2 =
  // 152064 bytes. This is exact for even output sizes, which all the jobs have.
  std::size_t OutputBytes() const { return static_cast<std::size_t>(outWidth) * outHeight * 3 / 2; }
  // Serves both as the pool's key and as the tail of the benchmark names PrintSummary looks up, so
  // two different jobs must not share a name.
  std::string Name() const {
    const std::string out = outWidth == 352 && outHeight == 288 ? "CIF"
                            : outWidth == 176 && outHeight == 144
                                ? "QCIF"
                                : std::to_string(outWidth) + "x" + std::to_string(outHeight);
    return std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(bitCount) +
           "-bit -> " + out;
  }
};

// PrintSummary picks the jobs with targets by their sizes and depth, so changing the 640 or 1920
// rows can change which targets are reported.
const Job kJobs[] = {
    {640, 480, 24, 352, 288},   {640, 480, 32, 352, 288},   {640, 480, 24, 176, 144},
    {640, 480, 32, 176, 144},   {1280, 720, 24, 352, 288},  {1280, 720, 32, 352, 288},
    {1920, 1080, 24, 352, 288}, {1920, 1080, 32, 352, 288}, {320, 240, 24, 352, 288},
    {320, 240, 32, 352, 288},
};

// Bottom-up frames of noise, as many as it takes to fill twice the last-level cache, so
// that every frame has left the caches when its turn comes again. All jobs share one
// arena of noise; a job lays its frames over it and writes their headers when its turn
// comes (a few hundred 40-byte writes).
class FramePool {
 public:
  // Lays the arena out anew only when the job differs from the last one asked for; the key starts
  // empty, so the first call lays it too. Every caller gets the same object, so asking for another
  // job invalidates the frames handed out before. The benchmarks call this ahead of their timed
  // loops, which keeps the laying out of the measured time.
  static const FramePool& For(const Job& job) {
    static FramePool pool;
    if (pool.key_ != job.Name()) pool.Lay(job);
    return pool;
  }
  std::size_t count() const { return count_; }
  // The index wraps around, so a benchmark can count upwards without end. Lay keeps count_ above
  // zero, which the modulo needs.
  const BITMAPINFOHEADER* Frame(std::size_t i) const {
    return reinterpret_cast<const BITMAPINFOHEADER*>(arena_.data() + frameBytes_ * (i % count_));
  }
  const std::uint8_t* Pixels(std::size_t i) const {
    return reinterpret_cast<const std::uint8_t*>(Frame(i)) + sizeof(BITMAPINFOHEADER);
  }

 private:
  FramePool() {
    // The largest job is 1920 x 1080 at 32 bits. Room for four such frames on top of twice the
    // cache lets Lay keep its minimum of four frames for every job; a larger job in kJobs needs
    // this size raised.
    const std::size_t largest = sizeof(BITMAPINFOHEADER) + 4 * 1920 * 1080 + 64;
    arena_.resize(2 * LastLevelCacheBytes() + 4 * largest);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i + 8 <= arena_.size(); i += 8) {
      // A xorshift generator: from a nonzero state it never reaches zero, and the fixed start
      // gives every run of the program the same noise.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(arena_.data() + i, &state, 8);
    }
  }
  void Lay(const Job& job) {
    key_ = job.Name();
    // Rounded up to a multiple of 64, so every frame starts at the same offset within a cache
    // line. For 640 x 480 at 24 bits, 40 + 921600 bytes become 921664.
    frameBytes_ = (sizeof(BITMAPINFOHEADER) + job.InputBytes() + 63) / 64 * 64;
    // With a cache of 8 MiB, frames of 921664 bytes give 16777216 / 921664 + 1 = 19. Frames of
    // 1920 x 1080 at 32 bits would give 3, so the minimum of 4 applies.
    count_ = std::max<std::size_t>(4, 2 * LastLevelCacheBytes() / frameBytes_ + 1);
    while (count_ * frameBytes_ > arena_.size()) --count_;
    // The fields not set below stay zero, which makes biCompression plain RGB; the positive
    // biHeight marks the rows as bottom-up. Headers left by an earlier job simply become pixel
    // noise in the new layout.
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = job.width;
    header.biHeight = job.height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<std::uint16_t>(job.bitCount);
    header.biSizeImage = static_cast<std::uint32_t>(job.InputBytes());
    for (std::size_t f = 0; f < count_; ++f)
      std::memcpy(arena_.data() + f * frameBytes_, &header, sizeof header);
  }

  std::string key_;
  std::size_t frameBytes_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint8_t> arena_;
};

void Account(benchmark::State& state, const Job& job) {
  // Called after the timed loop, when iterations() holds the final count. The input and output
  // bytes of one frame are counted once each, so the throughput figures of all three kinds of
  // benchmark share one basis.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(job.InputBytes() + job.OutputBytes()));
}

void ConvertFrame(benchmark::State& state, Job job, CpuLevel level) {
  const FramePool& frames = FramePool::For(job);
  // The level is chosen before the converter is built and put back after the loop, so the
  // converter lives entirely under the level being timed.
  pelmora::SetCpuLevel(level);
  pelmora::FrameConverter converter;
  std::size_t i = 0;
  for (auto _ : state) {
    if (!converter.ConvertFrame(frames.Frame(i++), job.outWidth, job.outHeight)) {
      // Leaves by break rather than return, so that the level is still restored below.
      state.SkipWithError("ConvertFrame failed");
      break;
    }
    // Together these make the compiler treat the written planes as used, so it cannot drop the
    // conversion's stores.
    benchmark::DoNotOptimize(converter.planes[0]);
    benchmark::ClobberMemory();
  }
  pelmora::SetCpuLevel(pelmora::DetectedCpuLevel());
  Account(state, job);
}

struct SwsContextFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// av_strerror writes a generic text even for a code it does not know, so its result needs no
// check.
std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void Swscale(benchmark::State& state, Job job) {
  const FramePool& frames = FramePool::For(job);
  std::unique_ptr<SwsContext, SwsContextFree> context(sws_alloc_context());
  if (!context) {
    state.SkipWithError("sws_alloc_context failed");
    return;
  }
  // DIB pixels lie in memory as blue, green, red and, at 32 bits, a fourth byte, which is the byte
  // order of these two formats.
  const AVPixelFormat source = job.bitCount == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
  const struct {
    const char* name;
    std::int64_t value;
  } options[] = {{"srcw", job.width},     {"srch", job.height},
                 {"src_format", source},  {"dstw", job.outWidth},
                 {"dsth", job.outHeight}, {"dst_format", AV_PIX_FMT_YUV420P},
                 {"sws_flags", SWS_AREA}, {"threads", 1}};
  // The options must be in place before sws_init_context, which builds the scaler from them. A
  // rejected option ends the benchmark with its name and reason, and the summary then shows a dash
  // for it.
  for (const auto& option : options) {
    const int result = av_opt_set_int(context.get(), option.name, option.value, 0);
    if (result < 0) {
      state.SkipWithError(
          (std::string("swscale option ") + option.name + ": " + AvError(result)).c_str());
      return;
    }
  }
  if (const int result = sws_init_context(context.get(), nullptr, nullptr); result < 0) {
    state.SkipWithError(("sws_init_context: " + AvError(result)).c_str());
    return;
  }
  std::vector<std::uint8_t> y(static_cast<std::size_t>(job.outWidth) * job.outHeight);
  // Half the width and half the height: 101376 / 4 = 25344 = 176 x 144 bytes for each chroma plane
  // of a 352 x 288 picture.
  std::vector<std::uint8_t> cb(y.size() / 4), cr(y.size() / 4);
  std::uint8_t* const destination[4] = {y.data(), cb.data(), cr.data(), nullptr};
  const int destinationStrides[4] = {job.outWidth, job.outWidth / 2, job.outWidth / 2, 0};
  // The frames are stored bottom row first: start at the last stored row, walk backwards.
  const int pitch = static_cast<int>(job.Pitch());
  std::size_t i = 0;
  for (auto _ : state) {
    // At 640 x 480 and 24 bits this is 1920 * 479 = 919680 bytes into the pixels; with a stride of
    // -1920 the 480th row read is the one at offset 0.
    const std::uint8_t* top =
        frames.Pixels(i++) + static_cast<std::size_t>(pitch) * (job.height - 1);
    const std::uint8_t* const sourceRows[4] = {top, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {-pitch, 0, 0, 0};
    sws_scale(context.get(), sourceRows, sourceStrides, 0, job.height, destination,
              destinationStrides);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  Account(state, job);
}

// The least any conversion of this job must move: the input frame read from memory once
// and the output written once, both as plain copies.
void MemoryFloor(benchmark::State& state, Job job) {
  const FramePool& frames = FramePool::For(job);
  std::vector<std::uint8_t> input(job.InputBytes()), output(job.OutputBytes());
  std::size_t i = 0;
  for (auto _ : state) {
    std::memcpy(input.data(), frames.Pixels(i), input.size());
    // Copied from half the ring away, not from frame i, whose bytes the first copy has just
    // brought into the caches. The output is smaller than the input in every job (at least 230400
    // bytes against 152064), so the read stays within one frame.
    std::memcpy(output.data(), frames.Pixels(i + frames.count() / 2), output.size());
    ++i;
    benchmark::DoNotOptimize(input.data());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  Account(state, job);
}

// Used for registering and for looking up the medians; if the two spelled the name differently,
// the table would show dashes.
std::string ConvertName(const Job& job, CpuLevel level) {
  return "ConvertFrame/" + std::string(pelmora::CpuLevelName(level)) + "/" + job.Name();
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // Takes the first processor's entry and skips the colon and the space after it. Where the file
    // cannot be read, the loop does not run and the fallback is returned.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

void PrintSummary(const SummaryReporter& reporter) {
  const CpuLevel ours = pelmora::DetectedCpuLevel();
  std::printf("\nSummary: medians in ms per frame, one thread, cold input frames; %u cores (%s).\n",
              std::thread::hardware_concurrency(), CpuModel().c_str());
  std::printf("'ours' is ConvertFrame on the level this machine selects by default: %s.\n\n",
              pelmora::CpuLevelName(ours));
  std::printf("%-26s %8s %8s %8s %8s %8s %11s %13s\n", "job", "scalar", "sse2", "avx2", "swscale",
              "floor", "ours/floor", "ours/swscale");
  // A null median, from a run that was filtered out, failed or not registered for this machine,
  // becomes a dash.
  auto cell = [](const double* v) {
    char text[32];
    if (v == nullptr) return std::string("-");
    std::snprintf(text, sizeof text, "%.3f", *v);
    return std::string(text);
  };
  struct Target {
    std::string job;
    const char* against;
    double limit, ratio;
  };
  std::vector<Target> targets;
  for (const Job& job : kJobs) {
    const double* oursTime = reporter.Median(ConvertName(job, ours));
    const double* sws = reporter.Median("Swscale/" + job.Name());
    const double* floor = reporter.Median("MemoryFloor/" + job.Name());
    // A job is left out when it has no median for the default level, swscale or the floor, even if
    // a lower level was timed.
    if (oursTime == nullptr && sws == nullptr && floor == nullptr) continue;
    // Zero stands for a ratio that cannot be formed, and the target checks below skip it. A median
    // of 0.5 ms over a floor of 0.4 ms gives 1.25, within the limit of 1.5.
    const double perFloor = oursTime && floor ? *oursTime / *floor : 0;
    const double perSws = oursTime && sws ? *oursTime / *sws : 0;
    char ratios[64];
    std::snprintf(ratios, sizeof ratios, "%11.2f %13.2f", perFloor, perSws);
    std::printf("%-26s %8s %8s %8s %8s %8s %s\n", job.Name().c_str(),
                cell(reporter.Median(ConvertName(job, CpuLevel::Scalar))).c_str(),
                cell(reporter.Median(ConvertName(job, CpuLevel::Sse2))).c_str(),
                cell(reporter.Median(ConvertName(job, CpuLevel::Avx2))).c_str(), cell(sws).c_str(),
                cell(floor).c_str(), oursTime ? ratios : "");
    // Only conversions to 352 x 288 have targets: 640 x 480 at 24 bits against both the floor and
    // swscale, and 1920 x 1080 at both depths against swscale alone.
    const bool cif = job.outWidth == 352 && job.outHeight == 288;
    if (cif && job.width == 640 && job.bitCount == 24) {
      if (perFloor > 0) targets.push_back({job.Name(), "floor", 1.5, perFloor});
      if (perSws > 0) targets.push_back({job.Name(), "swscale", 0.3, perSws});
    }
    if (cif && job.width == 1920 && perSws > 0)
      targets.push_back({job.Name(), "swscale", 0.3, perSws});
  }
  if (!targets.empty()) std::printf("\nTargets:\n");
  // A missed target is only printed; it does not change the program's exit code.
  for (const Target& t : targets) {
    std::printf("  %-26s ours / %-8s %5.2f  (at most %.1f: %s)\n", t.job.c_str(), t.against,
                t.ratio, t.limit, t.ratio <= t.limit ? "met" : "not met");
  }
}

}  // namespace

// Everything is registered before RunBenchmarks starts the runs. With AVX2 available, the ten jobs
// give five benchmarks each, 50 in all.
int main(int argc, char** argv) {
  for (const Job& job : kJobs) {
    const auto configure = pelmora::bench::ConfigureRun;
    pelmora::bench::RegisterOnEveryLevel(
        job, [&](CpuLevel level) { return ConvertName(job, level); }, ConvertFrame);
    configure(benchmark::RegisterBenchmark(("Swscale/" + job.Name()).c_str(), Swscale, job));
    configure(
        benchmark::RegisterBenchmark(("MemoryFloor/" + job.Name()).c_str(), MemoryFloor, job));
  }
  return pelmora::bench::RunBenchmarks(argc, argv, PrintSummary);
}
