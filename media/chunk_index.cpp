/*
 * Turns a chunk number into an index timestamp by adding the base, searches libavformat's index
 * for it, and subtracts the base again from what is found.
 */
#include "media/chunk_index.h"

#include <algorithm>

namespace pelmora {

FrameEntry ChunkIndex::Entry(std::int64_t n) const {
  FrameEntry frame;
  if (stream_ == nullptr) return frame;
  const int at = av_index_search_timestamp(stream_, timestampBase_ + n,
                                           AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  const AVIndexEntry* entry = at >= 0 ? avformat_index_get_entry(stream_, at) : nullptr;
  // The backward search settles for an earlier entry when chunk n is not listed, so only an exact
  // match fills the frame.
  if (entry == nullptr || entry->timestamp - timestampBase_ != n) return frame;
  frame.packet = n;
  frame.key = (entry->flags & AVINDEX_KEYFRAME) != 0;
  frame.position = entry->pos;
  frame.size = entry->size;
  return frame;
}

std::int64_t ChunkIndex::StartFor(std::int64_t n) const {
  if (broken_ || stream_ == nullptr) return 0;
  const int at = av_index_search_timestamp(stream_, timestampBase_ + n, AVSEEK_FLAG_BACKWARD);
  const AVIndexEntry* entry = at >= 0 ? avformat_index_get_entry(stream_, at) : nullptr;
  return entry != nullptr ? std::max<std::int64_t>(0, entry->timestamp - timestampBase_) : 0;
}

std::int64_t ChunkIndex::KeyBefore(std::int64_t packet) const {
  // Searching from packet - 1 keeps a key packet from finding itself.
  return packet <= 0 ? -1 : StartFor(packet - 1);
}

}  // namespace pelmora
