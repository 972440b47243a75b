// VORBIX_DEBUG=1 turns on the debug lines of every command, on stderr, and
// leaves standard output and the exit status as they are without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/durable_road.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DebugLines, AWorkingRunOfEachEverydayCommandPrintsThemOnlyWhenAsked) {
  DurableRoad road;
  road.stage("a.txt");
  for (const char* command : {"vorbix sync", "vorbix rules show", "vorbix check", "vorbix setup doctor"}) {
    SCOPED_TRACE(command);
    const Outcome quiet = road.sh(command);
    const Outcome debug = road.sh(command, {{"VORBIX_DEBUG", "1"}});
    EXPECT_EQ(debug.status, quiet.status) << debug.all();
    EXPECT_THAT(debug.err, HasSubstr("DEBUG:")) << debug.all();
    EXPECT_THAT(quiet.err, Not(HasSubstr("DEBUG:"))) << quiet.all();
    EXPECT_THAT(debug.out, Not(HasSubstr("DEBUG:")));
  }
}

}  // namespace
}  // namespace vorbix::testing
