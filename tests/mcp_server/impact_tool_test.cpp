// The change-impact tool over a real repository's cached map.
#include <gtest/gtest.h>

#include "support/temp_dirs.hpp"
#include "vorbix/mcp_server/impact_tool.hpp"
#include "vorbix/platform/json.hpp"

namespace tool = vorbix::mcp_server::impact_tool;
using vorbix::Json;

// Calls the impact tool directly, without the protocol, on a repository with one staged file that
// the map knows and one untracked file that it does not.
TEST(ImpactTool, AnswersForTheGivenFilesOrTheUncommittedOnes) {
  vorbix::testing::TempRepo repo;
  repo.write(".vorbix/.platform/vorbixmap.yaml", "architecture.api: [src/api.ts]\n");
  repo.write(".vorbix/.platform/vorbixrules.yaml", "guardrails: {small: {scope: [architecture.api], title: Keep it small}}\n");
  // With .vorbix/ ignored, the map and the rules are not uncommitted files themselves and stay out
  // of the answer.
  repo.write(".gitignore", ".vorbix/\n");
  repo.commit("init");
  repo.write("src/api.ts", "x\n");
  repo.write("src/new.ts", "y\n");
  repo.stage({"src/api.ts"});

  const std::string both =
      R"({"affected_elements":{"architecture.api":["src/api.ts"]},)"
      R"("applicable_rules":{"small":{"slug":"small","type":"guardrail","label":"Keep it small"}},)"
      R"("unmapped_files":["src/new.ts"],"has_map":true})";
  EXPECT_EQ(tool::call(repo.root(), Json::object()).dump(), both);
  // An absolute path inside the repository and a relative one give the same answer as no argument,
  // and the 3, not being a string, is passed over.
  EXPECT_EQ(tool::call(repo.root(), Json{{"files", {(repo.root() / "src/api.ts").string(), "src/new.ts", 3}}}).dump(),
            both);
  // An empty list is not a missing one: it does not fall back to the uncommitted files.
  EXPECT_EQ(tool::call(repo.root(), Json{{"files", Json::array()}})["has_map"], false);
  EXPECT_EQ(tool::tool_info().name, "get_change_impact");
}
