#include "media/dib_composer.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace pelmora {

namespace {

constexpr std::uint32_t kHeaderBytes = sizeof(BITMAPINFOHEADER);
constexpr int kPaletteEntries = 256;
// The alignment of the rows of a block, which is FFmpeg's largest for its pictures.
constexpr std::size_t kRowAlignment = 64;
// Rows past a picture's last that an FFmpeg picture buffer holds at most.
constexpr std::int64_t kScalerRowsPast = 32;
// The same-size conversion to BGR takes swscale's table-driven path: accurate rounding
// and full chroma interpolation would cost some 30 times as much for a step of at most one
// level, which the 4:2:0 output's own chroma filtering makes invisible.
constexpr int kScalerFlags = SWS_BILINEAR;

// The depth a format is delivered at without conversion, or 0.
int DirectBitCount(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_PAL8:
      return 8;
    case AV_PIX_FMT_RGB555LE:
      return 16;
    case AV_PIX_FMT_BGR24:
      return 24;
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGRA:
      return 32;
    default:
      return 0;
  }
}

// The JPEG ("J") formats are the plain ones at full range.
AVPixelFormat WithoutJpegRange(AVPixelFormat format, bool* fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      *fullRange = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      *fullRange = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      *fullRange = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      *fullRange = true;
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      *fullRange = true;
      return AV_PIX_FMT_YUV411P;
    default:
      return format;
  }
}

// The swscale matrix for a picture's colourspace; untagged pictures take BT.601, the
// matrix of standard-definition video that AVI files almost always carry.
int ScalerColourspace(AVColorSpace colourspace) {
  switch (colourspace) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      return SWS_CS_ITU601;
  }
}

// Copies `height` rows of `pixelBytes` bytes, the picture's top row last, and clears the
// padding of each stored row.
void CopyRowsBottomUp(const std::uint8_t* top, std::ptrdiff_t sourceStride, std::int64_t pixelBytes,
                      std::int64_t rowBytes, int height, std::uint8_t* rows) {
  for (int stored = 0; stored < height; ++stored) {
    std::uint8_t* destination = rows + stored * rowBytes;
    std::memcpy(destination, top + (height - 1 - stored) * sourceStride, pixelBytes);
    std::memset(destination + pixelBytes, 0, rowBytes - pixelBytes);
  }
}

// Turns `height` rows written top row first into rows stored bottom row first, in place,
// and clears the padding of each stored row.
void TurnRowsBottomUp(std::uint8_t* rows, std::int64_t pixelBytes, std::int64_t rowBytes,
                      int height) {
  std::vector<std::uint8_t> held(static_cast<std::size_t>(pixelBytes));
  for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    std::uint8_t* upper = rows + top * rowBytes;
    std::uint8_t* lower = rows + bottom * rowBytes;
    std::memcpy(held.data(), upper, held.size());
    std::memcpy(upper, lower, held.size());
    std::memcpy(lower, held.data(), held.size());
  }
  if (rowBytes == pixelBytes) return;
  for (int row = 0; row < height; ++row) {
    std::memset(rows + row * rowBytes + pixelBytes, 0, rowBytes - pixelBytes);
  }
}

}  // namespace

std::uint8_t* DibComposer::ReserveBlock(std::size_t bytes, std::size_t rowsAt,
                                        std::size_t padding) {
  const std::size_t wanted = bytes + padding + kRowAlignment;
  if (wanted != blockBytes_) {
    block_.reset(new (std::nothrow) std::uint8_t[wanted]);
    blockBytes_ = block_ ? wanted : 0;
    outOfMemory_ = !block_;
    if (!block_) return nullptr;
  }
  const auto rows = reinterpret_cast<std::uintptr_t>(block_.get()) + rowsAt;
  return block_.get() + (kRowAlignment - rows % kRowAlignment) % kRowAlignment;
}

bool DibComposer::PrepareScaler(const AVFrame* frame) {
  bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
  const AVPixelFormat source =
      WithoutJpegRange(static_cast<AVPixelFormat>(frame->format), &fullRange);
  const int colourspace = ScalerColourspace(frame->colorspace);
  const bool rebuild = !scaler_ || scalerWidth_ != frame->width || scalerHeight_ != frame->height ||
                       scalerFormat_ != source;
  if (rebuild) {
    scaler_.reset(sws_getContext(frame->width, frame->height, source, frame->width, frame->height,
                                 AV_PIX_FMT_BGR24, kScalerFlags, nullptr, nullptr, nullptr));
    if (!scaler_) return false;
    scalerWidth_ = frame->width;
    scalerHeight_ = frame->height;
    scalerFormat_ = source;
    scalerColourspace_ = -1;
    scalerFullRange_ = -1;
  }
  if (scalerColourspace_ != colourspace || scalerFullRange_ != static_cast<int>(fullRange)) {
    // Source matrix and range as the picture says; the output is full-range RGB. For RGB
    // sources swscale ignores the matrix.
    sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(colourspace), fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    scalerColourspace_ = colourspace;
    scalerFullRange_ = fullRange ? 1 : 0;
  }
  return true;
}

bool DibComposer::ConvertToBgr(const AVFrame* frame, std::uint8_t* rows, std::int64_t rowBytes,
                               bool topDown, bool* wroteTopDown) {
  *wroteTopDown = false;
  if (!PrepareScaler(frame)) return false;
  // swscale's vector code writes whole vectors past the last pixel of a row and past the
  // last row: the BGR picture gets FFmpeg's own padded buffer.
  if (!scratch_ || scratch_->width != frame->width || scratch_->height != frame->height) {
    scratch_.reset(av_frame_alloc());
    outOfMemory_ = !scratch_;
    if (!scratch_) return false;
    scratch_->format = AV_PIX_FMT_BGR24;
    scratch_->width = frame->width;
    scratch_->height = frame->height;
    if (av_frame_get_buffer(scratch_.get(), 0) < 0) {
      outOfMemory_ = true;
      scratch_.reset();
      return false;
    }
  }
  // Rows with the stride and alignment of that buffer (its memory then never touched) are
  // written the same way: swscale writes them itself, into the room after the block, and
  // where they are stored bottom row first they are turned over in place.
  if (scratch_->linesize[0] == rowBytes) {
    std::uint8_t* planes[4] = {rows, nullptr, nullptr, nullptr};
    const int strides[4] = {scratch_->linesize[0], 0, 0, 0};
    if (sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, planes, strides) !=
        frame->height) {
      return false;
    }
    if (topDown) {
      *wroteTopDown = true;
    } else {
      TurnRowsBottomUp(rows, 3 * std::int64_t{frame->width}, rowBytes, frame->height);
    }
    return true;
  }
  const int converted = sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height,
                                  scratch_->data, scratch_->linesize);
  if (converted != frame->height) return false;
  CopyRowsBottomUp(scratch_->data[0], scratch_->linesize[0], 3 * std::int64_t{frame->width},
                   rowBytes, frame->height, rows);
  return true;
}

bool DibComposer::CanCompose(const AVFrame* frame) {
  if (frame->width <= 0 || frame->height <= 0) return false;
  return DirectBitCount(static_cast<AVPixelFormat>(frame->format)) != 0 || PrepareScaler(frame);
}

const BITMAPINFOHEADER* DibComposer::Compose(const AVFrame* frame) {
  outOfMemory_ = false;
  const int width = frame->width;
  const int height = frame->height;
  if (width <= 0 || height <= 0) return nullptr;
  const int direct = DirectBitCount(static_cast<AVPixelFormat>(frame->format));
  const int bitCount = direct != 0 ? direct : 24;
  const int colours = bitCount == 8 ? kPaletteEntries : 0;
  const std::int64_t rowBytes = DibRowBytes(width, bitCount);
  const std::int64_t imageBytes = rowBytes * height;
  const std::int64_t rowsAt = kHeaderBytes + 4 * colours;
  const std::int64_t blockBytes = rowsAt + imageBytes;
  const bool topDown = direct == 0 && order_ == ConvertedRows::kTopDownWherePossible;
  // What swscale may write past the last row: the rows of a picture 32 rows taller, and
  // a vector.
  const std::int64_t padding = direct == 0 ? rowBytes * kScalerRowsPast + kRowAlignment : 0;
  std::uint8_t* block = blockBytes > INT32_MAX ? nullptr
                                               : ReserveBlock(static_cast<std::size_t>(blockBytes),
                                                              static_cast<std::size_t>(rowsAt),
                                                              static_cast<std::size_t>(padding));
  if (block == nullptr) return nullptr;

  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(block);
  *header = {};
  header->biSize = kHeaderBytes;
  header->biWidth = width;
  header->biHeight = height;
  header->biPlanes = 1;
  header->biBitCount = static_cast<std::uint16_t>(bitCount);
  header->biCompression = BI_RGB;
  header->biSizeImage = static_cast<std::uint32_t>(imageBytes);
  header->biClrUsed = static_cast<std::uint32_t>(colours);

  auto* table = reinterpret_cast<RGBQUAD*>(block + kHeaderBytes);
  if (colours != 0) {
    // FFmpeg's palette: 256 native 32-bit values 0xAARRGGBB.
    const auto* palette = reinterpret_cast<const std::uint32_t*>(frame->data[1]);
    for (int i = 0; i < colours; ++i) {
      const std::uint32_t entry = palette != nullptr ? palette[i] : 0;
      table[i] = {static_cast<std::uint8_t>(entry), static_cast<std::uint8_t>(entry >> 8),
                  static_cast<std::uint8_t>(entry >> 16), 0};
    }
  }
  std::uint8_t* rows = block + rowsAt;
  if (direct != 0) {
    CopyRowsBottomUp(frame->data[0], frame->linesize[0],
                     static_cast<std::int64_t>(width) * bitCount / 8, rowBytes, height, rows);
    return header;
  }
  bool wroteTopDown = false;
  if (!ConvertToBgr(frame, rows, rowBytes, topDown, &wroteTopDown)) return nullptr;
  if (wroteTopDown) header->biHeight = -height;
  return header;
}

}  // namespace pelmora
