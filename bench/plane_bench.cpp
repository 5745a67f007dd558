// Time per frame of the planar route's scaling (PlaneScaler on Y, Cb and Cr of a 4:2:0
// picture, on every kernel level) against libswscale doing the same job (4:2:0 to 4:2:0 of
// the same depth, SWS_AREA, one thread), from cold input frames: each job cycles through
// more frames than the last-level cache holds. A summary gives the medians side by side
// with the ratio ours / swscale.
//
// Run with: build/plane_bench [--benchmark_filter=...].
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/plane_scaling.h"
#include "engine/simd/cpu_level.h"

namespace {

using pelmora::CpuLevel;
using pelmora::bench::LastLevelCacheBytes;
using pelmora::bench::SummaryReporter;

// One scaling to time: a 4:2:0 picture of width x height, scaled to outWidth x outHeight at the
// same bit depth.
struct Job {
  int width, height, outWidth, outHeight, depth;

  // Samples deeper than 8 bits take two bytes each; PlaneScale chooses its sample type by the same
  // test, and the two must agree.
  int Bytes() const { return depth > 8 ? 2 : 1; }
  // Chroma sizes round up, so odd dimensions keep their last column and row. 1920 x 1080 takes
  // 2073600 + 2 * 518400 = 3110400 bytes at 8 bits and twice that at 10.
  std::size_t FrameBytes(int w, int h) const {
    return static_cast<std::size_t>(Bytes()) *
           (static_cast<std::size_t>(w) * h +
            2 * static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2));
  }
  std::string Name() const {
    return std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(depth) +
           "-bit -> " + std::to_string(outWidth) + "x" + std::to_string(outHeight);
  }
};

const Job kJobs[] = {
    {1920, 1080, 352, 288, 8},
    {1920, 1080, 1280, 720, 8},
    {1920, 1080, 352, 288, 10},
    {1920, 1080, 1280, 720, 10},
};

// Pictures of noise (10-bit samples kept below 1024), enough to fill twice the last-level
// cache, planes back to back without padding.
class PicturePool {
 public:
  // Each benchmark call builds its own pool, before its timed loop. With a cache of 8 MiB, the
  // 8-bit pictures of 3110400 bytes give 16777216 / 3110400 + 1 = 6; the 10-bit ones would give 3,
  // so the minimum of 4 applies.
  explicit PicturePool(const Job& job) : job_(job) {
    frameBytes_ = (job.FrameBytes(job.width, job.height) + 63) / 64 * 64;
    count_ = std::max<std::size_t>(4, 2 * LastLevelCacheBytes() / frameBytes_ + 1);
    arena_.resize(count_ * frameBytes_);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i + 8 <= arena_.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // The mask clears the top six bits of each of the four 16-bit samples in v: 0xABCD becomes
      // 0x03CD, or 973. Without it the samples would exceed the 10-bit range.
      const std::uint64_t v = job.depth > 8 ? state & 0x03FF03FF03FF03FFu : state;
      std::memcpy(arena_.data() + i, &v, 8);
    }
  }
  // Plane p of picture i.
  const std::uint8_t* Plane(std::size_t i, int p) const {
    const std::uint8_t* picture = arena_.data() + frameBytes_ * (i % count_);
    const std::size_t luma = static_cast<std::size_t>(job_.Bytes()) * job_.width * job_.height;
    const std::size_t chroma =
        static_cast<std::size_t>(job_.Bytes()) * ((job_.width + 1) / 2) * ((job_.height + 1) / 2);
    // For 1920 x 1080 at 8 bits, Cb starts at 2073600 and Cr at 2073600 + 518400 = 2592000. The
    // sizes must match FrameBytes, or the last plane would run into the next picture.
    return picture + (p == 0 ? 0 : luma + (p - 1) * chroma);
  }

 private:
  Job job_;
  std::size_t frameBytes_ = 0, count_ = 0;
  std::vector<std::uint8_t> arena_;
};

// Plane 0 is luma at full size; planes 1 and 2 are chroma at half size, rounded up as in
// FrameBytes.
int PlaneWidth(int width, int p) { return p == 0 ? width : (width + 1) / 2; }
int PlaneHeight(int height, int p) { return p == 0 ? height : (height + 1) / 2; }

void Account(benchmark::State& state, const Job& job) {
  // Counts the bytes of one source and one scaled picture for each iteration, so both scalers'
  // throughputs are on the same basis.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(job.FrameBytes(job.width, job.height) +
                                                    job.FrameBytes(job.outWidth, job.outHeight)));
}

template <class Sample>
void ScalePlanes(benchmark::State& state, const Job& job, const PicturePool& pool) {
  // Cb and Cr have equal sizes and share one scaler, while luma has its own. Each scaler thus sees
  // the same sizes on every call, and both outlive the loop, so anything they keep between calls
  // is reused.
  pelmora::PlaneScaler luma, chroma;
  // Counted in samples, not bytes: 10-bit output of 352 x 288 is 304128 bytes, or 152064 samples.
  std::vector<Sample> out(job.FrameBytes(job.outWidth, job.outHeight) / sizeof(Sample));
  std::size_t i = 0;
  for (auto _ : state) {
    Sample* target = out.data();
    for (int p = 0; p < 3; ++p) {
      const int w = PlaneWidth(job.width, p), h = PlaneHeight(job.height, p);
      const int ow = PlaneWidth(job.outWidth, p), oh = PlaneHeight(job.outHeight, p);
      const auto bytes = static_cast<std::ptrdiff_t>(sizeof(Sample));
      pelmora::PlaneScaler& scaler = p == 0 ? luma : chroma;
      // Sample must be as wide as job.Bytes() says, since the planes' offsets are worked out from
      // that.
      const auto* source = reinterpret_cast<const Sample*>(pool.Plane(i, p));
      bool done;
      // The depth is passed only for 16-bit samples. The choice is made at compile time, so each
      // instantiation compiles just the call that fits its sample type.
      if constexpr (sizeof(Sample) == 2)
        done = scaler.Scale(source, bytes * w, w, h, target, bytes * ow, ow, oh, job.depth);
      else
        done = scaler.Scale(source, bytes * w, w, h, target, bytes * ow, ow, oh);
      if (!done) {
        state.SkipWithError("Scale failed");
        // Returning from here still lets PlaneScale restore the kernel level.
        return;
      }
      // The pointer moves in samples, while the strides above are in bytes. After 101376 luma and
      // twice 25344 chroma samples it stands at the end of out for 352 x 288.
      target += static_cast<std::size_t>(ow) * oh;
    }
    ++i;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void PlaneScale(benchmark::State& state, Job job, CpuLevel level) {
  const PicturePool pool(job);
  // Set before ScalePlanes builds its scalers and restored once they are gone, so no scaler spans
  // a change of level.
  pelmora::SetCpuLevel(level);
  if (job.depth > 8)
    ScalePlanes<std::uint16_t>(state, job, pool);
  else
    ScalePlanes<std::uint8_t>(state, job, pool);
  pelmora::SetCpuLevel(pelmora::DetectedCpuLevel());
  Account(state, job);
}

struct SwsContextFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

void Swscale(benchmark::State& state, Job job) {
  const PicturePool pool(job);
  std::unique_ptr<SwsContext, SwsContextFree> context(sws_alloc_context());
  // Source and destination share this format, which leaves swscale only the scaling to do, as
  // PlaneScaler has.
  const AVPixelFormat format = job.depth > 8 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
  const struct {
    const char* name;
    std::int64_t value;
  } options[] = {{"srcw", job.width},     {"srch", job.height},    {"src_format", format},
                 {"dstw", job.outWidth},  {"dsth", job.outHeight}, {"dst_format", format},
                 {"sws_flags", SWS_AREA}, {"threads", 1}};
  for (const auto& option : options) {
    // The null test comes first, so a failed allocation is reported on the first pass and never
    // reaches av_opt_set_int. The options have to be set before sws_init_context reads them.
    if (!context || av_opt_set_int(context.get(), option.name, option.value, 0) < 0) {
      state.SkipWithError("swscale options");
      return;
    }
  }
  if (sws_init_context(context.get(), nullptr, nullptr) < 0) {
    state.SkipWithError("sws_init_context failed");
    return;
  }
  std::vector<std::uint8_t> out(job.FrameBytes(job.outWidth, job.outHeight) + 64);
  std::uint8_t* destination[4] = {};
  int destinationStrides[4] = {};
  std::uint8_t* at = out.data();
  // Lays the three planes back to back. For 352 x 288 at 8 bits they start at 0, 101376 and 126720
  // with strides of 352, 176 and 176; at 10 bits all of these double. The fourth entry stays null,
  // as the format has three planes.
  for (int p = 0; p < 3; ++p) {
    destination[p] = at;
    destinationStrides[p] = job.Bytes() * PlaneWidth(job.outWidth, p);
    at += static_cast<std::size_t>(destinationStrides[p]) * PlaneHeight(job.outHeight, p);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint8_t* const source[4] = {pool.Plane(i, 0), pool.Plane(i, 1), pool.Plane(i, 2),
                                           nullptr};
    const int sourceStrides[4] = {job.Bytes() * job.width, job.Bytes() * PlaneWidth(job.width, 1),
                                  job.Bytes() * PlaneWidth(job.width, 2), 0};
    // The whole picture goes in as one slice, from row 0 over job.height rows.
    sws_scale(context.get(), source, sourceStrides, 0, job.height, destination, destinationStrides);
    ++i;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Account(state, job);
}

// Registration and summary both build the name here, because the medians are found by exact name.
std::string ScaleName(const Job& job, CpuLevel level) {
  return "PlaneScale/" + std::string(pelmora::CpuLevelName(level)) + "/" + job.Name();
}

void PrintSummary(const SummaryReporter& reporter) {
  const CpuLevel ours = pelmora::DetectedCpuLevel();
  std::printf("\nSummary: medians in ms per frame, one thread, cold input frames; 'ours' is %s.\n",
              pelmora::CpuLevelName(ours));
  std::printf("%-28s %8s %8s %8s %8s %13s\n", "job", "scalar", "sse2", "avx2", "swscale",
              "ours/swscale");
  // The text starts as a dash, which remains when no median was recorded.
  auto cell = [](const double* v) {
    char text[32] = "-";
    if (v != nullptr) std::snprintf(text, sizeof text, "%.3f", *v);
    return std::string(text);
  };
  for (const Job& job : kJobs) {
    const double* oursTime = reporter.Median(ScaleName(job, ours));
    const double* sws = reporter.Median("Swscale/" + job.Name());
    // Stays empty unless both medians exist. A median of 0.6 ms against 2.4 ms for swscale prints
    // 0.25, and values below 1 mean PlaneScaler is faster.
    char ratio[32] = "";
    if (oursTime != nullptr && sws != nullptr)
      std::snprintf(ratio, sizeof ratio, "%13.2f", *oursTime / *sws);
    std::printf("%-28s %8s %8s %8s %8s %s\n", job.Name().c_str(),
                cell(reporter.Median(ScaleName(job, CpuLevel::Scalar))).c_str(),
                cell(reporter.Median(ScaleName(job, CpuLevel::Sse2))).c_str(),
                cell(reporter.Median(ScaleName(job, CpuLevel::Avx2))).c_str(), cell(sws).c_str(),
                ratio);
  }
}

}  // namespace

// The four jobs give four benchmarks each where AVX2 is available, three levels and swscale, so 16
// in all. The name function runs during registration, so its reference to job does not outlive the
// loop.
int main(int argc, char** argv) {
  for (const Job& job : kJobs) {
    const auto configure = pelmora::bench::ConfigureRun;
    pelmora::bench::RegisterOnEveryLevel(
        job, [&](CpuLevel level) { return ScaleName(job, level); }, PlaneScale);
    configure(benchmark::RegisterBenchmark(("Swscale/" + job.Name()).c_str(), Swscale, job));
  }
  return pelmora::bench::RunBenchmarks(argc, argv, PrintSummary);
}
