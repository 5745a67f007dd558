// The bytes of one 4:2:0 output frame at QCIF (176 x 144) and at CIF (352 x 288), as
// the tests count output: in bytes of a file or of a buffer read from one.
#pragma once

#include <cstddef>

namespace pelmora::testing {

inline constexpr std::size_t kQcifFrameBytes = 176 * 144 * 3 / 2;
inline constexpr std::size_t kCifFrameBytes = 352 * 288 * 3 / 2;

}  // namespace pelmora::testing
