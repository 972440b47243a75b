// `state show` through the built binary: the overview, categories, entries
// with evidence, the system context, and the contract line with its fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/state_cmd/state_fixture.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The four categories have different shapes on purpose: a mapping of entries, a mapping with an
// entities level, a list and a bare string. The views count and print each of them differently.
constexpr const char* kState = R"(metadata: {version: 2, serial: 7, commit_sha: 0123456789abcdef}
architecture:
  api-server:
    type: service
    description: Serves the API
    facts: ["Keeps no session"]
data_model:
  entities:
    user: {description: A user}
tech_stack: [cpp]
notes: plain
)";

// The second key is a child of architecture.api-server, while architecture.api merely shares its
// opening letters. Evidence must follow the dots in a key, not a plain text prefix.
constexpr const char* kMap = R"(architecture.api-server:
  - {file: src/api.cpp, methods: [serve], role: entry}
architecture.api-server.db:
  - src/db.cpp
architecture.api:
  - src/other.cpp
)";

class StateShow : public ::testing::Test {
 protected:
  void SetUp() override { s.sync(kMap, kState); }
  StateRepo s;
};

TEST_F(StateShow, OverviewCountsEntries) {
  // The heading is on the second line and ends in spaces, so the name has to be searched for and
  // trimmed to give "Shop".
  s.repo.write(".vorbix/.platform/system-context.md", "intro\n# System: Shop  \n");
  const RunResult run = s.vorbix({"state", "show", "-v"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The commit is cut to its first eight characters: 0123456789abcdef is shown as 01234567.
  EXPECT_THAT(run.out, HasSubstr("Version: 2  Serial: 7  Commit: 01234567\n"));
  // Categories keep the order of the state file. data_model counts what is under entities and says
  // "entity", the list counts its items, and the bare string gets no count at all.
  EXPECT_THAT(run.out, HasSubstr("  architecture (1 entry)\n  data_model (1 entity)\n  tech_stack (1 entry)\n  notes\n"));
  EXPECT_THAT(run.out, HasSubstr("Part of system: Shop\n"));
}

TEST_F(StateShow, CategoryAndEntryViews) {
  RunResult run = s.vorbix({"state", "show", "-c", "architecture"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("State: architecture"));
  EXPECT_THAT(run.out, HasSubstr("api-server"));
  // Without -v the category view names its entries but holds back their facts; the next call adds
  // -v and finds them.
  EXPECT_THAT(run.out, Not(HasSubstr("Keeps no session")));
  EXPECT_THAT(s.vorbix({"state", "show", "-c", "architecture", "-v"}).out, HasSubstr("Keeps no session"));

  run = s.vorbix({"state", "show", "-e", "architecture.api-server", "-v"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("type: service"));
  // The entry's own evidence, then its sub-entry's; a key sharing only the letters is left out.
  EXPECT_THAT(run.out, HasSubstr("evidence\n    src/api.cpp \u2192 serve (entry)\n  architecture.api-server.db\n"
                                 "    src/db.cpp\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("src/other.cpp")));
  // -e also takes a bare category name, and a list is then printed as bullets.
  EXPECT_THAT(s.vorbix({"state", "show", "-e", "tech_stack"}).out, HasSubstr("  \u2022 cpp\n"));

  // A map that does not parse costs the evidence, not the view.
  s.repo.write(".vorbix/.platform/vorbixmap.yaml", "a: [\n");
  // The broken map is reported on stderr while the entry still prints with status 0, because the
  // state is a separate cache and remains readable.
  run = s.vorbix({"state", "show", "-e", "architecture.api-server", "-v"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("Map cache is corrupt. Run vorbix sync to refresh."));
  EXPECT_THAT(run.out, HasSubstr("type: service"));
  EXPECT_THAT(run.out, Not(HasSubstr("evidence")));
}

TEST_F(StateShow, FailuresAndTheirStatuses) {
  RunResult run = s.vorbix({"state", "show", "-c", "nope"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Unknown category: nope"));
  // The two streams are joined because the test fixes the wording of the hint, not the stream it
  // goes to. The categories come in file order, as in the overview.
  EXPECT_THAT(run.out + run.err, HasSubstr("Available categories: architecture, data_model, tech_stack, notes"));
  run = s.vorbix({"state", "show", "-e", "architecture.none"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Entry not found: architecture.none"));
  // This flag conflict ends with status 1, unlike the --json conflicts below, which end with 2.
  run = s.vorbix({"state", "show", "--system", "-c", "architecture"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("--system cannot be combined with -c, -e, or -v."));
  // The three cases are --json without a category, --json with -e, and --json with a category but
  // also -v. The last shows that giving -c does not excuse the extra flag.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"state", "show", "--json"}, {"state", "show", "--json", "-e", "x"},
           {"state", "show", "--json", "-c", "architecture", "-v"}}) {
    run = s.vorbix(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("--json requires -c/--category and is not combinable with -e, -v, or --system."));
  }
  // Three broken states get three messages: text that does not parse, text that parses but is an
  // empty list, and no file at all. They run in this order because the last step removes the file
  // the others overwrite.
  s.repo.write(".vorbix/.platform/vorbixstate.yaml", "a: [\n");
  EXPECT_THAT(s.vorbix({"state", "show"}).err, HasSubstr("State cache is corrupt."));
  s.repo.write(".vorbix/.platform/vorbixstate.yaml", "[]\n");
  EXPECT_THAT(s.vorbix({"state", "show"}).err, HasSubstr("State cache is empty or corrupt."));
  // The JSON form does not use the text view's error for the same empty list; it reports the
  // category as unknown inside the usual envelope.
  EXPECT_THAT(s.vorbix({"state", "show", "--json", "-c", "architecture"}).out, HasSubstr("\"unknown_category\""));
  std::filesystem::remove(s.repo.root() / ".vorbix/.platform/vorbixstate.yaml");
  run = s.vorbix({"state", "show"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("No project state found. Run vorbix state bootstrap --help to get started."));
}

TEST_F(StateShow, SystemContextWithItsMappingsFence) {
  s.repo.write(".vorbix/.platform/system-context.md", "# System: Shop\n\nThe shop's services.\n");
  s.repo.write(".vorbix/.platform/system-mappings.yaml", "\nweb: [api]\n\n");
  const RunResult run = s.vorbix({"state", "show", "--system"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("The shop's services."));
  EXPECT_THAT(run.out, HasSubstr("Cross-Project Mappings"));
  EXPECT_THAT(run.out, HasSubstr("web: [api]"));
  // The mappings file stays in place, so this shows that mappings alone do not make a system
  // context.
  std::filesystem::remove(s.repo.root() / ".vorbix/.platform/system-context.md");
  // The command runs twice, once for each stream, so the message is accepted on either. The call
  // changes nothing the second run depends on.
  EXPECT_THAT(s.vorbix({"state", "show", "--system"}).out + s.vorbix({"state", "show", "--system"}).err,
              HasSubstr("No system context cached."));
}

TEST_F(StateShow, JsonAnswersFromTheCacheWithoutTheService) {
  // SetUp's sync has already called the fake service. Clearing its log here lets the empty check
  // at the end speak for this test's commands alone.
  s.fake.clear_requests();
  s.repo.write(".vorbix/.platform/config.yaml", "{}\n");  // not linked: the contract still answers
  const RunResult run = s.vorbix({"state", "show", "--json", "-c", "data_model"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"v":1,"data":{"available":true,"category":"data_model","data":{"entities":{"user":{"description":"A user"}}},"reason":null}})"
            "\n");
  // An unknown category still gets a full envelope, with available false, data null and a reason
  // in place of an error text.
  EXPECT_EQ(s.vorbix({"state", "show", "--json", "-c", "nope"}).out,
            R"({"v":1,"data":{"available":false,"category":"nope","data":null,"reason":"unknown_category"}})"
            "\n");
  // A bare value is nothing the contract can carry.
  EXPECT_EQ(s.vorbix({"state", "show", "--json", "-c", "notes"}).out,
            R"({"v":1,"data":{"available":false,"category":"notes","data":null,"reason":"unknown_category"}})"
            "\n");
  EXPECT_TRUE(s.fake.requests().empty());
}

// Uses a bare StateRepo, not the fixture, because that one syncs in SetUp and would leave the
// cache file this test needs to be absent.
TEST(StateShowFetch, JsonWithoutACacheFileFetchesOnce) {
  StateRepo s;
  routes::declarative(s.fake, kStateProject, "declarative", kState, "\"state-9\"");
  // The expected text stops after the first entry's key, so the comparison is of the beginning
  // only: rfind with position 0 returns 0 just when the output starts with it.
  const std::string expected_head = R"({"v":1,"data":{"available":true,"category":"architecture","data":{"api-server")";
  RunResult run = s.vorbix({"state", "show", "--json", "-c", "architecture"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind(expected_head, 0), 0u) << run.out;
  EXPECT_EQ(s.fake.requests_to("GET", routes::state_project(kStateProject) + "/declarative").size(), 1u);
  // The file is there now: the next answer needs no request.
  run = s.vorbix({"state", "show", "--json", "-c", "architecture"});
  EXPECT_EQ(run.out.rfind(expected_head, 0), 0u);
  // The count is still one after two commands, so the second answer came from the file that the
  // first one stored.
  EXPECT_EQ(s.fake.requests_to("GET", routes::state_project(kStateProject) + "/declarative").size(), 1u);
}

TEST(StateShowFetch, NotLinkedExplainsAndEndsWithZero) {
  StateRepo s;
  // An empty config replaces the one with the project id, and no sync has run, so there is neither
  // a link nor a cached state.
  s.repo.write(".vorbix/.platform/config.yaml", "{}\n");
  // In a linked repository --system with -c is refused with status 1. Here the missing link is
  // noticed first, so the same flags end with an explanation and status 0.
  const RunResult run = s.vorbix({"state", "show", "--system", "-c", "architecture"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out + run.err, HasSubstr("This repo is not linked to a vorbix project."));
  // The reason is no_analysis, not unknown_category: with no cache and no project to fetch from,
  // there is no state in which to look for the category.
  EXPECT_EQ(s.vorbix({"state", "show", "--json", "-c", "architecture"}).out,
            R"({"v":1,"data":{"available":false,"category":"architecture","data":null,"reason":"no_analysis"}})"
            "\n");
}

}  // namespace
}  // namespace vorbix::testing

namespace vorbix::testing {
namespace {

// Runs without a repository or a linked project, so help must not depend on either.
TEST(StateGroup, HelpListsEveryCommandAndBootstrapStaysInTheGroup) {
  TempHome home;
  RunResult run = run_vorbix({"state", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, ::testing::HasSubstr("Navigate project state."));
  EXPECT_THAT(run.out, ::testing::HasSubstr("    vorbix state lookup -f <path>                 # File \u2192 elements (for hooks)\n"));
  // The two leading spaces and the trailing one make each name match as a listed command, not as
  // part of a longer word.
  for (const char* command : {"show", "lookup", "context", "impact", "diff", "bootstrap"})
    EXPECT_THAT(run.out, ::testing::HasSubstr("  " + std::string(command) + " ")) << command;
  // Bootstrap has to answer with its own help text, which shows that the group passes --help on to
  // the subcommand.
  run = run_vorbix({"state", "bootstrap", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, ::testing::HasSubstr("Generate project state by analyzing the local codebase."));
}

}  // namespace
}  // namespace vorbix::testing
