// Memories: scope checks, filter queries, tolerant shaping, writes and the
// archive/restore pair.
#include <gtest/gtest.h>
#include "protocol/http_client/client_fixture.hpp"

namespace vorbix::testing {
namespace {

// The facets expected when the answer brings none. Some comparisons below work on dumped text, so
// the order of the three members matters here.
const Json kEmptyFacets = Json::parse(R"({"categories":[],"sourceAgents":[],"tags":[]})");

// Gives the memory tests their own suite on the shared client fixture; a test scripts `fake`,
// makes the call and then inspects the request or the error.
class MemoriesTest : public ClientTest {};

// Covers the two project reads: one returns the bare list, the other takes filters and returns
// facets too.
TEST_F(MemoriesTest, ProjectReadsSendTheFirstThreeFilters) {
  routes::project_memories(fake, 42, Json::parse(R"([{"key":"k","content":"c","metadata":{}}])"));
  EXPECT_EQ(hc::fetch_memories(42, key, url)[0]["key"], "k");
  EXPECT_EQ(sent().path, "/api/agent/projects/42/memories");
  EXPECT_EQ(sent().query, "");
  fake.clear_requests();
  // An empty string counts as not set: `source_agent` disappears from the query and the other two
  // close up to `category=c&tag=t`.
  hc::fetch_memories_with_facets(42, key, url, {.category = "c", .source_agent = "", .tag = "t"});
  EXPECT_EQ(sent().query, "category=c&tag=t");
  EXPECT_EQ(error_text([&] {
              hc::fetch_memories(42, key, "http://127.0.0.1:" + std::to_string(closed_port()));
            }).rfind("Network error fetching memories: ", 0),
            0u);
}

// Serves one answer to three readers, so a row shows side by side how they shape the same input.
TEST_F(MemoriesTest, AnswersAreShapedWhateverTheirForm) {
  Json list = Json::parse(R"([{"key":"a"}])");
  Json facets = Json::parse(R"({"categories":["x"],"sourceAgents":[],"tags":[]})");
  struct Case {
    Json answer;
    Json memories;        // fetch_memories
    Json with_facets;     // fetch_memories_with_facets
    Json scoped;          // fetch_scoped_memories_with_facets("team", 7)
  };
  // A member that is present is kept even when null; an absent one is filled with an empty list or
  // `kEmptyFacets`. A bare list is taken as the memories, while null or text yields empty ones.
  // The project reader drops `scope`. The scoped reader keeps the answer's own value and otherwise
  // fills in the scope asked for, which is why the last row gives `system` although `team` was
  // requested.
  const Case cases[] = {
      {{{"memories", list}, {"facets", facets}, {"scope", "team"}}, list, {{"memories", list}, {"facets", facets}},
       {{"memories", list}, {"facets", facets}, {"scope", "team"}}},
      {list, list, {{"memories", list}, {"facets", kEmptyFacets}}, {{"memories", list}, {"facets", kEmptyFacets}, {"scope", "team"}}},
      {nullptr, Json::array(), {{"memories", Json::array()}, {"facets", kEmptyFacets}},
       {{"memories", Json::array()}, {"facets", kEmptyFacets}, {"scope", "team"}}},
      {"text", Json::array(), {{"memories", Json::array()}, {"facets", kEmptyFacets}},
       {{"memories", Json::array()}, {"facets", kEmptyFacets}, {"scope", "team"}}},
      {{{"memories", nullptr}, {"facets", nullptr}}, nullptr, {{"memories", nullptr}, {"facets", nullptr}},
       {{"memories", nullptr}, {"facets", nullptr}, {"scope", "team"}}},
      {{{"other", 1}}, Json::array(), {{"memories", Json::array()}, {"facets", kEmptyFacets}},
       {{"memories", Json::array()}, {"facets", kEmptyFacets}, {"scope", "team"}}},
      {{{"memories", list}, {"scope", "system"}}, list, {{"memories", list}, {"facets", kEmptyFacets}},
       {{"memories", list}, {"facets", kEmptyFacets}, {"scope", "system"}}},
  };
  for (const auto& c : cases) {
    // The project readers and the scoped reader use different addresses, so the answer has to be
    // scripted on both.
    fake.on("GET", "/api/agent/projects/42/memories", json_answer(c.answer));
    fake.on("GET", "/api/agent/teams/7/memories", json_answer(c.answer));
    EXPECT_EQ(hc::fetch_memories(42, key, url), c.memories) << c.answer.dump();
    // Compared as text, unlike the list above, to fix the member order as well: memories, facets,
    // then scope.
    EXPECT_EQ(hc::fetch_memories_with_facets(42, key, url).dump(), c.with_facets.dump()) << c.answer.dump();
    EXPECT_EQ(hc::fetch_scoped_memories_with_facets("team", 7, key, url).dump(), c.scoped.dump()) << c.answer.dump();
  }
}

// Checks address and query for the scoped read, then how its errors name the scope.
TEST_F(MemoriesTest, ScopedReadSendsAllSevenFiltersInOrder) {
  routes::scoped_memories(fake, "team", nullptr, Json::array());
  routes::scoped_memories(fake, "system", 3, Json::array());
  struct Case {
    std::string scope;
    Json id;
    hc::ScopedMemoryFilter filter;
    std::string path;
    std::string query;
  };
  // The team scope with a null id reads `/api/agent/memories`, with no id segment. `resolved` has
  // three states: unset adds nothing, while false is a real filter and is sent as
  // `resolved=false`. The last row sets all filters and so pins their full order.
  const Case cases[] = {
      {"team", nullptr, {}, "/api/agent/memories", ""},
      {"system", 3, {.resolved = false}, "/api/agent/systems/3/memories", "resolved=false"},
      {"system", 3, {.category = "c", .tag = "t", .status = "open"}, "/api/agent/systems/3/memories",
       "category=c&tag=t&status=open"},
      {"system", 3,
       {.category = "c", .source_agent = "claude", .tag = "t", .key = "k", .search = "s", .resolved = true,
        .status = "open"},
       "/api/agent/systems/3/memories", "category=c&source_agent=claude&tag=t&key=k&search=s&resolved=true&status=open"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    hc::fetch_scoped_memories_with_facets(c.scope, c.id, key, url, c.filter);
    EXPECT_EQ(sent().path, c.path);
    EXPECT_EQ(sent().query, c.query);
  }
  fake.on("GET", "/api/agent/projects/9/memories", Scripted{404, ""});
  fake.on("GET", "/api/agent/teams/9/memories", Scripted{404, ""});
  // On a 404 the project scope names its id, as in `Project 9`; the team scope on the next line
  // falls back to the general `Resource`.
  EXPECT_EQ(error_text([&] { hc::fetch_scoped_memories_with_facets("project", 9, key, url); }).rfind("Project 9", 0), 0u);
  EXPECT_EQ(error_text([&] { hc::fetch_scoped_memories_with_facets("team", 9, key, url); }).rfind("Resource", 0), 0u);
  // The scope name is part of the network error, here `team memories`.
  EXPECT_EQ(error_text([&] {
              hc::fetch_scoped_memories_with_facets("team", 9, key, "http://127.0.0.1:" + std::to_string(closed_port()));
            }).rfind("Network error fetching team memories: ", 0),
            0u);
}

TEST_F(MemoriesTest, WritesGoToTheirScopes) {
  // `force` is false on purpose for the check below: a member with a false value must still reach
  // the service.
  Json memory = Json::parse(R"({"key":"k","content":"c","metadata":{"tags":["x"]},"force":false})");
  routes::scoped_memory_write(fake, "project", 5);
  hc::upload_scoped_memory("project", 5, key, url, memory);
  EXPECT_EQ(sent().path, "/api/agent/projects/5/memories");
  // The memory is the whole request body, with nothing wrapped around it or removed.
  EXPECT_EQ(sent_body(), memory);

  fake.clear_requests();
  // As with reads, a null team id leads to the address without an id segment.
  routes::scoped_memory_write(fake, "team", nullptr);
  hc::upload_scoped_memory("team", nullptr, key, url, memory);
  EXPECT_EQ(sent().path, "/api/agent/memories");

  fake.clear_requests();
  fake.on("POST", "/api/agent/projects/5/memories/bulk", json_answer({{"inserted", 0}}));
  // An empty list is no shortcut: the request is still posted, and the service's answer is
  // returned as it came.
  EXPECT_EQ(hc::upload_memories(5, key, url, Json::array()), Json({{"inserted", 0}}));
  // Checked as raw text, so the space after the colon belongs to the expected form of the body.
  EXPECT_EQ(sent().body, R"({"memories": []})");

  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  // The verb depends on the scope: a project write fails with `saving`, a system write with
  // `writing`.
  EXPECT_EQ(error_text([&] { hc::upload_scoped_memory("project", 5, key, closed, memory); })
                .rfind("Network error saving project memory: ", 0),
            0u);
  EXPECT_EQ(error_text([&] { hc::upload_scoped_memory("system", 3, key, closed, memory); })
                .rfind("Network error writing system memory: ", 0),
            0u);
  EXPECT_EQ(error_text([&] { hc::upload_memories(5, key, closed, Json::array()); })
                .rfind("Network error uploading memories: ", 0),
            0u);
}

// One function serves both directions. The flag true sends DELETE to the key's address; false
// sends POST to the same address with `/restore` added.
TEST_F(MemoriesTest, ArchiveDeletesAndRestorePosts) {
  routes::scoped_memory_archive(fake, "team", nullptr, "note-1");
  EXPECT_EQ(hc::set_scoped_memory_archived("team", nullptr, "note-1", true, key, url), Json::object());
  EXPECT_EQ(sent().method, "DELETE");
  EXPECT_EQ(sent().path, "/api/agent/memories/note-1");

  fake.clear_requests();
  EXPECT_EQ(hc::set_scoped_memory_archived("team", nullptr, "note-1", false, key, url), Json({{"restored", true}}));
  EXPECT_EQ(sent().method, "POST");
  EXPECT_EQ(sent().path, "/api/agent/memories/note-1/restore");
  // Restoring has nothing to say in its body, yet an empty JSON object is sent and not an empty
  // body.
  EXPECT_EQ(sent().body, "{}");

  fake.on("DELETE", "/api/agent/projects/5/memories/k", Scripted{404, ""});
  EXPECT_EQ(error_text([&] { hc::set_scoped_memory_archived("project", 5, "k", true, key, url); }).rfind("Project 5", 0),
            0u);
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  // The flag also picks the verb of the error, `archiving` for true and `restoring` for false, so
  // a failure tells which direction was tried.
  EXPECT_EQ(error_text([&] { hc::set_scoped_memory_archived("system", 3, "k", true, key, closed); })
                .rfind("Network error archiving system memory: ", 0),
            0u);
  EXPECT_EQ(error_text([&] { hc::set_scoped_memory_archived("system", 3, "k", false, key, closed); })
                .rfind("Network error restoring system memory: ", 0),
            0u);
}

TEST_F(MemoriesTest, RefusedBeforeAnyRequest) {
  // The order of the checks shows where two arguments are bad: with id `x` and key `a/b` the key
  // is reported, and the id only once the key is good. `..` is refused as a key although it holds
  // no slash. A null project id gives `project scope requires an ID` for reads and archiving, but
  // `Invalid project id: None` for uploads.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { hc::fetch_scoped_memories_with_facets("personal", 1, key, url); }, "Invalid hosted memory scope: personal"},
      {[&] { hc::upload_scoped_memory("personal", 1, key, url, Json::object()); }, "Invalid hosted memory scope: personal"},
      {[&] { hc::set_scoped_memory_archived("personal", 1, "k", true, key, url); }, "Invalid hosted memory scope: personal"},
      {[&] { hc::set_scoped_memory_archived("personal", 1, "k", false, key, url); }, "Invalid hosted memory scope: personal"},
      {[&] { hc::set_scoped_memory_archived("team", "x", "a/b", true, key, url); }, "key contains invalid characters: 'a/b'"},
      {[&] { hc::set_scoped_memory_archived("team", "x", "..", true, key, url); }, "key contains invalid characters: '..'"},
      {[&] { hc::set_scoped_memory_archived("team", "x", "k", true, key, url); }, "Invalid team id: 'x'"},
      {[&] { hc::set_scoped_memory_archived("project", nullptr, "k", true, key, url); }, "project scope requires an ID"},
      {[&] { hc::fetch_scoped_memories_with_facets("project", nullptr, key, url); }, "project scope requires an ID"},
      {[&] { hc::upload_scoped_memory("project", nullptr, key, url, Json::object()); }, "Invalid project id: None"},
      {[&] { hc::fetch_memories("1/2", key, url); }, "Invalid project id: '1/2'"},
  };
  for (const auto& [call, message] : cases) {
    auto error = catch_as<ValueError>(call);
    // Stops the test if nothing was caught, since the next line dereferences the result.
    ASSERT_TRUE(error) << message;
    EXPECT_EQ(std::string(error->what()), message);
  }
  // One check after the loop is enough, as no row may have reached the service.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorbix::testing
