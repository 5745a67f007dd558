// Scrubbing a long-GOP AVI with ShowFrame, the way the preview's scroll bar does it:
// stepping forward frame by frame, stepping back, and jumping to random frames. Besides
// the time per fetch, each case reports what the frame decoder did per fetch: packets
// decoded, seeks, and pictures composed into a PackedDib.
//
// The input is a 1280 x 720 MPEG-4 Part 2 AVI with B-frames and a key frame every 250
// frames, generated once per run into a temporary folder; PELMORA_SCRUB_AVI names another
// file to use instead (any AVI the AVI layer reads).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "avi/avi_source.h"
#include "avi/avifile.h"
#include "avi/opened_source.h"
#include "engine/frame_converter.h"
#include "tests/support/avi_fixtures.h"

namespace pelmora {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kGop = 250;
constexpr int kFrames = 2 * kGop;

// Gradients and a checkerboard that move from frame to frame, so that P- and B-frames
// carry motion and residuals, as camera footage would.
testing::Rgb Texture(int frame, int x, int y) {
  const int u = x + 3 * frame;
  const int v = y + frame;
  const bool dark = ((u / 48 + v / 48) & 1) != 0;
  return {static_cast<std::uint8_t>(u / 2), static_cast<std::uint8_t>(v / 2 + (dark ? 0 : 60)),
          static_cast<std::uint8_t>(dark ? 40 : 200)};
}

// The input file, made on first use and removed at exit.
const std::string& InputPath() {
  static testing::TempDir folder;
  static const std::string path = [] {
    if (const char* given = std::getenv("PELMORA_SCRUB_AVI")) return std::string(given);
    const std::string made = folder.File("scrub.avi");
    testing::EncodedAviSpec spec;
    spec.codec = testing::VideoCodec::kMpeg4;
    spec.width = kWidth;
    spec.height = kHeight;
    spec.frameCount = kFrames;
    spec.gopSize = kGop;
    spec.bFrames = 2;
    spec.colour = Texture;
    std::string error;
    if (!testing::WriteEncodedAvi(made, spec, nullptr, &error)) {
      std::fprintf(stderr, "scrub_bench: cannot write %s: %s\n", made.c_str(), error.c_str());
      std::exit(1);
    }
    return made;
  }();
  return path;
}

// The source open with its converter, as the dialog holds it after "Load".
class ScrubbedSource {
 public:
  ScrubbedSource() : opened_(InputPath(), 0, &converter_) {}

  bool ok() const { return opened_.isOpen(); }
  std::int32_t length() const {
    return static_cast<std::int32_t>(opened_.source().streamInfo.dwLength);
  }
  bool Show(std::int32_t n) { return ShowFrame(opened_.source(), n); }
  AviFrameDecoderCounters counters() const {
    return GetFrameDecoderCounters(opened_.source().getFrame);
  }

 private:
  FrameConverter converter_;
  OpenedSource opened_;
};

// Runs `next` (the frame to show after the one given) once per iteration, with the
// decoder's work per fetch as counters. `first` (negative: the last frame) is shown
// before the timing starts.
template <typename NextFrame>
void Scrub(benchmark::State& state, std::int32_t first, NextFrame next) {
  ScrubbedSource opened;
  if (first < 0) first = opened.length() - 1;
  if (!opened.ok() || !opened.Show(first)) {
    state.SkipWithError("cannot open or show the input");
    return;
  }
  const AviFrameDecoderCounters before = opened.counters();
  std::int32_t n = first;
  for (auto _ : state) {
    n = next(n, opened.length());
    if (!opened.Show(n)) {
      state.SkipWithError("ShowFrame failed");
      return;
    }
  }
  const AviFrameDecoderCounters after = opened.counters();
  const auto perFetch = benchmark::Counter::kAvgIterations;
  state.counters["decodes"] =
      benchmark::Counter(static_cast<double>(after.packetsRead - before.packetsRead), perFetch);
  state.counters["seeks"] =
      benchmark::Counter(static_cast<double>(after.seeks - before.seeks), perFetch);
  state.counters["composed"] = benchmark::Counter(
      static_cast<double>(after.picturesComposed - before.picturesComposed), perFetch);
}

// Frame after frame; at the end it starts again at frame 0 (one seek per pass).
void BM_StepForward(benchmark::State& state) {
  Scrub(state, 0, [](std::int32_t n, std::int32_t length) { return n + 1 < length ? n + 1 : 0; });
}

// Frame before frame from the last frame, the far end of its GOP; at frame 0 it goes back
// to the end. Every step back costs as many decodes as the frame lies past its key frame.
void BM_StepBack(benchmark::State& state) {
  Scrub(state, -1, [](std::int32_t n, std::int32_t length) { return n > 0 ? n - 1 : length - 1; });
}

// Uniformly random frames, the same sequence in every run.
void BM_RandomJump(benchmark::State& state) {
  std::mt19937 random(12345);
  Scrub(state, 0, [&random](std::int32_t, std::int32_t length) {
    return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(length));
  });
}

// Stepping back and jumping cost up to a GOP of decodes per fetch: fixed counts keep the
// run short and the sequence the same in every run.
BENCHMARK(BM_StepForward)->Unit(benchmark::kMillisecond)->Iterations(kFrames);
BENCHMARK(BM_StepBack)->Unit(benchmark::kMillisecond)->Iterations(24);
BENCHMARK(BM_RandomJump)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace pelmora

int main(int argc, char** argv) {
  pelmora::testing::SilenceFfmpegLog();  // as the dialog has it
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
