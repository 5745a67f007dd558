// Uncompressed AVI chunks read from the file straight into the DIB a worker converts: 16-bit
// (5-5-5), 24-bit or 32-bit rows, every chunk in the index in order and each one empty or a
// whole picture. The chunks' data are then the rows the composer would build from the
// decoded picture (in the stored order, which the DIB's biHeight gives and the import
// follows), but for the padding at the end of each row, which is cleared as the composer
// clears it.
#pragma once

#include <cstdint>
#include <memory>

#include "avi/avifile.h"
#include "media/file_bytes.h"
#include "media/packet_reader.h"

namespace pelmora {

class RawRows {
 public:
  // Null where the stream's chunks are not such rows (or the file can't be opened again).
  static std::unique_ptr<RawRows> Open(const AviStreamFacts& facts, const PacketReader& reader);
  RawRows(const RawRows&) = delete;
  RawRows& operator=(const RawRows&) = delete;

  // The chunk whose header is at `position` read into `dib` (allocated on first use): the
  // header the composer writes for a picture of the stream's depth, then the rows as the
  // file stores them.
  // Null when the file does not give the chunk the index promised.
  const BITMAPINFOHEADER* Read(std::int64_t position, std::unique_ptr<std::uint8_t[]>& dib) const;

 private:
  RawRows() = default;

  std::unique_ptr<FileBytes> file_;
  std::int64_t imageBytes_ = 0;
  std::int64_t rowBytes_ = 0;
  std::int64_t pixelBytes_ = 0;  // of a row, before its padding
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::uint16_t bitCount_ = 0;
};

}  // namespace pelmora
