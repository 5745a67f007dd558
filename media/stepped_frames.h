// Pictures of one size stored one after another at a fixed step (Y4M, headerless YUV):
// the index of such a stream needs no reading of the pictures. After the demuxer's first
// packet, each next packet is put where the step says, and only what precedes it is read
// (Y4M's "FRAME\n" marker; nothing in headerless YUV). At the first place that holds no
// whole picture with its marker (a cut last picture, a frame header with parameters,
// damage), the demuxer is moved there and reads on as it would have from the start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/ffmpeg_handles.h"
#include "media/file_bytes.h"

namespace pelmora {

class SteppedFrames {
 public:
  SteppedFrames(const std::string& path, const AVInputFormat* format);
  SteppedFrames(const SteppedFrames&) = delete;
  SteppedFrames& operator=(const SteppedFrames&) = delete;

  // The next packet of `input` as av_read_frame gives it (its return value too); a packet
  // put by the step carries no data, only its place, size, timestamps and flags.
  int Read(AVFormatContext* input, AVPacket* packet);
  // Where the last packet Read gave ends in the file, for progress.
  std::int64_t reached() const { return reached_; }

 private:
  // Whether the first packet starts a run of whole pictures at the step.
  bool Begin(const AVFormatContext& input, const AVPacket& first);
  bool MarkerBefore(std::int64_t position) const;

  std::unique_ptr<FileBytes> file_;
  std::string marker_;  // what precedes every picture's data
  bool stepping_ = false;
  bool begun_ = false;
  std::int64_t next_ = 0;  // where the next picture's data starts
  std::int64_t step_ = 0;
  std::int64_t count_ = 0;  // packets put by the step so far
  std::int64_t reached_ = 0;
  int streamIndex_ = 0;
  int size_ = 0;
  std::int64_t firstPts_ = 0;
  std::int64_t firstDts_ = 0;
  std::int64_t duration_ = 0;
  int flags_ = 0;
};

}  // namespace pelmora
