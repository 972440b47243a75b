#include "vorbix/utils/best_effort.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/log.hpp"

namespace be = vorbix::utils::best_effort;
namespace plog = vorbix::platform::log;

namespace {

struct Record {
  plog::Level level;
  std::string name;
  std::string message;
};
std::vector<Record> g_records;

void capture(plog::Level level, std::string_view name, std::string_view message) {
  g_records.push_back({level, std::string(name), std::string(message)});
}

class BestEffort : public ::testing::Test {
 protected:
  void SetUp() override {
    g_records.clear();
    plog::set_sink(&capture);
  }
  void TearDown() override {
    plog::set_sink(nullptr);
    plog::set_debug(false);
  }
};

}  // namespace

TEST_F(BestEffort, WarningNamesWhatWasLostWithTheKindAndMessage) {
  struct Case {
    std::function<void()> raise;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {[] { throw vorbix::OSError("disk full"); }, "hooks in x did not complete (OSError: disk full)"},
      {[] { throw vorbix::PermissionError("denied"); }, "hooks in x did not complete (PermissionError: denied)"},
      {[] { throw vorbix::ValueError(""); }, "hooks in x did not complete (ValueError: )"},
      {[] { throw std::runtime_error("odd"); }, "hooks in x did not complete (RuntimeError: odd)"},
      {[] {
         throw std::filesystem::filesystem_error("cannot open", std::make_error_code(std::errc::io_error));
       },
       "hooks in x did not complete (OSError: filesystem error: cannot open: Input/output error)"},
  };
  for (const Case& c : cases) {
    g_records.clear();
    be::best_effort("hooks in x", c.raise);
    ASSERT_EQ(g_records.size(), 1u) << c.warning;
    EXPECT_EQ(g_records[0].level, plog::Level::warning);
    EXPECT_EQ(g_records[0].name, "vorbix_divedovor.utils.best_effort");
    EXPECT_EQ(g_records[0].message, c.warning);
  }
}

TEST_F(BestEffort, TheWarningReachesStderrAsTheBareLineAndNothingReachesStdout) {
  plog::set_sink(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  be::best_effort("agent session-start hooks", [] { throw vorbix::OSError("read-only file system"); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "agent session-start hooks did not complete (OSError: read-only file system)\n");
  EXPECT_EQ(out, "");
}

TEST_F(BestEffort, TheRestOfTheBlockIsSkippedAndTheCallerGoesOn) {
  std::vector<int> steps;
  be::best_effort("first", [&] {
    steps.push_back(1);
    throw vorbix::OSError("no");
    steps.push_back(2);
  });
  be::best_effort("second", [&] { steps.push_back(3); });
  steps.push_back(4);
  EXPECT_EQ(steps, (std::vector<int>{1, 3, 4}));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].message, "first did not complete (OSError: no)");
}

TEST_F(BestEffort, DebugRecordFollowsTheWarningAndIsAllAQuietFailureLeaves) {
  plog::set_debug(true);
  be::best_effort("cleanup of tmp", [] { throw vorbix::OSError("busy"); }, /*audible=*/false);
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].level, plog::Level::debug);
  EXPECT_EQ(g_records[0].message.rfind("cleanup of tmp failed", 0), 0u);

  g_records.clear();
  be::best_effort("the pre_commit row in f", [] { throw vorbix::OSError("busy"); });
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].level, plog::Level::warning);
  EXPECT_EQ(g_records[1].level, plog::Level::debug);
  EXPECT_EQ(g_records[1].message.rfind("the pre_commit row in f failed", 0), 0u);

  // Unconfigured logging: a quiet failure leaves nothing at all.
  plog::set_debug(false);
  g_records.clear();
  be::best_effort("probe", [] { throw vorbix::OSError("busy"); }, false);
  EXPECT_TRUE(g_records.empty());
}

TEST_F(BestEffort, CompletedBlockLogsNothing) {
  plog::set_debug(true);
  bool ran = false;
  be::best_effort("x", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(g_records.empty());
}

TEST_F(BestEffort, InterruptAndExitRequestPassThroughUnlogged) {
  plog::set_debug(true);
  EXPECT_THROW(be::best_effort("x", [] { throw vorbix::Interrupted{}; }), vorbix::Interrupted);
  try {
    be::best_effort("x", [] { throw vorbix::CommandExit{7}; });
    FAIL() << "exit request swallowed";
  } catch (const vorbix::CommandExit& e) {
    EXPECT_EQ(e.code, 7);
  }
  EXPECT_TRUE(g_records.empty());
}
