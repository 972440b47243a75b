// The sync debug log and its switch: records, the size cap, the private
// mode, and a null path whenever nothing was written.
#include <gtest/gtest.h>
#include "services/sync_service/network_fixture.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;

TEST(SyncDebugSwitch, OnlyTheFourWordsTurnItOn) {
  TempHome home;
  for (const char* on : {"1", "true", "YES", "On", " TRUE "}) {
    home.setenv("VORBIX_DEBUG", on);
    EXPECT_TRUE(sync::vorbix_debug_enabled()) << on;
  }
  for (const char* off : {"", "0", "false", "no", "off", "2", "y"}) {
    home.setenv("VORBIX_DEBUG", off);
    EXPECT_FALSE(sync::vorbix_debug_enabled()) << off;
  }
  home.unsetenv("VORBIX_DEBUG");
  EXPECT_FALSE(sync::vorbix_debug_enabled());
}

TEST(SyncShortExc, TypeNameWithoutTheMessage) {
  EXPECT_EQ(sync::detail::_short_exc(Error("GET https://h/x?key=1 failed at /home/u/secret")), "RuntimeError");
  EXPECT_EQ(sync::detail::_short_exc(OSError("/home/u/secret: denied")), "OSError");
  EXPECT_EQ(sync::detail::_short_exc(ValueError("bad")), "ValueError");
}

class SyncDebugLog : public ::testing::Test {
 public:
  ~SyncDebugLog() override { platform::time::set_now_for_tests(std::nullopt); }
  stdfs::path log() const { return paths::platform_dir(dir.path()) / "logs" / "sync.log"; }
  TempDir dir;
};

TEST_F(SyncDebugLog, RecordsAreAppendedPrivately) {
  platform::time::set_now_for_tests(platform::time::parse_iso("2024-05-06T07:08:09Z"));
  const auto first = sync::detail::_write_sync_debug_log(dir.path(), "fetch_context", Error("first"));
  const auto second = sync::detail::_write_sync_debug_log(dir.path(), "fetch_context", OSError("second"));
  ASSERT_EQ(first, log());
  ASSERT_EQ(second, log());
  EXPECT_EQ(slurp(log()),
            "\n--- 2024-05-06T07:08:09Z stage=fetch_context ---\nRuntimeError: first\n"
            "\n--- 2024-05-06T07:08:09Z stage=fetch_context ---\nOSError: second\n");
  EXPECT_EQ(stdfs::status(log()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(SyncDebugLog, CausesComeBeforeTheFailure) {
  try {
    try {
      throw OSError("inner");
    } catch (...) {
      std::throw_with_nested(Error("outer"));
    }
  } catch (const std::exception& e) {
    ASSERT_TRUE(sync::detail::_write_sync_debug_log(dir.path(), "write_local_caches", e));
  }
  const std::string text = slurp(log());
  EXPECT_LT(text.find("OSError: inner"), text.find("RuntimeError: outer"));
  EXPECT_EQ(text.substr(text.size() - 20), "RuntimeError: outer\n");
}

TEST_F(SyncDebugLog, SizeCapCutsToTheTailBeforeAppending) {
  spill(log(), std::string(256000, 'a'));
  ASSERT_TRUE(sync::detail::_write_sync_debug_log(dir.path(), "s", Error("m")));
  EXPECT_EQ(slurp(log()).substr(0, 256001), std::string(256000, 'a') + "\n");

  spill(log(), std::string(128001, 'a') + std::string(128000, 'b'));
  ASSERT_TRUE(sync::detail::_write_sync_debug_log(dir.path(), "s", Error("m")));
  const std::string text = slurp(log());
  EXPECT_EQ(text.substr(0, 128000), std::string(128000, 'b'));
  EXPECT_EQ(text.substr(128000, 6), "\n\n--- ");
}

TEST_F(SyncDebugLog, UnwritablePlaceGivesNoPath) {
  spill(paths::platform_dir(dir.path()), "a file where the directory belongs");
  EXPECT_FALSE(sync::detail::_write_sync_debug_log(dir.path(), "s", Error("m")));
  EXPECT_TRUE(stdfs::is_regular_file(paths::platform_dir(dir.path())));
}

}  // namespace
}  // namespace vorbix::testing
