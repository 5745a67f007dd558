// The AviSource operations: what they leave in the record and the messages they report.
#include "avi/avi_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "avi/opened_source.h"
#include "engine/frame_converter.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace {

using pelmora::AviSource;
using pelmora::MakeFourCC;
using pelmora::avi_test::Report;
using pelmora::avi_test::ReportCapture;
using namespace pelmora::testing;

// The services are started once for the test program, as the programs start them.
constexpr const char* kOpenTitle = "open AVI error";
constexpr const char* kReadTitle = "Read AVI Frame error";

// The inherited Load and the open, show and close calls all work on one shared source, and their
// messages collect in capture. The helpers here check that pair after an operation, so a test that
// runs several operations must account for every report made so far.
class AviSourceTest : public pelmora::avi_test::SourceTest<> {
 protected:
  // Covers only the three handles and the open flag. The path and streamInfo are left out on
  // purpose, since a close or a failed open leaves them filled.
  void ExpectEmpty() const {
    EXPECT_EQ(source.aviFile, nullptr);
    EXPECT_EQ(source.stream, nullptr);
    EXPECT_EQ(source.getFrame, nullptr);
    EXPECT_EQ(source.isOpen, 0);
  }
  void ExpectOneReport(const std::string& text, const char* title) const {
    // ASSERT leaves only this helper, not the calling test, and keeps reports[0] from being read
    // when nothing was reported.
    ASSERT_EQ(capture.reports.size(), 1u);
    EXPECT_EQ(capture.reports[0].text, text);
    EXPECT_EQ(capture.reports[0].title, title);
  }
  std::string WriteClip(const std::string& name, const DibAviSpec& spec = {}) const {
    const std::string path = dir.File(name);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(WriteDibAvi(path, spec));
    return path;
  }
};

TEST_F(AviSourceTest, OpensAndShowsFrames) {
  DibAviSpec spec;
  spec.width = 24;
  spec.height = 16;
  spec.frameCount = 5;
  ASSERT_TRUE(Load(WriteClip("clip.avi", spec)));
  EXPECT_NE(source.aviFile, nullptr);
  EXPECT_NE(source.stream, nullptr);
  EXPECT_NE(source.getFrame, nullptr);
  EXPECT_EQ(source.streamInfo.dwLength, 5u);
  EXPECT_EQ(source.streamInfo.rcFrame.right, 24);
  EXPECT_EQ(source.streamInfo.rcFrame.bottom, 16);
  ASSERT_TRUE(pelmora::ShowFrame(source, 3, capture.reporter));
  // The number is read out of the picture itself, so this proves that frame 3 was delivered and
  // not merely that some frame was.
  EXPECT_EQ(ReadFrameNumber(source.currentFrame), 3);
  EXPECT_EQ(converter.width, 24);
  EXPECT_EQ(converter.height, 16);
  EXPECT_TRUE(capture.reports.empty());
}

TEST_F(AviSourceTest, OpenWithAFileAlreadyOpenKeepsIt) {
  ASSERT_TRUE(Load(WriteClip("clip.avi")));
  const pelmora::PAVIFILE file = source.aviFile;
  // No file of this name is written, so an attempt to open it would fail. Success with the same
  // handle shows that the open file was kept and the new path not tried.
  source.path = dir.File("elsewhere.avi");
  EXPECT_TRUE(pelmora::OpenSource(source, capture.reporter));
  EXPECT_EQ(source.aviFile, file);
}

TEST_F(AviSourceTest, OpenCloseOpenAgain) {
  const std::string path = WriteClip("clip.avi");
  ASSERT_TRUE(Load(path));
  ASSERT_TRUE(pelmora::ShowFrame(source, 0, capture.reporter));
  EXPECT_TRUE(pelmora::CloseSource(source));
  ExpectEmpty();
  EXPECT_EQ(source.path, path);  // the close keeps path and facts
  EXPECT_EQ(source.streamInfo.fccType, pelmora::streamtypeVIDEO);
  // The second load runs on the record the close left behind, so stale handles or facts would show
  // up here or in the frame fetch after it.
  ASSERT_TRUE(Load(path));
  EXPECT_TRUE(pelmora::ShowFrame(source, 0, capture.reporter));
  EXPECT_TRUE(capture.reports.empty());
}

TEST_F(AviSourceTest, PathThatNamesNoFile) {
  const std::string path = dir.File("missing.avi");
  EXPECT_FALSE(Load(path));
  ExpectEmpty();
  ExpectOneReport("Could not open " + path + ".", kOpenTitle);
}

TEST_F(AviSourceTest, FileThatIsNoAvi) {
  // The file exists and can be read, so it is the content that makes the open fail. The message is
  // the same as for a missing file.
  const std::string path = dir.File("text.avi");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("not a RIFF file at all", file);
  std::fclose(file);
  EXPECT_FALSE(Load(path));
  ExpectEmpty();
  ExpectOneReport("Could not open " + path + ".", kOpenTitle);
}

TEST_F(AviSourceTest, FileWithNoVideoStream) {
  DibAviSpec spec;
  spec.audio = AudioTrack::kOnly;
  const std::string path = WriteClip("audio.avi", spec);
  EXPECT_FALSE(Load(path));
  ExpectEmpty();
  ExpectOneReport(path + " does not contain any supported streams", kOpenTitle);
}

TEST_F(AviSourceTest, StreamHeaderTooShortForItsFacts) {
  DibAviSpec spec;
  // In the standard stream header, 40 bytes end after the suggested buffer size, before quality
  // and sample size. A 48-byte header, which lacks only the frame rectangle, is still accepted, as
  // EmptyFrameRectTest shows.
  spec.streamHeaderBytes = 40;
  const std::string path = WriteClip("short.avi", spec);
  EXPECT_FALSE(Load(path));
  ExpectEmpty();
  ExpectOneReport("Could not get video stream info from " + path + ".", kOpenTitle);
}

// An unknown compressor names the stream's handler; a zero byte in the handler ends the
// message there.
TEST_F(AviSourceTest, UnknownCompressorNamesTheHandler) {
  const struct {
    const char* file;
    std::uint32_t handler;
    const char* ending;
  } cases[] = {
      {"unknown.avi", MakeFourCC('A', 'B', 'C', 'D'), ", compressor = ABCD."},
      {"zero.avi", MakeFourCC('x', 'v', '\0', 'd'), ", compressor = xv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Both cases share one fixture. Without the close and the clear, the second case would start
    // from the first one's record and ExpectOneReport would count two messages.
    pelmora::CloseSource(source);
    capture.reports.clear();
    DibAviSpec spec;
    // The compression code differs from both handlers, so the expected endings show that the
    // message takes its name from the handler and not from the format.
    spec.compression = MakeFourCC('Z', 'Q', 'X', 'W');
    spec.fccHandler = c.handler;
    const std::string path = WriteClip(c.file, spec);
    EXPECT_FALSE(Load(path));
    ExpectEmpty();
    ExpectOneReport("Could not open getframe from " + path + c.ending, kOpenTitle);
    // The failed open drops the handles but keeps the stream facts it had already read.
    EXPECT_EQ(source.streamInfo.fccHandler, spec.fccHandler);
  }
}

TEST_F(AviSourceTest, ShowFrameWithNoSourceOpen) {
  // Set directly, with no open attempted. The message takes whatever path the record holds, and it
  // comes under the open title although the call was for a frame.
  source.path = "/nowhere/last-tried.avi";
  EXPECT_FALSE(pelmora::ShowFrame(source, 0, capture.reporter));
  ExpectOneReport("/nowhere/last-tried.avi does not contain any supported streams", kOpenTitle);
}

TEST_F(AviSourceTest, ShowFramePastTheEnd) {
  DibAviSpec spec;
  // Four frames are numbered 0 to 3, so frame 4 is the first one past the end.
  spec.frameCount = 4;
  const std::string path = WriteClip("short.avi", spec);
  ASSERT_TRUE(Load(path));
  ASSERT_TRUE(pelmora::ShowFrame(source, 2, capture.reporter));
  EXPECT_FALSE(pelmora::ShowFrame(source, 4, capture.reporter));
  // Frame 2 was current until now. The failed fetch clears it instead of leaving the older picture
  // in place.
  EXPECT_EQ(source.currentFrame, nullptr);
  ExpectOneReport("Read " + path + " at 4 frame error!", kReadTitle);
  // The working image keeps frame 2 and the source goes on working.
  EXPECT_EQ(converter.width, 16);
  EXPECT_TRUE(pelmora::ShowFrame(source, 1, capture.reporter));
  EXPECT_EQ(ReadFrameNumber(source.currentFrame), 1);
  // A negative number is refused like one past the end, and the message prints it with its sign.
  EXPECT_FALSE(pelmora::ShowFrame(source, -1, capture.reporter));
  ASSERT_EQ(capture.reports.size(), 2u);
  EXPECT_EQ(capture.reports[1].text, "Read " + path + " at -1 frame error!");
}

TEST_F(AviSourceTest, FrameThatCannotBeImported) {
  const std::string path = WriteClip("clip.avi");
  ASSERT_TRUE(Load(path));
  // Returning true makes each allocation that asks the hook fail, whatever its size. The frame can
  // still be fetched, but copying it into the working image cannot succeed.
  pelmora::SetAllocationFailureHook([](std::size_t) { return true; });
  const bool shown = pelmora::ShowFrame(source, 0, capture.reporter);
  // The hook belongs to no object, so it would outlive this test. It is cleared before the checks,
  // which is why the result is held in a variable first.
  pelmora::SetAllocationFailureHook({});
  EXPECT_FALSE(shown);
  // A different text from the one for a frame that cannot be read, so the two stages of ShowFrame
  // can be told apart.
  ExpectOneReport("Move frame to memory " + path + " at 0 frame error!", kReadTitle);
}

TEST_F(AviSourceTest, LongPathIsCutAt259Characters) {
  const std::string path = dir.File(std::string(300, 'p') + ".avi");
  EXPECT_FALSE(Load(path));
  ASSERT_EQ(capture.reports.size(), 1u);
  const std::string whole = "Could not open " + path + ".";
  // The limit applies to the whole message, not to the path alone. "Could not open " takes 15
  // characters, which leaves 244 for the path, so the file extension and the closing full stop are
  // lost.
  EXPECT_EQ(capture.reports[0].text, whole.substr(0, 259));
}

// Without a reporter the failures go nowhere; with one, only the operation handed it
// reports there, an OpenedSource's open included.
TEST_F(AviSourceTest, ReportsGoWhereEachOperationIsTold) {
  const std::string missing = dir.File("missing.avi");
  source.path = missing;
  // These two calls fail without a reporter. The single report expected in capture at the end
  // proves that they did not fall back to it.
  EXPECT_FALSE(pelmora::OpenSource(source));
  EXPECT_FALSE(pelmora::ShowFrame(source, 0));
  std::vector<std::string> kept;
  const pelmora::SourceErrorReporter keep = [&kept](const char* text, const char*) {
    kept.emplace_back(text);
    return 1;
  };
  {
    // The scope ends the object before the lists are compared, so a message sent during its
    // destruction would be counted as well.
    const pelmora::OpenedSource opened(missing, 0, &converter, keep);
    EXPECT_FALSE(opened.isOpen());
  }
  EXPECT_FALSE(Load(missing));
  const std::string message = "Could not open " + missing + ".";
  EXPECT_EQ(kept, (std::vector<std::string>{message}));
  ExpectOneReport(message, kOpenTitle);
}

// Names that look like FFmpeg URLs are file names like any other.
TEST_F(AviSourceTest, UrlLikeNamesAreLocalFiles) {
  WriteClip("http:clip.avi");
  WriteClip("concat:a.avi");
  const std::filesystem::path previous = std::filesystem::current_path();
  // The names must reach the open call bare, because a directory in front would hide the prefix
  // that looks like a protocol. The results are gathered first and the old directory restored
  // before any check.
  std::filesystem::current_path(dir.path());
  const bool http = Load("http:clip.avi");
  pelmora::CloseSource(source);
  const bool concat = Load("concat:a.avi");
  pelmora::CloseSource(source);
  // As an FFmpeg concat URL this would ask for two files in a row. As a plain name it matches
  // nothing in the directory, so it must fail.
  const bool piped = Load("concat:a.avi|a.avi");
  pelmora::CloseSource(source);
  // FFmpeg's pipe protocol would read standard input here. Taken as a file name, it is simply
  // missing.
  const bool pipe = Load("pipe:0");
  std::filesystem::current_path(previous);
  EXPECT_TRUE(http);
  EXPECT_TRUE(concat);
  EXPECT_FALSE(piped);
  EXPECT_FALSE(pipe);
  // Only the two failed loads report, in the order they ran. The closes in between add nothing.
  ASSERT_EQ(capture.reports.size(), 2u);
  EXPECT_EQ(capture.reports[0].text, "Could not open concat:a.avi|a.avi.");
  EXPECT_EQ(capture.reports[1].text, "Could not open pipe:0.");
}

}  // namespace
