/*
 * Hands a run's errors and status lines straight on to the dialog, and parses its number fields
 * without an error path, so callers can't tell a typed 0 from unusable text.
 */
#include "app/conversion_run.h"

#include <cctype>
#include <cstdint>

#include "app/message_buffer.h"
#include "app/messages.h"

namespace pelmora {

void MessageReporter::ShowError(const char* text, const char* title) { ReportMessage(text, title); }

// Passed as an argument, not as the format, so a percent sign in the line stays literal.
void MessageReporter::LogStatus(const char* line) { AppendText(LogBox::Status, "%s", line); }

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
    // Checked after each digit, so the 64-bit value can't wrap however long the text: 4294967295
    // is kept, 4294967296 gives 0.
    if (value > UINT32_MAX) return 0;
    anyDigit = true;
  }
  return anyDigit ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace pelmora
