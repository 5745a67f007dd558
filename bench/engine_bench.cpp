// Time per frame of ConvertFrame: decoded frames of common sizes and depths to the two
// output sizes. Run with: make bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/frame_converter.h"
#include "engine/packed_dib.h"

namespace {

using pelmora::BITMAPINFOHEADER;

// A bottom-up frame of noise, so that no stage sees a flat picture.
std::vector<std::uint8_t> NoiseFrame(int width, int height, int bitCount) {
  const std::size_t pitch = static_cast<std::size_t>(pelmora::DibRowBytes(width, bitCount));
  std::vector<std::uint8_t> frame(sizeof(BITMAPINFOHEADER) + pitch * height);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = static_cast<std::uint16_t>(bitCount);
  header.biSizeImage = static_cast<std::uint32_t>(pitch * height);
  std::memcpy(frame.data(), &header, sizeof header);
  std::mt19937 random(42);
  for (std::size_t i = sizeof header; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(random());
  return frame;
}

void ConvertFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int bitCount = static_cast<int>(state.range(2));
  const int outWidth = static_cast<int>(state.range(3));
  const int outHeight = static_cast<int>(state.range(4));
  const std::vector<std::uint8_t> frame = NoiseFrame(width, height, bitCount);
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(frame.data());
  pelmora::FrameConverter converter;
  for (auto _ : state) {
    if (!converter.ConvertFrame(header, outWidth, outHeight)) state.SkipWithError("ConvertFrame failed");
    benchmark::DoNotOptimize(converter.planes[0]);
  }
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(bitCount) +
                 "-bit -> " + std::to_string(outWidth) + "x" + std::to_string(outHeight));
}

BENCHMARK(ConvertFrame)
    ->ArgNames({"w", "h", "bits", "outW", "outH"})
    ->Args({640, 480, 24, 352, 288})
    ->Args({640, 480, 32, 352, 288})
    ->Args({640, 480, 24, 176, 144})
    ->Args({640, 480, 32, 176, 144})
    ->Args({1920, 1080, 24, 352, 288})
    ->Args({1920, 1080, 32, 352, 288})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();
