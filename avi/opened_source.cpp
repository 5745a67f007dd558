#include "avi/opened_source.h"

#include <optional>
#include <utility>

#include "avi/avifile.h"

namespace pelmora {

OpenedSource::OpenedSource(const std::string& path, std::int32_t stream, FrameConverter* converter,
                           SourceErrorReporter reporter) {
  AVIFileInit();
  ResetSource(source_);
  source_.converter = converter;
  source_.path = path;
  source_.streamOrdinal = stream;
  std::optional<SourceErrorScope> reports;
  if (reporter) reports.emplace(std::move(reporter));
  if (OpenSource(source_)) source_.isOpen = 1;
}

OpenedSource::~OpenedSource() {
  CloseSource(source_);
  AVIFileExit();
}

}  // namespace pelmora
