#include "app/dialog_builder.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>

namespace pelmora {

namespace {

constexpr int kScreenDpi = 96;
constexpr int kPointsPerInch = 72;
constexpr int kSmallestFallbackPixels = 8;

// A radio button that the user's click does not check: the program checks it.
class PlainRadioButton : public QRadioButton {
 public:
  using QRadioButton::QRadioButton;

 protected:
  void nextCheckState() override {}
};

// A group box drawn as a dialog draws it: an etched frame whose top edge runs through
// the middle of the title, and nothing filled inside, so that what the dialog paints
// under the group (the preview) shows through. It takes no mouse input: a click passes
// to the control or the dialog beneath, so that a group made after the controls it
// frames does not hide them.
class GroupFrame : public QGroupBox {
 public:
  GroupFrame(const QString& title, QWidget* parent) : QGroupBox(title, parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const QRect frame = rect().adjusted(0, metrics.height() / 2, -1, -1);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(frame.adjusted(0, 0, -1, -1));
    painter.setPen(palette().color(QPalette::Light));
    painter.drawRect(frame.adjusted(1, 1, 0, 0));
    if (title().isEmpty()) return;
    const QRect titleRect(kTitleIndent, 0, metrics.horizontalAdvance(title()) + 2 * kTitlePad,
                          metrics.height());
    painter.fillRect(titleRect, palette().window());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(titleRect, Qt::AlignCenter, title());
  }

 private:
  static constexpr int kTitleIndent = 7;
  static constexpr int kTitlePad = 2;
};

// Whether every text of a static, push button or radio button fits its control in `font`.
bool TextsFit(const DialogResource& resource, const QFont& font) {
  const QFontMetrics metrics(font);
  const QStyle* style = QApplication::style();
  for (const DialogControl& control : resource.controls) {
    if (control.text == nullptr || control.text[0] == '\0') continue;
    int room = HorizontalPixels(control.width);
    switch (control.kind) {
      case ControlKind::Static:
        break;
      case ControlKind::PushButton:
        room -= style->pixelMetric(QStyle::PM_ButtonMargin);
        break;
      case ControlKind::RadioButton:
        room -= style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
                style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
        break;
      default:
        continue;
    }
    if (metrics.horizontalAdvance(QString::fromLatin1(control.text)) > room ||
        metrics.height() > VerticalPixels(control.height)) {
      return false;
    }
  }
  return true;
}

QWidget* CreateEdit(QWidget& dialog, const DialogControl& control) {
  const bool readOnly = (control.styles & kReadOnly) != 0;
  if ((control.styles & kMultiLine) != 0) {
    auto* box = new QPlainTextEdit(&dialog);
    box->setReadOnly(readOnly);
    if (readOnly) {
      box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    // Automatic horizontal scrolling: lines are never wrapped.
    if ((control.styles & kAutoHorizontalScroll) != 0) {
      box->setLineWrapMode(QPlainTextEdit::NoWrap);
    }
    box->setVerticalScrollBarPolicy((control.styles & kVerticalScrollBar) != 0
                                        ? Qt::ScrollBarAlwaysOn
                                        : Qt::ScrollBarAlwaysOff);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setTabChangesFocus(true);
    if ((control.styles & kBorder) == 0) box->setFrameShape(QFrame::NoFrame);
    box->setPlainText(QString::fromLatin1(control.text));
    return box;
  }
  auto* field = new QLineEdit(QString::fromLatin1(control.text), &dialog);
  field->setReadOnly(readOnly);
  field->setFrame((control.styles & kBorder) != 0);
  field->setAlignment(((control.styles & kRightAligned) != 0 ? Qt::AlignRight : Qt::AlignLeft) |
                      Qt::AlignVCenter);
  return field;
}

QWidget* CreateControl(QWidget& dialog, const DialogControl& control) {
  const QString text = QString::fromLatin1(control.text != nullptr ? control.text : "");
  switch (control.kind) {
    case ControlKind::PushButton: {
      auto* button = new QPushButton(text, &dialog);
      button->setAutoDefault(false);
      button->setDefault(false);
      return button;
    }
    case ControlKind::GroupBox:
      return new GroupFrame(text, &dialog);
    case ControlKind::Edit:
      return CreateEdit(dialog, control);
    case ControlKind::RadioButton: {
      auto* button = new PlainRadioButton(text, &dialog);
      button->setAutoExclusive(false);
      return button;
    }
    case ControlKind::Static: {
      auto* label = new QLabel(text, &dialog);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(((control.styles & kCentred) != 0 ? Qt::AlignHCenter : Qt::AlignLeft) |
                          Qt::AlignTop);
      return label;
    }
    case ControlKind::ScrollBar: {
      auto* bar = new QScrollBar(
          (control.styles & kHorizontal) != 0 ? Qt::Horizontal : Qt::Vertical, &dialog);
      bar->setContextMenuPolicy(Qt::NoContextMenu);
      return bar;
    }
  }
  return nullptr;
}

// Tab stops take the focus from the keyboard; edits and buttons without one still take
// it from a click; statics, group boxes and scroll bars never take it.
Qt::FocusPolicy FocusPolicyOf(const DialogControl& control) {
  if ((control.styles & kTabStop) != 0) return Qt::StrongFocus;
  switch (control.kind) {
    case ControlKind::Edit:
    case ControlKind::PushButton:
    case ControlKind::RadioButton:
      return Qt::ClickFocus;
    default:
      return Qt::NoFocus;
  }
}

}  // namespace

QRect ControlRect(const DialogControl& control) {
  return QRect(HorizontalPixels(control.x), VerticalPixels(control.y),
               HorizontalPixels(control.width), VerticalPixels(control.height));
}

QFont DialogFont(const DialogResource& resource) {
  const QString face = QString::fromLatin1(resource.fontFace);
  const int pixelSize = MulDiv(resource.fontPoints, kScreenDpi, kPointsPerInch);
  QFont font(face);
  font.setPixelSize(pixelSize);
  if (QFontInfo(font).family().compare(face, Qt::CaseInsensitive) == 0) return font;

  // A condensed sans comes closest to the resource's narrow face; where it is missing,
  // the font system substitutes its plain sans, which fits at a smaller size.
  QFont fallback(QStringLiteral("DejaVu Sans Condensed"));
  fallback.setStyleHint(QFont::SansSerif);
  for (int size = pixelSize; size >= kSmallestFallbackPixels; --size) {
    fallback.setPixelSize(size);
    if (TextsFit(resource, fallback)) break;
  }
  return fallback;
}

std::vector<QWidget*> BuildDialogControls(QWidget& dialog, const DialogResource& resource) {
  dialog.setWindowTitle(QString::fromLatin1(resource.caption));
  dialog.setFont(DialogFont(resource));
  dialog.setFixedSize(HorizontalPixels(resource.width), VerticalPixels(resource.height));

  std::vector<QWidget*> controls;
  controls.reserve(resource.controls.size());
  for (const DialogControl& control : resource.controls) {
    QWidget* widget = CreateControl(dialog, control);
    if (control.id != IDC_STATIC)
      widget->setObjectName(QStringLiteral("control%1").arg(control.id));
    widget->setFocusPolicy(FocusPolicyOf(control));
    widget->setGeometry(ControlRect(control));
    controls.push_back(widget);
  }
  return controls;
}

}  // namespace pelmora
