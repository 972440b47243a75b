/*
 * Checks that _union turns a config's projects map into path and project_id rows, in the order
 * written and without the empty path.
 */
#include "vorbix/commands/workspace.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using vorbix::Json;
using vorbix::commands::workspace::_union;

TEST(Workspaces, EveryRecordedRepositoryInOrder) {
  const Json cfg = Json::parse(R"({"api_key": "k", "projects": {"/w/b": "2", "/w/a": 1, "": "3"}})");
  const auto all = _union(cfg);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], Json::parse(R"({"path": "/w/b", "project_id": "2"})"));
  EXPECT_EQ(all[1]["path"], "/w/a");
  // A missing map, a null config and an array in its place all give no rows.
  for (const Json& odd : {Json::object(), Json(nullptr), Json{{"projects", Json::array({"/w"})}}})
    EXPECT_TRUE(_union(odd).empty()) << odd.dump();
}
