// The AVIFile services on FFmpeg. A file is its path and its header list, read once;
// its streams are those of the header list; a frame decoder opens the file with
// libavformat and decodes with libavcodec. So a file whose header list reads but that the
// demuxer refuses opens, and its frame decoder does not.
#include "avi/avifile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avi/avi_header_reader.h"
#include "avi/frame_decoder.h"

extern "C" {
#include <libavutil/log.h>
}

namespace pelmora {

struct AviStream {
  AviFile* file = nullptr;
  int typeOrdinal = 0;  // the stream's place among the file's streams of its type
  const AviStreamHeader* header = nullptr;
};

struct AviFile {
  std::string path;
  AviHeaderList headers;
  std::vector<std::unique_ptr<AviStream>> streams;  // handed out, owned here
};

namespace {

constexpr std::int32_t kBadParameter = 1;
constexpr std::int32_t kFileOpenFailed = 2;
constexpr std::int32_t kNoSuchStream = 3;
constexpr std::int32_t kNoStreamInfo = 4;

// FFmpeg's own messages would reach the user's terminal and the tests' output; the
// services report through their results instead.
int savedLogLevel = AV_LOG_INFO;

}  // namespace

void AVIFileInit() {
  savedLogLevel = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
}

void AVIFileExit() { av_log_set_level(savedLogLevel); }

std::int32_t AVIFileOpenA(PAVIFILE* file, const char* path, std::uint32_t /*mode*/,
                          void* /*handler*/) {
  if (file == nullptr) return kBadParameter;
  *file = nullptr;
  if (path == nullptr) return kBadParameter;
  auto opened = std::make_unique<AviFile>();
  opened->path = path;
  if (!ReadAviHeaderList(opened->path, &opened->headers)) return kFileOpenFailed;
  *file = opened.release();
  return 0;
}

std::int32_t AVIFileGetStream(PAVIFILE file, PAVISTREAM* stream, std::uint32_t type,
                              std::int32_t index) {
  if (stream == nullptr) return kBadParameter;
  *stream = nullptr;
  if (file == nullptr || index < 0) return kBadParameter;
  int ordinal = 0;
  for (const AviStreamHeader& header : file->headers.streams) {
    if (header.info.fccType != type || ordinal++ != index) continue;
    for (const auto& handed : file->streams) {
      if (handed->header == &header) {
        *stream = handed.get();
        return 0;
      }
    }
    file->streams.push_back(std::make_unique<AviStream>(AviStream{file, index, &header}));
    *stream = file->streams.back().get();
    return 0;
  }
  return kNoSuchStream;
}

std::int32_t AVIStreamInfoA(PAVISTREAM stream, AVISTREAMINFOA* info, std::int32_t size) {
  if (stream == nullptr || info == nullptr || size < 0) return kBadParameter;
  if (!stream->header->hasInfo) return kNoStreamInfo;
  std::memcpy(info, &stream->header->info,
              std::min<std::size_t>(static_cast<std::size_t>(size), sizeof(AVISTREAMINFOA)));
  return 0;
}

void AVIStreamFrameSize(PAVISTREAM stream, std::int32_t* width, std::int32_t* height) {
  *width = 0;
  *height = 0;
  if (stream == nullptr || stream->header->format.size() < 12) return;
  const std::uint8_t* format = stream->header->format.data();
  std::int32_t storedWidth;
  std::int32_t storedHeight;
  std::memcpy(&storedWidth, format + 4, 4);
  std::memcpy(&storedHeight, format + 8, 4);
  *width = storedWidth;
  *height = storedHeight == INT32_MIN ? INT32_MAX : std::abs(storedHeight);
}

PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM stream, const BITMAPINFOHEADER* /*wanted*/) {
  if (stream == nullptr || stream->header->info.fccType != streamtypeVIDEO) return nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  AVIStreamFrameSize(stream, &width, &height);
  if (std::int64_t{width} * height > kMaxFramePixels) return nullptr;
  return AviFrameDecoder::Open(stream->file->path, stream->typeOrdinal, stream->header->info,
                               stream->header->chunkCount, stream->header->indexBroken)
      .release();
}

const BITMAPINFOHEADER* AVIStreamGetFrame(PGETFRAME getFrame, std::int32_t position) {
  return getFrame != nullptr ? getFrame->Fetch(position) : nullptr;
}

std::int32_t AVIStreamGetFrameClose(PGETFRAME getFrame) {
  delete getFrame;
  return 0;
}

AviFrameDecoderCounters GetFrameDecoderCounters(PGETFRAME getFrame) {
  return getFrame != nullptr ? getFrame->counters() : AviFrameDecoderCounters{};
}

void SetFrameDecoderCancel(PGETFRAME getFrame, const std::atomic<bool>* cancel) {
  if (getFrame != nullptr) getFrame->SetCancel(cancel);
}

bool AdvanceFrameDecoder(PGETFRAME getFrame, std::int32_t position) {
  return getFrame != nullptr && getFrame->Advance(position);
}

bool FrameDecoderOutOfMemory(PGETFRAME getFrame) {
  return getFrame != nullptr && getFrame->outOfMemory();
}

std::uint32_t AVIFileRelease(PAVIFILE file) {
  delete file;
  return 0;
}

}  // namespace pelmora
