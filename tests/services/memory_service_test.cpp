/*
 * Exercises the memory service from pure functions to full round trips. The first tests cover key
 * slugs, public records, facets, filters and key look-up on JSON built in place. The last two use
 * a temporary home and repository with a fake HTTP service: loading prefers the cache file and
 * falls back to the service, and saving validates, uploads and then updates the cache. Their steps
 * share one cache file and one fake service, so their order matters.
 */
#include "vorbix/services/memory_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"

namespace memory = vorbix::services::memory_service;
namespace stdfs = std::filesystem;
using vorbix::Json;
using vorbix::testing::read_file;
using vorbix::testing::write_file;

// Spaces become hyphens, other punctuation is dropped and runs are not collapsed: in "a - b" two
// spaces and the hyphen itself give three. Where no letter or digit is left, the key falls back to
// "memory".
TEST(MemoryService, SlugifiesNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello World!", "hello-world"}, {"Deploy: Notes (beta)", "deploy-notes-beta"}, {"a - b", "a---b"},
      {"", "memory"},                  {"   ", "memory"},                            {"*** !!!", "memory"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(memory::slugify_memory_key(name), key) << name;
}

// Turns rows in either naming style into the one public form. The dumped text is compared, so the
// order of members counts too.
TEST(MemoryService, PublicRecords) {
  struct Case {
    Json row;
    std::string default_scope;
    Json default_id;
    Json expected;
  };
  // What the metadata holds when a row has none: the name falls back to the key, and the other two
  // get fixed defaults.
  const Json k_meta{{"name", "k"}, {"category", "reference"}, {"sourceAgent", "unknown"}};
  // The default ID belongs to the default scope only: a row that names the team scope but has no
  // team ID gets null, not 12. In the last row the empty scope gives way to "source", a scope ID
  // of 0 is kept as a real value, a disabled row becomes archived, and a non-empty conflict text
  // becomes true.
  const Case cases[] = {
      {{{"contextType", "memory:k"}},
       "project",
       nullptr,
       {{"key", "k"}, {"scope", "project"}, {"scopeId", nullptr}, {"content", ""}, {"metadata", k_meta}, {"status", "active"}}},
      {{{"contextType", "memory:k"}},
       "project",
       12,
       {{"key", "k"}, {"scope", "project"}, {"scopeId", 12}, {"content", ""}, {"metadata", k_meta}, {"status", "active"}}},
      {{{"key", "k"}, {"scope", "team"}, {"teamId", 7}},
       "project",
       12,
       {{"key", "k"}, {"scope", "team"}, {"scopeId", 7}, {"content", ""}, {"metadata", k_meta}, {"status", "active"}}},
      {{{"key", "k"}, {"scope", "team"}},
       "project",
       12,
       {{"key", "k"}, {"scope", "team"}, {"scopeId", nullptr}, {"content", ""}, {"metadata", k_meta}, {"status", "active"}}},
      {{{"key", "k"}, {"scope", ""}, {"source", "personal"}, {"scopeId", 0}, {"enabled", false}, {"conflict", "yes"}},
       "project",
       nullptr,
       {{"key", "k"},
        {"scope", "personal"},
        {"scopeId", 0},
        {"content", ""},
        {"metadata", k_meta},
        {"status", "archived"},
        {"conflict", true}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memory::public_memory(c.row, c.default_scope, c.default_id).dump(), c.expected.dump()) << c.row.dump();

  // Snake-case names come out in camel case and empty values are left out, yet the number 0 stays,
  // as actorId shows. The empty "sourceTool" hides "source_tool", so no tool appears at all.
  const Json row{{"key", "k"},
                 {"status", "archived"},
                 {"enabled", true},
                 {"conflict", 0},
                 {"metadata",
                  {{"updated_at", "t"},
                   {"sourceTool", ""},
                   {"source_tool", "cli"},
                   {"actor_id", 0},
                   {"tags", Json::array()},
                   {"source_agent", "codex"},
                   {"description", "d"}}}};
  const Json record = memory::public_memory(row);
  EXPECT_EQ(record["metadata"].dump(),
            R"({"name":"k","category":"reference","sourceAgent":"codex","description":"d","actorId":0})");
  // An explicit status wins over "enabled", which alone would have made this row active.
  EXPECT_EQ(record["status"], "archived");
  // A false-like conflict is left out entirely, not written as false.
  EXPECT_FALSE(record.contains("conflict"));
  // Rows outside the data model still answer.
  EXPECT_EQ(memory::public_memory(Json{{"key", "x"}, {"metadata", "text"}})["metadata"]["name"], "x");
}

// Each list is sorted and free of duplicates: "zeta" occurs in two rows but is listed once, and
// the empty tag is skipped. Upper case sorts before lower case, so "Zeta" comes ahead of "alpha".
// Both spellings of the source agent are read.
TEST(MemoryService, FacetsInCodePointOrderSkippingNonRows) {
  const Json rows = Json::array({
      {{"metadata", {{"category", "user"}, {"sourceAgent", "codex"}, {"tags", {"zeta", "Zeta", ""}}}}},
      {{"metadata", {{"category", "feedback"}, {"source_agent", "claude-code"}, {"tags", {"alpha", "zeta"}}}}},
      "not a row",
      {{"metadata", nullptr}},
  });
  EXPECT_EQ(memory::compute_facets(rows).dump(),
            R"({"categories":["feedback","user"],"sourceAgents":["claude-code","codex"],"tags":["Zeta","alpha","zeta"]})");
  EXPECT_EQ(memory::compute_facets(Json::array()).dump(), R"({"categories":[],"sourceAgents":[],"tags":[]})");
}

TEST(MemoryService, FiltersCombineAndStayCaseSensitiveButTheSearch) {
  const Json rows = Json::array({
      {{"key", "a"}, {"content", "Deploy steps"}, {"metadata", {{"category", "project"}, {"tags", {"db", "infra"}}}}},
      {{"key", "b"}, {"metadata", {{"name", "blue"}, {"description", "green"}, {"source_agent", "codex"}, {"tags", {"DB"}}}}},
      {{"key", "deploy"}, {"content", "other"}},
      42,
  });
  // Reduces a result to its keys, so that each check below names the rows it expects.
  auto keys = [](const Json& rows_) {
    std::vector<std::string> out;
    for (const Json& r : rows_) out.push_back(memory::memory_key(r));
    return out;
  };
  using V = std::vector<std::string>;
  // Without a filter the input comes back unchanged, including the number that is not a row.
  EXPECT_EQ(memory::filter_memories(rows), rows);
  EXPECT_EQ(keys(memory::filter_memories(rows, {.category = "Project"})), V{});
  // Row "b" has the tag "DB", which must not match.
  EXPECT_EQ(keys(memory::filter_memories(rows, {.tag = "db"})), V{"a"});
  // The row whose key is "deploy" is not found, as the search does not look at keys.
  EXPECT_EQ(keys(memory::filter_memories(rows, {.search = "Deploy"})), V{"a"});
  // The searched text joins name and description with a space: "blue green" contains "e g", which
  // neither field has alone.
  EXPECT_EQ(keys(memory::filter_memories(rows, {.search = "e g"})), V{"b"});
  EXPECT_EQ(keys(memory::filter_memories(rows, {.source_agent = "codex"})), V{"b"});
  // Filters narrow each other: the lower-case search finds "Deploy steps", and the tag has to
  // match in the same row.
  EXPECT_EQ(keys(memory::filter_memories(rows, {.search = "deploy", .tag = "infra"})), V{"a"});
}

// An exact key is tried first, then a prefix, then a match anywhere, and the first tier with a hit
// ends the search. "dep" gives two candidates by prefix, although "redeploy" contains it as well;
// "ploy" begins no key and so matches all three. A single inexact hit is "fuzzy", several are
// "candidates". Case counts throughout.
TEST(MemoryService, KeyResolutionTiers) {
  const Json rows = Json::array({{{"key", "deploy"}}, {{"key", "deploy-notes"}}, {{"key", "redeploy"}}, "junk"});
  const std::pair<std::string, std::pair<std::string, std::size_t>> cases[] = {
      {"deploy", {"exact", 1}},     {"dep", {"candidates", 2}}, {"redep", {"fuzzy", 1}},
      {"ploy", {"candidates", 3}},  {"Deploy", {"none", 0}},    {"xyz", {"none", 0}},
  };
  for (const auto& [key, expected] : cases) {
    const auto [matches, kind] = memory::resolve_key(rows, key);
    EXPECT_EQ(kind, expected.first) << key;
    EXPECT_EQ(matches.size(), expected.second) << key;
  }
  // Keys need not be unique: an exact match returns each row that has the key.
  EXPECT_EQ(memory::resolve_key(Json::array({{{"key", "a"}}, {{"key", "a"}}}), "a").first.size(), 2u);
}

TEST(MemoryService, CacheFormsAndCacheFirstLoading) {
  vorbix::testing::TempHome home;
  vorbix::testing::TempDir repo;
  const stdfs::path file = vorbix::paths::memories_file(repo.path());
  // An empty array means a cache that was read and holds no rows; nullopt means that there is no
  // usable cache. Broken JSON, invalid UTF-8 and a null list fall in the second group, while a
  // lone number or string counts as empty.
  const std::pair<std::string, std::optional<Json>> forms[] = {
      {"[]", Json::array()},
      {R"({"memories": [{"key": "a"}]})", Json::array({{{"key", "a"}}})},
      {R"({"other": 1})", Json::array()},
      {R"({"memories": null})", std::nullopt},
      {"7", Json::array()},
      {"\"text\"", Json::array()},
      {"not json", std::nullopt},
      {"[\"\xff\"]", std::nullopt},
  };
  for (const auto& [content, expected] : forms) {
    write_file(file, content);
    EXPECT_EQ(memory::_read_cache(repo.path()), expected) << content;
  }
  stdfs::remove(file);
  // A directory at the path is an unreadable cache, not an error. It is removed again below,
  // because the loading steps need the path to be free.
  stdfs::create_directories(file);
  EXPECT_EQ(memory::_read_cache(repo.path()), std::nullopt);
  stdfs::remove(file);

  vorbix::testing::FakeService fake;
  try {
    // An empty key counts as no key. With no cache either, there is nothing to load from.
    memory::load_memories(repo.path(), 42, std::string(), fake.url());
    ADD_FAILURE() << "no cache and no key must fail";
  } catch (const vorbix::Error& e) {
    EXPECT_STREQ(e.what(), "No cached memories and no API key. Run 'vorbix sync' first.");
  }
  vorbix::testing::routes::project_memories(fake, 42, Json::array({{{"contextType", "memory:remote"}}}));
  const Json remote = memory::load_memories(repo.path(), 42, std::string("k"), fake.url());
  EXPECT_EQ(remote["source"], "api");
  EXPECT_FALSE(stdfs::exists(file));  // a remote read never writes the cache
  // Even an empty cache is a cache: it is served, and the service is not asked.
  write_file(file, "[]");
  // Drops the earlier remote read from the log, so that the check below covers only the next call.
  fake.clear_requests();
  EXPECT_EQ(memory::load_memories(repo.path(), 42, std::string("k"), fake.url())["source"], "cache");
  EXPECT_TRUE(fake.requests().empty());
}

// Follows a save through its stages: bad input stops it before any request, a successful upload
// updates the cache, and a failed one leaves the cache alone.
TEST(MemoryService, SaveChecksUploadsAndWritesThrough) {
  vorbix::testing::TempHome home;
  vorbix::testing::TempDir repo;
  vorbix::testing::FakeService fake;
  memory::SaveMemoryRequest r;
  r.name = "Token refresh";
  r.content = "Auth tokens refresh at the edge \xC3\xA9";
  r.source_tool = "cli";
  r.repo_root = repo.path();
  // Gives back the text of a ValueError, or an empty string if the save went through. Other
  // exceptions pass on and fail the test.
  auto message_of = [&](const memory::SaveMemoryRequest& request, const Json& project_id) {
    try {
      memory::save_memory(project_id, "k", fake.url(), request);
    } catch (const vorbix::ValueError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Both category and scope are wrong here, and the category is reported first. Once it is mended,
  // the scope error appears.
  memory::SaveMemoryRequest bad = r;
  bad.category = "Project";
  bad.scope = "personal";
  EXPECT_EQ(message_of(bad, 42), "Invalid category 'Project'. Must be one of: user, feedback, project, reference");
  bad.category = "project";
  EXPECT_EQ(message_of(bad, 42), "Invalid hosted memory scope 'personal'");
  bad.scope = "system";
  // Without a project ID there is nothing to use as the ID of the system scope.
  EXPECT_EQ(message_of(bad, nullptr), "system scope requires an ID");
  EXPECT_TRUE(fake.requests().empty());

  const stdfs::path cache = vorbix::paths::memories_file(repo.path());
  // The key about to be saved is present twice, once in each row shape, beside another row and a
  // bare number.
  write_file(cache, R"([{"contextType": "memory:token-refresh"}, {"key": "other"}, 5, {"key": "token-refresh"}])");
  // The reply holds no memory, so the scope ID checked below cannot come from it.
  fake.on("POST", "/api/agent/projects/42/memories", {201, "{}"});
  home.setenv("CLAUDECODE", "1");
  const Json saved = memory::save_memory(42, "k", fake.url(), r);
  // The key was in the cache before, which makes this an update.
  EXPECT_EQ(saved["operation"], "updated");
  EXPECT_EQ(saved["memory"]["scopeId"], 42);
  const auto posts = fake.requests_to("POST", "/api/agent/projects/42/memories");
  ASSERT_EQ(posts.size(), 1u);
  const Json body = Json::parse(posts[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "content", "metadata", "force"}));
  EXPECT_EQ(body["metadata"]["source_tool"], "cli");
  // Both old rows of this key are gone and the new one stands last, while the other row and the
  // number keep their order. Unlike the agents' files, the cache escapes non-ASCII text and has no
  // final newline. The source agent is taken from the uploaded body, so cache and upload must
  // agree on it.
  EXPECT_EQ(read_file(cache),
            "[\n  {\n    \"key\": \"other\"\n  },\n  5,\n  {\n    \"contextType\": \"memory:token-refresh\",\n"
            "    \"content\": \"Auth tokens refresh at the edge \\u00e9\",\n    \"metadata\": {\n"
            "      \"name\": \"Token refresh\",\n      \"category\": \"project\",\n      \"source_agent\": " +
                body["metadata"]["source_agent"].dump() +
                ",\n      \"source_tool\": \"cli\"\n    }\n  }\n]");

  // A failed upload leaves the cache byte-identical; a team save never touches it.
  const std::string before = read_file(cache);
  // From here on the route answers with an error, so the next save fails after its checks have
  // passed.
  fake.on("POST", "/api/agent/projects/42/memories", {500, R"({"error":"x"})"});
  EXPECT_ANY_THROW(memory::save_memory(42, "k", fake.url(), r));
  memory::SaveMemoryRequest team = r;
  team.scope = "team";
  fake.on("POST", "/api/agent/memories", {200, R"({"memory": {"key": "srv"}})"});
  // A team save works without a project ID and goes to a route outside the project. The key "srv"
  // shows that the service's own record is returned.
  EXPECT_EQ(memory::save_memory(nullptr, "k", fake.url(), team)["memory"]["key"], "srv");
  EXPECT_EQ(read_file(cache), before);
}
