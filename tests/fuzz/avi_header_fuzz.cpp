// Fuzz target: the header-list reader and the stream services built on it, on arbitrary
// file bytes. Every stream read must keep its bounds: a stored format of at most
// kMaxFormatBytes and a zero-terminated name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "avi/avi_header_reader.h"
#include "avi/avifile.h"
#include "tests/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pelmora::fuzz::FuzzFile file;
  const std::string& path = file.Hold(data, size);

  pelmora::AviHeaderList list;
  if (pelmora::ReadAviHeaderList(path, &list)) {
    for (const pelmora::AviStreamHeader& stream : list.streams) {
      if (stream.format.size() > pelmora::kMaxFormatBytes) std::abort();
      if (std::memchr(stream.info.szName, 0, sizeof stream.info.szName) == nullptr) std::abort();
    }
  }

  pelmora::PAVIFILE aviFile = nullptr;
  if (pelmora::AVIFileOpenA(&aviFile, path.c_str(), pelmora::OF_READ, nullptr) != 0) return 0;
  for (std::int32_t index = 0;; ++index) {
    pelmora::PAVISTREAM stream = nullptr;
    if (pelmora::AVIFileGetStream(aviFile, &stream, pelmora::streamtypeVIDEO, index) != 0) break;
    pelmora::AVISTREAMINFOA info{};
    pelmora::AVIStreamInfoA(stream, &info, sizeof info);
  }
  pelmora::AVIFileRelease(aviFile);
  return 0;
}
