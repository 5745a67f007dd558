/*
 * Draws a one-line status on standard error by returning to the first column and overwriting it.
 * Update and UpdateIndexing share the throttle time and the shown flag. UpdateIndexing also moves
 * the start time from which Update measures speed, so indexing belongs before the frames.
 */
#include "cli/progress_line.h"

#include <cstdio>

namespace pelmora::cli {

namespace {
// Redrawing more often than this only costs terminal output.
constexpr std::chrono::milliseconds kRedrawInterval{100};
}  // namespace

ProgressLine::ProgressLine(bool enabled) : enabled_(enabled), started_(Clock::now()) {}

void ProgressLine::Update(std::uint32_t done, std::uint32_t total) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // The first draw and the last frame skip the wait, so the final count appears.
  if (shown_ && done != total && now - lastDrawn_ < kRedrawInterval) return;
  lastDrawn_ = now;

  const double seconds = std::chrono::duration<double>(now - started_).count();
  const double framesPerSecond = seconds > 0 ? done / seconds : 0;
  // With 50 of 200 frames done in 2 s, 25 fps leaves 150 / 25 = 6 s, shown as 0:06. The difference
  // is unsigned, so done must not exceed total.
  const long secondsLeft =
      framesPerSecond > 0 ? static_cast<long>((total - done) / framesPerSecond + 0.5) : 0;
  std::fprintf(stderr, "\rframe %u/%u  %.1f fps  %ld:%02ld left\033[K", done, total,
               framesPerSecond, secondsLeft / 60, secondsLeft % 60);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::UpdateIndexing(std::int64_t done, std::int64_t total) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  started_ = now;
  // The index is done: what is printed next starts on a clean line.
  if (total > 0 && done >= total) {
    Clear();
    return;
  }
  if (shown_ && now - lastDrawn_ < kRedrawInterval) return;
  lastDrawn_ = now;
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  std::fprintf(stderr, "\rindexing %d%%\033[K", percent);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace pelmora::cli
