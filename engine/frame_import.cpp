// Import of a decoded frame (8, 16, 24 or 32 bits per pixel, either row order) into
// the 32-bit bottom-up working image.
#include <climits>
#include <cstring>

#include "engine/frame_converter.h"

namespace pelmora {

namespace {

constexpr std::int32_t kHeaderBytes = sizeof(BITMAPINFOHEADER);
constexpr const char* kNoMemory = "Insufficient memory to load image";

// Block size of a 32-bit image with no colour table, or -1 when it does not fit in
// the signed 32-bit size field.
std::int64_t ImageBlockBytes(std::int64_t width, std::int64_t height) {
  const std::int64_t bytes = kHeaderBytes + 4 * width * height;
  return bytes > INT32_MAX ? -1 : bytes;
}

BITMAPINFOHEADER WorkingImageHeader(std::int32_t width, std::int32_t height) {
  BITMAPINFOHEADER header{};
  header.biSize = kHeaderBytes;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<std::uint32_t>(DibRowBytes(width, 32) * height);
  return header;
}

// Row converters: `width` source pixels into 4-byte destination pixels. Only the
// 32-bit copy writes the fourth byte.
void ImportPaletteRow(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width,
                      const RGBQUAD* table) {
  for (std::int32_t x = 0; x < width; ++x) {
    const RGBQUAD& entry = table[source[x]];
    destination[4 * x + 0] = entry.rgbBlue;
    destination[4 * x + 1] = entry.rgbGreen;
    destination[4 * x + 2] = entry.rgbRed;
  }
}

void ImportRgb555Row(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) {
    const unsigned v = source[2 * x] | source[2 * x + 1] << 8;
    destination[4 * x + 0] = static_cast<std::uint8_t>((v & 0x1F) << 3);
    destination[4 * x + 1] = static_cast<std::uint8_t>(((v >> 5) & 0x1F) << 3);
    destination[4 * x + 2] = static_cast<std::uint8_t>(((v >> 10) & 0x1F) << 3);
  }
}

void ImportBgrRow(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) {
    destination[4 * x + 0] = source[3 * x + 0];
    destination[4 * x + 1] = source[3 * x + 1];
    destination[4 * x + 2] = source[3 * x + 2];
  }
}

}  // namespace

bool FrameConverter::LoadFrame(const BITMAPINFOHEADER* frame) {
  // A header whose size is empty, negative or too large to address is refused before
  // anything is touched: the working image stays as it was.
  const std::int32_t frameWidth = frame->biWidth;
  const std::int32_t frameHeight = frame->biHeight;
  if (frameWidth < 1 || frameHeight == 0 || frameHeight == INT32_MIN ||
      frameWidth > kMaxImageDimension || frameHeight > kMaxImageDimension ||
      -frameHeight > kMaxImageDimension ||
      ImageBlockBytes(frameWidth, frameHeight < 0 ? -frameHeight : frameHeight) < 0) {
    SetError(kNoMemory);
    return false;
  }

  width = frameWidth;
  const bool topDown = frameHeight < 0;
  height = topDown ? -frameHeight : frameHeight;
  bitCount = 32;
  frameBitCount = frame->biBitCount;

  if (!CreateImage()) {
    SetError(kNoMemory);
    return false;
  }

  const auto* frameBytes = reinterpret_cast<const std::uint8_t*>(frame);
  const std::uint8_t* data = frameBytes + frame->biSize;
  const std::int64_t sourcePitch = DibRowBytes(width, frameBitCount);
  auto sourceRow = [&](const std::uint8_t* rows, std::int32_t d) {
    const std::int32_t stored = topDown ? height - 1 - d : d;
    return rows + sourcePitch * stored;
  };
  auto destinationRow = [&](std::int32_t d) {
    return imagePixels + static_cast<std::ptrdiff_t>(stride) * d;
  };

  switch (frameBitCount) {
    case 8: {
      const auto* table = reinterpret_cast<const RGBQUAD*>(data);
      const std::uint32_t entries = frame->biClrUsed == 0 ? 256 : frame->biClrUsed;
      const std::uint8_t* rows = data + 4 * static_cast<std::size_t>(entries);
      for (std::int32_t d = 0; d < height; ++d)
        ImportPaletteRow(sourceRow(rows, d), destinationRow(d), width, table);
      break;
    }
    case 16:
      for (std::int32_t d = 0; d < height; ++d)
        ImportRgb555Row(sourceRow(data, d), destinationRow(d), width);
      break;
    case 24:
      for (std::int32_t d = 0; d < height; ++d)
        ImportBgrRow(sourceRow(data, d), destinationRow(d), width);
      break;
    case 32:
      if (!topDown) {
        std::memcpy(imagePixels, data, 4 * static_cast<std::size_t>(width) * height);
      } else {
        for (std::int32_t d = 0; d < height; ++d)
          std::memcpy(destinationRow(d), sourceRow(data, d), 4 * static_cast<std::size_t>(width));
      }
      break;
    default:
      // Other depths are not converted: the block keeps what it held.
      break;
  }
  return true;
}

bool FrameConverter::CreateImage() {
  if (imageHeader != nullptr && imageHeader->biBitCount == bitCount &&
      imageHeader->biWidth == width && imageHeader->biHeight == height) {
    return true;
  }

  imageMemory.Release();
  imageHeader = nullptr;
  imagePixels = nullptr;
  colourTable = nullptr;

  colourCount = 0;
  const BITMAPINFOHEADER header = WorkingImageHeader(width, height);
  imageBytes = static_cast<std::int32_t>(kHeaderBytes + 4 * colourCount + header.biSizeImage);

  imageMemory = MemoryBlock::Allocate(static_cast<std::size_t>(imageBytes));
  if (!imageMemory) {
    SetError(kNoMemory);
    return false;
  }
  imageHeader = reinterpret_cast<BITMAPINFOHEADER*>(imageMemory.data());
  *imageHeader = header;
  rowBytes = 4 * width;
  stride = (rowBytes + 3) / 4 * 4;
  imagePixels = imageMemory.data() + kHeaderBytes + 4 * colourCount;
  colourTable = colourCount != 0 ? reinterpret_cast<RGBQUAD*>(imageMemory.data() + kHeaderBytes)
                                 : nullptr;
  return true;
}

}  // namespace pelmora
