// Builds a dialog resource into Qt widgets: the caption, the fixed client size, the font
// and one widget per control, placed at its pixel rectangle, in creation (tab) order.
#pragma once

#include <QFont>
#include <QRect>
#include <vector>

#include "app/resources/dialog_resource.h"

class QWidget;

namespace pelmora {

// The control's rectangle in client pixels.
QRect ControlRect(const DialogControl& control);

// The resource's font at 96 dpi. Where its face is missing, a sans face at the largest
// pixel size, up to the resource's, at which every text fits the control that was laid
// out for it in the resource's font.
QFont DialogFont(const DialogResource& resource);

// Sets up `dialog` from the resource and creates its controls; the result holds them
// in the resource's order. No push button is a default button, radio buttons are
// checked by the program only, group boxes take no mouse input, and only controls with
// a tab stop take the focus from the keyboard.
std::vector<QWidget*> BuildDialogControls(QWidget& dialog, const DialogResource& resource);

}  // namespace pelmora
