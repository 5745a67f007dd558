// The dialog at its limits: an output that would be the source file or is no regular
// file, an output whose folder went away before Convert or that changes during it, a
// source path far longer than any message, a stream of 100,000 frames that the thumb
// reaches to its end, and a truncated stream scrolled with the mouse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/main_dialog.h"
#include "app/resources/dialog_resource.h"
#include "tests/app/dialog_fixture.h"
#include "tests/app/window_input.h"
#include "tests/support/avi_fixtures.h"

using namespace pelmora;
using namespace pelmora::testing;

namespace {

namespace fs = std::filesystem;

using Fixture = DialogFixture;

// An MPEG-4 AVI of `frames` frames cut off at the chunk of frame `kept`: its header
// still counts every frame, but only frames 0 to kept - 1 are there.
bool WriteTruncatedMpeg4(const std::string& path, int frames, int kept) {
  EncodedAviSpec spec;
  spec.codec = VideoCodec::kMpeg4;
  spec.frameCount = frames;
  spec.bFrames = 0;
  if (!WriteEncodedAvi(path, spec)) return false;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string::size_type at = bytes.find("movi");
  for (int chunk = 0; chunk <= kept && at != std::string::npos; ++chunk) {
    at = bytes.find("00dc", at + 4);
  }
  if (at == std::string::npos) return false;
  fs::resize_file(path, at);
  return true;
}

}  // namespace

class DialogHardTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { pelmora::testing::SilenceFfmpegLog(); }

  void filenameRefusesTheSource_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("same path") << "clips/clip.avi";
    QTest::newRow("dot-dot") << "clips/../clips/./clip.avi";
    QTest::newRow("symbolic link") << "link.avi";
    QTest::newRow("hard link") << "hard.avi";
  }
  void filenameRefusesTheSource() {
    QFETCH(QString, name);
    Fixture f;
    fs::create_directory(f.dir.path() / "clips");
    const std::string source = f.Avi("clips/clip.avi", NumberedFrames(3));
    fs::create_symlink(source, f.dir.path() / "link.avi");
    fs::create_hard_link(source, f.dir.path() / "hard.avi");
    const long long bytes = FileSize(source);

    // A first output is ready; the refused name leaves it so.
    QVERIFY(f.Ready(source));
    const std::string output = f.dir.File("out.qcif");
    QCOMPARE(f.ChooseOutput(f.dir.File(name.toStdString())), 0);
    QCOMPARE(FileSize(source), bytes);
    QCOMPARE(f.Boxes(),
             std::string("Save File Error | Save File Error - Can't save over the source file!\n"));
    QVERIFY(f.dialog->OutputOpen());
    QCOMPARE(f.OutputPath(), output);

    // The run still goes to the first output, and the preview goes on from the source.
    f.dialog->Scroll(SB_THUMBTRACK, 2);
    QCOMPARE(f.FrameShown(), 2);
    QCOMPARE(f.Convert(), 1);
    QCOMPARE(FileSize(output), static_cast<long long>(kQcifFrameBytes));
    QCOMPARE(FileSize(source), bytes);
  }

  void filenameRefusesWhatIsNoRegularFile_data() {
    QTest::addColumn<QString>("kind");
    // The FIFO with a reader first: before the refusal, the one without would hold the
    // window (and this test) until a reader came.
    QTest::newRow("FIFO with a reader") << "reader";
    QTest::newRow("character device") << "device";
    QTest::newRow("directory") << "directory";
    QTest::newRow("FIFO without a reader") << "fifo";
  }
  void filenameRefusesWhatIsNoRegularFile() {
    QFETCH(QString, kind);
    Fixture f;
    QVERIFY(f.Ready(NumberedFrames(3)));
    const std::string output = f.dir.File("out.qcif");

    std::string refused = f.dir.File("refused");
    int reader = -1;
    if (kind == "device") {
      refused = "/dev/null";
    } else if (kind == "directory") {
      fs::create_directory(refused);
    } else {
      QCOMPARE(::mkfifo(refused.c_str(), 0600), 0);
      if (kind == "reader") reader = ::open(refused.c_str(), O_RDONLY | O_NONBLOCK);
    }
    QCOMPARE(f.ChooseOutput(refused), 0);
    if (reader >= 0) ::close(reader);
    QCOMPARE(f.Boxes(),
             std::string("Save File Error | Save File Error - Can't Open save filename!\n"));

    // The choice before stays, and the dialog goes on: the next "Filename" starts at it,
    // and a run writes into it.
    QVERIFY(f.dialog->OutputOpen());
    QCOMPARE(f.OutputPath(), output);
    QCOMPARE(f.dialog->Command(IDC_FILENAME), 0);
    QCOMPARE(f.services.outputStartPath, output);
    QCOMPARE(f.Convert(), 1);
    QCOMPARE(FileSize(output), static_cast<long long>(kQcifFrameBytes));
  }

  void holdingTheArrowAtAnUnreadableFrameShowsOneBox() {
    Fixture f;
    const std::string path = f.dir.File("cut.avi");
    QVERIFY(WriteTruncatedMpeg4(path, 30, 5));
    QCOMPARE(f.Load(path), 1);
    auto* bar = f.Get<QScrollBar>(IDC_SCROLL);
    QCOMPARE(bar->maximum(), 29);
    f.dialog->Scroll(SB_THUMBTRACK, 4);
    QCOMPARE(f.FrameShown(), 4);
    QVERIFY(f.services.boxes.empty());

    // The right arrow, pressed and held past the scroll bar's repeat delay, then let go.
    QWindow* window = ShownWindow(*f.dialog);
    QVERIFY(window != nullptr);
    const QPoint arrow = bar->geometry().topLeft() + QPoint(bar->width() - 4, bar->height() / 2);
    QTest::mousePress(window, Qt::LeftButton, {}, arrow);
    QTest::qWait(800);
    QVERIFY(f.services.boxes.empty());  // not while the mouse holds the scroll bar
    QTest::mouseRelease(window, Qt::LeftButton, {}, arrow);
    QTRY_COMPARE(f.services.boxes.size(), 1u);
    QCOMPARE(f.services.boxes[0].text, "Read " + path + " at 5 frame error!");
    QCOMPARE(f.dialog->PreviewPosition(), 5);  // the repeat stopped at the failure
    QCOMPARE(bar->value(), 5);

    // The next click is a gesture of its own, with its box; one to the left goes back
    // to a readable frame and shows none.
    QTest::mouseClick(window, Qt::LeftButton, {}, arrow);
    QTRY_COMPARE(f.services.boxes.size(), 2u);
    QCOMPARE(f.services.boxes[1].text, "Read " + path + " at 6 frame error!");
    const QPoint left = bar->geometry().topLeft() + QPoint(4, bar->height() / 2);
    for (int click = 0; click < 2; ++click) QTest::mouseClick(window, Qt::LeftButton, {}, left);
    QCoreApplication::processEvents();
    QCOMPARE(f.dialog->PreviewPosition(), 4);
    QCOMPARE(f.services.boxes.size(), 3u);  // frame 5 once more
    QCOMPARE(f.FrameShown(), 4);

    // Escape while the mouse holds the arrow leaves; the box waiting for the release is
    // not shown over the closed dialog.
    QTest::mousePress(window, Qt::LeftButton, {}, arrow);
    QTest::keyClick(window, Qt::Key_Escape);
    QVERIFY(f.dialog->IsShutDown());
    QTest::mouseRelease(window, Qt::LeftButton, {}, arrow);
    QCoreApplication::processEvents();
    QCOMPARE(f.services.boxes.size(), 3u);
  }

  void convertAfterTheOutputFolderWentAway() {
    Fixture f;
    QCOMPARE(f.Load(f.Avi("clip.avi", NumberedFrames(3))), 1);
    fs::create_directory(f.dir.path() / "out");
    QCOMPARE(f.ChooseOutput(f.dir.File("out/video.qcif")), 1);
    fs::remove_all(f.dir.path() / "out");

    QCOMPARE(f.Convert(), 0);
    QCOMPARE(f.Boxes(),
             std::string("Save File Error | Save File Error - Can't Open save filename!\n"));
    QVERIFY(!f.dialog->OutputOpen());
    QCOMPARE(f.Text(IDC_STATUS), QString());
    QVERIFY(!fs::exists(f.dir.path() / "out"));
    QCOMPARE(f.Convert(), 1);  // no output file: nothing done
  }

  // The output emptied or removed while Convert runs: the run stops with its box and no
  // "Convert complete", and writes nothing more into it.
  void outputChangedDuringConvert_data() {
    QTest::addColumn<bool>("removed");
    QTest::newRow("emptied") << false;
    QTest::newRow("removed") << true;
  }
  void outputChangedDuringConvert() {
    QFETCH(bool, removed);
    Fixture f;
    QVERIFY(f.Ready(NumberedFrames(6)));
    const std::string output = f.dir.File("out.qcif");
    f.SetField(IDC_END, "5");
    // The status box shows the run's progress as it goes: the change comes as frame 3 is
    // about to be converted, with frames 0 to 2 written.
    auto* status = f.Get<QPlainTextEdit>(IDC_STATUS);
    bool changed = false;
    QObject::connect(status, &QPlainTextEdit::textChanged, [&] {
      if (changed || !status->toPlainText().contains(QStringLiteral("Processing frame 3"))) return;
      changed = true;
      if (removed) {
        fs::remove(output);
      } else {
        fs::resize_file(output, 0);
      }
    });

    QCOMPARE(f.Convert(), 0);
    QVERIFY(changed);
    QCOMPARE(f.services.boxes.size(), 1u);
    QCOMPARE(f.services.boxes[0].text, output + " was removed or changed during the run!");
    const QString log = f.Text(IDC_STATUS);
    QVERIFY(!log.contains(QStringLiteral("Convert complete")));
    QVERIFY(log.endsWith(QStringLiteral("Convert stopped at frame 3\n")));
    QVERIFY(!f.dialog->OutputOpen());
    QCOMPARE(fs::exists(output), !removed);
    if (!removed) QCOMPARE(FileSize(output), 0);
  }

  void deepSourcePathLoadsWhole() {
    Fixture f;
    fs::path deep = f.dir.path();
    for (int level = 0; level < 12; ++level)
      deep /= std::string(50, static_cast<char>('a' + level));
    fs::create_directories(deep);
    const std::string path = (deep / "clip.avi").string();
    QVERIFY(path.size() > 600);
    QVERIFY(WriteDibAvi(path, NumberedFrames(3)));
    QCOMPARE(f.Load(path), 1);
    QVERIFY(f.services.boxes.empty());
    QCOMPARE(f.SourcePath(), path);
    QVERIFY(f.Text(IDC_INFORMATION).startsWith(QStringLiteral("clip.avi\nWidth:64\n")));
    f.dialog->Scroll(SB_THUMBTRACK, 2);
    QCOMPARE(f.FrameShown(), 2);
  }

  void thumbReachesTheLastOfAHundredThousandFrames() {
    Fixture f;
    QCOMPARE(f.Load(f.Avi("long.avi", LongStreamSpec())), 1);
    auto* bar = f.Get<QScrollBar>(IDC_SCROLL);
    QVERIFY(bar != nullptr);
    QCOMPARE(bar->maximum(), kLongStreamFrames - 1);

    // Dragged by the user to the end, then by a thumb message.
    bar->setSliderDown(true);
    bar->setSliderPosition(kLongStreamFrames - 1);
    bar->setSliderDown(false);
    QCOMPARE(f.dialog->PreviewPosition(), kLongStreamFrames - 1);
    QCOMPARE(StoredFrameNumber(f.dialog->Source().currentFrame), kLongStreamFrames - 1);
    f.dialog->Scroll(SB_THUMBTRACK, 54321);
    QCOMPARE(StoredFrameNumber(f.dialog->Source().currentFrame), 54321);
    f.dialog->Scroll(SB_THUMBTRACK, kLongStreamFrames - 1);
    QCOMPARE(bar->value(), kLongStreamFrames - 1);
    QCOMPARE(StoredFrameNumber(f.dialog->Source().currentFrame), kLongStreamFrames - 1);
    QCOMPARE(f.dialog->Converter()->width, 16);
    QVERIFY(f.services.boxes.empty());
  }
};

QTEST_MAIN(DialogHardTest)
#include "dialog_hard_test.moc"
