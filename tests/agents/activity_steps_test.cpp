// The English activity steps of a session.
#include <gtest/gtest.h>

#include "vorbix/agents/session_facts.hpp"

namespace facts = vorbix::agents::session_facts;
using vorbix::Json;

namespace {

Json row(const char* tool, int count) { return Json{{"tool", tool}, {"count", count}}; }
Json file(const char* path) { return Json{{"path", path}, {"change", "modified"}}; }
Json command(const char* cmd, std::optional<bool> failed = std::nullopt) {
  Json c{{"command", cmd}};
  if (failed) c["failed"] = *failed;
  return c;
}
Json step(const char* kind, const std::string& text) { return Json{{"kind", kind}, {"text", text}}; }
Json test_step(const std::string& text, std::optional<bool> failed) {
  Json s = step("test", text);
  if (failed) s["failed"] = *failed;
  return s;
}

TEST(ActivitySteps, Table) {
  struct Case {
    const char* what;
    facts::JsonList trace;
    facts::JsonList files;
    facts::JsonList commands;
    Json summary;
    facts::JsonList steps;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, nullptr, {}},
      {"reads and edits", {row("Read", 3), row("Edit", 2), row("Grep", 4), row("Bash", 5)},
       {file("a.py"), file("b.py"), file("c.py")}, {}, nullptr,
       {step("explore", "Explored the codebase (7 reads)"), step("edit", "Edited 3 files")}},
      {"one read, zero reads", {row("Read", 1), row("Glob", 0)}, {}, {}, nullptr,
       {step("explore", "Explored the codebase (1 read)")}},
      {"tests after the trace", {row("Edit", 1)}, {file("a.test.ts"), file("x.py"), file("b.spec.js")}, {}, nullptr,
       {step("edit", "Edited 1 file"), step("wrote-tests", "Wrote tests (2 files)")}},
      {"migration alone", {}, {file("db/migrations/1.sql")}, {}, nullptr, {step("migrations", "Edited migrations")}},
      {"unknown outcome keeps the last known", {}, {}, {command("pytest", true), command("pytest")}, nullptr,
       {test_step("Ran tests/checks (2\u00d7, last failed)", true)}},
      {"last outcome wins", {}, {}, {command("pytest", false), command("pytest", true), command("npm test", false)},
       nullptr, {test_step("Ran tests/checks (3\u00d7)", false)}},
      {"summary replaces commands", {}, {}, {command("pytest", true), command("pytest", true)},
       Json{{"test", {{"count", 4}, {"last_failed", nullptr}, {"first_sequence", 1}}}},
       {test_step("Ran tests/checks (4\u00d7)", std::nullopt)}},
      {"summary ordered by first sequence", {}, {}, {},
       Json{{"commit", {{"count", 1}, {"last_failed", true}, {"first_sequence", 5}}},
            {"test", {{"count", 2}, {"last_failed", nullptr}, {"first_sequence", 2}}},
            {"lint", {{"count", 0}, {"first_sequence", 1}}}},
       {test_step("Ran tests/checks (2\u00d7)", std::nullopt), step("commit", "Committed (1\u00d7)")}},
      {"other rows and commands", {row("Agent", 2), row("WebSearch", 1), row("vorbix", 3)}, {},
       {command("ls"), command("git push"), command("npm install"), command("ruff check", true)}, nullptr,
       {step("agent", "Delegated to 2 subagents"), step("web", "Searched the web (1\u00d7)"),
        step("vorbix", "Checked vorbix rules/context (3\u00d7)"), step("push", "Pushed"),
        step("install", "Installed dependencies"), step("lint", "Linted")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(facts::derive_activity_steps(c.trace, c.files, c.commands, c.summary), c.steps) << c.what;
  }
}

TEST(ActivitySteps, EntriesThatAreNotMapsFailTheCall) {
  EXPECT_THROW(facts::derive_activity_steps({Json("Read")}, {}), std::exception);
  EXPECT_THROW(facts::derive_activity_steps({}, {Json{{"change", "added"}}}), std::exception);
}

}  // namespace
