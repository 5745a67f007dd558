// Headerless YUV files: nothing in them says their size, planes or rate, so the user
// declares them for a path before it is opened, and the container probe and every later
// open of that path read it with FFmpeg's rawvideo demuxer and those facts.
#pragma once

#include <optional>
#include <string>

namespace pelmora {

struct RawVideoFacts {
  std::string videoSize;    // "WxH"
  std::string pixelFormat;  // FFmpeg's name: yuv420p, yuv422p10le, ...
  std::string frameRate;    // "N/D"
};

// Declares `path` a headerless YUV file with `facts`, for the rest of the process.
void DeclareRawVideo(const std::string& path, const RawVideoFacts& facts);

// The facts declared for `path`, if any.
std::optional<RawVideoFacts> DeclaredRawVideo(const std::string& path);

}  // namespace pelmora
