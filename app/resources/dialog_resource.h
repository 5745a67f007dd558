// The dialog resource IDD_DIALOG1 as data: the dialog's caption, size and font, and its
// controls in creation order (which is also the tab order), positioned in dialog units.
// The dialog is built from this table by BuildDialogControls (app/dialog_builder.h).
#pragma once

#include <cstdint>
#include <span>

namespace pelmora {

// Command and control numbers of the dialog.
enum ControlId : int {
  IDC_STATIC = -1,         // a control that has no number of its own
  IDOK = 1,                // Enter while no push button has the focus
  IDCANCEL = 2,            // "EXIT", Escape and the close box
  IDC_INFORMATION = 1001,  // information box
  IDC_SOURCE_PATH = 1002,
  IDC_LOAD = 1003,
  IDC_OUTPUT_PATH = 1004,
  IDC_FILENAME = 1005,
  IDC_QCIF = 1006,
  IDC_CIF = 1007,
  IDC_WIDTH = 1008,
  IDC_HEIGHT = 1009,
  IDC_STATUS = 1010,  // status box
  IDC_START = 1011,
  IDC_END = 1012,
  IDC_SCROLL = 1013,
  IDC_POSITION = 1014,  // position label
  IDC_CONVERT = 1015,
};

enum class ControlKind { PushButton, GroupBox, Edit, RadioButton, Static, ScrollBar };

// The styles that change how a control is built; a kind's plain form needs none.
// A static is left-aligned and a radio button is a plain one (the program checks it)
// unless said otherwise.
enum ControlStyle : std::uint32_t {
  kTabStop = 1u << 0,
  kBorder = 1u << 1,
  kVerticalScrollBar = 1u << 2,
  kMultiLine = 1u << 3,
  kReadOnly = 1u << 4,
  kAutoVerticalScroll = 1u << 5,
  kAutoHorizontalScroll = 1u << 6,
  kRightAligned = 1u << 7,
  kCentred = 1u << 8,
  kHorizontal = 1u << 9,
};

struct DialogControl {
  int id;  // IDC_STATIC for a control without a number
  ControlKind kind;
  const char* text;
  int x, y, width, height;  // dialog units
  std::uint32_t styles;
};

struct DialogResource {
  const char* name;
  const char* caption;
  int width, height;  // dialog units, of the client area
  const char* fontFace;
  int fontPoints;
  std::span<const DialogControl> controls;
};

extern const DialogResource IDD_DIALOG1;

// Dialog units to pixels at the base units of 10-point Tahoma at 96 dpi (7 x 16 pixels):
// a horizontal unit is a quarter of the base width, a vertical one an eighth of the base
// height. Rounded to the nearest pixel, halves away from zero.
constexpr int kBaseUnitX = 7;
constexpr int kBaseUnitY = 16;
constexpr int MulDiv(int number, int numerator, int denominator) {
  const long long product = static_cast<long long>(number) * numerator;
  const long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator
                                       : (product - half) / denominator);
}
constexpr int HorizontalPixels(int dialogUnits) { return MulDiv(dialogUnits, kBaseUnitX, 4); }
constexpr int VerticalPixels(int dialogUnits) { return MulDiv(dialogUnits, kBaseUnitY, 8); }

}  // namespace pelmora
