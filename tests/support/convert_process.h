// pelmora-convert run as a user runs it, from a shell, with what it printed and its exit
// status: for the tests of the command-line tool.
#pragma once

#include <sched.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/first_core.h"
#include "tests/support/whole_file.h"

namespace pelmora::avi_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadFile(const std::string& path) { return testing::ReadWholeFile<Bytes>(path); }

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Outcome {
  int status = -1;
  Bytes out;
  std::string err;
};

// Runs the program with `arguments` (a shell word list), standard output and standard
// error captured in `outPath` and `errPath`; `standardOutput` is the redirection of
// standard output (none: into `outPath`).
inline Outcome RunConvert(const std::string& arguments, const std::string& outPath,
                          const std::string& errPath, const std::string& standardOutput = "") {
  std::remove(outPath.c_str());
  const std::string command = std::string(PELMORA_CONVERT_PATH) + " " + arguments + " " +
                              (standardOutput.empty() ? ">" + outPath : standardOutput) + " 2>" +
                              errPath + " </dev/null";
  const int raw = std::system(command.c_str());
  Outcome outcome;
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  outcome.out = ReadFile(outPath);
  const Bytes err = ReadFile(errPath);
  outcome.err.assign(err.begin(), err.end());
  return outcome;
}

// What `run` gives with this process, and so the programs it starts, bound to the first
// `cores` cores it may run on (all of them where it may run on fewer); the cores are given
// back afterwards. A failure to bind leaves the outcome's status -1.
inline Outcome RunOnCores(int cores, const std::function<Outcome()>& run) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof(all), &all) != 0) return {};
  const int first = pelmora::testing::FirstAllowedCore();
  if (first < 0) return {};
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = first, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof(some), &some) != 0) return {};
  Outcome outcome = run();
  if (sched_setaffinity(0, sizeof(all), &all) != 0) outcome.status = -1;
  return outcome;
}

inline Outcome RunOnOneCore(const std::function<Outcome()>& run) { return RunOnCores(1, run); }

}  // namespace pelmora::avi_test
