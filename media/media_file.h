// A file in a container other than AVI, opened for the AVIFile services: its video
// streams, each with its index and its facts in the shape of an AVI stream header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "avi/avifile.h"
#include "media/media_index.h"
#include "media/stream_parameters.h"

namespace pelmora {

struct MediaVideoStream {
  int streamIndex = -1;  // the stream's index in the container
  AVISTREAMINFOA info{};
  std::shared_ptr<const MediaIndex> index;
  std::shared_ptr<const StreamParameters> parameters;  // as the opening read them
};

struct MediaFile {
  std::string path;
  const AVInputFormat* format = nullptr;
  std::vector<MediaVideoStream> videos;  // in the container's order
};

// Opens and indexes `path`, which the probe found to be in the listed container `format`.
// The facts of each video stream:
//   fccType     "vids"
//   fccHandler  the codec tag the container stores when it is four printable characters,
//               else the first four characters of the codec's name (blank-padded)
//   dwRate, dwScale  the stream's frame rate as a fraction rate/scale (its average rate,
//               else the rate the demuxer guesses; 25/1 when neither is known)
//   dwLength    the pictures in the index
//   rcFrame     0, 0, width, height
// Null with the reason in `failure` when the file cannot be opened or indexed.
//
// A file that is open already (the same file, unchanged: device, inode, size and time of
// last change) shares its index, so that the workers of a run, which open the source's
// file again, do not index it again.
// Indexing gives up once `*cancel` is set (see BuildMediaIndexes).
std::shared_ptr<const MediaFile> OpenMediaFile(const std::string& path, const AVInputFormat* format,
                                               const IndexProgress& progress, std::string* failure,
                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace pelmora
