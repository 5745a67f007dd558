/*
 * Turns an uncompressed packed DIB by visiting every output pixel and copying it from the source
 * pixel that lands there. Header and colour table are copied first, then the header is patched
 * with the new size, so the result is again one block. That block stays with the rotator and is
 * overwritten by a later turn.
 */
#include "pipeline/picture_rotation.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace pelmora {

const BITMAPINFOHEADER* PictureRotator::Rotate(const BITMAPINFOHEADER* picture, int degrees) {
  if (picture == nullptr || (degrees != 90 && degrees != 180 && degrees != 270)) return picture;
  const int bits = picture->biBitCount;
  const std::int32_t width = picture->biWidth;
  const std::int32_t height = std::abs(picture->biHeight);
  const bool turnable = picture->biCompression == BI_RGB && width >= 1 && height >= 1 &&
                        (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  if (!turnable) return picture;
  const bool quarter = degrees != 180;
  const std::int32_t outWidth = quarter ? height : width;
  const std::int32_t outHeight = quarter ? width : height;
  // An 8-bit DIB with biClrUsed 0 has a full table of 256 entries; the other depths count none, so
  // their rows start right after the header.
  const std::uint32_t colours =
      bits == 8 ? (picture->biClrUsed != 0 ? picture->biClrUsed : 256) : 0;
  const std::int64_t sourceRowBytes = DibRowBytes(width, bits);
  const std::int64_t rowBytes = DibRowBytes(outWidth, bits);
  const std::size_t prefix = picture->biSize + 4 * colours;
  const std::size_t bytes = prefix + static_cast<std::size_t>(rowBytes * outHeight);
  if (bytes != blockBytes_) {
    block_.reset(new (std::nothrow) std::uint8_t[bytes]);
    // A size of 0 after a failed allocation makes the next call try again.
    blockBytes_ = block_ ? bytes : 0;
    if (!block_) return nullptr;
  }
  std::memcpy(block_.get(), picture, prefix);
  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(block_.get());
  header->biWidth = outWidth;
  // A positive height marks the rows as bottom-up, even when the source was top-down.
  header->biHeight = outHeight;
  header->biSizeImage = static_cast<std::uint32_t>(rowBytes * outHeight);

  const std::uint8_t* sourceRows = reinterpret_cast<const std::uint8_t*>(picture) + prefix;
  std::uint8_t* rows = block_.get() + prefix;
  const int pixelBytes = bits / 8;
  // Pixel (x, y), y counted from the top, of the picture as stored bottom-up or top-down.
  const auto sourcePixel = [&](std::int32_t x, std::int32_t y) {
    const std::int32_t stored = picture->biHeight > 0 ? height - 1 - y : y;
    return sourceRows + stored * sourceRowBytes + x * pixelBytes;
  };
  for (std::int32_t y = 0; y < outHeight; ++y) {
    std::uint8_t* row = rows + (outHeight - 1 - y) * rowBytes;
    for (std::int32_t x = 0; x < outWidth; ++x) {
      // Where output pixel (x, y) comes from, for a clockwise turn.
      const std::int32_t fromX = degrees == 90 ? y : degrees == 180 ? width - 1 - x : width - 1 - y;
      // At 90 degrees a 3x2 picture becomes 2x3, and output (0, 0) reads source (0, 1), the
      // bottom-left pixel.
      const std::int32_t fromY = degrees == 90    ? height - 1 - x
                                 : degrees == 180 ? height - 1 - y
                                                  : x;
      std::memcpy(row + x * pixelBytes, sourcePixel(fromX, fromY), pixelBytes);
    }
    // The new block is uninitialised, so row padding has to be cleared.
    std::memset(row + outWidth * pixelBytes, 0, rowBytes - outWidth * pixelBytes);
  }
  return header;
}

}  // namespace pelmora
