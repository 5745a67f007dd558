/*
 * Ties packets to chunk numbers by two routes: through libavformat's index, where a number is an
 * entry's timestamp less the base, or through a list of chunks, where it is the position in the
 * list. The index lookups need the same base throughout, or their numbers shift against each
 * other. The searches between two chunks leave out both bounds and pass over empty chunks.
 */
#include "media/chunk_numbers.h"

#include <algorithm>

namespace pelmora {

AVStream* ChooseVideoStream(AVFormatContext* input, int ordinal) {
  AVStream* chosen = nullptr;
  int videoStreams = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    // The count goes up only at video streams, and only until one is chosen: with ordinal 1, the
    // first compares 0 and is discarded, the second compares 1 and is taken.
    if (chosen == nullptr && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        videoStreams++ == ordinal) {
      chosen = stream;
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  return chosen;
}

std::int64_t ChunkZeroTimestamp(const AVStream* stream, std::uint32_t storedStart) {
  const AVRational base = stream->time_base;
  // In units of the time base: at 1/25 an hour is 90000, so a start of 90000 is kept and 90001
  // becomes 0.
  const std::int64_t oneHour = base.num > 0 ? 3600LL * base.den / base.num : 0;
  return storedStart > oneHour ? 0 : storedStart;
}

namespace {

constexpr std::int64_t kChunkHeaderBytes = 8;
// Index entries looked at on either side of a packet's count for the packet's place.
constexpr int kIndexSearchDistance = 64;

}  // namespace

std::int64_t ChunkNumberOfPacket(const AVStream* stream, const AVPacket& packet,
                                 std::int64_t timestampBase, std::int64_t lastChunk,
                                 bool indexBroken) {
  // This count is also the answer wherever the index gives no match.
  const std::int64_t counted =
      packet.dts != AV_NOPTS_VALUE ? packet.dts - timestampBase : lastChunk + 1;
  if (indexBroken || packet.pos < 0) return counted;
  // The index functions take a mutable stream, but only read it here.
  auto* indexed = const_cast<AVStream*>(stream);
  const int entries = avformat_index_get_entries_count(indexed);
  const int near = av_index_search_timestamp(indexed, timestampBase + counted,
                                             AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  if (near < 0) return counted;
  for (int distance = 0; distance <= kIndexSearchDistance; ++distance) {
    // Nearest entries come first, so a small slip is found quickly; distance 0 merely tests the
    // same entry twice.
    for (const int at : {near + distance, near - distance}) {
      if (at < 0 || at >= entries) continue;
      const AVIndexEntry* entry = avformat_index_get_entry(indexed, at);
      // The index gives a chunk's header, the packet its data.
      if (entry != nullptr && entry->pos + kChunkHeaderBytes == packet.pos) {
        // An entry at 1000 matches a packet whose data start at 1008.
        return entry->timestamp - timestampBase;
      }
    }
  }
  return counted;
}

std::int64_t IndexedDataChunkBetween(const AVStream* stream, std::int64_t timestampBase,
                                     std::int64_t after, std::int64_t before) {
  if (before <= after + 1) return -1;
  auto* indexed = const_cast<AVStream*>(stream);
  const int entries = avformat_index_get_entries_count(indexed);
  // The first entry at or after chunk after + 1.
  for (int at = av_index_search_timestamp(indexed, timestampBase + after + 1, AVSEEK_FLAG_ANY);
       at >= 0 && at < entries; ++at) {
    const AVIndexEntry* entry = avformat_index_get_entry(indexed, at);
    if (entry == nullptr) break;
    const std::int64_t number = entry->timestamp - timestampBase;
    if (number >= before) break;
    // Entries without data are skipped, since reading past them loses nothing.
    if (number > after && entry->size > 0) return number;
  }
  return -1;
}

std::int64_t WalkedChunkOfPacket(const std::vector<MovieChunk>& chunks, const AVPacket& packet) {
  if (packet.pos < 0 || packet.size < 0) return -1;
  const auto data = static_cast<std::uint64_t>(packet.pos);
  // The binary search needs the chunks in ascending order of data offset.
  const auto at = std::lower_bound(
      chunks.begin(), chunks.end(), data,
      [](const MovieChunk& chunk, std::uint64_t offset) { return chunk.data < offset; });
  if (at == chunks.end() || at->data != data ||
      at->size != static_cast<std::uint32_t>(packet.size)) {
    return -1;
  }
  return at - chunks.begin();
}

std::int64_t DataChunkBetween(const std::vector<MovieChunk>& chunks, std::int64_t after,
                              std::int64_t before) {
  const std::int64_t end = std::min(before, static_cast<std::int64_t>(chunks.size()));
  // An `after` of -1 starts the search at chunk 0.
  for (std::int64_t n = std::max<std::int64_t>(0, after + 1); n < end; ++n) {
    if (chunks[static_cast<std::size_t>(n)].size > 0) return n;
  }
  return -1;
}

}  // namespace pelmora
