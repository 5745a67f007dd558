// A test of pelmora-convert as a process, with a folder of its own: runs it, and converts
// to standard output expecting success.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/avi_fixtures.h"
#include "tests/support/convert_process.h"

namespace pelmora::avi_test {

class ConvertProcessTest : public ::testing::Test {
 protected:
  Outcome Run(const std::string& arguments) {
    return RunConvert(arguments, folder.File("stdout"), folder.File("stderr"));
  }

  // The bytes a quiet conversion writes to standard output; empty when it fails.
  Bytes Convert(const std::string& arguments) {
    const Outcome outcome = Run("--quiet " + arguments + " -");
    EXPECT_EQ(outcome.status, 0) << arguments << ": " << outcome.err;
    return outcome.status == 0 ? outcome.out : Bytes();
  }

  testing::TempDir folder;
};

}  // namespace pelmora::avi_test
