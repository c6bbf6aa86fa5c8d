#include "engine/fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// A sample that went missing must say which file, not pass as empty input.
TEST(Fixtures, AMissingFileIsAnErrorThatNamesItsPath) {
  const auto path = (engine_test::fixtures_dir() / "ollama/no-such-sample.json").string();
  EXPECT_THAT([] { engine_test::read_fixture("ollama/no-such-sample.json"); },
              ThrowsMessage<std::runtime_error>(HasSubstr(path)));
}

}  // namespace
