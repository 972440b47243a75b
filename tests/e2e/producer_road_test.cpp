// Who made a commit and what its record says, through real commits in
// repositories set up by the real setup commands, with the agents' stores
// in a temporary home as the agents write them (call start and end times
// included) and git's clock injected: a session names only the commit its
// own `git commit` call in that repository made; a record's text and dates
// read as git prints them; the documented attestations pass the gate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/filled_attestation.hpp"
#include "hooks/hook_fixture.hpp"
#include "support/claude_store.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/opencode_store.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::string>;

constexpr long long kProject = 42;
const std::string kKey = "vbx_producer_key_0123";

std::string iso_ms(long long seconds) {
  return platform::time::format_utc(platform::time::TimePoint(std::chrono::seconds(seconds)), "%Y-%m-%dT%H:%M:%S.000Z");
}

long long now_whole() { return static_cast<long long>(std::floor(platform::time::now_seconds())); }

// A home with the fake service, and repositories set up in it as a user
// sets one up: sign in, link project 42, install the hooks.
struct Desk {
  TempHome home;
  TempDir work{"vorbix-producer"};
  FakeService fake;
  std::string path = HookRepo::path_with_vorbix();

  Desk() {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Desk");
  }

  fs::path repo(const std::string& name) const {
    fs::create_directories(work.path() / name);
    const fs::path root = fs::canonical(work.path() / name);
    const Outcome made = sh(root,
                            "git init -q -b main && git config user.email dev@example.com && git config user.name Dev "
                            "&& printf '# r\\n' > README.md && git add -A && git commit -q -m init && printf '%s' '" +
                                kKey + "' | vorbix setup auth - && vorbix setup project 42 && vorbix setup hooks");
    EXPECT_EQ(made.status, 0) << made.all();
    return root;
  }

  Outcome sh(const fs::path& cwd, const std::string& script, const Env& env = {}) const {
    platform::process::RunOptions options = user_shell_options(cwd, path, env);
    options.env_unset.emplace_back("VORBIX_API_KEY");
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }

  // A new file committed through the installed hooks (the gate skipped) at
  // `when`, by a process that carries no agent's variables; the sha.
  std::string commit(const fs::path& root, const std::string& name, long long when) const {
    const std::string date = "@" + std::to_string(when) + " +0000";
    const Outcome made = sh(root,
                            "printf '" + name + "\\n' > " + name + ".txt && git add " + name +
                                ".txt && git commit -q --no-verify -m 'change " + name + "'",
                            {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    EXPECT_EQ(made.status, 0) << made.all();
    return head(root);
  }
  std::string head(const fs::path& root) const { return platform::text::strip(sh(root, "git rev-parse HEAD").out); }

  Json line(const fs::path& root, const std::string& sha) const {
    std::ifstream in(paths::log_jsonl(root));
    for (std::string text; std::getline(in, text);) {
      const auto parsed = platform::json::try_loads(text);
      if (parsed && parsed->is_object() && parsed->value("commit", "") == sha) return *parsed;
    }
    return nullptr;
  }

  // A Claude Code session in `root` whose Bash call ran `git commit` from
  // `start` and, when `end` is given, ended then.
  claude_store::Transcript claude_call(const fs::path& root, long long start, std::optional<long long> end,
                                       std::int64_t output = 3) const {
    claude_store::Transcript t(claude_store::new_session_id(), root.string(), iso_ms(start - 5));
    t.user("commit the change");
    t.at(iso_ms(start)).response(
        {claude_store::Block::tool_use("toolu_" + t.session_id().substr(0, 8), "Bash",
                                       {{"command", "git add -A && git commit -m 'agent change'"}})},
        {.input_tokens = 100, .output_tokens = output});
    if (end) t.at(iso_ms(*end)).tool_result("toolu_" + t.session_id().substr(0, 8), false, "done");
    write(root, t);
    return t;
  }
  void write(const fs::path& root, const claude_store::Transcript& t) const {
    claude_store::write_session(home.path(), claude_store::project_dir_name(root), t);
  }
};

void expect_unknown(const Json& line) {
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line.value("agent", ""), "unknown") << line.dump();
  EXPECT_FALSE(line.contains("agent_session_id")) << line.dump();
  EXPECT_FALSE(line.contains("telemetry")) << line.dump();
}

TEST(ProducerRoad, ASessionNamesOnlyTheCommitItsOwnCallMadeInItsOwnRepository) {
  Desk desk;
  const fs::path x = desk.repo("x");
  const fs::path y = desk.repo("y");
  const long long now = now_whole();
  // In Y, a session's `git commit` began 20 s ago and is still running.
  claude_store::Transcript t = desk.claude_call(y, now - 20, std::nullopt, 7);

  expect_unknown(desk.line(x, desk.commit(x, "person-in-x", now)));

  const std::string own = desk.commit(y, "agent", now - 19);
  const Json line = desk.line(y, own);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line.value("agent", ""), "claude-code");
  EXPECT_EQ(line.value("agent_session_id", ""), t.session_id());
  EXPECT_EQ(line["telemetry"]["tokens"].value("output", -1), 7) << line.dump();

  // 10 s later a person commits in Y: the call made its commit already,
  // before and after the transcript holds the call's end.
  expect_unknown(desk.line(y, desk.commit(y, "person-in-y", now - 9)));
  t.at(iso_ms(now - 17)).tool_result("toolu_" + t.session_id().substr(0, 8), false, "[main " + own.substr(0, 7) + "] x");
  desk.write(y, t);
  expect_unknown(desk.line(y, desk.commit(y, "person-again", now - 5)));

}

TEST(ProducerRoad, TwoSessionsOfOneAgentCommitting16SecondsApartEachNameTheirOwn) {
  for (const std::string& agent : std::vector<std::string>{"claude-code", "opencode"}) {
    SCOPED_TRACE(agent);
    Desk desk;
    const fs::path y = desk.repo("y");
    const long long t0 = now_whole() - 60;
    std::string first, second;
    if (agent == "claude-code") {
      first = desk.claude_call(y, t0, t0 + 2).session_id();
      second = desk.claude_call(y, t0 + 16, t0 + 18).session_id();
    } else {
      // Each part as OpenCode leaves it once its call completed.
      const opencode_store::CurrentStore store(desk.home.path());
      const std::vector<std::pair<std::string, long long>> calls = {{"ses_first", t0}, {"ses_second", t0 + 16}};
      for (const auto& [id, start] : calls) {
        store.add({.id = id, .directory = y.string(), .time_updated = (t0 + 20) * 1000});
        store.add_tool(id, "bash", {{"command", "git commit -m 'open change'"}}, "completed", start * 1000);
      }
      first = "ses_first";
      second = "ses_second";
    }
    const Json one = desk.line(y, desk.commit(y, "first", t0 + 1));
    const Json two = desk.line(y, desk.commit(y, "second", t0 + 17));
    ASSERT_TRUE(one.is_object() && two.is_object());
    EXPECT_EQ(one.value("agent", ""), agent);
    EXPECT_EQ(one.value("agent_session_id", ""), first);
    EXPECT_EQ(two.value("agent", ""), agent);
    EXPECT_EQ(two.value("agent_session_id", ""), second);
  }
}

TEST(ProducerRoad, RecordsReadSummariesAndDatesAsGitPrintsThem) {
  Desk desk;
  const fs::path y = desk.repo("y");

  // A Latin-1 message.
  ASSERT_EQ(desk.sh(y, "git config i18n.commitEncoding ISO-8859-1 && printf 'l\\n' > l.txt && git add l.txt && "
                       "git commit -q --no-verify -m \"$(printf 'Gr\\366\\337e')\"")
                .status,
            0);
  const Json latin = desk.line(y, desk.head(y));
  ASSERT_TRUE(latin.is_object());
  const std::string git_says = platform::text::strip(desk.sh(y, "git -c i18n.logOutputEncoding=UTF-8 log -1 --format=%s").out);
  EXPECT_EQ(git_says, "Gr\u00f6\u00dfe");
  EXPECT_EQ(latin.value("summary", ""), git_says);

  // A commit whose zone is -0000, made here with git's plumbing (its reflog
  // line says so, as `git commit` writes it), recorded by the next commit's walk.
  const long long now = now_whole();
  const std::string ident = "Dev <dev@example.com> " + std::to_string(now) + " -0000";
  const Outcome imported = desk.sh(
      y, "c=$(printf 'tree %s\\nparent %s\\nauthor " + ident + "\\ncommitter " + ident +
             "\\n\\nimported\\n' \"$(git rev-parse HEAD^{tree})\" \"$(git rev-parse HEAD)\" | "
             "git hash-object -t commit -w --stdin) && git update-ref -m 'commit: imported' HEAD \"$c\" && echo \"$c\"");
  ASSERT_EQ(imported.status, 0) << imported.all();
  const std::string old = platform::text::strip(imported.out);
  desk.commit(y, "after-import", now);
  const Json zoned = desk.line(y, old);
  ASSERT_TRUE(zoned.is_object()) << "the walk records the imported commit";
  // The log holds one form of time, UTC with "Z"; the record keeps git's own.
  const std::string git_date = platform::text::strip(desk.sh(y, "git log -1 --format=%aI " + old).out);
  ASSERT_THAT(git_date, ::testing::EndsWith("+00:00"));
  EXPECT_EQ(zoned.value("timestamp", ""), git_date.substr(0, 19) + "Z");
  EXPECT_THAT(platform::fs::read_text_lossy(y / ".vorbix/.platform/attestations" / (old + ".yaml")).value_or(""),
              HasSubstr(git_date));

  // An attested commit with no agent anywhere.
  ASSERT_EQ(desk.sh(y, "printf 'a\\n' > a.txt && git add a.txt").status, 0);
  const std::string hash = desk.sh(y, "git diff --staged | tr -d '\\r' | sha256sum").out.substr(0, 64);
  std::string attestation = filled_example_attestation(hash);
  platform::fs::write_atomic(y / kPending, attestation);
  const Outcome attested = desk.sh(y, "git commit -q -m attested");
  ASSERT_EQ(attested.status, 0) << attested.all();
  const Json agentless = desk.line(y, desk.head(y));
  ASSERT_TRUE(agentless.is_object()) << attested.all();
  EXPECT_EQ(agentless.value("agent", ""), "unknown");
}

// A shell command spread over lines joined by backslashes, from the line
// where `starts` begins: its lines with `indent` characters removed.
std::string command_at(const std::string& text, const std::string& starts, std::size_t indent) {
  std::string command;
  bool in = false;
  for (const std::string& line : platform::text::splitlines(text)) {
    if (!in && line.find(starts) != 0) continue;
    in = true;
    command += line.substr(std::min(indent, line.size())) + "\n";
    if (line.empty() || line.back() != '\\') break;
  }
  return command;
}

TEST(ProducerRoad, TheDocumentedAttestationCommandsPassTheGateAsPrinted) {
  Desk desk;
  const fs::path y = desk.repo("y");
  std::ifstream readme_file(source_dir() / "README.md");
  std::stringstream readme;
  readme << readme_file.rdbuf();
  const Outcome help = desk.sh(y, "vorbix attest --help");
  ASSERT_EQ(help.status, 0) << help.all();

  const std::string from_readme = command_at(readme.str(), "    vorbix attest --staged-diff-hash", 4);
  const std::string from_help = command_at(help.out, "  vorbix attest \\", 2);
  const std::string copied = command_at(help.out, "  vorbix attest --staged-diff-hash <hash>", 2);
  ASSERT_THAT(from_readme, HasSubstr("--provenance"));
  ASSERT_THAT(from_help, HasSubstr("--provenance"));
  ASSERT_THAT(copied, HasSubstr("--arch-changes"));
  for (const char* substitution : {"$(", "`", "<("}) EXPECT_THAT(copied, Not(HasSubstr(substitution)));

  int n = 0;
  for (const std::string& command : {from_readme, from_help}) {
    SCOPED_TRACE(command);
    const std::string name = "doc" + std::to_string(n++);
    ASSERT_EQ(desk.sh(y, "printf 'x\\n' > " + name + ".txt && git add " + name + ".txt").status, 0);
    const Outcome attest = desk.sh(y, command);
    ASSERT_EQ(attest.status, 0) << attest.all();
    const Outcome commit = desk.sh(y, "git commit -q -m " + name);
    EXPECT_EQ(commit.status, 0) << commit.all();
  }

  // The hash copied from the gate's refusal, as an agent without `$(...)`
  // does.
  ASSERT_EQ(desk.sh(y, "printf 'x\\n' > copied.txt && git add copied.txt").status, 0);
  const Outcome refused = desk.sh(y, "git commit -q -m copied");
  ASSERT_NE(refused.status, 0);
  const std::size_t at = refused.all().find("hash: ");
  ASSERT_NE(at, std::string::npos) << refused.all();
  const std::string hash = refused.all().substr(at + 6, 64);
  const Outcome attest = desk.sh(y, platform::text::replace_all(copied, "<hash>", hash));
  ASSERT_EQ(attest.status, 0) << attest.all();
  const Outcome commit = desk.sh(y, "git commit -q -m copied");
  EXPECT_EQ(commit.status, 0) << commit.all();
}

// A session commits, then amends its commit with more, attested anew as the
// gate asks: the amend's record is attested and its own, holds the session's
// running totals at the amend (the newest) and names the commit it replaced.
TEST(ProducerRoad, AnAmendAttestedAnewCarriesTheNewestTotalsAndNamesWhatItReplaced) {
  Desk desk;
  const fs::path y = desk.repo("y");
  const long long t0 = now_whole() - 60;
  claude_store::Transcript t(claude_store::new_session_id(), y.string(), iso_ms(t0 - 5));
  t.user("commit the change, then amend it");
  const std::vector<std::pair<long long, std::string>> calls{{t0, "git commit -m 'agent change'"},
                                                             {t0 + 10, "git commit --amend -m 'agent change, more'"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = "toolu_" + std::to_string(i) + t.session_id().substr(0, 8);
    t.at(iso_ms(calls[i].first)).response({claude_store::Block::tool_use(id, "Bash", {{"command", calls[i].second}})},
                                          {.input_tokens = 100, .output_tokens = 7});
    t.at(iso_ms(calls[i].first + 2)).tool_result(id, false, "done");
  }
  desk.write(y, t);
  std::vector<std::string> made;
  for (const auto& [start, command] : calls) {
    const std::string file = "f" + std::to_string(made.size()) + ".txt";
    const std::string date = "@" + std::to_string(start + 1) + " +0000";
    const Env dates{{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
    ASSERT_EQ(desk.sh(y, "printf 'x\\n' > " + file + " && git add " + file).status, 0);
    const std::string hash = desk.sh(y, "git diff --staged | sha256sum").out.substr(0, 64);
    platform::fs::write_atomic(y / kPending, filled_example_attestation(hash));
    const Outcome done = desk.sh(y, command, dates);
    ASSERT_EQ(done.status, 0) << done.all();
    made.push_back(desk.head(y));
  }
  const Json first = desk.line(y, made[0]);
  const Json amend = desk.line(y, made[1]);
  ASSERT_TRUE(first.is_object() && amend.is_object());
  EXPECT_EQ(first.value("agent_session_id", ""), t.session_id()) << first.dump();
  EXPECT_TRUE(first.contains("telemetry")) << first.dump();
  EXPECT_FALSE(amend.contains("event")) << amend.dump();
  EXPECT_EQ(amend.value("agent_session_id", ""), t.session_id()) << amend.dump();
  ASSERT_TRUE(amend.contains("telemetry")) << amend.dump();
  EXPECT_EQ(amend["telemetry"], first["telemetry"]) << "one transcript: the same running totals";
  const Json record = platform::yaml::load(
      platform::fs::read_text_lossy(paths::attestations_dir(y) / (made[1] + ".yaml")).value_or(""));
  EXPECT_EQ(record.value("rewritten_from", ""), made[0]) << record.dump();
}

}  // namespace
}  // namespace vorbix::testing
