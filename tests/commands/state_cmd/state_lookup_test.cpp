// `state lookup` and `state context` through the built binary, on caches a
// real sync filled: path forms, the fallbacks, the errors and the text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/state_cmd/state_fixture.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
namespace monitor_data = services::monitor_data;
namespace stdfs = std::filesystem;

constexpr const char* kMap = R"(metadata: {version: 3}
architecture.web:
  - {file: src/a.ts, methods: [render], role: view}
architecture.api-server:
  - {file: src/a.ts, methods: [get, put], role: entry}
  - {file: src/a.ts, role: "second [red]role"}
  - {file: src/b.ts, methods: [other]}
  - lib/
)";

constexpr const char* kState = R"(metadata: {version: 1}
architecture:
  api-server:
    type: service
    facts: ["Handles every request", "Keeps no session"]
  web:
    facts: {owner: team-a, "[red]x": "\e[31mred"}
)";

constexpr const char* kRules = R"(constraints:
  no-raw-sql:
    description: No raw SQL in request handlers
    scope: [architecture.api-server]
)";

class StateLookup : public ::testing::Test {
 protected:
  void SetUp() override { s.sync(kMap, kState, kRules); }
  StateRepo s;
};

TEST_F(StateLookup, PathFormsGiveTheSameSortedAnswer) {
  // The map names src/a.ts twice under api-server: the element comes twice.
  const std::string expected = "architecture.api-server\narchitecture.api-server\narchitecture.web\n";
  for (const std::string& form : {std::string("src/a.ts"), (s.repo.root() / "src/a.ts").string(),
                                  std::string("src\\a.ts"), std::string("./src/../src/a.ts")}) {
    const RunResult run = s.vorbix({"state", "lookup", "-f", form});
    EXPECT_EQ(run.status, 0) << form << run.err;
    EXPECT_EQ(run.out, expected) << form;
  }
  // From a subdirectory the path is still taken from the top of the repository.
  s.repo.write("src/keep", "");
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "src/a.ts"}, "src").out, expected);
  // A new file under a mapped directory, and a short suffix of a mapped path.
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "lib/new.py"}).out, "architecture.api-server\n");
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "b.ts"}).out, "architecture.api-server\n");
}

TEST_F(StateLookup, UnmappedAndOutsideFilesAreNoFailure) {
  RunResult run = s.vorbix({"state", "lookup", "-f", "docs/x.md"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "docs/x.md: not tracked in map\n");
  run = s.vorbix({"state", "lookup", "-f", "/elsewhere/a.ts", "--format", "full"});
  EXPECT_EQ(run.out, "/elsewhere/a.ts: not tracked in map\n");
  EXPECT_EQ(s.vorbix({"state", "context", "-f", "docs/x.md"}).out, "docs/x.md: not tracked in map\n");
}

TEST_F(StateLookup, FullFormShowsEvidenceOfThisFileOnly) {
  const RunResult run = s.vorbix({"state", "lookup", "-f", "src/a.ts", "--format", "full"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string api = "\u2726 Api Server (architecture.api-server)\n"
                          "  methods: get, put\n"
                          "  role: entry\n"
                          "  role: second [red]role\n";
  EXPECT_EQ(run.out, api + api +
            "\u2726 Web (architecture.web)\n"
            "  methods: render\n"
            "  role: view\n");
  // Found through the directory entry: the element, without evidence lines.
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "lib/new.py", "--format", "full"}).out,
            "\u2726 Api Server (architecture.api-server)\n");
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "a", "--format", "long"}).status, 2);
}

TEST_F(StateLookup, ContextPrintsElementsFactsAndRules) {
  s.repo.write(".vorbix/.platform/vorbixmap.yaml", "architecture.api-server:\n  - {file: src/a.ts}\n");
  const RunResult run = s.vorbix({"state", "context", "-f", "src/a.ts"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "src/a.ts\n"
            "\n"
            "Elements:\n"
            "  \u2726 Api Server (architecture.api-server)\n"
            "    Handles every request\n"
            "    Keeps no session\n"
            "\n"
            "Rules:\n"
            "  CONSTRAINT: No raw SQL in request handlers\n");
}

TEST_F(StateLookup, FactsAreShownAsTextNeverAsMarkupOrControls) {
  s.repo.write(".vorbix/.platform/vorbixmap.yaml", "architecture.web:\n  - src/w.ts\n");
  const RunResult run = s.vorbix({"state", "context", "-f", "src/w.ts"});
  EXPECT_EQ(run.out,
            "src/w.ts\n\nElements:\n"
            "  \u2726 Web (architecture.web)\n"
            "    owner: team-a\n"
            "    [red]x: [31mred\n");
}

// The brief form is plain text for hooks: a path or map key carrying a
// terminal escape reaches the terminal without it.
TEST_F(StateLookup, BriefFormDropsControlCharacters) {
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "x\x1b[31my"}).out, "x[31my: not tracked in map\n");
  s.repo.write(".vorbix/.platform/vorbixmap.yaml", "\"architecture.a\\e[31mb\":\n  - src/w.ts\n");
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "src/w.ts"}).out, "architecture.a[31mb\n");
}

// Sync leaves the map's index beside the map; a lookup believes it only
// while it is the index of the map there now, and rebuilds it otherwise.
TEST_F(StateLookup, TheIndexFollowsTheMap) {
  const stdfs::path map = s.repo.root() / ".vorbix/.platform/vorbixmap.yaml";
  const stdfs::path index = monitor_data::map_index_file(map);
  ASSERT_TRUE(monitor_data::map_index_fresh(map)) << "sync writes the index";
  const std::string expected = "architecture.api-server\narchitecture.api-server\narchitecture.web\n";
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "src/a.ts"}).out, expected);

  s.repo.write(".vorbix/.platform/vorbixmap.yaml", "architecture.new: [src/a.ts]\n");  // by hand, no index
  EXPECT_FALSE(monitor_data::map_index_fresh(map));
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "src/a.ts"}).out, "architecture.new\n");
  EXPECT_TRUE(monitor_data::map_index_fresh(map)) << "the lookup rebuilt it";
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "src/a.ts"}).out, "architecture.new\n");

  const std::string good = platform::fs::read_bytes(index);
  for (const std::string& bad : {std::string("garbage"), good.substr(0, good.size() - 3),
                                 good.substr(0, good.size() - 4) + "\xff\xff\xff\xff"}) {
    platform::fs::write_atomic(index, bad);
    EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "src/a.ts"}).out, "architecture.new\n");
    EXPECT_EQ(platform::fs::read_bytes(index), good) << "a damaged index is replaced";
  }
  stdfs::remove(map);
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "src/a.ts"}).status, 1) << "an index without its map answers nothing";
}

TEST(StateLookupCaches, MissingOrCorruptMapEndsWithStatusOne) {
  StateRepo s;
  const std::string map = (s.repo.root() / ".vorbix/.platform/vorbixmap.yaml").string();
  for (const char* command : {"lookup", "context"}) {
    RunResult run = s.vorbix({"state", command, "-f", "src/a.ts"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: vorbixmap not found at " + map + "\nRun 'vorbix sync' to populate the cache.\n");
  }
  s.repo.write(".vorbix/.platform/vorbixmap.yaml", "- a\n- b\n");
  RunResult run = s.vorbix({"state", "impact"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: vorbixmap at " + map + " is corrupt or unparseable.\nRun 'vorbix sync' to regenerate the cache.\n");
  // An empty map is no error: every file is unmapped.
  s.repo.write(".vorbix/.platform/vorbixmap.yaml", "# nothing yet\n");
  EXPECT_EQ(s.vorbix({"state", "lookup", "-f", "src/a.ts"}).out, "src/a.ts: not tracked in map\n");
}

}  // namespace
}  // namespace vorbix::testing
