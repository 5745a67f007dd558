/*
 * Cuts or pads a packed DIB to the output's aspect ratio without scaling its pixels. Fit hands
 * back pictures it doesn't handle, takes size and offset from FitPictureGeometry, and builds a new
 * DIB from the old header and colour table and the rows copied one by one. The block it builds in
 * is kept between calls and reused while the byte count stays the same, so a later call overwrites
 * the picture an earlier one returned.
 */
#include "pipeline/picture_fit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pelmora {

namespace {

// Clears the lowest bit: 405 gives 404, and 404 stays.
std::int32_t EvenDown(std::int64_t value) {
  return static_cast<std::int32_t>(value & ~std::int64_t{1});
}
std::int32_t EvenUp(std::int64_t value) {
  return static_cast<std::int32_t>((value + 1) & ~std::int64_t{1});
}

// The colour-table index nearest black, for the borders of a palette picture.
std::uint8_t DarkestEntry(const RGBQUAD* table, std::uint32_t entries) {
  std::uint32_t best = 0;
  int bestSum = 1 << 30;
  for (std::uint32_t i = 0; i < entries && i < 256; ++i) {
    const int sum = table[i].rgbRed + table[i].rgbGreen + table[i].rgbBlue;
    // Strictly less, so the first of equally dark entries wins; an empty table leaves index 0.
    if (sum < bestSum) {
      bestSum = sum;
      best = i;
    }
  }
  return static_cast<std::uint8_t>(best);
}

}  // namespace

FitGeometry FitPictureGeometry(FitMode mode, std::int32_t width, std::int32_t height,
                               std::int32_t outputWidth, std::int32_t outputHeight) {
  FitGeometry fit{width, height, 0, 0};
  const std::int64_t w = width;
  const std::int64_t h = height;
  // Compares the aspect ratios by cross-multiplying in 64 bits, which avoids rounding. For 1920 x
  // 1080 into 640 x 480, 921600 > 691200, so the picture is wider.
  const bool wider = w * outputHeight > h * outputWidth;
  if (mode == FitMode::kCrop) {
    // Only the side that is too long is cut: that picture keeps height 1080 and gets width 1080 *
    // 640 / 480 = 1440, with x = 240.
    fit.width = wider ? EvenDown(h * outputWidth / outputHeight) : EvenDown(w);
    fit.height = wider ? EvenDown(h) : EvenDown(w * outputHeight / outputWidth);
    // A very narrow or flat output can round a side down to 0; 2 is the smallest even size.
    fit.width = std::max(fit.width, 2);
    fit.height = std::max(fit.height, 2);
    fit.x = EvenDown((w - fit.width) / 2);
    fit.y = EvenDown((h - fit.height) / 2);
  } else if (mode == FitMode::kPad) {
    // Round the padded size up, so that the whole picture fits.
    fit.width = wider ? EvenUp(w) : EvenUp((h * outputWidth + outputHeight - 1) / outputHeight);
    // Padded instead, the same picture keeps width 1920 and gets height 1440, with y = 180.
    fit.height = wider ? EvenUp((w * outputHeight + outputWidth - 1) / outputWidth) : EvenUp(h);
    fit.x = EvenDown((fit.width - w) / 2);
    fit.y = EvenDown((fit.height - h) / 2);
  }
  return fit;
}

const BITMAPINFOHEADER* PictureFitter::Fit(const BITMAPINFOHEADER* picture, FitMode mode,
                                           std::int32_t outputWidth, std::int32_t outputHeight) {
  if (mode == FitMode::kStretch || picture == nullptr || outputWidth <= 0 || outputHeight <= 0) {
    return picture;
  }
  const int bits = picture->biBitCount;
  const std::int32_t width = picture->biWidth;
  const std::int32_t height = std::abs(picture->biHeight);
  const bool fittable = picture->biCompression == BI_RGB && width >= 2 && height >= 2 &&
                        (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  if (!fittable) return picture;
  const FitGeometry fit = FitPictureGeometry(mode, width, height, outputWidth, outputHeight);

  const std::uint32_t colours =
      bits == 8 ? (picture->biClrUsed != 0 ? picture->biClrUsed : 256) : 0;
  const std::int64_t sourceRowBytes = DibRowBytes(width, bits);
  const std::int64_t rowBytes = DibRowBytes(fit.width, bits);
  const std::int64_t imageBytes = rowBytes * fit.height;
  const std::size_t bytes = static_cast<std::size_t>(picture->biSize + 4 * colours + imageBytes);
  if (bytes != blockBytes_) {
    block_.reset(new (std::nothrow) std::uint8_t[bytes]);
    // A failed allocation records size 0, so the next call tries again instead of using a null
    // block.
    blockBytes_ = block_ ? bytes : 0;
    if (!block_) return nullptr;
  }
  // Header and colour table as they are, then the new geometry.
  std::memcpy(block_.get(), picture, picture->biSize + 4 * colours);
  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(block_.get());
  header->biWidth = fit.width;
  // A positive height means rows stored bottom-up, whichever way the source was stored; the loop
  // below writes them in that order.
  header->biHeight = fit.height;
  header->biSizeImage = static_cast<std::uint32_t>(imageBytes);
  const auto* table = reinterpret_cast<const RGBQUAD*>(
      reinterpret_cast<const std::uint8_t*>(picture) + picture->biSize);
  // In the deeper formats zero bytes are black, but in a palette picture 0 is just an index.
  const std::uint8_t border = bits == 8 ? DarkestEntry(table, colours) : 0;

  const std::uint8_t* sourceRows =
      reinterpret_cast<const std::uint8_t*>(picture) + picture->biSize + 4 * colours;
  std::uint8_t* rows = block_.get() + picture->biSize + 4 * colours;
  const int pixelBytes = bits / 8;
  // Row `top` counted from the top of a picture stored bottom-up (or top-down).
  const auto sourceRow = [&](std::int32_t top) {
    // Bottom-up with height 1080, top 0 is stored row 1079.
    const std::int32_t stored = picture->biHeight > 0 ? height - 1 - top : top;
    return sourceRows + stored * sourceRowBytes;
  };
  for (std::int32_t top = 0; top < fit.height; ++top) {
    std::uint8_t* row = rows + (fit.height - 1 - top) * rowBytes;
    if (mode == FitMode::kCrop) {
      std::memcpy(row, sourceRow(top + fit.y) + fit.x * pixelBytes,
                  static_cast<std::size_t>(fit.width) * pixelBytes);
      // The block isn't zeroed when allocated and may hold an earlier picture, so the row padding
      // is cleared here.
      std::memset(row + fit.width * pixelBytes, 0, rowBytes - fit.width * pixelBytes);
      continue;
    }
    std::memset(row, border, rowBytes);
    const std::int32_t pictureRow = top - fit.y;
    // Rows above and below the picture keep only the border: 0 to 179 and 1260 to 1439 in the
    // padded example.
    if (pictureRow >= 0 && pictureRow < height) {
      std::memcpy(row + fit.x * pixelBytes, sourceRow(pictureRow),
                  static_cast<std::size_t>(width) * pixelBytes);
    }
  }
  // Row padding holds zeros, as in a composed picture.
  if (mode == FitMode::kPad && border != 0) {
    // The border fill also covered the row padding. A nonzero border occurs only at 8 bits, so
    // fit.width is the pixel byte count too.
    for (std::int32_t stored = 0; stored < fit.height; ++stored) {
      std::memset(rows + stored * rowBytes + fit.width, 0, rowBytes - fit.width);
    }
  }
  return header;
}

}  // namespace pelmora
