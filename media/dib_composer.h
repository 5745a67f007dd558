// Turns decoded pictures into PackedDibs: header, colour table and rows in one block,
// rows padded to 4 bytes and stored bottom row first (positive biHeight).
//
// The decoder's own depth is kept where the frame import takes it:
//   PAL8          -> 8 bits, the full 256-entry colour table
//   RGB555        -> 16 bits, 5-5-5
//   BGR24         -> 24 bits
//   BGR0, BGRA    -> 32 bits
// Every other format (YUV, grey, other RGB layouts) becomes 24-bit BGR through swscale,
// with the picture's own matrix and range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/packed_dib.h"
#include "media/ffmpeg_handles.h"

namespace pelmora {

// The stored order of the rows of a picture converted to BGR: bottom row first, or, where
// the DIB is only converted (a run's workers), top row first where that lets swscale write
// the DIB's rows itself, saving a copy of the picture.
enum class ConvertedRows : std::uint8_t { kBottomUp, kTopDownWherePossible };

class DibComposer {
 public:
  explicit DibComposer(ConvertedRows order = ConvertedRows::kBottomUp) : order_(order) {}
  // The picture as a PackedDib owned by the composer, valid until the next Compose or
  // the composer's end; null when it cannot be composed (no memory, no conversion).
  const BITMAPINFOHEADER* Compose(const AVFrame* frame);
  // Whether Compose converts the picture, memory allowing: it has a size, and a DIB
  // holds its format as decoded or swscale converts it to BGR.
  bool CanCompose(const AVFrame* frame);
  // Whether the last Compose that gave null failed for want of memory.
  bool outOfMemory() const { return outOfMemory_; }

 private:
  // Room for a block of `bytes` whose rows start `rowsAt` bytes in, at an address aligned
  // as FFmpeg aligns its pictures, with `padding` bytes after it; the block's start.
  std::uint8_t* ReserveBlock(std::size_t bytes, std::size_t rowsAt, std::size_t padding);
  // The picture in BGR into `rows` (stored bottom row first), written by swscale itself
  // where it can write them as it writes its own buffer, and then, with `topDown`, left
  // top row first (`*wroteTopDown`); false where the conversion fails.
  bool ConvertToBgr(const AVFrame* frame, std::uint8_t* rows, std::int64_t rowBytes, bool topDown,
                    bool* wroteTopDown);
  bool PrepareScaler(const AVFrame* frame);

  const ConvertedRows order_;
  bool outOfMemory_ = false;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t blockBytes_ = 0;
  std::size_t blockOffset_ = 0;

  // swscale state, rebuilt when the picture's geometry, format, matrix or range change.
  ScalerPtr scaler_;
  int scalerWidth_ = 0;
  int scalerHeight_ = 0;
  int scalerFormat_ = -1;
  int scalerColourspace_ = -1;
  int scalerFullRange_ = -1;
  FramePtr scratch_;  // the picture in BGR where swscale can't write the rows themselves
};

}  // namespace pelmora
