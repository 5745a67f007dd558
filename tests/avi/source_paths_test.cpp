// Source paths: whatever a name looks like, it names a local file; and a path is kept
// whole for opening, however long, while only the message that shows it is cut.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "avi/avi_source.h"
#include "engine/frame_converter.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using pelmora::avi_test::ReportCapture;
using namespace pelmora::testing;

class SourcePathTest : public pelmora::avi_test::SourceTest<> {
 protected:
  void SetUp() override {
    pelmora::AVIFileInit();
    SourceTest::SetUp();
    previous = fs::current_path();
    fs::current_path(dir.path());
    DibAviSpec spec;
    spec.frameCount = 3;
    ASSERT_TRUE(WriteDibAvi("a.avi", spec));
  }
  void TearDown() override {
    SourceTest::TearDown();
    fs::current_path(previous);
    pelmora::AVIFileExit();
  }
  // Each load starts from a closed source.
  bool Load(const std::string& path) {
    pelmora::CloseSource(source);
    return SourceTest::Load(path);
  }

  fs::path previous;
};

// Names that FFmpeg would take for a protocol or a list of files, with a.avi beside them:
// none may reach a.avi or anything but the file of that very name.
TEST_F(SourcePathTest, ProtocolNamesAreFileNames) {
  const char* const names[] = {
      "concat:a.avi|a.avi",
      "subfile,,start,0,end,0,,:a.avi",
      "pipe:0",
      "file:a.avi",
      "cache:a.avi",
      "async:a.avi",
      "http:a.avi",
      "crypto:a.avi",
      "data:video/avi;base64,UklGRg==",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    capture.reports.clear();
    EXPECT_FALSE(Load(name));
    ASSERT_EQ(capture.reports.size(), 1u);
    EXPECT_EQ(capture.reports[0].text, std::string("Could not open ") + name + ".");
  }
  // Once a file of such a name exists, it is that file that opens.
  for (const char* name : {"subfile,,start,0,end,0,,:a.avi", "file:a.avi"}) {
    SCOPED_TRACE(name);
    fs::copy_file("a.avi", name);
    EXPECT_TRUE(Load(name));
    EXPECT_TRUE(pelmora::ShowFrame(source, 2, capture.reporter));
    EXPECT_EQ(ReadFrameNumber(source.currentFrame), 2);
  }
}

// A path far beyond the 259 characters a message holds opens the file it names; its
// messages are cut at 259 characters.
TEST_F(SourcePathTest, LongPathsAreKeptWholeForOpening) {
  fs::path deep = dir.path();
  for (int level = 0; level < 12; ++level) deep /= std::string(50, static_cast<char>('a' + level));
  fs::create_directories(deep);
  const std::string path = (deep / "clip.avi").string();
  ASSERT_GT(path.size(), 600u);
  DibAviSpec spec;
  spec.frameCount = 3;
  ASSERT_TRUE(WriteDibAvi(path, spec));
  // The same name cut at 259 or 519 characters names a folder, or nothing.
  ASSERT_TRUE(Load(path));
  for (int n = 2; n >= 0; --n) {
    ASSERT_TRUE(pelmora::ShowFrame(source, n, capture.reporter));
    EXPECT_EQ(ReadFrameNumber(source.currentFrame), n);
  }
  EXPECT_FALSE(pelmora::ShowFrame(source, 3, capture.reporter));
  ASSERT_EQ(capture.reports.size(), 1u);
  const std::string whole = "Read " + path + " at 3 frame error!";
  EXPECT_EQ(capture.reports[0].text, whole.substr(0, 259));
}

}  // namespace
