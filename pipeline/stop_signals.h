// SIGINT, SIGTERM and SIGHUP as a request to end the run after the frame being written,
// so that the output keeps whole frames only; a second one ends the process at once, as
// the signal does by default. Both programs end with status 128 + the first signal's
// number after such a stop.
#pragma once

#include "pipeline/run_request.h"

namespace pelmora {

// Installs the handlers, except for signals that are ignored already; the request is
// process-wide.
void HandleStopSignals();

// Puts back the actions that HandleStopSignals found. A request already made stays.
void RestoreStopSignals();

// Set once the first stop signal arrived.
const StopRequest& StopSignalRequest();

// The number of the first stop signal, 0 before any.
int StopSignalNumber();

}  // namespace pelmora
