// messageBuffer: the dialog's formatted error message, through which it shows what the
// source and a run report.
#pragma once

#include "avi/avi_source.h"

namespace pelmora {

// The text of the last message that the source or a run reported: at most 259
// characters and the terminator.
extern char messageBuffer[kMessageBufferBytes];

// `text` copied into messageBuffer, then shown with ReportError, with `title`: the reporter
// the dialog hands to the source and, through MessageReporter, to the run.
int ReportMessage(const char* text, const char* title);

}  // namespace pelmora
