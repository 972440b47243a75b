// `vorbix sync --session-start` as the agents' session-start rows run it:
// one line of hook JSON or nothing on stdout, status 0, no request, and the
// catch-up walk in a detached child of the same installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "commands/sync/sync_fixture.hpp"
#include "vorbix/hooks/installer.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SyncSessionStart, PrintsOneHookLineAndSendsNothing) {
  SyncRepo s;
  const Outcome r = s.vorbix({"sync", "--session-start"});
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // exactly one line
  const Json payload = platform::json::loads(r.out);
  EXPECT_EQ(payload["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_THAT(payload["hookSpecificOutput"]["additionalContext"].get<std::string>(), HasSubstr("  project: 42"));
  EXPECT_THAT(r.out, HasSubstr("\\u2014"));  // the em dashes, escaped
  EXPECT_THAT(r.out, Not(HasSubstr("—")));
  EXPECT_TRUE(s.fake.requests().empty());
}

TEST(SyncSessionStart, HealsARemovedGitBlock) {
  SyncRepo s;
  const auto hook = s.repo.root() / ".git" / "hooks" / "post-commit";
  ASSERT_TRUE(hooks::installer::_remove_marked_block(hook, hooks::installer::VORBIX_POST_COMMIT_MARKER));
  ASSERT_EQ(s.vorbix({"sync", "--session-start"}).status, 0);
  ASSERT_TRUE(std::filesystem::exists(hook));
  EXPECT_THAT(platform::fs::read_bytes(hook), HasSubstr(std::string(hooks::installer::VORBIX_POST_COMMIT_MARKER)));
}

TEST(SyncSessionStart, ChildRecordsAMissedCommitWithTheOwnInstallation) {
  SyncRepo s;
  // An older vorbix first on PATH leaves a mark if anything runs it.
  const TempDir bin("vorbix-old-bin");
  const auto mark = bin.path() / "ran";
  write_executable(bin.path() / "vorbix", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  s.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m", "missed"});
  const std::string missed = s.repo.head();

  const std::filesystem::path sub = s.repo.root() / "sub";
  std::filesystem::create_directories(sub);
  const Outcome r =
      s.vorbix({"sync", "--session-start"}, {{"PATH", bin.path().string() + ":" + s.path()}}, sub.string());
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(s.wait_logged(missed)) << "the catch-up child did not record the commit";
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(SyncSessionStart, StaysQuietWhenItCannotWriteOrRead) {
  {
    SyncRepo s;
    // stdout closed by the caller
    const Outcome r = s.run({"sh", "-c", "'" + vorbix_binary().string() + "' sync --session-start >&-"}, s.path(),
                            {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(r.status, 0) << r.all();
  }
  {
    SyncRepo s;
    std::filesystem::remove_all(s.repo.root() / ".vorbix" / ".platform");
    std::ofstream(s.repo.root() / ".vorbix" / ".platform") << "not a directory";
    const Outcome r = s.vorbix({"sync", "--session-start"});
    EXPECT_EQ(r.status, 0) << r.all();
    if (!r.out.empty()) EXPECT_NO_THROW(platform::json::loads(r.out));
  }
}

TEST(SyncSessionStart, OutsideARepositoryStdoutStaysEmpty) {
  SyncRepo s;
  const TempDir outside("vorbix-outside");
  const Outcome r = s.vorbix({"sync", "--session-start"}, {}, outside.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("No agent instruction files found in"));
}

}  // namespace
}  // namespace vorbix::testing
