// A whole file read at once, by its size: the tests read outputs of megabytes many times,
// and a stream read a character at a time costs seconds in code built without optimisation.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace pelmora::testing {

// Any container of one-byte elements (std::string, std::vector<char>, of std::uint8_t);
// empty when the file cannot be read.
template <typename Bytes>
Bytes ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  if (size < 0) {
    // Not a file with a size (a pipe, a device): read it to its end.
    std::ifstream stream(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }
  Bytes bytes(static_cast<std::size_t>(size), 0);
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

}  // namespace pelmora::testing
