// Fuzz target: LoadFrame and ConvertFrame on arbitrary frame headers, each followed
// by a block holding every byte that its header says the import reads. As from the
// decoder, an 8-bit frame's pixels index its colour table only: with a short table the
// pixel bytes are taken modulo its size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/frame_converter.h"
#include "engine/packed_dib.h"

namespace {

constexpr std::int64_t kMaxFrameBytes = 1 << 20;

// Bytes the import reads behind the header's start, or -1 for a header it refuses or a
// block too large to fuzz quickly.
std::int64_t BytesRead(const pelmora::BITMAPINFOHEADER& header) {
  const std::int64_t width = header.biWidth;
  const std::int64_t height =
      header.biHeight < 0 ? -static_cast<std::int64_t>(header.biHeight) : header.biHeight;
  if (width < 1 || height < 1 || width > pelmora::kMaxImageDimension ||
      height > pelmora::kMaxImageDimension) {
    return sizeof header;
  }
  std::int64_t bytes = std::max<std::int64_t>(header.biSize, sizeof header);
  const int depth = header.biBitCount;
  if (depth == 8)
    bytes += 4 * static_cast<std::int64_t>(header.biClrUsed == 0 ? 256 : header.biClrUsed);
  if (depth == 8 || depth == 16 || depth == 24 || depth == 32)
    bytes += pelmora::DibRowBytes(width, depth) * height;
  // The working image and the scaling target are 4 bytes a pixel as well; scaling goes
  // through an image of the output width and the frame's height, or the reverse, and the
  // output sizes reach 400 x 300.
  const std::int64_t largest =
      std::max<std::int64_t>(width, 400) * std::max<std::int64_t>(height, 300);
  if (4 * largest > kMaxFrameBytes || bytes > kMaxFrameBytes) return -1;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelmora::BITMAPINFOHEADER header{};
  if (size < sizeof header + 4) return 0;
  std::memcpy(&header, data, sizeof header);
  // An offset into the block, kept within reach; a short one overlaps the header.
  header.biSize = header.biSize % 4096;
  const std::uint32_t entries = header.biClrUsed == 0 ? 256 : header.biClrUsed;
  const bool shortTable = header.biBitCount == 8 && entries < 256;
  // Pixel rows that overlap the header would hold indexes beyond a short table.
  if (shortTable) header.biSize = std::max<std::uint32_t>(header.biSize, sizeof header);
  std::uint16_t outWidth, outHeight;
  std::memcpy(&outWidth, data + sizeof header, 2);
  std::memcpy(&outHeight, data + sizeof header + 2, 2);
  const std::int64_t bytes = BytesRead(header);
  if (bytes < 0) return 0;

  std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
  const std::uint8_t* rest = data + sizeof header + 4;
  const std::size_t restSize = size - sizeof header - 4;
  for (std::size_t i = sizeof header; i < frame.size(); ++i)
    frame[i] = restSize ? rest[i % restSize] : static_cast<std::uint8_t>(i);
  std::memcpy(frame.data(), &header, sizeof header);
  if (shortTable) {
    for (std::size_t i = header.biSize + 4 * std::size_t{entries}; i < frame.size(); ++i)
      frame[i] = static_cast<std::uint8_t>(frame[i] % entries);
  }

  const auto* packed = reinterpret_cast<const pelmora::BITMAPINFOHEADER*>(frame.data());
  pelmora::FrameConverter converter;
  converter.LoadFrame(packed);
  // Output sizes around the two real ones and small odd ones; both imports in a row
  // exercise block reuse.
  const int w = outWidth % 3 == 0 ? 176 : outWidth % 3 == 1 ? 352 : 1 + outWidth % 400;
  const int h = outHeight % 3 == 0 ? 144 : outHeight % 3 == 1 ? 288 : 1 + outHeight % 300;
  if (converter.ConvertFrame(packed, w, h)) {
    volatile std::uint8_t sink =
        converter.planes[0][0] ^ converter.planes[2][converter.chromaWidth - 1];
    (void)sink;
  }
  converter.ConvertFrame(packed, 176, 144);
  return 0;
}
