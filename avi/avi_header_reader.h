// A small bounded reader of an AVI file's header list (RIFF 'AVI ' / LIST 'hdrl'): the
// stream headers (strh), formats (strf) and names (strn) exactly as the file stores them.
// libavformat reduces dwScale/dwRate and does not expose fccHandler, so the stream facts
// come from here. Every size read is checked against the file and its parent chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avi/avifile.h"

namespace pelmora {

struct AviStreamHeader {
  // The facts of strh (and strn for szName). A stored rcFrame that is all zero is filled
  // from the video format: right = biWidth, bottom = |biHeight|. An OpenDML video stream's
  // dwLength is the frames its super index lists, where it lists any.
  AVISTREAMINFOA info{};
  bool hasInfo = false;  // a strh long enough for every field up to dwSampleSize
  // The strf bytes, at most kMaxFormatBytes of them.
  std::vector<std::uint8_t> format;
  // The stream's data chunks in the file, empty ones included: counted in idx1, or in the
  // movie data when there is no idx1 (chunks cut off by the file's end do not count); in
  // OpenDML files, counted in the standard indexes that the super index lists, up to the
  // first chunk or index the file does not hold. -1 when unknown (an OpenDML stream
  // without a super index of its own, or one that does not read).
  std::int64_t chunkCount = -1;
  // idx1 names a chunk of this stream that the file does not hold, or its first entries
  // point at no chunk of their own (every entry is placed relative to the first): the index
  // can't be trusted for finding frames, and the chunks are counted in the movie data.
  bool indexBroken = false;
  // With a broken index, for a video stream: where each of its chunks lies in the movie
  // data and how long it is, so that a packet is taken for chunk n only where chunk n is.
  MovieChunks movieChunks;
};

struct AviHeaderList {
  std::vector<AviStreamHeader> streams;  // in the file's order
};

// Bytes kept of a strf: a BITMAPINFOHEADER, a full colour table and codec data.
constexpr std::size_t kMaxFormatBytes = 64 * 1024;

// False when the file cannot be read or is not a RIFF 'AVI ' file with a well-formed
// header list.
bool ReadAviHeaderList(const std::string& path, AviHeaderList* list);

}  // namespace pelmora
