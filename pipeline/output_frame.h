// The planes of an output frame in the output's own layout (OutputPlaneLayout), made
// from the converter's 8-bit planes for the formats it does not write itself: 4:2:2 from
// its horizontally decimated chroma, 4:4:4 from its full chroma, and depths above 8 as
// each sample shifted up (v << (depth - 8)), two bytes little-endian, as FFmpeg widens
// studio-range samples.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/frame_converter.h"
#include "pipeline/output_format.h"

namespace pelmora {

class OutputFramePacker {
 public:
  // Packs the converter's last frame into the layout's frameBytes; false when the
  // converter lacks a plane the format takes, or when there is no memory.
  bool Pack(const FrameConverter& converter, const PlaneLayout& layout, ChromaFormat chroma,
            int depth);
  const std::uint8_t* bytes() const { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pelmora
