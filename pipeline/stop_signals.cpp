#include "pipeline/stop_signals.h"

#include <atomic>
#include <csignal>
#include <iterator>

namespace pelmora {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

StopRequest stopRequested{false};
std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What each signal did before HandleStopSignals; installed[i] when it was replaced.
struct sigaction previousActions[std::size(kStopSignals)];
bool installed[std::size(kStopSignals)];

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
  for (int number : kStopSignals) sigaddset(&action.sa_mask, number);
  // A write under way goes on to the end of its frame rather than failing.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    // A signal ignored when the program starts (SIGHUP under nohup, SIGINT in a
    // background job of a script) stays ignored.
    installed[i] = sigaction(kStopSignals[i], nullptr, &previousActions[i]) == 0 &&
                   previousActions[i].sa_handler != SIG_IGN &&
                   sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
}

void RestoreStopSignals() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (installed[i]) sigaction(kStopSignals[i], &previousActions[i], nullptr);
    installed[i] = false;
  }
}

const StopRequest& StopSignalRequest() { return stopRequested; }

int StopSignalNumber() { return firstSignal.load(); }

}  // namespace pelmora
