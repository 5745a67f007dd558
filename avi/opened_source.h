// OpenedSource: the AVIFile services and a source opened on them, released in the dialog's
// order (source, then services), for the programs and benchmarks that hold one source for
// as long as they run.
#pragma once

#include <cstdint>
#include <string>

#include "avi/avi_source.h"
#include "engine/frame_converter.h"

namespace pelmora {

class OpenedSource {
 public:
  // Opens video stream `stream` (0 = the first) of `path`, converting with `converter`
  // (not owned), as OpenSource does with `reportError` and `options`.
  OpenedSource(const std::string& path, std::int32_t stream, FrameConverter* converter,
               const SourceErrorReporter& reportError = {}, const OpenOptions& options = {});
  ~OpenedSource();
  OpenedSource(const OpenedSource&) = delete;
  OpenedSource& operator=(const OpenedSource&) = delete;

  bool isOpen() const { return source_.isOpen != 0; }
  AviSource& source() { return source_; }
  const AviSource& source() const { return source_; }

 private:
  AviSource source_;
};

}  // namespace pelmora
