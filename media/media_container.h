// Which files besides AVI the AVIFile services open: a local file whose container the
// demuxer probe recognises as one of a fixed list, or that is declared headerless YUV
// (media/raw_video_input.h). Only the named file is read (the file
// protocol only, the path taken as a file name), so containers that read other files or
// the network (playlists, concatenation lists, image sequences, manifests) are refused.
#pragma once

#include <string>

#include "media/ffmpeg_handles.h"
#include "media/stream_parameters.h"

namespace pelmora {

// The containers opened besides AVI, as they are named to users.
constexpr const char* kMediaContainersText =
    "AVI, MP4/MOV/3GP, Matroska/WebM, MPEG-TS/M2TS, MPEG-PS, Y4M and raw H.264/HEVC";

struct ProbedContainer {
  enum class Kind {
    kUnreadable,  // no such file, unreadable, or no container the probe recognises
    kAvi,         // the AVI demuxer: read by the AVI path
    kMedia,       // one of the other listed containers
    kRefused,     // a container the probe recognises but that is not on the list
  };
  Kind kind = Kind::kUnreadable;
  const AVInputFormat* format = nullptr;  // set for kAvi, kMedia and kRefused
  std::string reason;                     // for kRefused: why, in a sentence
};

ProbedContainer ProbeContainer(const std::string& path);

// Opens `path` with the probed demuxer `format` (kMedia), the file protocol only, and
// reads the stream parameters. Null when that fails. `messages`, when given, counts the
// warnings and errors the demuxer logs while it reads the stream parameters (see
// WatchDemuxerMessages); it stays the input's opaque.
InputContextPtr OpenLocalMedia(const std::string& path, const AVInputFormat* format,
                               ErrorCount* messages = nullptr);

// Opens `path` again as OpenLocalMedia does, for reading the stream `streamIndex`, whose
// parameters an earlier opening read (`known`). Where the container's header gives the
// streams as that opening found them (as many, the stream of the same codec), the stream
// takes `known`'s parameters, and the packets read to find them (decoding the first
// pictures for some codecs, the end of an MPEG-TS file for its duration) are not read
// again; the file's other streams are left as the header gives them. Elsewhere (an
// MPEG-PS file, whose streams come with their packets) the parameters are read again.
InputContextPtr ReopenLocalMedia(const std::string& path, const AVInputFormat* format,
                                 const StreamParameters& known, int streamIndex);

}  // namespace pelmora
