// The video packets of one AVI stream, read once in file order, each with its chunk
// number: a small owner of the libavformat input (the AVI demuxer and the file protocol
// only, other streams discarded).
//
// Packets are numbered as the frame decoder numbers them (ChunkNumberOfPacket); the demuxer
// skips zero-length chunks, so chunk numbers have gaps where a zero-length chunk repeats
// the picture before it. Repositioning goes to a key frame of the index,
// or to the top of the file when the index can't be used. Where the index can't be trusted,
// the file is read in its own order and each packet is checked against the chunks the
// movie data holds (WalkedChunkOfPacket).
#pragma once

#include <cstdint>
#include <memory>

#include "avi/avifile.h"
#include "media/chunk_index.h"
#include "media/ffmpeg_handles.h"

namespace pelmora {

class PacketReader {
 public:
  // Null when the file cannot be opened as AVI or has no such video stream.
  static std::unique_ptr<PacketReader> Open(const AviStreamFacts& facts);

  const AVCodecParameters* parameters() const { return stream_->codecpar; }
  AVRational timeBase() const { return stream_->time_base; }
  // The dts of chunk 0.
  std::int64_t timestampBase() const { return timestampBase_; }

  // The stream's index: its entries (timestamps are chunk numbers plus timestampBase,
  // positions those of the chunks' headers), null past the end.
  std::int64_t IndexEntries() const { return avformat_index_get_entries_count(stream_); }
  const AVIndexEntry* IndexEntry(std::int64_t i) const {
    return i >= 0 && i < IndexEntries() ? avformat_index_get_entry(stream_, static_cast<int>(i))
                                        : nullptr;
  }

  // Where runs start: the key frames of the index (the top when it can't be trusted).
  const ChunkIndex& chunkIndex() const { return chunkIndex_; }

  // Reading goes on from *keyFrame, or from the top (*keyFrame set to 0) when there is
  // no index to seek with. False when the file cannot be read again.
  bool Reposition(std::int64_t* keyFrame);

  // The next packet of the stream, moved into `packet`, and its chunk number; false at
  // the end of the file (or a read error). A packet without dts follows the one before.
  // The number is -1 for a packet that is not the next chunk with data that the index
  // lists (or, with a broken index, that the movie data holds): the frame decoder passes
  // it over or gives no picture for the chunk that reading passed over, and a reader that
  // can't vouch for it leaves it to that decoder.
  bool Read(AVPacket* packet, std::int64_t* chunk);

 private:
  PacketReader() = default;
  bool OpenInput();

  AviStreamFacts facts_;
  InputContextPtr input_;
  AVStream* stream_ = nullptr;
  int streamIndex_ = -1;
  std::int64_t timestampBase_ = 0;
  ChunkIndex chunkIndex_;
  bool untouched_ = false;  // nothing read since the input was opened
  std::int64_t lastChunk_ = -1;
};

}  // namespace pelmora
