// Whether the process runs inside an agent, by the variables agents set.
#include <gtest/gtest.h>

#include "support/temp_dirs.hpp"
#include "vorbix/hooks/agent_detection.hpp"

namespace vorbix::testing {
namespace {

using hooks::agent_detection::is_agent_environment;

// Puts one variable at a time through is_agent_environment, each in its own TempHome, so that no
// row's setting reaches the next.
TEST(AgentDetection, ByVariable) {
  struct Case {
    const char* variable;
    const char* value;
    bool agent;
  };
  // A non-empty value is enough: "0" and "false" still count as an agent, the empty string does
  // not.
  const Case cases[] = {
      {"CLAUDECODE", "0", true},       {"CLAUDE_CODE", "1", true},    {"CLAUDE_CODE_ENTRYPOINT", "cli", true},
      {"CURSOR_SESSION_ID", "s", true}, {"CURSOR_AGENT", "1", true},  {"CURSOR_TRACE_ID", "t", false},
      {"AIDER_MODEL", "gpt", false},
      {"CODEX_ENV", "false", true},    {"GEMINI_CLI", "1", true},     {"CLAUDECODE", "", false},
      {"CODEX_HOME", "/x", false},     {"CLAUDE_CODE_SESSION_ID", "abc", false},
  };
  for (const auto& c : cases) {
    TempHome home;  // clears every agent variable
    // Without this baseline a true row could pass on a variable left over from the row before.
    EXPECT_FALSE(is_agent_environment());
    home.setenv(c.variable, c.value);
    EXPECT_EQ(is_agent_environment(), c.agent) << c.variable << "=" << c.value;
  }
}

}  // namespace
}  // namespace vorbix::testing
