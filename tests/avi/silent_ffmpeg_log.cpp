// FFmpeg's log is off in these tests as it is in the programs.
#include <gtest/gtest.h>

#include "tests/support/avi_fixtures.h"

namespace {

class SilentFfmpegLog : public ::testing::Environment {
 public:
  void SetUp() override { pelmora::testing::SilenceFfmpegLog(); }
};

const ::testing::Environment* const kSilentFfmpegLog =
    ::testing::AddGlobalTestEnvironment(new SilentFfmpegLog);

}  // namespace
