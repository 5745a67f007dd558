// How a conversion's pictures reach the output planes. --route planes takes the decoded
// planes of YUV sources only: a source of RGB (or other) pictures takes the RGB route,
// with a notice, and the planar route's output is the planes as they are, so that
// --fit crop or pad and a display rotation, which it does not apply, refuse the run.
#pragma once

#include <optional>
#include <string>

#include "cli/options.h"
#include "cli/source_facts.h"
#include "pipeline/run_request.h"

namespace pelmora::cli {

struct RouteChoice {
  OutputRoute route = OutputRoute::kRgb;
  bool fullRange = false;  // the planar route's samples are full range (yuvj, or so tagged)
  std::string notice;      // for standard error: why the planar route is not taken
  std::string refusal;     // for standard error: why the run cannot go on; empty when it can
};

// The route for converting INPUT as `options` declare it, whose video stream has `facts`
// (unset: unknown, or a headerless INPUT) and whose pictures are turned by `rotation`
// degrees.
RouteChoice ChooseRoute(const Options& options, const std::optional<SourceFacts>& facts,
                        int rotation);

}  // namespace pelmora::cli
