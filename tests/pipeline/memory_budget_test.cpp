// Memory: the workers of a run are as many as the memory for their pictures allows,
// whatever --threads asks, so that a run under a memory limit that one worker fits in
// completes at any thread count; a decoder there is not the memory to open says so.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/parallel_run.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"
#include "tests/support/convert_process.h"
#include "tests/support/media_fixtures.h"

namespace pelmora {
namespace {

using avi_test::Contains;
using avi_test::ReadFileBytes;

TEST(MemoryBudgetTest, WorkersAreAsManyAsTheBudgetHolds) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    std::size_t wanted;
    std::uint64_t perWorker;
    std::uint64_t budget;
    std::size_t workers;
  };
  const Case cases[] = {
      {8, 100 * kMiB, 10000 * kMiB, 8},  // room for all
      {8, 100 * kMiB, 350 * kMiB, 3},    // room for three
      {8, 100 * kMiB, 50 * kMiB, 1},     // room for none: one, the single-threaded run
      {8, 100 * kMiB, 0, 1},
      {256, 1, ~std::uint64_t{0}, 256},
      {1, 100 * kMiB, 10000 * kMiB, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkersWithinBudget(c.wanted, c.perWorker, c.budget), c.workers)
        << c.wanted << " wanted, " << c.perWorker << " each, budget " << c.budget;
  }
  // A worker on 1080p pictures takes far more than one on QCIF ones, and grows with them.
  const std::uint64_t qcifOutput = 38016;
  EXPECT_GT(WorkerMemoryBytes(1920 * 1080, qcifOutput), 40 * kMiB);
  EXPECT_GT(WorkerMemoryBytes(7680 * 4320, qcifOutput),
            8 * WorkerMemoryBytes(1920 * 1080, qcifOutput));
  EXPECT_GT(RunMemoryBudget(1), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The exit status of the program run with `arguments` under an address-space limit of
// `limit` (ulimit -v: kilobytes, or "unlimited"), its standard error written to `errPath`.
int RunUnderLimit(const std::string& limit, const std::string& arguments,
                  const std::string& errPath) {
  const std::string command = "ulimit -v " + limit + "; " + PELMORA_CONVERT_PATH + " " + arguments +
                              " 2>" + errPath + " </dev/null";
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// 4K pictures (an RLE8 file of a few kilobytes) at 16 threads under an address-space
// limit that holds a few workers, not sixteen.
TEST(MemoryBudgetTest, ManyThreadsUnderAMemoryLimitCompleteAsOneDoes) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers take address space of their own";
  testing::TempDir dir;
  const std::string input = dir.File("uhd.avi");
  testing::DibAviSpec spec;
  spec.width = 3840;
  spec.height = 2160;
  spec.bitCount = 8;
  spec.compression = testing::BI_RLE8;
  spec.fccHandler = MakeFourCC('m', 'r', 'l', 'e');
  spec.frameCount = 6;
  ASSERT_TRUE(testing::WriteDibAvi(input, spec));

  const auto run = [&](const std::string& limit, int threads, const std::string& output) {
    return RunUnderLimit(
        limit, "--quiet --threads " + std::to_string(threads) + " " + input + " " + output,
        dir.File("stderr"));
  };
  const std::string single = dir.File("single.yuv");
  ASSERT_EQ(run("unlimited", 1, single), 0);
  const std::string many = dir.File("many.yuv");
  EXPECT_EQ(run("500000", 16, many), 0);
  const std::vector<char> err = ReadFileBytes(dir.File("stderr"));
  EXPECT_TRUE(err.empty()) << std::string(err.begin(), err.end());
  EXPECT_TRUE(ReadFileBytes(many) == ReadFileBytes(single));
}

// A decoder whose frame threads find no room for their stacks: between the limits too
// small to load the program and those that open the decoder, the open says that memory
// ran out rather than that no decoder handles the stream.
TEST(MemoryBudgetTest, ADecoderWithoutTheMemoryToOpenSaysSo) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers take address space of their own";
  testing::TempDir dir;
  const std::string input = dir.File("clip.mp4");
  if (!testing::FfmpegHasEncoder("libx264") ||
      !testing::RunFfmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 10 -c:v libx264 " +
                          input)) {
    GTEST_SKIP() << "the ffmpeg command line made no H.264 clip";
  }
  const std::string refusal = "Could not open getframe from " + input + ", compressor = avc1";
  int saidOutOfMemory = 0;
  for (int limit = 150000; limit <= 400000; limit += 10000) {
    SCOPED_TRACE("ulimit -v " + std::to_string(limit));
    RunUnderLimit(std::to_string(limit), "--quiet " + input + " /dev/null", dir.File("stderr"));
    const std::vector<char> bytes = ReadFileBytes(dir.File("stderr"));
    const std::string err(bytes.begin(), bytes.end());
    if (!Contains(err, refusal)) continue;
    EXPECT_TRUE(Contains(err, refusal + ": out of memory!")) << err;
    ++saidOutOfMemory;
  }
  if (saidOutOfMemory == 0) GTEST_SKIP() << "no limit tried stopped the decoder's open alone";
}

}  // namespace
}  // namespace pelmora
