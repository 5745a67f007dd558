// Scaling of one plane of Y, Cb or Cr samples to another size, with the arithmetic of the
// working image's scaler applied to each sample as to one colour component: equal sizes
// are copied, enlargements interpolate linearly (truncating toward the earlier sample),
// reductions average over areas (every division rounding down); rows are resampled to
// the new width first, then combined vertically.
//
// Planes are stored top row first, and the scaling is anchored at their top-left corner:
// row 0 of the target comes from row 0 of the source, as column 0 from column 0. (The
// working image is stored bottom row first, so its scaler anchors at the bottom-left.)
// A plane's scaling therefore equals the working image's scaling of one component of the
// picture turned upside down, and turned back.
//
// Samples are bytes or 16-bit words (9 to 16 significant bits); the arithmetic is the
// same exact integer arithmetic for both, formed in 64 bits for words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pelmora {

namespace simd {
class ScaleWorkspace;
}

class PlaneScaler {
 public:
  PlaneScaler();
  ~PlaneScaler();
  PlaneScaler(const PlaneScaler&) = delete;
  PlaneScaler& operator=(const PlaneScaler&) = delete;

  // Writes targetWidth x targetHeight samples, rows targetStride bytes apart, from
  // sourceWidth x sourceHeight samples, rows sourceStride bytes apart. Sizes are at least
  // 1. False, with nothing written, when memory for the scratch rows cannot be had. The
  // plans of the last size pair are kept: one scaler per kind of plane avoids rebuilding
  // them for every plane.
  bool Scale(const std::uint8_t* source, std::ptrdiff_t sourceStride, std::int32_t sourceWidth,
             std::int32_t sourceHeight, std::uint8_t* target, std::ptrdiff_t targetStride,
             std::int32_t targetWidth, std::int32_t targetHeight);
  // Words hold values of `bits` bits (1 to 16); the fast kernels need the bound.
  bool Scale(const std::uint16_t* source, std::ptrdiff_t sourceStride, std::int32_t sourceWidth,
             std::int32_t sourceHeight, std::uint16_t* target, std::ptrdiff_t targetStride,
             std::int32_t targetWidth, std::int32_t targetHeight, int bits = 16);

 private:
  std::unique_ptr<simd::ScaleWorkspace> workspace_;
};

}  // namespace pelmora
