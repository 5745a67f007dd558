// Where the frames of a video stream lie, whatever the container: for frame n, the packet
// that holds it, its key flag, position and size, and the key packet that decoding for it
// starts at. AVI's chunk index (ChunkIndex) and the index of the other containers
// (MediaIndex) are its two kinds; the frame sources seek by it.
#pragma once

#include <cstdint>

namespace pelmora {

// Packets are numbered as the index numbers them: AVI's by chunk (frame n is chunk n),
// the other containers' in decode order.
struct FrameEntry {
  std::int64_t packet = -1;  // -1: the index lists no packet for the frame
  bool key = false;
  std::int64_t position = -1;  // byte position in the file (AVI: the chunk's header), -1 unknown
  std::int64_t size = 0;
};

class FrameIndex {
 public:
  virtual ~FrameIndex() = default;

  // Frame n's packet, as the index lists it.
  virtual FrameEntry Entry(std::int64_t n) const = 0;
  // The key packet that decoding for frame n starts at (0: the top of the stream).
  virtual std::int64_t StartFor(std::int64_t n) const = 0;
  // The key packet before packet `packet`, where a start further back lies, or -1.
  virtual std::int64_t KeyBefore(std::int64_t packet) const = 0;
};

}  // namespace pelmora
