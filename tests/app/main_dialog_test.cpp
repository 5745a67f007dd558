// The main dialog on its real widgets, offscreen, with the file choosers and the message
// box replaced through the seam.
#include "app/main_dialog.h"

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QtTest>
#include <fstream>
#include <string>

#include "app/message_buffer.h"
#include "app/resources/dialog_resource.h"
#include "tests/app/dialog_fixture.h"
#include "tests/app/window_input.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/media_fixtures.h"

using namespace pelmora;
using namespace pelmora::testing;

namespace {

// The layout as designed, in creation order, in dialog units.
struct DesignedControl {
  // -1 for group boxes and plain captions. Several entries share it, so these controls can be
  // found only by their index in Controls().
  int id;
  const char* widgetClass;
  // Compared letter for letter with what the widget shows at start-up, except for Start and End,
  // whose "0" is checked in startUp.
  const char* text;
  int x, y, width, height;
  // Compared with the widget's focus policy, which a disabled control keeps, so it does not say
  // that Tab stops there at start-up.
  bool tabStop;
};

// The order counts: layout compares entry i with Controls()[i], dialogFrame takes index 22 for
// "View AVI", and readmeStepsWithTheMouse takes entries 9 and 10 for the QCIF and CIF buttons. An
// entry added in the middle shifts all of these.
constexpr DesignedControl kDesign[] = {
    {2, "QPushButton", "EXIT", 345, 210, 40, 14, true},
    {-1, "QGroupBox", "INPUT(AVI)", 5, 5, 110, 220, false},
    {-1, "QGroupBox", "Configure", 120, 5, 145, 105, false},
    {-1, "QGroupBox", "Output(CIF)", 270, 5, 115, 160, false},
    {1001, "QPlainTextEdit", "", 10, 105, 100, 115, true},
    {1002, "QLineEdit", "", 10, 15, 100, 12, false},
    {1003, "QPushButton", "Load", 75, 30, 35, 10, true},
    {1004, "QLineEdit", "", 275, 15, 105, 12, false},
    {1005, "QPushButton", "Filename", 340, 30, 40, 10, true},
    {1006, "QRadioButton", "QCIF(176x144)", 126, 26, 65, 10, false},
    {1007, "QRadioButton", "CIF(352x288)", 196, 26, 60, 10, false},
    {-1, "QLabel", "Width", 131, 39, 20, 10, false},
    {1008, "QLineEdit", "", 153, 38, 25, 12, true},
    {-1, "QLabel", "Height", 184, 39, 22, 10, false},
    {1009, "QLineEdit", "", 208, 38, 25, 12, true},
    {-1, "QGroupBox", "Output Type", 122, 15, 140, 40, false},
    {-1, "QGroupBox", "Frame Lenght", 122, 60, 140, 40, false},
    {1010, "QPlainTextEdit", "", 273, 58, 109, 102, false},
    {-1, "QLabel", "Start", 125, 71, 17, 10, false},
    {1011, "QLineEdit", "", 145, 70, 70, 12, true},
    {-1, "QLabel", "End", 125, 86, 13, 10, false},
    {1012, "QLineEdit", "", 145, 85, 70, 12, true},
    {-1, "QGroupBox", "View AVI", 120, 120, 145, 105, false},
    {1013, "QScrollBar", "", 130, 200, 120, 10, false},
    {1014, "QLabel", "0", 163, 212, 60, 8, false},
    {-1, "QLabel", "AVI Information", 10, 95, 60, 10, false},
    {1015, "QPushButton", "Convert", 285, 210, 45, 15, true},
    {-1, "QLabel", "Convert Status", 275, 47, 70, 10, false},
};

// 1.75 pixels per horizontal and 2 per vertical dialog unit, to the nearest pixel.
QRect DesignedRect(const DesignedControl& design) {
  // Position and size are rounded separately. "View AVI" at 120, 120 with 145 x 105 units becomes
  // 210, 240 with 254 x 210 pixels, its width rounded up from 253.75.
  return QRect(qRound(design.x * 1.75), design.y * 2, qRound(design.width * 1.75),
               design.height * 2);
}

// Opaque alpha in the top byte, as QImage::pixel returns it; the colours that QuarterFrames hands
// to the source have no alpha.
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kBlue = 0xFF0000FF;

// The top-left quarter red, the rest blue: a flipped or mirrored preview shows.
DibAviSpec QuarterFrames(int frames) {
  DibAviSpec spec = NumberedFrames(frames);
  // 32 and 24 are half of the 64 x 48 that NumberedFrames sets, so a test that changes the frame
  // size has to change them too. The colour depends on the position alone: every frame looks the
  // same.
  spec.pixel = [](int, int x, int y) -> std::uint32_t {
    return x < 32 && y < 24 ? 0xFF0000 : 0x0000FF;
  };
  return spec;
}

// The controls that set up a run; once a run has ended, "Filename" alone of them is enabled.
const QList<int> kRunControls = {IDC_START,  IDC_END,  IDC_CONVERT, IDC_WIDTH,
                                 IDC_HEIGHT, IDC_QCIF, IDC_CIF,     IDC_FILENAME};

// The dialog fixture, with clicks at the controls where the layout places them.
struct Fixture : DialogFixture {
  // A click at the centre of the control, through the window.
  void Click(int id) const {
    // The place comes from kDesign and not from the widget, so a control that has moved away from
    // its designed place misses the click. An id that is not in the table clicks nothing.
    for (const DesignedControl& design : kDesign) {
      if (design.id == id) ClickAt(*dialog, DesignedRect(design).center());
    }
  }
};

}  // namespace

// Qt Test runs the private slots in the order declared; a slot named like another with _data added
// fills the table whose rows the other runs through, once for each. Every test builds its own
// Fixture, so no dialog, queued answer or file is carried over. A failed QCOMPARE or QVERIFY
// returns from the function it stands in.
class MainDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this slot once, before the first test.
  void initTestCase() { pelmora::testing::SilenceFfmpegLog(); }

  void layout_data() {
    QTest::addColumn<int>("index");
    // Rows are named by the control's text, or by its id where the text is empty; each of those
    // entries has an id of its own. A row carries just the index, so DesignedControl need not be
    // known to Qt's metatypes.
    for (int i = 0; i < static_cast<int>(std::size(kDesign)); ++i) {
      QTest::newRow(kDesign[i].text[0] != '\0' ? kDesign[i].text
                                               : qPrintable(QString::number(kDesign[i].id)))
          << i;
    }
  }
  void layout() {
    QFETCH(int, index);
    const DesignedControl& design = kDesign[index];
    Fixture f;
    // Comes before the index is used: a dialog with fewer controls fails here instead of being
    // read past its end.
    QCOMPARE(f.dialog->Controls().size(), std::size(kDesign));
    QWidget* widget = f.dialog->Controls()[index];
    // Accepts subclasses too, so the dialog may use its own kind of a widget.
    QVERIFY(widget->inherits(design.widgetClass));
    if (design.id != -1) QCOMPARE(f.dialog->Control(design.id), widget);
    if (design.id != IDC_START && design.id != IDC_END) QCOMPARE(WidgetText(widget), design.text);
    QCOMPARE(widget->geometry(), DesignedRect(design));
    QCOMPARE((widget->focusPolicy() & Qt::TabFocus) != 0, design.tabStop);
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
      // Qt gives a push button in a QDialog autoDefault unless it is turned off, and Enter in a
      // field would then press a button. The keys test expects Enter there to leave the dialog.
      QVERIFY(!button->isDefault());
      QVERIFY(!button->autoDefault());
    }
    // Radio buttons with one parent exclude each other by default. With that off, Qt does not
    // clear the other button by this rule; sizeButtons checks that exactly one stays checked.
    if (auto* radio = qobject_cast<QRadioButton*>(widget)) QVERIFY(!radio->autoExclusive());
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
      // Splits the fields in two: the source and output paths are read-only and not right-aligned,
      // while Width, Height, Start and End are editable and right-aligned.
      QCOMPARE(field->isReadOnly(), design.id == IDC_SOURCE_PATH || design.id == IDC_OUTPUT_PATH);
      QCOMPARE((field->alignment() & Qt::AlignRight) != 0,
               !field->isReadOnly());  // the number fields
    }
    if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) {
      QVERIFY(box->isReadOnly());
      QCOMPARE(box->lineWrapMode(), QPlainTextEdit::NoWrap);
      QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    }
  }

  void dialogFrame() {
    Fixture f;
    QCOMPARE(f.dialog->windowTitle(), QStringLiteral("Pelmora"));
    // 389 x 1.75 is 680.75, rounded to 681, and 229 x 2 is 458.
    QCOMPARE(f.dialog->size(), QSize(681, 458));  // 389 x 229 dialog units
    // The preview sits inside "View AVI", above the scroll bar.
    const QRect viewGroup = f.dialog->Controls()[22]->geometry();
    QCOMPARE(viewGroup, QRect(210, 240, 254, 210));
    QVERIFY(viewGroup.contains(kPreviewRect));
    // QRect::bottom() is the last row inside the rectangle. The bar starts at row 400 (200 units),
    // so the preview may end on row 399 at the latest.
    QVERIFY(kPreviewRect.bottom() < f.Get(IDC_SCROLL)->geometry().top());
    // Every text fits its control in the font the dialog uses.
    for (QWidget* widget : f.dialog->Controls()) {
      const QString text = WidgetText(widget);
      if (text.isEmpty() || qobject_cast<QGroupBox*>(widget) != nullptr) continue;
      int room = widget->width();
      // A radio button's circle and the gap after it take room from the text: "QCIF(176x144)" has
      // its 114 pixels less these two.
      if (qobject_cast<QRadioButton*>(widget) != nullptr) {
        room -= widget->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
                widget->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
      }
      QVERIFY2(widget->fontMetrics().horizontalAdvance(text) <= room, qPrintable(text));
    }
  }

  void startUp_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("enabled");
    for (const int id : {IDCANCEL, IDC_LOAD, IDC_INFORMATION, IDC_STATUS}) {
      QTest::newRow(qPrintable(QString::number(id))) << id << true;
    }
    // After Load, "Filename" and the scroll bar are enabled, and once an output is chosen Start,
    // End, Convert and the size buttons are too. Width and Height stay disabled even then; see
    // filename.
    for (const int id : {IDC_START, IDC_END, IDC_CONVERT, IDC_WIDTH, IDC_HEIGHT, IDC_FILENAME,
                         IDC_SCROLL, IDC_QCIF, IDC_CIF}) {
      QTest::newRow(qPrintable(QString::number(id))) << id << false;
    }
  }
  void startUp() {
    QFETCH(int, id);
    QFETCH(bool, enabled);
    Fixture f;
    QCOMPARE(f.dialog->Control(id)->isEnabled(), enabled);
    // From here on the checks do not depend on the row's id.
    QCOMPARE(f.Text(IDC_START), QStringLiteral("0"));
    QCOMPARE(f.Text(IDC_END), QStringLiteral("0"));
    QCOMPARE(f.Text(IDC_WIDTH), QString());
    QCOMPARE(f.Text(IDC_HEIGHT), QString());
    QCOMPARE(f.Text(IDC_POSITION), QStringLiteral("0"));
    QVERIFY(f.Get<QRadioButton>(IDC_QCIF)->isChecked());
    QVERIFY(!f.Get<QRadioButton>(IDC_CIF)->isChecked());
    QVERIFY(f.dialog->Converter() != nullptr);
    // The source points at the dialog's own converter before any file is loaded, which is why
    // later tests can read a fetched or converted picture's size from Converter().
    QCOMPARE(f.dialog->Source().converter, f.dialog->Converter());
    QCOMPARE(f.dialog->Source().isOpen, 0);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Integer division drops the half pixel: on a 1920 x 1080 screen the dialog goes to 619, 311.
    QCOMPARE(f.dialog->pos(), QPoint((screen.width() - 681) / 2, (screen.height() - 458) / 2));
  }

  void tabOrder() {
    Fixture f;
    const std::vector<QWidget*>& controls = f.dialog->Controls();
    QList<int> ids;
    QWidget* widget = f.dialog.get();
    // The focus chain is a ring that also holds the inner widgets of the text boxes, so it is
    // longer than the list of controls. The bound ends the walk should the ring not lead back to
    // the dialog.
    for (std::size_t guard = 0; guard <= 4 * controls.size(); ++guard) {
      widget = widget->nextInFocusChain();
      if (widget == f.dialog.get()) break;
      const auto found = std::find(controls.begin(), controls.end(), widget);
      // Reads the chain and the focus policy instead of pressing Tab, so that controls disabled at
      // start-up are counted as well. Inner widgets are not in the list and drop out here.
      if (found != controls.end() && (widget->focusPolicy() & Qt::TabFocus) != 0) {
        // Uses the position in Controls() as an index into the dialog resource, so both have to
        // keep the same order.
        ids << IDD_DIALOG1.controls[found - controls.begin()].id;
      }
    }
    // These are the kDesign entries with tabStop set, in table order.
    QCOMPARE(ids, (QList<int>{IDCANCEL, IDC_INFORMATION, IDC_LOAD, IDC_FILENAME, IDC_WIDTH,
                              IDC_HEIGHT, IDC_START, IDC_END, IDC_CONVERT}));
  }

  void load() {
    Fixture f;
    DibAviSpec spec = NumberedFrames(7);
    spec.width = 320;
    spec.height = 240;
    // Unlike the default 1 and 25, these values differ from each other and from the size and
    // length, so a mixed-up line in the information block shows.
    spec.scale = 1001;
    spec.rate = 30000;
    const std::string first = f.Avi("first.avi", spec);
    const std::string second = f.Avi("second.avi", NumberedFrames(3));
    f.dialog->show();

    QCOMPARE(f.Load(first), 1);
    const std::string firstBlock = InfoBlock("first.avi", 320, 240, 1001, 30000, 7);
    QCOMPARE(f.Information(), firstBlock);
    QCOMPARE(f.SourcePath(), first);
    QVERIFY(f.Get(IDC_FILENAME)->isEnabled());
    QVERIFY(f.Get(IDC_SCROLL)->isEnabled());
    // Frames count from 0, so 7 frames put the end of the bar at 6.
    QCOMPARE(f.Get<QScrollBar>(IDC_SCROLL)->maximum(), 6);
    QCOMPARE(f.FrameShown(), 0);
    QCOMPARE(f.services.sourceFilter.size(), 3u);
    QCOMPARE(f.services.sourceFilter.front(), (FilterEntry{"AVI Files (*.avi)", "*.avi"}));
    QCOMPARE(f.services.sourceFilter.back(), (FilterEntry{"All Files (*.*)", "*.*"}));

    // Moves off frame 0 first; otherwise the checks below could not tell that the second load sets
    // the thumb, the label and the frame back to 0.
    f.dialog->Scroll(SB_THUMBTRACK, 5);
    QCOMPARE(f.Load(second), 1);
    QCOMPARE(f.services.sourceStartPath, first);  // the chooser starts at the last file
    QCOMPARE(f.Information(), firstBlock + InfoBlock("second.avi", 64, 48, 1, 25, 3));
    QCOMPARE(f.Get<QScrollBar>(IDC_SCROLL)->value(), 0);
    QCOMPARE(f.Get<QScrollBar>(IDC_SCROLL)->maximum(), 2);
    QCOMPARE(f.Text(IDC_POSITION), QStringLiteral("0"));
    QCOMPARE(f.FrameShown(), 0);
    QVERIFY(f.services.boxes.empty());
    // The box shows its last line.
    const QScrollBar* lines = f.Get<QPlainTextEdit>(IDC_INFORMATION)->verticalScrollBar();
    // Without this, a box with nothing to scroll would pass the next check with 0 equal to 0.
    QVERIFY(lines->maximum() > 0);
    QCOMPARE(lines->value(), lines->maximum());
  }

  // An MP4 opens through "All Files": its facts, a preview of any frame, a raw run.
  void loadOtherContainers() {
    Fixture f;
    DibAviSpec spec = NumberedFrames(7);
    spec.width = 128;
    spec.height = 96;
    const std::string source = f.Avi("source.avi", spec);
    const std::string mp4 = f.dir.File("clip.mp4");
    // -r before -i gives the input the rate 30000/1001, which the information block then shows as
    // Rate 30000 and Scale 1001. -bf 2 allows B-frames and -g 4 puts key frames at most four
    // frames apart, so many pictures can be decoded only with the help of others.
    QVERIFY(pelmora::testing::RunFfmpeg("-r 30000/1001 -i " + source +
                                        " -c:v libx264 -crf 10 -bf 2 -g 4 " + mp4));
    QCOMPARE(f.Load(mp4), 1);
    QCOMPARE(f.Information(), InfoBlock("clip.mp4", 128, 96, 1001, 30000, 7));
    QCOMPARE(f.Get<QScrollBar>(IDC_SCROLL)->maximum(), 6);
    QCOMPARE(f.FrameShown(), 0);
    // Jumps forward and back, so that a frame has to come out right whatever was fetched before
    // it.
    for (const int n : {5, 2, 6, 1}) {
      f.dialog->Scroll(SB_THUMBTRACK, n);
      QCOMPARE(f.FrameShown(), n);
    }
    QCOMPARE(f.ChooseOutput(f.dir.File("out.qcif")), 1);
    // Start is left at 0, so End 6 takes in all 7 frames.
    f.SetField(IDC_END, "6");
    QCOMPARE(f.dialog->Command(IDC_CONVERT), 1);
    QCOMPARE(FileSize(f.dir.File("out.qcif")), static_cast<long long>(7 * kQcifFrameBytes));
    QCOMPARE(f.Status(), RunLog(0, 6));
    QVERIFY(f.services.boxes.empty());
  }

  void loadGoesOnWhenFrameZeroFails() {
    Fixture f;
    // Leaves a red quarter in the working image, so that a stale picture drawn after the next load
    // could be seen.
    QCOMPARE(f.Load(f.Avi("good.avi", QuarterFrames(2))), 1);
    DibAviSpec spec = QuarterFrames(2);
    spec.emptyFrames = {0};  // nothing before it to repeat
    const std::string path = f.Avi("empty-start.avi", spec);
    // The load counts as done although its first frame could not be read: the command returns 1,
    // and the one box is about the frame.
    QCOMPARE(f.Load(path), 1);
    QCOMPARE(f.services.boxes.size(), 1u);
    QCOMPARE(f.services.boxes[0].text, "Read " + path + " at 0 frame error!");
    // Only the end is compared, because the block of good.avi still stands above it.
    QVERIFY(f.Information().ends_with(InfoBlock("empty-start.avi", 64, 48, 1, 25, 2)));
    // No frame came: the old working image is not drawn.
    QVERIFY(f.Picture().pixel(kPreviewRect.topLeft() + QPoint(5, 5)) != kRed);
    // Frame 1 has data, so one step to the right brings the picture back.
    f.dialog->Scroll(SB_LINERIGHT);
    QCOMPARE(f.Picture().pixel(kPreviewRect.topLeft() + QPoint(5, 5)), kRed);
  }

  void loadCancelled() {
    Fixture f;
    // No answer is queued, which the fake chooser takes as Cancel.
    QCOMPARE(f.dialog->Command(IDC_LOAD), 0);
    QCOMPARE(f.services.sourceCalls, 1);
    QCOMPARE(f.Information(), std::string());
    QVERIFY(!f.Get(IDC_FILENAME)->isEnabled());
    QVERIFY(!f.Get(IDC_SCROLL)->isEnabled());
  }

  void failedReload() {
    Fixture f;
    const std::string good = f.Avi("good.avi", QuarterFrames(3));
    const std::string missing = f.dir.File("missing.avi");
    QCOMPARE(f.Load(good), 1);
    const std::string block = f.Information();

    QCOMPARE(f.Load(missing), 0);
    QCOMPARE(f.services.boxes.size(), 1u);
    QCOMPARE(f.services.boxes[0].text, "Could not open " + missing + ".");
    // The message stays in the global messageBuffer after the box was shown, and both hold the
    // same text.
    QCOMPARE(std::string(messageBuffer), f.services.boxes[0].text);
    // The information, the path and the enabled controls still belong to good.avi, while the
    // source itself is closed: a failed load does not go back to the old stream.
    QCOMPARE(f.Information(), block);
    QCOMPARE(f.SourcePath(), good);
    QVERIFY(f.Get(IDC_FILENAME)->isEnabled());
    QVERIFY(f.Get(IDC_SCROLL)->isEnabled());
    QCOMPARE(f.dialog->Source().isOpen, 0);
    QVERIFY(f.Picture().pixel(kPreviewRect.topLeft() + QPoint(5, 5)) != kRed);

    // Scrolling still moves the thumb and the label, and says there is no stream: the
    // right arrow sends a line step, and its release the end of the scroll, which fetch
    // the frame twice; the click, one gesture, shows one box.
    auto* bar = f.Get<QScrollBar>(IDC_SCROLL);
    f.dialog->show();
    // The bar is 210 pixels wide (120 units), so this presses at x 206, on the arrow at its right
    // end.
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() - 4, bar->height() / 2));
    // Handles what the click left in the event queue, so that a box shown late is counted too.
    QCoreApplication::processEvents();
    QCOMPARE(f.Text(IDC_POSITION), QStringLiteral("1"));
    QCOMPARE(f.services.boxes.size(), 2u);
    QCOMPARE(f.services.boxes[1].text, missing + " does not contain any supported streams");

    // The chooser starts empty after the failure.
    f.Load(good);
    QCOMPARE(f.services.sourceStartPath, std::string());
  }

  // A message longer than messageBuffer holds is cut at 259 characters, in the box too.
  void longMessageIsCut() {
    Fixture f;
    // "Could not open " takes 15 of the 259 characters and leaves 244 for the path, which the 300
    // letters exceed whatever folder the test runs in.
    const std::string missing = f.dir.File(std::string(300, 'p') + ".avi");
    QCOMPARE(f.Load(missing), 0);
    QCOMPARE(f.services.boxes.size(), 1u);
    const std::string cut = ("Could not open " + missing + ".").substr(0, 259);
    QCOMPARE(f.services.boxes[0].text, cut);
    QCOMPARE(std::string(messageBuffer), cut);
  }

  void scrolling_data() {
    QTest::addColumn<int>("length");
    // codes[i] is sent together with thumbs[i], and positions[i] is the frame expected afterwards,
    // so the three lists of a row need the same length. The codes are the Win32 SB_ values: 0 and
    // 1 step a line left and right, 2 and 3 a page, 4 is the thumb's position, 5 its tracking, 6
    // and 7 the two ends, 8 the end of the scroll.
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QList<int>>("thumbs");
    QTest::addColumn<QList<int>>("positions");
    QTest::newRow("line left at the first frame")
        << 3 << QList<int>{0} << QList<int>{0} << QList<int>{0};
    QTest::newRow("line right to the last frame")
        << 3 << QList<int>{1, 1, 1} << QList<int>{0, 0, 0} << QList<int>{1, 2, 2};
    // 12 / 5 gives pages of 2 frames. From 10 the next page would reach 12 and is held at 11; on
    // the way back, 1 less 2 is held at 0.
    QTest::newRow("pages of length / 5") << 12 << QList<int>{3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2}
                                         << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
                                         << QList<int>{2, 4, 6, 8, 10, 11, 9, 7, 5, 3, 1, 0};
    // 4 / 5 is 0 in integer division, so a page moves nothing, and the frame stays where the line
    // step put it.
    QTest::newRow("pages below five frames stay")
        << 4 << QList<int>{1, 3, 2} << QList<int>{0, 0, 0} << QList<int>{1, 1, 1};
    // With 5 frames, thumb 9 is held at 4 and thumb -1 at 0.
    QTest::newRow("thumb track held in range")
        << 5 << QList<int>{5, 5, 5} << QList<int>{3, 9, -1} << QList<int>{3, 4, 0};
    // The first code moves to frame 2, away from both ends. The others come with thumb 0, so a
    // code that wrongly used its thumb or went to an end would leave frame 2; 42 is not a scroll
    // code at all.
    QTest::newRow("position, ends and end scroll keep the frame")
        << 5 << QList<int>{5, 4, 6, 7, 8, 42} << QList<int>{2, 0, 0, 0, 0, 0}
        << QList<int>{2, 2, 2, 2, 2, 2};
  }
  void scrolling() {
    QFETCH(int, length);
    QFETCH(QList<int>, codes);
    QFETCH(QList<int>, thumbs);
    QFETCH(QList<int>, positions);
    Fixture f;
    QCOMPARE(f.Load(f.Avi("clip.avi", NumberedFrames(length))), 1);
    for (int i = 0; i < codes.size(); ++i) {
      // The result is 1 even where the step does not move the frame.
      QCOMPARE(f.dialog->Scroll(codes[i], thumbs[i]), 1);
      // Four places have to agree after each step: the dialog's position, the bar's thumb, the
      // label, and the number drawn in the frame the source holds.
      QCOMPARE(f.dialog->PreviewPosition(), positions[i]);
      QCOMPARE(f.Get<QScrollBar>(IDC_SCROLL)->value(), positions[i]);
      QCOMPARE(f.Text(IDC_POSITION), QString::number(positions[i]));
      QCOMPARE(f.FrameShown(), positions[i]);
    }
    QVERIFY(f.services.boxes.empty());
  }

  void scrollBarActions() {
    Fixture f;
    QCOMPARE(f.Load(f.Avi("clip.avi", NumberedFrames(10))), 1);
    auto* bar = f.Get<QScrollBar>(IDC_SCROLL);
    const struct {
      QAbstractSlider::SliderAction action;
      int position;
    } steps[] = {
        {QAbstractSlider::SliderSingleStepAdd, 1}, {QAbstractSlider::SliderPageStepAdd, 3},
        {QAbstractSlider::SliderPageStepAdd, 5},   {QAbstractSlider::SliderToMaximum, 5},
        {QAbstractSlider::SliderSingleStepSub, 4}, {QAbstractSlider::SliderToMinimum, 4},
        {QAbstractSlider::SliderPageStepSub, 2},
    };
    // With 10 frames a page is 2, hence 1, 3, 5. Qt's own bar would go to 9 and 0 at the two end
    // actions; the dialog keeps its frame there, and the bar has to be put back to it.
    for (const auto& step : steps) {
      bar->triggerAction(step.action);
      QCOMPARE(bar->value(), step.position);
      QCOMPARE(f.dialog->PreviewPosition(), step.position);
      QCOMPARE(f.FrameShown(), step.position);
    }
    // A drag shows every frame it passes over, and the label follows.
    bar->setSliderDown(true);
    // Starts with a jump from frame 2 to 9 and then goes down one frame at a time, so each of the
    // 10 frames is shown once.
    for (int k = 9; k >= 0; --k) {
      bar->setSliderPosition(k);
      QCOMPARE(f.Text(IDC_POSITION), QString::number(k));
      QCOMPARE(f.FrameShown(), k);
    }
    // Letting go of the thumb must not move it away from the last frame dragged to.
    bar->setSliderDown(false);
    QCOMPARE(bar->value(), 0);
  }

  void thumbReachesFramesBeyond16Bits() {
    Fixture f;
    DibAviSpec spec = NumberedFrames(1);
    // The length is only claimed, so the test need not write 70000 frames. A Win32 scroll message
    // has 16 bits for the thumb; cut to these, 69999 would arrive as 4463.
    spec.storedLength = 70000;
    QCOMPARE(f.Load(f.Avi("long.avi", spec)), 1);
    f.dialog->Scroll(SB_THUMBTRACK, 69999);
    QCOMPARE(f.dialog->PreviewPosition(), 69999);
    QCOMPARE(f.Get<QScrollBar>(IDC_SCROLL)->value(), 69999);
    QCOMPARE(f.Text(IDC_POSITION), QStringLiteral("69999"));
  }

  void preview() {
    Fixture f;
    // Ten pixels inside three of the corners, each in another quarter of the picture: upside down,
    // topLeft would be blue and bottomLeft red.
    const QPoint topLeft = kPreviewRect.topLeft() + QPoint(10, 10);
    const QPoint topRight = kPreviewRect.topRight() + QPoint(-10, 10);
    const QPoint bottomLeft = kPreviewRect.bottomLeft() + QPoint(10, -10);
    // Taken before any load, as the reference for the pixels around the preview further down.
    const QImage before = f.Picture();
    QVERIFY(before.pixel(topLeft) != kRed);

    // Also chooses an output file, which the conversion at the end of this test needs.
    QVERIFY(f.Ready(QuarterFrames(2)));
    QImage picture = f.Picture();
    QCOMPARE(picture.pixel(topLeft), kRed);
    QCOMPARE(picture.pixel(topRight), kBlue);
    QCOMPARE(picture.pixel(bottomLeft), kBlue);
    // The whole image fills the rectangle and nothing outside it.
    QCOMPARE(picture.pixel(kPreviewRect.topLeft()), kRed);
    QCOMPARE(picture.pixel(kPreviewRect.bottomRight()), kBlue);
    // QRect::bottomRight() is the last pixel inside, so one step further is the first one outside.
    for (const QPoint outside :
         {kPreviewRect.topLeft() - QPoint(1, 0), kPreviewRect.topLeft() - QPoint(0, 1),
          kPreviewRect.bottomRight() + QPoint(1, 0), kPreviewRect.bottomRight() + QPoint(0, 1)}) {
      QCOMPARE(picture.pixel(outside), before.pixel(outside));
    }

    // After a CIF run the working image is the last converted frame at 352 x 288.
    f.dialog->Command(IDC_CIF);
    // Start and End are still 0, so the run writes a single frame.
    QCOMPARE(f.Convert(), 1);
    QCOMPARE(f.dialog->Converter()->width, 352);
    QCOMPARE(f.dialog->Converter()->height, 288);
    picture = f.Picture();
    QCOMPARE(picture.pixel(topLeft), kRed);
    QCOMPARE(picture.pixel(bottomLeft), kBlue);
  }

  void filename() {
    Fixture f;
    const std::string output = f.dir.File("out.qcif");
    // The temporary stream is closed at the end of this statement, so the old contents are on disk
    // before the dialog opens the file.
    std::ofstream(output) << "old contents";
    QCOMPARE(f.Load(f.Avi("clip.avi", NumberedFrames(2))), 1);
    QCOMPARE(f.ChooseOutput(output), 1);
    QCOMPARE(FileSize(output), 0);  // emptied at once, before any run
    QVERIFY(f.dialog->OutputOpen());
    QCOMPARE(f.OutputPath(), output);
    // Width and Height are missing from the list: they are filled in below but stay disabled, so
    // the size is chosen with the two buttons.
    QCOMPARE(f.Enabled(kRunControls),
             (QList<int>{IDC_START, IDC_END, IDC_CONVERT, IDC_QCIF, IDC_CIF, IDC_FILENAME}));
    QCOMPARE(f.Text(IDC_WIDTH), QStringLiteral("176"));
    QCOMPARE(f.Text(IDC_HEIGHT), QStringLiteral("144"));
    QCOMPARE(f.services.outputFilter, (std::vector<FilterEntry>{{"QCIF Files (*.qcif)", "*.qcif"},
                                                                {"CIF Files (*.cif)", "*.cif"},
                                                                {"All Files (*.*)", "*.*"}}));

    // A new name creates its file; the save chooser starts at the last name.
    const std::string other = f.dir.File("other.qcif");
    QCOMPARE(f.ChooseOutput(other), 1);
    QCOMPARE(f.services.outputStartPath, output);
    QCOMPARE(FileSize(other), 0);
    // The queue is empty by now, so this chooser is cancelled, and the output chosen before stays
    // open.
    QCOMPARE(f.dialog->Command(IDC_FILENAME), 0);  // cancelled: nothing changes
    QVERIFY(f.dialog->OutputOpen());
    QCOMPARE(f.OutputPath(), other);
  }

  void filenameCannotOpen() {
    Fixture f;
    QCOMPARE(f.Load(f.Avi("clip.avi", NumberedFrames(2))), 1);
    // Opening a file for writing does not create its folders, so this fails without any change to
    // file permissions.
    QCOMPARE(f.ChooseOutput(f.dir.File("no/such/dir/out.qcif")), 0);
    QCOMPARE(f.Boxes(),
             std::string("Save File Error | Save File Error - Can't Open save filename!\n"));
    QVERIFY(!f.dialog->OutputOpen());
    QVERIFY(!f.Get(IDC_CONVERT)->isEnabled());
    QCOMPARE(f.Text(IDC_OUTPUT_PATH), QString());
    // Command does not go through the button, so it runs although "Convert" is disabled; with no
    // output open it returns 1 and leaves the log empty.
    QCOMPARE(f.Convert(), 1);  // no output file: nothing done
    QCOMPARE(f.Status(), std::string());
  }

  void clickReachesTheControlUnderIt_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("ready");
    for (const bool ready : {false, true}) {
      for (int i = 0; i < static_cast<int>(std::size(kDesign)); ++i) {
        // The index keeps the row names distinct, since several controls have no text.
        QTest::addRow("%s %d %s", ready ? "ready" : "start-up", i, kDesign[i].text) << i << ready;
      }
    }
  }
  void clickReachesTheControlUnderIt() {
    QFETCH(int, index);
    QFETCH(bool, ready);
    Fixture f;
    // At start-up many controls are disabled; they still have to be the ones hit, and not
    // something beneath them.
    if (ready) QVERIFY(f.Ready(NumberedFrames(2)));
    QWidget* control = f.dialog->Controls()[index];
    const QPoint centre = DesignedRect(kDesign[index]).center();
    // Has to exist before the click. Qt passes a press that a widget ignores on to its parent, so
    // the first receiver is the one under the pointer.
    PressRecorder presses;
    // Load and "Filename" have no answer queued here, so a click on either is a cancelled chooser.
    ClickAt(*f.dialog, centre);
    QWidget* receiver = presses.first;
    QVERIFY(receiver != nullptr);
    // A press on a text box arrives at its viewport, which is a child of the control.
    const bool reached = receiver == control || control->isAncestorOf(receiver);
    if (qobject_cast<QGroupBox*>(control) != nullptr) {
      // A group box takes no click: the dialog or the control beneath it does.
      QVERIFY2(!reached, receiver->metaObject()->className());
      QWidget* beneath = receiver;
      // Climbs to the direct child of the dialog, because centre is in the dialog's coordinates
      // and only such a child's geometry() is given in them.
      while (beneath->parentWidget() != f.dialog.get() && beneath != f.dialog.get()) {
        beneath = beneath->parentWidget();
      }
      QVERIFY(beneath == f.dialog.get() || beneath->geometry().contains(centre));
    } else {
      QVERIFY2(reached, receiver->metaObject()->className());
    }
    // A click on a disabled control, or on one that shows nothing, reports nothing.
    QVERIFY(f.services.boxes.empty());
  }

  void readmeStepsWithTheMouse() {
    // Load, Filename, CIF, End and Convert, each a click at its control through the
    // window; End is typed into.
    Fixture f;
    // Both answers are queued beforehand, since the clicks open the choosers without the fixture's
    // Load and ChooseOutput.
    f.services.sourceAnswers.push_back(f.Avi("clip.avi", NumberedFrames(3)));
    const std::string output = f.dir.File("out.cif");
    f.services.outputAnswers.push_back(output);
    QWindow* window = ShownWindow(*f.dialog);
    QVERIFY(window != nullptr);
    f.Click(IDC_LOAD);
    QCOMPARE(f.services.sourceCalls, 1);
    QVERIFY(f.Get(IDC_FILENAME)->isEnabled());
    f.Click(IDC_FILENAME);
    QCOMPARE(f.services.outputCalls, 1);
    QVERIFY(f.dialog->OutputOpen());

    auto* qcif = f.Get<QRadioButton>(IDC_QCIF);
    auto* cif = f.Get<QRadioButton>(IDC_CIF);
    f.Click(IDC_CIF);
    QVERIFY(cif->isChecked());
    QVERIFY(!qcif->isChecked());
    QCOMPARE(f.Text(IDC_WIDTH), QStringLiteral("352"));
    QCOMPARE(f.Text(IDC_HEIGHT), QStringLiteral("288"));
    // On the circle of QCIF, and back on the label of CIF.
    const QRect qcifRect = DesignedRect(kDesign[9]);
    // 6 pixels in from the left edge at 221, where the button draws its circle.
    ClickAt(*f.dialog, QPoint(qcifRect.left() + 6, qcifRect.center().y()));
    QVERIFY(qcif->isChecked());
    QCOMPARE(f.Text(IDC_WIDTH), QStringLiteral("176"));
    const QRect cifRect = DesignedRect(kDesign[10]);
    ClickAt(*f.dialog, QPoint(cifRect.right() - 10, cifRect.center().y()));
    QVERIFY(cif->isChecked());
    QCOMPARE(f.Text(IDC_HEIGHT), QStringLiteral("288"));

    f.Click(IDC_END);
    QCOMPARE(QApplication::focusWidget(), f.Get(IDC_END));
    // End puts the cursor behind the "0" wherever the click left it, Backspace removes the digit,
    // and the field then holds only what is typed.
    QTest::keyClick(window, Qt::Key_End);
    QTest::keyClick(window, Qt::Key_Backspace);
    QTest::keyClick(window, '2');
    QCOMPARE(f.Text(IDC_END), QStringLiteral("2"));
    f.Click(IDC_CONVERT);
    // Start was left at 0, so the run takes frames 0, 1 and 2.
    QCOMPARE(f.Status(), RunLog(0, 2));
    QCOMPARE(FileSize(output), static_cast<long long>(3 * kCifFrameBytes));
    QVERIFY(f.services.boxes.empty());
  }

  void sizeButtons() {
    Fixture f;
    QVERIFY(f.Ready(NumberedFrames(1)));
    auto* qcif = f.Get<QRadioButton>(IDC_QCIF);
    auto* cif = f.Get<QRadioButton>(IDC_CIF);
    const struct {
      QRadioButton* button;
      bool qcifChecked;
      const char* width;
      const char* height;
    } clicks[] = {{cif, false, "352", "288"},
                  {cif, false, "352", "288"},
                  {qcif, true, "176", "144"},
                  {qcif, true, "176", "144"}};
    // Each button is clicked twice in a row. With autoExclusive off, Qt would uncheck a checked
    // button on the second click, so this shows that the dialog keeps it checked.
    for (const auto& click : clicks) {
      QTest::mouseClick(click.button, Qt::LeftButton);
      QCOMPARE(qcif->isChecked(), click.qcifChecked);
      QCOMPARE(cif->isChecked(), !click.qcifChecked);
      QCOMPARE(f.Text(IDC_WIDTH), QString::fromLatin1(click.width));
      QCOMPARE(f.Text(IDC_HEIGHT), QString::fromLatin1(click.height));
    }
    // Through the window: CIF, then "Filename" again, which sets the size fields back to
    // QCIF's and checks QCIF with them; "Convert" then writes what both say.
    QVERIFY(ShownWindow(*f.dialog) != nullptr);
    f.Click(IDC_CIF);
    QVERIFY(cif->isChecked());
    const std::string again = f.dir.File("again.qcif");
    f.services.outputAnswers.push_back(again);
    f.Click(IDC_FILENAME);
    // Ready has already used the first chooser.
    QCOMPARE(f.services.outputCalls, 2);
    QVERIFY(qcif->isChecked());
    QVERIFY(!cif->isChecked());
    QCOMPARE(f.Text(IDC_WIDTH), QStringLiteral("176"));
    QCOMPARE(f.Text(IDC_HEIGHT), QStringLiteral("144"));
    f.Click(IDC_CONVERT);
    // One frame, as Start and End are still 0, and of QCIF size: the run followed the fields that
    // were set back, not the earlier click on CIF.
    QCOMPARE(FileSize(again), static_cast<long long>(kQcifFrameBytes));
  }

  void rangeError_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    // The source has 3 frames, so 2 is the last valid number. The rows cover an End just past it,
    // two valid numbers in the wrong order, and both numbers past the end.
    QTest::newRow("end = length") << "0"
                                  << "3";
    QTest::newRow("start > end") << "2"
                                 << "1";
    QTest::newRow("start beyond the stream") << "3"
                                             << "3";
  }
  void rangeError() {
    QFETCH(QString, start);
    QFETCH(QString, end);
    Fixture f;
    QVERIFY(f.Ready(NumberedFrames(3)));
    f.SetRange(start, end);
    QCOMPARE(f.Convert(), 0);
    // The caption joins the text and the title that CheckRunRange hands to the reporter.
    QCOMPARE(f.Boxes(), std::string("Range Error!! | Range Error!! - Something Worng Error!\n"));
    QVERIFY(f.dialog->OutputOpen());
    QVERIFY(f.Get(IDC_CONVERT)->isEnabled());
    QCOMPARE(FileSize(f.dir.File("out.qcif")), 0);
    // No wait cursor may be left behind on the way out through the error; run and stoppedRun check
    // the same for their endings.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // The file stayed open: a corrected range converts into it.
    f.SetRange("1", "2");
    // From 1 to 2 is (2 - 1) / 1 + 1 = 2 frames, by RunFrameCount.
    QCOMPARE(f.Convert(), 1);
    QCOMPARE(FileSize(f.dir.File("out.qcif")), static_cast<long long>(2 * kQcifFrameBytes));
  }

  void run_data() {
    QTest::addColumn<int>("sizeButton");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    // The frames expected once the texts in start and end have been read as numbers.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    // By the rule of OutputFrameBytes a QCIF frame has 176 x 144 = 25344 bytes of luma and two
    // chroma planes of 6336, together 38016.
    QTest::addColumn<std::size_t>("frameBytes");
    QTest::newRow("QCIF one frame") << int(IDC_QCIF) << "2"
                                    << "2" << 2 << 2 << kQcifFrameBytes;
    QTest::newRow("QCIF whole stream") << int(IDC_QCIF) << "0"
                                       << "4" << 0 << 4 << kQcifFrameBytes;
    QTest::newRow("CIF two frames") << int(IDC_CIF) << "1"
                                    << "2" << 1 << 2 << kCifFrameBytes;
    // "ab" is no number and counts as 0, without a message, so the run starts at the first frame.
    QTest::newRow("letters read as 0") << int(IDC_QCIF) << "ab"
                                       << "1" << 0 << 1 << kQcifFrameBytes;
  }
  void run() {
    QFETCH(int, sizeButton);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(std::size_t, frameBytes);
    Fixture f;
    QVERIFY(f.Ready(NumberedFrames(5)));
    const std::string output = f.dir.File("out.qcif");
    QCOMPARE(f.dialog->Command(sizeButton), 1);
    f.SetRange(start, end);

    QCOMPARE(f.Convert(), 1);
    QCOMPARE(FileSize(output), static_cast<long long>((last - first + 1) * frameBytes));
    QCOMPARE(f.Status(), RunLog(first, last));
    QVERIFY(!f.dialog->OutputOpen());
    QVERIFY(f.services.boxes.empty());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // The run closed its output, so a new one has to be chosen before anything else about a run
    // can be set.
    QCOMPARE(f.Enabled(kRunControls), QList<int>{IDC_FILENAME});
    QVERIFY(f.Get(IDC_SCROLL)->isEnabled());

    // The same name again empties the file and enables the run once more.
    QCOMPARE(f.ChooseOutput(output), 1);
    QCOMPARE(FileSize(output), 0);
    QVERIFY(f.Get(IDC_CONVERT)->isEnabled());
    // In the CIF row too: choosing an output sets the size back to QCIF.
    QCOMPARE(f.Text(IDC_WIDTH), QStringLiteral("176"));
  }

  void stoppedRun() {
    // After a failed reload the source has no frames to give: the run stops at its
    // first frame, closes the file and leaves the controls as a complete run does.
    Fixture f;
    // The output is chosen before the failing load, so it is open when the run starts.
    QVERIFY(f.Ready(NumberedFrames(2)));
    const std::string missing = f.dir.File("missing.avi");
    QCOMPARE(f.Load(missing), 0);
    f.SetField(IDC_END, "1");
    QCOMPARE(f.Convert(), 0);
    // The first box comes from the failed load, the second from the run.
    QCOMPARE(f.services.boxes.size(), 2u);
    QCOMPARE(f.services.boxes[1].text, "Read " + missing + " at 0 frame error!");
    QCOMPARE(FileSize(f.dir.File("out.qcif")), 0);
    QVERIFY(!f.dialog->OutputOpen());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(f.Enabled(kRunControls), QList<int>{IDC_FILENAME});
  }

  void keys_data() {
    QTest::addColumn<int>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("leaves");
    QTest::newRow("Enter in Start") << int(IDC_START) << int(Qt::Key_Return) << true;
    QTest::newRow("keypad Enter in End") << int(IDC_END) << int(Qt::Key_Enter) << true;
    QTest::newRow("Enter in the information box")
        << int(IDC_INFORMATION) << int(Qt::Key_Return) << true;
    QTest::newRow("Escape in Start") << int(IDC_START) << int(Qt::Key_Escape) << true;
    QTest::newRow("Escape on Convert") << int(IDC_CONVERT) << int(Qt::Key_Escape) << true;
    QTest::newRow("Enter on EXIT") << int(IDCANCEL) << int(Qt::Key_Return) << true;
    // The one row where the dialog stays: a focused push button takes Enter for itself.
    QTest::newRow("Enter on Load presses it") << int(IDC_LOAD) << int(Qt::Key_Return) << false;
  }
  void keys() {
    QFETCH(int, focus);
    QFETCH(int, key);
    QFETCH(bool, leaves);
    Fixture f;
    const std::string output = f.dir.File("out.qcif");
    QVERIFY(f.Ready(NumberedFrames(2)));
    f.dialog->show();
    // The key goes to a dialog that is really on screen, so that isVisible can tell afterwards
    // whether it left.
    QVERIFY(QTest::qWaitForWindowExposed(f.dialog.get()));
    QWidget* target = f.dialog->Control(focus);
    target->setFocus();
    // Ready has used the chooser once already, so the check below compares with this count and not
    // with 0.
    const int sourceCalls = f.services.sourceCalls;
    // Qt marks keys of the number pad with this modifier, and the pad's Enter has its own key
    // code.
    const Qt::KeyboardModifiers modifiers =
        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);

    QCOMPARE(f.dialog->isVisible(), !leaves);
    QCOMPARE(f.dialog->IsShutDown(), leaves);
    if (leaves) {
      // Leaving closes the source and the output file, which stays on disk.
      QCOMPARE(f.dialog->result(), 0);
      QCOMPARE(f.dialog->Source().isOpen, 0);
      QVERIFY(!f.dialog->OutputOpen());
      QVERIFY(f.dialog->Converter() == nullptr);
      // Choosing the file emptied it and no run wrote to it, hence 0; FileSize would give -1 if
      // leaving had deleted it.
      QCOMPARE(FileSize(output), 0);
    } else {
      // Enter opened the source chooser, which had no answer queued and so was cancelled.
      QCOMPARE(f.services.sourceCalls, sourceCalls + 1);
    }
  }

  void closeBoxAndExitLeave() {
    for (const bool closeBox : {true, false}) {
      // A new dialog for each way out, because one that has shut down has no converter any more.
      Fixture f;
      f.dialog->show();
      if (closeBox) {
        f.dialog->close();
      } else {
        QTest::mouseClick(f.Get(IDCANCEL), Qt::LeftButton);
      }
      QVERIFY(!f.dialog->isVisible());
      QVERIFY(f.dialog->IsShutDown());
      QVERIFY(f.dialog->Converter() == nullptr);
    }
  }
};

// Supplies main(), which creates the QApplication and runs the slots. The .moc include below
// belongs to it: a class with Q_OBJECT declared in a .cpp file needs its generated code in that
// same file.
QTEST_MAIN(MainDialogTest)
#include "main_dialog_test.moc"
