// ClipTable: 1024 bytes indexed from -384 to 639 that clamp a signed filter result
// to a byte: entry i is 0 for negative i, 255 above 255, and i otherwise.
#pragma once

#include <cstdint>

namespace pelmora {

constexpr int kClipTableBytes = 1024;
constexpr int kClipTableLowest = -384;  // index of the block's first entry

// Fills a kClipTableBytes block; the entry for index 0 is at block - kClipTableLowest.
inline void FillClipTable(std::uint8_t* block) {
  for (int i = 0; i < kClipTableBytes; ++i) {
    const int index = i + kClipTableLowest;
    block[i] = static_cast<std::uint8_t>(index < 0 ? 0 : index > 255 ? 255 : index);
  }
}

}  // namespace pelmora
