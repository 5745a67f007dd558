// The process-wide set-up of the AVI tests, as the programs do it: FFmpeg's log off, and
// the AVIFile services initialised around the whole run.
#include <gtest/gtest.h>

#include "avi/avifile.h"
#include "tests/support/avi_fixtures.h"

namespace {

class AviTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    pelmora::testing::SilenceFfmpegLog();
    pelmora::AVIFileInit();
  }
  void TearDown() override { pelmora::AVIFileExit(); }
};

const ::testing::Environment* const kAviTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new AviTestEnvironment);

}  // namespace
