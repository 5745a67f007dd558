// Import of a decoded frame (8, 16, 24 or 32 bits per pixel, either row order) into
// the 32-bit bottom-up working image.
#include <climits>
#include <cstring>

#include "engine/frame_converter.h"
#include "engine/image_scaling.h"
#include "engine/simd/kernels.h"
#include "engine/simd/workspace.h"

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

// Where the stored rows of a frame are and how they map onto working-image rows.
struct FrameRows {
  const std::uint8_t* rows;  // first stored row
  std::int64_t pitch;        // bytes per stored row
  bool topDown;
  std::int32_t height;
  const RGBQUAD* table;  // 8 bits per pixel only: 256 entries
  std::uint32_t entries;
  // A table shorter than 256 entries, padded with black, so that an index past its end
  // reads black instead of the bytes that follow the table, which may lie past the frame.
  RGBQUAD paddedTable[256];

  FrameRows(const BITMAPINFOHEADER* frame, std::int32_t width, std::int32_t frameHeight,
            std::uint32_t bitCount) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame) + frame->biSize;
    topDown = frame->biHeight < 0;
    height = frameHeight;
    pitch = DibRowBytes(width, bitCount);
    const std::uint32_t stored = frame->biClrUsed == 0 ? 256 : frame->biClrUsed;
    rows = bitCount == 8 ? data + 4 * static_cast<std::size_t>(stored) : data;
    table = reinterpret_cast<const RGBQUAD*>(data);
    entries = 256;
    if (bitCount == 8 && stored < 256) {
      std::memset(paddedTable, 0, sizeof paddedTable);
      std::memcpy(paddedTable, data, 4 * static_cast<std::size_t>(stored));
      table = paddedTable;
    }
  }
  FrameRows(const FrameRows&) = delete;
  FrameRows& operator=(const FrameRows&) = delete;
  // The stored row that becomes working-image row d (row 0 at the bottom).
  const std::uint8_t* Row(std::int32_t d) const {
    return rows + pitch * (topDown ? height - 1 - d : d);
  }
};

// Converts one stored row by depth; only the 32-bit copy writes the fourth byte.
void ImportRow(const simd::Kernels& kernels, const FrameRows& frame, std::uint32_t bitCount,
               const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
  switch (bitCount) {
    case 8:
      kernels.importPaletteRow(source, destination, width, frame.table, frame.entries);
      break;
    case 16:
      kernels.importRgb555Row(source, destination, width);
      break;
    case 24:
      kernels.importBgrRow(source, destination, width);
      break;
    case 32:
      std::memcpy(destination, source, 4 * static_cast<std::size_t>(width));
      break;
    default:
      break;
  }
}

// The frame's rows as the scaler's source: 32-bit and 24-bit rows are read where they
// are stored, the other depths are converted a band at a time into scratch rows.
class ImportingRowSource : public ScalerRowSource {
 public:
  ImportingRowSource(const simd::Kernels& kernels, const FrameRows& frame, std::uint32_t bitCount,
                     std::int32_t width, std::uint8_t* buffers)
      : kernels_(kernels), frame_(frame), bitCount_(bitCount), width_(width), buffers_(buffers) {}
  int BytesPerPixel() const override { return bitCount_ == 24 ? 3 : 4; }
  void Prefetch(std::int32_t first, std::int32_t count) override {
    const std::size_t bytes = static_cast<std::size_t>(frame_.pitch < 512 ? frame_.pitch : 512);
    for (std::int32_t r = 0; r < count; ++r) PrefetchRowStart(frame_.Row(first + r), bytes);
  }
  void Fetch(std::int32_t first, std::int32_t count, const std::uint8_t** rows) override {
    for (std::int32_t r = 0; r < count; ++r) {
      const std::uint8_t* stored = frame_.Row(first + r);
      if (bitCount_ == 32 || bitCount_ == 24) {
        rows[r] = stored;
        continue;
      }
      std::uint8_t* buffer = buffers_ + 4 * static_cast<std::size_t>(width_) * r;
      ImportRow(kernels_, frame_, bitCount_, stored, buffer, width_);
      rows[r] = buffer;
    }
  }

 private:
  const simd::Kernels& kernels_;
  const FrameRows& frame_;
  std::uint32_t bitCount_;
  std::int32_t width_;
  std::uint8_t* buffers_;
};

// A header whose size is empty, negative or too large to address describes no picture.
bool UsableHeader(const BITMAPINFOHEADER* frame) {
  const std::int32_t frameWidth = frame->biWidth;
  const std::int32_t frameHeight = frame->biHeight;
  return !(frameWidth < 1 || frameHeight == 0 || frameHeight == INT32_MIN ||
           frameWidth > kMaxImageDimension || frameHeight > kMaxImageDimension ||
           -frameHeight > kMaxImageDimension ||
           ImageBlockBytes(frameWidth, frameHeight < 0 ? -frameHeight : frameHeight) < 0);
}

}  // namespace

namespace simd {

void ImportPaletteRow_C(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width,
                        const RGBQUAD* table, std::uint32_t /*entries*/) {
  for (std::int32_t x = 0; x < width; ++x) {
    const RGBQUAD& entry = table[source[x]];
    destination[4 * x + 0] = entry.rgbBlue;
    destination[4 * x + 1] = entry.rgbGreen;
    destination[4 * x + 2] = entry.rgbRed;
  }
}

void ImportRgb555Row_C(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) {
    const unsigned v = source[2 * x] | source[2 * x + 1] << 8;
    destination[4 * x + 0] = static_cast<std::uint8_t>((v & 0x1F) << 3);
    destination[4 * x + 1] = static_cast<std::uint8_t>(((v >> 5) & 0x1F) << 3);
    destination[4 * x + 2] = static_cast<std::uint8_t>(((v >> 10) & 0x1F) << 3);
  }
}

void ImportBgrRow_C(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) {
    destination[4 * x + 0] = source[3 * x + 0];
    destination[4 * x + 1] = source[3 * x + 1];
    destination[4 * x + 2] = source[3 * x + 2];
  }
}

}  // namespace simd

bool FrameConverter::LoadFrame(const BITMAPINFOHEADER* frame) {
  bool allocated = false;
  if (!BeginImport(frame, true, &allocated)) return false;
  ImportRows(frame);
  return true;
}

bool FrameConverter::BeginImport(const BITMAPINFOHEADER* frame, bool cleared, bool* allocated) {
  // An unusable header is refused before anything is touched: the working image stays
  // as it was.
  if (!UsableHeader(frame)) {
    SetError(kNoMemory);
    return false;
  }
  const std::int32_t frameWidth = frame->biWidth;
  const std::int32_t frameHeight = frame->biHeight;

  width = frameWidth;
  const bool topDown = frameHeight < 0;
  height = topDown ? -frameHeight : frameHeight;
  bitCount = 32;
  frameBitCount = frame->biBitCount;

  if (!CreateImageBlock(cleared, allocated)) {
    SetError(kNoMemory);
    return false;
  }
  return true;
}

void FrameConverter::ImportRows(const BITMAPINFOHEADER* frame) {
  const FrameRows rows(frame, width, height, frameBitCount);
  if (frameBitCount == 32 && !rows.topDown) {
    // A bottom-up 32-bit frame is the working image already: one block copy.
    std::memcpy(imagePixels, rows.rows, 4 * static_cast<std::size_t>(width) * height);
    return;
  }
  // Other depths (1, 4, 15 and the rest) are not converted: the block keeps what it held.
  if (frameBitCount != 8 && frameBitCount != 16 && frameBitCount != 24 && frameBitCount != 32)
    return;
  const simd::Kernels& kernels = simd::ActiveKernels();
  for (std::int32_t d = 0; d < height; ++d)
    ImportRow(kernels, rows, frameBitCount, rows.Row(d),
              imagePixels + static_cast<std::ptrdiff_t>(stride) * d, width);
}

bool FrameConverter::CanScaleFromFrame(const BITMAPINFOHEADER* frame, std::int32_t w,
                                       std::int32_t h) {
  // An equal size copies the working image with its fourth bytes, and other depths keep
  // what the block held: both need the real working image.
  if (!UsableHeader(frame)) return false;
  const std::uint32_t depth = frame->biBitCount;
  const std::int32_t frameWidth = frame->biWidth;
  const std::int32_t frameHeight = frame->biHeight < 0 ? -frame->biHeight : frame->biHeight;
  const bool convertedDepth = depth == 8 || depth == 16 || depth == 24 || depth == 32;
  if (!convertedDepth || (w == frameWidth && h == frameHeight)) return false;
  simd::ScaleWorkspace* workspace = Workspace();
  if (workspace == nullptr) return false;
  return depth == 32 || depth == 24 ||
         workspace->Get(simd::ScaleWorkspace::kImportRows,
                        4 * static_cast<std::size_t>(frameWidth) * simd::kMaxBandRows) != nullptr;
}

bool FrameConverter::ScaleFromFrame(const BITMAPINFOHEADER* frame, std::int32_t w, std::int32_t h,
                                    bool blockAllocated, ScaledRowSink* sink) {
  const FrameRows rows(frame, width, height, frameBitCount);
  std::uint8_t* buffers =
      frameBitCount == 32 || frameBitCount == 24
          ? nullptr
          : Workspace()->Get(simd::ScaleWorkspace::kImportRows,
                             4 * static_cast<std::size_t>(width) * simd::kMaxBandRows);
  ImportingRowSource source(simd::ActiveKernels(), rows, frameBitCount, width, buffers);
  if (ScaleFrom(source, w, h, sink)) return true;
  // The scaling failed before it replaced the working image: the import it skipped is
  // what the working image must now show, in a block that is zero-filled when new.
  if (imagePixels != nullptr) {
    if (blockAllocated) std::memset(imagePixels, 0, 4 * static_cast<std::size_t>(width) * height);
    ImportRows(frame);
  }
  return false;
}

bool FrameConverter::CreateImage() {
  bool allocated = false;
  return CreateImageBlock(true, &allocated);
}

bool FrameConverter::CreateImageBlock(bool cleared, bool* allocated) {
  *allocated = false;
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

  imageMemory = cleared ? MemoryBlock::Allocate(static_cast<std::size_t>(imageBytes))
                        : MemoryBlock::AllocateUncleared(static_cast<std::size_t>(imageBytes));
  if (!imageMemory) {
    SetError(kNoMemory);
    return false;
  }
  *allocated = true;
  imageHeader = reinterpret_cast<BITMAPINFOHEADER*>(imageMemory.data());
  *imageHeader = header;
  rowBytes = 4 * width;
  stride = (rowBytes + 3) / 4 * 4;
  imagePixels = imageMemory.data() + kHeaderBytes + 4 * colourCount;
  colourTable =
      colourCount != 0 ? reinterpret_cast<RGBQUAD*>(imageMemory.data() + kHeaderBytes) : nullptr;
  return true;
}

}  // namespace pelmora
