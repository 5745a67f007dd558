#include "app/conversion_run.h"
#include "app/message_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/messages.h"
#include "avi/avi_source.h"
#include "engine/frame_converter.h"
#include "engine/memory_block.h"
#include "pipeline/frame_by_frame_run.h"
#include "tests/support/avi_fixtures.h"

#include "tests/support/avi_test_helpers.h"
#include "tests/support/capturing_presenter.h"
#include "tests/support/convert_process.h"
#include "tests/support/frame_bytes.h"

namespace pelmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::kCifFrameBytes;
using testing::kQcifFrameBytes;
constexpr int kSourceFrames = 6;

using avi_test::CapturingPresenter;

std::int64_t FileLength(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
}

using avi_test::ReadFile;

// Every channel varies with x, y and the frame number, so the scaler and the matrix have
// work and no two frames convert alike.
testing::DibAviSpec SourceSpec() {
  testing::DibAviSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.bitCount = 24;
  spec.frameCount = kSourceFrames;
  spec.pixel = [](int frame, int x, int y) {
    return static_cast<std::uint32_t>(((x * 4 + frame * 7) & 255) << 16 |
                                      ((y * 5 + frame * 3) & 255) << 8 |
                                      ((x + y + frame * 13) & 255));
  };
  return spec;
}

// The status lines of a run from `start` that logs every frame up to `last`, then `ending`.
std::vector<std::string> RunLines(std::uint32_t start, std::uint32_t last,
                                  const std::string& ending) {
  std::vector<std::string> lines = {"Start processing frame ...\n"};
  for (std::uint32_t n = start; n <= last; ++n) {
    lines.push_back("Processing frame " + std::to_string(n) + "\n");
  }
  lines.push_back(ending);
  return lines;
}

// An output folder, the presenter, and the fixture AVI open as `source` with its own
// converter, the way the dialog holds them.
class RunTest : public ::testing::Test {
 public:
  void SetUp() override {
    SetMessagePresenter(&presenter);
    AVIFileInit();
    sourcePath = folder.File("in.avi");
    outputPath = folder.File("out.yuv");
    std::string error;
    ASSERT_TRUE(testing::WriteDibAvi(sourcePath, SourceSpec(), &error)) << error;
    ResetSource(source);
    source.converter = &converter;
  }
  void TearDown() override {
    if (outputFile != nullptr) std::fclose(outputFile);
    CloseSource(source);
    AVIFileExit();
    SetAllocationFailureHook({});
    SetMessagePresenter(nullptr);
  }

  void OpenInput(const std::string& path) {
    CloseSource(source);
    source.path = path;
    ASSERT_TRUE(OpenSource(source, ReportMessage));
    source.isOpen = 1;
  }
  void OpenOutput() {
    outputFile = std::fopen(outputPath.c_str(), "wb");
    ASSERT_NE(outputFile, nullptr);
  }

  // Frames [start, end] of the fixture AVI converted by a converter of their own, planes
  // back to back: what the run must write.
  Bytes ExpectedBytes(std::uint32_t start, std::uint32_t end, std::int32_t width,
                      std::int32_t height) {
    FrameConverter reference;
    AviSource other;
    ResetSource(other);
    other.path = sourcePath;
    other.converter = &reference;
    Bytes bytes;
    if (!OpenSource(other)) return bytes;
    const std::size_t lumaBytes = static_cast<std::size_t>(width) * height;
    for (std::uint32_t n = start; n <= end; ++n) {
      const BITMAPINFOHEADER* frame = AVIStreamGetFrame(other.getFrame, static_cast<int>(n));
      if (frame == nullptr || !reference.ConvertFrame(frame, width, height)) break;
      bytes.insert(bytes.end(), reference.planes[0], reference.planes[0] + lumaBytes);
      bytes.insert(bytes.end(), reference.planes[1], reference.planes[1] + lumaBytes / 4);
      bytes.insert(bytes.end(), reference.planes[2], reference.planes[2] + lumaBytes / 4);
    }
    CloseSource(other);
    return bytes;
  }

  testing::TempDir folder;
  std::string sourcePath;
  std::string outputPath;
  std::FILE* outputFile = nullptr;
  CapturingPresenter presenter;
  MessageReporter reporter;
  FrameConverter converter;
  AviSource source;
  // Faults that a stopped-run case arranges: a file size limit (0: none), and failing
  // allocations of a scaling target once the first frame is written.
  rlim_t fileSizeLimit = 0;
  bool failAllocationsAfterFirstFrame = false;
  std::string prefix;  // what the output held before the run
};

TEST_F(RunTest, WithoutOutputFileDoesNothing) {
  OpenInput(sourcePath);
  EXPECT_EQ(RunFrameByFrame(source, outputFile, outputPath, RunRange{0, 4}, reporter),
            RunResult::NoOutput);
  EXPECT_TRUE(presenter.boxes.empty());
  EXPECT_TRUE(presenter.statusLines.empty());
}

TEST_F(RunTest, CompleteRunWritesTheEnginePlanesFrameAfterFrame) {
  struct Case {
    const char* name;
    std::uint32_t width, height, start, end;
    std::size_t frameBytes;
  };
  const Case cases[] = {
      {"QCIF Start = End", 176, 144, 2, 2, kQcifFrameBytes},
      {"QCIF whole stream", 176, 144, 0, kSourceFrames - 1, kQcifFrameBytes},
      {"CIF middle", 352, 288, 1, 3, kCifFrameBytes},
      {"CIF whole stream", 352, 288, 0, kSourceFrames - 1, kCifFrameBytes},
  };
  OpenInput(sourcePath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presenter.statusLines.clear();
    OpenOutput();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
    const RunResult result = RunFrameByFrame(
        source, outputFile, outputPath, RunRange{c.start, c.end, c.width, c.height}, reporter,
        [&](std::uint32_t done, std::uint32_t total) { progress.emplace_back(done, total); });

    EXPECT_EQ(result, RunResult::Complete);
    EXPECT_EQ(outputFile, nullptr);
    const std::uint32_t frames = c.end - c.start + 1;
    EXPECT_EQ(FileLength(outputPath), static_cast<std::int64_t>(frames * c.frameBytes));
    const Bytes expected = ExpectedBytes(c.start, c.end, c.width, c.height);
    ASSERT_EQ(expected.size(), frames * c.frameBytes);
    EXPECT_TRUE(ReadFile(outputPath) == expected);
    EXPECT_EQ(presenter.statusLines, RunLines(c.start, c.end, "Convert complete\n"));
    ASSERT_EQ(progress.size(), frames);
    EXPECT_EQ(progress.back(), std::make_pair(frames, frames));
  }
  EXPECT_TRUE(presenter.boxes.empty());
  // Frame k of the file is stream frame Start + k: neighbouring frames differ.
  EXPECT_NE(ExpectedBytes(1, 1, 176, 144), ExpectedBytes(2, 2, 176, 144));
}

TEST_F(RunTest, RangeErrorLeavesTheFileOpenAndUnwritten) {
  struct Case {
    const char* name;
    std::uint32_t start, end;
  };
  const Case cases[] = {
      {"End = Length", 0, kSourceFrames},
      {"Start > End", 4, 3},
      {"Start = Length", kSourceFrames, kSourceFrames},
  };
  OpenInput(sourcePath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presenter.boxes.clear();
    OpenOutput();
    std::FILE* const opened = outputFile;
    EXPECT_EQ(RunFrameByFrame(source, outputFile, outputPath, RunRange{c.start, c.end}, reporter),
              RunResult::RangeError);
    EXPECT_EQ(outputFile, opened);
    EXPECT_EQ(std::fputc('x', outputFile), 'x');  // still open for writing
    std::fclose(outputFile);
    outputFile = nullptr;
    EXPECT_EQ(FileLength(outputPath), 1);  // our probe byte and nothing else
    const std::vector<std::pair<std::string, std::string>> box = {
        {"Range Error!!", "Range Error!! - Something Worng Error!"}};
    EXPECT_EQ(presenter.boxes, box);
    EXPECT_TRUE(presenter.statusLines.empty());
  }
}

// A run that stops at a frame reports it, logs where it stopped, closes the output, and
// leaves exactly the whole frames before that frame in a regular file.
TEST_F(RunTest, StoppedRunKeepsOnlyWholeFrames) {
  enum class Failing { Read, Convert, Write };
  struct Case {
    const char* name;
    std::uint32_t start, end;
    std::function<void(RunTest&)> arrange;  // run after the source and output are open
    std::uint32_t stopAt;
    Failing failing;
  };
  const Case cases[] = {
      {"no decoder", 1, 3, [](RunTest& t) { CloseSource(t.source); }, 1, Failing::Read},
      // The decoder delivers no frame past the stream's end, which a longer dwLength in
      // the record lets the run reach.
      {"frame past the stream's end", 4, 7,
       [](RunTest& t) { t.source.streamInfo.dwLength = kSourceFrames + 3; }, kSourceFrames,
       Failing::Read},
      {"no converter", 1, 3, [](RunTest& t) { t.source.converter = nullptr; }, 1, Failing::Convert},
      {"scaling target not allocated from the second frame", 1, 3,
       [](RunTest& t) { t.failAllocationsAfterFirstFrame = true; }, 2, Failing::Convert},
      {"full device", 1, 3,
       [](RunTest& t) {
         std::fclose(t.outputFile);
         t.outputPath = "/dev/full";
         t.OpenOutput();
       },
       1, Failing::Write},
      {"file size limit inside the third frame", 0, 4,
       [](RunTest& t) { t.fileSizeLimit = 2 * kQcifFrameBytes + kQcifFrameBytes / 2; }, 2,
       Failing::Write},
      {"appending, file size limit inside the third frame", 0, 4,
       [](RunTest& t) {
         std::fclose(t.outputFile);
         t.prefix = "earlier bytes";
         std::FILE* file = std::fopen(t.outputPath.c_str(), "wb");
         std::fputs(t.prefix.c_str(), file);
         std::fclose(file);
         // Opened the way a shell's >> opens it: the position reads 0 until a write.
         t.outputFile = fdopen(open(t.outputPath.c_str(), O_WRONLY | O_APPEND), "ab");
         t.fileSizeLimit = t.prefix.size() + 2 * kQcifFrameBytes + kQcifFrameBytes / 2;
       },
       2, Failing::Write},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presenter.boxes.clear();
    presenter.statusLines.clear();
    outputPath = folder.File("out.yuv");
    fileSizeLimit = 0;
    failAllocationsAfterFirstFrame = false;
    prefix.clear();
    OpenInput(sourcePath);
    source.converter = &converter;
    OpenOutput();
    c.arrange(*this);

    RunResult result;
    {
      const avi_test::FileSizeLimit limit(fileSizeLimit);
      bool armed = false;
      // Every block of the QCIF scaling target or larger fails once the first frame is in.
      SetAllocationFailureHook([&](std::size_t bytes) { return armed && bytes >= 100000; });
      result = RunFrameByFrame(
          source, outputFile, outputPath, RunRange{c.start, c.end}, reporter,
          [&](std::uint32_t, std::uint32_t) { armed = failAllocationsAfterFirstFrame; });
      SetAllocationFailureHook({});
    }

    EXPECT_EQ(result, RunResult::Stopped);
    EXPECT_EQ(outputFile, nullptr);
    const std::string n = std::to_string(c.stopAt);
    std::string text, title;
    switch (c.failing) {
      case Failing::Read:
        text = "Read " + source.path + " at " + n + " frame error!";
        title = "Read AVI Frame error";
        EXPECT_EQ(source.currentFrame, nullptr);
        break;
      case Failing::Convert:
        text = "Convert " + source.path + " at " + n + " frame error!";
        title = "Convert Frame error";
        break;
      case Failing::Write:
        text = "Write " + outputPath + " at " + n + " frame error!";
        title = "Save File Error";
        break;
    }
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].first, text);
    EXPECT_EQ(presenter.boxes[0].second, (text + " - " + title).substr(0, 79));
    EXPECT_EQ(presenter.statusLines,
              RunLines(c.start, c.stopAt, "Convert stopped at frame " + n + "\n"));
    if (outputPath != "/dev/full") {
      Bytes expected(prefix.begin(), prefix.end());
      const Bytes frames = ExpectedBytes(c.start, c.stopAt - 1, 176, 144);
      EXPECT_EQ(frames.size(), (c.stopAt - c.start) * kQcifFrameBytes);
      expected.insert(expected.end(), frames.begin(), frames.end());
      const Bytes kept = ReadFile(outputPath);
      EXPECT_EQ(kept.size(), expected.size());
      EXPECT_TRUE(kept == expected);
    }
  }
}

TEST(ReadUnsignedField, ReadsLikeTheDialogNumberFields) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"0", 0},          {"176", 176},
      {"  42", 42},      {"\t7", 7},
      {"12abc", 12},     {"abc", 0},
      {"", 0},           {"-5", 0},
      {"+5", 0},         {"4294967295", 4294967295u},
      {"4294967296", 0}, {"99999999999999999999", 0},
      {"007", 7},        {"3 4", 3},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReadUnsignedField(text), value);
  }
}

}  // namespace
}  // namespace pelmora
