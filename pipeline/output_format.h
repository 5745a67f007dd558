// What a run writes around the planes of its frames: raw 4:2:0 (nothing) or a Y4M
// stream (a stream header, and "FRAME\n" before every frame).
#pragma once

#include <cstdint>
#include <string>

namespace pelmora {

// The sampling of the output's chroma planes, and the bits of every sample (8, 10 or 16;
// two bytes little-endian above 8).
enum class ChromaFormat { k420, k422, k444 };

// The planes of one output frame: their sizes in samples and the bytes of the whole frame
// (Y, Cb, Cr back to back, rows without padding).
struct PlaneLayout {
  std::uint32_t width[3];
  std::uint32_t height[3];
  std::uint32_t bytesPerSample;
  std::uint64_t frameBytes;
};
PlaneLayout OutputPlaneLayout(std::uint32_t width, std::uint32_t height, ChromaFormat chroma,
                              int depth);

// What is written around the frames' planes; empty (OutputFormat{}) for planar Y, Cb, Cr
// frames back to back, no header.
struct OutputFormat {
  std::string streamHeader;  // written once, before the first frame
  std::string framePrefix;   // written before each frame's planes
};

// A Y4M stream of width x height pictures at rate/scale frames a second (the fraction
// reduced; 25/1 when either is 0), studio range (XCOLORRANGE=LIMITED) unless `fullRange`
// (XCOLORRANGE=FULL: the planar route's samples of a full-range source). 8-bit 4:2:0 has its chroma
// at the centre of each 2 x 2 block:
//   YUV4MPEG2 W<width> H<height> F<rate>:<scale> Ip A0:0 C420jpeg XYSCSS=420JPEG
//   XCOLORRANGE=LIMITED
// on one line, then "FRAME\n" and the planes of each frame. The other formats name their
// sampling and depth in place of "C420jpeg XYSCSS=420JPEG": C422 XYSCSS=422,
// C444 XYSCSS=444, C420p10 XYSCSS=420P10, C444p16 XYSCSS=444P16 and so on.
OutputFormat Y4mOutput(std::uint32_t width, std::uint32_t height, std::uint32_t rate,
                       std::uint32_t scale, ChromaFormat chroma = ChromaFormat::k420, int depth = 8,
                       bool fullRange = false);

}  // namespace pelmora
