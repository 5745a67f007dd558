// One output frame of a run, made by the route its shape asks for, on one thread: a
// decoded YUV picture on the planar route goes to the output as its own planes
// (PlaneConverter); every other picture is composed into a PackedDib where it is not one
// already, turned, fitted and converted by a FrameConverter, and its planes packed into
// the output's layout. The run frame by frame and each worker of the pipeline have one.
#pragma once

#include <cstdint>

#include "engine/frame_converter.h"
#include "media/dib_composer.h"
#include "pipeline/picture_fit.h"
#include "pipeline/picture_rotation.h"
#include "pipeline/plane_route.h"
#include "pipeline/run_request.h"

namespace pelmora {

enum class MadeFrame : std::uint8_t {
  kMade,
  kNotComposed,    // the picture could not be composed (see composerOutOfMemory)
  kConvertFailed,  // turning, fitting, converting or packing failed
};

class OutputFrameMaker {
 public:
  // `order`: how pictures converted to BGR are stored (see DibComposer); kBottomUp where
  // composed() is shown.
  OutputFrameMaker(const RunRange& range, const OutputShape& shape,
                   ConvertedRows order = ConvertedRows::kBottomUp)
      : width_(range.width), height_(range.height), shape_(shape), composer_(order) {}

  // The frame of a PackedDib, converted by `converter`, into `out` (OutputFrameBytes).
  MadeFrame FromDib(FrameConverter& converter, const BITMAPINFOHEADER* dib, std::uint8_t* out);
  // The frame of a decoded picture into `out`: its planes where the shape asks for the
  // planar route and the picture can take it, else as FromDib of the picture composed.
  MadeFrame FromPicture(FrameConverter& converter, const AVFrame& picture, std::uint8_t* out);

  // Whether pictures of the shape take the planar route where their format allows.
  bool planar() const { return shape_.route == OutputRoute::kPlanes; }
  // Whether the last FromPicture that gave kNotComposed failed for want of memory.
  bool composerOutOfMemory() const { return composer_.outOfMemory(); }
  // The PackedDib the last FromPicture composed; null when it took the planar route.
  const BITMAPINFOHEADER* composed() const { return composed_; }

 private:
  const std::uint32_t width_;
  const std::uint32_t height_;
  const OutputShape shape_;
  PlaneConverter planes_;
  DibComposer composer_;
  PictureRotator rotator_;
  PictureFitter fitter_;
  const BITMAPINFOHEADER* composed_ = nullptr;
};

}  // namespace pelmora
