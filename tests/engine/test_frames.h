// Builders of PackedDib frames and pictures for the engine tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/frame_converter.h"
#include "engine/packed_dib.h"

namespace pelmora::testing {

struct Bgrx {
  std::uint8_t b, g, r, x;
  bool operator==(const Bgrx&) const = default;
};

// A PackedDib of width x height at bitCount bits (8 with a colour table of
// `tableEntries` entries, biClrUsed set to it or to 0 for a full table). `storedRow(row,
// bytes)` fills each stored row's pixel bytes, stored row 0 first.
inline std::vector<std::uint8_t> MakeFrame(
    std::int32_t width, std::int32_t height, std::uint16_t bitCount, bool topDown,
    const std::function<void(std::int32_t storedRow, std::uint8_t* bytes)>& storedRow,
    const std::vector<RGBQUAD>& table = {}, std::uint32_t clrUsed = 0) {
  const std::size_t pitch = static_cast<std::size_t>(DibRowBytes(width, bitCount));
  const std::size_t tableBytes = 4 * table.size();
  std::vector<std::uint8_t> frame(sizeof(BITMAPINFOHEADER) + tableBytes + pitch * height);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = width;
  header.biHeight = topDown ? -height : height;
  header.biPlanes = 1;
  header.biBitCount = bitCount;
  header.biSizeImage = static_cast<std::uint32_t>(pitch * height);
  header.biClrUsed = clrUsed;
  std::memcpy(frame.data(), &header, sizeof header);
  if (tableBytes) std::memcpy(frame.data() + sizeof header, table.data(), tableBytes);
  std::uint8_t* rows = frame.data() + sizeof header + tableBytes;
  for (std::int32_t row = 0; row < height; ++row) storedRow(row, rows + pitch * row);
  return frame;
}

// A 32-bit bottom-up frame whose picture pixel at (x, picture row y from the top) is
// pixel(x, y).
inline std::vector<std::uint8_t> MakePicture(std::int32_t width, std::int32_t height,
                                             const std::function<Bgrx(int x, int y)>& pixel) {
  return MakeFrame(width, height, 32, false, [&](std::int32_t stored, std::uint8_t* bytes) {
    for (int x = 0; x < width; ++x) {
      const Bgrx p = pixel(x, height - 1 - stored);
      std::memcpy(bytes + 4 * x, &p, 4);
    }
  });
}

inline const BITMAPINFOHEADER* Header(const std::vector<std::uint8_t>& frame) {
  return reinterpret_cast<const BITMAPINFOHEADER*>(frame.data());
}

// Working-image pixel at column x of stored row d (row 0 is the bottom row).
inline Bgrx WorkingPixel(const FrameConverter& converter, int x, int d) {
  Bgrx p;
  std::memcpy(&p, converter.imagePixels + static_cast<std::ptrdiff_t>(converter.stride) * d + 4 * x,
              4);
  return p;
}

// Every stored byte of the working image, bottom row first.
inline std::vector<std::uint8_t> WorkingImage(const FrameConverter& converter) {
  return {converter.imagePixels,
          converter.imagePixels + static_cast<std::size_t>(converter.stride) * converter.height};
}

}  // namespace pelmora::testing
