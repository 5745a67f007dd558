/*
 * Opens one AVI video stream and hands out its packets with chunk numbers. OpenInput sets up the
 * input, stream, timestamp base and chunk index together, both for Open and when Reposition has to
 * start over. Reposition and Read share lastChunk_, the chunk reached so far, against which each
 * new packet is checked for skipped data.
 */
#include "media/packet_reader.h"

#include "media/chunk_numbers.h"

namespace pelmora {

std::unique_ptr<PacketReader> PacketReader::Open(const AviStreamFacts& facts) {
  std::unique_ptr<PacketReader> reader(new PacketReader());
  reader->facts_ = facts;
  if (!reader->OpenInput()) return nullptr;
  return reader;
}

bool PacketReader::OpenInput() {
  input_ = OpenLocalAvi(facts_.path, facts_.indexBroken);
  stream_ = nullptr;
  chunkIndex_ = {};
  streamIndex_ = -1;
  if (!input_) return false;
  stream_ = ChooseVideoStream(input_.get(), facts_.videoOrdinal);
  if (stream_ == nullptr) return false;
  streamIndex_ = stream_->index;
  timestampBase_ = ChunkZeroTimestamp(stream_, facts_.info.dwStart);
  chunkIndex_ = ChunkIndex(stream_, timestampBase_, facts_.indexBroken);
  untouched_ = true;
  lastChunk_ = -1;
  return true;
}

bool PacketReader::Reposition(std::int64_t* keyFrame) {
  // A freshly opened input already stands at the top, so a request for chunk 0 needs neither seek
  // nor reopening.
  if (!(*keyFrame == 0 && untouched_)) {
    const bool sought =
        !facts_.indexBroken && av_seek_frame(input_.get(), streamIndex_, timestampBase_ + *keyFrame,
                                             AVSEEK_FLAG_BACKWARD) >= 0;
    if (!sought) {
      *keyFrame = 0;
      if (!OpenInput()) return false;
    }
  }
  // One less than the key frame, so its own packet counts as next: for 120, the check runs from
  // 119.
  lastChunk_ = *keyFrame - 1;
  return true;
}

bool PacketReader::Read(AVPacket* packet, std::int64_t* chunk) {
  for (;;) {
    const int read = av_read_frame(input_.get(), packet);
    untouched_ = false;
    if (read < 0) return false;
    if (packet->stream_index != streamIndex_) {
      av_packet_unref(packet);
      continue;
    }
    if (facts_.indexBroken && facts_.movieChunks) {
      const std::int64_t walked = WalkedChunkOfPacket(*facts_.movieChunks, *packet);
      // With lastChunk_ 5 and walked 8, the packet is next only if chunks 6 and 7 hold no data.
      const bool next =
          walked > lastChunk_ && DataChunkBetween(*facts_.movieChunks, lastChunk_, walked) < 0;
      if (walked > lastChunk_) lastChunk_ = walked;
      *chunk = next ? walked : -1;
      return true;
    }
    const std::int64_t number =
        ChunkNumberOfPacket(stream_, *packet, timestampBase_, lastChunk_, facts_.indexBroken);
    const bool next = facts_.indexBroken ||
                      IndexedDataChunkBetween(stream_, timestampBase_, lastChunk_, number) < 0;
    lastChunk_ = number;
    *chunk = next ? number : -1;
    return true;
  }
}

}  // namespace pelmora
