// FrameConverter: imports a decoded frame into a 32-bit bottom-up working image,
// scales it to the output size, converts it to Y, Cb and Cr with a fixed-point
// matrix and decimates the chroma to 4:2:0 into `planes`.
//
// The fields are public: the preview draws the working image from them, the run
// writes `planes`, and tests check the geometry. Only the converter writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/memory_block.h"
#include "engine/packed_dib.h"
#include "engine/yuv_planes.h"

namespace pelmora {

namespace simd {
class ScaleWorkspace;
}
class ScalerRowSource;
class ScaledRowSink;

// Largest width or height the converter accepts, for frames and for output sizes.
// It keeps every product of the scaler (a byte times a size, summed over a row or a
// column) inside signed 32-bit arithmetic.
constexpr std::int32_t kMaxImageDimension = 1 << 21;

// The colour-matrix code of every converter; its rows are in use from the start.
constexpr std::int32_t kMatrixCode = 5;

class FrameConverter {
 public:
  FrameConverter();
  virtual ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // Output geometry and planes.
  bool SetOutputSize(std::int32_t w, std::int32_t h);
  std::uint8_t* Pixels() const { return imagePixels; }
  // Hooks: OnRowDone hears of every row the scaler finishes (nothing listens), OnError
  // of every failure outside the image operations; it keeps the message in errorText.
  void OnRowDone() {}
  void OnError(const char* message);

  // Frame import.
  bool LoadFrame(const BITMAPINFOHEADER* frame);
  bool CreateImage();

  // Image scaling.
  bool Resize(std::int32_t newWidth, std::int32_t newHeight);
  void ResampleRow(const std::uint8_t* source, std::uint8_t* destination, std::int32_t sourceWidth,
                   std::int32_t destinationWidth);
  bool CreateTarget(std::int32_t width, std::int32_t height, std::uint32_t bitCount);
  void CommitTarget();

  // Colour matrix. The selected rows are process-wide and constant unless SelectMatrix
  // replaces them; a converter's construction leaves them alone.
  static void SelectMatrix(std::int32_t code);
  // The rows of BT.2020 non-constant luminance, which the table has no code for.
  static void SelectBt2020Matrix();
  static void RgbToYuvFast(const std::uint8_t* source, std::uint8_t* yOut, std::uint8_t* cbOut,
                           std::uint8_t* crOut, std::int32_t sourceStride, std::int32_t destStride,
                           std::int32_t width, std::int32_t height);

  // Chroma decimation.
  void ExtendEdges(std::uint8_t* plane, std::int32_t pictureWidth, std::int32_t pictureHeight,
                   std::int32_t alignedWidth, std::int32_t alignedHeight);
  void DecimateHorizontal(const std::uint8_t* source, std::uint8_t* destination);
  void DecimateVertical(const std::uint8_t* source, std::uint8_t* destination);

  // Per-frame pipeline.
  bool ConvertFrame(const BITMAPINFOHEADER* frame, std::int32_t w, std::int32_t h);
  bool ConvertToYuv(YuvPlanes& outputPlanes);

  // Fields, in declaration order.
  BITMAPINFOHEADER* targetHeader = nullptr;
  MemoryBlock targetMemory;
  std::int32_t stride = 0;
  std::int32_t targetStride = 0;
  char errorText[256] = {};
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t targetWidth = 0;
  std::int32_t targetHeight = 0;
  std::int32_t rowBytes = 0;
  std::int32_t targetRowBytes = 0;
  std::uint32_t frameBitCount = 0;
  std::uint32_t bitCount = 0;
  std::uint32_t targetBitCount = 0;
  std::int32_t imageBytes = 0;
  std::int32_t targetBytes = 0;
  std::uint8_t* targetPixels = nullptr;
  std::int32_t targetColourCount = 0;
  BITMAPINFOHEADER* imageHeader = nullptr;
  MemoryBlock imageMemory;
  std::uint8_t* imagePixels = nullptr;
  std::int32_t colourCount = 0;
  RGBQUAD* colourTable = nullptr;
  const std::int32_t chromaFormat = 1;
  const std::int32_t horizontalFilter = 0;
  std::int32_t outWidth = 0;
  std::int32_t outHeight = 0;
  std::int32_t chromaWidth = 0;
  std::int32_t chromaHeight = 0;
  std::int32_t lumaWidth = 0;
  std::int32_t lumaHeight = 0;
  std::int32_t mbWidth = 0;
  std::int32_t mbHeight = 0;
  const std::int32_t progressiveSequence = 1;
  const std::int32_t progressiveFrame = 1;
  const std::int32_t matrixCode = kMatrixCode;
  const std::int32_t fastPath = 1;
  const std::int32_t floatPath = 0;
  MemoryBlock u444;
  MemoryBlock v444;
  MemoryBlock u422;
  MemoryBlock v422;
  std::uint8_t* clipTable = nullptr;
  MemoryBlock clipBlock;
  YuvPlanes planes;

 private:
  void SetError(const char* message);
  bool HasAllPlanes() const;

  // LoadFrame in two halves: the checks, the fields and the block, then the pixels.
  // With `cleared` false a new block is not zero-filled (its bytes are never read unless
  // ImportRows fills them); `allocated` tells whether a new block was made.
  bool BeginImport(const BITMAPINFOHEADER* frame, bool cleared, bool* allocated);
  void ImportRows(const BITMAPINFOHEADER* frame);
  bool CreateImageBlock(bool cleared, bool* allocated);
  // CreateTarget; with `cleared` false for a target that the scaler fills completely.
  bool CreateTargetBlock(std::int32_t width, std::int32_t height, std::uint32_t bitCount,
                         bool cleared);
  // ConvertFrame's import and scaling in one pass, with no full-size working image.
  // CanScaleFromFrame reads only the header and changes nothing.
  bool CanScaleFromFrame(const BITMAPINFOHEADER* frame, std::int32_t w, std::int32_t h);
  bool ScaleFromFrame(const BITMAPINFOHEADER* frame, std::int32_t w, std::int32_t h,
                      bool blockAllocated, ScaledRowSink* sink);
  // Resize from any row source; `sink`, when given, hears of every finished target row.
  bool ScaleFrom(ScalerRowSource& source, std::int32_t newWidth, std::int32_t newHeight,
                 ScaledRowSink* sink);
  // Plans and buffers of the fast paths, made on first use; null without memory.
  simd::ScaleWorkspace* Workspace();
  // The scratch planes ConvertToYuv needs, each missing one allocated in turn.
  bool AllocateScratchPlanes();
  // ConvertToYuv row by row, as the scaler finishes each target row.
  class ColourRows;

  std::unique_ptr<simd::ScaleWorkspace> workspace_;
};

}  // namespace pelmora
