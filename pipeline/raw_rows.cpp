#include "pipeline/raw_rows.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pelmora {

namespace {

constexpr std::int64_t kChunkHeaderBytes = 8;

}  // namespace

std::unique_ptr<RawRows> RawRows::Open(const AviStreamFacts& facts, const PacketReader& reader) {
  const BITMAPINFOHEADER& format = facts.format;
  const AVCodecParameters* parameters = reader.parameters();
  const std::int64_t rowBytes = 3 * static_cast<std::int64_t>(format.biWidth);
  if (parameters->codec_id != AV_CODEC_ID_RAWVIDEO || format.biBitCount != 24 ||
      format.biCompression != 0 || format.biWidth <= 0 || format.biHeight == 0 ||
      format.biHeight == INT32_MIN || rowBytes % 4 != 0 || parameters->width != format.biWidth ||
      parameters->height != std::abs(format.biHeight) || facts.indexBroken ||
      facts.chunkCount < 0) {
    return nullptr;
  }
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
  rows->width_ = format.biWidth;
  rows->height_ = format.biHeight;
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
  auto* header = reinterpret_cast<BITMAPINFOHEADER*>(dib.get());
  *header = {};
  header->biSize = kHeaderBytes;
  header->biWidth = width_;
  header->biHeight = height_;
  header->biPlanes = 1;
  header->biBitCount = 24;
  header->biCompression = 0;
  header->biSizeImage = static_cast<std::uint32_t>(imageBytes_);
  return header;
}

}  // namespace pelmora
