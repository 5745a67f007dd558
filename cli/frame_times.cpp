#include "cli/frame_times.h"

#include <cmath>
#include <memory>
#include <string>

#include "media/media_container.h"
#include "media/media_file.h"

namespace pelmora::cli {

namespace {

// A little less than a time asked for still counts as reaching it: times written in
// milliseconds meet frame times that the time base does not give exactly.
constexpr double kTimeTolerance = 1e-6;

// Frame n at n * scale / rate.
std::uint32_t FrameAtConstantRate(const AviSource& source, double seconds) {
  const double rate = source.streamInfo.dwRate;
  const double scale = source.streamInfo.dwScale;
  const std::uint32_t length = source.streamInfo.dwLength;
  if (rate <= 0 || scale <= 0) return seconds <= kTimeTolerance ? 0 : length;
  const double frames = std::ceil(seconds * rate / scale - kTimeTolerance);
  return frames >= length ? length : static_cast<std::uint32_t>(std::max(frames, 0.0));
}

}  // namespace

std::uint32_t FrameAtTime(const AviSource& source, double seconds) {
  const std::uint32_t length = source.streamInfo.dwLength;
  const ProbedContainer probed = ProbeContainer(source.path);
  if (probed.kind != ProbedContainer::Kind::kMedia) return FrameAtConstantRate(source, seconds);
  // The open source holds the file's index: this opening shares it.
  std::string failure;
  const std::shared_ptr<const MediaFile> file =
      OpenMediaFile(source.path, probed.format, {}, &failure);
  if (!file || source.streamOrdinal < 0 ||
      static_cast<std::size_t>(source.streamOrdinal) >= file->videos.size()) {
    return FrameAtConstantRate(source, seconds);
  }
  const MediaVideoStream& video = file->videos[static_cast<std::size_t>(source.streamOrdinal)];
  const MediaIndex& index = *video.index;
  const AVRational timeBase = video.parameters->timeBase;
  const std::int64_t pictures = std::min<std::int64_t>(index.pictures(), length);
  if (pictures == 0 || timeBase.num <= 0 || timeBase.den <= 0) {
    return FrameAtConstantRate(source, seconds);
  }
  const auto pts = [&](std::int64_t rank) {
    return index.packet(index.DecodeOrdinalOfRank(rank)).pts;
  };
  for (std::int64_t rank = 0; rank < pictures; ++rank) {
    if (pts(rank) == AV_NOPTS_VALUE) return FrameAtConstantRate(source, seconds);
  }
  const std::int64_t first = pts(0);
  for (std::int64_t rank = 0; rank < pictures; ++rank) {
    const double shown = static_cast<double>(pts(rank) - first) * av_q2d(timeBase);
    if (shown >= seconds - kTimeTolerance) return static_cast<std::uint32_t>(rank);
  }
  return length;
}

}  // namespace pelmora::cli
