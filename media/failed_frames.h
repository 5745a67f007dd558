// Which frames of a run of decoding fail, told of the failures as a frame source sees them:
// the one place that decides it, for the AVI frame decoder and the frame decoder of the
// other containers alike.
//
// The rule over the index's GOPs: a packet that failed (the decoder refused it, failed on
// it or brought out a flagged picture from it, the demuxer reported it damaged, the file
// lacks it) fails every frame of its GOP decoded from it on, since each may be predicted
// from what failed. Frame n of the index, whose packet is p, fails when a packet from
// StartFor(n) up to p failed: StartFor gives the leading pictures of an open GOP the GOP
// before, so a failure decoded before them there fails them too.
//
// The frame decoder of the other containers knows each packet's frame from the index and
// decides by that rule alone. AVI files state no presentation order: the AVI frame decoder
// numbers the pictures as they come out (one decoder delay late, see frame_decoder.h), and
// after a chunk that gives no picture the numbers may slip. So it asks the rule about the
// chunk each picture was decoded from, and keeps besides spans of its own numbering that a
// failure makes unreadable: from the earliest number a picture decoded from the failed
// chunk on can be shown at, up to the next good key picture that comes out numbered at or
// past a bound (a key chunk's failure: the next key chunk; any other: where it starts),
// and after a chunk that reading passed over, every number from it on. The spans are wider
// than the GOP rule where a B-frame fails: the reference picture decoded before it and
// shown after it fails too, since the numbering can't tell it from a picture decoded after
// the failure.
#pragma once

#include <cstdint>
#include <deque>
#include <set>

#include "media/frame_index.h"

namespace pelmora {

class FailedFrames {
 public:
  explicit FailedFrames(const FrameIndex* index = nullptr) : index_(index) {}
  // The index whose GOPs the rule follows; it must outlive this.
  void SetIndex(const FrameIndex* index) { index_ = index; }

  // A new run of decoding: what failed in the last one is forgotten.
  void Clear();
  bool empty() const { return packets_.empty() && spans_.empty(); }

  // Packet `packet` (numbered as the index numbers packets) failed.
  void PacketFailed(std::int64_t packet);
  // Whether frame n of the index fails: a packet of its GOP failed, from StartFor(n) up to
  // n's own packet.
  bool Fails(std::int64_t n) const;
  // The same for frame n of the index decoded from packet `packet` (AVI: the chunk a
  // picture came from, whether or not the index lists it).
  bool DecodedAfterFailure(std::int64_t n, std::int64_t packet) const;

  // Whether frame n of the index lies in the first GOP of a run that starts at the key
  // packet `runStart` inside the stream (a key packet lies before it). A failure there may
  // come of what the start left out: the leading pictures of an open GOP refer to the GOP
  // before, and the pictures decoded after them do not refer to them.
  bool InFirstGopOfRun(std::int64_t n, std::int64_t runStart) const;

  // The frames numbered from `from` on fail, up to the first good key picture that comes
  // out numbered `closedFrom` or later.
  void NumberedFail(std::int64_t from, std::int64_t closedFrom);
  // A good key picture numbered `number` came out: it ends the spans it may end.
  void KeyPictureCameOut(std::int64_t number);
  // Whether a span makes the frame numbered n unreadable.
  bool NumberedFails(std::int64_t n) const;
  // Whether a span starts at `reach` or before and lasts past the picture numbered
  // `number`.
  bool LastsPast(std::int64_t reach, std::int64_t number) const;

 private:
  struct Span {
    std::int64_t from = 0;
    std::int64_t closedFrom = 0;
    std::int64_t until = INT64_MAX;  // the key picture that ended it, once it came out
  };

  const FrameIndex* index_ = nullptr;
  std::set<std::int64_t> packets_;  // the failed packets of this run
  std::deque<Span> spans_;
};

}  // namespace pelmora
