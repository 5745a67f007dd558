// Memory: the workers of a run are as many as the memory for their pictures allows,
// whatever --threads asks, so that a run under a memory limit that one worker fits in
// completes at any thread count.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/parallel_run.h"
#include "tests/support/avi_fixtures.h"
#include "tests/support/avi_test_helpers.h"

namespace pelmora {
namespace {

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
    const std::string command = "ulimit -v " + limit + "; " + PELMORA_CONVERT_PATH +
                                " --quiet --threads " + std::to_string(threads) + " " + input +
                                " " + output + " 2>" + dir.File("stderr") + " </dev/null";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  const std::string single = dir.File("single.yuv");
  ASSERT_EQ(run("unlimited", 1, single), 0);
  const std::string many = dir.File("many.yuv");
  EXPECT_EQ(run("500000", 16, many), 0);
  const std::vector<char> err = ReadFileBytes(dir.File("stderr"));
  EXPECT_TRUE(err.empty()) << std::string(err.begin(), err.end());
  EXPECT_TRUE(ReadFileBytes(many) == ReadFileBytes(single));
}

}  // namespace
}  // namespace pelmora
