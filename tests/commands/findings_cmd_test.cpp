// `vorbix findings` through the built binary against the loopback service,
// and its two renderers on a captured console.
#include <gtest/gtest.h>

#include "support/console_capture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/commands/findings_cmd.hpp"

namespace vorbix::commands::findings_cmd {
namespace {

namespace routes = vorbix::testing::routes;
using vorbix::testing::FakeService;
using vorbix::testing::RunOptions;
using vorbix::testing::TempRepo;
using vorbix::testing::run_vorbix;

// Starts each test linked to project 42 and with a key. The service address gets a trailing slash
// on purpose of coverage: the path checked in the list test must still begin with a single one.
class FindingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.setenv("VORBIX_API_URL", fake_.url() + "/");
    home_.setenv("VORBIX_API_KEY", "k-1");
    repo_.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
    in_repo_.cwd = repo_.root();
  }
  // Needs a request to have been recorded already, since it reads the last one.
  std::string query_of_last() const { return fake_.requests().back().query; }

  vorbix::testing::TempHome home_;
  FakeService fake_;
  TempRepo repo_;
  RunOptions in_repo_;
};

TEST_F(FindingsCommands, ListSendsItsFiltersAndPrintsTheResponse) {
  routes::findings(fake_, 42, Json::parse(R"J({"findings": [{"id": 7, "title": "Ünïcode", "zeta": 1, "alpha": 2}],
                                          "total": 1, "syntheticDriftCount": 0})J"));
  ASSERT_EQ(run_vorbix({"findings", "list"}, in_repo_).status, 0);
  EXPECT_EQ(query_of_last(), "limit=50&offset=0&since=30d");
  EXPECT_EQ(fake_.requests().back().path, "/api/agent/projects/42/findings");
  EXPECT_EQ(fake_.requests().back().header("x-api-key"), "k-1");

  // Mixed-case values are sent in lower case, and an empty `--since` removes the default
  // `since=30d` from the query. Parameters follow a fixed order: severity precedes category
  // although the command line has them the other way round.
  const auto filtered = run_vorbix({"findings", "list", "--category", "DRIFT", "--severity", "Error", "--since", "",
                                    "--limit", "500", "--feature-slug", "auth", "--source", "arch-review"},
                                   in_repo_);
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  EXPECT_EQ(query_of_last(), "limit=500&offset=0&severity=error&category=drift&feature_slug=auth&source=arch-review");

  const auto json = run_vorbix({"findings", "list", "--json"}, in_repo_);
  // JSON output is the response indented by two spaces, with non-ASCII characters escaped. Keys
  // keep the order received, so `zeta` stays before `alpha`.
  EXPECT_EQ(json.out, "{\n  \"findings\": [\n    {\n      \"id\": 7,\n      \"title\": \"\\u00dcn\\u00efcode\",\n"
                      "      \"zeta\": 1,\n      \"alpha\": 2\n    }\n  ],\n  \"total\": 1,\n"
                      "  \"syntheticDriftCount\": 0\n}\n");

  // Bad filter values must be refused with status 2 before anything is sent, so the request count
  // may not move.
  const std::size_t before = fake_.requests().size();
  EXPECT_EQ(run_vorbix({"findings", "list", "--category", "style"}, in_repo_).status, 2);
  EXPECT_EQ(run_vorbix({"findings", "list", "--limit", "many"}, in_repo_).status, 2);
  EXPECT_EQ(fake_.requests().size(), before);
}

TEST_F(FindingsCommands, ShowPicksTheFindingById) {
  // The custom raw-string delimiter is needed because the detail text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  routes::findings(fake_, 42, Json::parse(R"J({"findings": [
      {"id": "drift:42:element:auth-service", "title": "first", "detail": "[x] done [link](http://a)"},
      {"id": "drift:42:element:auth-service", "title": "older twin"},
      {"id": 17, "title": "numeric"}]})J"));
  const auto drift = run_vorbix({"findings", "show", "drift:42:element:auth-service"}, in_repo_);
  ASSERT_EQ(drift.status, 0) << drift.err;
  // The command fetches a page of up to 100 and picks the finding from it. An id starting with
  // `drift:` adds the category to the query; the plain id 17 below doesn't. Of two findings with
  // the same id the first is shown.
  EXPECT_EQ(query_of_last(), "limit=100&offset=0&category=drift");
  EXPECT_NE(drift.out.find("  first\n"), std::string::npos) << drift.out;
  EXPECT_NE(drift.out.find("\n[x] done [link](http://a)\n"), std::string::npos) << drift.out;
  EXPECT_EQ(drift.out.find("older twin"), std::string::npos);

  const auto numeric = run_vorbix({"findings", "show", "17", "--json"}, in_repo_);
  EXPECT_EQ(query_of_last(), "limit=100&offset=0");
  // The argument is text while the stored id is a number; they still match, and the id is printed
  // as a number.
  EXPECT_EQ(numeric.out, "{\n  \"id\": 17,\n  \"title\": \"numeric\"\n}\n");

  // One id that doesn't exist and one that differs only in case: ids are compared exactly. Stdout
  // stays empty even with `--json`.
  for (const char* id : {"99", "DRIFT:42:element:auth-service"}) {
    const auto missing = run_vorbix({"findings", "show", id, "--json"}, in_repo_);
    EXPECT_EQ(missing.status, 1) << id;
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find(std::string("No finding with id '") + id + "' in the last 30 days."), std::string::npos);
  }
}

TEST_F(FindingsCommands, TheProjectIsCheckedBeforeTheKey) {
  fake_.on("GET", "/api/agent/projects/42/findings", vorbix::testing::json_answer({{"message", "boom"}}, 500));
  const auto failed = run_vorbix({"findings", "list", "--json"}, in_repo_);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("Failed to fetch findings: "), std::string::npos) << failed.err;

  RunOptions keyless = in_repo_;
  // An empty variable counts as no key. It is set on a copy of the options, so `in_repo_` keeps
  // working with the key from `SetUp`.
  keyless.env["VORBIX_API_KEY"] = "";
  const auto list = run_vorbix({"findings", "list"}, keyless);
  EXPECT_EQ(list.status, 1);
  EXPECT_NE(list.err.find("No API key configured. Run 'vorbix auth login' or set VORBIX_API_KEY."), std::string::npos);
  const auto show = run_vorbix({"findings", "show", "1"}, keyless);
  EXPECT_NE(show.err.find("No API key configured. Run 'vorbix auth login'.\n"), std::string::npos) << show.err;

  // Project id 0 means not linked. The key is still missing in this run, so getting the project
  // message without any mention of a key proves the order of the two checks.
  repo_.write(".vorbix/.platform/config.yaml", "project_id: 0\n");
  fake_.clear_requests();
  const auto unlinked = run_vorbix({"findings", "list"}, keyless);
  EXPECT_EQ(unlinked.status, 1);
  EXPECT_NE(unlinked.err.find("Findings needs a vorbix project — this repo is not linked to one."), std::string::npos);
  EXPECT_EQ(unlinked.err.find("API key"), std::string::npos);
  EXPECT_TRUE(fake_.requests().empty());
}

// Rows go by severity, then category, then date, read from `createdAt` or `created_at`; hence
// "early" precedes "late". An unknown severity ranks after `info`. A missing one ranks there too,
// although it is displayed as `info`, and so row `e` comes last.
TEST(FindingsRendering, TableSortsPadsAndCuts) {
  vorbix::testing::CapturedConsole capture;
  display::output::ConsoleScope scope(capture.console());
  // One character over the limit of 90: the title is cut to 87 characters plus three dots.
  const std::string long_title(91, 't');
  _render_table(Json::parse(R"([
      {"id": "a", "severity": "info", "category": "security", "title": "i-sec", "createdAt": "2024-01-02"},
      {"id": "b", "severity": "warning", "category": "security", "title": "w-sec"},
      {"severity": "error", "category": "rules", "title": ")" + long_title + R"(", "featureSlug": "pay"},
      {"id": "c", "severity": "info", "category": "architecture", "title": "late", "createdAt": "2024-01-03"},
      {"id": "d", "severity": "info", "category": "architecture", "title": "early", "created_at": "2024-01-01"},
      {"id": "e", "category": "a-very-long-category", "title": "[b]no severity"},
      {"id": "f", "severity": "critical", "title": ""}])"),
                3);
  // The 7 is the number of rows and the 3 is the second argument. Severity is padded to 7 and
  // category to 13, each followed by two blanks; longer values aren't cut but push the title to
  // the right. A finding without an id gets no id line, and brackets in titles are printed as they
  // are.
  EXPECT_EQ(capture.text(),
            "\n  Findings  (7 total)  (3 synthetic drift)\n\n"
            "  error    rules          " + std::string(87, 't') + "...  pay\n"
            "  warning  security       w-sec\n            id: b\n"
            "  info     architecture   early\n            id: d\n"
            "  info     architecture   late\n            id: c\n"
            "  info     security       i-sec\n            id: a\n"
            "  critical                 (untitled)\n            id: f\n"
            "  info     a-very-long-category  [b]no severity\n            id: e\n"
            "\n");
}

TEST(FindingsRendering, EmptyTableAndDetailViews) {
  {
    vorbix::testing::CapturedConsole capture;
    display::output::ConsoleScope scope(capture.console());
    // With no findings the drift count of 4 isn't mentioned.
    _render_table(Json::array(), 4);
    EXPECT_EQ(capture.text(), "✓ No findings.\n");
  }
  {
    vorbix::testing::CapturedConsole capture;
    display::output::ConsoleScope scope(capture.console());
    _render_detail(Json::object());
    // An empty object shows the fallbacks for title, severity and source.
    EXPECT_EQ(capture.text(), "\n  (untitled)\n  info    source=(unknown)\n\n");
  }
  Json evidence = Json::array();
  // Twelve entries, two more than the detail view prints; the expected text ends after `e10` with
  // no hint that others exist.
  for (int i = 1; i <= 12; ++i) evidence.push_back("e" + std::to_string(i));
  vorbix::testing::CapturedConsole capture;
  display::output::ConsoleScope scope(capture.console());
  // Covers the optional lines together. `primitiveType` has no line in the expected text, and
  // "[bold]" must come out literally instead of being taken as styling.
  _render_detail({{"title", "T"}, {"severity", "warning"}, {"category", "rules"}, {"source", "rule-evaluator"},
                  {"feature_slug", "pay"}, {"primitiveType", "element"}, {"synthetic", true},
                  {"suggestion", "Use [bold]x"}, {"evidence", evidence}});
  std::string expected = "\n  T\n  warning  rules  source=rule-evaluator\n  feature_slug: pay\n"
                         "  synthetic drift finding (computed from ZUD classification)\n\n"
                         "  Suggestion: Use [bold]x\n\n  Evidence:\n";
  for (int i = 1; i <= 10; ++i) expected += "    - e" + std::to_string(i) + "\n";
  EXPECT_EQ(capture.text(), expected + "\n");
}

}  // namespace
}  // namespace vorbix::commands::findings_cmd
