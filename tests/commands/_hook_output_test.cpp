// The object a hook-facing command prints, in each agent's own shape, as
// the agents' hook runners accept it.
#include <gtest/gtest.h>

#include "support/fake_agent.hpp"
#include "vorbix/commands/_hook_output.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

using commands::_hook_output::render_hook_context;
using platform::json::dumps;

// One table row is one call with the same event and text, so the rows differ by agent and gate
// alone. The padded, mixed-case "  Claude-Code " must give the same object as "claude-code", which
// shows the agent name is trimmed and lowercased before it picks a shape. An agent without a known
// shape, the empty name included, gives an empty optional.
TEST(HookOutput, ShapeByAgent) {
  struct Case {
    const char* agent;
    bool gate;
    const char* expected;  // nullptr: nothing printed
  };
  // The cursor row has a flat object without the event name; the other agents that print share the
  // nested hookSpecificOutput form.
  const Case cases[] = {
      {"claude-code", false, R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
      {"  Claude-Code ", true, R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
      {"gemini-cli", true, R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
      {"codex-cli", true, R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
      {"devin", true, R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "rules"}})"},
      {"cursor", true, R"({"additional_context": "rules"})"},
      {"opencode", false, nullptr},
      {"aider", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const auto out = render_hook_context(c.agent, "PreToolUse", "rules", c.gate);
    if (!c.expected) {
      EXPECT_FALSE(out.has_value());
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(dumps(*out), c.expected);
    }
  }
  // The gate argument is left to its default here. Empty text still gives a whole object with an
  // empty additionalContext, so empty text is not the same as nothing to print.
  EXPECT_EQ(dumps(*render_hook_context("claude-code", "SessionStart", "")),
            R"({"hookSpecificOutput": {"hookEventName": "SessionStart", "additionalContext": ""}})");
}

// Feeds the rendered object back through FakeAgent::shape_error, where an empty string means
// accepted and other text is the reason for refusal.
TEST(HookOutput, EveryAgentAcceptsItForEveryEvent) {
  // Event names are spelled as the agent spells them: cursor has "sessionStart" where the others
  // have "SessionStart".
  const std::pair<const char*, std::vector<const char*>> agents[] = {
      {"claude-code", {"SessionStart", "PreToolUse", "PostToolUse", "Notification"}},
      {"codex-cli", {"SessionStart", "PreToolUse"}},
      {"gemini-cli", {"SessionStart"}},
      {"devin", {"SessionStart", "PreToolUse", "PostToolUse", "PermissionRequest"}},
      {"cursor", {"sessionStart"}},
  };
  for (const auto& [agent, events] : agents) {
    for (const char* event : events) {
      for (bool gate : {false, true}) {
        // Quotes and a non-ASCII letter are in the text so that the escaping done by dumps is
        // checked along with the shape.
        const auto out = render_hook_context(agent, event, "Rule: \"quote\" \u00e9", gate);
        ASSERT_TRUE(out.has_value()) << agent;
        EXPECT_EQ(FakeAgent::shape_error(agent, event, dumps(*out)), "") << agent << " " << event;
      }
    }
  }
  // The check itself refuses what an agent would not take.
  EXPECT_NE(FakeAgent::shape_error("codex-cli", "PreToolUse",
                                   R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "x", "permissionDecision": "allow"}})"),
            "");
  // A permissionDecision is refused under PostToolUse as well, here without any additionalContext
  // beside it.
  EXPECT_NE(FakeAgent::shape_error("claude-code", "PostToolUse",
                                   R"({"hookSpecificOutput": {"hookEventName": "PostToolUse", "permissionDecision": "allow"}})"),
            "");
  // The object names Stop while the event being answered is SessionStart.
  EXPECT_NE(FakeAgent::shape_error("claude-code", "SessionStart", R"({"hookSpecificOutput": {"hookEventName": "Stop"}})"), "");
  // Cursor's key is additional_context; the camel-case spelling is refused.
  EXPECT_NE(FakeAgent::shape_error("cursor", "sessionStart", R"({"additionalContext": "x"})"), "");
  EXPECT_NE(FakeAgent::shape_error("claude-code", "SessionStart", "rules as plain text"), "");
}

}  // namespace
}  // namespace vorbix::testing
