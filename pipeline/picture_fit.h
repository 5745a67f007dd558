// How a decoded picture meets the output's aspect ratio before the engine imports it:
//   stretch  the picture as it is; the engine scales it to the output size
//   crop     the picture cut, centred, to the output's aspect ratio
//   pad      black borders added, centred, up to the output's aspect ratio
// Offsets and sizes of a cut or padded picture are even, so that its 4:2:0 chroma stays
// centred. The picture's own pixel aspect ratio is not considered: pixels count as square.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/packed_dib.h"

namespace pelmora {

enum class FitMode { kStretch, kCrop, kPad };

// The rectangle a fit takes from, or puts the picture into: x, y, width and height.
struct FitGeometry {
  std::int32_t width = 0;  // of the fitted picture
  std::int32_t height = 0;
  std::int32_t x = 0;  // crop: where the cut starts in the picture; pad: where the
  std::int32_t y = 0;  // picture starts in the padded one (y from the top)
};

// The geometry of fitting a width x height picture to an outputWidth x outputHeight
// output.
FitGeometry FitPictureGeometry(FitMode mode, std::int32_t width, std::int32_t height,
                               std::int32_t outputWidth, std::int32_t outputHeight);

class PictureFitter {
 public:
  // The picture fitted for the output, as a PackedDib owned by the fitter (valid until the
  // next Fit), or `picture` itself for stretch and for pictures that cannot be cut (not
  // BI_RGB, or smaller than 2 x 2). Null when there is no memory for it.
  const BITMAPINFOHEADER* Fit(const BITMAPINFOHEADER* picture, FitMode mode,
                              std::int32_t outputWidth, std::int32_t outputHeight);

 private:
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t blockBytes_ = 0;
};

}  // namespace pelmora
