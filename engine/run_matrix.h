// The colour matrix a run converts with, named as users name it: 601 (BT.601, the
// dialog's), 709 (BT.709) or 2020 (BT.2020, non-constant luminance). The selection is
// process-wide, as FrameConverter::SelectMatrix's is: made once, before any converter runs.
#pragma once

namespace pelmora {

// Selects the rows of `matrix`; false, changing nothing, for a matrix the engine has no
// rows for.
bool SelectRunMatrix(int matrix);

}  // namespace pelmora
