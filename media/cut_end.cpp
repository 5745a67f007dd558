#include "media/cut_end.h"

#include <algorithm>
#include <cstdlib>

namespace pelmora {

namespace {

// Pictures in decode order between a picture and one shown next to it, at most counted.
constexpr std::int64_t kReorderReach = 16;

}  // namespace

std::int64_t ReorderReach(const std::vector<std::int64_t>& decodeOfRank) {
  std::int64_t reach = 1;
  for (std::size_t rank = 0; rank < decodeOfRank.size(); ++rank) {
    reach = std::max(reach, std::abs(decodeOfRank[rank] - static_cast<std::int64_t>(rank)) + 1);
  }
  return std::min(reach, kReorderReach);
}

bool ShownOnlyByTheLastDecoded(const std::vector<std::int64_t>& decodeOfRank, std::size_t rank,
                               std::int64_t decoded) {
  const std::int64_t reach = ReorderReach(decodeOfRank);
  return std::all_of(decodeOfRank.begin() + static_cast<std::ptrdiff_t>(rank), decodeOfRank.end(),
                     [&](std::int64_t d) { return d >= decoded - reach; });
}

}  // namespace pelmora
