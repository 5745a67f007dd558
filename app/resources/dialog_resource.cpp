/*
 * Describes one dialog entirely as constant data: style sets shared by similar controls, the
 * control table, and the record that ties the table to the caption, size and font. No control is
 * created here; positions stay in dialog units until they are converted to pixels.
 */
#include "app/resources/dialog_resource.h"

namespace pelmora {

namespace {

// Leaves out kTabStop because the two log boxes differ in it: the information box adds it in its
// row, the status box does not.
constexpr std::uint32_t kLogBox = kMultiLine | kReadOnly | kVerticalScrollBar |
                                  kAutoVerticalScroll | kAutoHorizontalScroll | kBorder;
constexpr std::uint32_t kPathBox = kReadOnly | kAutoHorizontalScroll | kBorder;
constexpr std::uint32_t kNumberField = kRightAligned | kAutoHorizontalScroll | kBorder | kTabStop;

using enum ControlKind;

// Rows with IDC_STATIC share the number -1, so an id lookup cannot tell them apart. Moving a row
// changes the tab order.
constexpr DialogControl kControls[] = {
    {IDCANCEL, PushButton, "EXIT", 345, 210, 40, 14, kTabStop},
    {IDC_STATIC, GroupBox, "INPUT(AVI)", 5, 5, 110, 220, 0},
    {IDC_STATIC, GroupBox, "Configure", 120, 5, 145, 105, 0},
    {IDC_STATIC, GroupBox, "Output(CIF)", 270, 5, 115, 160, 0},
    {IDC_INFORMATION, Edit, "", 10, 105, 100, 115, kLogBox | kTabStop},
    {IDC_SOURCE_PATH, Edit, "", 10, 15, 100, 12, kPathBox},
    {IDC_LOAD, PushButton, "Load", 75, 30, 35, 10, kTabStop},
    {IDC_OUTPUT_PATH, Edit, "", 275, 15, 105, 12, kPathBox},
    {IDC_FILENAME, PushButton, "Filename", 340, 30, 40, 10, kTabStop},
    {IDC_QCIF, RadioButton, "QCIF(176x144)", 126, 26, 65, 10, 0},
    {IDC_CIF, RadioButton, "CIF(352x288)", 196, 26, 60, 10, 0},
    {IDC_STATIC, Static, "Width", 131, 39, 20, 10, 0},
    {IDC_WIDTH, Edit, "", 153, 38, 25, 12, kNumberField},
    {IDC_STATIC, Static, "Height", 184, 39, 22, 10, 0},
    {IDC_HEIGHT, Edit, "", 208, 38, 25, 12, kNumberField},
    {IDC_STATIC, GroupBox, "Output Type", 122, 15, 140, 40, 0},
    {IDC_STATIC, GroupBox, "Frame Lenght", 122, 60, 140, 40, 0},
    {IDC_STATUS, Edit, "", 273, 58, 109, 102, kLogBox},
    {IDC_STATIC, Static, "Start", 125, 71, 17, 10, 0},
    {IDC_START, Edit, "", 145, 70, 70, 12, kNumberField},
    {IDC_STATIC, Static, "End", 125, 86, 13, 10, 0},
    {IDC_END, Edit, "", 145, 85, 70, 12, kNumberField},
    {IDC_STATIC, GroupBox, "View AVI", 120, 120, 145, 105, 0},
    {IDC_SCROLL, ScrollBar, nullptr, 130, 200, 120, 10, kHorizontal},
    {IDC_POSITION, Static, "0", 163, 212, 60, 8, kCentred},
    {IDC_STATIC, Static, "AVI Information", 10, 95, 60, 10, 0},
    {IDC_CONVERT, PushButton, "Convert", 285, 210, 45, 15, kTabStop},
    {IDC_STATIC, Static, "Convert Status", 275, 47, 70, 10, 0},
};

}  // namespace

// The span only refers to kControls, whose static storage keeps it valid. The client area comes to
// 681 by 458 pixels: 389 * 7 / 4 = 680.75, rounded, and 229 * 16 / 8 = 458.
const DialogResource IDD_DIALOG1 = {
    "IDD_DIALOG1", "Pelmora", 389, 229, "Tahoma", 10, kControls,
};

}  // namespace pelmora
