// The dialog program as a process: its exit status when it can't open a window, SIGPIPE,
// which must not end it, and a stop signal during a run, given through its window on an
// X server of its own (Xvfb), driven with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/avi_fixtures.h"
#include "tests/support/frame_bytes.h"
#include "tests/support/media_fixtures.h"

namespace {

using pelmora::testing::TempDir;

// A started `pelmora` with the given environment (and nothing else of this one's), its
// standard error in a file; SIGPIPE has its default action in it, whatever this process
// does with it.
class DialogProcess {
 public:
  DialogProcess(std::vector<std::string> environment, const std::string& errorFile,
                std::vector<std::string> arguments = {}) {
    for (const char* name : {"PATH", "HOME"}) {
      if (const char* value = std::getenv(name))
        environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = PELMORA_DIALOG_PATH;
    std::vector<char*> argv = {program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DialogProcess() {
    if (pid_ > 0 && !Finished()) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }
  bool Finished() {
    if (waited_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) waited_ = true;
    return waited_;
  }
  int Wait() {
    if (!waited_ && waitpid(pid_, &status_, 0) == pid_) waited_ = true;
    return status_;
  }
  // The signals the process ignores, from its status in /proc.
  std::uint64_t IgnoredSignals() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool waited_ = false;
};

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct NoDialogCase {
  const char* name;
  std::vector<std::string> environment;
  const char* message;
};

void PrintTo(const NoDialogCase& c, std::ostream* out) { *out << c.name; }

class DialogWithoutDisplay : public ::testing::TestWithParam<NoDialogCase> {};

TEST_P(DialogWithoutDisplay, SaysSoAndFails) {
  TempDir dir;
  const std::string errors = dir.File("stderr");
  DialogProcess dialog(GetParam().environment, errors);
  ASSERT_GT(dialog.pid(), 0);
  const int status = dialog.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(Contents(errors).find(GetParam().message), std::string::npos) << Contents(errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialogWithoutDisplay,
    ::testing::Values(
        NoDialogCase{"NothingConfigured", {}, "pelmora: cannot open the dialog: no display"},
        // A display named but not there: the platform gives up while it starts.
        NoDialogCase{"DisplayNotThere",
                     {"DISPLAY=:9876", "QT_QPA_PLATFORM=xcb"},
                     "pelmora: cannot open the dialog: the display could not be opened"}),
    [](const ::testing::TestParamInfo<NoDialogCase>& info) { return info.param.name; });

TEST(DialogProcess, MoreThanOneFileIsBadUsage) {
  TempDir dir;
  DialogProcess dialog({"QT_QPA_PLATFORM=offscreen"}, dir.File("stderr"), {"a.avi", "b.avi"});
  ASSERT_GT(dialog.pid(), 0);
  const int status = dialog.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(Contents(dir.File("stderr")).find("usage: pelmora [FILE]"), std::string::npos);
}

TEST(DialogProcess, IgnoresSigpipe) {
  TempDir dir;
  DialogProcess dialog({"QT_QPA_PLATFORM=offscreen"}, dir.File("stderr"));
  ASSERT_GT(dialog.pid(), 0);
  const std::uint64_t sigpipe = std::uint64_t{1} << (SIGPIPE - 1);
  // Waits for the program to have set its signals up (it does so first of all).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((dialog.IgnoredSignals() & sigpipe) == 0 && !dialog.Finished() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(dialog.Finished()) << Contents(dir.File("stderr"));
  ASSERT_NE(dialog.IgnoredSignals() & sigpipe, 0u);
  // A SIGPIPE goes by; the SIGTERM after it is what ends the process.
  ASSERT_EQ(kill(dialog.pid(), SIGPIPE), 0);
  ASSERT_EQ(kill(dialog.pid(), SIGTERM), 0);
  const int status = dialog.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// An X server on a display of its own, for as long as the object lives. The server picks
// the first free display; servers started by tests that run together take turns, so that
// no two pick the same one.
class XServer {
 public:
  XServer() {
    const int turn = open("/tmp/pelmora-test-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (turn >= 0) flock(turn, LOCK_EX);
    Start();
    if (turn >= 0) close(turn);
  }
  ~XServer() { Stop(); }
  // ":N", or empty when no server started.
  const std::string& display() const { return display_; }

 private:
  void Start() {
    int ready[2];
    if (pipe(ready) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = {"Xvfb", "-displayfd",  "3",         "-screen",
                                      "0",    "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    // The server writes its display number once it takes connections.
    char written[16] = {};
    const ssize_t got = read(ready[0], written, sizeof written - 1);
    close(ready[0]);
    if (pid_ > 0 && got > 0) {
      display_ = ":" + std::string(written, std::strcspn(written, "\n"));
    } else {
      Stop();
    }
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

bool HasProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs xdotool with `arguments` on `display`; its standard output.
std::string Xdotool(const std::string& display, const std::string& arguments) {
  std::string output;
  const std::string command = "DISPLAY=" + display + " timeout 20 xdotool " + arguments;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output;
}

long long SizeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

// Waits up to `seconds` for `condition`.
template <typename Condition>
bool WaitFor(Condition condition, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

using pelmora::testing::kQcifFrameBytes;
constexpr int kRunFrames = 1500;

class DialogStopSignal : public ::testing::TestWithParam<int> {};

// The file named on the command line is loaded; "Filename", the save chooser, End and
// "Convert" are given through the window; the signal then ends the run after a whole
// frame, and the dialog with 128 + its number. The file keeps the frames before it, the
// bytes the command-line tool writes for them.
TEST_P(DialogStopSignal, EndsTheRunAfterAWholeFrame) {
  for (const char* program : {"Xvfb", "xdotool", "ffmpeg"}) {
    if (!HasProgram(program)) GTEST_SKIP() << "no " << program;
  }
  TempDir dir;
  const std::string input = dir.File("run.avi");
  ASSERT_TRUE(pelmora::testing::RunFfmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v " +
                                          std::to_string(kRunFrames) +
                                          " -c:v mpeg4 -q:v 5 -g 300 " + input));
  const XServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const std::string& display = server.display();
  // Under LeakSanitizer (the sanitizer build), what the X11 platform's libraries keep is
  // not counted.
  DialogProcess dialog(
      {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
       std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") + PELMORA_LSAN_SUPPRESSIONS},
      dir.File("stderr"), {input});
  ASSERT_GT(dialog.pid(), 0);

  const std::string window = Xdotool(
      display, "search --sync --pid " + std::to_string(dialog.pid()) + " --name '^Pelmora$'");
  ASSERT_FALSE(window.empty()) << "on " << display << ": " << Contents(dir.File("stderr"));
  int x = -1;
  int y = -1;
  const std::string geometry =
      Xdotool(display, "getwindowgeometry --shell " + window.substr(0, window.find('\n')));
  ASSERT_EQ(std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d\nY=%d", &x, &y), 2)
      << geometry;
  // Client pixels of the controls' centres: 1.75 px per horizontal, 2 per vertical unit.
  const auto click = [&](int clientX, int clientY) {
    Xdotool(display, "mousemove " + std::to_string(x + clientX) + " " +
                         std::to_string(y + clientY) + " click 1");
  };
  click(630, 70);  // "Filename"; the save chooser opens in the source's folder
  const std::string chooser = Xdotool(display, "search --sync --name '^Save As$'");
  ASSERT_FALSE(chooser.empty());
  // The name typed into the chooser's name box, which has the focus once the chooser has
  // it; typed again if a busy machine let the keys go elsewhere.
  const std::string output = dir.File("out.qcif");
  for (int attempt = 0; attempt < 3 && SizeOf(output) != 0; ++attempt) {
    Xdotool(display, "windowfocus --sync " + chooser.substr(0, chooser.find('\n')));
    Xdotool(display, "key ctrl+a type --delay 20 out");
    Xdotool(display, "key Return");
    WaitFor([&] { return SizeOf(output) == 0; });
  }
  ASSERT_EQ(SizeOf(output), 0);
  Xdotool(display, "windowfocus --sync " + window.substr(0, window.find('\n')));
  click(315, 182);  // End
  Xdotool(display, "key ctrl+a type " + std::to_string(kRunFrames - 1));
  click(538, 435);  // "Convert"

  ASSERT_TRUE(WaitFor([&] { return SizeOf(output) > 0; }, 30));
  // Held still while the signal is sent, so that the run is surely under way when the
  // signal comes.
  ASSERT_EQ(kill(dialog.pid(), SIGSTOP), 0);
  ASSERT_LT(SizeOf(output), static_cast<long long>(kRunFrames * kQcifFrameBytes));
  ASSERT_EQ(kill(dialog.pid(), GetParam()), 0);
  ASSERT_EQ(kill(dialog.pid(), SIGCONT), 0);
  const int status = dialog.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam()) << Contents(dir.File("stderr"));

  const long long bytes = SizeOf(output);
  ASSERT_GE(bytes, 0);
  EXPECT_EQ(static_cast<std::size_t>(bytes) % kQcifFrameBytes, 0u);
  const long long frames = bytes / static_cast<long long>(kQcifFrameBytes);
  ASSERT_GT(frames, 0);
  EXPECT_LT(frames, kRunFrames);
  const std::string reference = dir.File("reference.qcif");
  ASSERT_EQ(std::system((std::string(PELMORA_CONVERT_PATH) + " --quiet --end " +
                         std::to_string(frames - 1) + " " + input + " " + reference)
                            .c_str()),
            0);
  EXPECT_TRUE(Contents(output) == Contents(reference));
}

INSTANTIATE_TEST_SUITE_P(Signals, DialogStopSignal, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Hup");
                         });

}  // namespace
