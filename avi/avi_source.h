// AviSource: the open input, its first video stream, the stream's facts and the frame
// decoder, with the four operations that open, close and preview it. Every failure is
// reported at once through the installed error reporter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "avi/avifile.h"
#include "engine/frame_converter.h"

namespace pelmora {

struct AviSource {
  std::string path;                // kept whole for opening; only shown text is ever cut
  std::int32_t streamOrdinal = 0;  // which video stream OpenSource opens: 0 = the first
  PAVIFILE aviFile = nullptr;
  PAVISTREAM stream = nullptr;
  PGETFRAME getFrame = nullptr;
  AVISTREAMINFOA streamInfo{};
  const BITMAPINFOHEADER* currentFrame = nullptr;
  FrameConverter* converter = nullptr;  // not owned
  std::uint8_t isOpen = 0;
};

// Formatted error messages: at most 259 characters and the terminator.
constexpr int kMessageBufferBytes = 260;
extern char messageBuffer[kMessageBufferBytes];

// The programs install their error box here (ReportError); text first, then title.
using SourceErrorReporter = std::function<int(const char* text, const char* title)>;
void SetSourceErrorReporter(SourceErrorReporter reporter);

// Installs a reporter for the life of the scope, then puts back the one it found.
class SourceErrorScope {
 public:
  explicit SourceErrorScope(SourceErrorReporter reporter);
  ~SourceErrorScope();
  SourceErrorScope(const SourceErrorScope&) = delete;
  SourceErrorScope& operator=(const SourceErrorScope&) = delete;

 private:
  SourceErrorReporter previous_;
};

AviSource& ResetSource(AviSource& source);
bool OpenSource(AviSource& source);
bool CloseSource(AviSource& source);
bool ShowFrame(AviSource& source, std::int32_t n);

}  // namespace pelmora
