// The frame source behind a PGETFRAME, whatever the container: frame n fetched, decoding
// advanced up to a frame without delivering it, a fetch cancelled, and what the source has
// done. The AVI frame decoder and the one of the other containers are its two kinds; the
// AVIFile services reach either through this face alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "avi/avifile.h"

struct AVFrame;

namespace pelmora {

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Frame n as a PackedDib, valid until the next fetch or the source's end; null when n
  // is outside the stream or the frame cannot be read.
  virtual const BITMAPINFOHEADER* Fetch(std::int32_t n) = 0;
  // Frame n's decoded picture, found as Fetch(n) finds it and not composed, for the
  // planar route; valid until the next fetch. Null where Fetch(n) gives null.
  virtual const AVFrame* FetchPicture(std::int32_t n) = 0;
  // Decodes as Fetch(n) does, without delivering the frame: whether frame n is there.
  virtual bool Advance(std::int32_t n) = 0;
  // See RestartFrameDecoder; nothing for a source whose decoding keeps no such history.
  virtual void Restart() {}
  // See ReleaseFrameDecoderPictures; nothing for a source whose frames can hang on what it
  // decoded before.
  virtual void ReleasePictures() {}

  AviFrameDecoderCounters counters() const { return counters_; }
  // Whether the last fetch that gave no frame failed for want of memory.
  bool outOfMemory() const { return outOfMemory_; }

  // See SetFrameDecoderCancel.
  void SetCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  const std::atomic<bool>* cancel() const { return cancel_; }

 protected:
  AviFrameDecoderCounters counters_{};
  bool outOfMemory_ = false;
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace pelmora
