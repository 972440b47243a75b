// File names git would quote (non-ASCII letters, spaces, backslashes, tabs,
// newlines, quotes) through every impact view: each is named as it is on
// disk, and the mapped ones are found in the map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/state_cmd/state_fixture.hpp"
#include "support/mcp_host.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two mapped names staged, one mapped name changed but not staged, and
// unmapped names of each kind beside them.
constexpr const char* kMappedStaged[] = {"src/api/s\u00e9rveur.py", "src/api/with space.py"};
// The C++ literal holds one backslash, so the file on disk is back\slash.py. It is committed
// before the sync and changed afterwards, which makes it the only modified file in this fixture,
// where the others are all new.
constexpr const char* kMappedUnstaged = "src/api/back\\slash.py";
constexpr const char* kUnmappedStaged[] = {"docs/tab\there.md", "docs/quo\"te.md"};
constexpr const char* kUnmappedUntracked = "docs/new\nline.md";

constexpr const char* kMap = R"(architecture.api-server:
  - {file: "src/api/s\u00e9rveur.py"}
  - {file: "src/api/with space.py"}
  - {file: "src/api/back\\slash.py"}
)";

class StateImpactNames : public ::testing::Test {
 protected:
  void SetUp() override {
    s.repo.write(kMappedUnstaged, "one\n");
    s.repo.commit("code");
    s.sync(kMap);
    // Whatever the sync wrote is committed before the test names exist, so only those names show
    // up as changes later. --allow-empty keeps git from failing when there is nothing to commit.
    s.repo.git({"add", "-A"});
    s.repo.git({"commit", "-q", "--allow-empty", "-m", "instructions"});
    for (const char* name : kMappedStaged) s.repo.write(name, "x\n");
    for (const char* name : kUnmappedStaged) s.repo.write(name, "x\n");
    // Naming the four files, rather than adding everything, leaves the backslash and newline names
    // out of the index. The staged and full views therefore have different answers to give.
    s.repo.stage({kMappedStaged[0], kMappedStaged[1], kUnmappedStaged[0], kUnmappedStaged[1]});
    s.repo.write(kMappedUnstaged, "two\n");
    s.repo.write(kUnmappedUntracked, "x\n");
  }

  // Unwraps the "data" member of the JSON envelope. The status check is an EXPECT because an
  // ASSERT cannot be used in a function that returns a value.
  Json impact_data(const std::vector<std::string>& args) {
    const RunResult run = s.vorbix(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return platform::json::loads(run.out)["data"];
  }

  StateRepo s;
};

TEST_F(StateImpactNames, JsonViewsNameEachFileExactly) {
  const Json staged = impact_data({"state", "impact", "--staged", "--json"});
  EXPECT_EQ(staged["affected_elements"],
            Json({{"architecture.api-server", {kMappedStaged[0], kMappedStaged[1]}}}));
  // Unmapped names come sorted, not in the order they were staged: quo sorts before tab, and in
  // the full view new comes before both.
  EXPECT_EQ(staged["unmapped_files"], Json({kUnmappedStaged[1], kUnmappedStaged[0]}));

  const Json all = impact_data({"state", "impact", "--json"});
  EXPECT_EQ(all["affected_elements"],
            Json({{"architecture.api-server", {kMappedUnstaged, kMappedStaged[0], kMappedStaged[1]}}}));
  EXPECT_EQ(all["unmapped_files"], Json({kUnmappedUntracked, kUnmappedStaged[1], kUnmappedStaged[0]}));

  // The MCP tool over the uncommitted files answers as the command does.
  JsonRpcDriver server(s.repo.root());
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_change_impact","arguments":{}}})");
  const auto line = server.read_line();
  ASSERT_TRUE(line.has_value());
  // The tool's answer is JSON carried as a string inside the JSON-RPC reply, so it is parsed a
  // second time. It has no "data" envelope of its own.
  const std::string text = platform::json::loads(*line)["result"]["content"][0]["text"];
  const Json tool = platform::json::loads(text);
  EXPECT_EQ(tool["affected_elements"], all["affected_elements"]);
  EXPECT_EQ(tool["unmapped_files"], all["unmapped_files"]);
  EXPECT_EQ(server.close_and_wait(5.0), 0);
}

TEST_F(StateImpactNames, TextViewsListMappedNamesUnderTheirElement) {
  const RunResult staged = s.vorbix({"state", "impact", "--staged"});
  ASSERT_EQ(staged.status, 0) << staged.err;
  EXPECT_THAT(staged.out, HasSubstr("Api Server"));
  // The newline straight after the name proves that no "not in map" suffix follows it.
  EXPECT_THAT(staged.out, HasSubstr("+ src/api/s\u00e9rveur.py\n"));
  EXPECT_THAT(staged.out, HasSubstr("+ src/api/with space.py\n"));
  EXPECT_THAT(staged.out, HasSubstr("+ docs/quo\"te.md  \u00b7 not in map"));
  EXPECT_THAT(staged.out, Not(HasSubstr("back\\slash")));
  // Git's quoted form writes the accented letter as the octal bytes \303\251, so finding \303
  // would mean that a quoted name had leaked through.
  EXPECT_THAT(staged.out, Not(HasSubstr("\\303")));

  const RunResult all = s.vorbix({"state", "impact"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(all.out, HasSubstr("~ src/api/back\\slash.py\n"));
  EXPECT_THAT(all.out, HasSubstr("+ src/api/s\u00e9rveur.py\n"));
  // Only the tail of each name is matched, so the check also catches a line whose earlier part was
  // spelled differently.
  EXPECT_THAT(all.out, Not(HasSubstr("slash.py  \u00b7 not in map")));
  EXPECT_THAT(all.out, Not(HasSubstr("rveur.py  \u00b7 not in map")));
}

}  // namespace
}  // namespace vorbix::testing
