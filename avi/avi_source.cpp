/*
 * Opens one video stream of a file, previews its frames and turns each failure into a message for
 * the caller's reporter. OpenSource fills the handles of an AviSource in order (file, stream,
 * stream info, frame decoder), and a failure after the file is open goes through CloseSource,
 * which leaves all three handles null. ShowFrame then takes a frame from that decoder and passes
 * it to the source's converter. A non-null aviFile is what marks a source as already opened, so no
 * failed path may leave it set.
 */
#include "avi/avi_source.h"

#include <cstdio>

namespace pelmora {

namespace {

constexpr const char* kOpenTitle = "open AVI error";
constexpr const char* kReadTitle = "Read AVI Frame error";
constexpr const char* kOutOfMemoryTitle = "Out of memory";

// Formats the message (cut at 259 characters) and hands it to `reportError` with `title`.
// A zero byte among the arguments (%c) ends the text there, as it ends any C string.
template <typename... Arguments>
void Report(const SourceErrorReporter& reportError, const char* format, const char* title,
            Arguments... arguments) {
  if (!reportError) return;
  char message[kMessageBufferBytes];
  std::snprintf(message, sizeof message, format, arguments...);
  reportError(message, title);
}

// Byte 0 is the lowest, which is the first character of a FourCC: for 0x44495658, bytes 0 to 3
// give 'X', 'V', 'I', 'D'.
char HandlerByte(std::uint32_t handler, int byte) {
  return static_cast<char>((handler >> (8 * byte)) & 0xFF);
}

// A stream other than the first asked of a file that has video streams says which it
// has; otherwise the file has none that can be used.
void ReportMissingStream(const AviSource& source, const SourceErrorReporter& reportError) {
  // Counts by asking for ordinals 0, 1, 2 and so on until one is refused, so the file must still
  // be open here. With three streams and ordinal 5 asked, the message names streams 0 to 2.
  std::int32_t streams = 0;
  for (PAVISTREAM stream = nullptr;
       AVIFileGetStream(source.aviFile, &stream, streamtypeVIDEO, streams) == 0;) {
    ++streams;
  }
  const char* path = source.path.c_str();
  const std::int32_t asked = source.streamOrdinal;
  if (asked == 0 || streams == 0) {
    Report(reportError, "%s does not contain any supported streams", kOpenTitle, path);
  } else if (streams == 1) {
    Report(reportError, "%s has no video stream %d: it has video stream 0 only", kOpenTitle, path,
           asked);
  } else if (streams == 2) {
    Report(reportError, "%s has no video stream %d: it has video streams 0 and 1", kOpenTitle, path,
           asked);
  } else {
    Report(reportError, "%s has no video stream %d: it has video streams 0 to %d", kOpenTitle, path,
           asked, streams - 1);
  }
}

}  // namespace

// Forgets the handles without releasing them, so an open source goes through CloseSource instead.
// The path, the ordinal and the converter stay, and the source can be opened again.
AviSource& ResetSource(AviSource& source) {
  source.aviFile = nullptr;
  source.stream = nullptr;
  source.getFrame = nullptr;
  source.isOpen = 0;
  return source;
}

bool OpenSource(AviSource& source, const SourceErrorReporter& reportError,
                const OpenOptions& options) {
  // An open source is left as it is, even if its path or ordinal has changed since; close it first
  // to open another.
  if (source.aviFile != nullptr) return true;
  const char* path = source.path.c_str();
  std::string why;
  if (const std::int32_t opened =
          AVIFileOpenA(&source.aviFile, path, OF_READ, nullptr, options, &why);
      opened != 0) {
    source.aviFile = nullptr;
    // Given up on request: nothing is wrong with the file.
    if (opened == kOpenCancelled) return false;
    // A container other than AVI that is refused or cannot be indexed says why.
    if (why.empty()) {
      Report(reportError, "Could not open %s.", kOpenTitle, path);
    } else {
      Report(reportError, "Could not open %s: %s.", kOpenTitle, path, why.c_str());
    }
    return false;
  }
  if (AVIFileGetStream(source.aviFile, &source.stream, streamtypeVIDEO, source.streamOrdinal) !=
      0) {
    source.stream = nullptr;
    ReportMissingStream(source, reportError);
    CloseSource(source);
    return false;
  }
  if (AVIStreamInfoA(source.stream, &source.streamInfo, sizeof source.streamInfo) != 0) {
    Report(reportError, "Could not get video stream info from %s.", kOpenTitle, path);
    CloseSource(source);
    return false;
  }
  std::int32_t width = 0;
  std::int32_t height = 0;
  AVIStreamFrameSize(source.stream, &width, &height);
  // Multiplied in 64 bits: 65536 x 65536 would not fit in 32. AVIStreamGetFrameOpen refuses the
  // same sizes, but only with a null result, so the check here is what gives the user the reason.
  if (std::int64_t{width} * height > kMaxFramePixels) {
    Report(reportError, "Frame size %dx%d of %s is too large (at most %lld pixels).", kOpenTitle,
           width, height, path, static_cast<long long>(kMaxFramePixels));
    CloseSource(source);
    return false;
  }
  bool outOfMemory = false;
  source.getFrame = AVIStreamGetFrameOpen(source.stream, nullptr, &outOfMemory);
  if (source.getFrame == nullptr) {
    const std::uint32_t handler = source.streamInfo.fccHandler;
    Report(reportError,
           outOfMemory ? "Could not open getframe from %s, compressor = %c%c%c%c: out of memory!"
                       : "Could not open getframe from %s, compressor = %c%c%c%c.",
           outOfMemory ? kOutOfMemoryTitle : kOpenTitle, path, HandlerByte(handler, 0),
           HandlerByte(handler, 1), HandlerByte(handler, 2), HandlerByte(handler, 3));
    CloseSource(source);
    return false;
  }
  return true;
}

bool CloseSource(AviSource& source) {
  // The decoder goes before the file whose stream it was opened from. The stream needs no release
  // of its own, since the file owns it. Null handles are skipped, so closing twice does nothing
  // more.
  if (source.getFrame != nullptr) AVIStreamGetFrameClose(source.getFrame);
  if (source.aviFile != nullptr) AVIFileRelease(source.aviFile);
  ResetSource(source);
  return true;
}

bool ShowFrame(AviSource& source, std::int32_t n, const SourceErrorReporter& reportError) {
  const char* path = source.path.c_str();
  // OpenSource does not set isOpen, so a successful open alone does not let a frame through.
  if (source.isOpen == 0) {
    Report(reportError, "%s does not contain any supported streams", kOpenTitle, path);
    return false;
  }
  source.currentFrame = AVIStreamGetFrame(source.getFrame, n);
  if (source.currentFrame == nullptr) {
    if (FrameDecoderOutOfMemory(source.getFrame)) {
      Report(reportError, "%s at %d frame: out of memory!", kOutOfMemoryTitle, path, n);
    } else {
      Report(reportError, "Read %s at %d frame error!", kReadTitle, path, n);
    }
    return false;
  }
  if (source.converter == nullptr || !source.converter->LoadFrame(source.currentFrame)) {
    Report(reportError, "Move frame to memory %s at %d frame error!", kReadTitle, path, n);
    return false;
  }
  return true;
}

}  // namespace pelmora
