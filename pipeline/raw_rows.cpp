#include "pipeline/raw_rows.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pelmora {

namespace {

constexpr std::int64_t kChunkHeaderBytes = 8;

// The pixel format the decoder gives uncompressed rows of `bitCount` bits in (the stream's
// own says nothing until a decoder has decoded it), which the composer copies as they are.
AVPixelFormat CopiedFormat(int bitCount) {
  switch (bitCount) {
    case 16:
      return AV_PIX_FMT_RGB555LE;
    case 24:
      return AV_PIX_FMT_BGR24;
    case 32:
      return AV_PIX_FMT_BGRA;
    default:
      return AV_PIX_FMT_NONE;
  }
}

}  // namespace

std::unique_ptr<RawRows> RawRows::Open(const AviStreamFacts& facts, const PacketReader& reader) {
  const BITMAPINFOHEADER& format = facts.format;
  const AVCodecParameters* parameters = reader.parameters();
  const AVPixelFormat copied = CopiedFormat(format.biBitCount);
  if (parameters->codec_id != AV_CODEC_ID_RAWVIDEO || copied == AV_PIX_FMT_NONE ||
      (parameters->format != AV_PIX_FMT_NONE && parameters->format != copied) ||
      parameters->bits_per_coded_sample != format.biBitCount || format.biCompression != 0 ||
      format.biWidth <= 0 || format.biHeight == 0 || format.biHeight == INT32_MIN ||
      parameters->width != format.biWidth || parameters->height != std::abs(format.biHeight) ||
      facts.indexBroken || facts.chunkCount < 0) {
    return nullptr;
  }
  const std::int64_t rowBytes = DibRowBytes(format.biWidth, format.biBitCount);
  // The index lists the chunks with data; between two of them the file must hold nothing
  // but the empty chunks of the numbers the index leaves out (8 header bytes each), so
  // that these chunks are all there is to read.
  const std::int64_t imageBytes = rowBytes * std::abs(format.biHeight);
  const std::int64_t entries = reader.IndexEntries();
  const AVIndexEntry* before = nullptr;
  for (std::int64_t i = 0; i < entries; ++i) {
    const AVIndexEntry* entry = reader.IndexEntry(i);
    const std::int64_t number = entry->timestamp - reader.timestampBase();
    if (number < 0 || number >= facts.chunkCount || entry->size != imageBytes || entry->pos < 0) {
      return nullptr;
    }
    if (before != nullptr) {
      const std::int64_t empties = number - (before->timestamp - reader.timestampBase()) - 1;
      if (empties < 0 || entry->pos - before->pos !=
                             kChunkHeaderBytes + imageBytes + kChunkHeaderBytes * empties) {
        return nullptr;
      }
    }
    before = entry;
  }
  if (before == nullptr) return nullptr;
  std::unique_ptr<RawRows> rows(new RawRows());
  rows->file_ = FileBytes::Open(facts.path);
  if (!rows->file_) return nullptr;
  rows->imageBytes_ = imageBytes;
  rows->rowBytes_ = rowBytes;
  rows->pixelBytes_ = static_cast<std::int64_t>(format.biWidth) * format.biBitCount / 8;
  rows->width_ = format.biWidth;
  rows->height_ = format.biHeight;
  rows->bitCount_ = format.biBitCount;
  return rows;
}

const BITMAPINFOHEADER* RawRows::Read(std::int64_t position,
                                      std::unique_ptr<std::uint8_t[]>& dib) const {
  constexpr std::size_t kHeaderBytes = sizeof(BITMAPINFOHEADER);
  if (!dib) {
    dib.reset(new (std::nothrow) std::uint8_t[kHeaderBytes + imageBytes_]);
    if (!dib) return nullptr;
  }
  // The chunk's own header lands just before the rows, over the end of the DIB header,
  // which is written after it.
  std::uint8_t* at = dib.get() + kHeaderBytes - kChunkHeaderBytes;
  const auto wanted = static_cast<std::size_t>(kChunkHeaderBytes + imageBytes_);
  if (!file_->Read(position, at, wanted)) return nullptr;
  std::uint32_t chunkBytes = 0;
  std::memcpy(&chunkBytes, at + 4, sizeof chunkBytes);
  if (chunkBytes != imageBytes_) return nullptr;
  if (pixelBytes_ != rowBytes_) {
    std::uint8_t* rows = dib.get() + kHeaderBytes;
    for (std::int64_t row = 0; row < std::abs(std::int64_t{height_}); ++row) {
      std::memset(rows + row * rowBytes_ + pixelBytes_, 0,
                  static_cast<std::size_t>(rowBytes_ - pixelBytes_));
    }
  }
  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(dib.get());
  *header = {};
  header->biSize = kHeaderBytes;
  header->biWidth = width_;
  header->biHeight = height_;
  header->biPlanes = 1;
  header->biBitCount = bitCount_;
  header->biCompression = 0;
  header->biSizeImage = static_cast<std::uint32_t>(imageBytes_);
  return header;
}

}  // namespace pelmora
