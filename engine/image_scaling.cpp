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

namespace {

// The rows of the scaling target, row 0 at the bottom.
struct TargetRows {
  std::uint8_t* pixels;
  std::ptrdiff_t stride;
  std::uint8_t* operator()(std::int32_t i) const { return pixels + stride * i; }
};

// The scratch rows of the vertical step, allocated as the reference allocates them: the
// current and the next row of an enlargement, the row and the accumulator row (four
// 32-bit sums per pixel) of a reduction, nothing for equal heights.
struct ScratchRows {
  MemoryBlock first, second, accumulator;

  bool Allocate(std::int32_t H, std::int32_t H2, std::int32_t targetStride) {
    if (H < H2) {
      first = MemoryBlock::Allocate(targetStride);
      second = MemoryBlock::Allocate(targetStride);
      return first && second;
    }
    if (H > H2) {
      first = MemoryBlock::Allocate(targetStride);
      accumulator =
          MemoryBlock::Allocate(static_cast<std::size_t>(targetStride) * sizeof(std::int32_t));
      return first && accumulator;
    }
    return true;
  }
};

// The plans of a size pair: the workspace's, or bare ones without tables (the kernels
// then run the reference arithmetic) when there is no workspace.
class ScalePlans {
 public:
  ScalePlans(simd::ScaleWorkspace* workspace, std::int32_t W, std::int32_t H, std::int32_t W2,
             std::int32_t H2) {
    bareHorizontal_.sourceWidth = W;
    bareHorizontal_.destinationWidth = W2;
    bareVertical_.sourceHeight = H;
    bareVertical_.targetHeight = H2;
    horizontal_ = workspace ? &workspace->Horizontal(W, W2) : &bareHorizontal_;
    vertical_ = workspace ? &workspace->Vertical(H, H2) : &bareVertical_;
  }
  ScalePlans(const ScalePlans&) = delete;
  ScalePlans& operator=(const ScalePlans&) = delete;
  const simd::HorizontalPlan& horizontal() const { return *horizontal_; }
  const simd::VerticalPlan& vertical() const { return *vertical_; }

 private:
  simd::HorizontalPlan bareHorizontal_;
  simd::VerticalPlan bareVertical_;
  const simd::HorizontalPlan* horizontal_;
  const simd::VerticalPlan* vertical_;
};

// The source rows resampled to the target width, fetched and resampled a band at a time,
// each exactly once. Equal heights resample straight into the target rows. Otherwise
// the rows live in a ring of bands: two bands for an enlargement, which reads rows k and
// k + 1, one for a reduction; without memory for it the ring is the scratch rows, one
// row per band.
class ResampledRows {
 public:
  ResampledRows(ScalerRowSource& source, const simd::Kernels& kernels,
                const simd::HorizontalPlan& plan, std::int32_t H, std::int32_t H2,
                const TargetRows& target, simd::ScaleWorkspace* workspace,
                const ScratchRows& scratch)
      : source_(source),
        resample_(source.BytesPerPixel() == 3 ? kernels.resampleBandBgr : kernels.resampleBand),
        plan_(plan),
        H_(H),
        intoTarget_(H == H2),
        target_(target),
        scratch_(scratch),
        rowBytes_(static_cast<std::size_t>(target.stride)),
        ringBands_(H < H2 ? 2 : 1) {
    if (!intoTarget_ && workspace != nullptr)
      ring_ = workspace->Get(simd::ScaleWorkspace::kResampledRows, rowBytes_ * band_ * ringBands_);
    if (ring_ == nullptr) band_ = 1;
  }

  // Where resampled row i is (or goes).
  std::uint8_t* Row(std::int32_t i) const {
    if (intoTarget_) return target_(i);
    const std::int32_t slot = (i / band_) % ringBands_;
    if (ring_ == nullptr) return slot == 0 ? scratch_.first.data() : scratch_.second.data();
    return ring_ + rowBytes_ * (static_cast<std::size_t>(slot) * band_ + i % band_);
  }

  // Resamples every band up to the one that holds source row i.
  void Through(std::int32_t i) {
    while (nextBand_ * band_ <= i) {
      const std::int32_t start = nextBand_ * band_;
      const std::int32_t count = std::min(band_, H_ - start);
      const std::uint8_t* rows[simd::kMaxBandRows];
      std::uint8_t* destinations[simd::kMaxBandRows];
      source_.Fetch(start, count, rows);
      // The next band's rows begin cold; their first lines are asked for while this band
      // is resampled, and the rest stream in ahead of the kernel's own loads.
      if (start + count < H_) source_.Prefetch(start + count, std::min(band_, H_ - start - count));
      for (std::int32_t r = 0; r < count; ++r) destinations[r] = Row(start + r);
      resample_(plan_, rows, destinations, count);
      ++nextBand_;
    }
  }

 private:
  ScalerRowSource& source_;
  const simd::ResampleBandFn resample_;
  const simd::HorizontalPlan& plan_;
  const std::int32_t H_;
  const bool intoTarget_;
  const TargetRows target_;
  const ScratchRows& scratch_;
  const std::size_t rowBytes_;
  const int ringBands_;
  std::int32_t band_ = simd::kMaxBandRows;
  std::uint8_t* ring_ = nullptr;
  std::int32_t nextBand_ = 0;  // first source row not yet resampled, in bands
};

// The vertical step, in the order of the reference loop; `rowDone(i)` follows every
// finished target row i.
struct VerticalStep {
  ResampledRows& rows;
  const simd::Kernels& kernels;
  const simd::VerticalPlan& plan;
  TargetRows target;
  std::int32_t width;  // W'

  simd::VerticalRow FirstRow() const {
    simd::VerticalRow row{};
    row.sourceHeight = plan.sourceHeight;
    row.targetHeight = plan.targetHeight;
    row.plan = &plan;
    return row;
  }

  // Equal heights: the resampled rows are the target rows.
  template <class RowDone>
  void Copy(RowDone rowDone) {
    for (std::int32_t i = 0; i < plan.sourceHeight; ++i) {
      rows.Through(i);
      rowDone(i);
    }
  }

  // Target row i lies between resampled rows k and k + 1 (the last row repeats).
  template <class RowDone>
  void Enlarge(RowDone rowDone) {
    const std::int32_t H = plan.sourceHeight;
    const std::int32_t H2 = plan.targetHeight;
    simd::VerticalRow row = FirstRow();
    for (std::int32_t i = 0; i < H2; ++i) {
      const std::int64_t position = static_cast<std::int64_t>(i) * H;
      const std::int32_t k = static_cast<std::int32_t>(position / H2);
      const std::int32_t kNext = k + 1 < H ? k + 1 : H - 1;
      rows.Through(kNext);
      row.phase = static_cast<std::int32_t>(position % H2);
      row.phaseWeight = plan.enlargeWeights ? &plan.enlargeWeights[i] : nullptr;
      kernels.interpolateRow(rows.Row(k), rows.Row(kNext), target(i), width, row);
      rowDone(i);
    }
  }

  // Every source row adds to the accumulator; the row that completes a target row
  // writes it and carries its rest.
  template <class RowDone>
  void Reduce(void* accumulator, RowDone rowDone) {
    const std::int32_t H = plan.sourceHeight;
    const std::int32_t H2 = plan.targetHeight;
    simd::VerticalRow row = FirstRow();
    std::int32_t accV = 0;
    std::int32_t o = 0;
    for (std::int32_t i = 0; i < H; ++i) {
      rows.Through(i);
      row.step = plan.reduceSteps ? &plan.reduceSteps[i] : nullptr;
      accV += H2;
      if (accV < H) {
        kernels.accumulateRow(rows.Row(i), accumulator, width, row);
        continue;
      }
      accV -= H;
      row.weight = H2 - accV;
      row.carry = accV;
      kernels.completeRow(rows.Row(i), accumulator, target(o), width, row);
      rowDone(o);
      ++o;
    }
  }
};

}  // namespace

// The scaling loop, written once for every kernel level and every row source: the
// target and the scratch rows, the plans, then the vertical step over the resampled rows.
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
  ScratchRows scratch;
  if (!scratch.Allocate(H, H2, targetStride)) {
    targetMemory.Release();
    targetHeader = nullptr;
    targetPixels = nullptr;
    SetError("Insufficient memory to load image");
    return false;
  }

  const simd::Kernels& kernels = simd::ActiveKernels();
  simd::ScaleWorkspace* workspace = Workspace();
  const ScalePlans plans(workspace, W, H, W2, H2);
  const TargetRows target{targetPixels, targetStride};
  ResampledRows rows(source, kernels, plans.horizontal(), H, H2, target, workspace, scratch);

  if (sink != nullptr && !sink->Prepare()) sink = nullptr;
  auto rowDone = [&](std::int32_t i) {
    OnRowDone();
    if (sink != nullptr) sink->TargetRowDone(i);
  };
  VerticalStep step{rows, kernels, plans.vertical(), target, W2};
  if (H == H2)
    step.Copy(rowDone);
  else if (H < H2)
    step.Enlarge(rowDone);
  else
    step.Reduce(scratch.accumulator.data(), rowDone);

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
      colourCount != 0
          ? reinterpret_cast<RGBQUAD*>(reinterpret_cast<std::uint8_t*>(targetHeader) + kHeaderBytes)
          : nullptr;
  targetMemory = MemoryBlock();
  targetHeader = nullptr;
  targetPixels = nullptr;
}

}  // namespace pelmora
