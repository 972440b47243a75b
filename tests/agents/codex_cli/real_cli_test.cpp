// The Codex CLI itself (build/peers, from scripts/install-peers.sh) in a
// repository set up by `vorbix setup hooks`, driven by `codex exec` against
// a fake Responses API on the loopback of a network of its own: the commit
// it makes is recorded with the tokens of every response up to the one that
// ran the commit, and the tools the session called.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hooks/hook_fixture.hpp"
#include "support/fake_responses.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/filled_attestation.hpp"
#include "support/loopback_net.hpp"
#include "support/record_road.hpp"
#include "support/temp_dirs.hpp"
#include "support/tool_path.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using agents::codex_cli::CodexCliAdapter;
using ::testing::HasSubstr;

stdfs::path peer(const std::string& name) { return source_dir() / "build" / "peers" / "node_modules" / ".bin" / name; }

// The model Codex 0.169 offers its tools to directly, and one of the models
// it drives through JavaScript cells only (its catalog's "code_mode_only").
constexpr const char* kDirectModel = "gpt-5.5";
constexpr const char* kCodeModeModel = "gpt-5.6-sol";

// Tokens as a commit record holds them: the sum of the scripted usage.
Json tokens_of(const std::vector<ScriptedResponse>& script, std::size_t through) {
  std::int64_t input = 0, cached = 0, written = 0, output = 0;
  for (std::size_t i = 0; i <= through && i < script.size(); ++i) {
    input += script[i].usage.input;
    cached += script[i].usage.cached;
    written += script[i].usage.cache_write;
    output += script[i].usage.output;
  }
  return Json{{"input", input},
              {"output", output},
              {"cache_read", cached},
              {"cache_creation", written},
              {"input_uncached", input - cached - written}};
}

// The log line of `sha` in `root`'s log, null when there is none.
Json logged_line(const stdfs::path& root, const std::string& sha) {
  const auto text = platform::fs::read_text_lossy(paths::log_jsonl(root));
  if (!text) return nullptr;
  for (const std::string& line : platform::text::splitlines(*text)) {
    const auto parsed = platform::json::try_loads(line);
    if (parsed && parsed->is_object() && parsed->value("commit", "") == sha) return *parsed;
  }
  return nullptr;
}

class CodexRealCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stdfs::exists(peer("codex"))) GTEST_SKIP() << "Codex CLI is not installed (run scripts/install-peers.sh)";
    if (const auto why = enter_loopback_only_network()) GTEST_SKIP() << "no loopback-only network: " << *why;
    home_ = std::make_unique<TempHome>();
    service_ = std::make_unique<FakeService>();
    repo_ = std::make_unique<TempRepo>();
    home_->unsetenv("VORBIX_API_KEY");
    home_->setenv("VORBIX_API_URL", service_->url());
    prepare_for_records(root());
    stdfs::create_directories(root() / ".codex");  // how `setup hooks` sees Codex in use here
    codex_config();
    const auto hooks = sh("vorbix setup hooks");
    ASSERT_EQ(hooks.status, 0) << hooks.all();
    ASSERT_TRUE(stdfs::exists(root() / ".codex" / "hooks.json")) << hooks.all();
  }

  const stdfs::path& root() const { return repo_->root(); }
  stdfs::path codex_home() const { return home_->path() / ".codex"; }

  // Codex's user configuration: the fake as its model provider (its address
  // given per run), nothing reported, no update check.
  void codex_config() const {
    stdfs::create_directories(codex_home());
    std::ofstream(codex_home() / "config.toml") << "model_provider = \"fake\"\n"
                                                   "check_for_update_on_startup = false\n"
                                                   "allow_login_shell = false\n"
                                                   "[model_providers.fake]\n"
                                                   "name = \"fake\"\n"
                                                   "base_url = \"http://127.0.0.1:9/v1\"\n"
                                                   "wire_api = \"responses\"\n"
                                                   "[analytics]\n"
                                                   "enabled = false\n";
  }

  Outcome sh(const std::string& script, std::map<std::string, std::string> env = {}) const {
    auto options = user_shell_options(root(), path_, env);
    options.timeout = 90;
    const auto r = platform::process::run({"sh", "-c", script + " </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }

  // The project, and unless `hooks` is false its hooks, trusted through
  // Codex's own review.
  void trust(bool hooks = true) const {
    const auto r = platform::process::run(
        {"node", (source_dir() / "tests" / "support" / "codex_trust.mjs").string(), peer("codex").string(),
         root().string(), hooks ? "hooks" : "project"},
        user_shell_options(root(), path_, {}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Json listed = platform::json::loads(r.out);
    std::size_t trusted = 0;
    for (const Json& hook : listed["after"]) trusted += hook["source"] == "project" && hook["trustStatus"] == "trusted";
    ASSERT_EQ(trusted, hooks ? 3u : 0u) << r.out;
  }

  // One `codex exec` session against the script; returns its session id.
  std::string run_codex(const std::vector<ScriptedResponse>& script, const std::string& model,
                        std::vector<Json>* requests = nullptr) const {
    FakeResponses api(script);
    const auto r = sh("\"" + peer("codex").string() + "\" exec --dangerously-bypass-approvals-and-sandbox -c " +
                      "'model_providers.fake.base_url=\"" + api.base_url() + "\"' -m " + model + " 'commit the new file'");
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(api.requests().size(), script.size()) << r.all();
    if (requests) *requests = api.requests();
    const auto rollouts = CodexCliAdapter::_rollouts_newest_first();
    if (rollouts.empty()) {
      ADD_FAILURE() << "no rollout written: " << r.all();
      return {};
    }
    return CodexCliAdapter::_extract_session_id_from_file(rollouts.front()).value_or("");
  }

  // ccusage's totals of the one Codex session in this home.
  Json ccusage_session() const {
    if (!stdfs::exists(peer("ccusage"))) return nullptr;
    const auto r = sh("\"" + peer("ccusage").string() + "\" codex session --json --offline");
    if (r.status != 0) {
      ADD_FAILURE() << r.all();
      return nullptr;
    }
    const Json report = platform::json::loads(r.out);
    EXPECT_EQ(report["sessions"].size(), 1u) << r.out;
    return report["sessions"].empty() ? Json(nullptr) : report["sessions"][0];
  }

  // The record of HEAD, and that the producer scan finds the session.
  Json committed_record(const std::string& session) const {
    const std::string sha = repo_->head();
    const Json record = archived_record(root(), sha);
    EXPECT_TRUE(record.is_object()) << "no record of " << sha;
    if (!record.is_object()) return Json::object();
    EXPECT_EQ(record.value("agent", ""), "codex-cli");
    EXPECT_EQ(record.value("agent_session_id", ""), session);
    const double when = std::stod(platform::text::strip(repo_->git({"log", "-1", "--format=%ct"})));
    const auto calls = CodexCliAdapter().commit_calls(root(), when - 600);
    const bool ran_it = std::any_of(calls.begin(), calls.end(), [&](const agents::base::CommitCall& call) {
      return call.session_id == session && call.start <= when + 1;
    });
    EXPECT_TRUE(ran_it) << "the session's git commit call is not found";
    return record;
  }

  void agrees_with_ccusage(const std::vector<ScriptedResponse>& script, const std::string& session) const {
    const auto telemetry = CodexCliAdapter().get_telemetry_for_session(root(), session);
    ASSERT_TRUE(telemetry && telemetry->tokens);
    EXPECT_EQ(*telemetry->tokens, tokens_of(script, script.size()));
    EXPECT_EQ(telemetry->api_call_count, static_cast<std::int64_t>(script.size()));
    const Json theirs = ccusage_session();
    if (theirs.is_null()) return;
    const Json& ours = *telemetry->tokens;
    EXPECT_EQ(theirs["inputTokens"], ours["input_uncached"]);
    EXPECT_EQ(theirs["cacheReadTokens"], ours["cache_read"]);
    EXPECT_EQ(theirs["cacheCreationTokens"], ours["cache_creation"]);
    EXPECT_EQ(theirs["outputTokens"], ours["output"]);
  }

  // Runs `script`, whose first call commits a.txt as "feat: a" and then
  // sleeps, and whose second commit the gate refuses: a person's commit while
  // the first call still runs, and one a second after the session, are
  // nobody's; the session's commit keeps its session and tokens.
  void expect_persons_beside_the_session_nobodys(const std::vector<ScriptedResponse>& script, const char* model,
                                                 const char* during_what) {
    auto session = std::async(std::launch::async, [&] { return run_codex(script, model); });
    std::string agents;
    for (int i = 0; i < 1200 && agents.empty(); ++i) {
      const std::string head = platform::text::strip(sh("git log -1 --format='%H %s'").out);
      if (head.ends_with(" feat: a") && logged_line(root(), head.substr(0, 40)).is_object()) agents = head.substr(0, 40);
      if (agents.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string during;
    if (!agents.empty()) {
      repo_->write("c.txt", "c\n");
      if (sh("git add c.txt && SKIP_ATTESTATION=1 git commit -qm 'person c'").status == 0) during = repo_->head();
    }
    const std::string id = session.get();
    ASSERT_FALSE(agents.empty()) << "the session's commit was never recorded";
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    repo_->write("d.txt", "d\n");
    ASSERT_EQ(sh("git add d.txt && SKIP_ATTESTATION=1 git commit -qm 'person d'").status, 0);
    const std::string after = repo_->head();

    const Json line = logged_line(root(), agents);
    EXPECT_EQ(line.value("agent", ""), "codex-cli") << line.dump();
    EXPECT_EQ(line.value("agent_session_id", ""), id) << line.dump();
    ASSERT_TRUE(line.contains("telemetry")) << line.dump();
    EXPECT_EQ(line["telemetry"]["tokens"], tokens_of(script, 0)) << line.dump();
    for (const auto& [what, sha] : {std::pair{during_what, during}, std::pair{"after the refusal", after}}) {
      ASSERT_FALSE(sha.empty()) << what;
      const Json person = logged_line(root(), sha);
      EXPECT_EQ(person.value("agent", ""), "unknown") << what << person.dump();
      for (const char* key : {"agent_session_id", "telemetry"}) EXPECT_FALSE(person.contains(key)) << what << person.dump();
    }
  }

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<TempRepo> repo_;
  std::string path_ = HookRepo::path_with_vorbix();
};

const std::string kCommit = "git add a.txt && SKIP_ATTESTATION=1 git commit -qm 'feat: a'";

// The doctor's table with its wrapped lines joined.
std::string flat(const std::string& text) { return platform::text::join(platform::text::split_whitespace(text), " "); }

TEST_F(CodexRealCli, DoctorWarnsUntilCodexTrustsTheHooks) {
  const std::string before = flat(sh("vorbix setup doctor").out);
  EXPECT_THAT(before, HasSubstr("agent hooks WARN verified for codex; codex: Codex does not trust this project yet, "
                                "so it runs none of its hooks (fix below)"))
      << before;
  EXPECT_THAT(before, HasSubstr("agent hooks → open codex here once, trust the project and review its hooks with "
                                "/hooks"))
      << before;
  trust(false);
  const std::string project_only = flat(sh("vorbix setup doctor").out);
  EXPECT_THAT(project_only, HasSubstr("agent hooks WARN verified for codex; codex: not trusted by Codex yet, so it "
                                      "skips SessionStart, SessionStart, PreToolUse, SessionStart (fix below)"))
      << project_only;
  EXPECT_THAT(project_only, HasSubstr("agent hooks → review them once with /hooks in codex, or run codex with "
                                      "--dangerously-bypass-hook-trust for automation"))
      << project_only;
  trust();
  const std::string after = flat(sh("vorbix setup doctor").out);
  EXPECT_THAT(after, HasSubstr("agent hooks PASS verified for codex hook manager")) << after;
}

TEST_F(CodexRealCli, DirectCallsRecordTheTokensThroughTheCommittingResponse) {
  trust();
  repo_->write("a.txt", "a\n");
  const std::vector<ScriptedResponse> script = {
      {{function_call("c1", "exec_command", {{"cmd", "git status --short"}})}, {1200, 0, 1000, 40, 10}},
      {{function_call("c2", "get_context", Json::object(), "mcp__vorbix")}, {2400, 1000, 300, 30, 5}},
      {{function_call("c3", "exec_command", {{"cmd", kCommit}})}, {3600, 2200, 400, 50, 20}},
      {{assistant_message("done")}, {4000, 3500, 100, 20, 0}},
  };
  const std::string session = run_codex(script, kDirectModel);
  ASSERT_FALSE(session.empty());
  const Json record = committed_record(session);
  const Json telemetry = record.value("telemetry", Json::object());
  EXPECT_EQ(telemetry["tokens"], tokens_of(script, 2)) << record.dump();
  EXPECT_EQ(telemetry["api_call_count"], 3);
  EXPECT_EQ(telemetry["tool_breakdown"], Json({{"sh:git", 2}, {"vorbix:mcp:get_context", 1}})) << record.dump();
  agrees_with_ccusage(script, session);
}

TEST_F(CodexRealCli, CodeModeCellsRecordTheToolsTheyRan) {
  trust();
  repo_->write("a.txt", "a\n");
  auto cell = [](const std::string& call_id, const std::string& code) {
    return std::vector<Json>{custom_tool_call(call_id, "exec", code)};
  };
  const std::vector<ScriptedResponse> script = {
      {cell("c1", "text(await tools.exec_command({cmd: 'git status --short'}));"), {1500, 0, 1200, 60, 10}},
      {cell("c2", "text(await tools.mcp__vorbix__get_context({}));"), {2600, 1200, 200, 40, 5}},
      {cell("c3", "text(await tools.exec_command({cmd: \"" + kCommit + "\"}));"), {3900, 2400, 500, 70, 15}},
      {{assistant_message("done")}, {4200, 3800, 150, 25, 0}},
  };
  const std::string session = run_codex(script, kCodeModeModel);
  ASSERT_FALSE(session.empty());
  const Json record = committed_record(session);
  const Json telemetry = record.value("telemetry", Json::object());
  EXPECT_EQ(telemetry["tokens"], tokens_of(script, 2)) << record.dump();
  // A cell's command is reported when it has finished; the committing one
  // counts from its cell, which is all the rollout holds while it runs.
  EXPECT_EQ(telemetry["tool_breakdown"], Json({{"sh:git", 2}, {"vorbix:mcp:get_context", 1}})) << record.dump();
  const auto whole = CodexCliAdapter().get_telemetry_for_session(root(), session);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->tool_breakdown, Json({{"sh:git", 2}, {"vorbix:mcp:get_context", 1}}));
  agrees_with_ccusage(script, session);
}

// Codex runs every PreToolUse row on every shell call: one vorbix process
// answers the gate's rules and the enforcement's decision, and Codex takes
// both from that one answer.
TEST_F(CodexRealCli, AShellCallRunsOneVorbixProcessThatAnswersEveryPhase) {
  trust();
  repo_->write(".vorbix/.platform/vorbixrules.yaml",
               "process:\n  review: {title: Review first, description: Ask for a review first, applies_at: [pre_commit]}\n"
               "  no-tree: {enforcement: block, command_pattern: 'touch denied', description: Never touch this}\n");
  TempDir counting("vorbix-count");
  const stdfs::path calls = counting.path() / "calls";
  write_executable(counting.path() / "bin" / "vorbix",
                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\nexec '" + vorbix_binary().string() +
                       "' \"$@\"\n");
  path_ = (counting.path() / "bin").string() + ":" + path_;
  repo_->write("a.txt", "a\n");
  const std::vector<ScriptedResponse> script = {
      {{function_call("c1", "exec_command", {{"cmd", "git status --short"}})}, {1000, 0, 800, 20, 5}},
      {{function_call("c2", "exec_command", {{"cmd", "git add a.txt && touch denied.txt"}})}, {1200, 800, 100, 20, 5}},
      {{assistant_message("done")}, {1300, 1000, 50, 10, 0}},
  };
  std::vector<Json> requests;
  ASSERT_FALSE(run_codex(script, kDirectModel, &requests).empty());
  ASSERT_EQ(requests.size(), 3u);

  std::vector<std::string> pre_tool;
  for (const std::string& line : platform::text::splitlines(platform::fs::read_text_lossy(calls).value_or("")))
    if (line.find("PreToolUse") != std::string::npos) pre_tool.push_back(line);
  EXPECT_EQ(pre_tool, std::vector<std::string>(2, "rules context --with-gates --event PreToolUse --agent codex-cli"));
  // The second call: the gate's rule and the decision both reached the model,
  // and the denied command never ran.
  const std::string after_denied = requests[2].dump();
  EXPECT_THAT(after_denied, HasSubstr("Ask for a review first"));
  EXPECT_THAT(after_denied, HasSubstr("vorbix rule [no-tree]: Never touch this"));
  EXPECT_FALSE(stdfs::exists(root() / "denied.txt"));
  EXPECT_EQ(requests[1].dump().find("Ask for a review first"), std::string::npos) << "git status is not gated";
}

// One session commits, then amends three times, each time staging a new
// file and writing its attestation from the shell: every commit's record is
// the session's and holds its running totals through the committing
// response, so HEAD's holds the newest; each amend's names the commit it
// replaced; each is uploaded once.
TEST_F(CodexRealCli, ThreeAmendsInOneSessionEachHoldTheRunningTotalsAndNameWhatTheyReplaced) {
  // Signed in and linked to a project of the service, so records upload.
  routes::road_project(*service_, 42, "Codex");
  const auto linked = sh("printf '%s' vbx_codex_key | vorbix setup auth - && vorbix setup project 42");
  ASSERT_EQ(linked.status, 0) << linked.all();
  ASSERT_EQ(sh("git -c core.hooksPath=/dev/null commit -q --allow-empty -m init").status, 0);
  trust();
  // Each attestation is of its own file's change, what is staged against
  // the commit it amends; the files wait unstaged.
  const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt", "d.txt"};
  std::vector<std::string> statements;
  for (const std::string& file : files) {
    repo_->write(file, file + "\n");
    const auto hashed = sh("git add " + file + " && git diff --staged | tr -d '\\r' | sha256sum | cut -c1-64 && "
                           "git reset -q " + file);
    ASSERT_EQ(hashed.status, 0) << hashed.all();
    statements.push_back(filled_example_attestation(platform::text::strip(hashed.out)));
  }
  const auto attest = [&](std::size_t i) {
    return "git add " + files[i] + " && mkdir -p .vorbix && cat > .vorbix/.commit-attestation.yaml <<'VORBIX_END'\n" +
           statements[i] + "VORBIX_END";
  };
  std::vector<ScriptedResponse> script;
  std::vector<std::size_t> committing;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i + 1);
    const std::string id = std::to_string(i);
    script.push_back({{function_call("s" + id, "exec_command", {{"cmd", attest(i)}})},
                      {1000 * n, 800 * n, 100, 30 * n, 5}});
    const std::string commit = i == 0 ? "git commit -qm 'feat: a'"
                                      : "git commit -q --amend -m 'feat: a, amended " + id + "'";
    script.push_back({{function_call("c" + id, "exec_command", {{"cmd", commit}})},
                      {1200 * n, 1000 * n, 50 * n, 20 * n, 3}});
    committing.push_back(script.size() - 1);
  }
  script.push_back({{assistant_message("done")}, {5000, 4800, 100, 10, 0}});
  const std::string session = run_codex(script, kDirectModel);
  ASSERT_FALSE(session.empty());

  std::vector<std::string> made;
  // Oldest first, the history's first commit left out.
  for (const std::string& row : platform::text::splitlines(repo_->git({"reflog", "--format=%H %gs", "HEAD"})))
    if (row.substr(41).starts_with("commit") && !row.substr(41).starts_with("commit (initial)"))
      made.insert(made.begin(), row.substr(0, 40));
  ASSERT_EQ(made.size(), 4u) << sh("git reflog").out;
  ASSERT_EQ(made.back(), repo_->head());
  ASSERT_EQ(sh("git show --name-only --format= HEAD").out, "a.txt\nb.txt\nc.txt\nd.txt\n");
  ASSERT_EQ(sh("vorbix sync >/dev/null 2>&1").status, 0);
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE("commit " + std::to_string(i) + " " + made[i].substr(0, 12));
    const Json line = logged_line(root(), made[i]);
    const Json record = archived_record(root(), made[i]);
    ASSERT_TRUE(line.is_object() && record.is_object()) << "not recorded";
    EXPECT_FALSE(line.contains("event")) << "attested: " << line.dump();
    EXPECT_EQ(record.value("agent", ""), "codex-cli") << record.dump();
    EXPECT_EQ(record.value("agent_session_id", ""), session) << record.dump();
    ASSERT_TRUE(record.contains("telemetry")) << record.dump();
    EXPECT_EQ(record["telemetry"]["tokens"], tokens_of(script, committing[i])) << record.dump();
    EXPECT_EQ(record["telemetry"]["api_call_count"], static_cast<int>(committing[i] + 1)) << record.dump();
    EXPECT_EQ(record.value("rewritten_from", Json()), i == 0 ? Json() : Json(made[i - 1])) << record.dump();
    // Once, with what the service needs to retire the record it replaces.
    const std::vector<Json> sent = routes::uploaded(*service_, 42, made[i]);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["attestation"].value("rewritten_from", Json()), record.value("rewritten_from", Json()));
    EXPECT_EQ(sent[0]["attestation"]["telemetry"]["tokens"], tokens_of(script, committing[i]));
  }
}

// A person's commit from a plain shell while the session's `git commit … &&
// sleep 15` still runs, and one a second after the session's refused commit,
// are nobody's; the session's commit keeps its session and tokens.
TEST_F(CodexRealCli, APersonsCommitsBesideTheSessionsCallsAreNobodys) {
  trust();
  repo_->write("a.txt", "a\n");
  const std::vector<ScriptedResponse> script = {
      {{function_call("c1", "exec_command", {{"cmd", kCommit + " && sleep 15"}})}, {1300, 0, 1100, 45, 10}},
      // No attestation for this change: the gate refuses it.
      {{function_call("c2", "exec_command", {{"cmd", "printf 'b\\n' > b.txt && git add b.txt && git commit -qm 'feat: b'"}})},
       {2500, 1100, 200, 35, 5}},
      {{assistant_message("done")}, {2700, 2400, 100, 15, 0}},
  };
  expect_persons_beside_the_session_nobodys(script, kDirectModel, "while the session's call ran");
}

// The same in code mode, where the committing command is seen only as its
// cell until it has ended, and a cell's refused commit may never report.
TEST_F(CodexRealCli, APersonsCommitsBesideTheSessionsCellsAreNobodys) {
  trust();
  repo_->write("a.txt", "a\n");
  auto cell = [](const std::string& call_id, const std::string& command) {
    return std::vector<Json>{custom_tool_call(call_id, "exec", "text(await tools.exec_command({cmd: \"" + command + "\"}));")};
  };
  const std::vector<ScriptedResponse> script = {
      {cell("c1", kCommit + " && sleep 15"), {1400, 0, 1150, 50, 10}},
      // No attestation for this change: the gate refuses it.
      {cell("c2", "echo b > b.txt && git add b.txt && git commit -qm 'feat: b'"), {2600, 1150, 250, 40, 5}},
      {{assistant_message("done")}, {2800, 2500, 100, 15, 0}},
  };
  expect_persons_beside_the_session_nobodys(script, kCodeModeModel, "while the session's cell ran");
}

}  // namespace
}  // namespace vorbix::testing
