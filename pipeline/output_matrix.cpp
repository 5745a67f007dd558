/*
 * Maps the user-facing matrix numbers to the converter's process-wide selection: 601 and 709 go by
 * a matrix code, while 2020 has a call of its own.
 */
#include "pipeline/output_matrix.h"

#include "engine/frame_converter.h"

namespace pelmora {

namespace {
constexpr int kBt709Code = 1;
}  // namespace

bool IsOutputMatrix(int matrix) { return matrix == 601 || matrix == 709 || matrix == 2020; }

bool SelectOutputMatrix(int matrix) {
  switch (matrix) {
    case 601:
      FrameConverter::SelectMatrix(kMatrixCode);
      return true;
    case 709:
      FrameConverter::SelectMatrix(kBt709Code);
      return true;
    case 2020:
      FrameConverter::SelectBt2020Matrix();
      return true;
    default:
      return false;
  }
}

}  // namespace pelmora
