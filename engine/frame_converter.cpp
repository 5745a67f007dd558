#include "engine/frame_converter.h"

#include <cstring>

#include "engine/clip_table.h"
#include "engine/image_scaling.h"
#include "engine/simd/kernels.h"
#include "engine/simd/workspace.h"

namespace pelmora {

FrameConverter::FrameConverter() {
  clipBlock = MemoryBlock::Allocate(kClipTableBytes);
  if (clipBlock) {
    FillClipTable(clipBlock.data());
    clipTable = clipBlock.data() - kClipTableLowest;
  } else {
    // Without a table no filter can clamp; ConvertToYuv refuses to run.
    OnError("Cannot allocate memory for clip table.");
  }
  // The rows of matrixCode are selected already (engine/colour_matrix.cpp).
  SetOutputSize(176, 144);
}

FrameConverter::~FrameConverter() {
  imageMemory.Release();
  targetMemory.Release();
  clipBlock.Release();
  for (MemoryBlock& block : planes.blocks) block.Release();
  u444.Release();
  v444.Release();
  u422.Release();
  v422.Release();
}

void FrameConverter::SetError(const char* message) {
  std::strncpy(errorText, message, sizeof errorText - 1);
  errorText[sizeof errorText - 1] = '\0';
}

void FrameConverter::OnError(const char* message) { SetError(message); }

bool FrameConverter::HasAllPlanes() const {
  return planes.blocks[0] && planes.blocks[1] && planes.blocks[2];
}

bool FrameConverter::SetOutputSize(std::int32_t w, std::int32_t h) {
  outWidth = w;
  outHeight = h;
  // Sizes outside 1..kMaxImageDimension would give empty or overflowing planes.
  const bool usable = w >= 1 && h >= 1 && w <= kMaxImageDimension && h <= kMaxImageDimension;
  mbWidth = usable ? (w + 15) / 16 : 0;
  mbHeight = usable ? (h + 15) / 16 : 0;
  lumaWidth = 16 * mbWidth;
  lumaHeight = 16 * mbHeight;
  chromaWidth = lumaWidth / 2;
  chromaHeight = lumaHeight / 2;

  u444.Release();
  v444.Release();
  u422.Release();
  v422.Release();

  const std::size_t lumaBytes = static_cast<std::size_t>(lumaWidth) * lumaHeight;
  const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * chromaHeight;
  for (int plane = 0; plane < 3; ++plane) {
    planes.blocks[plane].Release();
    if (!usable) continue;
    planes.blocks[plane] = MemoryBlock::Allocate(plane == 0 ? lumaBytes : chromaBytes);
    if (!planes.blocks[plane]) {
      OnError("Cannot allocate memory for new org frame.");
      return false;
    }
  }
  return usable;
}

// ConvertToYuv as the scaler goes: each finished target row is converted to Y, Cb and
// Cr, its margin columns filled and its chroma decimated horizontally while it is still
// in the cache; the margin rows and the vertical decimation follow at the end. Every
// step is the one ConvertToYuv runs, on the same rows, so the bytes are the same.
class FrameConverter::ColourRows : public ScaledRowSink {
 public:
  ColourRows(FrameConverter& converter, const simd::Kernels& kernels)
      : c_(converter), k_(kernels), weights_(simd::SelectedMatrixRows()) {}

  bool Prepare() override {
    prepared_ = c_.AllocateScratchPlanes();
    return prepared_;
  }

  void TargetRowDone(std::int32_t row) override {
    const std::int32_t r = c_.outHeight - 1 - row;  // the planes are stored top row first
    const std::ptrdiff_t full = static_cast<std::ptrdiff_t>(c_.lumaWidth) * r;
    const std::ptrdiff_t half = static_cast<std::ptrdiff_t>(c_.lumaWidth / 2) * r;
    std::uint8_t* y = c_.planes[0] + full;
    std::uint8_t* u = c_.u444.data() + full;
    std::uint8_t* v = c_.v444.data() + full;
    const std::uint8_t* pixels =
        c_.targetPixels + static_cast<std::ptrdiff_t>(c_.targetStride) * row;
    k_.rgbToYuvRow(pixels, y, u, v, c_.outWidth, weights_.y, weights_.cb, weights_.cr);
    if (c_.outWidth < c_.lumaWidth) {
      for (std::uint8_t* plane : {y, u, v}) k_.extendRow(plane, c_.outWidth, c_.lumaWidth);
    }
    k_.decimateRow(u, c_.u422.data() + half, c_.lumaWidth, c_.clipTable);
    k_.decimateRow(v, c_.v422.data() + half, c_.lumaWidth, c_.clipTable);
  }

  // The rest of ConvertToYuv once every row is done: rows below the picture repeat its
  // last row (in the 4:2:2 planes too, which are that row decimated), then the vertical
  // decimation. False when the scratch planes could not be had.
  bool Finish() {
    if (!prepared_) return false;
    const std::int32_t w = c_.lumaWidth;
    for (std::int32_t r = c_.outHeight; r < c_.lumaHeight; ++r) {
      for (std::uint8_t* plane : {c_.planes[0], c_.u444.data(), c_.v444.data()})
        std::memcpy(plane + static_cast<std::ptrdiff_t>(w) * r,
                    plane + static_cast<std::ptrdiff_t>(w) * (r - 1), w);
      for (std::uint8_t* plane : {c_.u422.data(), c_.v422.data()})
        std::memcpy(plane + static_cast<std::ptrdiff_t>(w / 2) * r,
                    plane + static_cast<std::ptrdiff_t>(w / 2) * (r - 1), w / 2);
    }
    c_.DecimateVertical(c_.u422.data(), c_.planes[1]);
    c_.DecimateVertical(c_.v422.data(), c_.planes[2]);
    return true;
  }

 private:
  FrameConverter& c_;
  const simd::Kernels& k_;
  const simd::MatrixRows& weights_;
  bool prepared_ = false;
};

bool FrameConverter::ConvertFrame(const BITMAPINFOHEADER* frame, std::int32_t w, std::int32_t h) {
  // A size change, or planes missing after an earlier failed allocation, sets the
  // geometry up (again); nothing is converted into planes that do not exist.
  if (w != outWidth || h != outHeight || !HasAllPlanes()) {
    if (!SetOutputSize(w, h)) return false;
  }
  // The full-size working image that LoadFrame would fill is replaced by Resize before
  // anyone can see it, so the frame's rows go straight into the scaler, and the block is
  // not even zero-filled; the colour conversion then runs on each row as it is done.
  const bool direct = clipTable != nullptr && CanScaleFromFrame(frame, w, h);
  bool allocated = false;
  if (!BeginImport(frame, !direct, &allocated)) return false;
  if (!direct) {
    ImportRows(frame);
    if (!Resize(w, h)) return false;
    return ConvertToYuv(planes);
  }
  ColourRows colour(*this, simd::ActiveKernels());
  if (!ScaleFromFrame(frame, w, h, allocated, &colour)) return false;
  return colour.Finish();
}

bool FrameConverter::AllocateScratchPlanes() {
  const std::size_t fullBytes = static_cast<std::size_t>(lumaWidth) * lumaHeight;
  const std::size_t halfBytes = static_cast<std::size_t>(lumaWidth / 2) * lumaHeight;
  struct Scratch {
    MemoryBlock& block;
    std::size_t bytes;
    const char* message;
  } scratch[] = {
      {u444, fullBytes, "Could not allocate memory for u444."},
      {v444, fullBytes, "Could not allocate memory for v444."},
      {u422, halfBytes, "Could not allocate memory for u422."},
      {v422, halfBytes, "Could not allocate memory for v422."},
  };
  for (Scratch& plane : scratch) {
    if (plane.block) continue;
    plane.block = MemoryBlock::Allocate(plane.bytes);
    if (!plane.block) {
      OnError(plane.message);
      return false;
    }
  }
  return true;
}

bool FrameConverter::ConvertToYuv(YuvPlanes& outputPlanes) {
  if (clipTable == nullptr || imagePixels == nullptr || width != outWidth || height != outHeight ||
      !outputPlanes.blocks[0] || !outputPlanes.blocks[1] || !outputPlanes.blocks[2]) {
    return false;
  }
  const std::uint8_t* topRow = Pixels() + static_cast<std::ptrdiff_t>(stride) * (outHeight - 1);
  if (!AllocateScratchPlanes()) return false;

  RgbToYuvFast(topRow, outputPlanes[0], u444.data(), v444.data(), stride, lumaWidth, outWidth,
               outHeight);
  ExtendEdges(outputPlanes[0], outWidth, outHeight, lumaWidth, lumaHeight);
  ExtendEdges(u444.data(), outWidth, outHeight, lumaWidth, lumaHeight);
  ExtendEdges(v444.data(), outWidth, outHeight, lumaWidth, lumaHeight);
  DecimateHorizontal(u444.data(), u422.data());
  DecimateHorizontal(v444.data(), v422.data());
  DecimateVertical(u422.data(), outputPlanes[1]);
  DecimateVertical(v422.data(), outputPlanes[2]);
  return true;
}

}  // namespace pelmora
