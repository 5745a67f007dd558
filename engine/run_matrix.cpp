/*
 * Translates a user's matrix number into one of FrameConverter's selection calls: 601 and 709 pass
 * a matrix code, while 2020 has a call of its own.
 */
#include "engine/run_matrix.h"

#include "engine/frame_converter.h"

namespace pelmora {

namespace {

// The matrix code of BT.709's rows.
constexpr int kBt709Code = 1;

}  // namespace

bool SelectRunMatrix(int matrix) {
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
