// Row i of a plane of samples whose rows lie `stride` bytes apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora {

template <class Sample>
const Sample* RowAt(const Sample* plane, std::ptrdiff_t stride, std::int32_t i) {
  return reinterpret_cast<const Sample*>(reinterpret_cast<const std::uint8_t*>(plane) + stride * i);
}

template <class Sample>
Sample* RowAt(Sample* plane, std::ptrdiff_t stride, std::int32_t i) {
  return reinterpret_cast<Sample*>(reinterpret_cast<std::uint8_t*>(plane) + stride * i);
}

}  // namespace pelmora
