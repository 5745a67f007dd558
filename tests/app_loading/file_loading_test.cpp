// Loading files: a long file indexed on its own thread while the dialog stays painted and
// answers EXIT and "Load", and the real file choosers, with the types and folders they
// start with.
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/dialog_services.h"
#include "app/main_dialog.h"
#include "app/resources/dialog_resource.h"
#include "tests/app/dialog_fixture.h"
#include "tests/app/window_input.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/media_fixtures.h"

using namespace pelmora;
using namespace pelmora::testing;

namespace {

// Copies of the stream (130 MB) whose index takes far longer than the tests wait
// before they act.
constexpr int kLongCopies = 300;

// A click at the centre of a control where the resource places it, through the window.
void ClickControl(MainDialog& dialog, int id) {
  ClickAt(dialog, dialog.Control(id)->geometry().center());
}

// Calls `act` once, from the event loop, as soon as `ready` holds; checked every 5 ms.
class WhenReady : public QObject {
 public:
  WhenReady(std::function<bool()> ready, std::function<void()> act)
      : ready_(std::move(ready)), act_(std::move(act)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      if (!ready_()) return;
      timer_.stop();
      act_();
    });
    timer_.start(5);
  }

 private:
  std::function<bool()> ready_;
  std::function<void()> act_;
  QTimer timer_;
};

// Indexing is under way and its bar shows a share of it done.
bool IndexingShown(const MainDialog& dialog) {
  return dialog.IsLoading() && dialog.IndexingBar()->isVisible() &&
         dialog.IndexingBar()->value() > 0;
}

// The file chooser up now, once it is.
QFileDialog* Chooser() { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }

}  // namespace

class FileLoadingTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    pelmora::testing::SilenceFfmpegLog();
    if (!FfmpegHasEncoder("libx264")) QSKIP("no libx264 encoder");
    QVERIFY(WriteLongRawH264(longFile_.File("long.h264"), kLongCopies));
  }

  // While the file is indexed the window paints (the bar shows its progress in the
  // preview's place) and takes clicks: EXIT gives the indexing up and leaves, without a
  // box and without the file's block.
  void exitDuringIndexingLeaves() {
    DialogFixture f;
    QVERIFY(ShownWindow(*f.dialog) != nullptr);
    const QColor background = f.Picture().pixelColor(kIndexingRect.center());
    QImage painted;
    const WhenReady click([&] { return IndexingShown(*f.dialog); },
                          [&] {
                            painted = f.Picture();
                            ClickControl(*f.dialog, IDCANCEL);
                          });
    QCOMPARE(f.Load(longFile_.File("long.h264")), 0);
    QVERIFY(!painted.isNull());
    QVERIFY(painted.pixelColor(kIndexingRect.center()) != background);
    QVERIFY(f.dialog->IsShutDown());
    QVERIFY(!f.dialog->isVisible());
    QCOMPARE(f.Information(), std::string());
    QCOMPARE(f.Boxes(), std::string());
  }

  // A second "Load" gives the first file up and loads the one it chooses.
  void secondLoadReplacesTheFileBeingIndexed() {
    DialogFixture f;
    QVERIFY(ShownWindow(*f.dialog) != nullptr);
    const std::string small = f.Avi("small.avi", NumberedFrames(3));
    const WhenReady click([&] { return IndexingShown(*f.dialog); },
                          [&] {
                            f.services.sourceAnswers.push_back(small);
                            ClickControl(*f.dialog, IDC_LOAD);
                          });
    QCOMPARE(f.Load(longFile_.File("long.h264")), 0);
    QTRY_COMPARE(f.Information(), InfoBlock("small.avi", 64, 48, 1, 25, 3));
    QCOMPARE(f.services.sourceCalls, 2);
    QCOMPARE(f.SourcePath(), small);
    QVERIFY(f.dialog->Source().isOpen == 1);
    QCOMPARE(f.Boxes(), std::string());
  }

  // What the thread could not open still gives its box, and the dialog goes on.
  void fileThatCannotBeOpenedGivesItsBox() {
    DialogFixture f;
    const std::string empty = f.dir.File("empty.mpg");
    { std::ofstream{empty}; }
    const std::string missing = f.dir.File("missing.mkv");
    QCOMPARE(f.Load(empty), 0);
    QCOMPARE(f.Load(missing), 0);
    QCOMPARE(f.Boxes(), "Could not open " + empty + ". | Could not open " + empty +
                            ". - open AVI error\nCould not open " + missing +
                            ". | Could not open " + missing + ". - open AVI error\n");
    QVERIFY(!f.dialog->IsLoading());
    QCOMPARE(f.Load(f.Avi("good.avi", NumberedFrames(2))), 1);
  }

  // The open chooser lists "AVI Files" first and "Video Files" with every container's
  // names, and starts where it was left: with the type picked and in the folder of the
  // file confirmed.
  void openChooserRemembersTypeAndFolder() {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "clips");
    const std::string clip = dir.File("clips/clip.mkv");
    { std::ofstream{clip}; }
    QtDialogServices services;
    std::string path;
    std::string title;
    QStringList types;
    const WhenReady pick([] { return Chooser() != nullptr; },
                         [&] {
                           types = Chooser()->nameFilters();
                           Chooser()->selectNameFilter(types.value(1));
                           Chooser()->selectFile(QString::fromStdString(clip));
                           static_cast<QDialog*>(Chooser())->accept();
                         });
    QVERIFY(services.ChooseSourceFile(nullptr, path, title, kSourceFilter));
    QCOMPARE(path, clip);
    QCOMPARE(types.size(), 3);
    QVERIFY(types[0].startsWith(QStringLiteral("AVI Files (*.avi)")));
    for (const char* name : {"avi", "mp4", "m4v", "mov", "3gp", "mkv", "webm", "ts", "m2ts", "mpg",
                             "vob", "y4m", "h264", "264", "hevc", "265"}) {
      QVERIFY2(types[1].contains(QStringLiteral("*.%1 ").arg(QLatin1String(name))) ||
                   types[1].endsWith(QStringLiteral("*.%1)").arg(QLatin1String(name))),
               name);
    }

    // Started afresh (a failed open empties the path): the same type, the same folder.
    path.clear();
    QString startType;
    QString startFolder;
    const WhenReady look([] { return Chooser() != nullptr; },
                         [&] {
                           startType = Chooser()->selectedNameFilter();
                           startFolder = Chooser()->directory().absolutePath();
                           Chooser()->reject();
                         });
    QVERIFY(!services.ChooseSourceFile(nullptr, path, title, kSourceFilter));
    QVERIFY2(startType.startsWith(QStringLiteral("Video Files")), qPrintable(startType));
    QCOMPARE(startFolder, QString::fromStdString((dir.path() / "clips").string()));
  }

  // The save chooser starts in the folder given with the type given; a name without a
  // suffix takes the suffix of the type picked, and picking another type changes the
  // suffix in the name box to that type's.
  void saveChooserSuffixFollowsTheType_data() {
    QTest::addColumn<int>("startType");
    QTest::addColumn<int>("keyDowns");  // steps down the type list
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("nameShown");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("QCIF") << 0 << 0 << "clip"
                          << "clip"
                          << "clip.qcif";
    QTest::newRow("CIF") << 1 << 0 << "clip"
                         << "clip"
                         << "clip.cif";
    QTest::newRow("QCIF, then CIF picked") << 0 << 1 << "clip.qcif"
                                           << "clip.cif"
                                           << "clip.cif";
    QTest::newRow("QCIF, then CIF picked, no suffix") << 0 << 1 << "clip"
                                                      << "clip"
                                                      << "clip.cif";
    QTest::newRow("CIF, then All Files") << 1 << 1 << "clip"
                                         << "clip"
                                         << "clip.cif";
  }
  void saveChooserSuffixFollowsTheType() {
    QFETCH(int, startType);
    QFETCH(int, keyDowns);
    QFETCH(QString, typed);
    QFETCH(QString, nameShown);
    QFETCH(QString, chosen);
    TempDir dir;
    QtDialogServices services;
    std::string path;
    std::string title;
    QString folder;
    QString shown;
    const WhenReady answer([] { return Chooser() != nullptr; },
                           [&] {
                             QFileDialog* chooser = Chooser();
                             folder = chooser->directory().absolutePath();
                             auto* name = chooser->findChild<QLineEdit*>("fileNameEdit");
                             auto* types = chooser->findChild<QComboBox*>("fileTypeCombo");
                             if (name == nullptr || types == nullptr) return chooser->reject();
                             name->setText(typed);
                             for (int i = 0; i < keyDowns; ++i)
                               QTest::keyClick(types, Qt::Key_Down);
                             shown = name->text();
                             static_cast<QDialog*>(chooser)->accept();
                           });
    const DialogServices::SaveStart start{dir.path().string() + "/",
                                          static_cast<std::size_t>(startType)};
    QVERIFY(services.ChooseOutputFile(nullptr, path, title, kOutputFilter, start));
    QCOMPARE(folder, QString::fromStdString(dir.path().string()));
    QCOMPARE(shown, nameShown);
    QCOMPARE(QString::fromStdString(path), QString::fromStdString(dir.File(chosen.toStdString())));
  }

  // "Filename" starts the save chooser in the source's folder, with the type of the size
  // checked.
  void filenameStartsInTheSourceFolder() {
    DialogFixture f;
    std::filesystem::create_directory(f.dir.path() / "clips");
    QVERIFY(f.Load(f.Avi("clips/clip.avi", NumberedFrames(2))) == 1);
    QCOMPARE(f.ChooseOutput(f.dir.File("out.qcif")), 1);
    QCOMPARE(f.services.outputStart.folder, f.dir.File("clips/"));
    QCOMPARE(f.services.outputStart.filterIndex, 0u);
    f.dialog->Command(IDC_CIF);
    QCOMPARE(f.dialog->Command(IDC_FILENAME), 0);  // cancelled
    QCOMPARE(f.services.outputStart.filterIndex, 1u);
  }

 private:
  TempDir longFile_;
};

QTEST_MAIN(FileLoadingTest)
#include "file_loading_test.moc"
