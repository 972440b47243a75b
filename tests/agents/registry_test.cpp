/*
 * Checks how the registry finds an agent by name, by alias and by the environment, and how session
 * variables are read through it. The fixture swaps the built-in adapters for three fakes whose
 * detection hangs on one variable each, and puts the built-in ones back afterwards. The plain
 * tests reset the registry to the built-in adapters first, because the adapter list is state
 * shared by the whole process. Detection reads the live environment, so variables have to be set
 * before the registry is asked, and an answer changes as soon as they do.
 */
#include "vorbix/agents/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/in_directory.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/session_resolution.hpp"

namespace registry = vorbix::agents::registry;
using vorbix::agents::base::AgentAdapter;

namespace {

// Detects when its own variable is set; a weak adapter stands for agents
// known by user-wide signals, listed first here to show that strong
// per-process signals still win.
class FakeAdapter : public AgentAdapter {
 public:
  // The session variables are kept in the order given, which is the order of preference when an id
  // is looked up.
  FakeAdapter(std::string name, std::string variable, std::vector<std::string> session_vars = {})
      : variable_(std::move(variable)) {
    name_ = std::move(name);
    provider_ = "maker";
    session_id_env_vars_ = std::move(session_vars);
  }
  bool detect() const override {
    // The name "THROW" is a switch, not a variable: it makes detection fail so that the registry's
    // handling of a throwing adapter can be seen.
    if (variable_ == "THROW") throw std::runtime_error("detect failed");
    const char* v = std::getenv(variable_.c_str());
    // A variable that is set but empty does not count as a signal.
    return v && *v;
  }

 private:
  std::string variable_;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears signals the test runner's own shell may carry, for instance when an agent started the
    // tests; they would otherwise decide the result.
    for (const char* v : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CHISEL_SESSION_DB", "CURSOR_AGENT", "CURSOR_TRACE_ID",
                          "CODEX_CLI_SESSION", "CODEX_THREAD_ID", "VORBIX_AGENT", "FAKE_WEAK_SIGNAL", "FAKE_SID_A",
                          "FAKE_SID_B"})
      home.unsetenv(v);
    // The thrower comes first, so each detection has to get past its exception to reach the
    // others. The fakes reuse real agent names because aliases, and the ranking of weak and strong
    // signals, go by those.
    registry::set_adapters_for_tests(std::vector<registry::AdapterPtr>{
        std::make_shared<FakeAdapter>("thrower", "THROW"),
        std::make_shared<FakeAdapter>("gemini-cli", "FAKE_WEAK_SIGNAL"),
        std::make_shared<FakeAdapter>("codex-cli", "CODEX_THREAD_ID", std::vector<std::string>{"FAKE_SID_A", "FAKE_SID_B"}),
    });
  }
  // Without this reset the fakes would stay in place for later tests in the same process.
  void TearDown() override { registry::set_adapters_for_tests(std::nullopt); }
  vorbix::testing::TempHome home;
};

}  // namespace

TEST_F(RegistryTest, LooksAdaptersUpByNameAndAlias) {
  // The alias is resolved without regard to case before the adapters are searched, so "Codex" ends
  // at codex-cli.
  for (const char* name : {"codex-cli", "codex", "codexcli", "Codex"}) {
    auto a = registry::get_adapter_by_name(name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ(a->name(), "codex-cli");
  }
  // A well-formed name with no adapter in the list gives null, as does the empty name; neither
  // throws.
  EXPECT_EQ(registry::get_adapter_by_name("windsurf"), nullptr);
  EXPECT_EQ(registry::get_adapter_by_name(""), nullptr);
}

TEST_F(RegistryTest, IteratesInItsFixedOrder) {
  auto all = registry::iter_adapters();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->name(), "thrower");
  EXPECT_EQ(all[1]->name(), "gemini-cli");
  EXPECT_EQ(all[2]->name(), "codex-cli");
}

TEST_F(RegistryTest, StrongSignalsWinAndFailingDetectionCountsAsNone) {
  // Neither variable is set and the first adapter throws, so the answer is null and the exception
  // does not reach the caller.
  EXPECT_EQ(registry::detect_active_agent(), nullptr);
  home.setenv("FAKE_WEAK_SIGNAL", "1");
  EXPECT_EQ(registry::detect_active_agent()->name(), "gemini-cli");
  // Both signals are now present. The weak adapter is listed before codex-cli, so taking the first
  // match would still answer gemini-cli.
  home.setenv("CODEX_THREAD_ID", "t-1");
  EXPECT_EQ(registry::detect_active_agent()->name(), "codex-cli");
  EXPECT_EQ(registry::detect_source_agent_name(), "codex-cli");
}

TEST_F(RegistryTest, SourceAgentFallsBackToTheHarnessVariable) {
  EXPECT_EQ(registry::detect_source_agent_name(), std::nullopt);
  // The value is trimmed and then taken through the aliases: " codex " becomes codex-cli. No
  // adapter detects anything here, so the variable decides.
  home.setenv("VORBIX_AGENT", " codex ");
  EXPECT_EQ(registry::detect_source_agent_name(), "codex-cli");
}

// Known aliases match in any case, while an unknown name comes back untouched: "CODEX" turns into
// codex-cli, but "Zed" keeps its capital.
TEST(NormalizeAgentName, AliasesAndPassThrough) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"codex", "codex-cli"},   {"codex-cli", "codex-cli"}, {"codexcli", "codex-cli"},
      {"CODEX", "codex-cli"},   {"claude", "claude-code"},  {"gemini", "gemini-cli"},
      {"windsurf", "windsurf"}, {"Zed", "Zed"},             {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(registry::normalize_agent_name(c.raw), c.want) << c.raw;
}

TEST(Registry, BuiltInAdaptersKeepTheirFixedOrder) {
  registry::set_adapters_for_tests(std::nullopt);
  const std::vector<std::string> order = {"claude-code", "devin",      "cursor", "codex-cli",
                                          "opencode",    "gemini-cli", "aider"};
  std::size_t next = 0;
  for (const auto& adapter : registry::iter_adapters()) {
    // Each search starts just past the previous match: claude-code at index 0 moves next to 1. A
    // swapped, repeated or unlisted adapter is then not found, while one that is absent from the
    // registry is passed over.
    auto at = std::find(order.begin() + next, order.end(), adapter->name());
    ASSERT_NE(at, order.end()) << adapter->name() << " out of order";
    next = static_cast<std::size_t>(at - order.begin()) + 1;
  }
  EXPECT_EQ(registry::iter_adapters().front()->name(), "claude-code");
}

TEST(Registry, ClaudeCodeByAliasAndByItsEntryPoint) {
  vorbix::testing::TempHome home;
  registry::set_adapters_for_tests(std::nullopt);
  ASSERT_NE(registry::get_adapter_by_name("claude"), nullptr);
  EXPECT_EQ(registry::get_adapter_by_name("claude")->name(), "claude-code");
  EXPECT_EQ(registry::detect_active_agent(), nullptr);
  home.setenv("CLAUDE_CODE_ENTRYPOINT", "cli");
  ASSERT_NE(registry::detect_active_agent(), nullptr);
  EXPECT_EQ(registry::detect_active_agent()->name(), "claude-code");
}

// Settings files, home configuration, histories and user-wide variables say
// an agent is installed; only a variable of the agent's own process names
// the agent that runs this process.
TEST(Registry, OnlyPerProcessVariablesNameTheProcessAgent) {
  vorbix::testing::TempHome home;
  registry::set_adapters_for_tests(std::nullopt);
  vorbix::testing::TempDir tree;
  for (const char* dir : {".gemini", ".codex", ".opencode"}) std::filesystem::create_directories(tree.path() / dir);
  std::ofstream(tree.path() / ".gemini/settings.json") << "{}";
  std::ofstream(tree.path() / ".aider.chat.history.md") << "# aider\n";
  std::filesystem::create_directories(home.path() / ".codex/sessions/2025/01/01");
  std::ofstream(home.path() / ".codex/config.toml") << "model = \"gpt-5\"\n";
  std::ofstream(home.path() / ".codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-x.jsonl") << "{}\n";
  home.setenv("GEMINI_API_KEY", "key");
  home.setenv("AIDER_MODEL", "gpt-4o");
  vorbix::testing::InDirectory here(tree.path());
  // The files and user-wide variables above are enough for the looser detection, which shows that
  // the null below comes from the stricter rule and not from missing signals.
  ASSERT_NE(registry::detect_active_agent(), nullptr);
  EXPECT_EQ(registry::detect_process_agent(), nullptr);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CLAUDECODE", "claude-code"},     {"CLAUDE_CODE_ENTRYPOINT", "claude-code"},
      {"CHISEL_SESSION_DB", "devin"},    {"CURSOR_AGENT", "cursor"},
      {"CODEX_CLI_SESSION", "codex-cli"}, {"CODEX_THREAD_ID", "codex-cli"},
      {"GEMINI_CLI", "gemini-cli"},
  };
  for (const auto& [variable, agent] : cases) {
    // Two spaces make the variable set but blank, which must not name an agent.
    home.setenv(variable, "  ");
    EXPECT_EQ(registry::detect_process_agent(), nullptr) << variable << " blank";
    home.setenv(variable, "1");
    const auto adapter = registry::detect_process_agent();
    ASSERT_NE(adapter, nullptr) << variable;
    EXPECT_EQ(adapter->name(), agent) << variable;
    // Removed before the next round, or this agent's signal would still stand when the next
    // variable is tried blank.
    home.unsetenv(variable);
  }
}

TEST_F(RegistryTest, NativeSessionIdIsTheFirstNonBlankDeclaredVariable) {
  namespace sr = vorbix::agents::session_resolution;
  EXPECT_EQ(sr::native_session_id("codex-cli"), std::nullopt);
  // Only whitespace, so the first declared variable is passed over and the second is used, with
  // its surrounding spaces and line break trimmed.
  home.setenv("FAKE_SID_A", "   ");
  home.setenv("FAKE_SID_B", "  sid-b \n");
  EXPECT_EQ(sr::native_session_id("codex-cli"), "sid-b");
  // Both variables now hold an id, and the one declared first wins.
  home.setenv("FAKE_SID_A", "sid-a");
  EXPECT_EQ(sr::native_session_id("codex-cli"), "sid-a");
  EXPECT_EQ(sr::native_session_id("unknown-agent"), std::nullopt);
}
