// The first core this process may run on, for tests that bind work to one core.
#pragma once

#include <sched.h>

namespace pelmora::testing {

// -1 when the process's cores cannot be read.
inline int FirstAllowedCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return -1;
}

}  // namespace pelmora::testing
