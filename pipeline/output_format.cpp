/*
 * Works out the size of an output frame's planes and builds the text that goes around them in a
 * Y4M stream. The layout and the colour tag must agree on sampling and depth, since a reader finds
 * the next frame by the sizes the header implies.
 */
#include "pipeline/output_format.h"

#include <numeric>

namespace pelmora {

// Halved chroma sizes round up, so odd edges keep a sample: 5 x 3 in 4:2:0 has 15 luma and 3 x 2
// chroma samples, 27 bytes at depth 8 and 54 at depth 10.
PlaneLayout OutputPlaneLayout(std::uint32_t width, std::uint32_t height, ChromaFormat chroma,
                              int depth) {
  PlaneLayout layout{};
  const bool halfWidth = chroma != ChromaFormat::k444;
  const bool halfHeight = chroma == ChromaFormat::k420;
  layout.width[0] = width;
  layout.height[0] = height;
  for (int plane = 1; plane < 3; ++plane) {
    layout.width[plane] = halfWidth ? (width + 1) / 2 : width;
    layout.height[plane] = halfHeight ? (height + 1) / 2 : height;
  }
  layout.bytesPerSample = depth > 8 ? 2 : 1;
  for (int plane = 0; plane < 3; ++plane) {
    // Widened to 64 bits before multiplying, or a large plane would overflow.
    layout.frameBytes +=
        std::uint64_t{layout.width[plane]} * layout.height[plane] * layout.bytesPerSample;
  }
  return layout;
}

namespace {

// The colour space tag and its sampling extension: "C420jpeg XYSCSS=420JPEG" and so on.
std::string Y4mColourSpace(ChromaFormat chroma, int depth) {
  const char* sampling = chroma == ChromaFormat::k444   ? "444"
                         : chroma == ChromaFormat::k422 ? "422"
                                                        : "420";
  if (chroma == ChromaFormat::k420 && depth == 8) return "C420jpeg XYSCSS=420JPEG";
  const std::string bits = depth == 8 ? "" : "p" + std::to_string(depth);
  // The extension takes a capital P where the tag has a small one: "p10" becomes "P10".
  std::string upper = bits;
  if (!upper.empty()) upper[0] = 'P';
  return "C" + std::string(sampling) + bits + " XYSCSS=" + sampling + upper;
}

}  // namespace

OutputFormat Y4mOutput(std::uint32_t width, std::uint32_t height, std::uint32_t rate,
                       std::uint32_t scale, ChromaFormat chroma, int depth, bool fullRange) {
  // Also keeps the divisor below from being 0, as gcd(0, 0) is. A rate of 30000 over 1000 comes
  // out as 30:1.
  if (rate == 0 || scale == 0) {
    rate = 25;
    scale = 1;
  }
  const std::uint32_t common = std::gcd(rate, scale);
  OutputFormat format;
  format.streamHeader = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                        " F" + std::to_string(rate / common) + ":" +
                        std::to_string(scale / common) + " Ip A0:0 " +
                        Y4mColourSpace(chroma, depth) +
                        (fullRange ? " XCOLORRANGE=FULL\n" : " XCOLORRANGE=LIMITED\n");
  format.framePrefix = "FRAME\n";
  return format;
}

}  // namespace pelmora
