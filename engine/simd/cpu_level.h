// Which kernels the engine runs: the scalar reference, SSE2 or AVX2.
//
// At start-up the engine uses the best level that is compiled in and that this CPU (and,
// for AVX2, the operating system, which must save the YMM registers) supports. Tests,
// benchmarks and `pelmora-convert --cpu` force a lower one. Every level gives the same
// bytes; only the speed differs.
//
// SetCpuLevel switches the table that every converter of the process reads at the start
// of each frame operation: call it before conversions start, not while another thread
// converts.
#pragma once

namespace pelmora {

enum class CpuLevel { Scalar = 0, Sse2 = 1, Avx2 = 2 };

// The best level this build and this machine support.
CpuLevel DetectedCpuLevel();

// Selects `level`, lowered to DetectedCpuLevel() when the machine lacks it; returns the
// level now in use.
CpuLevel SetCpuLevel(CpuLevel level);

// The level in use.
CpuLevel ActiveCpuLevel();

// "scalar", "sse2" or "avx2".
const char* CpuLevelName(CpuLevel level);

// Parses "scalar", "sse2" or "avx2"; false for anything else.
bool ParseCpuLevel(const char* name, CpuLevel* level);

}  // namespace pelmora
