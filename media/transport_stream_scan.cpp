/*
 * Walks the file in steps of 188 bytes and collects the offsets of packets that pass every header
 * check, keeping no state from one packet to the next.
 */
#include "media/transport_stream_scan.h"

#include <cstdio>
#include <memory>

namespace pelmora {

namespace {

constexpr std::size_t kPacketSize = 188;
constexpr std::uint8_t kSync = 0x47;
constexpr std::size_t kPacketsPerRead = 4096;

}  // namespace

std::vector<std::int64_t> TimestampedPesStarts(const std::string& path, int pid) {
  std::vector<std::int64_t> starts;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             std::fclose);
  if (!file) return starts;
  // A whole number of packets (770048 bytes), so that no packet straddles two full reads.
  std::vector<std::uint8_t> buffer(kPacketSize * kPacketsPerRead);
  std::int64_t offset = 0;
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    for (std::size_t at = 0; at + kPacketSize <= got; at += kPacketSize) {
      const std::uint8_t* packet = buffer.data() + at;
      if (packet[0] != kSync) {
        // Only a missing sync byte at offset 0 rejects the file.
        if (offset + static_cast<std::int64_t>(at) == 0) return {};
        continue;
      }
      const bool unitStart = (packet[1] & 0x40) != 0;
      // The pid is 13 bits across two bytes: 0x41 0x00 is a unit start on pid 256.
      if (!unitStart || ((packet[1] & 0x1F) << 8 | packet[2]) != pid) continue;
      const int control = packet[3] >> 4 & 3;
      if ((control & 1) == 0) continue;  // no payload
      std::size_t payload = 4;
      // An adaptation field comes first, after its own length byte: a length of 7 puts the payload
      // at 12.
      if ((control & 2) != 0) payload += 1 + packet[4];
      // The PES header: start code, stream id, length, flags (the first of the second byte:
      // a presentation timestamp follows).
      if (payload + 8 > kPacketSize) continue;
      const std::uint8_t* pes = packet + payload;
      if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80) == 0) continue;
      starts.push_back(offset + static_cast<std::int64_t>(at));
    }
    offset += static_cast<std::int64_t>(got);
    // A short read ends the scan, and the starts found so far are returned.
    if (got < buffer.size()) break;
  }
  return starts;
}

}  // namespace pelmora
