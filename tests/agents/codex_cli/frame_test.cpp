// The adapter's frame: identity, detection, hook rows and skills.
#include <gtest/gtest.h>

#include <fstream>

#include "support/codex_store.hpp"
#include "support/log_capture.hpp"
#include "support/in_directory.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::agents::codex_cli {
namespace {

namespace stdfs = std::filesystem;
namespace store = testing::codex_store;

// The parent directories come first, because an ofstream does not create them and would fail
// without a word. An existing file is overwritten.
void write(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(CodexFrame, IdentityAndCapabilities) {
  const CodexCliAdapter adapter;
  EXPECT_EQ(adapter.name(), "codex-cli");
  EXPECT_EQ(adapter.provider(), "openai");
  EXPECT_EQ(adapter.session_id_env_vars(), std::vector<std::string>{"CODEX_THREAD_ID"});
  // Comparing the serialised text pins the order of the keys and the spacing as well as the
  // values.
  EXPECT_EQ(platform::json::dumps(adapter.session_context_capabilities().to_json()),
            R"j({"tokens": true, "trace": true, "writes": true, "steps": true, "makeup": false})j");
}

TEST(CodexFrame, HookRowsAreTheGoldenRows) {
  const CodexCliAdapter adapter;
  EXPECT_EQ(platform::json::dumps(*adapter.get_session_start_config()),
            R"j({"type": "codex-hook", "event": "SessionStart", "command": "vorbix sync --session-start", )j"
            R"j("phase": "session_sync"})j");
  // The rows are gathered into one array so that their order is checked too. The adjacent literals
  // below join into a single expected string.
  Json rows = Json::array();
  for (auto& row : adapter.get_hook_configs()) rows.push_back(row);
  EXPECT_EQ(platform::json::dumps(rows),
            "["
            R"j({"type": "codex-hook", "event": "SessionStart", "matcher": "", "command": )j"
            R"j("vorbix rules context --phase session_start --event SessionStart --agent codex-cli", )j"
            R"j("phase": "session_start"}, )j"
            R"j({"type": "codex-hook", "event": "PreToolUse", "matcher": "^Bash$", "command": )j"
            R"j("vorbix rules context --with-gates --event PreToolUse --agent codex-cli", "phase": "enforcement", )j"
            R"j("answers": ["pre_commit", "pre_push"]})j"
            "]");
}

using testing::InDirectory;

TEST(CodexFrame, DetectsAnInstalledCodexInUse) {
  // The defaults describe a home with a config file and no sign of use. Each case names just what
  // differs from that, in the order of declaration, as designated initialisers require.
  struct Case {
    const char* what;
    bool config = true;
    bool config_is_dir = false;
    // The optional keeps an unset variable apart from one set to an empty string. Neither counts
    // as use.
    std::optional<std::string> session_var;
    bool dot_codex_here = false;
    const char* under_sessions = nullptr;  // a file at this path below ~/.codex/sessions
    bool rollouts_in_codex_home_only = false;
    bool detected;
  };
  // Detection needs a regular config file plus at least one sign of use. The "no config" case has
  // both a session variable and a rollout and still fails, and the config alone is not enough
  // either.
  const std::vector<Case> cases = {
      {.what = "nothing but the config", .detected = false},
      {.what = "no config", .config = false, .session_var = "1", .under_sessions = "2025/09/18/rollout-a.jsonl",
       .detected = false},
      {.what = "config is a directory", .config_is_dir = true, .session_var = "1", .detected = false},
      {.what = "session variable", .session_var = "1", .detected = true},
      {.what = "empty session variable", .session_var = "", .detected = false},
      {.what = ".codex in the current directory", .dot_codex_here = true, .detected = true},
      {.what = "a dated rollout", .under_sessions = "2025/09/18/rollout-x-1.jsonl", .detected = true},
      {.what = "another file name", .under_sessions = "2025/09/18/session-x.jsonl", .detected = false},
      {.what = "rollouts only under CODEX_HOME", .rollouts_in_codex_home_only = true, .detected = false},
  };
  for (const auto& c : cases) {
    // A fresh home and working directory for each case keep variables and files from leaking into
    // the next.
    testing::TempHome home;
    testing::TempDir cwd;
    const stdfs::path codex = home.path() / ".codex";
    if (c.config) store::write_config(home.path());
    if (c.config_is_dir) {
      // The config file was written just above, since config defaults to true, and a directory
      // cannot be created while a file has that name.
      stdfs::remove(codex / "config.toml");
      stdfs::create_directories(codex / "config.toml");
    }
    if (c.session_var) home.setenv("CODEX_CLI_SESSION", *c.session_var);
    if (c.dot_codex_here) stdfs::create_directories(cwd.path() / ".codex");
    if (c.under_sessions) write(codex / "sessions" / c.under_sessions, "{}\n");
    if (c.rollouts_in_codex_home_only) {
      // The default sessions directory exists but is empty, while the rollout lies under
      // CODEX_HOME. Expecting false shows that detection looks below the home directory and does
      // not follow the variable, unlike the session lookup.
      stdfs::create_directories(codex / "sessions");
      home.setenv("CODEX_HOME", (home.path() / "elsewhere").string());
      write(home.path() / "elsewhere" / "sessions" / "rollout-x-1.jsonl", "{}\n");
    }
    // Declared after cwd, so it is destroyed before the temporary directory is.
    InDirectory here(cwd.path());
    EXPECT_EQ(CodexCliAdapter().detect(), c.detected) << c.what;
  }
}

TEST(CodexFrame, WriteSkillsAddsToAgentsSkillsAndNeverRaises) {
  testing::TempDir repo;
  write(repo.path() / ".agents" / "skills" / "other-tool" / "SKILL.md", "theirs\n");
  write(repo.path() / ".agents" / "skills" / "vorbix-old" / "SKILL.md", "kept\n");
  const CodexCliAdapter adapter;
  testing::LogCapture logs;
  // The order of the records matters: the first is written, the string in the middle stops the
  // run, and "later" is never reached. The failure ends in a debug message, not an exception, and
  // the skill already written stays.
  adapter.write_skills(repo.path(), {Json{{"slug", "review"}, {"name", "Review"}, {"content", "Look twice."}},
                                     Json("not a record"), Json{{"slug", "later"}, {"content", "never"}}});
  EXPECT_TRUE(stdfs::is_regular_file(repo.path() / ".agents" / "skills" / "vorbix-review" / "SKILL.md"));
  EXPECT_FALSE(stdfs::exists(repo.path() / ".agents" / "skills" / "vorbix-later"));
  // No record names "old", yet its directory survives: skills are added or replaced, and leftovers
  // are not cleared away.
  EXPECT_TRUE(stdfs::exists(repo.path() / ".agents" / "skills" / "vorbix-old" / "SKILL.md"));
  EXPECT_TRUE(stdfs::exists(repo.path() / ".agents" / "skills" / "other-tool" / "SKILL.md"));
  const auto debug = logs.messages(platform::log::Level::debug);
  ASSERT_FALSE(debug.empty());
  // rfind with position 0 tests for a prefix, so the rest of the message, which may vary, is left
  // open.
  EXPECT_EQ(debug.back().rfind("Skill distribution to Codex CLI failed (best-effort)", 0), 0u) << debug.back();

  // Here .agents does not exist beforehand and the record has no name, and the skill is still
  // written.
  testing::TempDir fresh;
  adapter.write_skills(fresh.path(), {Json{{"slug", "spec"}, {"content", "x"}}});
  EXPECT_TRUE(stdfs::is_regular_file(fresh.path() / ".agents" / "skills" / "vorbix-spec" / "SKILL.md"));
}

TEST(CodexFrame, NpxCoversSkillsThroughTheLockFileAndARealDirectory) {
  struct Case {
    const char* what;
    bool lock;
    const char* entry;  // "dir", "link" or nullptr
    bool covered;
  };
  // Coverage takes both the lock file and a real directory for the skill; either one alone gives
  // false, and so does a link in place of the directory.
  const std::vector<Case> cases = {
      {"directory without a lock file", false, "dir", false},
      {"lock file and directory", true, "dir", true},
      {"lock file and a link", true, "link", false},
      {"lock file alone", true, nullptr, false},
  };
  for (const auto& c : cases) {
    testing::TempDir repo;
    const stdfs::path skills = repo.path() / ".agents" / "skills";
    // The skills directory is made in every case, so "lock file alone" lacks only the skill's own
    // entry.
    stdfs::create_directories(skills);
    if (c.lock) write(repo.path() / "skills-lock.json", R"({"version": 1, "skills": {"vorbix-spec": {}}})");
    if (c.entry && std::string(c.entry) == "dir") write(skills / "vorbix-spec" / "SKILL.md", "x\n");
    if (c.entry && std::string(c.entry) == "link") {
      write(repo.path() / "real" / "SKILL.md", "x\n");
      // The link leads to a directory that does hold a SKILL.md, so a check that simply followed
      // it would report the skill as covered.
      stdfs::create_directory_symlink(repo.path() / "real", skills / "vorbix-spec");
    }
    EXPECT_EQ(CodexCliAdapter().npx_covers_skills(repo.path()), c.covered) << c.what;
  }
}

}  // namespace
}  // namespace vorbix::agents::codex_cli
