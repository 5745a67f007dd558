// Chunk numbers of the packets the AVI demuxer reads: frame n is the stream's n-th chunk.
#pragma once

#include <cstdint>
#include <vector>

#include "avi/movie_chunks.h"
#include "media/ffmpeg_handles.h"

namespace pelmora {

// The `ordinal`-th video stream of `input` (0 the first), every other stream discarded;
// null when the file has no such stream.
AVStream* ChooseVideoStream(AVFormatContext* input, int ordinal);

// The dts the demuxer gives chunk 0 of `stream`: the stored dwStart, except that it takes
// a start of more than an hour for a broken header and counts from 0.
std::int64_t ChunkZeroTimestamp(const AVStream* stream, std::uint32_t storedStart);

// The number of the chunk a packet of `stream` came from, `timestampBase` being the dts of
// chunk 0 and `lastChunk` the number of the packet read before it. The demuxer counts the
// packets it reads in turn, and after a chunk whose header lies about its size its count
// can slip; where the index lists the packet's place in the file, the index's number is
// the chunk's, as it is when the packet was reached by a seek. An untrusted index
// (`indexBroken`) is not looked at.
std::int64_t ChunkNumberOfPacket(const AVStream* stream, const AVPacket& packet,
                                 std::int64_t timestampBase, std::int64_t lastChunk,
                                 bool indexBroken);

// With an untrusted index the demuxer may read other bytes than the chunks (it places
// what it reads by the index, and takes the index's sizes): a packet is chunk n only when
// its data lie where chunk n's data lie in `chunks` and it is as long. The number of that
// chunk, or -1 when the packet is none of them.
std::int64_t WalkedChunkOfPacket(const std::vector<MovieChunk>& chunks, const AVPacket& packet);

// The first chunk that `stream`'s index lists with data after chunk `after` and before
// chunk `before`, or -1: a chunk that reading in file order passed over (the demuxer did
// not take its header for one).
std::int64_t IndexedDataChunkBetween(const AVStream* stream, std::int64_t timestampBase,
                                     std::int64_t after, std::int64_t before);

// The first chunk of `chunks` after `after` and before `before` that holds data, or -1:
// a chunk that reading passed over.
std::int64_t DataChunkBetween(const std::vector<MovieChunk>& chunks, std::int64_t after,
                              std::int64_t before);

}  // namespace pelmora
