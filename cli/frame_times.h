// Frame numbers for times: --start-time and --end-time name the first frame shown at or
// after a time, counted in seconds from the first frame.
#pragma once

#include <cstdint>

#include "avi/avi_source.h"

namespace pelmora::cli {

// The first frame of the open source shown at or after `seconds` after its frame 0: by
// the presentation times of the index in the containers other than AVI (where every
// picture has one), else frame n at n * dwScale / dwRate seconds. The source's length
// when no frame is shown that late.
std::uint32_t FrameAtTime(const AviSource& source, double seconds);

}  // namespace pelmora::cli
