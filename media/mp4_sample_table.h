// What the sample tables of an MP4/MOV file's video tracks declare, read from the boxes
// themselves: the demuxer, where a table is damaged, logs a warning and indexes fewer
// pictures than the track holds (a sample larger than any file, a sample count that
// disagrees with the time table, chunks that hold fewer samples than listed, a media
// time scale of 0), takes damaged decode times and display offsets as they are (and
// shows pictures out of order, at one time, or past the edit that ends the track, where
// it drops them), and gives no pictures at all for a track whose data lies in another
// file. Such a file is refused with the reason, rather than read shorter or shifted.
#pragma once

#include <string>

namespace pelmora {

// Why the video sample tables of the MP4/MOV file `path` cannot be trusted, in a
// sentence; empty when they agree (or hold no samples: a fragmented file).
std::string CheckMp4SampleTables(const std::string& path);

}  // namespace pelmora
