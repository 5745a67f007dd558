// The engine's per-pixel kernels behind one table of function pointers.
//
// The scalar versions (suffix _C, in the engine's own files) are the reference: every
// other version gives the same bytes for every input. The table of a CPU level is filled
// once: the scalar kernels first, then each x86 level overwrites the entries it has
// (FillKernels_SSE2, then FillKernels_AVX2). The engine reads the active table once per
// frame operation; nothing dispatches inside a loop.
//
// Kernel contracts. Widths are pixels, strides bytes. Unless said otherwise a kernel
// reads exactly the pixels its arguments describe and writes exactly the outputs; source
// and destination never overlap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/packed_dib.h"
#include "engine/simd/scale_plan.h"

namespace pelmora::simd {

// Import of one stored frame row into 4-byte pixels (blue, green, red, fourth). The
// fourth byte of every destination pixel keeps its value.
//   palette: `width` indices into `table`, which has `entries` entries (1 to 256); the
//            importer always passes 256 (a shorter table padded with black), so that
//            every index lies inside the table.
//   5-5-5:   `width` little-endian 16-bit pixels; components scaled by 8.
//   BGR:     `width` 3-byte pixels.
using ImportPaletteRowFn = void (*)(const std::uint8_t* source, std::uint8_t* destination,
                                    std::int32_t width, const RGBQUAD* table,
                                    std::uint32_t entries);
using ImportRowFn = void (*)(const std::uint8_t* source, std::uint8_t* destination,
                             std::int32_t width);

// Horizontal resampling of a band of 1 to kMaxBandRows rows, each from
// plan.sourceWidth to plan.destinationWidth 4-byte pixels, with the arithmetic of
// ResampleRow. Computed pixels get 0 as their fourth byte; equal widths copy all four.
// The Bgr version reads the stored rows of a 24-bit frame (3-byte pixels) and gives the
// same pixels as resampleBand on the imported rows; a copy writes fourth bytes 0.
constexpr int kMaxBandRows = 8;
using ResampleBandFn = void (*)(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                                std::uint8_t* const* destinations, std::int32_t rows);

// Vertical enlargement of one target row of `width` pixels between two resampled rows:
// target = current + (next - current) * phase / H', truncated toward zero; fourth bytes 0.
using InterpolateRowFn = void (*)(const std::uint8_t* current, const std::uint8_t* next,
                                  std::uint8_t* target, std::int32_t width, const VerticalRow& row);

// Vertical reduction. `accumulator` is the pass's accumulator row of 16 bytes per pixel,
// zero at the start of the pass. Its format belongs to the kernel level and row.plan:
// the reference keeps four signed 32-bit sums per pixel, the 16-bit kernels (row.plan->simd)
// four unsigned 16-bit sums. One level runs a whole pass.
//   accumulate: a source row that falls whole into the target row being filled.
//   complete:   a source row that completes it: writes the target row (fourth bytes 0)
//               and leaves the carried part of the row in the accumulator.
using AccumulateRowFn = void (*)(const std::uint8_t* source, void* accumulator, std::int32_t width,
                                 const VerticalRow& row);
using CompleteRowFn = void (*)(const std::uint8_t* source, void* accumulator, std::uint8_t* target,
                               std::int32_t width, const VerticalRow& row);

// Colour matrix of one picture row: 2 * (width / 2) pixels of 4 bytes into Y, Cb and Cr
// samples. The weights are rows of the coefficient tables (four signed 16-bit values).
using RgbToYuvRowFn = void (*)(const std::uint8_t* source, std::uint8_t* yOut, std::uint8_t* cbOut,
                               std::uint8_t* crOut, std::int32_t width,
                               const std::int16_t* yWeights, const std::int16_t* cbWeights,
                               const std::int16_t* crWeights);

// Fills samples pictureWidth .. alignedWidth - 1 of a row with sample pictureWidth - 1.
using ExtendRowFn = void (*)(std::uint8_t* row, std::int32_t pictureWidth,
                             std::int32_t alignedWidth);

// The 12-tap half-phase decimation: weights in units of 1/512 for the inputs 2k - 5 ..
// 2k + 6 of output k, symmetric about 2k + 1/2 and adding up to 512. The sum plus 256
// is shifted right by 9 and clamped through `clip`, the ClipTable entry for index 0.
//   row:     a line of n adjacent samples (n even, n >= 12) into n / 2 outputs.
//   columns: one output row from the twelve input rows rows[0..11] (ends already
//            repeated), `columns` samples each.
inline constexpr int kDecimationTaps[12] = {5, 11, -21, -37, 70, 228, 228, 70, -37, -21, 11, 5};
using DecimateRowFn = void (*)(const std::uint8_t* source, std::uint8_t* destination,
                               std::int32_t n, const std::uint8_t* clip);
using DecimateColumnsFn = void (*)(const std::uint8_t* const* rows, std::uint8_t* destination,
                                   std::int32_t columns, const std::uint8_t* clip);

// Planes of one byte per sample, scaled with the arithmetic of the 4-byte pixels above,
// each sample as one component (nothing is masked). `scratch` holds
// PlaneBandScratchBytes(plan) bytes, 16-byte aligned, for the kernel's own use.
//   resamplePlaneBand:   1 to kMaxPlaneBandRows rows from plan.sourceWidth to
//                        plan.destinationWidth samples.
//   interpolatePlaneRow, accumulatePlaneRow, completePlaneRow: the vertical steps on
//                        `width` samples. The accumulator holds 4 bytes per sample: the
//                        reference keeps one signed 32-bit sum per sample, the 16-bit
//                        kernels (row.plan->simd) one unsigned 16-bit sum.
constexpr int kMaxPlaneBandRows = 16;
using ResamplePlaneBandFn = void (*)(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                                     std::uint8_t* const* destinations, std::int32_t rows,
                                     std::uint8_t* scratch);
inline std::size_t PlaneBandScratchBytes(const HorizontalPlan& plan) {
  return 32 * (static_cast<std::size_t>(plan.sourceWidth) + plan.destinationWidth + 32);
}

// Planes of 16-bit samples up to plan.sampleMax (and row.plan->sampleMax): the same
// steps on words. The accumulator holds 8 bytes per sample: the reference keeps one
// signed 64-bit sum per sample, the 16-bit kernels one unsigned 16-bit sum.
using ResampleWordBandFn = void (*)(const HorizontalPlan& plan, const std::uint16_t* const* sources,
                                    std::uint16_t* const* destinations, std::int32_t rows,
                                    std::uint8_t* scratch);
using InterpolateWordRowFn = void (*)(const std::uint16_t* current, const std::uint16_t* next,
                                      std::uint16_t* target, std::int32_t width,
                                      const VerticalRow& row);
using AccumulateWordRowFn = void (*)(const std::uint16_t* source, void* accumulator,
                                     std::int32_t width, const VerticalRow& row);
using CompleteWordRowFn = void (*)(const std::uint16_t* source, void* accumulator,
                                   std::uint16_t* target, std::int32_t width,
                                   const VerticalRow& row);

struct Kernels {
  ImportPaletteRowFn importPaletteRow;
  ImportRowFn importRgb555Row;
  ImportRowFn importBgrRow;
  ResampleBandFn resampleBand;
  ResampleBandFn resampleBandBgr;
  InterpolateRowFn interpolateRow;
  AccumulateRowFn accumulateRow;
  CompleteRowFn completeRow;
  RgbToYuvRowFn rgbToYuvRow;
  ExtendRowFn extendRow;
  DecimateRowFn decimateRow;
  DecimateColumnsFn decimateColumns;
  ResamplePlaneBandFn resamplePlaneBand;
  InterpolateRowFn interpolatePlaneRow;
  AccumulateRowFn accumulatePlaneRow;
  CompleteRowFn completePlaneRow;
  ResampleWordBandFn resampleWordBand;
  InterpolateWordRowFn interpolateWordRow;
  AccumulateWordRowFn accumulateWordRow;
  CompleteWordRowFn completeWordRow;
};

// The table of the level set with SetCpuLevel (engine/simd/cpu_level.h).
const Kernels& ActiveKernels();

// The table of one level, whatever is active; a level the CPU lacks gives null.
const Kernels* KernelsForLevel(int level);

// The reference kernels, defined next to the operations they serve.
void ImportPaletteRow_C(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width,
                        const RGBQUAD* table, std::uint32_t entries);
void ImportRgb555Row_C(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width);
void ImportBgrRow_C(const std::uint8_t* source, std::uint8_t* destination, std::int32_t width);
void ResampleRow_C(const std::uint8_t* source, std::uint8_t* destination, std::int32_t sourceWidth,
                   std::int32_t destinationWidth);
void ResampleBgrRow_C(const std::uint8_t* source, std::uint8_t* destination,
                      std::int32_t sourceWidth, std::int32_t destinationWidth);
void ResampleBand_C(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                    std::uint8_t* const* destinations, std::int32_t rows);
void ResampleBandBgr_C(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                       std::uint8_t* const* destinations, std::int32_t rows);
void InterpolateRow_C(const std::uint8_t* current, const std::uint8_t* next, std::uint8_t* target,
                      std::int32_t width, const VerticalRow& row);
void AccumulateRow_C(const std::uint8_t* source, void* accumulator, std::int32_t width,
                     const VerticalRow& row);
void CompleteRow_C(const std::uint8_t* source, void* accumulator, std::uint8_t* target,
                   std::int32_t width, const VerticalRow& row);
void RgbToYuvRow_C(const std::uint8_t* source, std::uint8_t* yOut, std::uint8_t* cbOut,
                   std::uint8_t* crOut, std::int32_t width, const std::int16_t* yWeights,
                   const std::int16_t* cbWeights, const std::int16_t* crWeights);
void ExtendRow_C(std::uint8_t* row, std::int32_t pictureWidth, std::int32_t alignedWidth);
void DecimateRow_C(const std::uint8_t* source, std::uint8_t* destination, std::int32_t n,
                   const std::uint8_t* clip);
void DecimateColumns_C(const std::uint8_t* const* rows, std::uint8_t* destination,
                       std::int32_t columns, const std::uint8_t* clip);
void ResamplePlaneBand_C(const HorizontalPlan& plan, const std::uint8_t* const* sources,
                         std::uint8_t* const* destinations, std::int32_t rows,
                         std::uint8_t* scratch);
void InterpolatePlaneRow_C(const std::uint8_t* current, const std::uint8_t* next,
                           std::uint8_t* target, std::int32_t width, const VerticalRow& row);
void AccumulatePlaneRow_C(const std::uint8_t* source, void* accumulator, std::int32_t width,
                          const VerticalRow& row);
void CompletePlaneRow_C(const std::uint8_t* source, void* accumulator, std::uint8_t* target,
                        std::int32_t width, const VerticalRow& row);
void ResampleWordBand_C(const HorizontalPlan& plan, const std::uint16_t* const* sources,
                        std::uint16_t* const* destinations, std::int32_t rows,
                        std::uint8_t* scratch);
void InterpolateWordRow_C(const std::uint16_t* current, const std::uint16_t* next,
                          std::uint16_t* target, std::int32_t width, const VerticalRow& row);
void AccumulateWordRow_C(const std::uint16_t* source, void* accumulator, std::int32_t width,
                         const VerticalRow& row);
void CompleteWordRow_C(const std::uint16_t* source, void* accumulator, std::uint16_t* target,
                       std::int32_t width, const VerticalRow& row);

// The three coefficient rows of one matrix code, constant data.
struct MatrixRows {
  const std::int16_t* y;
  const std::int16_t* cb;
  const std::int16_t* cr;
};

// The rows in use (engine/colour_matrix.cpp): those of the converters' matrix code unless
// SelectMatrix chose others.
const MatrixRows& SelectedMatrixRows();

// Each x86 level overwrites the entries it implements.
void FillKernels_SSE2(Kernels& kernels);
void FillKernels_AVX2(Kernels& kernels);

}  // namespace pelmora::simd
