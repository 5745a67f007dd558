/*
 * Tells from a file's content whether it is an AVI, one of the other supported containers or
 * something to refuse, and opens the supported ones through libavformat. ProbeContainer settles
 * the demuxer without keeping the file open. OpenLocalMedia then opens with a given demuxer and
 * scans for stream parameters, while ReopenLocalMedia tries to reuse parameters already known.
 * Headerless YUV takes its own route, resting on a declaration for the path instead of on probing.
 */
#include "media/media_container.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include "media/raw_video_input.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

namespace pelmora {

namespace {

// The demuxers of the listed containers, by their names in libavformat.
constexpr std::array<const char*, 7> kMediaDemuxers = {
    "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "mpegts", "mpeg", "yuv4mpegpipe", "h264", "hevc"};
// The same, as a format whitelist for avformat_open_input.
constexpr const char* kDemuxerWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpegts,mpeg,"
    "yuv4mpegpipe,h264,hevc";

// Headerless YUV, read only for a path declared so.
constexpr const char* kRawVideoDemuxer = "rawvideo";

// Names are compared whole: libavformat gives one demuxer a comma-separated name, so "mp4" alone
// would not match.
bool IsMediaDemuxer(const AVInputFormat* format) {
  if (std::strcmp(format->name, kRawVideoDemuxer) == 0) return true;
  for (const char* name : kMediaDemuxers) {
    if (std::strcmp(format->name, name) == 0) return true;
  }
  return false;
}

// Why a recognised container is refused.
std::string RefusalReason(const AVInputFormat* format) {
  const char* name = format->long_name != nullptr ? format->long_name : format->name;
  // AVFMT_NOFILE marks demuxers that do not read through an opened file; the names listed after it
  // belong to formats that lead on to further files.
  const bool namesOtherFiles =
      (format->flags & AVFMT_NOFILE) != 0 || std::strstr(format->name, "image2") != nullptr ||
      std::strcmp(format->name, "hls") == 0 || std::strcmp(format->name, "dash") == 0 ||
      std::strcmp(format->name, "concat") == 0;
  std::string reason = "its container (";
  reason += name;
  reason += namesOtherFiles ? ") names or reads other files or devices, and only the named "
                              "file is read"
                            : ") is not one of " + std::string(kMediaContainersText);
  return reason;
}

// The caller frees the dictionary, also after avio_open2, which leaves in it the options it did
// not use.
AVDictionary* FileOnlyOptions() {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  return options;
}

}  // namespace

ProbedContainer ProbeContainer(const std::string& path) {
  ProbedContainer probed;
  // Only regular files: a pipe, a FIFO or a device would block or never end.
  struct stat status {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return probed;
  // Headerless data has nothing to recognise, so the declaration decides before any content is
  // probed.
  if (DeclaredRawVideo(path)) {
    probed.kind = ProbedContainer::Kind::kMedia;
    probed.format = av_find_input_format(kRawVideoDemuxer);
    return probed;
  }
  AVIOContext* io = nullptr;
  AVDictionary* options = FileOnlyOptions();
  // The prefix keeps a colon in the path from being taken for a protocol: "a:b.avi" becomes
  // "file:a:b.avi".
  const std::string url = "file:" + path;
  const int opened = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return probed;
  const AVInputFormat* format = nullptr;
  const int score = av_probe_input_buffer2(io, &format, url.c_str(), nullptr, 0, 0);
  // The format found belongs to libavformat, not to `io`, so it stays valid after closing.
  avio_closep(&io);
  if (score < 0 || format == nullptr) return probed;
  probed.format = format;
  // AVI has to be tested first: it is not among the media demuxers and would otherwise end up
  // refused.
  if (std::strcmp(format->name, "avi") == 0) {
    probed.kind = ProbedContainer::Kind::kAvi;
  } else if (IsMediaDemuxer(format)) {
    probed.kind = ProbedContainer::Kind::kMedia;
  } else {
    probed.kind = ProbedContainer::Kind::kRefused;
    probed.reason = RefusalReason(format);
  }
  return probed;
}

namespace {

// The file opened in `format`, its stream parameters not read yet.
InputContextPtr OpenMediaHeader(const std::string& path, const AVInputFormat* format) {
  // Checked again here, so that an AVI or refused format handed in gives null instead of being
  // opened.
  if (format == nullptr || !IsMediaDemuxer(format)) return nullptr;
  if (std::strcmp(format->name, kRawVideoDemuxer) != 0) {
    return OpenLocalInput(path, format, {{"format_whitelist", kDemuxerWhitelist}});
  }
  // Size, pixel format and rate come from the declaration, since the data carries none. The option
  // strings point into `raw`, which lives until the call returns.
  const std::optional<RawVideoFacts> raw = DeclaredRawVideo(path);
  if (!raw) return nullptr;
  return OpenLocalInput(path, format,
                        {{"format_whitelist", kRawVideoDemuxer},
                         {"video_size", raw->videoSize.c_str()},
                         {"pixel_format", raw->pixelFormat.c_str()},
                         {"framerate", raw->frameRate.c_str()}});
}

}  // namespace

InputContextPtr OpenLocalMedia(const std::string& path, const AVInputFormat* format,
                               ErrorCount* messages) {
  InputContextPtr input = OpenMediaHeader(path, format);
  // Watching starts before the stream scan so that messages logged during it are counted too.
  if (input && messages != nullptr) WatchDemuxerMessages(input.get(), messages);
  if (!input || avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
  return input;
}

InputContextPtr ReopenLocalMedia(const std::string& path, const AVInputFormat* format,
                                 const StreamParameters& known, int streamIndex) {
  InputContextPtr input = OpenMediaHeader(path, format);
  if (!input) return nullptr;
  // Restoring known parameters spares the scan, which reads and may decode packets; when they
  // can't be restored, the scan runs as in a first opening.
  if (RestoreStreamParameters(known, input.get(), streamIndex)) return input;
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
  return input;
}

}  // namespace pelmora
