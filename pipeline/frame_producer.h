// Where the frames of a run on the pipeline come from, on its producer thread: for each
// frame of the range in turn, a job for a conversion worker. Long-GOP streams are decoded
// once, by a frame decoder of the run's own with frame threads (AviFrameDecoder or
// MediaFrameDecoder, through the FrameSource face) or, in the other containers, by the
// source's own decoder where it is set up as a run's would be, and the jobs hold the
// pictures by reference. Intra-only
// streams are read once, and the jobs hold their packets, which the workers decode on
// decoders of their own (WorkerDecoder), or, for unpadded 24-bit AVI chunks, where their
// rows lie in the file (RawRows).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "avi/avi_source.h"
#include "media/ffmpeg_handles.h"
#include "media/file_bytes.h"
#include "pipeline/raw_rows.h"
#include "pipeline/thread_share.h"

namespace pelmora {

// A frame for a worker: a decoded picture, the packet of an intra-only stream, or where
// the rows of an uncompressed chunk lie in the file.
struct FrameJob {
  std::uint64_t k = 0;
  FramePtr picture;
  PacketPtr packet;
  std::int64_t position = -1;
  int size = 0;  // a stored packet's bytes at `position` (StoredPackets)
};

class FrameProducer {
 public:
  virtual ~FrameProducer() = default;
  // Frame n's job, for n going up one by one from the range's start; false where the
  // producer can't vouch for frame n: from there the run fetches frame by frame.
  virtual bool Fill(std::int64_t n, FrameJob& job) = 0;
  // Lets go of the decoder and its threads and pictures (before the workers finish).
  virtual void Close() = 0;

  // Intra-only streams: what the workers' decoders are opened with; null otherwise.
  const AVCodecParameters* parameters() const { return parameters_.get(); }
  AVRational timeBase() const { return timeBase_; }
  // Where jobs give the positions of raw rows: the reader of those rows.
  const RawRows* rawRows() const { return rawRows_.get(); }
  // Where jobs give the places of packets stored as they are (Y4M, headerless YUV): the
  // file the workers read them from.
  const FileBytes* storedPackets() const { return storedPackets_.get(); }

 protected:
  struct CodecParametersFreer {
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
  };
  bool KeepParameters(const AVCodecParameters* parameters, AVRational timeBase);

  std::unique_ptr<AVCodecParameters, CodecParametersFreer> parameters_;
  AVRational timeBase_{1, 1};
  std::unique_ptr<RawRows> rawRows_;
  std::unique_ptr<FileBytes> storedPackets_;
};

// The producer for a run of `frames` frames from `first` on `threads` cores on the source's
// stream, and how the threads are shared out; null when none can be set up (no decoder, or
// an AVI file changed since the source was opened). `facts` are the AVI stream's (unused
// for the other containers). Decoding gives up between two packets while `*cancel` is set.
std::unique_ptr<FrameProducer> OpenFrameProducer(AviSource& source, const AviStreamFacts& facts,
                                                 std::int64_t first, std::uint64_t frames,
                                                 unsigned threads, const std::atomic<bool>* cancel,
                                                 ThreadShare* share);

}  // namespace pelmora
