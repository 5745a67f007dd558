/*
 * Keeps one shared copy of the latest message, overwritten by each report, and shows that copy.
 */
#include "app/message_buffer.h"

#include <cstdio>

#include "app/messages.h"

namespace pelmora {

char messageBuffer[kMessageBufferBytes];

int ReportMessage(const char* text, const char* title) {
  // The "%s" format keeps percent signs in `text` literal.
  std::snprintf(messageBuffer, sizeof messageBuffer, "%s", text);
  return ReportError(messageBuffer, title);
}

}  // namespace pelmora
