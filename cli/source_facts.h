// What the stream header of the information block does not say about a source's video
// stream, as FFmpeg reads it: codec, pixel format and depth, colour matrix, range,
// primaries and transfer, sample aspect ratio, field order, duration and display rotation.
// --info prints them after the block; a conversion takes the rotation from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "avi/avi_source.h"

namespace pelmora::cli {

struct SourceFacts {
  std::string codec;        // "h264 (High)"
  std::string pixelFormat;  // "yuv420p10le", or "unknown"
  int bitDepth = 0;         // 0: unknown
  std::string matrix;       // FFmpeg's names: "bt709", "unspecified", ...
  std::string range;        // "limited", "full" or "unspecified"
  std::string primaries;
  std::string transfer;
  std::string sampleAspect;  // "1:1", or "unknown"
  std::string fieldOrder;    // "progressive", "top field first", ... or "unknown"
  double seconds = -1;       // the stream's duration; negative: unknown
  int rotation = 0;          // degrees clockwise the display matrix turns the picture
  int outputMatrix = 0;      // the --matrix value that is the source's matrix; 0: none
};

// The facts of the open source's video stream; unset when FFmpeg cannot read them. An AVI
// file is opened again for them; the other containers' were read when the source opened.
std::optional<SourceFacts> ReadSourceFacts(const AviSource& source);

// The lines --info prints, each ending in a line feed: one per fact, then a warning when
// the source's matrix is known and is not `outputMatrix` (601, 709 or 2020).
std::vector<std::string> SourceFactLines(const SourceFacts& facts, int outputMatrix);

}  // namespace pelmora::cli
