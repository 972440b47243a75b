// Project knowledge fetchers: address, query, 404 naming and error context
// of each, and the custom docs' shaping.
#include <gtest/gtest.h>
#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

// An otherwise empty fixture that gives these tests their own suite name. The tests script an
// answer on `fake`, call one `hc` function, then read the recorded request through `sent()` or the
// failure through `error_text`.
class KnowledgeTest : public ClientTest {};

// Table-driven: a row's call runs twice, first against a scripted answer to check address, query
// and result, then against a 404 to check how the error names what was asked for.
TEST_F(KnowledgeTest, EachFetcherAsksItsAddress) {
  struct Case {
    // Held as a callable and not as a result, because the loop runs the same call under two
    // different scripted answers.
    std::function<Json()> call;
    std::string path;
    std::string query;
    std::string not_found_start;  // "Project 42" or "Resource"
    std::string context;
  };
  // Rows that leave the options at their defaults expect an empty query, so an unset filter must
  // add no parameter at all, not an empty one. `intent` of `fetch_guidance` differs: it is a plain
  // argument, and an empty string is still sent, as `intent=`.
  const Case cases[] = {
      {[&] { return hc::fetch_project_state(42, key, url); }, "/api/agent/projects/42/state", "", "Project 42",
       " fetching project state"},
      {[&] { return hc::fetch_project_state(42, key, url, {.lifecycle_state = "live"}); },
       "/api/agent/projects/42/state", "lifecycle_state=live", "Project 42", " fetching project state"},
      {[&] {
         // With several options set, the parameters must come out as path, include,
         // lifecycle_state, metadata_only, and the boolean is spelled `true`.
         return hc::fetch_project_state(42, key, url,
                                        {.path = "a.b", .include = "x", .lifecycle_state = "l", .metadata_only = true});
       },
       "/api/agent/projects/42/state", "path=a.b&include=x&lifecycle_state=l&metadata_only=true", "Project 42",
       " fetching project state"},
      {[&] { return hc::fetch_architecture_spec(42, key, url); }, "/api/agent/projects/42/context",
       "type=architecture_spec&format=compact_markdown", "Project 42", " fetching architecture_spec doc"},
      {[&] { return hc::fetch_source_of_truth_doc(42, key, url, "prd"); }, "/api/agent/projects/42/context",
       "type=prd&format=compact_markdown", "Project 42", " fetching prd doc"},
      {[&] { return hc::fetch_element_details(42, key, url, "svc-api"); },
       "/api/agent/projects/42/architecture/elements/svc-api", "", "Project 42", " fetching element details"},
      {[&] { return hc::fetch_data_flows(42, key, url); }, "/api/agent/projects/42/data-flows", "", "Project 42",
       " fetching data flows"},
      {[&] { return hc::fetch_data_flows(42, key, url, "t-1"); }, "/api/agent/projects/42/data-flows", "traceId=t-1",
       "Project 42", " fetching data flows"},
      {[&] {
         return hc::fetch_capabilities(42, key, url,
                                       {.category = "c", .feature = "f", .status = "s", .search = "q"});
       },
       "/api/agent/projects/42/capabilities", "category=c&feature=f&status=s&search=q", "Project 42",
       " fetching capabilities"},
      {[&] { return hc::fetch_rules(42, key, url, {.rule_type = "adr"}); }, "/api/agent/projects/42/rules", "type=adr",
       "Project 42", " fetching project rules"},
      {[&] { return hc::fetch_tech_stack(42, key, url); }, "/api/agent/projects/42/tech-stack", "", "Project 42",
       " fetching tech stack"},
      {[&] { return hc::fetch_skills(42, key, url, {.category = "c", .persona = "p"}); },
       "/api/agent/projects/42/skills", "category=c&persona=p", "Project 42", " fetching project skills"},
      {[&] { return hc::fetch_guidance(key, url, ""); }, "/api/agent/guidance", "intent=", "Resource",
       " fetching guidance"},
      {[&] {
         // The keywords become one parameter: they are joined with a comma, which is then
         // percent-encoded, so `rest` and `auth` give `rest%2Cauth`. The `fmt` option travels as
         // `format`. The row after this one shows that an empty keyword list adds no parameter.
         return hc::fetch_guidance(key, url, "design", {.category = "api", .keywords = {"rest", "auth"}, .fmt = "md"});
       },
       "/api/agent/guidance", "intent=design&category=api&keywords=rest%2Cauth&format=md", "Resource",
       " fetching guidance"},
      {[&] { return hc::fetch_guidance(key, url, "x", {.keywords = {}}); }, "/api/agent/guidance", "intent=x",
       "Resource", " fetching guidance"},
      {[&] { return hc::fetch_guardrails(42, key, url); }, "/api/agent/projects/42/govern/rules/resolved", "",
       "Project 42", " fetching guardrails"},
      {[&] { return hc::fetch_system_detail(3, key, url, "mappings"); }, "/api/agent/systems/3/mappings", "",
       "Resource", " fetching system mappings"},
      {[&] { return hc::fetch_system_detail("3", key, url, 7); }, "/api/agent/systems/3/7", "", "Resource",
       " fetching system 7"},
  };
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const auto& c : cases) {
    // Drops the requests of the previous row, so that `sent()` below speaks of this row's call.
    fake.clear_requests();
    // The answer carries the row's own path, so the comparison shows that the body comes back
    // unchanged.
    fake.on("GET", c.path, json_answer({{"answer", c.path}}));
    EXPECT_EQ(c.call(), Json({{"answer", c.path}}));
    EXPECT_EQ(sent().path, c.path);
    // Compared as one string, which also fixes the parameter order and the encoding; the path is
    // streamed in to tell which row failed.
    EXPECT_EQ(sent().query, c.query) << c.path;

    // Scripting the same method and path again must replace the answer given above.
    fake.on("GET", c.path, Scripted{404, ""});
    // `rfind` with position 0 can match at index 0 alone, so this is a prefix test, and the
    // wording after `not found` stays free. Fetchers under a project address name the project, as
    // in `Project 42 not found`, while the system and guidance ones say `Resource not found`.
    EXPECT_EQ(error_text(c.call).rfind(c.not_found_start + " not found", 0), 0u) << c.path;
  }
  // The error context, through a service that is not there.
  auto offline = [&](auto call) { return error_text(call); };
  EXPECT_EQ(offline([&] { hc::fetch_guardrails(42, key, closed); }).rfind("Network error fetching guardrails: ", 0), 0u);
  // The detail type becomes part of the context, so `context` yields `system context`; the text
  // after the colon is left open.
  EXPECT_EQ(offline([&] { hc::fetch_system_detail(3, key, closed, "context"); })
                .rfind("Network error fetching system context: ", 0),
            0u);
  EXPECT_EQ(offline([&] { hc::fetch_source_of_truth_doc(42, key, closed, "prd"); })
                .rfind("Network error fetching prd doc: ", 0),
            0u);
}

// Where two arguments are bad at once, the message reveals which check runs first. With both `x`
// and `a/b` wrong, the segment is reported; once the segment is good, the same id is refused.
TEST_F(KnowledgeTest, SegmentsAreCheckedBeforeIds) {
  EXPECT_EQ(error_text([&] { hc::fetch_element_details("x", key, url, "a/b"); }),
            "element_id contains invalid characters: 'a/b'");
  EXPECT_EQ(error_text([&] { hc::fetch_element_details("x", key, url, "ok"); }), "Invalid project id: 'x'");
  // After C++ unescaping, the argument is `a\b` and the expected message shows `a\\b`: the quoted
  // value in the message has its backslash doubled.
  EXPECT_EQ(error_text([&] { hc::fetch_system_detail("x", key, url, "a\\b"); }),
            "detail_type contains invalid characters: 'a\\\\b'");
  EXPECT_EQ(error_text([&] { hc::fetch_system_detail("x", key, url, "context"); }), "Invalid system id: 'x'");
  // A null id is shown as a bare `None`, unlike text ids, which appear in quotes.
  EXPECT_EQ(error_text([&] { hc::fetch_tech_stack(nullptr, key, url); }), "Invalid project id: None");
  // Covers the five calls above together: bad arguments must be refused before a request goes out.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(KnowledgeTest, CustomDocsAlwaysHaveBothLists) {
  Json doc = Json::parse(R"({"slug":"runbook","name":"Runbook","content":"# R"})");
  struct Case {
    Json answer;
    Json system;
    Json project;
  };
  // A list is passed on as it came; a member that is null, absent, a string or an object becomes
  // an empty list. In the last row the whole answer is a list, with no members to pick from, so
  // both results are empty.
  const Case cases[] = {
      {{{"system", Json::array({doc})}, {"project", Json::array({doc, doc})}}, Json::array({doc}),
       Json::array({doc, doc})},
      {{{"system", nullptr}, {"project", Json::array({doc})}}, Json::array(), Json::array({doc})},
      {{{"system", Json::array({doc})}}, Json::array({doc}), Json::array()},
      {{{"system", "text"}, {"project", {{"a", 1}}}}, Json::array(), Json::array()},
      {Json::array({doc}), Json::array(), Json::array()},
  };
  routes::custom_docs(fake, 42, Json::array(), Json::array());
  // Comparing the dumped text also fixes the member order, `system` before `project`.
  EXPECT_EQ(hc::fetch_custom_docs(42, key, url).dump(), R"({"system":[],"project":[]})");
  for (const auto& c : cases) {
    fake.on("GET", "/api/agent/projects/42/custom-docs", json_answer(c.answer));
    Json docs = hc::fetch_custom_docs(42, key, url);
    EXPECT_EQ(docs["system"], c.system) << c.answer.dump();
    EXPECT_EQ(docs["project"], c.project) << c.answer.dump();
  }
}

}  // namespace
}  // namespace vorbix::testing
