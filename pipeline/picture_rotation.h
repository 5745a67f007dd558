// Pictures turned as a file's display matrix says, before they are fitted and converted:
// a phone clip stored sideways comes out upright. Only quarter turns are made; a matrix
// that also mirrors or turns by another angle is taken as its nearest quarter turn.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/packed_dib.h"

namespace pelmora {

class PictureRotator {
 public:
  // The picture turned `degrees` clockwise (0, 90, 180 or 270) as a PackedDib owned by the
  // rotator (valid until the next Rotate), stored bottom row first; `picture` itself for
  // 0 and for pictures it cannot turn (not BI_RGB at 8, 16, 24 or 32 bits). Null when
  // there is no memory for it.
  const BITMAPINFOHEADER* Rotate(const BITMAPINFOHEADER* picture, int degrees);

 private:
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t blockBytes_ = 0;
};

}  // namespace pelmora
