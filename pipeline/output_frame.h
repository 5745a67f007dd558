// The planes of an output frame in the output's own layout, made from the converter's
// 8-bit planes, whose rows are padded to a multiple of 16 samples: each row of the output
// read at its plane's own stride (Y: lumaWidth; Cb/Cr: lumaWidth / 2, or lumaWidth at
// 4:4:4). 4:2:0 comes from the converter's planes, 4:2:2 from its horizontally decimated
// chroma, 4:4:4 from its full chroma, and depths above 8 as each sample shifted up
// (v << (depth - 8)), two bytes little-endian, as FFmpeg widens studio-range samples.
//
// 8-bit 4:2:0 keeps the converter's own frame size (OutputFrameBytes on the RGB route), odd sizes
// included: width x height bytes of Y, then (width x height) / 4 bytes of each chroma plane taken
// as rows of (width + 1) / 2 samples. Elsewhere the layout is OutputPlaneLayout's.
#pragma once

#include <cstdint>

#include "engine/frame_converter.h"
#include "pipeline/run_request.h"

namespace pelmora {

// Writes the converter's last frame, converted at width x height, in the shape's chroma
// and depth to `out` (OutputFrameBytes bytes). False when the converter lacks a plane the
// format takes or a plane is smaller than what is read from it.
bool PackOutputFrame(const FrameConverter& converter, std::uint32_t width, std::uint32_t height,
                     const OutputShape& shape, std::uint8_t* out);

}  // namespace pelmora
