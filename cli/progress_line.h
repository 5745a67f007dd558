// The self-updating progress line on a terminal: frame, total, frames per second and
// time left, redrawn in place on standard error.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelmora::cli {

class ProgressLine {
 public:
  // A disabled line draws nothing (standard error is no terminal, or --quiet).
  explicit ProgressLine(bool enabled);

  void Update(std::uint32_t done, std::uint32_t total);
  // While an input other than AVI is indexed on open: "indexing NN%", `done` of `total`
  // bytes (0: unknown). The frame rate of the run counts from the last of these.
  void UpdateIndexing(std::int64_t done, std::int64_t total);
  // Erases the line, so that a message or the summary starts on a clean line.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point started_;
  Clock::time_point lastDrawn_;
};

}  // namespace pelmora::cli
