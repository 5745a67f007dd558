// Why an input could not be opened, in the system's words, for the line that follows
// the open error's message.
#pragma once

#include <string>

namespace pelmora::cli {

// What keeps `path` from being read as an AVI file: the system's error for a file that
// can't be opened or read (no such file, permission denied, ...), or that it is a folder,
// no regular file, empty, not an AVI file (nor a container the demuxer probe recognises), or an
// AVI file without a readable header list. Empty when the file reads as an AVI file or is
// in another container the probe recognises: then the open error says what is wrong.
std::string InputProblem(const std::string& path);

}  // namespace pelmora::cli
