// The pictures a transport stream starts on one of its streams, read from its packets
// themselves. The demuxer's parser joins a picture whose first start code was damaged to
// the picture before it, with no warning: the packet it gives holds the data of both, and
// the picture it lost leaves a gap in the timestamps. Each PES packet that carries a
// presentation timestamp starts a picture, so one at a place where the demuxer gave no
// packet is a picture lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmora {

// The positions of the transport packets in which the PES packets of the program id `pid`
// in the transport stream `path` (packets of 188 bytes) that carry a presentation
// timestamp start, in file order; empty where the file cannot be read or has packets of
// another size. Packets that lost their sync byte are passed over.
std::vector<std::int64_t> TimestampedPesStarts(const std::string& path, int pid);

}  // namespace pelmora
