// Gemini CLI's own hook rows on the commit road. Its shell tool runs git with
// hooks switched off, so the BeforeTool row gates a `git commit` and the
// AfterTool row records it; the rows are fired as Gemini CLI fires them
// (FakeAgent), and the commits run with Gemini CLI's git overrides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hooks/hook_fixture.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/gemini_store.hpp"
#include "support/record_road.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr long long kProject = 42;

// What Gemini CLI puts into the environment of every shell command it runs.
const std::map<std::string, std::string> kGeminiShell = {
    {"GEMINI_CLI", "1"},
    {"GIT_CONFIG_COUNT", "4"},
    {"GIT_CONFIG_KEY_0", "core.hooksPath"},
    {"GIT_CONFIG_VALUE_0", ""},
    {"GIT_CONFIG_KEY_1", "diff.external"},
    {"GIT_CONFIG_VALUE_1", ""},
    {"GIT_CONFIG_KEY_2", "core.pager"},
    {"GIT_CONFIG_VALUE_2", "cat"},
    {"GIT_CONFIG_KEY_3", "core.editor"},
    {"GIT_CONFIG_VALUE_3", ""},
};

struct GeminiRoad {
  TempHome home;
  TempDir work{"vorbix-gemini"};
  FakeService fake;
  std::filesystem::path repo = work.path() / "repo";
  std::string path = HookRepo::path_with_vorbix();

  GeminiRoad() {
    home.unsetenv("VORBIX_API_KEY");
    home.unsetenv("GEMINI_CLI");
    home.unsetenv("GEMINI_SESSION_ID");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Road");
    set_up(repo, "# Gemini notes\n");
  }

  // A repository signed in, linked and with its hooks, as a person sets it up.
  void set_up(const std::filesystem::path& dir, const std::string& gemini_md) const {
    std::filesystem::create_directories(dir);
    std::string seed = "git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
                       "printf '# Repo\\n' > README.md && ";
    if (!gemini_md.empty()) seed += "printf '" + gemini_md + "' > GEMINI.md && ";
    ASSERT_EQ(sh(seed + "git add -A && git commit -q -m init", dir).status, 0);
    ASSERT_EQ(sh("printf '%s' vbx_gemini_key_01 | vorbix setup auth -", dir).status, 0);
    ASSERT_EQ(sh("vorbix setup project 42", dir).status, 0);
    const Outcome hooks = sh("vorbix setup hooks", dir);
    ASSERT_EQ(hooks.status, 0) << hooks.all();
  }

  Outcome sh(const std::string& script, const std::filesystem::path& cwd = {},
             const std::map<std::string, std::string>& env = {}) const {
    platform::process::RunOptions options = user_shell_options(cwd.empty() ? repo : cwd, path, env);
    options.env_unset.emplace_back("VORBIX_API_KEY");
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }

  Json payload(const std::string& event, const std::string& command, const Json& input = Json::object()) const {
    Json p = gemini_store::shell_call_payload(home.path(), repo, event, command, "commit");
    for (const auto& [key, value] : input.items()) p["tool_input"][key] = value;
    return p;
  }

  // Fires `event` for the shell call `command` the way Gemini CLI runs its
  // hooks; the one JSON answer of the gate or capture row.
  Json fire(const std::string& event, const std::string& command,
            const std::map<std::string, std::string>& extra = {}, const Json& input = Json::object()) const {
    std::map<std::string, std::string> env{{"PATH", path},
                                           {"GEMINI_CLI", "1"},
                                           {"GEMINI_SESSION_ID", "gem-session-1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}};
    env.insert(extra.begin(), extra.end());
    const auto runs = FakeAgent("gemini-cli", repo, home.path()).fire(event, payload(event, command, input), env);
    EXPECT_EQ(runs.size(), 1u) << event;
    if (runs.size() != 1) return nullptr;
    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_EQ(runs[0].shape_error, "") << runs[0].out;
    const auto answer = platform::json::try_loads(runs[0].out);
    EXPECT_TRUE(answer && answer->is_object()) << "always one object: " << runs[0].out << runs[0].err;
    return answer ? *answer : Json();
  }

  // Fires `event`'s row as a session that ends with it: the row's command
  // runs under a process that exits once the row has answered.
  void fire_and_end(const std::string& event, const std::string& command) const {
    platform::process::RunOptions options;
    options.cwd = repo;
    options.timeout = 60;
    options.stdin_data = platform::json::dumps(payload(event, command));
    options.env_set = {{"PATH", path}, {"GEMINI_CLI", "1"}, {"GEMINI_SESSION_ID", "gem-session-1"},
                       {"ASAN_OPTIONS", "detect_leaks=0"}};
    const std::string row = event == "BeforeTool" ? "check" : "attest add";
    const auto r = platform::process::run({"timeout", "60", "sh", "-c", "vorbix " + row + " --from-hook --agent gemini-cli"},
                                          options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::string head() const { return platform::text::strip(sh("git rev-parse HEAD").out); }
  std::string log() const { return sh("cat .vorbix/.platform/log.jsonl").out; }
};

// The log's entry for `sha` (the last one); null when there is none.
Json log_entry(const std::string& log, const std::string& sha) {
  Json found;
  for (const auto& line : platform::text::splitlines(log)) {
    const auto entry = platform::json::try_loads(line);
    if (entry && entry->is_object() && entry->value("commit", "") == sha) found = *entry;
  }
  return found;
}

std::string words_of(const std::string& text) {
  std::string words;
  for (const auto& word : platform::text::split_whitespace(text)) words += word + " ";
  return words;
}

TEST(GeminiHooks, TheGateDeniesWithTheHashTheCaptureRecordsTheSessionAndTheDoctorSeesTheRows) {
  GeminiRoad road;
  const std::string settings = road.sh("cat .gemini/settings.json").out;
  EXPECT_THAT(settings, HasSubstr("vorbix check --from-hook --agent gemini-cli"));
  EXPECT_THAT(settings, HasSubstr("vorbix attest add --from-hook --agent gemini-cli"));

  // Not a commit, and the answer lets it run.
  EXPECT_EQ(road.fire("BeforeTool", "git status && echo commit"), Json::object());

  ASSERT_EQ(road.sh("printf 'one\\r\\ntwo\\n' > a.txt && git add a.txt").status, 0);
  // Staging in the same call would commit more than any hash the gate can
  // give: denied with the way out, and no hash to copy.
  const Json staging = road.fire("BeforeTool", "git add -A && git commit -m 'feat: a'");
  ASSERT_EQ(staging.value("decision", ""), "deny") << staging.dump();
  EXPECT_THAT(staging.value("reason", ""), HasSubstr("then run git commit alone"));
  EXPECT_THAT(staging.value("reason", ""), Not(HasSubstr("hash:")));
  const Json denied = road.fire("BeforeTool", "git commit -m 'feat: a'");
  ASSERT_EQ(denied.value("decision", ""), "deny") << denied.dump();
  const std::string reason = denied.value("reason", "");
  const auto hash = platform::regex::Regex("hash: ([0-9a-f]{64})").search(reason);
  ASSERT_TRUE(hash) << reason;
  const std::string copied = hash->str(1);

  // The agent attests by copying the hash; the next try passes.
  const Outcome attest = road.sh("vorbix attest --staged-diff-hash " + copied +
                                     " --model gemini-2.5-pro --task-type feature --summary 'Adds a.' --no-verify",
                                 {}, kGeminiShell);
  ASSERT_EQ(attest.status, 0) << attest.all();
  EXPECT_EQ(road.fire("BeforeTool", "git commit -m 'feat: a'", {{"VORBIX_NO_VERIFY", "1"}}), Json::object());
  ASSERT_EQ(road.sh("git commit -q -m 'feat: a'", {}, kGeminiShell).status, 0);
  EXPECT_EQ(road.fire("AfterTool", "git commit -m 'feat: a'"), Json::object());
  const Json record = archived_record(road.repo, road.head());
  ASSERT_FALSE(record.is_null()) << road.log();
  EXPECT_EQ(record.value("agent", ""), "gemini-cli");
  EXPECT_EQ(record.value("agent_session_id", ""), "gem-session-1");
  EXPECT_EQ(record.value("staged_diff_hash", ""), copied);
  // One record per commit: the same call fired again records nothing more.
  road.fire("AfterTool", "git commit -m 'feat: a'");
  const std::string log = road.log();
  EXPECT_EQ(log.find(road.head()), log.rfind(road.head())) << log;

  // A waiver in the command passes the gate and is recorded as skipped.
  ASSERT_EQ(road.sh("printf 'b\\n' > b.txt && git add b.txt").status, 0);
  EXPECT_EQ(road.fire("BeforeTool", "SKIP_ATTESTATION=1 git commit -m 'chore: b'"), Json::object());
  ASSERT_EQ(road.sh("git commit -q -m 'chore: b'", {}, kGeminiShell).status, 0);
  road.fire("AfterTool", "SKIP_ATTESTATION=1 git commit -m 'chore: b'");
  const Json skipped = log_entry(road.log(), road.head());
  EXPECT_EQ(skipped.value("event", ""), "attestation_skipped") << road.log();
  EXPECT_EQ(skipped.value("agent_session_id", ""), "gem-session-1") << road.log();

  // A commit the gate refused that ran all the same is recorded for the
  // session, with a nudge.
  ASSERT_EQ(road.sh("printf 'c\\n' > c.txt && git add c.txt").status, 0);
  EXPECT_EQ(road.fire("BeforeTool", "git commit -m 'feat: c'").value("decision", ""), "deny");
  ASSERT_EQ(road.sh("git commit -q -m 'feat: c'", {}, kGeminiShell).status, 0);
  const Json nudged = road.fire("AfterTool", "git commit -m 'feat: c'");
  EXPECT_THAT(nudged.dump(), HasSubstr("without an attestation"));
  EXPECT_EQ(log_entry(road.log(), road.head()).value("agent", ""), "gemini-cli") << road.log();

  // The doctor passes while the rows are there, and names the one missing.
  EXPECT_THAT(words_of(road.sh("vorbix setup doctor").out), HasSubstr("verified for gemini-cli"));
  Json document = platform::json::loads(settings);
  document["hooks"].erase("BeforeTool");
  std::ofstream(road.repo / ".gemini" / "settings.json") << document.dump(2);
  EXPECT_THAT(words_of(road.sh("vorbix setup doctor").out), HasSubstr("gemini-cli: missing BeforeTool"));
}

// The attest command a refusal printed, its two placeholders filled in.
std::string filled_in(const std::string& refusal) {
  const auto line = platform::regex::Regex("vorbix attest --staged-diff-hash [^\\n]*").search(refusal);
  if (!line) return "missing";
  std::string command = line->str(0);
  command = platform::text::replace_all(command, "'<model>'", "gemini-2.5-pro");
  return platform::text::replace_all(command, "'<what changed and why>'", "'Adds it.'");
}

std::string printed_hash(const std::string& refusal) {
  const auto hash = platform::regex::Regex("hash: ([0-9a-f]{64})").search(refusal);
  return hash ? hash->str(1) : "missing";
}

// Every refusal, the gate's and git's own, missing or stale, prints the
// full hash and a command that passes once its placeholders are filled in.
TEST(GeminiHooks, EveryRefusalFilledInAsPrintedPasses) {
  GeminiRoad road;
  ASSERT_EQ(road.sh("printf 'r\\n' > r.txt && git add r.txt").status, 0);
  const std::string required = road.fire("BeforeTool", "git commit -m r").value("reason", "");
  ASSERT_EQ(road.sh(filled_in(required), {}, kGeminiShell).status, 0) << required;
  EXPECT_EQ(road.fire("BeforeTool", "git commit -m r"), Json::object());

  ASSERT_EQ(road.sh("printf 's\\n' > s.txt && git add s.txt").status, 0);
  const std::string stale = road.fire("BeforeTool", "git commit -m r").value("reason", "");
  EXPECT_THAT(stale, HasSubstr("attestation stale"));
  EXPECT_EQ(printed_hash(stale), platform::text::strip(road.sh("git diff --staged | tr -d '\\r' | sha256sum | cut -c1-64").out));
  ASSERT_EQ(road.sh(filled_in(stale), {}, kGeminiShell).status, 0) << stale;
  EXPECT_EQ(road.fire("BeforeTool", "git commit -m r"), Json::object());

  // git's own pre-commit, in a person's shell.
  ASSERT_EQ(road.sh("printf 't\\n' > t.txt && git add t.txt").status, 0);
  const Outcome git_stale = road.sh("git commit -q -m t");
  ASSERT_EQ(git_stale.status, 1) << git_stale.all();
  EXPECT_THAT(git_stale.all(), HasSubstr("Attestation stale"));
  EXPECT_EQ(printed_hash(git_stale.all()),
            platform::text::strip(road.sh("git diff --staged | tr -d '\\r' | sha256sum | cut -c1-64").out));
  ASSERT_EQ(road.sh(filled_in(git_stale.all())).status, 0) << git_stale.all();
  ASSERT_EQ(road.sh("git commit -q -m t").status, 0);
  ASSERT_EQ(road.sh("printf 'u\\n' > u.txt && git add u.txt").status, 0);
  const Outcome git_required = road.sh("git commit -q -m u");
  ASSERT_EQ(git_required.status, 1) << git_required.all();
  EXPECT_THAT(git_required.all(), HasSubstr("attestation required"));
  ASSERT_EQ(road.sh(filled_in(git_required.all())).status, 0) << git_required.all();
  const Outcome passed = road.sh("git commit -q -m u");
  EXPECT_EQ(passed.status, 0) << passed.all();
}

// A commit that stages its own paths is refused with the hash of what it
// will commit, as git's own gate refuses it; the printed line, run as it
// is, passes the row and git's gate for that same command, and the commit
// holds what the command names while another staged file stays staged.
TEST(GeminiHooks, ACommitStagingItsOwnPathsIsAttestedAsPrintedAndCommitsNothingMore) {
  struct Case {
    const char* name;
    const char* command;
    const char* committed;
    const char* left_staged;
    bool git_hooks;  // run by a person's shell, where git's own gate runs too
  };
  for (const Case& c :
       {Case{"-a", "git commit -q -a -m edit", "gone.txt\nother.txt\ntracked.txt", "", true},
        Case{"a path", "cd sub && git commit -q -m edit ../tracked.txt", "tracked.txt", "other.txt", true},
        Case{"--only", "git commit -q --only -m edit -- tracked.txt ':(glob)gone.*'", "gone.txt\ntracked.txt",
             "other.txt", false},
        Case{"magic", "git -C sub commit -q -m edit -- ':!../other.txt' ':!/gone.txt'", "tracked.txt", "other.txt",
             true}}) {
    SCOPED_TRACE(c.name);
    GeminiRoad road;
    ASSERT_EQ(road.sh("mkdir sub && printf 't\\n' > tracked.txt && printf 'g\\n' > gone.txt && git add -A && "
                      "SKIP_ATTESTATION=1 git commit -q -m tracked && printf 'more\\n' >> tracked.txt && rm gone.txt && "
                      "printf 'other\\n' > other.txt && git add other.txt")
                  .status,
              0);
    const std::string before = road.head();
    const Json refused = road.fire("BeforeTool", c.command);
    ASSERT_EQ(refused.value("decision", ""), "deny") << refused.dump();
    const std::string reason = refused.value("reason", "");
    EXPECT_THAT(reason, HasSubstr("attestation required"));
    EXPECT_EQ(road.sh("git diff --cached --name-only").out, "other.txt\n") << "the index is as it was";
    const Outcome attest = road.sh(filled_in(reason), {}, kGeminiShell);
    ASSERT_EQ(attest.status, 0) << reason << attest.all();
    EXPECT_EQ(road.fire("BeforeTool", c.command), Json::object()) << reason;
    const Outcome committed = road.sh(c.command, {}, c.git_hooks ? std::map<std::string, std::string>{} : kGeminiShell);
    ASSERT_EQ(committed.status, 0) << committed.all();
    EXPECT_EQ(road.fire("AfterTool", c.command), Json::object());
    ASSERT_NE(road.head(), before);
    EXPECT_EQ(platform::text::strip(road.sh("git show --name-only --format= HEAD").out), c.committed);
    EXPECT_EQ(platform::text::strip(road.sh("git diff --cached --name-only").out), c.left_staged);
    const Json line = log_entry(road.log(), road.head());
    EXPECT_FALSE(line.contains("event")) << "attested: " << road.log();
    EXPECT_EQ(archived_record(road.repo, road.head()).value("staged_diff_hash", ""), printed_hash(reason));
  }
}

// What git refuses, or what cannot be known before the command runs, is
// denied with its reason, and nothing is staged meanwhile.
TEST(GeminiHooks, ACommitWhoseOwnIndexCannotBeBuiltIsDeniedWithItsReason) {
  GeminiRoad road;
  ASSERT_EQ(road.sh("printf 'more\\n' >> README.md && printf 'o\\n' > other.txt && git add other.txt").status, 0);
  struct Case {
    const char* command;
    const char* reason;
  };
  for (const Case& c : {Case{"git commit -m x missing.txt", "did not match any file(s) known to git"},
                        Case{"git commit -a -m x README.md", "git refuses git commit -a with paths"},
                        Case{"git commit -m x $FILE", "then run git commit alone"},
                        Case{"git -c core.autocrlf=true commit -a -m x", "then run git commit alone"}}) {
    SCOPED_TRACE(c.command);
    const Json denied = road.fire("BeforeTool", c.command);
    EXPECT_EQ(denied.value("decision", ""), "deny") << denied.dump();
    EXPECT_THAT(denied.value("reason", ""), HasSubstr(c.reason));
  }
  // A filter program would stage the file: nothing here runs one, so the
  // hash cannot be known.
  ASSERT_EQ(road.sh("git config filter.mark.clean 'touch ran; cat' && printf 'README.md filter=mark\\n' > "
                    ".gitattributes")
                .status,
            0);
  const Json filtered = road.fire("BeforeTool", "git commit -a -m x");
  EXPECT_THAT(filtered.value("reason", ""), HasSubstr("a filter program the configuration names stages README.md"));
  // One that stages none of the commit's paths changes nothing.
  std::ofstream(road.repo / ".gitattributes") << "*.bin filter=mark\n";
  EXPECT_THAT(road.fire("BeforeTool", "git commit -a -m x").value("reason", ""), HasSubstr("attestation required"));
  EXPECT_FALSE(std::filesystem::exists(road.repo / "ran"));
  EXPECT_EQ(road.sh("git diff --cached --name-only").out, "other.txt\n");
  // A branch with no commit yet has no HEAD to note the hash on.
  ASSERT_EQ(road.sh("git checkout -q --orphan fresh").status, 0);
  EXPECT_THAT(road.fire("BeforeTool", "git commit -a -m x").value("reason", ""),
              HasSubstr("the branch has no commit yet"));
}

// A waiver names the change the commit takes, its own index's for -a, so
// that the commit it waives is recorded as skipped.
TEST(GeminiHooks, AWaivedCommitOfItsOwnPathsIsRecordedAsSkipped) {
  GeminiRoad road;
  ASSERT_EQ(road.sh("printf 'more\\n' >> README.md && printf 'o\\n' > other.txt && git add other.txt").status, 0);
  const std::string command = "SKIP_ATTESTATION=1 git commit -q -a -m waived";
  EXPECT_EQ(road.fire("BeforeTool", command), Json::object());
  ASSERT_EQ(road.sh(command, {}, kGeminiShell).status, 0);
  road.fire("AfterTool", command);
  EXPECT_EQ(log_entry(road.log(), road.head()).value("event", ""), "attestation_skipped") << road.log();
}

// An empty commit of its own is no reword: the row refuses it as nothing
// staged, while an amend that rewords a recorded HEAD passes.
TEST(GeminiHooks, AnEmptyCommitIsRefusedAndARewordPasses) {
  GeminiRoad road;
  ASSERT_EQ(road.sh("SKIP_ATTESTATION=1 git commit -q --allow-empty -m recorded").status, 0);
  const Json empty = road.fire("BeforeTool", "git commit --allow-empty -m 'empty'");
  EXPECT_THAT(empty.value("reason", ""), HasSubstr("Nothing is staged"));
  EXPECT_EQ(road.fire("BeforeTool", "git commit --amend -m 'reworded'"), Json::object());
  EXPECT_EQ(road.fire("BeforeTool", "git commit --amend --only -m 'reworded'"), Json::object());
}

// The hash of nothing staged is refused on every road.
TEST(GeminiHooks, NothingStagedIsNeverAttested) {
  GeminiRoad road;
  const std::string empty(records::EMPTY_DIFF_HASH);
  const Json denied = road.fire("BeforeTool", "git add -A && git commit -m x");
  EXPECT_THAT(denied.value("reason", ""), HasSubstr("stages changes"));
  const std::string nothing = road.fire("BeforeTool", "git commit -m x").value("reason", "");
  EXPECT_THAT(nothing, HasSubstr("Nothing is staged: stage your change, then attest."));
  EXPECT_THAT(nothing, Not(HasSubstr(empty)));
  const std::string flags = " --model m --task-type feature --summary s --provenance '{\"type\": \"ad-hoc\"}'"
                            " --rules '{\"checked\": true, \"applicable\": []}'"
                            " --arch-changes '{\"architecture\": {\"elements\": []}}'";
  for (const auto& env : {kGeminiShell, std::map<std::string, std::string>{}}) {
    const Outcome attest = road.sh("vorbix attest --staged-diff-hash " + empty + flags, {}, env);
    EXPECT_EQ(attest.status, 1) << attest.all();
    EXPECT_THAT(attest.all(), HasSubstr("Nothing is staged: stage your change, then attest."));
    const Outcome unchecked = road.sh("vorbix attest --no-verify --staged-diff-hash " + empty + flags, {}, env);
    EXPECT_EQ(unchecked.status, 1) << unchecked.all();
  }
  EXPECT_FALSE(std::filesystem::exists(road.repo / ".vorbix" / ".commit-attestation.yaml"));
  // Written by hand, it passes neither gate.
  std::ofstream(road.repo / ".vorbix" / ".commit-attestation.yaml") << "staged_diff_hash: " << empty << "\n";
  EXPECT_THAT(road.fire("BeforeTool", "git commit -m x").value("reason", ""), HasSubstr("Nothing is staged"));
  const Outcome check = road.sh("vorbix check --no-verify");
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.all(), HasSubstr("Nothing is staged"));
}

// The gate and the capture take the repository from the command: a
// linked worktree by `cd`, `git -C` and the tool's dir_path.
TEST(GeminiHooks, TheCommandsOwnRepositoryIsGatedAndRecorded) {
  GeminiRoad road;
  const std::filesystem::path wt = road.work.path() / "wt";
  ASSERT_EQ(road.sh("git worktree add -q ../wt -b task && printf 'w\\n' > ../wt/w.py && git -C ../wt add w.py").status, 0);
  const std::string wt_hash = platform::text::strip(road.sh("git diff --staged | tr -d '\\r' | sha256sum | cut -c1-64", wt).out);
  for (const auto& [command, input] : std::vector<std::pair<std::string, Json>>{
           {"cd ../wt && git commit -m w", Json::object()},
           {"git -C ../wt commit -m w", Json::object()},
           {"git commit -m w", Json{{"dir_path", "../wt"}}},
           {"git commit -m w", Json{{"dir_path", wt.string()}}}}) {
    const Json denied = road.fire("BeforeTool", command, {}, input);
    EXPECT_EQ(printed_hash(denied.value("reason", "")), wt_hash) << command << input.dump();
  }
  const std::string reason = road.fire("BeforeTool", "cd ../wt && git commit -m w").value("reason", "");
  ASSERT_EQ(road.sh(filled_in(reason), wt, kGeminiShell).status, 0);
  EXPECT_EQ(road.fire("BeforeTool", "cd ../wt && git commit -m w"), Json::object());
  ASSERT_EQ(road.sh("git commit -q -m w", wt, kGeminiShell).status, 0);
  road.fire("AfterTool", "cd ../wt && git commit -m w");
  const std::string sha = platform::text::strip(road.sh("git rev-parse HEAD", wt).out);
  const Json record = archived_record(road.repo, sha);
  ASSERT_FALSE(record.is_null()) << road.log();
  EXPECT_EQ(record.value("agent", ""), "gemini-cli");
  EXPECT_EQ(record.value("agent_session_id", ""), "gem-session-1");
  EXPECT_EQ(record.value("staged_diff_hash", ""), wt_hash);
  EXPECT_FALSE(std::filesystem::exists(road.repo / ".vorbix" / ".commit-attestation.yaml"));
  EXPECT_FALSE(std::filesystem::exists(wt / ".vorbix" / ".commit-attestation.yaml"));
  EXPECT_FALSE(road.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations").empty());
}

// The capture records only a commit the call made: HEAD moved between the
// call's before- and after-rows, the line runs `git commit`, and the commit
// is unrecorded; an attestation of other changes never makes it attested.
TEST(GeminiHooks, TheCaptureRecordsOnlyTheCommitTheCallMade) {
  GeminiRoad road;
  ASSERT_EQ(road.sh("printf 'p\\n' > p.txt && git add p.txt && git -c core.hooksPath=/dev/null commit -q -m person").status, 0);
  const std::string persons = road.head();
  for (const char* line : {"git log -1 # the last commit", "git log --grep commit", "git commit -m x"}) {
    road.fire("BeforeTool", line);
    EXPECT_EQ(road.fire("AfterTool", line), Json::object()) << line;
  }
  EXPECT_EQ(road.fire("AfterTool", "git commit -m unseen"), Json::object()) << "no before-row saw this call";
  EXPECT_TRUE(log_entry(road.log(), persons).is_null()) << road.log();

  // More staged than attested, by a road the gate cannot read (an alias).
  ASSERT_EQ(road.sh("git config alias.ci commit && printf 'a\\n' > a.txt && git add a.txt").status, 0);
  const std::string reason = road.fire("BeforeTool", "git commit -m a").value("reason", "");
  ASSERT_EQ(road.sh(filled_in(reason), {}, kGeminiShell).status, 0) << reason;
  EXPECT_EQ(road.fire("BeforeTool", "git ci -m a && git log -1"), Json::object());
  EXPECT_EQ(road.fire("BeforeTool", "git commit -m a"), Json::object());
  ASSERT_EQ(road.sh("printf 'b\\n' > b.txt && git add b.txt && git commit -q -m a", {}, kGeminiShell).status, 0);
  const Json nudged = road.fire("AfterTool", "git commit -m a");
  EXPECT_THAT(nudged.dump(), HasSubstr("is not the hash of the change this commit holds"));
  const Json entry = log_entry(road.log(), road.head());
  EXPECT_EQ(entry.value("event", ""), "commit_unattested") << road.log();
  EXPECT_TRUE(archived_record(road.repo, road.head()).value("staged_diff_hash", "").empty());
  EXPECT_TRUE(std::filesystem::exists(road.repo / ".vorbix" / ".commit-attestation.yaml"));
}

TEST(GeminiHooks, APersonsShellWithGeminisUserVariablesNamesNoAgentAndTheOwnSettingsDetectNothing) {
  GeminiRoad road;
  const auto outfile = road.home.path() / ".gemini" / "telemetry.log";
  std::filesystem::create_directories(outfile.parent_path());
  std::ofstream(outfile) << gemini_store::outfile_text(gemini_store::otel_record("ended-session"));
  const std::map<std::string, std::string> person{{"GEMINI_TELEMETRY_OUTFILE", outfile.string()},
                                                  {"GEMINI_API_KEY", "user-key"}};
  ASSERT_EQ(road.sh("printf 'p\\n' > p.txt && git add p.txt").status, 0);
  const std::string hash = platform::text::strip(road.sh("git diff --staged | tr -d '\\r' | sha256sum | cut -c1-64").out);
  ASSERT_EQ(road.sh("vorbix attest --staged-diff-hash " + hash + " --model m --summary s --no-verify", {}, person).status,
            0);
  auto commit_env = person;
  commit_env["VORBIX_NO_VERIFY"] = "1";
  const Outcome commit = road.sh("git commit -q -m 'feat: p'", {}, commit_env);
  ASSERT_EQ(commit.status, 0) << commit.all();
  const Json record = archived_record(road.repo, road.head());
  ASSERT_FALSE(record.is_null()) << commit.all();
  EXPECT_NE(record.value("agent", ""), "gemini-cli") << record.dump();
  EXPECT_FALSE(record.contains("agent_session_id")) << record.dump();
  const Outcome start = road.sh("vorbix sync --session-start", {}, person);
  EXPECT_THAT(start.all(), Not(HasSubstr("agent: gemini-cli")));

  // vorbix wrote ~/.gemini/settings.json itself: a second repository under
  // the home directory of a person who uses Claude Code gets no Gemini CLI
  // wiring from it.
  ASSERT_TRUE(std::filesystem::exists(road.home.path() / ".gemini" / "settings.json"));
  std::ofstream(road.home.path() / ".claude.json") << "{}";
  const auto second = road.home.path() / "work" / "second";
  road.set_up(second, "");
  EXPECT_FALSE(std::filesystem::exists(second / ".gemini" / "settings.json"));
  const std::string config = road.sh("cat .vorbix/.platform/config.yaml", second).out;
  EXPECT_THAT(config, HasSubstr("claude-code"));
  EXPECT_THAT(config, Not(HasSubstr("gemini")));
}

// Every road a call commits by: what the gate can read and gate is denied
// unattested, and whatever commits, however the line hides it, is recorded
// by the call's own after-row as the session's, unattested.
TEST(GeminiHooks, EveryRoadACallCommitsByIsDeniedOrRecordedAtOnce) {
  GeminiRoad road;
  ASSERT_EQ(road.sh("git checkout -q -b side && printf 's\\n' > s.txt && git add s.txt && "
                    "git -c core.hooksPath=/dev/null commit -q -m side && git format-patch -q -1 -o ../patches && "
                    "git checkout -q main && printf 'commit:\\n\\tgit commit -q -m make\\n' > Makefile && "
                    "git add Makefile && git -c core.hooksPath=/dev/null commit -q -m make && "
                    "git config alias.ci commit && printf 'git commit -q -m script\\n' > ../commit.sh")
                .status,
            0);
  const std::string side = platform::text::strip(road.sh("git rev-parse side").out);
  // A repository's alias, or one set on the line, is the command it names.
  ASSERT_EQ(road.sh("printf 'q\n' > q.txt && git add q.txt").status, 0);
  for (const char* line : {"git merge --no-ff side -m m", "git am ../patches/*.patch", "git ci -m q",
                           "git -c alias.cm=commit cm -m q"}) {
    const Json denied = road.fire("BeforeTool", line);
    EXPECT_EQ(denied.value("decision", ""), "deny") << line;
    EXPECT_THAT(denied.value("reason", ""), HasSubstr("attestation required")) << line;
  }
  ASSERT_EQ(road.sh("git rm -q --cached q.txt && rm q.txt").status, 0);
  for (const char* line : {"git commit --help", "git commit -h", "git commit --dry-run", "git merge --ff-only side"})
    EXPECT_EQ(road.fire("BeforeTool", line), Json::object()) << line;

  struct Case {
    const char* name;
    std::string line;  // the call, as the agent runs it
    bool stage;        // a new file is staged before the call
  };
  const std::vector<Case> cases{
      {"cherry-pick", "git cherry-pick " + side, false},
      {"revert", "git revert --no-edit HEAD", false},
      // Waived on the line: the gate denies them unattested, and a denied
      // call never runs.
      {"merge", "SKIP_ATTESTATION=1 git merge --no-ff side -m merged", false},
      {"am", "git checkout -q -b applied main~1 && SKIP_ATTESTATION=1 git am -q ../patches/*.patch", false},
      {"make", "make -s commit", true},
      {"alias", "git ci -q -m alias", true},
      {"xargs", "echo -m xargs | xargs git commit -q", true},
      {"script", "sh ../commit.sh", true},
      {"heredoc", "sh <<'END'\ngit commit -q -m heredoc\nEND", true},
      {"variable", "G=git; $G commit -q -m variable", true},
      {"python", "python3 -c \"import subprocess; subprocess.run(['git', 'commit', '-q', '-m', 'py'])\"", true},
      {"commit-tree", "git update-ref refs/heads/main $(git commit-tree -p HEAD -m tree $(git write-tree))", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stage) {
      ASSERT_EQ(road.sh("printf 'x\\n' > f" + std::to_string(++n) + ".txt && git add -A").status, 0);
    }
    road.fire("BeforeTool", c.line);
    const std::string before = road.head();
    ASSERT_EQ(road.sh(c.line, {}, kGeminiShell).status, 0);
    const std::string made = road.head();
    ASSERT_NE(made, before);
    road.fire("AfterTool", c.line);
    const Json entry = log_entry(road.log(), made);
    EXPECT_EQ(entry.value("agent_session_id", ""), "gem-session-1") << road.log();
    EXPECT_EQ(entry.value("agent", ""), "gemini-cli");
    EXPECT_EQ(entry.value("event", ""), "commit_unattested");
    if (std::string(c.name) == "am") road.sh("git checkout -q main");
  }
}

// A person commits, hooks on, while the agent's committing call still runs:
// the person's post-commit takes neither the agent's commit nor its
// attestation, and the call's after-row records its commit attested, with
// its session.
TEST(GeminiHooks, APersonsCommitDuringTheAgentsCallLeavesTheAgentsCommitToTheCall) {
  GeminiRoad road;
  ASSERT_EQ(road.sh("printf 'a\\n' > a.txt && git add a.txt").status, 0);
  const std::string call = "git commit -m 'feat: a' && sleep 12";
  const std::string reason = road.fire("BeforeTool", call).value("reason", "");
  ASSERT_EQ(road.sh(filled_in(reason), {}, kGeminiShell).status, 0) << reason;
  ASSERT_EQ(road.fire("BeforeTool", call), Json::object());
  ASSERT_EQ(road.sh("git commit -q -m 'feat: a'", {}, kGeminiShell).status, 0);
  const std::string agents = road.head();
  const Outcome person = road.sh("printf 'p\\n' > p.txt && git add p.txt && git commit -q --no-verify -m person");
  ASSERT_EQ(person.status, 0) << person.all();
  const std::string persons = road.head();
  EXPECT_TRUE(log_entry(road.log(), agents).is_null()) << "the call's commit waits for the call\n" << road.log();

  EXPECT_EQ(road.fire("AfterTool", call), Json::object());
  const Json entry = log_entry(road.log(), agents);
  EXPECT_FALSE(entry.contains("event")) << road.log();
  EXPECT_EQ(entry.value("agent_session_id", ""), "gem-session-1") << road.log();
  EXPECT_EQ(archived_record(road.repo, agents).value("staged_diff_hash", ""), printed_hash(reason));
  const Json theirs = log_entry(road.log(), persons);
  EXPECT_EQ(theirs.value("agent", ""), "unknown") << road.log();
  EXPECT_FALSE(theirs.contains("agent_session_id"));
  EXPECT_FALSE(std::filesystem::exists(road.repo / ".vorbix" / ".commit-attestation.yaml"));
}

// A shell call that commits nothing costs Gemini CLI no git process: both
// rows read HEAD, the branch tips and the aliases from git's own files.
TEST(GeminiHooks, ACallThatCommitsNothingStartsNoGit) {
  GeminiRoad road;
  ASSERT_EQ(road.sh("git config alias.ci commit && git branch topic/a && git pack-refs --all && git branch b").status, 0);
  const std::filesystem::path shim = road.work.path() / "shim";
  const std::filesystem::path calls = road.work.path() / "git-calls.log";
  std::filesystem::create_directories(shim);
  const std::string git = platform::text::strip(road.sh("command -v git").out);
  std::ofstream(shim / "git") << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\nexec " << git << " \"$@\"\n";
  std::filesystem::permissions(shim / "git", std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> shimmed{{"PATH", shim.string() + ":" + road.path}};
  for (const char* line : {"ls -la", "git status && echo commit", "make -C sub test", "cd .. && ls"}) {
    EXPECT_EQ(road.fire("BeforeTool", line, shimmed), Json::object()) << line;
    EXPECT_FALSE(std::filesystem::is_empty(road.repo / ".vorbix" / ".calls")) << "the call is noted: " << line;
    EXPECT_EQ(road.fire("AfterTool", line, shimmed), Json::object()) << line;
    EXPECT_TRUE(std::filesystem::is_empty(road.repo / ".vorbix" / ".calls")) << "and its note taken: " << line;
  }
  EXPECT_FALSE(std::filesystem::exists(calls)) << road.sh("cat " + calls.string()).out;
  // The alias read from the files is still the command it names.
  ASSERT_EQ(road.sh("printf 'q\\n' > q.txt && git add q.txt").status, 0);
  EXPECT_THAT(road.fire("BeforeTool", "git ci -m q", shimmed).value("reason", ""), HasSubstr("attestation required"));
}

// A call that commits in another set-up repository, by a road its line
// does not show, is recorded there as the session's; so is a commit whose
// git dir the line names.
TEST(GeminiHooks, CommitsInTheRepositoriesALineNamesAreTheCalls) {
  GeminiRoad road;
  const std::filesystem::path b = road.work.path() / "B";
  road.set_up(b, "");
  ASSERT_EQ(road.sh("printf 'commit:\\n\\tgit commit -q -m make\\n' > Makefile && "
                    "printf 'git commit -q -m script\\n' > c.sh && printf '.vorbix/\\n' > .gitignore && "
                    "git add -A && git -c core.hooksPath=/dev/null commit -q -m tools", b).status, 0);
  struct Case {
    const char* name;
    std::string line;
    std::filesystem::path commits_in;
    bool attest;  // attested as the gate asks before it runs
  };
  const std::vector<Case> cases{
      {"make -C", "make -C ../B commit", b, false},
      {"cd and a script", "cd ../B && sh c.sh", b, false},
      {"GIT_DIR of the start", "GIT_DIR=\"$PWD/.git\" git commit -q -m gitdir", road.repo, true},
      {"GIT_DIR from outside", "cd .. && GIT_DIR=\"$PWD/B/.git\" GIT_WORK_TREE=\"$PWD/B\" git commit -q -m outside", b,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "f" + std::to_string(++n) + ".txt";
    const Outcome staged = road.sh("printf 'x\\n' > " + file + " && git add " + file, c.commits_in);
    ASSERT_EQ(staged.status, 0) << staged.all();
    const Json before = road.fire("BeforeTool", c.line);
    if (c.attest) {
      const std::string reason = before.value("reason", "");
      ASSERT_EQ(road.sh(filled_in(reason), c.commits_in, kGeminiShell).status, 0) << reason;
      EXPECT_EQ(road.fire("BeforeTool", c.line), Json::object());
    } else {
      EXPECT_EQ(before, Json::object()) << "the line shows no commit";
    }
    const std::string was = platform::text::strip(road.sh("git rev-parse HEAD", c.commits_in).out);
    ASSERT_EQ(road.sh(c.line, {}, kGeminiShell).status, 0);
    const std::string made = platform::text::strip(road.sh("git rev-parse HEAD", c.commits_in).out);
    ASSERT_NE(made, was);
    road.fire("AfterTool", c.line);
    const Json entry = log_entry(road.sh("cat .vorbix/.platform/log.jsonl", c.commits_in).out, made);
    EXPECT_EQ(entry.value("agent_session_id", ""), "gem-session-1") << entry.dump();
    EXPECT_EQ(entry.value("agent", ""), "gemini-cli");
    EXPECT_EQ(entry.contains("event"), !c.attest) << entry.dump();
    EXPECT_TRUE(std::filesystem::is_empty(c.commits_in / ".vorbix" / ".calls"));
  }
}

// A call whose after-row never comes holds its repository's new commits back
// from every other capture only while it may still run: its session's
// process ended, or ten minutes on, a person's commit is recorded as theirs.
TEST(GeminiHooks, ACallsNoteEndsWithItsCall) {
  GeminiRoad road;
  struct Case {
    const char* name;
    std::function<void()> leave_note;
    bool holds;
  };
  const auto note_file = [&] {
    return std::filesystem::directory_iterator(road.repo / ".vorbix" / ".calls")->path();
  };
  const std::vector<Case> cases{
      {"the session still runs the call", [&] { road.fire("BeforeTool", "sleep 600"); }, true},
      {"the session ended", [&] { road.fire_and_end("BeforeTool", "sleep 600"); }, false},
      {"eleven minutes on",
       [&] {
         road.fire("BeforeTool", "sleep 600");
         std::filesystem::last_write_time(note_file(),
                                          std::filesystem::file_time_type::clock::now() - std::chrono::minutes(11));
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(road.repo / ".vorbix" / ".calls");
    c.leave_note();
    // A person commits where no hook runs (a hook manager took post-commit);
    // the walk files it.
    ASSERT_EQ(road.sh("printf 'p\\n' > p" + std::to_string(++n) + ".txt && git add -A && "
                      "git -c core.hooksPath=/dev/null commit -q -m person").status, 0);
    const std::string persons = road.head();
    ASSERT_EQ(road.sh("vorbix sync --catch-up").status, 0);
    const Json entry = log_entry(road.log(), persons);
    EXPECT_EQ(entry.is_null(), c.holds) << road.log();
    if (!c.holds) { EXPECT_NE(entry.value("agent", ""), "gemini-cli") << entry.dump(); }
  }
}

// A note a crash left empty names no HEAD: its call's after-row takes
// nothing for the session, least of all the history before it.
TEST(GeminiHooks, ANoteLeftEmptyClaimsNoCommit) {
  GeminiRoad road;
  const std::string init = road.head();
  EXPECT_EQ(road.fire("BeforeTool", "ls"), Json::object());
  const auto note = std::filesystem::directory_iterator(road.repo / ".vorbix" / ".calls")->path();
  std::ofstream(note, std::ios::trunc).close();
  ASSERT_EQ(std::filesystem::file_size(note), 0u);
  EXPECT_EQ(road.fire("AfterTool", "ls"), Json::object());
  EXPECT_TRUE(log_entry(road.log(), init).is_null()) << road.log();
  EXPECT_FALSE(std::filesystem::exists(note)) << "the note is taken all the same";
}

// One call that made two commits: the nudge names both, and the command it
// prints for each, filled in, attests that commit.
TEST(GeminiHooks, TheNudgeNamesEveryUnattestedCommitAndAttestsEachAsPrinted) {
  GeminiRoad road;
  ASSERT_EQ(road.sh("printf 'printf 1 > one.txt && git add one.txt && git commit -q -m one && "
                    "printf 2 > two.txt && git add two.txt && git commit -q -m two\\n' > ../two.sh").status, 0);
  // A pending attestation for the next commit stays as it is.
  ASSERT_EQ(road.sh("printf 'n\\n' > next.txt").status, 0);
  const std::string line = "sh ../two.sh";
  EXPECT_EQ(road.fire("BeforeTool", line), Json::object());
  const std::string before = road.head();
  ASSERT_EQ(road.sh(line, {}, kGeminiShell).status, 0);
  const std::string second = road.head();
  const std::string first = platform::text::strip(road.sh("git rev-parse HEAD~1").out);
  ASSERT_EQ(platform::text::strip(road.sh("git rev-parse HEAD~2").out), before);
  ASSERT_EQ(road.sh("git add next.txt").status, 0);
  const std::string next_reason = road.fire("BeforeTool", "git commit -m next").value("reason", "");
  ASSERT_EQ(road.sh(filled_in(next_reason), {}, kGeminiShell).status, 0) << next_reason;
  const std::string pending = road.sh("cat .vorbix/.commit-attestation.yaml").out;

  const Json nudged = road.fire("AfterTool", line);
  const std::string text = nudged["hookSpecificOutput"].value("additionalContext", "");
  EXPECT_THAT(text, HasSubstr(first.substr(0, 7)));
  EXPECT_THAT(text, HasSubstr(second.substr(0, 7)));
  std::vector<std::string> commands;
  for (const std::string& l : platform::text::splitlines(text))
    if (platform::text::strip(l).rfind("vorbix attest add --commit", 0) == 0) commands.push_back(platform::text::strip(l));
  ASSERT_EQ(commands.size(), 2u) << text;
  for (const std::string& sha : {first, second}) EXPECT_TRUE(log_entry(road.log(), sha).contains("event")) << sha;
  for (std::string command : commands) {
    command = platform::text::replace_all(command, "'<model>'", "gemini-2.5-pro");
    command = platform::text::replace_all(command, "'<what changed and why>'", "'Adds a file.'");
    const Outcome attested = road.sh(command, {}, kGeminiShell);
    EXPECT_EQ(attested.status, 0) << command << "\n" << attested.all();
  }
  for (const std::string& sha : {first, second}) {
    const Json entry = log_entry(road.log(), sha);
    EXPECT_FALSE(entry.contains("event")) << "attested: " << entry.dump();
    EXPECT_EQ(archived_record(road.repo, sha).value("summary", ""), "Adds a file.");
    EXPECT_EQ(archived_record(road.repo, sha).value("agent_session_id", ""), "gem-session-1");
  }
  EXPECT_EQ(road.sh("cat .vorbix/.commit-attestation.yaml").out, pending);
}

}  // namespace
}  // namespace vorbix::testing
