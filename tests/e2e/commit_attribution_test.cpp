// Who a commit's record names, through real commits in a repository wired
// for every agent, with the agents' stores laid out in a temporary home as
// the agents lay them out: files that only say an agent is installed never
// name a commit's agent; the committing process's own variables and the
// hook payload name agent and session exactly; without them, the one
// session whose store shows the `git commit` call does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/filled_attestation.hpp"
#include "hooks/hook_fixture.hpp"
#include "support/claude_store.hpp"
#include "support/codex_store.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/gemini_store.hpp"
#include "support/opencode_store.hpp"
#include "support/record_road.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

constexpr long long kProject = 42;
const std::string kKey = "vbx_attr_key_0123";

// Epoch seconds as the agents write times: ISO with milliseconds and Z.
std::string iso_ms(double seconds) {
  const auto t = platform::time::TimePoint(std::chrono::seconds(static_cast<long long>(std::floor(seconds))));
  return platform::time::format_utc(t, "%Y-%m-%dT%H:%M:%S.000Z");
}

// A repository (inside a parent folder) set up by `vorbix setup hooks` with
// no agent detected, so every agent is wired, against the fake service.
struct Bed {
  TempHome home;
  TempDir work{"vorbix-attribution"};
  FakeService fake;
  fs::path parent = work.path() / "parent";
  fs::path repo = parent / "repo";
  std::string path = HookRepo::path_with_vorbix();

  Bed() {
    home.setenv("VORBIX_API_URL", fake.url());
    home.setenv("VORBIX_API_KEY", kKey);
    routes::full_project(fake, kProject);
    routes::attestation_upload(fake, kProject);
    fs::create_directories(repo);
    repo = fs::canonical(repo);
    sh("git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
       "printf '# r\\n' > README.md && git add -A && git commit -q -m init");
    platform::fs::make_dirs(paths::config_yaml(repo).parent_path());
    std::ofstream(paths::config_yaml(repo)) << "installed_at: '2024-01-01T00:00:00Z'\nproject_id: 42\n";
    const Outcome hooks = sh("vorbix setup hooks");
    EXPECT_EQ(hooks.status, 0) << hooks.all();
  }

  Outcome sh(const std::string& script, const Env& env = {}, const std::optional<std::string>& input = {}) const {
    platform::process::RunOptions options = user_shell_options(repo, path, env);
    if (input) options.stdin_data = *input;
    const auto r = platform::process::run({"sh", "-c", script}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }

  // Stages a new file and commits it through the installed hooks; the sha.
  std::string commit(const std::string& name, const std::string& flags = "--no-verify", const Env& env = {}) const {
    const Outcome made =
        sh("printf '" + name + "\\n' > " + name + ".txt && git add " + name + ".txt && git commit -q " + flags +
               " -m 'change " + name + "'",
           env);
    EXPECT_EQ(made.status, 0) << made.all();
    return head();
  }
  std::string head() const { return platform::text::strip(sh("git rev-parse HEAD").out); }

  Json log_line(const std::string& sha) const {
    std::ifstream in(paths::log_jsonl(repo));
    for (std::string line; std::getline(in, line);) {
      const auto parsed = platform::json::try_loads(line);
      if (parsed && parsed->is_object() && parsed->value("commit", "") == sha) return *parsed;
    }
    return nullptr;
  }

  // A Claude Code transcript of this repository whose one response used
  // `output` output tokens; its mtime is `mtime`.
  std::string claude_session(std::int64_t output, double mtime, const std::vector<claude_store::Block>& blocks = {},
                             const std::string& start = "2025-03-01T10:00:00.000Z") const {
    claude_store::Transcript t(claude_store::new_session_id(), repo.string(), start);
    t.user("work on it");
    t.response(blocks.empty() ? std::vector<claude_store::Block>{claude_store::Block::text("done")} : blocks,
               {.input_tokens = 100, .output_tokens = output});
    const auto file = claude_store::write_session(home.path(), claude_store::project_dir_name(repo), t);
    claude_store::set_mtime(file, mtime);
    return t.session_id();
  }
};

void expect_unattributed(const Json& record) {
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.value("agent", ""), "unknown") << record.dump();
  for (const char* key : {"agent_provider", "agent_session_id", "agent_model", "telemetry"})
    EXPECT_FALSE(record.contains(key)) << key << " in " << record.dump();
}

// Codex installed, with last month's rollout for this repository, and an old
// Aider history in the parent folder, beside the settings files that wiring
// every agent left in the repository.
void lay_leftovers(const Bed& bed) {
  ASSERT_TRUE(fs::is_regular_file(bed.repo / ".gemini/settings.json"));
  ASSERT_TRUE(fs::exists(bed.repo / ".codex"));
  ASSERT_TRUE(fs::exists(bed.repo / ".cursor"));
  codex_store::write_config(bed.home.path());
  const double last_month = platform::time::now_seconds() - 30 * 86400.0;
  codex_store::Rollout rollout("0199a0b1-0000-7000-8000-00000000c0de", bed.repo.string(), iso_ms(last_month));
  rollout.meta().turn_context("gpt-5-codex").token_count(codex_store::Usage{.input_tokens = 900, .output_tokens = 90});
  claude_store::set_mtime(codex_store::write_rollout(bed.home.path() / ".codex", rollout), last_month);
  std::ofstream(bed.parent / ".aider.chat.history.md") << "# aider chat started at 2025-01-01\n";
}

TEST(CommitAttribution, InstalledAgentsAndTheirLeftoversNeverNameACommitsAgent) {
  Bed bed;
  lay_leftovers(bed);

  // A person's commit at a terminal.
  const std::string sha = bed.commit("person");
  expect_unattributed(bed.log_line(sha));
  expect_unattributed(archived_record(bed.repo, sha));

  // An attested commit: the attestation names a model but no agent.
  ASSERT_EQ(bed.sh("printf 'attested\\n' > b.txt && git add b.txt").status, 0);
  const std::string hash = bed.sh("git diff --staged | tr -d '\\r' | sha256sum").out.substr(0, 64);
  std::string attestation = filled_example_attestation(hash);
  platform::fs::write_atomic(bed.repo / kPending, attestation);
  const Outcome attested = bed.sh("git commit -q -m attested");
  ASSERT_EQ(attested.status, 0) << attested.all();
  EXPECT_THAT(attested.all(), Not(HasSubstr("No telemetry source")));
  const Json record = archived_record(bed.repo, bed.head());
  ASSERT_TRUE(record.is_object()) << attested.all();
  EXPECT_EQ(record.value("agent_model", ""), "claude-opus-4-6");
  for (const char* key : {"agent", "agent_provider", "agent_session_id", "telemetry"})
    EXPECT_FALSE(record.contains(key)) << key << " in " << record.dump();
  const auto uploads = bed.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations");
  ASSERT_FALSE(uploads.empty()) << attested.all();
  for (const auto& upload : uploads) EXPECT_FALSE(upload.header("X-Agent-Session-Id")) << *upload.header("X-Agent-Session-Id");

  const Outcome start = bed.sh("vorbix sync --session-start");
  ASSERT_EQ(start.status, 0) << start.all();
  EXPECT_THAT(start.out, Not(HasSubstr("agent:")));
  EXPECT_THAT(start.out, Not(HasSubstr("gemini")));
}

// The outfile is shared by every session and written seconds late: its
// newest record may be the session before, so it names none.
TEST(CommitAttribution, UnderGeminiCliTheSharedOutfileNamesNoSession) {
  Bed bed;
  lay_leftovers(bed);
  const fs::path outfile = bed.home.path() / ".gemini" / "telemetry.log";
  fs::create_directories(outfile.parent_path());
  std::ofstream(outfile) << gemini_store::outfile_text(gemini_store::otel_record(std::nullopt, "gem-session-7"));
  const std::string sha = bed.commit("gemini", "--no-verify", {{"GEMINI_CLI", "1"}, {"GEMINI_TELEMETRY_OUTFILE", outfile.string()}});
  const Json line = bed.log_line(sha);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line.value("agent", ""), "gemini-cli");
  EXPECT_EQ(line.value("agent_provider", ""), "google");
  EXPECT_FALSE(line.contains("agent_session_id")) << line.dump();
}

TEST(CommitAttribution, TheProcessesOwnClaudeSessionWinsOverTheNewest) {
  Bed bed;
  const double now = platform::time::now_seconds();
  const std::string a = bed.claude_session(11, now - 120);
  const std::string b = bed.claude_session(7777, now);

  const std::string sha = bed.commit("claude", "--no-verify", {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", a}});
  const Json line = bed.log_line(sha);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line.value("agent", ""), "claude-code");
  EXPECT_EQ(line.value("agent_session_id", ""), a);
  EXPECT_EQ(line["telemetry"]["tokens"].value("output", -1), 11) << line.dump();

  // The same through the agent's post-tool-use hook, for a commit no git
  // hook saw: the payload names the session, the variable does not.
  ASSERT_EQ(bed.sh("printf 'x\\n' > h.txt && git add h.txt && git -c core.hooksPath=/dev/null commit -q -m hooked").status,
            0);
  const std::string hooked = bed.head();
  const Json payload = {{"session_id", a},
                        {"cwd", bed.repo.string()},
                        {"hook_event_name", "PostToolUse"},
                        {"tool_name", "Bash"},
                        {"tool_input", {{"command", "git commit -m hooked"}}},
                        {"tool_response", {{"stdout", "[main 1234567] hooked"}, {"exit_code", 0}}}};
  const Outcome hook = bed.sh("vorbix attest add --from-hook --agent claude-code", {{"CLAUDECODE", "1"}},
                              platform::json::dumps(payload));
  ASSERT_EQ(hook.status, 0) << hook.all();
  const Json hooked_line = bed.log_line(hooked);
  ASSERT_TRUE(hooked_line.is_object()) << hook.all();
  EXPECT_EQ(hooked_line.value("agent_session_id", ""), a);
  EXPECT_EQ(hooked_line["telemetry"]["tokens"].value("output", -1), 11) << hooked_line.dump();
  const auto uploads = bed.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations");
  ASSERT_EQ(uploads.size(), 1u) << hook.all();
  EXPECT_EQ(uploads[0].header("X-Agent-Session-Id").value_or(""), a);
  EXPECT_THAT(uploads[0].body, HasSubstr(hooked));
  EXPECT_THAT(uploads[0].body, Not(HasSubstr(b)));
}

TEST(CommitAttribution, TheOneSessionThatRanTheCommitNamesItTwoNameNobody) {
  Bed bed;
  const double called = std::floor(platform::time::now_seconds());
  // The commit lands 5 s after the agent's call.
  const Env at_commit = {{"GIT_COMMITTER_DATE", "@" + std::to_string(static_cast<long long>(called) + 5) + " +0000"},
                         {"GIT_AUTHOR_DATE", "@" + std::to_string(static_cast<long long>(called) + 5) + " +0000"}};
  const opencode_store::CurrentStore store(bed.home.path());
  const auto ms = static_cast<std::int64_t>(called * 1000);
  store.add({.id = "ses_commit", .directory = bed.repo.string(), .time_updated = ms});
  store.add_tool("ses_commit", "bash", {{"command", "git add -A && git commit -m 'open change'"}}, "running", ms);
  // An older OpenCode session that committed long ago stays unread.
  store.add({.id = "ses_old", .directory = bed.repo.string(), .time_updated = ms - 86400000});
  store.add_tool("ses_old", "bash", {{"command", "git commit -m old"}}, "completed", ms - 86400000);

  const std::string sha = bed.commit("open", "--no-verify", at_commit);
  const Json line = bed.log_line(sha);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line.value("agent", ""), "opencode");
  EXPECT_EQ(line.value("agent_session_id", ""), "ses_commit");

  // A Claude Code session also ran `git commit` then: two sessions, no agent.
  const double second = called + 7;
  const Env later = {{"GIT_COMMITTER_DATE", "@" + std::to_string(static_cast<long long>(second) + 5) + " +0000"},
                     {"GIT_AUTHOR_DATE", "@" + std::to_string(static_cast<long long>(second) + 5) + " +0000"}};
  store.add_tool("ses_commit", "bash", {{"command", "git commit -m 'open again'"}}, "running",
                 static_cast<std::int64_t>(second * 1000));
  bed.claude_session(5, platform::time::now_seconds(),
                     {claude_store::Block::tool_use("toolu_1", "Bash", {{"command", "git commit -m 'claude change'"}})},
                     iso_ms(second));
  const std::string both = bed.commit("both", "--no-verify", later);
  expect_unattributed(bed.log_line(both));
}

// Pins a commit's author and committer time to `epoch`.
Env made_at(double epoch) {
  const std::string date = "@" + std::to_string(static_cast<long long>(epoch)) + " +0000";
  return {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}};
}

Env with(Env env, const Env& more) {
  env.insert(more.begin(), more.end());
  return env;
}

// The agent's `git commit … && sleep 15` call, begun at `called` and still
// running, as each agent's store holds it; the session's id.
std::string running_commit_call(const Bed& bed, const std::string& agent, double called) {
  const std::string command = "git add -A && git commit -m 'agent change' && sleep 15";
  if (agent == "opencode") {
    const opencode_store::CurrentStore store(bed.home.path());
    const auto ms = static_cast<std::int64_t>(called * 1000);
    store.add({.id = "ses_agent", .directory = bed.repo.string(), .time_updated = ms});
    store.add_tool("ses_agent", "bash", {{"command", command}}, "running", ms);
    return "ses_agent";
  }
  // The transcript's response line, with the call, comes a second after its start.
  return bed.claude_session(5, platform::time::now_seconds(),
                            {claude_store::Block::tool_use("toolu_c", "Bash", {{"command", command}})},
                            iso_ms(called - 1));
}

// A person's commit a second after an agent's, or while the agent's call
// still runs, is nobody's: the agent's commit spent the call, whichever
// evidence named the agent.
TEST(CommitAttribution, ACallIsSpentByTheCommitItMade) {
  struct Case {
    const char* what;
    std::string agent;
    Env agent_env;
    bool attested = false;  // its attestation written in an earlier call, long before
  };
  const std::vector<Case> cases = {
      {"OpenCode's call, read from its store", "opencode", {}},
      {"OpenCode's call, its process named", "opencode", {{"OPENCODE", "1"}}},
      {"Claude Code's call, read from its transcript", "claude-code", {}},
      {"Claude Code's call, its process named", "claude-code", {{"CLAUDECODE", "1"}}},
      {"Claude Code's attested commit", "claude-code", {{"CLAUDECODE", "1"}}, true},
  };
  for (const auto& c : cases) {
    Bed bed;
    const double called = std::floor(platform::time::now_seconds()) - 30;
    const std::string session = running_commit_call(bed, c.agent, called);

    std::string agents;
    if (c.attested) {
      ASSERT_EQ(bed.sh("printf 'agent\\n' > agent.txt && git add agent.txt").status, 0);
      const std::string hash = bed.sh("git diff --staged | tr -d '\\r' | sha256sum").out.substr(0, 64);
      std::string attestation = filled_example_attestation(hash);
      platform::fs::write_atomic(bed.repo / kPending, "agent: claude-code\n" + attestation);
      const Outcome made = bed.sh("git commit -q -m 'change agent'", with(made_at(called + 3), c.agent_env));
      ASSERT_EQ(made.status, 0) << made.all();
      agents = bed.head();
    } else {
      agents = bed.commit("agent", "--no-verify", with(made_at(called + 3), c.agent_env));
    }
    const Json line = bed.log_line(agents);
    ASSERT_TRUE(line.is_object()) << c.what;
    EXPECT_EQ(line.value("agent", ""), c.agent) << c.what;
    EXPECT_EQ(line.value("agent_session_id", ""), session) << c.what << line.dump();
    EXPECT_TRUE(line.contains("agent_call_start")) << c.what << line.dump();

    for (const double later : {called + 4, called + 12}) {
      const std::string persons = bed.commit("person" + std::to_string(static_cast<long long>(later - called)),
                                             "--no-verify", made_at(later));
      SCOPED_TRACE(std::string(c.what) + ", a person's commit " + std::to_string(later - called) + " s after the call");
      expect_unattributed(bed.log_line(persons));
    }
  }
}

// A `git commit` call whose stored result shows it failed (the gate refused
// it) made no commit: a person's commit a second later is nobody's.
TEST(CommitAttribution, ACallThatMadeNoCommitProducesNone) {
  for (const std::string agent : {"opencode", "claude-code"}) {
    Bed bed;
    const double called = std::floor(platform::time::now_seconds()) - 30;
    const auto ms = static_cast<std::int64_t>(called * 1000);
    if (agent == "opencode") {
      const opencode_store::CurrentStore store(bed.home.path());
      store.add({.id = "ses_refused", .directory = bed.repo.string(), .time_updated = ms});
      store.add_tool("ses_refused", "bash", {{"command", "git commit -m refused"}}, "error", ms);
    } else {
      claude_store::Transcript t(claude_store::new_session_id(), bed.repo.string(), iso_ms(called - 1));
      t.user("commit it");
      t.response({claude_store::Block::tool_use("toolu_r", "Bash", {{"command", "git commit -m refused"}})},
                 {.input_tokens = 10, .output_tokens = 5});
      t.tool_result("toolu_r", true, "vorbix: attestation required before this commit.\nhash: 0\n");
      claude_store::write_session(bed.home.path(), claude_store::project_dir_name(bed.repo), t);
    }
    const std::string persons = bed.commit("person", "--no-verify", made_at(called + 2));
    SCOPED_TRACE(agent);
    expect_unattributed(bed.log_line(persons));
  }
}

// A session of the main work tree that commits in a linked one is of the
// same repository: one common git directory, one log.
TEST(CommitAttribution, ASessionOfTheMainTreeCommittingInALinkedWorkTreeNamesIt) {
  Bed bed;
  ASSERT_EQ(bed.sh("git worktree add -q ../wt").status, 0);
  const double called = std::floor(platform::time::now_seconds()) - 30;
  const auto ms = static_cast<std::int64_t>(called * 1000);
  const opencode_store::CurrentStore store(bed.home.path());
  store.add({.id = "ses_main", .directory = bed.repo.string(), .time_updated = ms});
  store.add_tool("ses_main", "bash", {{"command", "cd ../wt && git add -A && git commit -m w"}}, "running", ms);

  const Outcome made = bed.sh("cd ../wt && printf 'w\\n' > w.txt && git add w.txt && git commit -q --no-verify -m w",
                              made_at(called + 2));
  ASSERT_EQ(made.status, 0) << made.all();
  const std::string sha = platform::text::strip(bed.sh("git -C ../wt rev-parse HEAD").out);
  const Json line = bed.log_line(sha);
  ASSERT_TRUE(line.is_object()) << made.all();
  EXPECT_EQ(line.value("agent", ""), "opencode") << line.dump();
  EXPECT_EQ(line.value("agent_session_id", ""), "ses_main") << line.dump();
}

// Aider commits with --no-verify, its name marked on the commit itself.
TEST(CommitAttribution, TheCommitAiderMarkedIsAiders) {
  Bed bed;
  lay_leftovers(bed);
  const std::string sha =
      bed.commit("aider", "--no-verify", {{"GIT_COMMITTER_NAME", "Dev (aider)"}, {"GIT_AUTHOR_NAME", "Dev (aider)"}});
  const Json line = bed.log_line(sha);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line.value("agent", ""), "aider") << line.dump();
  EXPECT_EQ(line.value("event", ""), "commit_unattested") << line.dump();
  for (const char* key : {"agent_session_id", "telemetry"}) EXPECT_FALSE(line.contains(key)) << key << line.dump();
}

}  // namespace
}  // namespace vorbix::testing
