// Separable integer scaling of the 32-bit working image: equal sizes are copied,
// enlargements interpolate linearly, reductions average over areas. Every division
// truncates toward zero, exactly as the arithmetic below is written.
#include <climits>
#include <cstring>
#include <utility>

#include "engine/frame_converter.h"

namespace pelmora {

namespace {

constexpr std::int32_t kHeaderBytes = sizeof(BITMAPINFOHEADER);
constexpr int kComponents = 3;  // blue, green, red; the fourth byte is never computed

}  // namespace

void FrameConverter::ResampleRow(const std::uint8_t* source, std::uint8_t* destination,
                                 std::int32_t sourceWidth, std::int32_t destinationWidth) {
  const std::int32_t sW = sourceWidth;
  const std::int32_t dW = destinationWidth;
  if (sW == dW) {
    std::memcpy(destination, source, 4 * static_cast<std::size_t>(sW));
    return;
  }

  if (dW > sW) {
    // Linear interpolation between S[k] and S[k + 1], stepped by a phase counter.
    const std::uint8_t* cur = source;
    const std::uint8_t* next = sW > 1 ? source + 4 : source;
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
        if (k + 1 < sW) next = source + 4 * (k + 1);
      }
    }
    return;
  }

  // Area average: each source pixel is dW units wide, each output pixel sW units.
  std::int32_t acc = 0;
  std::int32_t sum[kComponents] = {0, 0, 0};
  std::int32_t o = 0;
  for (std::int32_t j = 0; j < sW; ++j) {
    const std::uint8_t* s = source + 4 * j;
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

bool FrameConverter::Resize(std::int32_t newWidth, std::int32_t newHeight) {
  if (Pixels() == nullptr) return false;
  if (newWidth < 1 || newHeight < 1 || newWidth > kMaxImageDimension ||
      newHeight > kMaxImageDimension) {
    SetError("Insufficient memory to load image");
    return false;
  }
  const std::int32_t sourceWidth = width;
  const std::int32_t sourceHeight = height;
  const std::uint8_t* sourcePixels = Pixels();
  const std::ptrdiff_t sourceStride = stride;

  if (!CreateTarget(newWidth, newHeight, 32)) return false;

  auto sourceRow = [&](std::int32_t i) { return sourcePixels + sourceStride * i; };
  auto targetRow = [&](std::int32_t i) {
    return targetPixels + static_cast<std::ptrdiff_t>(targetStride) * i;
  };
  auto dropTarget = [&] {
    targetMemory.Release();
    targetHeader = nullptr;
    targetPixels = nullptr;
    SetError("Insufficient memory to load image");
    return false;
  };
  const std::int32_t H = sourceHeight;
  const std::int32_t H2 = newHeight;
  const std::int32_t W2 = newWidth;

  if (H == H2) {
    for (std::int32_t i = 0; i < H; ++i) {
      ResampleRow(sourceRow(i), targetRow(i), sourceWidth, W2);
      OnRowDone();
    }
  } else if (H < H2) {
    MemoryBlock first = MemoryBlock::Allocate(targetStride);
    MemoryBlock second = MemoryBlock::Allocate(targetStride);
    if (!first || !second) return dropTarget();
    std::uint8_t* current = first.data();
    std::uint8_t* next = second.data();
    ResampleRow(sourceRow(0), current, sourceWidth, W2);
    if (H > 1)
      ResampleRow(sourceRow(1), next, sourceWidth, W2);
    else
      std::memcpy(next, current, targetStride);
    std::int32_t j = 2;
    std::int32_t phase = 0;
    for (std::int32_t i = 0; i < H2; ++i) {
      std::uint8_t* t = targetRow(i);
      for (std::int32_t x = 0; x < W2; ++x) {
        for (int c = 0; c < kComponents; ++c) {
          const int a = current[4 * x + c];
          const int b = next[4 * x + c];
          t[4 * x + c] = static_cast<std::uint8_t>(a + (b - a) * phase / H2);
        }
        t[4 * x + 3] = 0;
      }
      OnRowDone();
      phase += H;
      if (phase >= H2) {
        phase -= H2;
        std::swap(current, next);
        if (j < H) {
          ResampleRow(sourceRow(j), next, sourceWidth, W2);
          ++j;
        } else {
          std::memcpy(next, current, targetStride);
        }
      }
    }
  } else {
    MemoryBlock rowBlock = MemoryBlock::Allocate(targetStride);
    MemoryBlock accBlock =
        MemoryBlock::Allocate(static_cast<std::size_t>(targetStride) * sizeof(std::int32_t));
    if (!rowBlock || !accBlock) return dropTarget();
    std::uint8_t* row = rowBlock.data();
    auto* acc = reinterpret_cast<std::int32_t*>(accBlock.data());
    std::int32_t accV = 0;
    std::int32_t o = 0;
    for (std::int32_t i = 0; i < H; ++i) {
      ResampleRow(sourceRow(i), row, sourceWidth, W2);
      accV += H2;
      if (accV < H) {
        for (std::int32_t x = 0; x < W2; ++x)
          for (int c = 0; c < kComponents; ++c) acc[4 * x + c] += row[4 * x + c];
        continue;
      }
      accV -= H;
      const std::int32_t w = H2 - accV;
      std::uint8_t* t = targetRow(o);
      for (std::int32_t x = 0; x < W2; ++x) {
        for (int c = 0; c < kComponents; ++c) {
          std::int32_t& a = acc[4 * x + c];
          const std::int32_t r = row[4 * x + c];
          a += w * r / H2;
          t[4 * x + c] = static_cast<std::uint8_t>(a * H2 / H);
          a = r * accV / H2;
        }
        t[4 * x + 3] = 0;
      }
      OnRowDone();
      ++o;
    }
  }

  CommitTarget();
  return true;
}

bool FrameConverter::CreateTarget(std::int32_t newWidth, std::int32_t newHeight,
                                  std::uint32_t newBitCount) {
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

  targetMemory = MemoryBlock::Allocate(static_cast<std::size_t>(targetBytes));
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
      colourCount != 0 ? reinterpret_cast<RGBQUAD*>(reinterpret_cast<std::uint8_t*>(targetHeader) +
                                                    kHeaderBytes)
                       : nullptr;
  targetMemory = MemoryBlock();
  targetHeader = nullptr;
  targetPixels = nullptr;
}

}  // namespace pelmora
