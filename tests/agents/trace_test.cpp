// Tool vocabularies, the capped trace and the written-file classifiers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/agents/session_facts.hpp"

namespace facts = vorbix::agents::session_facts;
using vorbix::Json;

namespace {

// The one child that a single classified call leaves.
Json only_call(std::string_view name, const Json& input, const facts::ToolVocabulary& vocab = facts::CLAUDE_VOCAB) {
  facts::TraceAgg agg;
  facts::classify_tool(name, input, agg, vocab);
  const auto trace = agg.finalize();
  EXPECT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0]["count"], 1);
  Json child = trace[0]["children"].empty() ? Json() : trace[0]["children"][0];
  return Json{{"tool", trace[0]["tool"]}, {"child", child}};
}

TEST(ClassifyTool, PicksRowChildAndPathByRole) {
  const facts::ToolVocabulary cd_vocab{.name = "cd", .strip_cd = true};
  struct Case {
    std::string name;
    Json input;
    std::string row;
    Json child;  // {"label", "count"[, "fullPath"]}
    const facts::ToolVocabulary* vocab = &facts::CLAUDE_VOCAB;
  };
  const std::vector<Case> cases = {
      {"Read", {{"file_path", ""}, {"path", "a/b.c"}}, "Read", {{"label", "b.c"}, {"count", 1}, {"fullPath", "a/b.c"}}},
      {"Read", {{"file_path", 7}, {"path", "a/b.c"}}, "Read", {{"label", "b.c"}, {"count", 1}, {"fullPath", "a/b.c"}}},
      {"Read", {{"file_path", "src/lib/"}}, "Read", {{"label", "src/lib/"}, {"count", 1}, {"fullPath", "src/lib/"}}},
      {"Grep", {{"pattern", "TODO"}}, "Grep", {{"label", "TODO"}, {"count", 1}}},
      {"Grep", Json::object(), "Grep", {{"label", "Grep"}, {"count", 1}}},
      {"Task", {{"description", "find uses"}}, "Agent", {{"label", "find uses"}, {"count", 1}}},
      {"Agent", Json::object(), "Agent", {{"label", "Agent"}, {"count", 1}}},
      {"Write", {{"content", "x"}}, "Write", {{"label", "Write"}, {"count", 1}}},
      {"WebFetch", {{"url", "https://e.x"}}, "WebFetch", {{"label", "https://e.x"}, {"count", 1}}},
      {"WebSearch", {{"query", "q"}}, "WebSearch", {{"label", "q"}, {"count", 1}}},
      {"mcp__vorbix__get_context", Json::object(), "vorbix", {{"label", "get_context"}, {"count", 1}}},
      {"mcp__other__x", Json::object(), "Other", {{"label", "mcp__other__x"}, {"count", 1}}},
      {"Bash", {{"command", "  vorbix sync --hook "}}, "vorbix", {{"label", "sync"}, {"count", 1}}},
      {"Bash", {{"command", "vorbix"}}, "Bash", {{"label", "vorbix"}, {"count", 1}}},
      {"Bash", {{"command", "Vorbix sync"}}, "Bash", {{"label", "Vorbix"}, {"count", 1}}},
      {"Bash", {{"command", "cd /repo && vorbix sync"}}, "Bash", {{"label", "cd"}, {"count", 1}}},
      {"Bash", {{"command", "cd /repo && vorbix sync"}}, "vorbix", {{"label", "sync"}, {"count", 1}}, &cd_vocab},
      {"Bash", {{"command", "npm run build"}}, "Bash", {{"label", "npm run build"}, {"count", 1}}},
      {"Bash", Json::object(), "Bash", {{"label", "Bash"}, {"count", 1}}},
      {"Skill", {{"skill", "x"}}, "Other", {{"label", "Skill"}, {"count", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(only_call(c.name, c.input, *c.vocab), (Json{{"tool", c.row}, {"child", c.child}})) << c.name << " " << c.input;
  }
  facts::TraceAgg agg;
  facts::classify_generic_tool("Shell", agg);
  EXPECT_EQ(agg.finalize()[0], (Json{{"tool", "Shell"}, {"count", 1}, {"children", {{{"label", "Shell"}, {"count", 1}}}}}));
}

TEST(TraceAgg, CapsRowsAndChildrenAndSortsChildrenByCount) {
  facts::TraceAgg agg;
  for (int i = 0; i < 51; ++i) agg.add("t" + std::to_string(i), "c");
  agg.add("t50", "c");
  agg.add("t0", "c");
  for (int i = 0; i < 16; ++i) agg.add("t1", "child" + std::to_string(i));
  agg.add("t1", "child0");
  auto trace = agg.finalize();
  ASSERT_EQ(trace.size(), 50u);
  EXPECT_EQ(trace[49]["tool"], "t49");
  EXPECT_EQ(trace[0]["count"], 2);
  EXPECT_EQ(trace[1]["count"], 18);
  EXPECT_EQ(trace[1]["children"].size(), 15u);
  EXPECT_EQ(trace[1]["children"][0], (Json{{"label", "child0"}, {"count", 2}}));

  // Ties keep first-call order; the first full path of a label sticks; an
  // empty label counts on the row only.
  facts::TraceAgg order;
  for (const char* label : {"a", "a", "a", "b", "c", "c", "c"}) order.add("Read", label, std::string("/p/") + label);
  order.add("Read", "b", "/elsewhere/b");
  order.add("Read");
  const auto children = order.finalize()[0]["children"];
  EXPECT_EQ(order.finalize()[0]["count"], 9);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0]["label"], "a");
  EXPECT_EQ(children[1]["label"], "c");
  EXPECT_EQ(children[2], (Json{{"label", "b"}, {"count", 2}, {"fullPath", "/p/b"}}));
}

TEST(ClassifyWrite, ProbesOnlyForWrite) {
  vorbix::testing::TempDir dir;
  const auto present = (dir.path() / "here.txt").string();
  std::ofstream(present) << "x";
  const facts::ToolVocabulary with_delete{.name = "d", .delete_tools = {"Remove"}};
  EXPECT_EQ(facts::classify_write("Edit", (dir.path() / "gone").string()), "modified");
  EXPECT_EQ(facts::classify_write("Write", present), "added");
  EXPECT_EQ(facts::classify_write("Write", (dir.path() / "gone").string()), "deleted");
  EXPECT_EQ(facts::classify_write("Remove", present, with_delete), "deleted");
}

TEST(WrittenFileKind, TestsAndMigrationsByPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"src/app.test.tsx", "test"},          {"src/app.spec.js", "test"},      {"web/__tests__/x.py", "test"},
      {"__tests__/x", "test"},               {"tests/test_x.py", std::nullopt}, {"src/app.test.tsx.bak", std::nullopt},
      {"db/migrations/0001.sql", "migration"}, {"migrations/0001.sql", "migration"},
      {"mymigrations/x.sql", std::nullopt},  {"Migrations/x.sql", std::nullopt},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(facts::classify_written_file_kind(path), kind) << path;
}

TEST(TraceText, StripLeadingCdAndBasename) {
  EXPECT_EQ(facts::strip_leading_cd("cd 'my dir' && make"), "make");
  EXPECT_EQ(facts::strip_leading_cd("cd a && cd b && make"), "cd b && make");
  EXPECT_EQ(facts::strip_leading_cd("  cd a; make "), "cd a; make");
  EXPECT_EQ(facts::strip_leading_cd(Json(3)), "");
  EXPECT_EQ(facts::basename("a/b/"), "a/b/");
  EXPECT_EQ(facts::basename(""), "");
  EXPECT_EQ(facts::basename("x"), "x");
  EXPECT_EQ(facts::basename("a\\b"), "a\\b");
}

}  // namespace
