// A stream cut off after a reference picture lacks the pictures decoded after it that are
// shown before it (the B-frames of a transport stream cut on a packet boundary, of an MP4
// trimmed by its decode times): at a constant frame rate, the frame times they leave empty
// are followed only by pictures decoded last. Damage elsewhere (a timestamp moved past the
// others) leaves a time empty that pictures decoded before follow.
#pragma once

#include <cstdint>
#include <vector>

namespace pelmora {

// How far apart in decode order pictures shown one after the other lie, at most 16;
// `decodeOfRank` gives each picture's decode ordinal in the order they are shown.
std::int64_t ReorderReach(const std::vector<std::int64_t>& decodeOfRank);

// Whether every picture shown from `rank` on lies among the last of the `decoded` pictures
// in decode order, no further from the end than the reorder reach.
bool ShownOnlyByTheLastDecoded(const std::vector<std::int64_t>& decodeOfRank, std::size_t rank,
                               std::int64_t decoded);

}  // namespace pelmora
