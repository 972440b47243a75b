// `vorbix attest add --from-hook` as the agent's PostToolUse row runs it:
// the commit captured for the payload's session, the upload within its
// budget, and one nudge for an unattested commit; nothing for anything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "commands/sync/sync_fixture.hpp"
#include "vorbix/commands/attest.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
namespace detail = vorbix::commands::attest::detail;

const std::string kUpload = routes::agent_project(kProject) + "/attestations";

// The command here is only text for the hook to read. The commit itself has to be made first with
// commit_without_hooks, and the hook then looks at the repository's HEAD.
Json commit_payload(const SyncRepo& s, const std::string& cwd = "") {
  return Json{{"tool_name", "Bash"},
              {"tool_input", {{"command", "git add -A && git commit -m 'x'"}}},
              {"tool_response", {{"stdout", ""}, {"interrupted", false}}},
              {"cwd", cwd.empty() ? s.repo.root().string() : cwd},
              {"session_id", "sess-9"}};
}

// Runs the real binary with the payload on standard input, as an agent would. The 60-second limit
// lies well above the 25 seconds allowed to the slow-service test, so that test fails on its own
// bound and not on this one.
Outcome fire(const SyncRepo& s, const Json& payload) {
  platform::process::RunOptions options;
  options.cwd = s.repo.root();
  options.stdin_data = platform::json::dumps(payload);
  options.env_set = {{"PATH", s.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  options.timeout = 60;
  const auto r = platform::process::run(
      {vorbix_binary().string(), "attest", "add", "--from-hook", "--agent", "claude-code", "--user"}, options);
  return Outcome{r.exit_code, r.out, r.err};
}

// Pointing core.hooksPath at /dev/null leaves git without hooks, so the commit lands unattested.
// The counter gives a new file name per call, so repeated calls in one repository still have
// something to commit. A failed ASSERT returns from this helper only; the calling test goes on.
void commit_without_hooks(const SyncRepo& s, const std::map<std::string, std::string>& env = {}) {
  static int n = 0;
  s.stage_change("change-" + std::to_string(++n) + ".txt");
  platform::process::RunOptions options;
  options.cwd = s.repo.root();
  options.env_set = env;
  ASSERT_TRUE(platform::process::run({"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "agent"}, options)
                  .ok());
}

TEST(HookCapture, RecordsUploadsAndNudgesOnce) {
  SyncRepo s;
  commit_without_hooks(s);
  const std::string sha = s.repo.head();
  const Outcome first = fire(s, commit_payload(s));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  // The first newline is also the last character, so the output is a single line holding one JSON
  // object.
  ASSERT_EQ(first.out.find('\n'), first.out.size() - 1) << first.out;
  const Json nudge = platform::json::loads(first.out);
  EXPECT_EQ(nudge["hookSpecificOutput"]["hookEventName"], "PostToolUse");
  const std::string text = nudge["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_EQ(text, detail::_nudge_text({sha}));
  EXPECT_THAT(text, HasSubstr("commit " + sha.substr(0, 7) + " without"));
  EXPECT_THAT(text, HasSubstr("\n  " + detail::_attest_commit_command(sha) + "\n"));
  ASSERT_TRUE(s.logged(sha));
  EXPECT_EQ(s.fake.requests_to("POST", kUpload).size(), 1u);

  // Clearing the log means that requests seen after this point belong to the second run. HEAD and
  // payload are unchanged, so the commit must be recognised as already handled: status 0, no
  // output and no upload.
  s.fake.clear_requests();
  const Outcome second = fire(s, commit_payload(s));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(s.fake.requests().empty());
}

TEST(HookCapture, PayloadsThatRecordNothing) {
  SyncRepo s;
  // Creates the nested directory that the last row uses as its working directory.
  s.repo.write("deep/er/file.txt", "x\n");
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::map<std::string, std::string> commit_env;
    bool records;
  } cases[] = {
      {"bash in lower case", [](Json& p) { p["tool_name"] = "bash"; }, {}, false},
      {"interrupted", [](Json& p) { p["tool_response"]["interrupted"] = true; }, {}, false},
      {"exit code 2", [](Json& p) { p["tool_response"]["exit_code"] = 2; }, {}, false},
      {"HEAD 1801 s old", [](Json&) {}, {{"GIT_COMMITTER_DATE", "@" + std::to_string(std::time(nullptr) - 1801) + " +0000"}}, false},
      {"cwd two levels down", [&](Json& p) { p["cwd"] = (s.repo.root() / "deep" / "er").string(); }, {}, true},
  };
  // The rows share one repository, but each makes a new commit and looks up that commit's own sha,
  // so an earlier record cannot satisfy a later row. Each row changes one thing from a payload
  // that would otherwise record; the last row is the counter-example that does.
  for (const Case& c : cases) {
    // The dated row sets the committer time to 1801 seconds ago, one second past half an hour, in
    // git's raw form of epoch seconds and offset. Time spent before the hook runs only makes that
    // commit older.
    commit_without_hooks(s, c.commit_env);
    const std::string sha = s.repo.head();
    Json payload = commit_payload(s);
    c.change(payload);
    const Outcome r = fire(s, payload);
    // Declining a payload is not an error: the hook exits 0 either way, and output appears exactly
    // when a record does.
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(s.logged(sha).has_value(), c.records) << c.name;
    EXPECT_EQ(!r.out.empty(), c.records) << c.name << ": " << r.out;
  }
}

// The service waits 30 s, six times the capture's upload budget: only a
// broken budget comes near the bound, a busy machine does not.
TEST(HookCapture, ASlowServiceStillGetsTheNudgeOut) {
  SyncRepo s;
  s.fake.set_global_delay(30);
  commit_without_hooks(s);
  // The commit is made before the clock starts, so only the hook is measured. A steady clock is
  // not moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  const Outcome r = fire(s, commit_payload(s));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(took, 25.0);
  EXPECT_THAT(r.out, HasSubstr("without an attestation"));
}

TEST(HookCapture, CommitCommandsAsTheShellReadsThem) {
  // Separators such as && start a new command, and an option with its own value, as in -C sub, is
  // stepped over to reach the subcommand.
  for (const char* yes : {"git commit -m x", "cd app && git commit", "git -C sub commit --amend"})
    EXPECT_TRUE(detail::_is_git_commit(yes)) << yes;
  // Case matters, a line break ends the command, commit-tree is a different subcommand, and text
  // after # is a shell comment.
  for (const char* no : {"GIT COMMIT", "gitcommit", "git add .\ncommit", "ls", "git commit-tree abc",
                         "git log --grep commit", "git log -1 # the last commit"})
    EXPECT_FALSE(detail::_is_git_commit(no)) << no;
  // Only a non-zero integer code counts as failure here: true, "1" and 1.5 do not. Both spellings
  // are read, so exit_code 0 does not hide exitCode 2. An interrupted value of 1 is not the
  // boolean true, and a null response is no failure.
  struct Response {
    Json response;
    bool failed;
  } responses[] = {
      {Json{{"interrupted", 1}}, false},           {Json{{"exit_code", 0}, {"exitCode", 2}}, true},
      {Json{{"exit_code", true}}, false},          {Json{{"exit_code", "1"}}, false},
      {Json{{"exit_code", 1.5}}, false},           {Json(nullptr), false},
  };
  for (const Response& r : responses)
    EXPECT_EQ(detail::_tool_failed(Json{{"tool_response", r.response}}), r.failed) << r.response.dump();
}

}  // namespace
}  // namespace vorbix::testing
