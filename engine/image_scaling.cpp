// Separable integer scaling of the 32-bit working image: equal sizes are copied,
// enlargements interpolate linearly, reductions average over areas. Every division
// truncates toward zero, exactly as the arithmetic below is written.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "engine/frame_converter.h"
#include "engine/image_scaling.h"
#include "engine/simd/kernels.h"
#include "engine/simd/workspace.h"

namespace pelmora {

namespace {

constexpr std::int32_t kHeaderBytes = sizeof(BITMAPINFOHEADER);
constexpr int kComponents = 3;  // blue, green, red; the fourth byte is never computed

// The rows of the working image itself.
class WorkingImageRows : public ScalerRowSource {
 public:
  WorkingImageRows(const std::uint8_t* pixels, std::ptrdiff_t stride)
      : pixels_(pixels), stride_(stride) {}
  void Fetch(std::int32_t first, std::int32_t count, const std::uint8_t** rows) override {
    for (std::int32_t r = 0; r < count; ++r) rows[r] = pixels_ + stride_ * (first + r);
  }
  void Prefetch(std::int32_t first, std::int32_t count) override {
    for (std::int32_t r = 0; r < count; ++r)
      PrefetchRowStart(pixels_ + stride_ * (first + r), std::min<std::size_t>(512, stride_));
  }

 private:
  const std::uint8_t* pixels_;
  std::ptrdiff_t stride_;
};

}  // namespace

namespace simd {

// ResampleRow on source pixels of kBytes bytes: 4 for the working image, 3 for the stored
// rows of a 24-bit frame, whose missing fourth byte counts as 0.
template <int kBytes>
void ResampleRowT(const std::uint8_t* source, std::uint8_t* destination, std::int32_t sourceWidth,
                  std::int32_t destinationWidth) {
  const std::int32_t sW = sourceWidth;
  const std::int32_t dW = destinationWidth;
  if (sW == dW) {
    if constexpr (kBytes == 4) {
      std::memcpy(destination, source, 4 * static_cast<std::size_t>(sW));
    } else {
      for (std::int32_t i = 0; i < sW; ++i) {
        for (int c = 0; c < kComponents; ++c) destination[4 * i + c] = source[3 * i + c];
        destination[4 * i + 3] = 0;
      }
    }
    return;
  }

  if (dW > sW) {
    // Linear interpolation between S[k] and S[k + 1], stepped by a phase counter.
    const std::uint8_t* cur = source;
    const std::uint8_t* next = sW > 1 ? source + kBytes : source;
    std::int32_t phase = 0;
    std::int32_t k = 0;
    for (std::int32_t i = 0; i < dW; ++i) {
      std::uint8_t* d = destination + 4 * i;
      for (int c = 0; c < kComponents; ++c)
        d[c] = static_cast<std::uint8_t>(cur[c] + (next[c] - cur[c]) * phase / dW);
      d[3] = 0;
      phase += sW;
      if (phase >= dW) {
        phase -= dW;
        ++k;
        cur = next;
        if (k + 1 < sW) next = source + kBytes * (k + 1);
      }
    }
    return;
  }

  // Area average: each source pixel is dW units wide, each output pixel sW units.
  std::int32_t acc = 0;
  std::int32_t sum[kComponents] = {0, 0, 0};
  std::int32_t o = 0;
  for (std::int32_t j = 0; j < sW; ++j) {
    const std::uint8_t* s = source + kBytes * j;
    acc += dW;
    if (acc < sW) {
      for (int c = 0; c < kComponents; ++c) sum[c] += s[c];
      continue;
    }
    acc -= sW;
    const std::int32_t w = dW - acc;  // the part of S[j] that completes output o
    std::uint8_t* d = destination + 4 * o;
    for (int c = 0; c < kComponents; ++c) {
      d[c] = static_cast<std::uint8_t>((sum[c] + w * s[c] / dW) * dW / sW);
      sum[c] = s[c] * acc / dW;  // the rest of S[j] carries into output o + 1
    }
    d[3] = 0;
    ++o;
  }
}

void ResampleRow_C(const std::uint8_t* source, std::uint8_t* destination, std::int32_t sourceWidth,
                   std::int32_t destinationWidth) {
  ResampleRowT<4>(source, destination, sourceWidth, destinationWidth);
}

void ResampleBgrRow_C(const std::uint8_t* source, std::uint8_t* destination,
                      std::int32_t sourceWidth, std::int32_t destinationWidth) {
  ResampleRowT<3>(source, destination, sourceWidth, destinationWidth);
}

void ResampleBand_C(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                    std::uint8_t* const* destinations, std::int32_t rows) {
  for (std::int32_t r = 0; r < rows; ++r)
    ResampleRow_C(sources[r], destinations[r], plan.sourceWidth, plan.destinationWidth);
}

void ResampleBandBgr_C(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                       std::uint8_t* const* destinations, std::int32_t rows) {
  for (std::int32_t r = 0; r < rows; ++r)
    ResampleBgrRow_C(sources[r], destinations[r], plan.sourceWidth, plan.destinationWidth);
}

// T(i)[x] = current[x] + (next[x] - current[x]) * phase / H', for each component.
void InterpolateRow_C(const std::uint8_t* current, const std::uint8_t* next, std::uint8_t* target,
                      std::int32_t width, const VerticalRow& row) {
  const std::int32_t phase = row.phase;
  const std::int32_t H2 = row.targetHeight;
  for (std::int32_t x = 0; x < width; ++x) {
    for (int c = 0; c < kComponents; ++c) {
      const int a = current[4 * x + c];
      const int b = next[4 * x + c];
      target[4 * x + c] = static_cast<std::uint8_t>(a + (b - a) * phase / H2);
    }
    target[4 * x + 3] = 0;
  }
}

// The accumulator holds four signed 32-bit sums per pixel; the fourth stays 0.
void AccumulateRow_C(const std::uint8_t* source, void* accumulator, std::int32_t width,
                     const VerticalRow& /*row*/) {
  auto* acc = static_cast<std::int32_t*>(accumulator);
  for (std::int32_t x = 0; x < width; ++x)
    for (int c = 0; c < kComponents; ++c) acc[4 * x + c] += source[4 * x + c];
}

void CompleteRow_C(const std::uint8_t* source, void* accumulator, std::uint8_t* target,
                   std::int32_t width, const VerticalRow& row) {
  auto* acc = static_cast<std::int32_t*>(accumulator);
  const std::int32_t H = row.sourceHeight;
  const std::int32_t H2 = row.targetHeight;
  const std::int32_t w = row.weight;
  const std::int32_t accV = row.carry;
  for (std::int32_t x = 0; x < width; ++x) {
    for (int c = 0; c < kComponents; ++c) {
      std::int32_t& a = acc[4 * x + c];
      const std::int32_t r = source[4 * x + c];
      a += w * r / H2;
      target[4 * x + c] = static_cast<std::uint8_t>(a * H2 / H);
      a = r * accV / H2;
    }
    target[4 * x + 3] = 0;
  }
}

}  // namespace simd

simd::ScaleWorkspace* FrameConverter::Workspace() {
  if (!workspace_) workspace_.reset(new (std::nothrow) simd::ScaleWorkspace());
  return workspace_.get();
}

void FrameConverter::ResampleRow(const std::uint8_t* source, std::uint8_t* destination,
                                 std::int32_t sourceWidth, std::int32_t destinationWidth) {
  simd::ScaleWorkspace* workspace = Workspace();
  if (workspace == nullptr) {
    simd::ResampleRow_C(source, destination, sourceWidth, destinationWidth);
    return;
  }
  const simd::HorizontalPlan& plan = workspace->Horizontal(sourceWidth, destinationWidth);
  simd::ActiveKernels().resampleBand(plan, &source, &destination, 1);
}

bool FrameConverter::Resize(std::int32_t newWidth, std::int32_t newHeight) {
  if (Pixels() == nullptr) return false;
  WorkingImageRows source(Pixels(), stride);
  return ScaleFrom(source, newWidth, newHeight, nullptr);
}

// The scaling loop, written once for every kernel level and every row source. Source
// rows are fetched and resampled a band at a time (each exactly once); the vertical step
// then walks them in the order of the reference loop: straight copies for equal heights,
// interpolation between rows k and min(k + 1, H - 1) for an enlargement, and the
// accumulator for a reduction.
bool FrameConverter::ScaleFrom(ScalerRowSource& source, std::int32_t newWidth,
                               std::int32_t newHeight, ScaledRowSink* sink) {
  if (newWidth < 1 || newHeight < 1 || newWidth > kMaxImageDimension ||
      newHeight > kMaxImageDimension) {
    SetError("Insufficient memory to load image");
    return false;
  }
  const std::int32_t W = width;
  const std::int32_t H = height;
  const std::int32_t W2 = newWidth;
  const std::int32_t H2 = newHeight;

  // Every byte of the target is written below, so its block needs no zero fill.
  if (!CreateTargetBlock(W2, H2, 32, false)) return false;

  auto targetRow = [&](std::int32_t i) {
    return targetPixels + static_cast<std::ptrdiff_t>(targetStride) * i;
  };
  auto dropTarget = [&] {
    targetMemory.Release();
    targetHeader = nullptr;
    targetPixels = nullptr;
    SetError("Insufficient memory to load image");
    return false;
  };

  // The scratch rows of the vertical step, allocated as the reference allocates them.
  MemoryBlock first, second, accBlock;
  if (H < H2) {
    first = MemoryBlock::Allocate(targetStride);
    second = MemoryBlock::Allocate(targetStride);
    if (!first || !second) return dropTarget();
  } else if (H > H2) {
    first = MemoryBlock::Allocate(targetStride);
    accBlock = MemoryBlock::Allocate(static_cast<std::size_t>(targetStride) * sizeof(std::int32_t));
    if (!first || !accBlock) return dropTarget();
  }

  const simd::Kernels& kernels = simd::ActiveKernels();
  const simd::ResampleBandFn resample =
      source.BytesPerPixel() == 3 ? kernels.resampleBandBgr : kernels.resampleBand;
  simd::ScaleWorkspace* workspace = Workspace();
  simd::HorizontalPlan bareHorizontal;
  bareHorizontal.sourceWidth = W;
  bareHorizontal.destinationWidth = W2;
  simd::VerticalPlan bareVertical;
  bareVertical.sourceHeight = H;
  bareVertical.targetHeight = H2;
  const simd::HorizontalPlan& hPlan = workspace ? workspace->Horizontal(W, W2) : bareHorizontal;
  const simd::VerticalPlan& vPlan = workspace ? workspace->Vertical(H, H2) : bareVertical;

  // Resampled rows live in a ring of bands: two bands for an enlargement, which reads
  // rows k and k + 1, one for a reduction. Without memory for it the ring is the
  // reference's own scratch rows, one row per band.
  const std::size_t rowBytes = static_cast<std::size_t>(targetStride);
  std::int32_t band = simd::kMaxBandRows;
  const int ringBands = H < H2 ? 2 : 1;
  std::uint8_t* ring = nullptr;
  if (H != H2 && workspace != nullptr)
    ring = workspace->Get(simd::ScaleWorkspace::kResampledRows, rowBytes * band * ringBands);
  if (ring == nullptr) band = 1;
  auto ringRow = [&](std::int32_t i) -> std::uint8_t* {
    const std::int32_t slot = (i / band) % ringBands;
    if (ring == nullptr) return slot == 0 ? first.data() : second.data();
    return ring + rowBytes * (static_cast<std::size_t>(slot) * band + i % band);
  };
  std::int32_t nextBand = 0;  // first source row not yet resampled, in bands
  auto resampleBandOf = [&](std::int32_t i) {
    while (nextBand * band <= i) {
      const std::int32_t start = nextBand * band;
      const std::int32_t count = std::min(band, H - start);
      const std::uint8_t* rows[simd::kMaxBandRows];
      std::uint8_t* destinations[simd::kMaxBandRows];
      source.Fetch(start, count, rows);
      // The next band's rows begin cold; their first lines are asked for while this band
      // is resampled, and the rest stream in ahead of the kernel's own loads.
      if (start + count < H) source.Prefetch(start + count, std::min(band, H - start - count));
      for (std::int32_t r = 0; r < count; ++r)
        destinations[r] = H == H2 ? targetRow(start + r) : ringRow(start + r);
      resample(hPlan, rows, destinations, count);
      ++nextBand;
    }
  };
  auto rowDone = [&](std::int32_t i) {
    OnRowDone();
    if (sink != nullptr) sink->TargetRowDone(i);
  };

  if (sink != nullptr && !sink->Prepare()) sink = nullptr;

  simd::VerticalRow row{};
  row.sourceHeight = H;
  row.targetHeight = H2;
  row.plan = &vPlan;

  if (H == H2) {
    for (std::int32_t i = 0; i < H; ++i) {
      resampleBandOf(i);
      rowDone(i);
    }
  } else if (H < H2) {
    for (std::int32_t i = 0; i < H2; ++i) {
      // Target row i lies between resampled rows k and k + 1 (the last row repeats).
      const std::int64_t position = static_cast<std::int64_t>(i) * H;
      const std::int32_t k = static_cast<std::int32_t>(position / H2);
      const std::int32_t kNext = k + 1 < H ? k + 1 : H - 1;
      resampleBandOf(kNext);
      row.phase = static_cast<std::int32_t>(position % H2);
      row.phaseWeight = vPlan.enlargeWeights ? &vPlan.enlargeWeights[i] : nullptr;
      kernels.interpolateRow(ringRow(k), ringRow(kNext), targetRow(i), W2, row);
      rowDone(i);
    }
  } else {
    std::int32_t accV = 0;
    std::int32_t o = 0;
    for (std::int32_t i = 0; i < H; ++i) {
      resampleBandOf(i);
      row.step = vPlan.reduceSteps ? &vPlan.reduceSteps[i] : nullptr;
      accV += H2;
      if (accV < H) {
        kernels.accumulateRow(ringRow(i), accBlock.data(), W2, row);
        continue;
      }
      accV -= H;
      row.weight = H2 - accV;
      row.carry = accV;
      kernels.completeRow(ringRow(i), accBlock.data(), targetRow(o), W2, row);
      rowDone(o);
      ++o;
    }
  }

  CommitTarget();
  return true;
}

bool FrameConverter::CreateTarget(std::int32_t newWidth, std::int32_t newHeight,
                                  std::uint32_t newBitCount) {
  return CreateTargetBlock(newWidth, newHeight, newBitCount, true);
}

bool FrameConverter::CreateTargetBlock(std::int32_t newWidth, std::int32_t newHeight,
                                       std::uint32_t newBitCount, bool cleared) {
  targetWidth = newWidth;
  targetHeight = newHeight;
  targetBitCount = newBitCount;
  targetColourCount = 0;

  const std::int64_t sizeImage = 4 * static_cast<std::int64_t>(newHeight) *
                                 ((32 * static_cast<std::int64_t>(newWidth) + 31) / 32);
  const std::int64_t bytes = kHeaderBytes + 4 * targetColourCount + sizeImage;
  if (newWidth < 1 || newHeight < 1 || bytes > INT32_MAX) {
    SetError("Insufficient memory to load image");
    return false;
  }
  targetBytes = static_cast<std::int32_t>(bytes);

  targetMemory = cleared ? MemoryBlock::Allocate(static_cast<std::size_t>(targetBytes))
                         : MemoryBlock::AllocateUncleared(static_cast<std::size_t>(targetBytes));
  if (!targetMemory) {
    targetHeader = nullptr;
    targetPixels = nullptr;
    SetError("Insufficient memory to load image");
    return false;
  }
  targetHeader = reinterpret_cast<BITMAPINFOHEADER*>(targetMemory.data());
  *targetHeader = BITMAPINFOHEADER{};
  targetHeader->biSize = kHeaderBytes;
  targetHeader->biWidth = newWidth;
  targetHeader->biHeight = newHeight;
  targetHeader->biPlanes = 1;
  targetHeader->biBitCount = 32;
  targetHeader->biCompression = BI_RGB;
  targetHeader->biSizeImage = static_cast<std::uint32_t>(sizeImage);
  targetRowBytes = 4 * newWidth;
  targetStride = (targetRowBytes + 3) / 4 * 4;
  targetPixels = targetMemory.data() + kHeaderBytes + 4 * targetColourCount;
  return true;
}

void FrameConverter::CommitTarget() {
  imageMemory.Release();
  width = targetWidth;
  height = targetHeight;
  bitCount = targetBitCount;
  stride = targetStride;
  rowBytes = targetRowBytes;
  imageMemory = std::move(targetMemory);
  imageHeader = targetHeader;
  imagePixels = targetPixels;
  colourCount = targetColourCount;
  imageBytes = targetBytes;
  colourTable =
      colourCount != 0 ? reinterpret_cast<RGBQUAD*>(reinterpret_cast<std::uint8_t*>(targetHeader) +
                                                    kHeaderBytes)
                       : nullptr;
  targetMemory = MemoryBlock();
  targetHeader = nullptr;
  targetPixels = nullptr;
}

}  // namespace pelmora
