// pelmora-convert end to end: the built program run on generated AVIs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/conversion_run.h"
#include "avi/avi_source.h"
#include "engine/frame_converter.h"
#include "tests/support/avi_fixtures.h"

namespace pelmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the built converter as a separate process on a small generated clip and checks its exit
// status, standard output and standard error. Run gives what the program did, while RunBytes
// drives the same conversion in process to give the bytes it should have written, so no stored
// reference files are needed. A status of 0 goes with success, 1 with a failed open, range or
// write, and 2 with bad usage.
constexpr int kSourceFrames = 5;

// A file that can't be opened reads as empty, the same as one with no bytes. The stream buffer
// iterators take raw bytes, so whitespace and zero bytes are kept.
Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Outcome {
  // Lies outside the 0 to 255 that an exit status can hold, so a run that did not end by exiting
  // matches no expected status.
  int status = -1;
  Bytes out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input = folder.File("clip.avi");
    output = folder.File("out.yuv");
    testing::DibAviSpec spec;
    spec.width = 40;
    spec.height = 30;
    spec.bitCount = 24;
    spec.frameCount = kSourceFrames;
    spec.scale = 1001;
    spec.rate = 30000;
    // Adding a multiple of the frame number makes the frames differ, so output that starts at the
    // wrong frame fails the comparison. Frame 1 at x 2, y 3 gives 21, 24 and 25, packed as
    // 0x151819.
    spec.pixel = [](int frame, int x, int y) {
      return static_cast<std::uint32_t>(((x * 6 + frame * 9) & 255) << 16 |
                                        ((y * 8) & 255) << 8 | ((x + y + frame * 20) & 255));
    };
    std::string error;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // clip.
    ASSERT_TRUE(testing::WriteDibAvi(input, spec, &error)) << error;
  }

  // Runs the program with `arguments` (a shell word list), standard output and standard
  // error captured.
  Outcome Run(const std::string& arguments) {
    const std::string outPath = folder.File("stdout");
    const std::string errPath = folder.File("stderr");
    // The shell splits this line into words and nothing is quoted, so the paths must hold no
    // spaces or shell characters. Its redirections truncate both capture files, so a second Run in
    // one test sees nothing of the first.
    const std::string command = std::string(PELMORA_CONVERT_PATH) + " " + arguments + " >" +
                                outPath + " 2>" + errPath + " </dev/null";
    const int raw = std::system(command.c_str());
    Outcome outcome;
    // std::system returns a wait status, not the exit code itself, hence the macros.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = ReadFile(outPath);
    outcome.err = ReadText(errPath);
    return outcome;
  }

  // What the conversion run writes for the same file, size and range, in process.
  Bytes RunBytes(std::uint32_t start, std::uint32_t end, std::uint32_t width,
                 std::uint32_t height) {
    const std::string path = folder.File("reference.yuv");
    AVIFileInit();
    FrameConverter converter;
    AviSource source;
    ResetSource(source);
    source.path = input;
    source.converter = &converter;
    Bytes bytes;
    if (OpenSource(source)) {
      source.isOpen = 1;
      std::FILE* file = std::fopen(path.c_str(), "wb");
      // The bytes are kept only for a Complete run. After any other result the function returns an
      // empty vector, which the size check in WritesTheRunBytes turns into a failure.
      if (RunConversion(source, file, path, RunRange{start, end, width, height}) ==
          RunResult::Complete) {
        // The file is still open for writing here, so this read depends on RunConversion having
        // left nothing in the stdio buffer.
        bytes = ReadFile(path);
      }
      if (file != nullptr) std::fclose(file);
    }
    // Reached whether or not the open worked, and before AVIFileExit, which must come after the
    // last use of the AVI library.
    CloseSource(source);
    AVIFileExit();
    return bytes;
  }

  testing::TempDir folder;
  std::string input;
  std::string output;
};

TEST_F(CliTest, WritesTheRunBytes) {
  struct Case {
    const char* name;
    std::string options;
    std::uint32_t start, end, width, height;
  };
  // Both ends of a range are inclusive and count from 0. Without --start the run begins at 0, and
  // without --end it goes to the last frame, 4.
  const Case cases[] = {
      {"whole stream, QCIF by default", "", 0, kSourceFrames - 1, 176, 144},
      {"CIF, one frame", "--size cif --start 3 --end 3", 3, 3, 352, 288},
      {"QCIF from a start", "--quiet --size qcif --start 2", 2, kSourceFrames - 1, 176, 144},
      {"CIF up to an end", "--end 1 --size cif", 0, 1, 352, 288},
      {"one thread", "--threads 1 --start 1", 1, kSourceFrames - 1, 176, 144},
      {"three threads, CIF", "--threads 3 --size cif", 0, kSourceFrames - 1, 352, 288},
      {"scalar kernels", "--cpu scalar --threads 2", 0, kSourceFrames - 1, 176, 144},
      {"SSE2 kernels", "--cpu sse2 --size cif", 0, kSourceFrames - 1, 352, 288},
      {"AVX2 kernels, or the best there is", "--cpu avx2 --quiet", 0, kSourceFrames - 1, 176,
       144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = RunBytes(c.start, c.end, c.width, c.height);
    // A frame takes one and a half bytes per pixel: 176 x 144 x 3 / 2 is 38016, so five frames
    // make 190080. This also stops an empty reference from matching an empty output.
    ASSERT_EQ(expected.size(), (c.end - c.start + 1) * c.width * c.height * 3 / 2);

    const Outcome toFile = Run(c.options + " " + input + " " + output);
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_TRUE(ReadFile(output) == expected);
    EXPECT_TRUE(toFile.out.empty());

    const Outcome toStdout = Run(c.options + " " + input + " -");
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_TRUE(toStdout.out == expected);
  }
}

TEST_F(CliTest, SummaryLineUnlessQuiet) {
  const Outcome loud = Run(input + " " + output);
  EXPECT_EQ(loud.status, 0);
  // The summary goes to standard error, which keeps standard output free for the video when the
  // output is "-".
  EXPECT_TRUE(Contains(loud.err, "wrote frames 0-4 (5) at 176x144")) << loud.err;
  const Outcome quiet = Run("--quiet " + input + " " + output);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(CliTest, InfoPrintsTheInformationBlock) {
  const Outcome info = Run("--info " + input);
  EXPECT_EQ(info.status, 0) << info.err;
  // The whole block is compared exactly, so the file name without its folder and the spelling
  // "Heigth" are both part of the expected output.
  EXPECT_EQ(std::string(info.out.begin(), info.out.end()),
            "clip.avi\nWidth:40\nHeigth:30\nScale:1001\nRate:30000\nLength:5\n"
            "---------------------\n");
}

TEST_F(CliTest, FailuresPrintTheMessageAndExitOne) {
  const std::string missing = folder.File("missing.avi");
  struct Case {
    const char* name;
    std::string arguments;
    std::string message;
  };
  // Frames count from 0, so --end 5 is already outside a clip of five. /dev/full opens normally
  // but refuses every write, which brings out the write error at frame 0.
  const Case cases[] = {
      {"missing input", missing + " " + output, "Could not open " + missing + "."},
      {"missing input, --info", "--info " + missing, "Could not open " + missing + "."},
      {"End = Length", "--end 5 " + input + " " + output, "Range Error!!"},
      {"Start > End", "--start 3 --end 2 " + input + " " + output, "Range Error!!"},
      {"full device", input + " /dev/full", "Write /dev/full at 0 frame error!"},
      {"output folder missing", input + " " + folder.File("no/such/out.yuv"), "Save File Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An existing output is left alone when the input or the range is wrong.
    { std::ofstream(output) << "keep"; }
    const Outcome outcome = Run(c.arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(Contains(outcome.err, c.message + "\n")) << outcome.err;
    // The last two cases name another output path, so this check has force only for the input and
    // range failures.
    EXPECT_EQ(ReadText(output), "keep");
    EXPECT_TRUE(outcome.out.empty());
  }
}

TEST_F(CliTest, BadUsageExitsTwoWithTheUsage) {
  const std::string operands = input + " " + output;
  // 4294967296 is 2 to the 32nd, one more than an unsigned 32-bit frame number can hold. The
  // --info cases show that it takes a single file and refuses --size, --threads and --cpu.
  const std::string cases[] = {
      "",
      input,
      input + " " + output + " extra",
      "--size vga " + operands,
      "--size",
      "--start abc " + operands,
      "--start -1 " + operands,
      "--end 4294967296 " + operands,
      "--start= " + operands,
      "--frobnicate " + operands,
      "-x " + operands,
      "--info",
      "--info " + operands,
      "--info --size cif " + input,
      "--info --threads 2 " + input,
      "--threads 0 " + operands,
      "--threads -2 " + operands,
      "--threads two " + operands,
      "--threads 257 " + operands,
      "--threads= " + operands,
      "--threads",
      "--cpu avx512 " + operands,
      "--cpu SSE2 " + operands,
      "--cpu",
      "--info --cpu scalar " + input,
  };
  for (const std::string& arguments : cases) {
    SCOPED_TRACE(arguments);
    const Outcome outcome = Run(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(Contains(outcome.err, "Usage: pelmora-convert")) << outcome.err;
    EXPECT_TRUE(outcome.out.empty());
  }
}

TEST_F(CliTest, HelpAndVersion) {
  const Outcome help = Run("--help");
  EXPECT_EQ(help.status, 0);
  // Help that was asked for goes to standard output with status 0, whereas bad usage puts its
  // usage text on standard error.
  EXPECT_TRUE(Contains(std::string(help.out.begin(), help.out.end()),
                       "Usage: pelmora-convert [--size qcif|cif]"));
  const Outcome version = Run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(Contains(std::string(version.out.begin(), version.out.end()), "pelmora-convert "));
}

}  // namespace
}  // namespace pelmora
