// `vorbix log` end to end: the built binary against the fake service on
// 127.0.0.1 — the request of each option set, usage and command errors, the
// ambiguity report, the JSON bytes, the gate and the plain timeline.
#include <gtest/gtest.h>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/time.hpp"

namespace vt = vorbix::testing;
namespace routes = vorbix::testing::routes;
using vorbix::Json;

namespace {

const char* const kKey = "k-log-123";

// Turns each complete %XX escape into its byte, so "%2B00%3A00" becomes "+00:00". The bound i + 2
// < size leaves an escape cut off at the end of the text as it stands. A plain '+' stays a '+' and
// is not read as a space. Two characters that are not hex digits after '%' make std::stoi throw.
std::string percent_decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class LogCommand : public ::testing::Test {
 protected:
  vt::TempHome home;
  vt::FakeService fake;
  vt::TempRepo repo;

  void SetUp() override {
    home.setenv("VORBIX_API_KEY", kKey);
    // The two extra slashes make the tests cover a base URL with trailing slashes. The path checks
    // expect "/api/agent/..." exactly, so the command must drop them before it joins the path.
    home.setenv("VORBIX_API_URL", fake.url() + "//");
    link("project_id: 42\nproject_name: payments\n");
    // Gives project 42 an empty answer, so that a plain run succeeds. Tests that need other
    // content register the same route again.
    routes::project_changes(fake, 42, {{"changes", Json::array()}, {"runs", Json::array()}});
  }

  void link(const std::string& yaml) const { repo.write(".vorbix/.platform/config.yaml", yaml); }

  // Runs the binary with "log" put before the given arguments, in the linked repository unless
  // `cwd` says otherwise. The clock is read just before and just after the run, because sent()
  // uses the two times as bounds for the start of the window.
  vt::RunResult log(std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
    args.insert(args.begin(), "log");
    before_ = vorbix::platform::time::now();
    vt::RunResult r = vt::run_vorbix(args, {.cwd = cwd.empty() ? repo.root() : cwd});
    after_ = vorbix::platform::time::now();
    return r;
  }

  // The one request made, with its `since` value checked (a window of
  // `days` ending at the run, written with "+00:00") and replaced by "<S>".
  vt::RecordedRequest sent(int days = 7) {
    // Expects one recorded request in total, not one since the last call. A test that runs the
    // command more than once must call clear_requests() between the runs that reach the service.
    const auto all = fake.requests();
    EXPECT_EQ(all.size(), 1u);
    // EXPECT_EQ does not stop the function, so this return keeps back() from being called on an
    // empty list.
    if (all.empty()) return {};
    vt::RecordedRequest request = all.back();
    EXPECT_EQ(request.header("x-api-key").value_or(""), kKey);
    static const auto& since_re = vorbix::platform::regex::cached(R"(since=([^&]*))");
    if (auto m = since_re.search(request.query)) {
      const std::string since = percent_decoded(m->str(1));
      // Looks at the raw text before decoding. The plus sign must travel as %2B, since many query
      // parsers read a bare '+' as a space and would damage the offset.
      EXPECT_NE(m->str(1).find("%2B00%3A00"), std::string::npos) << request.query;
      const auto at = vorbix::platform::time::parse_iso(since);
      EXPECT_TRUE(at) << since;
      if (at) {
        const auto span = std::chrono::hours(24 * days);
        // The lower bound is cut to whole seconds, so a `since` written without fractions still
        // passes. With a run begun at 10:00:00.7, a value of 10:00:00 seven days earlier would
        // otherwise fall before the bound.
        EXPECT_GE(*at, std::chrono::floor<std::chrono::seconds>(before_ - span));
        EXPECT_LE(*at, after_ - span);
      }
      // Skips the six characters of "since=" and replaces just the value. The order and escaping
      // of the other parameters stay as sent, so the tests can compare whole query strings.
      request.query.replace(m->start + 6, m->end - m->start - 6, "<S>");
    }
    return request;
  }

 private:
  // Set by log() and read by sent(), so sent() has a meaning only after a run.
  vorbix::platform::time::TimePoint before_, after_;
};

}  // namespace

TEST_F(LogCommand, ProjectModeQueries) {
  struct Case {
    std::vector<std::string> args;
    std::string query;
  };
  // The queries are compared as whole strings, which fixes the parameter order too. Repeated
  // options are joined by an escaped comma, as in "rule%2Celement". `-v`, `--commit` and `--pr`
  // each bring in include_attestations. The number given to `--pr` does not appear in the query,
  // and neither does `--interop` in project mode.
  const Case cases[] = {
      {{}, "limit=50&since=<S>&include_findings=true"},
      {{"--type", "rule", "--type", "element"}, "limit=50&since=<S>&type=rule%2Celement&include_findings=true"},
      {{"--attestations"}, "limit=50&since=<S>&include_findings=true&include_attestations=true"},
      {{"-v"}, "limit=50&since=<S>&include_findings=true&include_attestations=true"},
      {{"--commit", "abc1234"}, "limit=50&since=<S>&commit=abc1234&include_findings=true&include_attestations=true"},
      {{"--pr", "42"}, "limit=50&since=<S>&include_findings=true&include_attestations=true"},
      {{"--category", "security", "--severity", "error"},
       "limit=50&since=<S>&include_findings=true&category=security&severity=error"},
      {{"--limit", "0", "--source", "live", "--source", "attestation", "--element", "rule.x", "--interop"},
       "limit=0&since=<S>&element=rule.x&source=live%2Cattestation&include_findings=true"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    const vt::RunResult r = log(c.args);
    // The first case has no arguments, so front() may not be called on it.
    const std::string label = c.args.empty() ? "(defaults)" : c.args.front();
    EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
    const vt::RecordedRequest request = sent();
    EXPECT_EQ(request.path, "/api/agent/projects/42/changes") << label;
    EXPECT_EQ(request.query, c.query) << label;
  }
  fake.clear_requests();
  // Two weeks are 14 days, which is passed to sent() to move the bounds of the window it checks.
  EXPECT_EQ(log({"--since", "2w"}).status, 0);
  EXPECT_EQ(sent(14).query, "limit=50&since=<S>&include_findings=true");
}

TEST_F(LogCommand, SystemModeQueries) {
  routes::system_changes(fake, "auto", {{"changes", Json::array()}});
  // This route serves the "0012" case: the id is read as a number, so the leading zeros are gone
  // from the path.
  routes::system_changes(fake, "12", {{"changes", Json::array()}});
  routes::system_changes(fake, "3", {{"changes", Json::array()}});
  struct Case {
    std::vector<std::string> args;
    std::string path, query;
  };
  // Without an id the path says "auto" and the linked project is sent as project_id. With an
  // explicit id project_id is left out. `--interop` asks for surfaces and supplies two default
  // types, which an explicit `--type` replaces. The last case shows that category, severity and
  // pull request leave the query unchanged in system mode.
  const Case cases[] = {
      {{"--system"}, "/api/agent/systems/auto/changes", "limit=50&since=<S>&project_id=42"},
      {{"--system", "--json"}, "/api/agent/systems/auto/changes", "limit=50&since=<S>&project_id=42"},
      {{"--system=auto"}, "/api/agent/systems/auto/changes", "limit=50&since=<S>&project_id=42"},
      {{"--system", "0012"}, "/api/agent/systems/12/changes", "limit=50&since=<S>"},
      {{"--system", "--interop"}, "/api/agent/systems/auto/changes",
       "limit=50&since=<S>&type=surface_entry%2Cexternal_service&include_surface=true&project_id=42"},
      {{"--system", "3", "--interop", "--type", "element"}, "/api/agent/systems/3/changes",
       "limit=50&since=<S>&type=element&include_surface=true"},
      {{"--system", "3", "--category", "security", "--severity", "error", "--pr", "1"},
       "/api/agent/systems/3/changes", "limit=50&since=<S>"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    const vt::RunResult r = log(c.args);
    const std::string label = c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0];
    EXPECT_EQ(r.status, 0) << label << "\n" << r.err;
    const vt::RecordedRequest request = sent();
    EXPECT_EQ(request.path, c.path) << label;
    EXPECT_EQ(request.query, c.query) << label;
  }
}

TEST_F(LogCommand, UsageErrorsComeFirstAndAskNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Starts with the quote that closes the rejected value, so each case adds just the value itself:
  // "Invalid duration '7D" + this text.
  const std::string bad_duration = "'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, 60s.";
  // An empty value is not the same as no value: "--system=" is refused, while a bare "--system"
  // means automatic resolution. A negative number is refused like a word.
  const Case unsigned_in[] = {
      {{"--system", "--project-id", "5"}, "--system and --project-id are mutually exclusive."},
      {{"--system", "7", "--fail-on", "error"},
       "--fail-on is not supported with --system (findings are not fetched in system mode)."},
      {{"--system", "prod"}, "--system expects an integer id or no value (auto-resolve); got 'prod'."},
      {{"--system="}, "--system expects an integer id or no value (auto-resolve); got ''."},
      {{"--system=-1"}, "--system expects an integer id or no value (auto-resolve); got '-1'."},
  };
  // These cases run while the key is still set. For `--limit` the check is loose: the message has
  // to contain the rejected word.
  const Case signed_in[] = {
      {{"--since", "7D"}, "Invalid duration '7D" + bad_duration},
      {{"--since", "1.5h"}, "Invalid duration '1.5h" + bad_duration},
      {{"--source", "git"}, "'git' is not one of 'live', 'attestation'"},
      {{"--limit", "many"}, "many"},
  };
  // A usage error ends with status 2, prints its message on stderr and leaves stdout empty, so a
  // script that reads stdout gets no partial result. Errors found later, such as a missing key or
  // project, end with status 1.
  auto check = [&](const Case& c) {
    const vt::RunResult r = log(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  };
  for (const auto& c : signed_in) check(c);
  // Checked before the key is looked for: signed out, they are still usage errors.
  home.unsetenv("VORBIX_API_KEY");
  for (const auto& c : unsigned_in) check(c);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LogCommand, SignInAndProjectLinkage) {
  home.unsetenv("VORBIX_API_KEY");
  vt::RunResult r = log({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("This command requires authentication. Run `vorbix auth login`."), std::string::npos) << r.err;
  // The key must be back before the next run, since sent() also checks the x-api-key header.
  home.setenv("VORBIX_API_KEY", kKey);

  routes::project_changes(fake, 9, {{"changes", Json::array()}});
  // A directory without a project link shows that `--project-id` is enough by itself. No
  // clear_requests() is needed before sent(), because the signed-out run above made no request.
  vt::TempDir outside;
  r = log({"--project-id", "9"}, outside.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent().path, "/api/agent/projects/9/changes");

  // A quoted id in the YAML is a string, yet it must give the same path as the number 42.
  link("project_id: '42'\n");
  fake.clear_requests();
  EXPECT_EQ(log({}).status, 0);
  EXPECT_EQ(sent().path, "/api/agent/projects/42/changes");

  // Zero counts as no project. The bare `--system` run fails in the same way, because automatic
  // resolution starts from the linked project.
  link("project_id: 0\n");
  fake.clear_requests();
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--system"}}) {
    r = log(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No project linked. Pass --project-id or run `vorbix setup` in the repo."), std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(LogCommand, AmbiguousSystemListsTheCandidates) {
  routes::system_ambiguity(fake, "auto",
                           Json::parse(R"([{"id": 3, "name": "core", "description": "Core \u001b[31mservices"},
                                           {"id": 4}, "not a system"])"));
  // `--json` changes nothing here: the report still goes to stderr as text and stdout stays empty.
  // A candidate without a name is shown as "?", and the entry that is not an object is left out.
  // The escape byte in the description is removed, while the "[31m" after it stays as ordinary
  // text.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--system"}, {"--system", "--json"}}) {
    const vt::RunResult r = log(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Project is in 2 systems\n"
              "Candidates:\n"
              "  3: core — Core [31mservices\n"
              "  4: ?\n"
              "Pass --system <id> to disambiguate.\n");
  }
}

TEST_F(LogCommand, JsonIsTheServiceBodyIndentedAndAsciiOnly) {
  fake.on("GET", "/api/agent/projects/42/changes",
          vt::Scripted{200, R"({"zeta": {"n\u00e9v": "café ☕ 😀"}, "changes": [], "empty": {}, "n": 1.0, "t": true})"});
  const vt::RunResult r = log({"--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Keys keep the order of the body, 1.0 does not become 1, and empty containers stay on one line.
  // Text outside ASCII is escaped; the emoji, U+1F600, lies above U+FFFF and therefore needs the
  // surrogate pair d83d de00.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"zeta\": {\n"
            "    \"n\\u00e9v\": \"caf\\u00e9 \\u2615 \\ud83d\\ude00\"\n"
            "  },\n"
            "  \"changes\": [],\n"
            "  \"empty\": {},\n"
            "  \"n\": 1.0,\n"
            "  \"t\": true\n"
            "}\n");
}

TEST_F(LogCommand, FailOnGatesAfterTheOutput) {
  // The severity is spelled "Error" here, so the gate has to match it with "error" regardless of
  // case. The count comes from the summary alone, as this run has no list of findings.
  const Json blocking =
      Json::parse(R"({"changes": [], "runs": [{"commit_sha": "abc", "findings_summary": {"rules": {"Error": 1}}}]})");
  routes::project_changes(fake, 42, blocking);
  vt::RunResult r = log({"--json", "--fail-on", "error"});
  EXPECT_EQ(r.status, 1);
  // Status 1 does not cut the output short: the whole JSON body is on stdout and no error text is
  // added.
  EXPECT_EQ(Json::parse(r.out), blocking);
  EXPECT_EQ(r.err, "");

  // The threshold is a minimum, so an error also trips a gate set to warning.
  r = log({"--fail-on", "warning"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("abc"), std::string::npos) << r.out;

  // Now the severity comes from the list of findings, with no summary and no `changes` key. A
  // warning lies below the error threshold, giving status 0, and meets the warning threshold,
  // giving status 1.
  routes::project_changes(fake, 42, Json::parse(R"({"runs": [{"findings": [{"severity": "warning"}]}]})"));
  EXPECT_EQ(log({"--fail-on", "error"}).status, 0);
  EXPECT_EQ(log({"--fail-on", "warning"}).status, 1);
}

TEST_F(LogCommand, PlainTimelineAndServiceTextKeptInert) {
  // The inner braces make `changes` and `runs` arrays with one object each. The name holds markup
  // and the title holds a terminal escape, to show that neither takes effect when printed.
  const Json response = {
      {"changes",
       {{{"commit_sha", "3f9c2ab77e0d"},
         {"created_at", "2025-03-07T10:15:00Z"},
         {"source", "attestation"},
         {"primitive_type", "element"},
         {"primitive_id", "api"},
         {"primitive_name", "[red]x"},
         {"change_type", "created"}}}},
      {"runs",
       {{{"commit_sha", "3f9c2ab77e0d"},
         {"findings", {{{"category", "security"}, {"severity", "error"}, {"title", "open \x1b[2J port"}}}},
         {"findings_summary", {{"security", {{"error", 1}}}}}}}},
      {"window", {{"since", "2025-03-01T00:00:00Z"}, {"until", "2025-03-08T09:12:44Z"}}},
  };
  routes::project_changes(fake, 42, response);
  const vt::RunResult r = log({"-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The project name comes from the linked config, as the response has none. "[red]x" is printed
  // literally and takes 6 columns, so 39 spaces fill the 45-column name field. In the title the
  // escape byte is gone and "[2J" remains as text.
  EXPECT_EQ(r.out,
            "\n"
            "PROJECT  payments  #42\n"
            "WINDOW   2025-03-01 → 2025-03-08\n"
            "\n"
            "2025-03-07  3f9c2ab  agent commit attestation\n"
            "    1 element    findings: 1E\n"
            "  + [element] [red]x" + std::string(39, ' ') + " created\n"
            "    security\n"
            "      ✗ open [2J port\n"
            "\n"
            "(showing 1 of 1 changes)\n");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  routes::system_changes(fake, "auto", {{"resolved_system", {{"id", 3}, {"name", "core"}}}});
  const vt::RunResult system = log({"--system"});
  EXPECT_EQ(system.status, 0) << system.err;
  // The resolved system is announced on stderr, which keeps stdout for the timeline itself. A
  // response without `changes` is treated as an empty window.
  EXPECT_EQ(system.err, "Showing changes for system: core (id=3)\n");
  EXPECT_EQ(system.out, "No semantic changes in window. Try `--since 30d`.\n");
}
