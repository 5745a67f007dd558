// Where a fetch starts its runs of decoding for frame n, over an index with a key frame
// every 10 frames: the start of each run made, and how the fetch ends, for runs that end
// as each case scripts.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "media/run_starts.h"

namespace pelmora {
namespace {

constexpr std::int64_t kGop = 10;

// Frame n is packet n; key frames at 0, 10, 20, ...
class EveryTenthKey : public FrameIndex {
 public:
  FrameEntry Entry(std::int64_t n) const override { return {n, n % kGop == 0, -1, 1}; }
  std::int64_t StartFor(std::int64_t n) const override { return n - n % kGop; }
  std::int64_t KeyBefore(std::int64_t packet) const override {
    return packet <= 0 ? -1 : StartFor(packet - 1);
  }
};

// Runs that end as scripted, one end per run, and record where each run started.
class ScriptedRuns : public FrameRuns {
 public:
  ScriptedRuns(std::int64_t current, std::vector<RunEnd> ends, std::int64_t failsAt, bool atTop)
      : start_(current), ends_(std::move(ends)), failsAt_(failsAt), atTop_(atTop) {}

  bool Reposition(std::int64_t start) override {
    if (start == failsAt_) return false;
    start_ = atTop_ ? 0 : start;
    return true;
  }
  RunEnd DecodeUpTo(std::int64_t) override {
    starts.push_back(start_);
    return starts.size() <= ends_.size() ? ends_[starts.size() - 1] : RunEnd::kStopped;
  }
  std::int64_t runStart() const override { return start_; }

  std::vector<std::int64_t> starts;

 private:
  std::int64_t start_;
  std::vector<RunEnd> ends_;
  std::int64_t failsAt_;
  bool atTop_;
};

constexpr RunEnd kFound = RunEnd::kFound;
constexpr RunEnd kMissed = RunEnd::kMissed;
constexpr RunEnd kEarly = RunEnd::kEndedEarly;

struct SeekCase {
  const char* name;
  std::int64_t n;
  GoOn goOn;
  std::int64_t current;  // where the current run started
  std::vector<RunEnd> ends;
  std::vector<std::int64_t> starts;  // of the runs made, the current one's included
  Sought sought;
  std::int64_t failsAt = -2;  // a reposition to this start fails
  bool atTop = false;         // every reposition goes to the top of the file
};

void PrintTo(const SeekCase& c, std::ostream* out) { *out << c.name; }

class SeekFrameTest : public ::testing::TestWithParam<SeekCase> {};

TEST_P(SeekFrameTest, StartsEachRunWhereTheRuleSays) {
  const SeekCase& c = GetParam();
  ScriptedRuns runs(c.current, c.ends, c.failsAt, c.atTop);
  EXPECT_EQ(SeekFrame(EveryTenthKey(), c.n, c.goOn, runs), c.sought);
  EXPECT_EQ(runs.starts, c.starts);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SeekFrameTest,
    ::testing::Values(
        SeekCase{"AtTheKeyFrameOfN", 45, GoOn::kNo, 0, {kFound}, {40}, Sought::kFound},
        SeekCase{"FurtherBackThenTheTop",
                 55,
                 GoOn::kNo,
                 0,
                 {kMissed, kMissed, kMissed, kFound},
                 {50, 40, 30, 0},
                 Sought::kFound},
        SeekCase{"NoFrameWhenTheTopMisses",
                 55,
                 GoOn::kNo,
                 0,
                 {kMissed, kMissed, kMissed, kMissed},
                 {50, 40, 30, 0},
                 Sought::kNotInFile},
        SeekCase{"TheTopAfterTheFirstGop",
                 15,
                 GoOn::kNo,
                 0,
                 {kMissed, kMissed},
                 {10, 0},
                 Sought::kNotInFile},
        SeekCase{"GoingOnIsTheFirstRun",
                 55,
                 GoOn::kAsFirstRun,
                 30,
                 {kMissed, kMissed, kMissed, kMissed},
                 {30, 20, 10, 0},
                 Sought::kNotInFile},
        SeekCase{"GoingOnComesBeforeTheRuns",
                 55,
                 GoOn::kBeforeFirstRun,
                 30,
                 {kMissed, kMissed, kMissed, kMissed, kMissed},
                 {30, 50, 40, 30, 0},
                 Sought::kNotInFile},
        SeekCase{"GoingOnFinds", 55, GoOn::kBeforeFirstRun, 30, {kFound}, {30}, Sought::kFound},
        SeekCase{"EndedEarlySeeksToTheKeyOfN",
                 55,
                 GoOn::kAsFirstRun,
                 30,
                 {kEarly, kFound},
                 {30, 50},
                 Sought::kFound},
        SeekCase{"EndedEarlyAtTheKeyOfNGivesUp", 55, GoOn::kNo, 0, {kEarly}, {50}, Sought::kGaveUp},
        SeekCase{"StartsRunOut",
                 55,
                 GoOn::kNo,
                 0,
                 {kMissed, kMissed, kEarly, kMissed},
                 {50, 40, 30, 50},
                 Sought::kGaveUp},
        SeekCase{"AStoppedRunEndsTheFetch",
                 55,
                 GoOn::kNo,
                 0,
                 {kMissed, RunEnd::kStopped},
                 {50, 40},
                 Sought::kStopped},
        SeekCase{
            "AStartThatFailsEndsTheFetch", 55, GoOn::kNo, 0, {kMissed}, {50}, Sought::kGaveUp, 40},
        SeekCase{"ASourceThatStartsAtTheTop",
                 55,
                 GoOn::kNo,
                 0,
                 {kMissed},
                 {0},
                 Sought::kNotInFile,
                 -2,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora
