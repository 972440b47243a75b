// Behaviour sheet of the word-overlap heuristics: stems, tokens, facts that
// concern a change, and elements lent to files the map does not know.
#include <gtest/gtest.h>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace md = vorbix::services::monitor_data;
using vorbix::Json;
using Tokens = std::set<std::string>;

// A suffix goes only if at least four letters remain: validation loses ation and leaves valid,
// while nation would keep just n and stays whole. A plain s is not removed after limit, so limits
// and limited have different stems, as do service and services.
TEST(MonitorSimilarity, StemRemovesTheFirstSuffixThatLeavesFourLetters) {
  const std::pair<const char*, const char*> cases[] = {
      {"handling", "hand"},   {"nation", "nation"},     {"ability", "abil"},  {"table", "table"},
      {"cables", "cabl"},     {"services", "servic"},   {"service", "service"}, {"limiter", "limit"},
      {"limited", "limit"},   {"limits", "limits"},     {"management", "manage"}, {"statement", "state"},
      {"configuration", "configur"}, {"validation", "valid"}, {"", ""},
  };
  for (const auto& [word, stem] : cases) EXPECT_EQ(md::_stem(word), stem) << word;
}

// Text is lowercased and split at the hyphen, and the word "the" is dropped.
TEST(MonitorSimilarity, Tokenize) {
  EXPECT_EQ(md::tokenize("The Auth-Service handles JWT tokens"), (Tokens{"auth", "service", "handl", "jwt", "tokens"}));
  // Words of two letters fall away, while jwt with three letters and the number are kept.
  EXPECT_EQ(md::tokenize("jwt 2024 id of"), (Tokens{"jwt", "2024"}));
  // Each accented letter ends a word, so the first word breaks into r, sum and nothing more, and
  // the second into na and vet. Only the pieces of three letters survive.
  EXPECT_EQ(md::tokenize("Résumé naïveté"), (Tokens{"sum", "vet"}));  // accented letters separate
  // The stop word handle is removed before stemming. The form handles in the first case is no stop
  // word itself, so it passes and becomes handl.
  EXPECT_EQ(md::tokenize("Configs handle updates"), (Tokens{"configs", "updat"}));  // stop words before stemming
  EXPECT_TRUE(md::tokenize("").empty());
}

TEST(MonitorSimilarity, FactsSharingThreeTokensAreRelevant) {
  const Json state = vorbix::platform::yaml::load(R"(
architecture:
  cache:
    facts:
      - Validates auth tokens against Redis before any DB read
      - Auth tokens expire hourly
      - 7
      - Redis redis REDIS auth
  odd: {facts: Validates auth tokens against Redis}
  none: {facts: [Nothing in common here]}
services:
  gate: {facts: [auth redis tokens]}
)");
  // The words that count here are auth, tokens and redis. The first cache fact has all three, the
  // hourly one only two. Repeating Redis does not help the last fact, because tokens form a set
  // and it still shares just two.
  const Tokens source = md::tokenize("validate auth tokens in Redis cache");
  // The result follows the order of the ids asked for, so services.gate comes first although the
  // state lists architecture before it. The text given as facts of odd, the unknown ghost and none
  // yield no row.
  const auto found = md::filter_facts_by_tokens(
      source, {"services.gate", "architecture.odd", "architecture.none", "architecture.ghost", "architecture.cache"},
      state);
  std::vector<std::pair<std::string, std::vector<std::string>>> rows(found.begin(), found.end());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                      {"services.gate", {"auth redis tokens"}},
                      {"architecture.cache", {"Validates auth tokens against Redis before any DB read"}}}));
  EXPECT_TRUE(md::filter_facts_by_tokens({}, {"architecture.cache"}, state).empty());
  EXPECT_TRUE(md::filter_facts_by_tokens(source, {"architecture.cache"}, Json()).empty());
}

TEST(MonitorSimilarity, CollectStateElementsInCategoryOrder) {
  const Json state = vorbix::platform::yaml::load(R"(
data_model: {entities: {order: {description: An order, facts: [f1]}}}
data_flows: {sync: {description: Flow}}
tech_stack: {python: {description: Lang}}
services: {api: {description: 12, facts: one text}}
architecture: {core: {facts: [a, 3, b]}, skip: not a map}
)");
  // Categories come out in a fixed order, not that of the document, which is written the other way
  // round here. The tech_stack category is left out, a numeric description becomes empty text, and
  // facts that are no list become an empty list. Entities carry the extra level in their id.
  EXPECT_EQ(md::collect_state_elements(state).dump(),
            R"({"architecture.core":{"description":"","facts":["a","b"]},)"
            R"("services.api":{"description":"","facts":[]},)"
            R"("data_flows.sync":{"description":"Flow","facts":[]},)"
            R"("data_model.entities.order":{"description":"An order","facts":["f1"]}})");
  EXPECT_EQ(md::collect_state_elements(Json::array()), Json::object());
}

TEST(MonitorSimilarity, UnmappedFilesBorrowTheElementsOfTheirOwnDirectory) {
  const auto elements = md::build_file_to_elements(vorbix::platform::yaml::load(R"(
A: [src/api/a.ts, src/api/b.ts, wide/1.ts, wide/2.ts, wide/3.ts, five/x.ts]
B: [src/api/b.ts, wide/4.ts, wide/5.ts, wide/6.ts, five/x.ts]
C: [wide/7.ts, five/x.ts, src/cmd/]
D: [wide/8.ts, five/x.ts, Makefile]
E: [wide/9.ts, five/x.ts]
F: [wide/10.ts]
)"));
  // Only files directly in the same directory count, so src/api/next/x.ts gets nothing from
  // src/api/. Makefile2 sits at the root and borrows nothing from Makefile either.
  const auto [suggested, remaining] = md::suggest_elements_for_unmapped(
      {"src/api/c.ts", "src/api/next/x.ts", "src/new/d.ts", "Makefile2", "wide/new.ts", "five/y.ts", "src/cmd/z.ts"},
      elements);
  using Lent = std::map<std::string, std::vector<std::string>>;
  // Up to five elements are all lent, as five/y.ts shows. The directory wide/ has six, so only the
  // one with the most files is lent: A and B have three files each, and the tie goes to B.
  EXPECT_EQ(suggested, (Lent{{"A", {"five/y.ts", "src/api/c.ts"}},
                             {"B", {"five/y.ts", "src/api/c.ts", "wide/new.ts"}},  // tie of A and B: the greater
                             {"C", {"five/y.ts", "src/cmd/z.ts"}},                // a directory key counts for its directory
                             {"D", {"five/y.ts"}},
                             {"E", {"five/y.ts"}}}));
  EXPECT_EQ(remaining, (Tokens{"Makefile2", "src/api/next/x.ts", "src/new/d.ts"}));
  const auto none = md::suggest_elements_for_unmapped({"a/b.ts"}, md::FileToElements{});
  EXPECT_TRUE(none.suggested.empty());
  EXPECT_EQ(none.remaining, Tokens{"a/b.ts"});
}
