// `state diff` through the built binary over real commits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dirs.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;

// Commits successive versions of a state file to a temporary repository and compares what the diff
// command prints and returns. Without options the command compares HEAD~1 with HEAD, so each test
// commits in a set order and each commit shifts both sides. The helper struct holds the home and
// repository and runs the command from the root or from a subfolder.
struct DiffRepo {
  TempHome home;
  TempRepo repo;
  RunResult diff(const std::vector<std::string>& extra = {}, const std::string& subdir = "") const {
    std::vector<std::string> args{"state", "diff"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.cwd = subdir.empty() ? repo.root() : repo.root() / subdir;
    return run_vorbix(args, options);
  }
};

TEST(StateDiff, SortedYamlAndOrderedJson) {
  DiffRepo d;
  d.repo.write(".vorbixstate", "metadata: {version: 1, serial: 1}\narchitecture:\n  zeta: {type: a}\n");
  d.repo.commit("one");
  // Compared with the first commit, serial and the type of zeta change, and generated and alpha
  // are new. version stays at 1, so it must not appear in the output.
  d.repo.write(".vorbixstate",
               "metadata: {version: 1, serial: 2, generated: 2024-01-01T10:00:00Z}\n"
               "architecture:\n  zeta: {type: b}\n  alpha: {name: \u00c9}\n");
  // Makes the subfolder exist, so the next run can start there and must still find the state file
  // at the root.
  d.repo.write("sub/keep", "");
  d.repo.commit("two");

  RunResult run = d.diff({}, "sub");
  EXPECT_EQ(run.status, 0) << run.err;
  // YAML sorts every level, which puts "after" ahead of "before". The timestamp is quoted to stay
  // text, and É is written as is.
  EXPECT_EQ(run.out,
            "architecture:\n"
            "  alpha:\n"
            "    _status: added\n"
            "    name: \u00c9\n"
            "  zeta:\n"
            "    _status: modified\n"
            "    type:\n"
            "      after: b\n"
            "      before: a\n"
            "metadata:\n"
            "  generated:\n"
            "    after: '2024-01-01T10:00:00Z'\n"
            "    before: null\n"
            "  serial:\n"
            "    after: 2\n"
            "    before: 1\n"
            "\n");
  run = d.diff({"--format", "json"});
  EXPECT_EQ(run.status, 0) << run.err;
  // JSON keeps metadata ahead of architecture and "before" ahead of "after", but element names are
  // still sorted: alpha precedes zeta although the file lists it second. É becomes an escape here.
  EXPECT_EQ(run.out,
            "{\n"
            "  \"metadata\": {\n"
            "    \"generated\": {\n"
            "      \"before\": null,\n"
            "      \"after\": \"2024-01-01T10:00:00Z\"\n"
            "    },\n"
            "    \"serial\": {\n"
            "      \"before\": 1,\n"
            "      \"after\": 2\n"
            "    }\n"
            "  },\n"
            "  \"architecture\": {\n"
            "    \"alpha\": {\n"
            "      \"_status\": \"added\",\n"
            "      \"name\": \"\\u00c9\"\n"
            "    },\n"
            "    \"zeta\": {\n"
            "      \"_status\": \"modified\",\n"
            "      \"type\": {\n"
            "        \"before\": \"a\",\n"
            "        \"after\": \"b\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(StateDiff, MissingInvalidAndIdenticalStates) {
  DiffRepo d;
  d.repo.write(".vorbix/cache/state.yaml", "architecture: {a: {type: x}}\n");
  d.repo.git({"add", "-f", ".vorbix/cache/state.yaml"});  // .vorbix/ is excluded in a set-up repository
  d.repo.commit("only");
  // There is only one commit, so HEAD~1 does not exist and the older side is reported as missing.
  RunResult run = d.diff();
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("No .vorbixstate found at ref 'HEAD~1'"));

  d.repo.write(".vorbixstate", "");  // empty: the older path is read at that revision
  d.repo.commit("same");
  // Both sides now resolve to the same cached file, HEAD through the fallback and HEAD~1 directly,
  // so nothing differs and the status is 0.
  run = d.diff();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out + run.err, HasSubstr("No differences found."));
  EXPECT_EQ(d.diff({"--format", "json"}).status, 0);

  // A list is valid YAML but not a mapping. The error names HEAD because the previous commit can
  // still be read through the older path.
  d.repo.write(".vorbixstate", "- a\n- b\n");
  d.repo.commit("list");
  run = d.diff();
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Invalid state at ref 'HEAD': expected YAML mapping, got sequence"));
  // A revision that reads like an option stays a revision.
  run = d.diff({"--from=--output=/tmp/x"});
  // The value is taken whole as a revision name, so the run ends with the ordinary "not found"
  // error and status 1, not the usage status 2 that an unknown format gives.
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("No .vorbixstate found at ref '--output=/tmp/x'"));
  EXPECT_EQ(d.diff({"--format", "toml"}).status, 2);
}

}  // namespace
}  // namespace vorbix::testing
