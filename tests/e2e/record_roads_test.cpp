// The one record each commit gets, whichever road brought it: a person's
// shell, Claude Code's and Codex CLI's shells (git's hooks run, the
// agent's after-call row fires), Gemini CLI's shell (no git hooks, its
// BeforeTool and AfterTool rows), OpenCode's shell (git's hooks run, the
// call stands in its store; OpenCode has no after-call row), a session
// start's walk after commits made with hooks off, and `vorbix sync` alone
// after them. Each case runs on each road through real git, the built
// binary and the loopback service; a teammate's clone pushes to the shared
// remote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hooks/hook_fixture.hpp"
#include "support/claude_store.hpp"
#include "support/codex_store.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/filled_attestation.hpp"
#include "support/gemini_store.hpp"
#include "support/opencode_store.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::testing {
namespace {

namespace fs = std::filesystem;
namespace text = platform::text;
using Env = std::map<std::string, std::string>;
constexpr long long kProject = 42;

enum class Road { person, claude, codex, gemini, opencode, session_start, sync };

const char* name_of(Road road) {
  switch (road) {
    case Road::person: return "a person's shell";
    case Road::claude: return "Claude Code's shell";
    case Road::codex: return "Codex CLI's shell";
    case Road::gemini: return "Gemini CLI's shell";
    case Road::opencode: return "OpenCode's shell";
    case Road::session_start: return "hooks off, then a session start";
    case Road::sync: return "hooks off, then vorbix sync";
  }
  return "?";
}

// What Gemini CLI puts into the environment of every shell command it runs.
const Env kGeminiShell = {
    {"GEMINI_CLI", "1"},          {"GEMINI_SESSION_ID", "gem-session-1"}, {"GIT_CONFIG_COUNT", "2"},
    {"GIT_CONFIG_KEY_0", "core.hooksPath"}, {"GIT_CONFIG_VALUE_0", ""},   {"GIT_CONFIG_KEY_1", "core.editor"},
    {"GIT_CONFIG_VALUE_1", ""},
};

struct Roads {
  TempHome home;
  TempDir work{"vorbix-roads"};
  FakeService fake;
  fs::path repo = work.path() / "repo";
  fs::path remote = work.path() / "remote.git";
  fs::path mate = work.path() / "mate";
  std::string path = HookRepo::path_with_vorbix();
  std::string claude_session;
  std::string codex_session = "0199a0b1-0000-7000-8000-0000000c0de1";
  std::string opencode_session = "ses_roads";
  claude_store::Transcript transcript{claude_store::new_session_id(), repo.string()};
  codex_store::Rollout rollout{codex_session, repo.string()};
  int calls = 0;
  std::unique_ptr<opencode_store::CurrentStore> opencode;

  Roads() {
    home.unsetenv("VORBIX_API_KEY");
    for (const char* name :
         {"GEMINI_CLI", "GEMINI_SESSION_ID", "CLAUDECODE", "CLAUDE_CODE_SESSION_ID", "CODEX_THREAD_ID", "CODEX_HOME"})
      home.unsetenv(name);
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Roads");
    fs::create_directories(repo);
    ok("git init -q --bare -b main '" + remote.string() + "' && git init -q -b main && git config user.email dev@example.com && "
       "git config user.name Dev && printf '# Roads\\n' > README.md && git add -A && git commit -q -m init && "
       "git remote add origin '" + remote.string() + "' && git push -q origin main 2>/dev/null && "
       "printf '%s' vbx_roads_key | vorbix setup auth - && vorbix setup project 42 && vorbix setup hooks && "
       "git add .gitignore && git commit -q --no-verify -m ignore && git push -q origin main 2>/dev/null && "
       "git clone -q '" + remote.string() + "' '" + mate.string() + "' 2>/dev/null && "
       "git -C '" + mate.string() + "' config user.name Mate && "
       "git -C '" + mate.string() + "' config user.email mate@example.org");
    // Claude Code's session in this repository, with tokens spent.
    transcript.user("work on it");
    transcript.response({claude_store::Block::text("done")}, {.input_tokens = 300, .output_tokens = 30});
    claude_store::write_session(home.path(), claude_store::project_dir_name(repo), transcript);
    claude_session = transcript.session_id();
    // Codex CLI's session in this repository, with its running totals.
    codex_store::write_config(home.path());
    rollout.meta().turn_context("gpt-5-codex").token_count(codex_store::Usage{.input_tokens = 900, .output_tokens = 90});
    codex_store::write_rollout(home.path() / ".codex", rollout);
  }

  // Each agent writes the response that calls the tool before the call
  // runs: its store shows the call while the command runs.
  void call_begins(Road road, const std::string& command) {
    const std::string id = std::to_string(++calls);
    const std::string now =
        platform::time::format_utc(platform::time::TimePoint(std::chrono::milliseconds(now_ms())), "%Y-%m-%dT%H:%M:%S.000Z");
    if (road == Road::claude) {
      transcript.at(now).response({claude_store::Block::tool_use("toolu_" + id, "Bash", {{"command", command}})},
                                  {.input_tokens = 40, .output_tokens = 4});
      claude_store::write_session(home.path(), claude_store::project_dir_name(repo), transcript);
    } else if (road == Road::codex) {
      rollout.at(now).exec_command("call_" + id, command).token_count(
          codex_store::Usage{.input_tokens = 900 + 100 * calls, .output_tokens = 90 + 10 * calls});
      codex_store::write_rollout(home.path() / ".codex", rollout);
    } else if (road == Road::opencode) {
      opencode->add_tool(opencode_session, "bash", {{"command", command}}, "running", now_ms());
    }
  }

  // OpenCode's store with this repository's session and its tokens; only on
  // OpenCode's road, so that no other road sees a session of it.
  void open_opencode_session() {
    opencode = std::make_unique<opencode_store::CurrentStore>(home.path());
    opencode->add({.id = opencode_session,
                   .directory = repo.string(),
                   .time_updated = now_ms(),
                   .tokens_input = 700,
                   .tokens_output = 70,
                   .tokens_cache_read = 300});
    opencode->add_step_finish(opencode_session, {{"input", 700}, {"output", 70}, {"cache", {{"read", 300}}}});
  }
  static std::int64_t now_ms() { return static_cast<std::int64_t>(platform::time::now_seconds() * 1000); }

  Outcome sh(const std::string& script, const Env& env = {}, const fs::path& cwd = {}) const {
    platform::process::RunOptions options = user_shell_options(cwd.empty() ? repo : cwd, path, env);
    options.env_unset.emplace_back("VORBIX_API_KEY");
    options.timeout = 120;
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  void ok(const std::string& script, const Env& env = {}, const fs::path& cwd = {}) const {
    const Outcome o = sh(script, env, cwd);
    ASSERT_EQ(o.status, 0) << script << "\n" << o.all();
  }
  std::string rev(const std::string& name, const fs::path& cwd = {}) const {
    return text::strip(sh("git rev-parse --verify -q '" + name + "^{commit}'", {}, cwd).out);
  }
  void attest_staged() const {
    const std::string hash = sh("git diff --staged | tr -d '\\r' | sha256sum").out.substr(0, 64);
    platform::fs::write_atomic(repo / kPending, filled_example_attestation(hash));
  }

  Json payload(const std::string& agent, const std::string& event, const std::string& command) const {
    if (agent == "gemini-cli") return gemini_store::shell_call_payload(home.path(), repo, event, command, "run");
    Json p{{"session_id", agent == "codex-cli" ? codex_session : claude_session},
           {"cwd", repo.string()},
           {"hook_event_name", event},
           {"tool_name", "Bash"},
           {"tool_input", {{"command", command}}}};
    if (event == "PostToolUse") p["tool_response"] = {{"stdout", ""}, {"stderr", ""}, {"interrupted", false}};
    return p;
  }
  void fire(const std::string& agent, const std::string& event, const std::string& command, const Env& env) const {
    Env with = env;
    with["PATH"] = path;
    with["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const auto& run : FakeAgent(agent, repo, home.path()).fire(event, payload(agent, event, command), with)) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.shape_error, "") << run.out;
    }
  }

  // `command` run as `road` runs a call; `beside`, when given, is a
  // person's command from a plain shell while the call still runs.
  void run_on(Road road, const std::string& command, const std::string& beside = "") {
    const auto person_beside = [&] {
      if (!beside.empty()) ok(beside);
    };
    call_begins(road, command);
    switch (road) {
      case Road::person:
        ok(command);
        person_beside();
        return;
      case Road::claude: {
        const Env env{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", claude_session}};
        ok(command, env);
        person_beside();
        fire("claude-code", "PostToolUse", command, env);
        return;
      }
      case Road::codex: {
        const Env env{{"CODEX_THREAD_ID", codex_session}};
        ok(command, env);
        person_beside();
        fire("codex-cli", "PostToolUse", command, env);
        return;
      }
      case Road::gemini:
        fire("gemini-cli", "BeforeTool", command, kGeminiShell);
        ok(command, kGeminiShell);
        person_beside();
        fire("gemini-cli", "AfterTool", command, kGeminiShell);
        return;
      case Road::opencode:
        // OpenCode has no after-call row: git's hooks record the call's commits.
        ok(command, {{"OPENCODE", "1"}});
        person_beside();
        return;
      case Road::session_start:
      case Road::sync:
        ok(command, {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.hooksPath"}, {"GIT_CONFIG_VALUE_0", "/dev/null"}});
        person_beside();
        return;
    }
  }
  void settle(Road road) const {
    // A sync files the pending attestation, then the session start walks.
    if (road == Road::session_start)
      ok("vorbix sync >/dev/null 2>&1; vorbix sync --session-start >/dev/null && vorbix sync --catch-up");
    // The backlog's upload; on the sync road the one run after the commits.
    ok("vorbix sync >/dev/null 2>&1 || true");
  }

  std::vector<Json> lines_of(const std::string& sha) const {
    std::vector<Json> lines;
    for (const std::string& raw : text::splitlines(platform::fs::read_text_lossy(repo / kLog).value_or("")))
      if (auto line = platform::json::try_loads(raw); line && line->is_object() && line->value("commit", "") == sha)
        lines.push_back(*line);
    return lines;
  }
  Json record(const std::string& sha) const {
    return platform::yaml::load(
        platform::fs::read_text_lossy(paths::attestations_dir(repo) / (sha + ".yaml")).value_or("{}"));
  }
  std::size_t uploads_of(const std::string& sha) const { return routes::uploaded(fake, kProject, sha).size(); }
};

// One step of a call: what the person staged before it (and attested, when
// asked), then the command the road runs; HEAD after it is named. `beside`
// is a person's command from a plain shell while the call runs on, HEAD
// after it named `names_beside`.
struct Step {
  std::string stage;
  bool attest = false;
  std::string command;
  std::string names_head;
  std::string beside{};
  std::string names_beside{};
};

enum class Kind { none, attested, waived, unattested };

// What one commit's record must say. `from` names the commits it replaced
// or copies; `maker` is "road" (the road's agent and session) or "person".
struct Expect {
  std::string commit;  // a name, or a revision after the steps
  Kind kind;
  std::vector<std::string> from{};
  std::string maker = "road";
  bool tokens = false;  // the road's totals, where the road has a session store
  std::string developer = "dev@example.com";
};

struct Case {
  const char* name;
  std::string prepare;  // a person's commands, hooks on, before the road
  std::vector<std::pair<std::string, std::string>> names;  // name -> revision after prepare ("mate:" in the mate's clone)
  std::vector<Step> steps;
  std::vector<Expect> expect;
  std::vector<Road> roads{Road::person,   Road::claude,        Road::codex, Road::gemini,
                          Road::opencode, Road::session_start, Road::sync};
};

// A person's attested commit of a new file, with the hooks on.
std::string attested_commit(const std::string& file) {
  return "printf '%s\\n' " + file + " > " + file + " && git add " + file + " && @ATTEST@ && git commit -q -m 'add " +
         file + "'";
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"plain",
       "",
       {},
       {{"printf 'x\\n' > x.txt && git add x.txt", true, "git commit -q -m 'add x'", ""}},
       {{"HEAD", Kind::attested, {}, "road", true}}},
      {"three amends",
       "",
       {},
       {{"printf 'x\\n' > x.txt && git add x.txt", true, "git commit -q -m 'add x'", "c0"},
        {"printf 'y\\n' > y.txt && git add y.txt", true, "git commit -q --amend -m 'add x, y'", "c1"},
        {"printf 'z\\n' > z.txt && git add z.txt", true, "git commit -q --amend -m 'add x, y, z'", "c2"},
        {"printf 'w\\n' > w.txt && git add w.txt", true, "git commit -q --amend -m 'add x, y, z, w'", ""}},
       {{"c0", Kind::attested, {}, "road", true},
        {"c1", Kind::attested, {"c0"}, "road", true},
        {"c2", Kind::attested, {"c1"}, "road", true},
        {"HEAD", Kind::attested, {"c2"}, "road", true}},
       // With hooks off and no call's rows, amended-away commits are never seen.
       {Road::person, Road::claude, Road::codex, Road::gemini, Road::opencode}},
      {"a waived amend",
       "",
       {},
       {{"printf 'x\\n' > x.txt && git add x.txt", true, "git commit -q -m 'add x'", "c0"},
        {"printf 'y\\n' > y.txt && git add y.txt", false, "SKIP_ATTESTATION=1 git commit -q --amend -m 'add x, y'", ""}},
       {{"c0", Kind::attested, {}, "road", true}, {"HEAD", Kind::waived, {"c0"}, "road", true}},
       {Road::person, Road::claude, Road::codex, Road::gemini, Road::opencode}},
      {"reword",
       "printf 'r\\n' > r.txt && git add r.txt && @ATTEST@ && git commit -q -m 'add r'",
       {{"original", "HEAD"}},
       {{"", false, "SKIP_ATTESTATION=1 git commit -q --amend -m 'add r, reworded'", ""}},
       {{"HEAD", Kind::attested, {"original"}, "person"}}},
      {"rebase after an attested amend",
       "git checkout -q -b topic && " + attested_commit("t1.txt") +
           " && printf 'more\\n' >> t1.txt && git add t1.txt && @ATTEST@ && git commit -q --amend -m 'add t1, more' && "
           "git checkout -q main && " + attested_commit("m1.txt") + " && git checkout -q topic",
       {{"amended", "topic"}},
       {{"", false, "git rebase -q main", ""}},
       {{"HEAD", Kind::attested, {"amended"}, "person"}}},
      {"a waived commit rebased",
       "git checkout -q -b topic && printf 'w\\n' > w.txt && git add w.txt && "
       "SKIP_ATTESTATION=1 git commit -q -m 'add w' && git checkout -q main && " + attested_commit("m1.txt") +
           " && git checkout -q topic",
       {{"waived", "topic"}},
       {{"", false, "git rebase -q main", ""}},
       {{"HEAD", Kind::waived, {"waived"}, "person"}}},
      {"squash",
       "git checkout -q -b topic && " + attested_commit("s1.txt") + " && " + attested_commit("s2.txt"),
       {{"s1", "topic~1"}, {"s2", "topic"}},
       {{"", false, "GIT_EDITOR=true GIT_SEQUENCE_EDITOR=\"sed -i '2s/^pick/squash/'\" git rebase -q -i HEAD~2", ""}},
       {{"HEAD", Kind::attested, {"s1", "s2"}, "person"}},
       {Road::person, Road::claude, Road::codex, Road::opencode}},
      {"fixup by autosquash",
       "git checkout -q -b topic && " + attested_commit("f1.txt") +
           " && printf 'fix\\n' >> f1.txt && git add f1.txt && @ATTEST@ && git commit -q -m 'fixup! add f1.txt'",
       {{"f1", "topic~1"}, {"fix", "topic"}},
       {{"", false, "GIT_EDITOR=true GIT_SEQUENCE_EDITOR=true git rebase -q -i --autosquash HEAD~2", ""}},
       {{"HEAD", Kind::attested, {"f1", "fix"}, "person"}},
       {Road::person, Road::claude, Road::codex, Road::opencode}},
      {"cherry-pick of one's own and of a teammate's commit",
       "git checkout -q -b side && " + attested_commit("own.txt") + " && git checkout -q main && " +
           attested_commit("m1.txt") + " && git -C ../mate checkout -q -b theirs && printf 't\\n' > ../mate/t.txt && "
           "git -C ../mate add t.txt && git -C ../mate commit -q -m 'their change' && "
           "git -C ../mate push -q origin theirs 2>/dev/null && git fetch -q origin",
       {{"own", "side"}, {"theirs", "mate:theirs"}},
       {{"", false, "git cherry-pick own >/dev/null", "picked_own"}, {"", false, "git cherry-pick theirs >/dev/null", ""}},
       {{"picked_own", Kind::attested, {"own"}, "person"},
        {"HEAD", Kind::unattested, {}, "road", true, "mate@example.org"},
        {"theirs", Kind::none}}},
      {"pull, fast-forward",
       "printf 't\\n' > ../mate/t.txt && git -C ../mate add t.txt && git -C ../mate commit -q -m 'their change' && "
       "git -C ../mate push -q origin main 2>/dev/null",
       {{"theirs", "mate:HEAD"}},
       {{"", false, "git pull -q --ff-only origin main 2>/dev/null", ""}},
       {{"theirs", Kind::none}}},
      {"pull, merge",
       attested_commit("mine.txt") +
           " && printf 't\\n' > ../mate/t.txt && git -C ../mate add t.txt && git -C ../mate commit -q -m 'their change' && "
           "git -C ../mate push -q origin main 2>/dev/null",
       {{"theirs", "mate:HEAD"}},
       {{"", false, "SKIP_ATTESTATION=1 git pull -q --no-rebase --no-edit origin main 2>/dev/null", ""}},
       {{"theirs", Kind::none}}},
      {"pull, rebase",
       attested_commit("mine.txt") +
           " && printf 't\\n' > ../mate/t.txt && git -C ../mate add t.txt && git -C ../mate commit -q -m 'their change' && "
           "git -C ../mate push -q origin main 2>/dev/null",
       {{"mine", "HEAD"}, {"theirs", "mate:HEAD"}},
       {{"", false, "git pull -q --rebase origin main 2>/dev/null", ""}},
       {{"HEAD", Kind::attested, {"mine"}, "person"}, {"theirs", Kind::none}}},
      {"pull <url> with reflogs off",
       "git config core.logAllRefUpdates false && rm -rf .git/logs && "
       "for i in 1 2 3; do printf \"$i\\n\" > ../mate/t$i.txt && git -C ../mate add t$i.txt && "
       "git -C ../mate commit -q -m \"their change $i\"; done && git -C ../mate push -q origin main 2>/dev/null",
       {{"t3", "mate:HEAD"}, {"t2", "mate:HEAD~1"}, {"t1", "mate:HEAD~2"}},
       {{"", false, "git pull -q --ff-only \"$(git remote get-url origin)\" main 2>/dev/null", ""}},
       {{"t1", Kind::none}, {"t2", Kind::none}, {"t3", Kind::none}}},
      {"am of a teammate's patch, and a revert",
       "printf 't\\n' > ../mate/t.txt && git -C ../mate add t.txt && git -C ../mate commit -q -m 'their change' && "
       "git -C ../mate format-patch -q -1 -o ../patches >/dev/null",
       {},
       {{"", false, "git am -q ../patches/*.patch", "applied"}, {"", false, "git revert --no-edit HEAD >/dev/null", ""}},
       {{"applied", Kind::unattested, {}, "road", true, "mate@example.org"}, {"HEAD", Kind::unattested, {}, "road", true}}},
      // Roads that run no git hooks: no rewrite map names what a squash or
      // fixup replaced; HEAD's reflog names the step, and the recorded
      // chain whose combined change is the new commit's is what it replaced.
      {"squash with hooks off",
       "git checkout -q -b topic && " + attested_commit("s1.txt") + " && " + attested_commit("s2.txt") + " && " +
           attested_commit("s3.txt"),
       {{"s1", "topic~2"}, {"s2", "topic~1"}, {"s3", "topic"}},
       {{"", false,
         "GIT_EDITOR=true GIT_SEQUENCE_EDITOR=\"sed -i '2s/^pick/squash/;3s/^pick/fixup/'\" git rebase -q -i HEAD~3 "
         ">/dev/null",
         ""}},
       {{"HEAD", Kind::attested, {"s1", "s2", "s3"}, "person"}},
       {Road::gemini, Road::session_start}},
      {"fixup by autosquash onto a moved main, hooks off",
       "git checkout -q -b topic && " + attested_commit("f1.txt") +
           " && printf 'fix\\n' >> f1.txt && git add f1.txt && git commit -q --no-verify -m 'fixup! add f1.txt' && "
           "git checkout -q main && " + attested_commit("m1.txt") + " && git checkout -q topic",
       {{"f1", "topic~1"}, {"fix", "topic"}},
       {{"", false, "GIT_EDITOR=true GIT_SEQUENCE_EDITOR=true git rebase -q -i --autosquash main >/dev/null", ""}},
       // One of the two was not attested: the squash is unattested, its
       // first commit's maker's, without totals.
       {{"HEAD", Kind::unattested, {"f1", "fix"}, "person"}},
       {Road::gemini, Road::session_start}},
      // The attestation waits for the change still staged: the pulled HEAD
      // is not its commit; the commit of that change is.
      {"a pull while an attestation waits for its commit",
       "printf 't\\n' > ../mate/t.txt && git -C ../mate add t.txt && git -C ../mate commit -q -m 'their change' && "
       "git -C ../mate push -q origin main 2>/dev/null && printf 's\\n' > s.txt && git add s.txt && @ATTEST@",
       {{"theirs", "mate:HEAD"}},
       {{"", false, "git pull -q --ff-only origin main 2>/dev/null", ""}, {"", false, "git commit -q -m 'add s'", ""}},
       {{"theirs", Kind::none}, {"HEAD", Kind::attested, {}, "road", true}}},
      {"a person's commit during an agent's call",
       "",
       {},
       {{"printf 'x\\n' > x.txt && git add x.txt", true, "git commit -q -m 'add x'", "agents",
         "printf 'p\\n' > p.txt && git add p.txt && SKIP_ATTESTATION=1 git commit -q -m 'person p'", "persons"}},
       {{"agents", Kind::attested, {}, "road", true}, {"persons", Kind::waived, {}, "person"}},
       // Only an agent's call has a person beside it.
       {Road::claude, Road::codex, Road::gemini, Road::opencode}},
  };
  return all;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::none: return "no record";
    case Kind::attested: return "attested";
    case Kind::waived: return "waived";
    case Kind::unattested: return "unattested";
  }
  return "?";
}

// The case named `name` on each of its roads.
void check_case(const std::string& name) {
  const auto found = std::find_if(cases().begin(), cases().end(), [&](const Case& c) { return c.name == name; });
  ASSERT_NE(found, cases().end()) << name;
  const Case& c = *found;
  {
    for (const Road road : c.roads) {
      SCOPED_TRACE(std::string(c.name) + " on " + name_of(road));
      Roads bed;
      if (road == Road::opencode) bed.open_opencode_session();
      std::map<std::string, std::string> named;
      if (!c.prepare.empty()) {
        // @ATTEST@ stands for the person's attestation of what is staged then.
        std::string script = c.prepare;
        std::vector<std::string> parts;
        for (std::size_t at; (at = script.find("@ATTEST@")) != std::string::npos;) {
          parts.push_back(script.substr(0, at));
          script = script.substr(at + 8);
        }
        parts.push_back(script);
        for (std::size_t i = 0; i < parts.size(); ++i) {
          std::string part = text::strip(parts[i]);
          if (part.ends_with("&&")) part = text::strip(part.substr(0, part.size() - 2));
          if (part.starts_with("&&")) part = text::strip(part.substr(2));
          if (!part.empty()) bed.ok(part);
          if (i + 1 < parts.size()) bed.attest_staged();
        }
      }
      for (const auto& [name, revision] : c.names)
        named[name] = revision.starts_with("mate:") ? bed.rev(revision.substr(5), bed.mate) : bed.rev(revision);
      for (const Step& step : c.steps) {
        if (!step.stage.empty()) bed.ok(step.stage);
        if (step.attest) bed.attest_staged();
        std::string command = step.command;
        for (const auto& [name, sha] : named) command = text::replace_all(command, " " + name + " ", " " + sha + " ");
        bed.run_on(road, command, step.beside);
        if (!step.names_head.empty())
          named[step.names_head] = step.beside.empty() ? bed.rev("HEAD") : bed.rev("HEAD^");
        if (!step.names_beside.empty()) named[step.names_beside] = bed.rev("HEAD");
      }
      bed.settle(road);
      const std::string maker_agent = road == Road::claude     ? "claude-code"
                                      : road == Road::codex    ? "codex-cli"
                                      : road == Road::gemini   ? "gemini-cli"
                                      : road == Road::opencode ? "opencode"
                                                               : "unknown";
      const bool hooks_off = road == Road::session_start || road == Road::sync;
      for (const Expect& e : c.expect) {
        const std::string sha = named.count(e.commit) ? named[e.commit] : bed.rev(e.commit);
        // `vorbix sync` walks no history: it files the pending attestation
        // on the commit that holds its change, and what no attestation
        // names waits for a session start's walk.
        const Kind kind = road == Road::sync && (e.kind != Kind::attested || e.maker != "road") ? Kind::none : e.kind;
        SCOPED_TRACE(e.commit + " " + sha.substr(0, 12) + ": " + kind_name(kind));
        ASSERT_FALSE(sha.empty());
        const std::vector<Json> lines = bed.lines_of(sha);
        if (kind == Kind::none) {
          EXPECT_TRUE(lines.empty()) << lines.front().dump();
          EXPECT_EQ(bed.uploads_of(sha), 0u);
          continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        const Json& line = lines.front();
        const Json record = bed.record(sha);
        const std::string event = line.value("event", "");
        EXPECT_EQ(event, kind == Kind::attested ? "" : kind == Kind::waived ? "attestation_skipped" : "commit_unattested")
            << record.dump();
        if (kind == Kind::attested) {
          EXPECT_EQ(record.value("summary", ""), "Adds the staged change under test.");
        }
        // The maker: the road's agent and session for its own work; a
        // copy's original's (a person here).
        const std::string agent = e.maker == "road" && !hooks_off ? maker_agent : "unknown";
        // A walk that finds no call of the commit names nobody.
        if (e.maker == "road") {
          EXPECT_EQ(record.value("agent", "unknown"), agent) << record.dump();
          if (road == Road::claude) {
            EXPECT_EQ(record.value("agent_session_id", ""), bed.claude_session);
          }
          if (road == Road::codex) {
            EXPECT_EQ(record.value("agent_session_id", ""), bed.codex_session);
          }
          if (road == Road::gemini) {
            EXPECT_EQ(record.value("agent_session_id", ""), "gem-session-1");
          }
          if (road == Road::opencode) {
            EXPECT_EQ(record.value("agent_session_id", ""), bed.opencode_session);
          }
        } else {
          EXPECT_EQ(record.value("agent", "unknown"), "unknown") << record.dump();
          EXPECT_FALSE(record.contains("agent_session_id")) << record.dump();
        }
        EXPECT_EQ(record["developer"].value("git_author_email", ""), e.developer) << record.dump();
        // Telemetry: the road's session totals on its own work, none on a copy.
        const bool tokens = record.contains("telemetry") && record["telemetry"].contains("tokens");
        EXPECT_EQ(tokens, e.tokens && (road == Road::claude || road == Road::codex || road == Road::opencode))
            << record.dump();
        Json from = record.value("rewritten_from", Json());
        std::vector<std::string> expected;
        for (const std::string& name : e.from) expected.push_back(named.at(name));
        if (expected.empty()) {
          EXPECT_TRUE(from.is_null()) << record.dump();
        } else if (expected.size() == 1) {
          EXPECT_EQ(from, Json(expected.front())) << record.dump();
        } else {
          EXPECT_EQ(from, Json(expected)) << record.dump();
        }
        EXPECT_EQ(bed.uploads_of(sha), 1u);
      }
    }
  }
}

// One test a case, so that the cases run side by side; each takes some
// seconds, as it runs its history on four roads through real git.
TEST(RecordRoads, Plain) { check_case("plain"); }
TEST(RecordRoads, ThreeAmends) { check_case("three amends"); }
TEST(RecordRoads, AWaivedAmend) { check_case("a waived amend"); }
TEST(RecordRoads, Reword) { check_case("reword"); }
TEST(RecordRoads, RebaseAfterAnAttestedAmend) { check_case("rebase after an attested amend"); }
TEST(RecordRoads, AWaivedCommitRebased) { check_case("a waived commit rebased"); }
TEST(RecordRoads, Squash) { check_case("squash"); }
TEST(RecordRoads, FixupByAutosquash) { check_case("fixup by autosquash"); }
TEST(RecordRoads, CherryPicks) { check_case("cherry-pick of one's own and of a teammate's commit"); }
TEST(RecordRoads, PullFastForward) { check_case("pull, fast-forward"); }
TEST(RecordRoads, PullMerge) { check_case("pull, merge"); }
TEST(RecordRoads, PullRebase) { check_case("pull, rebase"); }
TEST(RecordRoads, PullByUrlWithReflogsOff) { check_case("pull <url> with reflogs off"); }
TEST(RecordRoads, AmAndRevert) { check_case("am of a teammate's patch, and a revert"); }
TEST(RecordRoads, SquashWithHooksOff) { check_case("squash with hooks off"); }
TEST(RecordRoads, FixupOntoAMovedMainWithHooksOff) { check_case("fixup by autosquash onto a moved main, hooks off"); }
TEST(RecordRoads, APullWhileAnAttestationWaits) { check_case("a pull while an attestation waits for its commit"); }
TEST(RecordRoads, APersonsCommitDuringAnAgentsCall) { check_case("a person's commit during an agent's call"); }

// A pick whose change a pending attestation also holds (written while the
// pick's change was staged): the copy keeps its original's record, and the
// attestation goes with it instead of waiting for a commit that never
// comes. The origin's stored hash is not the pick's (its file's lines above
// the change moved), so only the change itself tells.
TEST(RecordRoads, APickTakesThePendingAttestationOfItsOwnChangeAlong) {
  for (const Road road : {Road::person, Road::gemini, Road::session_start}) {
    SCOPED_TRACE(name_of(road));
    Roads bed;
    bed.ok("seq 1 12 > f.txt && git add f.txt && git commit -q --no-verify -m 'add f' && git checkout -q -b side && "
           "sed -i 's/^12$/twelve/' f.txt && git add f.txt");
    bed.attest_staged();
    bed.ok("git commit -q -m 'name twelve' && git checkout -q main && sed -i 's/^1$/one/' f.txt && git add f.txt");
    bed.attest_staged();
    bed.ok("git commit -q -m 'name one' && git cherry-pick -n side");
    bed.attest_staged();
    bed.ok("git reset -q --hard");
    const std::string own = bed.rev("side");
    bed.run_on(road, "git cherry-pick side >/dev/null");
    bed.settle(road);
    const std::string pick = bed.rev("HEAD");
    ASSERT_EQ(bed.lines_of(pick).size(), 1u);
    const Json record = bed.record(pick);
    EXPECT_FALSE(bed.lines_of(pick).front().contains("event")) << record.dump();
    EXPECT_EQ(record.value("rewritten_from", Json()), Json(own)) << record.dump();
    EXPECT_EQ(record.value("agent", "unknown"), "unknown") << record.dump();
    EXPECT_FALSE(fs::exists(bed.repo / kPending)) << "the attestation of the pick's own change waits no more";
    EXPECT_THAT(bed.sh("vorbix sync 2>&1").out, ::testing::Not(::testing::HasSubstr("waiting")));
  }
}

// `attest add` on a commit, with a statement or as a past session's
// backfill, takes the one decision too: a teammate's pulled commit is not
// this clone's to attest or to record, and a copy of a recorded commit made
// with hooks off keeps its original's record, without the session's totals.
TEST(RecordRoads, AttestAddTakesTheOneDecision) {
  Roads bed;
  bed.ok("printf 't\n' > ../mate/t.txt && git -C ../mate add t.txt && git -C ../mate commit -q -m 'their change' && "
         "git -C ../mate push -q origin main 2>/dev/null && git pull -q --ff-only origin main 2>/dev/null");
  const std::string theirs = bed.rev("HEAD");
  const Outcome stated = bed.sh("vorbix attest add --commit " + theirs + " --model claude-opus-4-6 --summary 'Looks right.' --no-verify");
  EXPECT_NE(stated.status, 0) << stated.all();
  EXPECT_THAT(stated.all(), ::testing::HasSubstr("not made in this clone"));
  const Outcome backfilled =
      bed.sh("vorbix attest add --commit " + theirs + " --session " + bed.claude_session + " --task-type feature");
  EXPECT_NE(backfilled.status, 0) << backfilled.all();
  EXPECT_TRUE(bed.lines_of(theirs).empty());

  bed.ok("git checkout -q -b side && printf 'o\n' > own.txt && git add own.txt");
  bed.attest_staged();
  bed.ok("git commit -q -m 'add own' && git checkout -q main && printf 'm\\n' > m.txt && git add m.txt && "
         "git commit -q --no-verify -m 'add m' && git -c core.hooksPath=/dev/null cherry-pick side >/dev/null");
  const std::string own = bed.rev("side");
  const std::string pick = bed.rev("HEAD");
  const Outcome copy =
      bed.sh("vorbix attest add --commit " + pick + " --session " + bed.claude_session + " --task-type feature");
  EXPECT_EQ(copy.status, 0) << copy.all();
  ASSERT_EQ(bed.lines_of(pick).size(), 1u);
  const Json record = bed.record(pick);
  EXPECT_FALSE(bed.lines_of(pick).front().contains("event")) << record.dump();
  EXPECT_EQ(record.value("rewritten_from", Json()), Json(own)) << record.dump();
  EXPECT_EQ(record.value("summary", ""), "Adds the staged change under test.");
  EXPECT_FALSE(record.contains("telemetry")) << record.dump();
}

}  // namespace
}  // namespace vorbix::testing
