// The output file is never the open source file, however it is named, a run only
// starts into an output that is still where it was chosen, and the dialog's output is
// a regular file, opened without waiting.
#include "pipeline/output_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/conversion_run.h"
#include "app/messages.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmora::testing;

// Registers itself as the message presenter for as long as it lives and records each error box as
// a pair of text and caption, in the order shown. Log lines are dropped, so the tests here see
// boxes only.
class BoxCapture : public pelmora::MessagePresenter {
 public:
  BoxCapture() { pelmora::SetMessagePresenter(this); }
  ~BoxCapture() override { pelmora::SetMessagePresenter(nullptr); }
  // The pair holds std::string copies, so the recorded box doesn't depend on how long the caller's
  // buffers live.
  int ShowErrorBox(const char* text, const char* caption) override {
    boxes.emplace_back(text, caption);
    return 1;
  }
  void AppendToLog(pelmora::LogBox, const char*) override {}
  std::vector<std::pair<std::string, std::string>> boxes;
};

class OutputGuardTest : public ::testing::Test {
 protected:
  // The AVI library is initialised before the source is opened, and TearDown undoes both in the
  // opposite order. A failed ASSERT returns from SetUp at once, so isOpen is set only after
  // OpenSource has succeeded.
  void SetUp() override {
    pelmora::AVIFileInit();
    fs::create_directories(dir.path() / "clips");
    sourcePath = dir.File("clips/a.avi");
    ASSERT_TRUE(WriteDibAvi(sourcePath, DibAviSpec{}));
    pelmora::ResetSource(source);
    source.path = sourcePath;
    ASSERT_TRUE(pelmora::OpenSource(source));
    source.isOpen = 1;
  }
  void TearDown() override {
    pelmora::CloseSource(source);
    pelmora::AVIFileExit();
  }

  // Declared first and so destroyed last, after the source, the capture and the reporter that are
  // declared below it.
  TempDir dir;
  std::string sourcePath;
  pelmora::AviSource source;
  BoxCapture capture;
  // The refusal reaches the capture as the dialog's box.
  pelmora::MessageReporter reporter;
};

TEST_F(OutputGuardTest, TheSourceIsKnownHoweverNamed) {
  const fs::path clips = dir.path() / "clips";
  fs::create_symlink(clips / "a.avi", dir.path() / "link.avi");
  fs::create_hard_link(clips / "a.avi", dir.path() / "hard.avi");
  // The working directory belongs to the whole process, so it is saved here and put back after the
  // loop. The checks in the loop are EXPECTs, which don't return, so a failing case still reaches
  // the restore.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // The relative names resolve against the temporary folder made current above: "clips/a.avi"
  // reaches the source only from there.
  const struct {
    const char* name;
    std::string output;
  } cases[] = {
      {"the same path", sourcePath},
      {"dot-dot in the path", "./clips/../clips/a.avi"},
      {"a relative path", "clips/a.avi"},
      {"a symbolic link", dir.File("link.avi")},
      {"a hard link", dir.File("hard.avi")},
      {"a doubled slash", dir.path().string() + "//clips//a.avi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(pelmora::IsSourceFile(source, c.output));
  }
  fs::current_path(previous);
  // The refusal, as the dialog's box.
  pelmora::ReportSourceAsOutput(reporter);
  ASSERT_EQ(capture.boxes.size(), 1u);
  // The first of the pair is the box text and the second its caption, so the full sentence is
  // expected in the caption.
  EXPECT_EQ(capture.boxes[0].first, "Save File Error");
  EXPECT_EQ(capture.boxes[0].second, "Save File Error - Can't save over the source file!");
}

TEST_F(OutputGuardTest, OtherFilesAreNotTheSource) {
  // Written from the same default spec as the source, so a comparison by content would take it for
  // the source; only the identity of the file tells them apart.
  ASSERT_TRUE(WriteDibAvi(dir.File("other.avi"), DibAviSpec{}));
  const struct {
    const char* name;
    std::string output;
  } cases[] = {
      {"a new file", dir.File("out.qcif")},
      {"another AVI", dir.File("other.avi")},
      {"a copy's name beside the source", dir.File("clips/a.avi.qcif")},
      {"the null device", "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(pelmora::IsSourceFile(source, c.output));
  }
}

TEST_F(OutputGuardTest, WithNoSourceOpenNothingIsRefused) {
  // The file still exists under sourcePath, so the answer has to come from the source being
  // closed. TearDown closes the source a second time, which CloseSource has to tolerate.
  pelmora::CloseSource(source);
  EXPECT_FALSE(pelmora::IsSourceFile(source, sourcePath));
}

TEST_F(OutputGuardTest, AStreamOnTheSourceIsTheSource) {
  // Opened for appending because "wb" would empty the source that is still open.
  std::FILE* appended = std::fopen(sourcePath.c_str(), "ab");
  ASSERT_NE(appended, nullptr);
  EXPECT_TRUE(pelmora::IsSourceFile(source, appended));
  std::fclose(appended);
  std::FILE* other = std::fopen(dir.File("out.qcif").c_str(), "wb");
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(pelmora::IsSourceFile(source, other));
  std::fclose(other);
}

TEST(OutputStillThereTest, AnOutputThatLostItsNameIsGone) {
  // Each change is made while the output stream is open. On POSIX the stream outlives its name, so
  // the stream alone can't show that the file was removed or renamed.
  const struct {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& file)> change;
    bool there;
  } cases[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, true},
      {"file removed", [](const fs::path&, const fs::path& file) { fs::remove(file); }, false},
      {"folder removed", [](const fs::path& folder, const fs::path&) { fs::remove_all(folder); },
       false},
      {"renamed",
       [](const fs::path&, const fs::path& file) { fs::rename(file, file.string() + ".old"); },
       false},
      {"replaced",
       [](const fs::path&, const fs::path& file) {
         fs::remove(file);
         // A new file now stands under the old name, so checking that the path exists would not be
         // enough. The first file is still held open, so its inode can't be reused and the two
         // stay distinguishable.
         std::FILE* other = std::fopen(file.c_str(), "wb");
         if (other != nullptr) std::fclose(other);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, since a case may remove or rename what it finds there.
    TempDir dir;
    const fs::path folder = dir.path() / "out";
    fs::create_directory(folder);
    const fs::path file = folder / "video.qcif";
    std::FILE* output = std::fopen(file.c_str(), "wb");
    ASSERT_NE(output, nullptr);
    c.change(folder, file);
    EXPECT_EQ(pelmora::OutputStillThere(output, file.string()), c.there);
    std::fclose(output);
  }
  // A device also counts as still there under its name, while a null stream never does, even with
  // a name that exists.
  std::FILE* device = std::fopen("/dev/null", "wb");
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(pelmora::OutputStillThere(device, "/dev/null"));
  std::fclose(device);
  EXPECT_FALSE(pelmora::OutputStillThere(nullptr, "/dev/null"));
}

// Whatever is found under the name, the open returns at once; only a regular file is
// kept, emptied and in blocking mode, and anything else is left as it was.
TEST(OpenRegularOutputTest, KeepsOnlyRegularFiles) {
  TempDir dir;
  const std::string existing = dir.File("old.qcif");
  {
    std::FILE* file = std::fopen(existing.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("old contents", file);
    std::fclose(file);
  }
  const std::string fresh = dir.File("new.qcif");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.File("folder");
  fs::create_directory(folder);

  for (const std::string& path : {existing, fresh}) {
    SCOPED_TRACE(path);
    // For the fresh path nothing exists yet: a missing name is not reported as something other
    // than a regular file, and the open creates it.
    EXPECT_FALSE(pelmora::NamesOtherThanRegularFile(path));
    std::FILE* file = pelmora::OpenRegularOutput(path);
    ASSERT_NE(file, nullptr);
    // The existing file held 12 bytes, so a size of 0 before any write shows that the open emptied
    // it.
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(fcntl(fileno(file), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(std::fputs("frame", file), 1);
    std::fclose(file);
    // Measured after fclose, because the 5 bytes of "frame" may sit in the stream's buffer until
    // then.
    EXPECT_EQ(fs::file_size(path), 5u);
  }

  // Without O_NONBLOCK this open would itself wait for a writer.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // With a reader present, even a non-blocking open for writing succeeds, so the refusal must rest
  // on the file type. Once the reader is closed, a blocking open would hang the test. The order
  // matters, as the first pass closes the reader for the second.
  for (const bool withReader : {true, false}) {
    SCOPED_TRACE(withReader ? "FIFO with a reader" : "FIFO without a reader");
    EXPECT_TRUE(pelmora::NamesOtherThanRegularFile(fifo));
    EXPECT_EQ(pelmora::OpenRegularOutput(fifo), nullptr);
    if (withReader) close(reader);
  }
  for (const std::string& path : {std::string("/dev/null"), folder}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(pelmora::NamesOtherThanRegularFile(path));
    EXPECT_EQ(pelmora::OpenRegularOutput(path), nullptr);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace

namespace {

// pelmora-convert refuses the source as its output however it is named, standard
// output appended onto it included, and leaves it whole.
TEST(ConvertOutputGuardTest, TheSourceIsNeverTheOutput) {
  TempDir dir;
  const std::string input = dir.File("clip.avi");
  DibAviSpec spec;
  spec.frameCount = 2;
  ASSERT_TRUE(WriteDibAvi(input, spec));
  fs::create_symlink(input, dir.path() / "link.avi");
  // Taken once before the cases, which all share this input, so a run that emptied or extended it
  // fails the size check.
  const auto bytes = fs::file_size(input);
  const std::string err = dir.File("stderr");
  // The last case appends with >> because a plain > would make the shell empty the source before
  // the program starts. The shown field is a part of the name that the error output must contain.
  const struct {
    const char* name;
    std::string arguments;
    const char* shown;
  } cases[] = {
      {"the same path", input + " " + input, input.c_str()},
      {"a symbolic link", input + " " + dir.File("link.avi"), "link.avi"},
      {"a relative path", input + " " + dir.path().string() + "/./clip.avi", "/./clip.avi"},
      {"standard output appended to it", input + " - >>" + input, "standard output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell's 2> empties the error file on each run, so the text read back belongs to this
    // case alone.
    const std::string command =
        std::string(PELMORA_CONVERT_PATH) + " --quiet " + c.arguments + " 2>" + err + " </dev/null";
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, so the exit code is read only after a normal exit is
    // confirmed.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    const std::vector<char> text = pelmora::avi_test::ReadFileBytes(err);
    const std::string shown(text.begin(), text.end());
    EXPECT_NE(shown.find("pelmora-convert: Save File Error\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Can't save over the source file!"), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_EQ(fs::file_size(input), bytes);
  }
}

}  // namespace
