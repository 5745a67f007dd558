#include "cli/stop_signals.h"

#include <atomic>
#include <csignal>

namespace pelmora::cli {

namespace {

StopRequest stopRequested{false};
std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int number) {
  if (stopRequested.load()) {
    // The signal is blocked while its handler runs: raised again, it ends the process
    // as soon as the handler returns.
    std::signal(number, SIG_DFL);
    std::raise(number);
    return;
  }
  firstSignal.store(number);
  stopRequested.store(true);
}

}  // namespace

void HandleStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // One handler at a time, so that two signals close together count as first and second.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, number);
  // A write under way goes on to the end of its frame rather than failing.
  action.sa_flags = SA_RESTART;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored when the tool starts (SIGHUP under nohup, SIGINT in a background
    // job of a script) stays ignored.
    struct sigaction previous {};
    if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(number, &action, nullptr);
  }
}

const StopRequest& StopSignalRequest() { return stopRequested; }

int StopSignalNumber() { return firstSignal.load(); }

}  // namespace pelmora::cli
