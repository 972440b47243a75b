/*
 * Checks the named loggers, the level filter and the default output. Records pass from a logger
 * through the installed sink into a global list, which the fixture empties before each test.
 */
#include "vorbix/platform/log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vlog = vorbix::platform::log;

namespace {

struct Record {
  vlog::Level level;
  std::string name;
  std::string message;
};
// Global because the sink is a plain function with no state of its own.
std::vector<Record> g_records;

void capture(vlog::Level level, std::string_view name, std::string_view message) {
  g_records.push_back({level, std::string(name), std::string(message)});
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    g_records.clear();
    vlog::set_sink(capture);
  }
  // The sink and the debug switch are shared by the whole process, so both are put back for the
  // next test.
  void TearDown() override {
    vlog::set_sink(nullptr);
    vlog::set_debug(false);
  }
};

}  // namespace

TEST_F(Log, LoggersAreNamedAndKeptForever) {
  const auto& a = vlog::get("vorbix_divedovor.services.sync_service");
  const auto& b = vlog::get("vorbix_divedovor.services.sync_service");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.name(), "vorbix_divedovor.services.sync_service");
  EXPECT_NE(&a, &vlog::get("vorbix_divedovor.paths"));
}

TEST_F(Log, DebugAndInfoAreDroppedUnlessEnabled) {
  const auto& logger = vlog::get("vorbix_divedovor.test");
  logger.debug("d {}", 1);
  logger.info("i {}", 2);
  logger.warning("w {}", 3);
  logger.error("e {}", 4);
  // Only warning and error arrive while debugging is off, so they take positions 0 and 1.
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].level, vlog::Level::warning);
  EXPECT_EQ(g_records[0].message, "w 3");
  EXPECT_EQ(g_records[0].name, "vorbix_divedovor.test");
  EXPECT_EQ(g_records[1].message, "e 4");

  vlog::set_debug(true);
  logger.debug("d {}", 5);
  logger.info("i");
  ASSERT_EQ(g_records.size(), 4u);
  EXPECT_EQ(g_records[2].level, vlog::Level::debug);
  EXPECT_EQ(g_records[2].message, "d 5");
}

TEST_F(Log, WarningsReachStderrAsTheBareMessage) {
  // Without a sink, output goes to stderr, with neither level nor logger name.
  vlog::set_sink(nullptr);
  ::testing::internal::CaptureStderr();
  vlog::get("vorbix_divedovor.test").warning("{} did not complete ({}: {})", "sync", "OSError", "disk full");
  vlog::get("vorbix_divedovor.test").debug("hidden");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "sync did not complete (OSError: disk full)\n");
}
