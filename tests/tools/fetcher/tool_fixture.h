// A scratch folder and the tool, for the tests that run `quilt` against a
// loopback server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/scratch.h"

namespace quilt::test {

class ToolTest : public ::testing::Test {
 protected:
  static Outcome Quilt(std::vector<std::string> args) {
    args.insert(args.begin(), QUILT_TOOL_PATH);
    return test::Run(args);
  }
  std::string Store() const { return dir_ + "/store"; }

  const quilt::testing::ScratchDir scratch_{"quilt-tool-test"};
  const std::string dir_ = scratch_.path();
};

}  // namespace quilt::test
