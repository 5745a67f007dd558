/*
 * Routes FFmpeg's log messages to counters kept per context, and holds the small helpers for
 * frames and for opening local files. The Watch functions put an ErrorCount in a context's opaque
 * field and install one log callback for the whole process. That callback gets back from the
 * logging object to its ErrorCount through opaque, and checks the mark before it writes. The
 * counter must therefore outlive the context, and opaque is taken for nothing else on a watched
 * context.
 */
#include "media/ffmpeg_handles.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/version.h>
}

namespace pelmora {

// Zeroes each buffer whole, padding included, so that what a decoder leaves unwritten does not
// depend on the memory's last use. A negative FFmpeg error is handed back unchanged.
int GetClearedBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  const int got = avcodec_default_get_buffer2(context, frame, flags);
  if (got < 0) return got;
  for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->buf[plane] != nullptr; ++plane) {
    std::memset(frame->buf[plane]->data, 0, frame->buf[plane]->size);
  }
  return 0;
}

bool IsKeyPicture(const AVFrame* frame) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
  const bool key = (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  const bool key = frame->key_frame != 0;
#endif
  // An intra picture counts even where the decoder does not flag it as key.
  return key || frame->pict_type == AV_PICTURE_TYPE_I;
}

bool IsDamagedPicture(const AVFrame* frame) {
  return frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

namespace {

// The MPEG-4 decoder's report of its guesses, with FF_DEBUG_BUGS, once per picture.
constexpr char kEncoderReport[] =
    "bugs: %X lavc_build:%d xvid_build:%d divx_version:%d divx_build:%d %s\n";

// Reads from a copy, since the caller still passes the same arguments to the default callback.
// Each value has to be fetched in the format's order and type, even those thrown away.
void NoteEncoderReport(ErrorCount::EncoderReport* report, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  report->workarounds = static_cast<int>(va_arg(copy, unsigned));
  va_arg(copy, int);  // lavc build
  report->xvidBuild = va_arg(copy, int);
  va_arg(copy, int);  // divx version
  va_arg(copy, int);  // divx build
  const char* packed = va_arg(copy, const char*);
  report->packed = packed != nullptr && packed[0] != '\0';
  report->reported = true;
  va_end(copy);
}

}  // namespace

void CountDecoderErrors(void* object, int level, const char* format, va_list arguments) {
  // The whole format must match, because the argument types are taken from it. A context's first
  // member is its AVClass pointer, which is compared before the cast to AVCodecContext.
  if (level == AV_LOG_DEBUG && format != nullptr && std::strcmp(format, kEncoderReport) == 0 &&
      object != nullptr && *static_cast<const AVClass* const*>(object) == avcodec_get_class()) {
    auto* errors = static_cast<ErrorCount*>(static_cast<const AVCodecContext*>(object)->opaque);
    if (errors != nullptr && errors->mark == ErrorCount::kMark) {
      NoteEncoderReport(&errors->encoder, arguments);
    }
  }
  // Error concealment reports what it patched up at the info level only, and some decoders
  // (H.264) leave the picture unflagged.
  const bool concealed =
      level <= AV_LOG_INFO && format != nullptr && std::strncmp(format, "concealing ", 11) == 0;
  // Lower levels are graver, so fatal and panic messages count too.
  if ((level <= AV_LOG_ERROR || concealed) && object != nullptr &&
      *static_cast<const AVClass* const*>(object) == avcodec_get_class()) {
    const auto* context = static_cast<const AVCodecContext*>(object);
    auto* errors = static_cast<ErrorCount*>(context->opaque);
    if (errors != nullptr && errors->mark == ErrorCount::kMark &&
        (errors->countsMissingUnrefs || format == nullptr ||
         std::strncmp(format, "mmco: unref short failure", 25) != 0)) {
      // Atomic, as a decoder's threads may log at the same time.
      errors->count.fetch_add(1);
    }
  } else if (level <= AV_LOG_WARNING && object != nullptr &&
             *static_cast<const AVClass* const*>(object) == avformat_get_class()) {
    const auto* context = static_cast<const AVFormatContext*>(object);
    auto* messages = static_cast<ErrorCount*>(context->opaque);
    // Reading the stream parameters warns of streams it learns too little of, which is
    // no damage.
    const bool parameters =
        format != nullptr && (std::strncmp(format, "Could not find codec", 20) == 0 ||
                              std::strncmp(format, "Stream #", 8) == 0);
    if (messages != nullptr && messages->mark == ErrorCount::kMark && !parameters) {
      messages->count.fetch_add(1);
    }
  }
  // The default callback applies the log level; the counting above sees messages whatever that
  // level is.
  av_log_default_callback(object, level, format, arguments);
}

namespace {

void InstallLogCallback() {
  static std::once_flag installed;
  std::call_once(installed, [] { av_log_set_callback(CountDecoderErrors); });
}

}  // namespace

void WatchDecoderErrors(AVCodecContext* context, ErrorCount* errors) {
  InstallLogCallback();
  context->opaque = errors;
}

void WatchDemuxerMessages(AVFormatContext* context, ErrorCount* messages) {
  InstallLogCallback();
  context->opaque = messages;
}

// The "file:" prefix keeps a path such as "a:b.avi" from being read as a protocol name. An entry
// in `more` replaces an earlier one of the same name, the whitelist included.
InputContextPtr OpenLocalInput(const std::string& path, const AVInputFormat* format,
                               std::initializer_list<InputOption> more) {
  if (format == nullptr) return nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  for (const InputOption& option : more) av_dict_set(&options, option.name, option.value, 0);
  AVFormatContext* context = nullptr;
  const std::string url = "file:" + path;
  const int result = avformat_open_input(&context, url.c_str(), format, &options);
  // Holds the options that nothing consumed, so an unknown name passes silently.
  av_dict_free(&options);
  if (result < 0) return nullptr;  // avformat_open_input frees the context on failure
  return InputContextPtr(context);
}

InputContextPtr OpenLocalAvi(const std::string& path, bool inFileOrder) {
  const AVInputFormat* avi = av_find_input_format("avi");
  if (!inFileOrder) return OpenLocalInput(path, avi);
  // The file protocol's own option: its size is still known, which the demuxer's checks of
  // chunk sizes against the file need.
  return OpenLocalInput(path, avi, {{"seekable", "0"}});
}

}  // namespace pelmora
