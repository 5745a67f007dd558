// A conversion worker's own decoder for the packets of an intra-only stream, set up as
// frame-by-frame fetching sets its decoder up: a fresh decoder for each picture (raw video
// keeps one, for the palette, and so does a codec that keeps nothing between pictures,
// flushed after a picture it refuses), one thread (or slice threads that give the same
// picture), errors that refuse the packet, cleared buffers.
#pragma once

#include <cstdint>

#include "media/ffmpeg_handles.h"
#include "media/file_bytes.h"

namespace pelmora {

class WorkerDecoder {
 public:
  // `parameters` must outlive the decoder. `sliceThreads`: IntraOnlySliceThreads.
  WorkerDecoder(const AVCodecParameters* parameters, AVRational timeBase, unsigned sliceThreads = 1)
      : parameters_(parameters), timeBase_(timeBase), sliceThreads_(sliceThreads) {}

  // The picture of `packet`; null where it gives anything but one good key picture, which
  // frame-by-frame fetching decides.
  FramePtr Decode(const AVPacket* packet);
  // As Decode, of the packet of `size` bytes stored at `position` in `file`, read into a
  // buffer of the decoder's own, which it reads into again once the picture is let go.
  FramePtr DecodeStored(const FileBytes& file, std::int64_t position, int size);

 private:
  const AVCodecParameters* parameters_;
  AVRational timeBase_;
  unsigned sliceThreads_;
  CodecContextPtr codec_;
  bool failed_ = false;
  PacketPtr stored_;  // DecodeStored's packet, its padded buffer kept for the next one
};

}  // namespace pelmora
