// What a run writes around the planes of its frames: raw 4:2:0 (nothing) or a Y4M
// stream (a stream header, and "FRAME\n" before every frame).
#pragma once

#include <cstdint>
#include <string>

namespace pelmora {

struct OutputFormat {
  std::string streamHeader;  // written once, before the first frame
  std::string framePrefix;   // written before each frame's planes
};

// Planar Y, Cb, Cr frames back to back, no header.
OutputFormat RawOutput();

// A Y4M stream of width x height pictures at rate/scale frames a second (the fraction
// reduced; 25/1 when either is 0), 4:2:0 with chroma at the centre of each 2 x 2 block,
// studio range:
//   YUV4MPEG2 W<width> H<height> F<rate>:<scale> Ip A0:0 C420jpeg XYSCSS=420JPEG
//   XCOLORRANGE=LIMITED
// on one line, then "FRAME\n" and the planes of each frame.
OutputFormat Y4mOutput(std::uint32_t width, std::uint32_t height, std::uint32_t rate,
                       std::uint32_t scale);

}  // namespace pelmora
