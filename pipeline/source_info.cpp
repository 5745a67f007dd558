/*
 * Puts a loaded source's title and stream facts into lines of text; the title comes from the
 * caller, and FileTitle can cut one from a path.
 */
#include "pipeline/source_info.h"

namespace pelmora {

std::string FileTitle(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> SourceInfoLines(const std::string& title,
                                         const AVISTREAMINFOA& streamInfo) {
  // The casts to int below make a stored 0xFFFFFFFF print as -1.
  const auto fact = [](const char* name, std::int64_t value) {
    return name + std::to_string(value) + "\n";
  };
  return {
      title + "\n",
      fact("Width:", streamInfo.rcFrame.right),
      fact("Heigth:", streamInfo.rcFrame.bottom),
      fact("Scale:", static_cast<int>(streamInfo.dwScale)),
      fact("Rate:", static_cast<int>(streamInfo.dwRate)),
      fact("Length:", static_cast<int>(streamInfo.dwLength)),
      "---------------------\n",
  };
}

}  // namespace pelmora
