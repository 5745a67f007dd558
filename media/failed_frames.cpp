#include "media/failed_frames.h"

#include <algorithm>

namespace pelmora {

namespace {

// Spans of failed frames remembered for one run; more than any one fetch reads. The oldest
// go first.
constexpr std::size_t kRememberedSpans = 1024;

}  // namespace

void FailedFrames::Clear() {
  packets_.clear();
  spans_.clear();
}

void FailedFrames::PacketFailed(std::int64_t packet) { packets_.insert(packet); }

bool FailedFrames::Fails(std::int64_t n) const {
  // Asked of every picture decoded: without a failure, the index is not looked up.
  if (packets_.empty() || index_ == nullptr) return false;
  return DecodedAfterFailure(n, index_->Entry(n).packet);
}

bool FailedFrames::DecodedAfterFailure(std::int64_t n, std::int64_t packet) const {
  if (packets_.empty() || index_ == nullptr) return false;
  const auto failed = packets_.lower_bound(index_->StartFor(n));
  return failed != packets_.end() && *failed <= packet;
}

bool FailedFrames::InFirstGopOfRun(std::int64_t n, std::int64_t runStart) const {
  return index_ != nullptr && index_->StartFor(n) <= runStart && index_->KeyBefore(runStart) >= 0;
}

void FailedFrames::NumberedFail(std::int64_t from, std::int64_t closedFrom) {
  spans_.push_back({from, closedFrom});
  if (spans_.size() > kRememberedSpans) spans_.pop_front();
}

// A good key picture depends on no picture before it.
void FailedFrames::KeyPictureCameOut(std::int64_t number) {
  for (Span& span : spans_) {
    if (span.until == INT64_MAX && number >= span.closedFrom) span.until = number;
  }
}

bool FailedFrames::NumberedFails(std::int64_t n) const {
  return std::any_of(spans_.begin(), spans_.end(),
                     [&](const Span& span) { return span.from <= n && n < span.until; });
}

bool FailedFrames::LastsPast(std::int64_t reach, std::int64_t number) const {
  return std::any_of(spans_.begin(), spans_.end(),
                     [&](const Span& span) { return span.from <= reach && span.until > number; });
}

}  // namespace pelmora
