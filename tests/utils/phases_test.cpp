/*
 * Checks how phase names are folded to canonical tokens and how those tokens drive two decisions:
 * whether a shell command falls under a gate, and which rules apply at a phase. Folding comes
 * first in both, so spellings such as "commit" and "pre-commit" behave alike. Values that are not
 * strings are also passed in, as the functions accept raw JSON.
 */
#include "vorbix/utils/phases.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorbix/platform/errors.hpp"

using vorbix::Json;
namespace ph = vorbix::utils::phases;

TEST(Phases, FoldPhase) {
  // Case is folded, runs of blanks and hyphens become one underscore, outer separators go, and
  // aliases are then looked up: " Commit " becomes "commit", then "pre_commit". Existing
  // underscores are not collapsed, so "pre__commit" stays a token of its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pre commit", "pre_commit"},   {"pre-commit", "pre_commit"},     {"Pre--Commit", "pre_commit"},
      {" Commit ", "pre_commit"},     {"commit", "pre_commit"},         {"--commit--", "pre_commit"},
      {"PUSH", "pre_push"},           {"pre-push", "pre_push"},         {"Release", "pre_deploy"},
      {"deploy", "pre_deploy"},       {"Investigate", "explore"},       {"understand", "explore"},
      {"session start", "session_start"}, {"pre__commit", "pre__commit"}, {"_commit_", "pre_commit"},
      {"pre \t\n- commit", "pre_commit"}, {"", ""},                     {"   ", ""},
      {"---", ""},                    {"___", ""},                      {"pre\x1f" "commit", "pre_commit"},
  };
  for (const auto& [raw, token] : cases) {
    EXPECT_EQ(ph::fold_phase(raw), token) << raw;
    EXPECT_EQ(ph::fold_phase(token), token) << "folding is idempotent: " << token;
  }
  EXPECT_EQ(ph::fold_phase(Json(nullptr)), "");
  EXPECT_EQ(ph::fold_phase(Json(3)), "");
  EXPECT_EQ(ph::fold_phase(Json("Push")), "pre_push");
}

TEST(Phases, GatePhases) {
  for (const char* gate : {"commit", "pre_commit", "pre-push", "push", " Pre Commit "}) {
    EXPECT_TRUE(ph::is_gate_phase(gate)) << gate;
  }
  // Only the commit and push tokens are gates. "pre__commit" fails because it does not fold to
  // "pre_commit".
  for (const char* other : {"deploy", "pre_deploy", "explore", "", "---", "pre__commit"}) {
    EXPECT_FALSE(ph::is_gate_phase(other)) << other;
  }
  EXPECT_FALSE(ph::is_gate_phase(Json(nullptr)));
  EXPECT_FALSE(ph::is_gate_phase(Json(1)));
}

TEST(Phases, CommandMatchesGate) {
  struct Case {
    const char* command;
    const char* phase;
    bool match;
  };
  // The git subcommand decides, not the mere presence of the words: "git add" counts for the
  // commit gate, options before the subcommand are skipped, and a script given to sh -c is
  // searched while text given to echo is not. A phase that is no gate, such as "deploy" or "",
  // matches nothing.
  for (const Case& c : {
           Case{"git commit -m x", "commit", true},
           Case{"cd repo && git commit", "commit", true},
           Case{"FOO=1 git add .", "commit", true},
           Case{"git add -A;git status", "commit", true},
           Case{"/usr/bin/git commit", "commit", true},
           Case{"git  commit", "pre_commit", true},
           Case{"git commit|tee log", "commit", true},
           Case{"git commit&", "commit", true},
           Case{"git commit", "commit", true},
           Case{"git add\x1c", "commit", true},  // Python's \s holds for U+001C..U+001F
           Case{"git status", "commit", false},
           Case{"git commit-tree abc", "commit", false},
           Case{"git -C repo commit", "commit", true},
           Case{"sh -c 'cd repo && git commit -m x'", "commit", true},
           Case{"echo 'git commit'", "commit", false},
           Case{"git log --grep commit", "commit", false},
           Case{"GIT COMMIT", "commit", false},
           Case{"legit commit", "commit", false},
           Case{"\u00e9git commit", "commit", false},  // \b is Unicode-aware
           Case{"git push origin main", "push", true},
           Case{"git push;", "pre_push", true},
           Case{"git commit", "push", false},
           Case{"git push", "deploy", false},
           Case{"git commit", "", false},
       }) {
    EXPECT_EQ(ph::command_matches_gate(c.command, c.phase), c.match) << c.command << " @ " << c.phase;
  }
  EXPECT_FALSE(ph::command_matches_gate(Json(42), "commit"));
  EXPECT_FALSE(ph::command_matches_gate(Json(nullptr), "commit"));
  EXPECT_TRUE(ph::command_matches_gate(Json("git commit"), "commit"));
}

TEST(Phases, FilterByPhase) {
  const Json rules = Json::parse(R"([
      {"id":"missing"},
      {"id":"empty","applies_at":[]},
      {"id":"commit","applies_at":["pre_commit"]},
      {"id":"push","applies_at":["pre_push"]},
      {"id":"string","applies_at":"pre_push"},
      {"id":"unfolded","applies_at":["Pre-Commit"]},
      {"id":"blank","applies_at":[""]},
      "not a map"])");
  // Items that are not maps have no id, so their serialised text stands in for it.
  auto ids = [](const Json& kept) {
    std::vector<std::string> out;
    for (const Json& r : kept) out.push_back(r.is_object() ? r["id"].get<std::string>() : r.dump());
    return out;
  };
  using V = std::vector<std::string>;
  // A missing, empty or non-list applies_at leaves a rule unrestricted, which is why "string" is
  // kept. Only the requested phase is folded, not the entries in the rule, so "Pre-Commit" does
  // not match "pre_commit".
  EXPECT_EQ(ids(ph::filter_by_phase(rules, "commit")), (V{"missing", "empty", "commit", "string"}));
  // "---" folds to an empty token but is not an empty argument, so filtering still happens: the
  // blank entry matches and the non-map item is dropped.
  EXPECT_EQ(ids(ph::filter_by_phase(rules, "---")), (V{"missing", "empty", "string", "blank"}));
  EXPECT_EQ(ph::filter_by_phase(rules, ""), rules);  // every item, non-maps included
  EXPECT_EQ(ph::filter_by_phase(Json::array(), "commit"), Json::array());
  EXPECT_THROW(ph::filter_by_phase(Json::object(), "commit"), vorbix::TypeError);
}
