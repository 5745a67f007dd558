// The dialog program as a process: its exit status when it can't open a window, and
// SIGPIPE, which must not end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/avi_fixtures.h"

namespace {

using pelmora::testing::TempDir;

// A started `pelmora` with the given environment (and nothing else of this one's), its
// standard error in a file; SIGPIPE has its default action in it, whatever this process
// does with it.
class DialogProcess {
 public:
  DialogProcess(std::vector<std::string> environment, const std::string& errorFile) {
    for (const char* name : {"PATH", "HOME"}) {
      if (const char* value = std::getenv(name))
        environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = PELMORA_DIALOG_PATH;
    char* argv[] = {program.data(), nullptr};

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
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data()) != 0) {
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

}  // namespace
