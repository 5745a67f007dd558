// A video stream's chunks as a walk of the movie data finds them, in file order: what
// the packets read from a file with an untrusted index are checked against.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace pelmora {

struct MovieChunk {
  std::uint64_t data = 0;  // offset of the chunk's data in the file
  std::uint32_t size = 0;  // as the chunk's header gives it
  friend bool operator==(const MovieChunk&, const MovieChunk&) = default;
};

// Chunk n of the stream is element n. Shared by every reader of the stream: a file of
// many small chunks makes it large.
using MovieChunks = std::shared_ptr<const std::vector<MovieChunk>>;

}  // namespace pelmora
