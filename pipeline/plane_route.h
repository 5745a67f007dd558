// The planar route: a decoded YUV picture's own planes turned into the output's planes
// without the round trip through RGB.
//
// Each plane is scaled by itself to its output size (PlaneScaler: area averaging down,
// linear interpolation up, anchored at the top-left, as planes are stored top row first),
// working at the source's depth. Where the output's chroma is coarser than the source's
// in a direction (4:4:4 to 4:2:2 or 4:2:0, 4:2:2 to 4:2:0), the chroma plane is scaled to
// the output's luma size in that direction and then halved with the 12-tap decimation;
// where it is as fine or finer (4:2:0 to 4:2:2 or 4:4:4), it is scaled straight to its
// output size, so that enlarging chroma is the same linear interpolation. The depth
// changes last, by the exact shifts of engine/plane_format.h. At the source's size,
// sampling and depth the output is the decoded planes themselves.
//
// Sample values pass through as they are: full-range (yuvj) pictures stay full range.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "engine/plane_scaling.h"
#include "pipeline/run_request.h"

namespace pelmora {

// Whether pictures of `format` can take the planar route: three planes of Y, Cb and Cr
// at 4:2:0, 4:2:2 or 4:4:4 with 8 to 16 bits a sample, little-endian above 8 (yuv420p,
// yuvj422p, yuv420p10le, yuv444p16le, ...), or 8-bit Y with interleaved chroma (nv12,
// nv21, nv16, nv24). Not: RGB, alpha, big-endian, paletted, packed or hardware formats.
bool TakesPlanarRoute(AVPixelFormat format);

// Converts pictures, keeping the scaling plans and scratch memory of the sizes in use
// from one picture to the next. One per thread.
class PlaneConverter {
 public:
  // Writes the output frame of `picture` at width x height (at least 1 x 1) with
  // shape.chroma and shape.depth (8, 10 or 16) to `out`: Y, Cb and Cr back to back, rows
  // without padding, two bytes little-endian a sample above 8 bits, as
  // OutputPlaneLayout(width, height, shape.chroma, shape.depth) lays them out
  // (frameBytes bytes; 2-byte aligned above 8 bits). False, with `out` in an unspecified
  // state, when the picture's format cannot take the route (TakesPlanarRoute), its planes
  // are missing, a size or the depth is out of range, `out` is misaligned, or memory runs
  // short.
  bool Convert(const AVFrame& picture, const OutputShape& shape, std::uint32_t width,
               std::uint32_t height, std::uint8_t* out);

 private:
  PlaneScaler luma_, chroma_;
  std::vector<std::uint8_t> cb_, cr_;  // interleaved chroma, separated
  // A plane between steps: scaled, halved in width, and done but at the source's depth.
  std::vector<std::uint8_t> scaled_, halved_, atSourceDepth_;
};

}  // namespace pelmora
