/*
 * Decides between the RGB and the planar route by checks in a fixed order: the option, the pixel
 * format, the fit, then the rotation. The choice starts as the RGB route and becomes planar once
 * every check has passed. A refusal also carries that default route, so a caller has to look at
 * refusal before using route.
 */
#include "cli/route_choice.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "pipeline/plane_route.h"

namespace pelmora::cli {

RouteChoice ChooseRoute(const Options& options, const std::optional<SourceFacts>& facts,
                        int rotation) {
  RouteChoice choice;
  if (options.route != OutputRoute::kPlanes) return choice;
  // A headerless INPUT's planes are as declared; any other's as FFmpeg reads its stream.
  std::string pixelFormat = "unknown";
  std::string range;
  if (const std::optional<RawInput> raw = InputAsRaw(options)) {
    pixelFormat = raw->pixelFormat;
  } else if (facts) {
    pixelFormat = facts->pixelFormat;
    range = facts->range;
  }
  const AVPixelFormat format = av_get_pix_fmt(pixelFormat.c_str());
  if (!TakesPlanarRoute(format)) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // Palette formats count as RGB here, so pal8 is reported as RGB; a name without a descriptor
    // is printed as it stands.
    const bool rgb = descriptor != nullptr &&
                     (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0;
    choice.notice = options.input + " has " + (rgb ? std::string("RGB") : pixelFormat) +
                    " pictures: they take the RGB route";
    return choice;
  }
  if (options.fit != Fit::Stretch) {
    choice.refusal =
        "--route planes scales the planes as they are: --fit crop and --fit pad take "
        "--route rgb";
    return choice;
  }
  if (rotation != 0) {
    choice.refusal = options.input + " is shown turned by " + std::to_string(rotation) +
                     " degrees, which --route planes does not apply: add --rotate none, or "
                     "use --route rgb";
    return choice;
  }
  choice.route = OutputRoute::kPlanes;
  // Position 0 limits the search to a prefix, as in yuvj420p. A headerless input leaves range
  // empty, so its format name alone decides.
  choice.fullRange = pixelFormat.rfind("yuvj", 0) == 0 || range == "full";
  return choice;
}

}  // namespace pelmora::cli
