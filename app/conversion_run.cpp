#include "app/conversion_run.h"

#include <cctype>
#include <cstdint>

#include "app/messages.h"
#include "pipeline/frame_by_frame_run.h"

namespace pelmora {

void MessageReporter::ShowError(const char* text, const char* title) { ReportError(text, title); }

void MessageReporter::LogStatus(const char* line) { AppendText(LogBox::Status, "%s", line); }

RunResult RunConversion(AviSource& source, std::FILE*& outputFile, const std::string& outputPath,
                        const RunRange& range, const RunProgress& progress, const StopRequest* stop,
                        const OutputShape& shape) {
  MessageReporter reporter;
  return RunFrameByFrame(source, outputFile, outputPath, range, reporter, progress, stop, shape);
}

std::uint32_t ReadUnsignedField(const std::string& text) {
  std::string::size_type position = 0;
  while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) {
    ++position;
  }
  std::uint64_t value = 0;
  bool anyDigit = false;
  for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]));
       ++position) {
    value = value * 10 + static_cast<std::uint64_t>(text[position] - '0');
    if (value > UINT32_MAX) return 0;
    anyDigit = true;
  }
  return anyDigit ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace pelmora
