/*
 * Checks how personal context items are combined with those of a repository. The merge functions
 * put repository items first and drop personal ones whose key matches, each kind of item having
 * its own key rule. The tests tag items with a short `content` such as "p1" or "r1" and compare
 * the surviving tags in order. The fixture routes log output into `g_records`, because a shadowed
 * skill is reported there while a shadowed memory is silent.
 */
#include "vorbix/services/context_resolution.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "vorbix/platform/log.hpp"

namespace cr = vorbix::services::context_resolution;
namespace plog = vorbix::platform::log;
using vorbix::Json;

namespace {

struct Record {
  plog::Level level;
  std::string name;
  std::string message;
};
// Global because `capture` is a plain function and has no object to keep state in. `SetUp` empties
// it, so each test sees just its own messages.
std::vector<Record> g_records;

// Copies the name and the message, since the views need not stay valid after the call returns.
void capture(plog::Level level, std::string_view name, std::string_view message) {
  g_records.push_back({level, std::string(name), std::string(message)});
}

class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    g_records.clear();
    plog::set_sink(&capture);
  }
  // Detaches `capture`, so later tests do not keep adding to the list.
  void TearDown() override { plog::set_sink(nullptr); }
};

// memory("a", "p1") has the context type "memory:a" and the content "p1"; the tag tells which side
// an item in the result came from.
Json memory(const std::string& key, const std::string& tag) {
  return {{"contextType", "memory:" + key}, {"content", tag}};
}
Json skill(const Json& fields) { return fields; }
// Keeps the order of the items, so a comparison checks placement as well as survival. An item
// without content shows up as "?" instead of vanishing.
std::vector<std::string> contents(const Json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.value("content", std::string("?")));
  return out;
}

}  // namespace

TEST_F(Merge, RepositoryItemsComeFirstAndShadowPersonalOnesOfTheSameKey) {
  struct Case {
    const char* what;
    Json personal;
    Json repo;
    std::vector<std::string> result;
  };
  // Keys are compared across the two sides and not within one, so duplicates on the same side
  // stay. A plain `key` of "a" matches "memory:a", which means the prefix is not part of the key.
  // Items without a key do not match each other.
  const std::vector<Case> cases = {
      {"both empty", Json::array(), Json::array(), {}},
      {"personal only", Json::array({memory("a", "p1"), memory("b", "p2")}), Json::array(), {"p1", "p2"}},
      {"repo only", Json::array(), Json::array({memory("a", "r1"), memory("b", "r2")}), {"r1", "r2"}},
      {"collision", Json::array({memory("a", "p1"), memory("c", "p2")}), Json::array({memory("a", "r1")}),
       {"r1", "p2"}},
      {"key field meets contextType", Json::array({{{"key", "a"}, {"content", "p1"}}}),
       Json::array({memory("a", "r1")}), {"r1"}},
      {"blank keys never collide", Json::array({{{"content", "p1"}}}), Json::array({{{"content", "r1"}}}),
       {"r1", "p1"}},
      {"duplicates on each side stay", Json::array({memory("x", "p1"), memory("x", "p2")}),
       Json::array({memory("y", "r1"), memory("y", "r2")}), {"r1", "r2", "p1", "p2"}},
      {"duplicate personal keys are all shadowed", Json::array({memory("a", "p1"), memory("a", "p2")}),
       Json::array({memory("a", "r1")}), {"r1"}},
  };
  for (const auto& c : cases) {
    // The copies let the checks below show that merging leaves both inputs as they were.
    const Json personal_before = c.personal;
    const Json repo_before = c.repo;
    EXPECT_EQ(contents(cr::merge_memories(c.personal, c.repo)), c.result) << c.what;
    EXPECT_EQ(c.personal, personal_before) << c.what;
    EXPECT_EQ(c.repo, repo_before) << c.what;
  }
  // Memories are shadowed without a word.
  EXPECT_TRUE(g_records.empty());
}

TEST_F(Merge, DocsAndRulesUseTheirOwnKeys) {
  // Just p1 is shadowed. "note:guide" lacks the doc prefix, so its guide is no key, and the empty
  // and null types give none either; items without a key are kept.
  const Json personal_docs = Json::array({{{"contextType", "doc:guide"}, {"content", "p1"}},
                                          {{"contextType", "note:guide"}, {"content", "p2"}},
                                          {{"contextType", "doc:"}, {"content", "p3"}},
                                          {{"contextType", nullptr}, {"content", "p4"}}});
  const Json repo_docs = Json::array({{{"contextType", "doc:guide"}, {"content", "r1"}}});
  EXPECT_EQ(contents(cr::merge_docs(personal_docs, repo_docs)), (std::vector<std::string>{"r1", "p2", "p3", "p4"}));

  // A rule's key is its type together with its name, so p2 survives on its different name. Unlike
  // docs and memories, rules with neither field do share a key: r2 removes p3.
  const Json personal_rules = Json::array({{{"ruleType", "check"}, {"name", "n"}, {"content", "p1"}},
                                           {{"ruleType", "check"}, {"name", "m"}, {"content", "p2"}},
                                           {{"content", "p3"}},
                                           {{"ruleType", "check\tn"}, {"content", "p4"}}});
  const Json repo_rules = Json::array({{{"ruleType", "check"}, {"name", "n"}, {"content", "r1"}},
                                       {{"content", "r2"}}});
  // Two rules lacking both fields collide with each other; an absent name is
  // not the same as a tab folded into the type.
  EXPECT_EQ(contents(cr::merge_rules_list(personal_rules, repo_rules)),
            (std::vector<std::string>{"r1", "r2", "p2", "p4"}));
}

TEST_F(Merge, AShadowedPersonalSkillIsReportedWithBothSources) {
  const Json personal = Json::array({
      skill({{"contextType", "skill:lint"}, {"content", "p1"}}),
      skill({{"contextType", "skill:lint"}, {"source", "personal-tree"}, {"content", "p2"}}),
      skill({{"contextType", "skill:team-one"}, {"content", "p3"}}),
      skill({{"contextType", "skill:plain"}, {"content", "p4"}}),
      // An unsafe slug is the blank key: kept and never reported.
      skill({{"contextType", "skill:Lint"}, {"content", "p5"}}),
  });
  // The source in the message is the skill's own `source` if it has one, then the metadata scope,
  // as with "team", and otherwise "project". The `slug` field is matched without regard to case,
  // so "Lint" there counts as lint, whereas the personal "skill:Lint" gives no slug.
  const Json repo = Json::array({
      skill({{"contextType", "skill:lint"}, {"source", "system"}, {"content", "r1"}}),
      skill({{"slug", "Lint"}, {"source", "project"}, {"content", "r2"}}),
      skill({{"contextType", "skill:team-one"}, {"metadata", {{"scope", "team"}}}, {"content", "r3"}}),
      skill({{"contextType", "skill:plain"}, {"content", "r4"}}),
  });
  EXPECT_EQ(contents(cr::merge_skills(personal, repo)), (std::vector<std::string>{"r1", "r2", "r3", "r4", "p5"}));

  std::vector<std::string> messages;
  for (const auto& r : g_records) {
    EXPECT_EQ(r.level, plog::Level::warning);
    EXPECT_EQ(r.name, "vorbix_divedovor.services.context_resolution");
    messages.push_back(r.message);
  }
  // Both personal "lint" skills name the last repository skill of that slug.
  const std::string tail = " \u2014 the repo version wins";
  // One warning per shadowed personal skill, in the order of the personal list. A personal skill
  // without a source is reported as "personal", and p5 has no entry.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "personal skill 'lint' (source=personal) is shadowed by a repo skill of the same slug "
                          "(source=project)" + tail,
                          "personal skill 'lint' (source=personal-tree) is shadowed by a repo skill of the same slug "
                          "(source=project)" + tail,
                          "personal skill 'team-one' (source=personal) is shadowed by a repo skill of the same slug "
                          "(source=team)" + tail,
                          "personal skill 'plain' (source=personal) is shadowed by a repo skill of the same slug "
                          "(source=project)" + tail,
                      }));
}

TEST_F(Merge, RuleSectionsMergePerSlugWithTheRepositoryValue) {
  const Json personal = {
      {"principles", {{"a", "pa"}, {"b", "pb"}}},
      {"personal_only", {{"x", 1}}},
      {"both_null", nullptr},
      {"list_vs_map", Json::array({"p"})},
      {"list_vs_empty_list", Json::array({"p"})},
  };
  // Covers the mixed shapes: two maps merge slug by slug, a repository map replaces a personal
  // list whole, and an empty repository list does not displace a filled personal one.
  const Json repo = {
      {"principles", {{"c", "rc"}, {"a", "ra"}}},
      {"repo_only", {{"y", 2}}},
      {"both_null", nullptr},
      {"list_vs_map", {{"k", "r"}}},
      {"list_vs_empty_list", Json::array()},
  };
  const Json before_personal = personal;
  const Json before_repo = repo;
  const Json merged = cr::merge_rule_sections(personal, repo);

  // The shared slug a takes the repository's value but keeps its personal position, and the new
  // slug c goes to the end.
  EXPECT_EQ(merged.at("principles").dump(), R"({"a":"ra","b":"pb","c":"rc"})");
  EXPECT_EQ(merged.at("personal_only"), personal.at("personal_only"));
  EXPECT_EQ(merged.at("repo_only"), repo.at("repo_only"));
  // A section that is null on both sides stays in the result as an empty map, so it can be read
  // like the others.
  EXPECT_EQ(merged.at("both_null"), Json::object());
  EXPECT_EQ(merged.at("list_vs_map"), repo.at("list_vs_map"));
  EXPECT_EQ(merged.at("list_vs_empty_list"), personal.at("list_vs_empty_list"));
  // Five personal sections plus `repo_only`; the four other repository sections share their names
  // with personal ones.
  EXPECT_EQ(merged.size(), 6u);
  EXPECT_EQ(personal, before_personal);
  EXPECT_EQ(repo, before_repo);
}
