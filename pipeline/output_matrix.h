// The colour matrix of a run's RGB route, by its user-facing name: 601 (BT.601, the
// converters' matrix code 5 and the default), 709 (BT.709, code 1) or 2020 (BT.2020
// non-constant luminance). The selection is process-wide, like the converters' rows:
// make it before a run's conversions start.
#pragma once

namespace pelmora {

// True for 601, 709 and 2020.
bool IsOutputMatrix(int matrix);

// Selects the rows of `matrix`; false, with the selection unchanged, for any other value.
bool SelectOutputMatrix(int matrix);

}  // namespace pelmora
