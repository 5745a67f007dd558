/*
 * Brackets one source between AVIFileInit and AVIFileExit: the converter, path and stream number
 * are set after ResetSource and before OpenSource, and isOpen becomes 1 only when that succeeds.
 */
#include "avi/opened_source.h"

#include "avi/avifile.h"

namespace pelmora {

OpenedSource::OpenedSource(const std::string& path, std::int32_t stream, FrameConverter* converter,
                           const SourceErrorReporter& reportError, const OpenOptions& options) {
  AVIFileInit();
  ResetSource(source_);
  source_.converter = converter;
  source_.path = path;
  source_.streamOrdinal = stream;
  if (OpenSource(source_, reportError, options)) source_.isOpen = 1;
}

OpenedSource::~OpenedSource() {
  CloseSource(source_);
  AVIFileExit();
}

}  // namespace pelmora
