// The index of an AVI video stream as the demuxer read it: frame n is chunk n, listed
// with its chunk's header position, size and key flag. Each entry's timestamp is its chunk
// number plus the dts of chunk 0.
#pragma once

#include <cstdint>

#include "media/ffmpeg_handles.h"
#include "media/frame_index.h"

namespace pelmora {

class ChunkIndex : public FrameIndex {
 public:
  ChunkIndex() = default;
  // `broken`: the index can't be trusted (it numbers the chunks after a bad entry wrongly),
  // and every frame is decoded from the top.
  ChunkIndex(AVStream* stream, std::int64_t timestampBase, bool broken)
      : stream_(stream), timestampBase_(timestampBase), broken_(broken) {}

  FrameEntry Entry(std::int64_t n) const override;
  // The key frame at or before chunk n; 0 where there is none or the index can't be trusted.
  std::int64_t StartFor(std::int64_t n) const override;
  std::int64_t KeyBefore(std::int64_t packet) const override;

 private:
  AVStream* stream_ = nullptr;  // libavformat's index lookups take it non-const
  std::int64_t timestampBase_ = 0;
  bool broken_ = false;
};

}  // namespace pelmora
