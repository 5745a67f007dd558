// CPU detection and the kernel tables: one table per level, each filled once, and the
// pointer to the active one.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/simd/cpu_level.h"
#include "engine/simd/kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define PELMORA_X86 1
#endif

namespace pelmora {

namespace {

#ifdef PELMORA_X86
// AVX2 needs the instruction set (CPUID leaf 7, EBX bit 5), AVX with OSXSAVE (leaf 1, ECX
// bits 28 and 27), and an operating system that saves the XMM and YMM state (XCR0 bits 1
// and 2).
bool HasAvx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when the CPU does not offer the leaf, which counts here as no AVX2.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28;
  // This test must come before xgetbv: without OSXSAVE that instruction raises an invalid-opcode
  // fault. Both bits are required, so the masked value is compared with the whole mask.
  if ((ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return false;
  unsigned xcr0Low = 0, xcr0High = 0;
  // ECX = 0 selects XCR0, returned in EDX:EAX; the bits needed lie in the low half.
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  // An XCR0 ending in binary 011 (x87 and XMM only) masks to 2, not 6, and is refused.
  if ((xcr0Low & 0x6) != 0x6) return false;
  // Leaf 7 has subleaves, so the count form is used to set ECX to 0.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 5)) != 0;
}

bool HasSse2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (edx & (1u << 26)) != 0;
}
#endif

CpuLevel Detect() {
#ifdef PELMORA_X86
  // AVX2 is considered only on top of SSE2, because the AVX2 table keeps the SSE2 kernels it does
  // not overwrite.
  if (HasSse2()) return HasAvx2() ? CpuLevel::Avx2 : CpuLevel::Sse2;
#endif
  return CpuLevel::Scalar;
}

// The reference kernels: the whole table of the scalar level, the start of the others.
constexpr simd::Kernels kScalarKernels = {.importPaletteRow = simd::ImportPaletteRow_C,
                                          .importRgb555Row = simd::ImportRgb555Row_C,
                                          .importBgrRow = simd::ImportBgrRow_C,
                                          .resampleBand = simd::ResampleBand_C,
                                          .resampleBandBgr = simd::ResampleBandBgr_C,
                                          .interpolateRow = simd::InterpolateRow_C,
                                          .accumulateRow = simd::AccumulateRow_C,
                                          .completeRow = simd::CompleteRow_C,
                                          .rgbToYuvRow = simd::RgbToYuvRow_C,
                                          .extendRow = simd::ExtendRow_C,
                                          .decimateRow = simd::DecimateRow_C,
                                          .decimateColumns = simd::DecimateColumns_C,
                                          .resamplePlaneBand = simd::ResamplePlaneBand_C,
                                          .interpolatePlaneRow = simd::InterpolatePlaneRow_C,
                                          .accumulatePlaneRow = simd::AccumulatePlaneRow_C,
                                          .completePlaneRow = simd::CompletePlaneRow_C,
                                          .resampleWordBand = simd::ResampleWordBand_C,
                                          .interpolateWordRow = simd::InterpolateWordRow_C,
                                          .accumulateWordRow = simd::AccumulateWordRow_C,
                                          .completeWordRow = simd::CompleteWordRow_C};

// The detected level, the table of each level (indexed by the CpuLevel value) and the index of the
// active table. Members initialise in declaration order, so `detected` must stay ahead of
// `active`, which starts from it.
struct Tables {
  CpuLevel detected = Detect();
  simd::Kernels levels[3];
  std::atomic<int> active{static_cast<int>(detected)};

  // Fills all three tables whatever the CPU supports; SetCpuLevel and KernelsForLevel keep those
  // above `detected` from being handed out.
  Tables() {
    for (int level = 0; level < 3; ++level) {
      simd::Kernels& k = levels[level];
      k = kScalarKernels;
#ifdef PELMORA_X86
      // The fills accumulate: level 1 gets scalar then SSE2, level 2 scalar, SSE2, then AVX2, so
      // the order of these two lines decides which kernel wins.
      if (level >= static_cast<int>(CpuLevel::Sse2)) simd::FillKernels_SSE2(k);
      if (level >= static_cast<int>(CpuLevel::Avx2)) simd::FillKernels_AVX2(k);
#endif
    }
  }
};

// Built on the first call, with the language guarding against two threads building it at once; the
// tables then stay at one address until the process ends.
Tables& GetTables() {
  static Tables tables;
  return tables;
}

}  // namespace

CpuLevel DetectedCpuLevel() { return GetTables().detected; }

CpuLevel SetCpuLevel(CpuLevel level) {
  Tables& tables = GetTables();
  // Asking for Avx2 (2) where Sse2 (1) was detected gives 1.
  const int chosen = std::min(static_cast<int>(level), static_cast<int>(tables.detected));
  // A negative value cast to CpuLevel becomes Scalar, so `active` is always a valid index into
  // `levels`.
  tables.active.store(chosen < 0 ? 0 : chosen, std::memory_order_release);
  return static_cast<CpuLevel>(tables.active.load(std::memory_order_relaxed));
}

CpuLevel ActiveCpuLevel() {
  return static_cast<CpuLevel>(GetTables().active.load(std::memory_order_acquire));
}

const char* CpuLevelName(CpuLevel level) {
  switch (level) {
    case CpuLevel::Scalar:
      return "scalar";
    case CpuLevel::Sse2:
      return "sse2";
    case CpuLevel::Avx2:
      return "avx2";
  }
  // Reached only by a value outside the enumeration.
  return "scalar";
}

// Compares exactly, case included, with the names CpuLevelName gives, so the two cannot drift
// apart. A null name matches nothing, and `*level` is written only on a match.
bool ParseCpuLevel(const char* name, CpuLevel* level) {
  for (CpuLevel candidate : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
    if (name != nullptr && std::strcmp(name, CpuLevelName(candidate)) == 0) {
      *level = candidate;
      return true;
    }
  }
  return false;
}

namespace simd {

// The reference stays bound to the table active at the call; a later SetCpuLevel does not redirect
// it.
const Kernels& ActiveKernels() {
  Tables& tables = GetTables();
  return tables.levels[tables.active.load(std::memory_order_acquire)];
}

const Kernels* KernelsForLevel(int level) {
  Tables& tables = GetTables();
  // With Sse2 detected, levels 0 and 1 give a table, while -1 and 2 give null.
  if (level < 0 || level > static_cast<int>(tables.detected)) return nullptr;
  return &tables.levels[level];
}

}  // namespace simd

}  // namespace pelmora
