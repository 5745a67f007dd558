// Mouse input through the dialog's window, as a user gives it: the event goes to the
// top-level window at a window position, and Qt hands it to the widget under that point.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPoint>
#include <QWidget>
#include <QWindow>
#include <QtTest>

namespace pelmora::testing {

// Shows `dialog` and returns its window once exposed, or null.
inline QWindow* ShownWindow(QWidget& dialog) {
  dialog.show();
  if (!QTest::qWaitForWindowExposed(&dialog)) return nullptr;
  return dialog.windowHandle();
}

// A left-button click at `point` of the dialog's client area.
inline void ClickAt(QWidget& dialog, QPoint point) {
  QTest::mouseClick(ShownWindow(dialog), Qt::LeftButton, {}, point);
}

// The first widget that a mouse press was delivered to while this object lived.
class PressRecorder : public QObject {
 public:
  PressRecorder() { qApp->installEventFilter(this); }
  ~PressRecorder() override { qApp->removeEventFilter(this); }
  QWidget* first = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress && first == nullptr && watched->isWidgetType()) {
      first = static_cast<QWidget*>(watched);
    }
    return false;
  }
};

}  // namespace pelmora::testing
