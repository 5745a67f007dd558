// AviSource: the open input, its first video stream, the stream's facts and the frame
// decoder, with the four operations that open, close and preview it. Every failure is
// reported at once through the reporter the caller hands in.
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

// A formatted error message: at most 259 characters and the terminator.
constexpr int kMessageBufferBytes = 260;

// Where a source's failures go: the message, text first, then the title (ReportError's
// order). The text lives for the call only. Empty: reported nowhere.
using SourceErrorReporter = std::function<int(const char* text, const char* title)>;

AviSource& ResetSource(AviSource& source);
// OpenSource and ShowFrame report their failures to `reportError`; OpenSource hands
// `options` (the progress and the cancel flag of indexing) to AVIFileOpenA.
bool OpenSource(AviSource& source, const SourceErrorReporter& reportError = {},
                const OpenOptions& options = {});
bool CloseSource(AviSource& source);
bool ShowFrame(AviSource& source, std::int32_t n, const SourceErrorReporter& reportError = {});

}  // namespace pelmora
