// Behaviour sheet of element names, parents, the element tree and dot-path
// look-ups over the cached state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace md = vorbix::services::monitor_data;
using vorbix::Json;
using Rows = std::vector<md::TreeRow>;

// Only the part after the last dot is used, with hyphens and underscores turned into spaces. A
// letter is capitalised after anything that is not a letter, hence "Oauth2Client", and the rest is
// lowered, so "API" becomes "Api". A trailing hyphen leaves a trailing space.
TEST(MonitorElements, DisplayNameIsTheTitledSlug) {
  const std::pair<const char*, const char*> cases[] = {
      {"architecture.api-server", "Api Server"}, {"data_model.entities.user_account", "User Account"},
      {"core", "Core"},                          {"", ""},
      {"architecture.edge-", "Edge "},           {"x.s3-bucket", "S3 Bucket"},
      {"x.oauth2client", "Oauth2Client"},        {"x.API-gateway", "Api Gateway"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(md::get_element_display_name(path, Json()), name) << path;
}

// The parent's name replaces the last part of the element's own path, so "order" with the parent
// "customer" stays under data_model.entities.
TEST(MonitorElements, ParentWithinTheElementsOwnCategory) {
  const Json state = Json::parse(R"({
    "architecture": {"api-server": {"parent": "gateway"}, "a": {"parent": "null"}, "b": {"parent": ""},
                     "c": {"parent": 3}, "d": ["parent"], "e": {"parent": "x.y"}},
    "data_model": {"entities": {"order": {"parent": "customer"}}}
  })");
  EXPECT_EQ(md::get_element_parent("architecture.api-server", state), "architecture.gateway");
  EXPECT_EQ(md::get_element_parent("data_model.entities.order", state), "data_model.entities.customer");
  // A dot inside the parent's name is not interpreted; the text is appended as it stands.
  EXPECT_EQ(md::get_element_parent("architecture.e", state), "architecture.x.y");
  // No parent results from a path without an element, the text "null", an empty or non-text value,
  // an entry that is a list, and paths absent from the state.
  for (const char* none : {"architecture", "architecture.a", "architecture.b", "architecture.c", "architecture.d",
                           "architecture.missing", "services.api-server"})
    EXPECT_EQ(md::get_element_parent(none, state), std::nullopt) << none;
  EXPECT_EQ(md::get_element_parent("architecture.api-server", Json()), std::nullopt);
  EXPECT_EQ(md::get_element_parent("architecture.api-server", Json::object()), std::nullopt);
}

TEST(MonitorElements, TreeIsADepthFirstForestInCodePointOrder) {
  const Json state = Json::parse(R"({"a": {
    "B": {"parent": "A"}, "C": {"parent": "B"}, "X": {"parent": "R1"}, "Y": {"parent": "R1"}, "Z": {"parent": "Y"},
    "self": {"parent": "self"}, "p": {"parent": "q"}, "q": {"parent": "p"}, "under": {"parent": "self"}}})");
  EXPECT_TRUE(md::build_element_tree({}, state).empty());
  // The input order does not matter: each row holds a path and its depth, and a child follows its
  // parent.
  EXPECT_EQ(md::build_element_tree({"a.C", "a.A", "a.B"}, state), (Rows{{"a.A", 0}, {"a.B", 1}, {"a.C", 2}}));
  // B is not in the list, so C becomes a root. It is not moved up to A, although A is its
  // grandparent.
  EXPECT_EQ(md::build_element_tree({"a.C", "a.A"}, state), (Rows{{"a.A", 0}, {"a.C", 0}}));
  // Siblings are sorted, and the subtree of Y is finished before the next root begins.
  EXPECT_EQ(md::build_element_tree({"a.R2", "a.Y", "a.Z", "a.X", "a.R1"}, state),
            (Rows{{"a.R1", 0}, {"a.X", 1}, {"a.Y", 1}, {"a.Z", 2}, {"a.R2", 0}}));
  EXPECT_EQ(md::build_element_tree({"services.alpha", "architecture.zeta", "architecture.Zeta"}, Json()),
            (Rows{{"architecture.Zeta", 0}, {"architecture.zeta", 0}, {"services.alpha", 0}}));
}

// Elements that only have each other as parents are reachable from no root, and a plain walk would
// drop them. A row already shown is not repeated, which also ends the walk: p shows q below it,
// and q does not show p again.
TEST(MonitorElements, ElementsInAParentLoopStillGetOneRowEach) {
  const Json state = Json::parse(R"({"a": {
    "self": {"parent": "self"}, "p": {"parent": "q"}, "q": {"parent": "p"}, "under": {"parent": "self"},
    "kid": {"parent": "q"}}})");
  // After the reachable forest, the loops follow as roots in code-point
  // order, each with what hangs below it and is not shown yet.
  EXPECT_EQ(md::build_element_tree({"a.self", "a.p", "a.q", "a.under", "a.A"}, state),
            (Rows{{"a.A", 0}, {"a.p", 0}, {"a.q", 1}, {"a.self", 0}, {"a.under", 1}}));
  // Whatever the walk cannot reach takes its turn as a root, so an element
  // hanging below a loop may come before it.
  EXPECT_EQ(md::build_element_tree({"a.kid", "a.q", "a.p"}, state), (Rows{{"a.kid", 0}, {"a.p", 0}, {"a.q", 1}}));
  EXPECT_EQ(md::build_element_tree({"a.self"}, state), (Rows{{"a.self", 0}}));
}

// Each step needs an object: a number, or a list with an index such as "l.0", ends the look-up. A
// null value gives the same null pointer as a missing one, so callers cannot tell them apart.
TEST(MonitorElements, ResolveDotPathFollowsMapsOnly) {
  const Json data = Json::parse(R"({"a": {"b": 1, "n": null}, "l": ["x"]})");
  // ASSERT, not EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(md::resolve_dot_path(data, "a.b"), nullptr);
  EXPECT_EQ(*md::resolve_dot_path(data, "a.b"), 1);
  EXPECT_EQ(*md::resolve_dot_path(data, "a"), data["a"]);
  for (const char* none : {"a.c", "a.b.c", "l.0", "a.n", ""}) EXPECT_EQ(md::resolve_dot_path(data, none), nullptr) << none;
}
