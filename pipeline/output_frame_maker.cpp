/*
 * Makes one output frame by one of two routes: the picture's planes converted straight into `out`,
 * or a DIB turned, fitted, converted and packed, where the first step that fails ends the chain.
 */
#include "pipeline/output_frame_maker.h"

#include "pipeline/output_frame.h"

namespace pelmora {

MadeFrame OutputFrameMaker::FromDib(FrameConverter& converter, const BITMAPINFOHEADER* dib,
                                    std::uint8_t* out) {
  const auto width = static_cast<std::int32_t>(width_);
  const auto height = static_cast<std::int32_t>(height_);
  // Turning comes before fitting, so that the fit compares the turned picture's sides with the
  // output's.
  const BITMAPINFOHEADER* turned = rotator_.Rotate(dib, shape_.rotation);
  const BITMAPINFOHEADER* picture =
      turned == nullptr ? nullptr : fitter_.Fit(turned, shape_.fit, width, height);
  const bool made = picture != nullptr && converter.ConvertFrame(picture, width, height) &&
                    PackOutputFrame(converter, width_, height_, shape_, out);
  return made ? MadeFrame::kMade : MadeFrame::kConvertFailed;
}

MadeFrame OutputFrameMaker::FromPicture(FrameConverter& converter, const AVFrame& picture,
                                        std::uint8_t* out) {
  // Cleared first, so that after the planar route composed() doesn't give the picture of an
  // earlier call.
  composed_ = nullptr;
  if (planar() && TakesPlanarRoute(static_cast<AVPixelFormat>(picture.format))) {
    return planes_.Convert(picture, shape_, width_, height_, out) ? MadeFrame::kMade
                                                                  : MadeFrame::kConvertFailed;
  }
  composed_ = composer_.Compose(&picture);
  if (composed_ == nullptr) return MadeFrame::kNotComposed;
  return FromDib(converter, composed_, out);
}

}  // namespace pelmora
