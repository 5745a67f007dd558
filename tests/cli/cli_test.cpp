// pelmora-convert end to end: the built program run on generated AVIs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/conversion_run.h"
#include "avi/avi_source.h"
#include "avi/opened_source.h"
#include "engine/frame_converter.h"
#include "pipeline/frame_by_frame_run.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/convert_process.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

// Bytes, ReadFile, Contains, Outcome and RunConvert.
using namespace avi_test;
using testing::kQcifFrameBytes;

constexpr int kSourceFrames = 5;

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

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
    spec.pixel = [](int frame, int x, int y) {
      return static_cast<std::uint32_t>(((x * 6 + frame * 9) & 255) << 16 | ((y * 8) & 255) << 8 |
                                        ((x + y + frame * 20) & 255));
    };
    std::string error;
    ASSERT_TRUE(testing::WriteDibAvi(input, spec, &error)) << error;
  }

  // Runs the program with `arguments` (a shell word list), standard output and standard
  // error captured; `standardOutput` is the redirection of standard output.
  Outcome Run(const std::string& arguments, const std::string& standardOutput = "") {
    return RunConvert(arguments, folder.File("stdout"), folder.File("stderr"), standardOutput);
  }

  // What the conversion run writes for the same file, size and range, in process.
  Bytes RunBytes(std::uint32_t start, std::uint32_t end, std::uint32_t width,
                 std::uint32_t height) {
    const std::string path = folder.File("reference.yuv");
    FrameConverter converter;
    OpenedSource opened(input, 0, &converter);
    Bytes bytes;
    if (opened.isOpen()) {
      std::FILE* file = std::fopen(path.c_str(), "wb");
      MessageReporter reporter;
      if (RunFrameByFrame(opened.source(), file, path, RunRange{start, end, width, height},
                          reporter) == RunResult::Complete) {
        bytes = ReadFile(path);
      }
      if (file != nullptr) std::fclose(file);
    }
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
  const Case cases[] = {
      {"whole stream, QCIF by default", "", 0, kSourceFrames - 1, 176, 144},
      {"CIF, one frame", "--size cif --start 3 --end 3", 3, 3, 352, 288},
      {"QCIF from a start", "--quiet --size qcif --start 2", 2, kSourceFrames - 1, 176, 144},
      {"CIF up to an end", "--end 1 --size cif", 0, 1, 352, 288},
      {"one thread", "--threads 1 --start 1", 1, kSourceFrames - 1, 176, 144},
      {"three threads, CIF", "--threads 3 --size cif", 0, kSourceFrames - 1, 352, 288},
      {"scalar kernels", "--cpu scalar --threads 2", 0, kSourceFrames - 1, 176, 144},
      {"SSE2 kernels", "--cpu sse2 --size cif", 0, kSourceFrames - 1, 352, 288},
      {"AVX2 kernels, or the best there is", "--cpu avx2 --quiet", 0, kSourceFrames - 1, 176, 144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = RunBytes(c.start, c.end, c.width, c.height);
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
  EXPECT_TRUE(Contains(loud.err, "wrote frames 0-4 (5) at 176x144")) << loud.err;
  const Outcome quiet = Run("--quiet " + input + " " + output);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

// The dialog's block first, as it is; the source's facts after it.
TEST_F(CliTest, InfoPrintsTheInformationBlock) {
  const Outcome info = Run("--info " + input);
  EXPECT_EQ(info.status, 0) << info.err;
  const std::string text(info.out.begin(), info.out.end());
  const std::string block =
      "clip.avi\nWidth:40\nHeigth:30\nScale:1001\nRate:30000\nLength:5\n"
      "---------------------\n";
  EXPECT_EQ(text.substr(0, block.size()), block);
  EXPECT_EQ(text.compare(block.size(), 7, "Codec: "), 0) << text;
}

// The dialog's message, then the system's reason or what would have been right.
TEST_F(CliTest, FailuresPrintTheMessageAndExitOne) {
  const std::string missing = folder.File("missing.avi");
  const std::string text = folder.File("notes.avi");
  { std::ofstream(text) << "not a video\n"; }
  const std::string headless = folder.File("headless.avi");
  { std::ofstream(headless) << std::string("RIFF\x04\0\0\0AVI ", 12); }
  const std::string locked = folder.File("locked.avi");
  std::filesystem::copy_file(input, locked);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  struct Case {
    const char* name;
    std::string arguments;
    std::string message;
    std::string next;  // the line after it, without the program's name; empty: none checked
  };
  std::vector<Case> cases = {
      {"missing input", missing + " " + output, "Could not open " + missing + ".",
       missing + ": No such file or directory"},
      {"missing input, --info", "--info " + missing, "Could not open " + missing + ".",
       missing + ": No such file or directory"},
      {"input under a file", input + "/clip.avi " + output,
       "Could not open " + input + "/clip.avi.", input + "/clip.avi: Not a directory"},
      {"input a folder", folder.path().string() + " " + output,
       "Could not open " + folder.path().string() + ".",
       folder.path().string() + ": Is a directory"},
      {"input a device", "/dev/zero " + output, "Could not open /dev/zero.",
       "/dev/zero: not a regular file"},
      {"input no AVI", text + " " + output, "Could not open " + text + ".",
       text + ": not an AVI file"},
      {"input no AVI, --info", "--info " + text, "Could not open " + text + ".",
       text + ": not an AVI file"},
      {"input without headers", headless + " " + output, "Could not open " + headless + ".",
       headless + ": the AVI header list is missing or damaged"},
      {"End = Length", "--end 5 " + input + " " + output, "Range Error!!",
       input + " has frames 0 to 4"},
      {"Start > End", "--start 3 --end 2 " + input + " " + output, "Range Error!!",
       input + " has frames 0 to 4"},
      {"full device", input + " /dev/full", "Write /dev/full at 0 frame error!", ""},
      {"output folder missing", input + " " + folder.File("no/such/out.yuv"), "Save File Error",
       folder.File("no/such/out.yuv") + ": No such file or directory"},
  };
  // Root reads it all the same.
  if (geteuid() != 0) {
    cases.push_back({"input unreadable", locked + " " + output, "Could not open " + locked + ".",
                     locked + ": Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An existing output is left alone when the input or the range is wrong.
    { std::ofstream(output) << "keep"; }
    const Outcome outcome = Run(c.arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(Contains(outcome.err, c.message + "\n")) << outcome.err;
    if (!c.next.empty()) {
      EXPECT_TRUE(Contains(outcome.err,
                           "pelmora-convert: " + c.message + "\npelmora-convert: " + c.next + "\n"))
          << outcome.err;
    }
    EXPECT_TRUE(ReadText(output) == "keep");
    EXPECT_TRUE(outcome.out.empty());
  }
  // A stream that opens gives no second line: its message says it all.
  const Outcome range = Run("--end 5 " + input + " " + output);
  EXPECT_FALSE(Contains(range.err, "Could not open")) << range.err;
}

// With standard output closed, the next file opened takes its number: the source does,
// and the output is refused as what it is, an output that can't be written.
TEST_F(CliTest, ClosedStandardOutputIsNoOutput) {
  const auto bytes = std::filesystem::file_size(input);
  const Outcome closed = Run(input + " -", ">&-");
  EXPECT_EQ(closed.status, 1);
  EXPECT_TRUE(Contains(closed.err,
                       "pelmora-convert: Save File Error\n"
                       "pelmora-convert: standard output: Bad file descriptor\n"))
      << closed.err;
  EXPECT_FALSE(Contains(closed.err, "source")) << closed.err;
  EXPECT_EQ(std::filesystem::file_size(input), bytes);
  // Closed, it is no hindrance when the output is a file.
  const Outcome toFile = Run("--quiet " + input + " " + output, ">&-");
  EXPECT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(std::filesystem::file_size(output), kSourceFrames * kQcifFrameBytes);
}

// An option that takes no value, given one, is named as the user wrote it.
TEST_F(CliTest, ValueForAnOptionWithoutOne) {
  const std::string operands = input + " " + output;
  const struct {
    std::string arguments;
    const char* name;
  } cases[] = {
      {"--quiet=1 " + operands, "--quiet"}, {"--help=1", "--help"},
      {"--info=x " + input, "--info"},      {"--version=", "--version"},
      {"--qui=yes " + operands, "--quiet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome outcome = Run(c.arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_TRUE(Contains(outcome.err, std::string("pelmora-convert: option '") + c.name +
                                          "' takes no value\nUsage: pelmora-convert"))
        << outcome.err;
    for (const char byte : outcome.err) {
      EXPECT_TRUE(byte == '\n' || (byte >= ' ' && byte < 127)) << static_cast<int>(byte);
    }
  }
}

TEST_F(CliTest, BadUsageExitsTwoWithTheUsage) {
  const std::string operands = input + " " + output;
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
  EXPECT_TRUE(Contains(std::string(help.out.begin(), help.out.end()),
                       "Usage: pelmora-convert [--size qcif|cif|sqcif|4cif|16cif|WxH]"));
  const Outcome version = Run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(Contains(std::string(version.out.begin(), version.out.end()), "pelmora-convert "));
}

// ---------------------------------------------------------------------------------------
// Signals, sent to the program started on its own with a FIFO as its output, read slowly
// here, so that the run is under way when they come.

constexpr int kLongSourceFrames = 200;

// pelmora-convert with its output on a FIFO that this process reads; standard error to a
// file.
class ConvertOnFifo {
 public:
  ConvertOnFifo(const testing::TempDir& folder, const std::string& input, unsigned threads)
      : fifo_(folder.File("out.fifo")), errPath_(folder.File("stderr")) {
    if (mkfifo(fifo_.c_str(), 0600) != 0) return;
    // Opened before the writer, without waiting for one.
    reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The program starts with the signals' own actions, whatever this process inherited.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t stopSignals;
    sigemptyset(&none);
    sigemptyset(&stopSignals);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stopSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = {PELMORA_CONVERT_PATH, "--threads", std::to_string(threads),
                                      input, fifo_};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PELMORA_CONVERT_PATH, &actions, &attributes, argv.data(), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ConvertOnFifo() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_ >= 0) close(reader_);
  }
  ConvertOnFifo(const ConvertOnFifo&) = delete;
  ConvertOnFifo& operator=(const ConvertOnFifo&) = delete;

  bool started() const { return reader_ >= 0 && pid_ > 0; }
  pid_t pid() const { return pid_; }
  const Bytes& received() const { return received_; }

  // Reads what comes, a little at a time with a pause after each read, until `enough`
  // bytes have come in all or the writer closes; false on the writer's end or after
  // 20 s.
  bool ReadSlowlyUntil(std::size_t enough) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received_.size() < enough && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{reader_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      std::uint8_t chunk[4096];
      const ssize_t got = read(reader_, chunk, sizeof chunk);
      if (got == 0 && (ready.revents & POLLHUP) != 0) return false;
      if (got > 0) received_.insert(received_.end(), chunk, chunk + got);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return received_.size() >= enough;
  }

  // The wait status once the program has ended, within 10 s; -1 if it has not.
  int WaitForEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  std::string errors() const { return ReadText(errPath_); }

 private:
  std::string fifo_;
  std::string errPath_;
  int reader_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  Bytes received_;
};

struct SignalCase {
  int number;
  const char* name;
  unsigned threads;
};
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name << " " << c.threads; }

class CliSignalTest : public CliTest, public ::testing::WithParamInterface<SignalCase> {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    input = folder.File("long.avi");
    testing::DibAviSpec spec;
    spec.width = 40;
    spec.height = 30;
    spec.frameCount = kLongSourceFrames;
    std::string error;
    ASSERT_TRUE(testing::WriteDibAvi(input, spec, &error)) << error;
  }
};

// The first signal ends the run after the frame being written: whole frames, the right
// ones, "interrupted" with their count, and 128 + the signal's number.
TEST_P(CliSignalTest, FirstSignalEndsTheRunAfterAWholeFrame) {
  const SignalCase& c = GetParam();
  ConvertOnFifo convert(folder, input, c.threads);
  ASSERT_TRUE(convert.started());
  ASSERT_TRUE(convert.ReadSlowlyUntil(3 * kQcifFrameBytes + 1000)) << convert.errors();
  ASSERT_EQ(kill(convert.pid(), c.number), 0);
  convert.ReadSlowlyUntil(std::numeric_limits<std::size_t>::max());
  const int status = convert.WaitForEnd();
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + c.number);

  const std::size_t bytes = convert.received().size();
  EXPECT_EQ(bytes % kQcifFrameBytes, 0u);
  const std::size_t frames = bytes / kQcifFrameBytes;
  EXPECT_GE(frames, 4u);
  EXPECT_LT(frames, static_cast<std::size_t>(kLongSourceFrames));
  const Bytes expected = RunBytes(0, static_cast<std::uint32_t>(frames - 1), 176, 144);
  EXPECT_TRUE(convert.received() == expected);
  EXPECT_TRUE(Contains(convert.errors(), "pelmora-convert: interrupted after " +
                                             std::to_string(frames) + " of " +
                                             std::to_string(kLongSourceFrames) + " frames\n"))
      << convert.errors();
}

// A second signal, while the first waits for a write that the reader holds up, ends the
// program at once by that signal.
TEST_P(CliSignalTest, SecondSignalEndsAtOnce) {
  const SignalCase& c = GetParam();
  ConvertOnFifo convert(folder, input, c.threads);
  ASSERT_TRUE(convert.started());
  ASSERT_TRUE(convert.ReadSlowlyUntil(kQcifFrameBytes)) << convert.errors();
  // Nothing more is read: the writer blocks on the full FIFO inside a frame.
  ASSERT_EQ(kill(convert.pid(), c.number), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waitpid(convert.pid(), nullptr, WNOHANG), 0) << "the first signal ended it";
  const int second = c.number == SIGINT ? SIGTERM : SIGINT;
  ASSERT_EQ(kill(convert.pid(), second), 0);
  const int status = convert.WaitForEnd();
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), second);
}

// The bytes a process has read so far (its rchar), or -1 once it is gone.
long long BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A signal while the input is still being indexed ends the program then, with 128 + the
// signal's number, and the output file that was there keeps what it held.
TEST_F(CliTest, SignalWhileIndexingLeavesTheOutputAlone) {
  if (!testing::FfmpegHasEncoder("libx264")) GTEST_SKIP() << "no libx264 encoder";
  const std::string longInput = folder.File("long.h264");
  ASSERT_TRUE(testing::WriteLongRawH264(longInput, 200));
  const long long inputBytes = static_cast<long long>(std::filesystem::file_size(longInput));
  for (const int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    { std::ofstream(output) << "kept"; }
    const std::string errPath = folder.File("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> words = {PELMORA_CONVERT_PATH, longInput, output};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, PELMORA_CONVERT_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Under way: more than a megabyte of the input read, and not yet the whole of it once
    // (the index reads it through, then decodes it through).
    long long read = 0;
    while ((read = BytesRead(pid)) >= 0 && read < (1 << 20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_LT(read, inputBytes) << "indexed before the signal";
    ASSERT_EQ(kill(pid, number), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + number);
    EXPECT_EQ(ReadText(output), "kept");
    EXPECT_EQ(ReadText(errPath), "pelmora-convert: interrupted while opening " + longInput + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliSignalTest,
    ::testing::Values(SignalCase{SIGINT, "Int", 1}, SignalCase{SIGTERM, "Term", 1},
                      SignalCase{SIGHUP, "Hup", 1}, SignalCase{SIGINT, "Int", 3},
                      SignalCase{SIGTERM, "Term", 8}, SignalCase{SIGHUP, "Hup", 4}),
    [](const ::testing::TestParamInfo<SignalCase>& info) {
      return std::string(info.param.name) + "Threads" + std::to_string(info.param.threads);
    });

}  // namespace
}  // namespace pelmora
