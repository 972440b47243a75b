// Every tool's arguments as an agent sends them through the official SDK:
// what the command the tool stands for accepts reaches the service in the
// form that command sends; anything else is refused with what is allowed,
// and nothing is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_host.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using platform::json::loads;

// Sends a table of tool calls through the MCP SDK to the built server and compares the answers
// with what a fake service received. The fixture links a temporary repository to project 42 and
// has vorbix write the .mcp.json that the SDK host starts the server from. One test sends the
// whole table in a single run, pairing answers with rows by index and requests with the valid rows
// by a running count. The other sends no calls and reads the schemas the server lists. Both are
// skipped where the SDK is not installed.
struct Call {
  const char* tool;
  const char* arguments;
  // A valid call: the path it must reach and text its query must hold
  // (percent-encoded as sent). An invalid one: empty path, and text its
  // refusal must hold.
  const char* path;
  // Each part is looked for on its own, in the request's query for a valid call and in the
  // answer's text for a refused one.
  std::vector<std::string> expected;
  // Text the query must not hold. It is read for valid calls alone, and the default lets other
  // rows leave it out.
  std::vector<std::string> absent = {};
};

// Rows are sent in this order, and a valid row must cause exactly one request, or the rows after
// it are compared with the wrong one. A duration for get_changes turns into a time that moves with
// the clock, so "7d" is checked by the start of its year, "since=20", and by the absence of "7d".
// get_findings passes "30d" on as it is. Limits are tried on both sides of their range: 0 and -5
// below 1, and 99999999999 above 2147483647.
const std::vector<Call> kCalls = {
    // get_changes: as `vorbix log` sends them, durations as ISO 8601 times.
    {"get_changes", "{}", "/api/agent/projects/42/changes", {"limit=50"}, {"since="}},
    {"get_changes", R"({"since": "7d"})", "/api/agent/projects/42/changes", {"since=20"}, {"7d"}},
    {"get_changes",
     R"({"since": "2024-05-01T09:30:00Z", "severity": "error", "category": ["security", "rules"],
         "source": ["live"], "primitive_type": ["element"], "limit": 100, "include_findings": true})",
     "/api/agent/projects/42/changes",
     {"limit=100", "since=2024-05-01T09%3A30%3A00Z", "type=element", "source=live", "category=security%2Crules",
      "severity=error"}},
    {"get_changes", R"({"severity": "high"})", "", {"Invalid severity: 'high'", "error, warning, info"}},
    {"get_changes", R"({"limit": -5})", "", {"Invalid limit: -5", "from 1 to 2147483647"}},
    {"get_changes", R"({"limit": 0})", "", {"from 1 to 2147483647"}},
    {"get_changes", R"({"limit": 99999999999})", "", {"Invalid limit: 99999999999", "from 1 to 2147483647"}},
    {"get_changes", R"({"since": "soon"})", "", {"Invalid since: 'soon'", "a duration (7d", "ISO 8601"}},
    {"get_changes", R"({"since": "2024-13-01"})", "", {"Invalid since"}},
    {"get_changes", R"({"source": ["nonsense"]})", "", {"Invalid item of source: 'nonsense'", "live, attestation"}},
    {"get_changes", R"({"category": ["drift"]})", "", {"rules, security, architecture, capabilities, impact, quality"}},
    {"get_changes", R"({"primitive_type": [1, 2]})", "", {"item of primitive_type has the wrong type: expected string"}},
    {"get_changes", R"({"limit": 1.5})", "", {"limit has the wrong type: expected integer"}},
    // get_system_changes
    {"get_system_changes", R"({"system_id": "auto", "since": "24h"})", "/api/agent/systems/auto/changes",
     {"since=20", "project_id=42"}},
    {"get_system_changes", R"({"system_id": 3, "limit": 7})", "/api/agent/systems/3/changes", {"limit=7"}},
    {"get_system_changes", R"({"system_id": "three"})", "", {"Invalid system_id: 'three'", "digits", "auto"}},
    {"get_system_changes", R"({"system_id": -3})", "", {"Invalid system_id: -3"}},
    {"get_system_changes", R"({"system_id": 3, "source": ["x"]})", "", {"live, attestation"}},
    // get_findings: durations only, as the findings route takes them.
    {"get_findings", R"({"severity": "warning", "category": "drift", "since": "30d", "limit": 10, "offset": 20})",
     "/api/agent/projects/42/findings",
     {"limit=10", "offset=20", "severity=warning", "category=drift", "since=30d"}},
    {"get_findings", R"({"since": "2024-01-01"})", "", {"Invalid since: '2024-01-01'", "a duration (7d"}},
    {"get_findings", R"({"offset": -1})", "", {"Invalid offset: -1", "from 0 to 2147483647"}},
    {"get_findings", R"({"severity": "high"})", "", {"error, warning, info"}},
    {"get_findings", R"({"category": "style"})", "", {"rules, security, architecture, capabilities, impact, quality, "
                                                        "operations, drift"}},
    // get_change_impact works offline; its paths are strings.
    {"get_change_impact", R"({"files": [1]})", "", {"item of files has the wrong type: expected string"}},
};

class ToolArguments : public ::testing::Test {
 protected:
  // The variables are set before the vorbix commands run, so that these already see the fake
  // service's address and key. A failed ASSERT here keeps the test body from running on a
  // repository that is half set up.
  void SetUp() override {
    home_.setenv("VORBIX_API_URL", fake_.url());
    home_.setenv("VORBIX_API_KEY", "k-1");
    RunOptions in_repo;
    in_repo.cwd = repo_.root();
    ASSERT_EQ(run_vorbix({"setup", "project", "42"}, in_repo).status, 0);
    ASSERT_EQ(run_vorbix({"mcp", "install"}, in_repo).status, 0);
    // The routes cover what the valid rows ask for: project 42 and the systems "auto" and "3". A
    // new valid row for another system needs a route of its own here.
    routes::project_changes(fake_, 42, loads(R"({"changes": []})"));
    routes::system_changes(fake_, "auto", loads(R"({"changes": [], "projects": []})"));
    routes::system_changes(fake_, "3", loads(R"({"changes": [], "projects": []})"));
    routes::findings(fake_, 42, loads(R"({"findings": []})"));
  }
  // The built binary first on PATH, as the entry names it bare.
  static std::map<std::string, std::string> host_env() {
    // getenv returns null when PATH is unset, and a string cannot be built from null, hence the
    // fallback.
    const char* path = std::getenv("PATH");
    return {{"PATH", vorbix_binary().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  TempHome home_;
  FakeService fake_;
  TempRepo repo_;
};

TEST_F(ToolArguments, ValidOnesReachTheServiceAndInvalidOnesSendNothing) {
  if (mcp_sdk_dir().empty()) GTEST_SKIP() << "the MCP SDK is not installed (run scripts/install-peers.sh)";
  Json calls = Json::array();
  for (const Call& c : kCalls) calls.push_back({{"name", c.tool}, {"arguments", loads(c.arguments)}});
  // Requests made during the set-up would otherwise be counted as the table's own and shift every
  // pairing below.
  fake_.clear_requests();
  std::string error;
  const Json seen = run_sdk_host(repo_.root() / ".mcp.json", calls, host_env(), &error);
  ASSERT_FALSE(seen.is_null()) << error;
  // The loop indexes the answers by row, so a missing one has to stop the test here.
  ASSERT_EQ(seen["calls"].size(), kCalls.size());

  const auto requests = fake_.requests();
  // Index of the request that the next valid row must match; refused rows leave it alone. The
  // first three rows take requests 0 to 2, the ten refusals after them take none, and the row for
  // system "auto" is compared with request 3.
  std::size_t next = 0;
  for (std::size_t i = 0; i < kCalls.size(); ++i) {
    const Call& c = kCalls[i];
    const Json& answer = seen["calls"][i];
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const std::string text = answer["content"][0].value("text", "");
    // An empty path marks a row that must be refused. Its answer is an error whose text names what
    // is allowed, and the row uses up no request.
    if (*c.path == '\0') {
      EXPECT_EQ(answer["isError"], true) << text;
      for (const std::string& part : c.expected) EXPECT_THAT(text, HasSubstr(part));
      continue;
    }
    EXPECT_EQ(answer["isError"], false) << text;
    // ASSERT rather than EXPECT, since the lines below would read past the end of the requests.
    ASSERT_LT(next, requests.size()) << "the call sent nothing";
    EXPECT_EQ(requests[next].path, c.path);
    for (const std::string& part : c.expected) EXPECT_THAT(requests[next].query, HasSubstr(part));
    for (const std::string& part : c.absent) EXPECT_THAT(requests[next].query, ::testing::Not(HasSubstr(part)));
    ++next;
  }
  // No refused call sent anything of its own.
  EXPECT_EQ(next, requests.size());
}

// The schemas say what the checks enforce, so a client can tell beforehand.
TEST_F(ToolArguments, SchemasCarryTheChoicesAndRanges) {
  if (mcp_sdk_dir().empty()) GTEST_SKIP() << "the MCP SDK is not installed (run scripts/install-peers.sh)";
  std::string error;
  // No calls are needed: the host also reports the tools the server lists, with their schemas.
  const Json seen = run_sdk_host(repo_.root() / ".mcp.json", Json::array(), host_env(), &error);
  ASSERT_FALSE(seen.is_null()) << error;
  std::map<std::string, Json> schemas;
  // Keeps each tool's argument schemas under its name, so the checks below can go straight from
  // tool to argument.
  for (const Json& tool : seen["tools"]) schemas[tool["name"]] = tool["inputSchema"]["properties"];
  // JSON arrays compare element by element, so the order of the choices is checked along with
  // their names.
  EXPECT_EQ(schemas["get_changes"]["severity"]["enum"], loads(R"(["error", "warning", "info"])"));
  EXPECT_EQ(schemas["get_changes"]["source"]["items"]["enum"], loads(R"(["live", "attestation"])"));
  EXPECT_EQ(schemas["get_changes"]["limit"]["minimum"], 1);
  // The same upper bound that the refusals in kCalls name as "from 1 to 2147483647".
  EXPECT_EQ(schemas["get_system_changes"]["limit"]["maximum"], 2147483647);
  EXPECT_EQ(schemas["get_findings"]["offset"]["minimum"], 0);
  // Findings have the six categories of get_changes plus operations and drift, which is why
  // "drift" is valid in one table row and refused in another.
  EXPECT_EQ(schemas["get_findings"]["category"]["enum"].size(), 8u);
}

}  // namespace
}  // namespace vorbix::testing
