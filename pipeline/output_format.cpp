#include "pipeline/output_format.h"

#include <numeric>

namespace pelmora {

OutputFormat RawOutput() { return {}; }

OutputFormat Y4mOutput(std::uint32_t width, std::uint32_t height, std::uint32_t rate,
                       std::uint32_t scale) {
  if (rate == 0 || scale == 0) {
    rate = 25;
    scale = 1;
  }
  const std::uint32_t common = std::gcd(rate, scale);
  OutputFormat format;
  format.streamHeader = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                        " F" + std::to_string(rate / common) + ":" +
                        std::to_string(scale / common) +
                        " Ip A0:0 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED\n";
  format.framePrefix = "FRAME\n";
  return format;
}

}  // namespace pelmora
