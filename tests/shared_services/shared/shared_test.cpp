#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"
#include "vorbix/shared_services/shared/hook_payload.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>

#include "support/record_road.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "support/tool_path.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/protocol/http_client.hpp"

namespace shared = vorbix::shared_services::shared;
namespace paths = vorbix::paths;
namespace stdfs = std::filesystem;
using vorbix::Json;
using vorbix::testing::TempDir;
using vorbix::testing::TempHome;
using vorbix::testing::TempRepo;
using vorbix::testing::mark_set_up;

namespace {

class ScopedCwd {
 public:
  explicit ScopedCwd(const stdfs::path& dir) : saved_(stdfs::current_path()) { stdfs::current_path(dir); }
  ~ScopedCwd() { stdfs::current_path(saved_); }

 private:
  stdfs::path saved_;
};

void write_file(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// --- Repository root ---------------------------------------------------------

TEST(RepoRoot, FoundFromAnySubdirectoryAndAbsentOutside) {
  TempRepo repo;
  repo.write("a/b/file.txt", "x");
  {
    ScopedCwd cwd(repo.root() / "a" / "b");
    EXPECT_EQ(shared::find_repo_root(), stdfs::canonical(repo.root()));
    EXPECT_EQ(shared::get_repo_root(), stdfs::canonical(repo.root()));
  }
  TempDir outside;
  ScopedCwd cwd(outside.path());
  EXPECT_EQ(shared::find_repo_root(), std::nullopt);
  EXPECT_THROW(shared::get_repo_root(), vorbix::CommandError);
}

// --- Local configuration -----------------------------------------------------

TEST(LocalConfig, MissingGivesAnEmptyMapAndSaveStampsInstalledAt) {
  TempDir dir;
  mark_set_up(dir.path());
  EXPECT_EQ(shared::load_local_config(dir.path()), Json::object());
  EXPECT_FALSE(shared::local_config_exists(dir.path()));

  Json cfg = {{"project_id", 42}, {"agents", {"claude-code"}}};
  shared::save_local_config(dir.path(), cfg);
  EXPECT_TRUE(shared::local_config_exists(dir.path()));
  Json back = shared::load_local_config(dir.path());
  EXPECT_EQ(back["project_id"], 42);
  ASSERT_TRUE(back["installed_at"].is_string());
  EXPECT_EQ(back["installed_at"].get<std::string>().size(), 20u);  // 2026-01-02T03:04:05Z

  back["installed_at"] = "2020-01-01T00:00:00Z";
  shared::save_local_config(dir.path(), back);
  EXPECT_EQ(shared::load_local_config(dir.path())["installed_at"], "2020-01-01T00:00:00Z");
}

TEST(LocalConfig, OlderLayoutsAreReadAndCountAsSetUp) {
  struct Case {
    const char* rel;
    const char* content;
  } cases[] = {
      {".vorbix/config.yaml", "project_id: 7\n"},
      {"vorbix/.platform/config.yaml", "project_id: 7\n"},
      {".vorbix/config.json", R"({"project_id": 7})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    mark_set_up(dir.path());
    write_file(dir.path() / c.rel, c.content);
    EXPECT_TRUE(shared::local_config_exists(dir.path())) << c.rel;
    EXPECT_EQ(shared::load_local_config(dir.path())["project_id"], 7) << c.rel;
  }
}

TEST(LocalConfig, UnreadableOrNonMapContentGivesAnEmptyMap) {
  for (const char* content : {"- a\n- b\n", "key: [unclosed\n", ""}) {
    TempDir dir;
    mark_set_up(dir.path());
    write_file(paths::config_yaml(dir.path()), content);
    EXPECT_EQ(shared::load_local_config(dir.path()), Json::object()) << content;
  }
}

TEST(LocalConfig, UpdateRefusesToReplaceADamagedFile) {
  for (const char* content : {"project_id: 12\nteam_id: 7\nbad: {unclosed\n", "- a\n- b\n", "just text\n"}) {
    TempDir dir;
    mark_set_up(dir.path());
    write_file(paths::config_yaml(dir.path()), content);
    EXPECT_THROW(shared::load_local_config_checked(dir.path()), vorbix::ValueError) << content;
    EXPECT_THROW(shared::update_local_config(dir.path(), [](Json& cfg) { cfg["project_id"] = 1; }),
                 vorbix::ValueError)
        << content;
    EXPECT_EQ(vorbix::platform::fs::read_bytes(paths::config_yaml(dir.path())), content);
  }
  // Missing and empty files are no damage: the update writes the key.
  for (const char* content : {static_cast<const char*>(nullptr), ""}) {
    TempDir dir;
    mark_set_up(dir.path());
    if (content != nullptr) write_file(paths::config_yaml(dir.path()), content);
    EXPECT_EQ(shared::load_local_config_checked(dir.path()), Json::object());
    shared::update_local_config(dir.path(), [](Json& cfg) { cfg["project_id"] = 1; });
    EXPECT_EQ(shared::load_local_config(dir.path())["project_id"], 1);
  }
}

TEST(LocalConfig, SaveFailsLoudly) {
  TempDir dir;
  mark_set_up(dir.path());
  write_file(dir.path() / ".vorbix", "a file where the directory belongs");
  EXPECT_ANY_THROW(shared::save_local_config(dir.path(), Json::object()));
}

// --- API context -------------------------------------------------------------

class ApiContext : public ::testing::Test {
 protected:
  void SetUp() override {
    home.unsetenv("VORBIX_API_KEY");
    home.unsetenv("VORBIX_API_URL");
    vorbix::testing::mark_set_up(repo.path());
  }
  void global(const Json& cfg) { vorbix::config::settings::save_config(cfg); }
  void local(const Json& cfg) { write_file(paths::config_yaml(repo.path()), vorbix::platform::yaml::dump(cfg)); }
  TempHome home;
  TempDir repo;
};

TEST_F(ApiContext, SourcesInOrderOfPrecedence) {
  global({{"api_key", "global-key"}, {"api_url", "https://svc.example/"}});
  EXPECT_EQ(shared::resolve_api_context(std::nullopt),
            std::make_pair(std::string("global-key"), std::string("https://svc.example/")));
  EXPECT_EQ(shared::resolve_api_context(repo.path()).first, "global-key");

  home.setenv("VORBIX_API_KEY", " env-key\n");
  home.setenv("VORBIX_API_URL", "http://127.0.0.1:9");
  EXPECT_EQ(shared::resolve_api_context(repo.path()),
            std::make_pair(std::string("env-key"), std::string("http://127.0.0.1:9")));
}

TEST_F(ApiContext, SignedOutGivesAnEmptyKey) {
  global({{"api_url", "https://svc.example"}});
  EXPECT_EQ(shared::resolve_api_context(repo.path()).first, "");
}

TEST_F(ApiContext, LocalUrlMayOnlyRepeatTheUrlOfTheKey) {
  global({{"api_key", "secret-key-123"}, {"api_url", "https://svc.example"}});
  // The same service spelled differently is fine.
  local({{"api_url", "HTTPS://svc.example:443/"}});
  EXPECT_EQ(shared::resolve_api_context(repo.path()).second, "https://svc.example");

  local({{"api_url", "http://example.invalid"}});
  try {
    shared::resolve_api_context(repo.path());
    FAIL() << "a repository-chosen URL was accepted";
  } catch (const vorbix::CommandError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("not permitted"), std::string::npos) << what;
    EXPECT_NE(what.find("example.invalid"), std::string::npos) << what;
    EXPECT_EQ(what.find("secret-key-123"), std::string::npos) << what;
  }
  // Described without a repository, the checkout's choice does not apply.
  EXPECT_EQ(shared::resolve_api_context(std::nullopt).second, "https://svc.example");
}

TEST_F(ApiContext, EnvironmentUrlIsTheUsersChoice) {
  vorbix::testing::FakeService service;
  service.on("GET", "/api/agent/projects", {200, "{}"});
  global({{"api_key", "global-key"}});
  local({{"api_url", "http://example.invalid"}});
  home.setenv("VORBIX_API_URL", service.url());
  const auto [key, url] = shared::resolve_api_context(repo.path());
  EXPECT_EQ(key, "global-key");
  EXPECT_EQ(url, service.url());
  EXPECT_TRUE(vorbix::protocol::http_client::verify_api_key(key, url).first);
  const auto sent = service.requests_to("GET", "/api/agent/projects");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-api-key"), "global-key");
}

TEST_F(ApiContext, KeysTravelOnlyOverHttpsOrToLoopback) {
  global({{"api_key", "k"}});
  struct Case {
    const char* url;
    bool permitted;
  } cases[] = {
      {"https://svc.example", true},       {"http://127.0.0.1:8080", true},
      {"http://localhost:3000/api", true}, {"http://[::1]:8080", true},
      {"http://svc.example", false},       {"ftp://svc.example", false},
      {"svc.example", false},              {"http://user:pw@svc.example", false},
  };
  for (const auto& c : cases) {
    home.setenv("VORBIX_API_URL", c.url);
    if (c.permitted) {
      EXPECT_NO_THROW(shared::resolve_api_context(std::nullopt)) << c.url;
    } else {
      try {
        shared::resolve_api_context(std::nullopt);
        ADD_FAILURE() << c.url << " was permitted";
      } catch (const vorbix::CommandError& e) {
        EXPECT_NE(std::string(e.what()).find("not permitted"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("pw@"), std::string::npos) << e.what();
      }
    }
  }
}

// --- Git ---------------------------------------------------------------------

TEST(StagedDiffHash, MatchesTheHookScriptsPipeline) {
  TempHome home;
  TempRepo repo;
  repo.write("base.txt", "one\n");
  repo.commit("base");
  repo.write("crlf.txt", "line one\r\nline two\r\n");
  repo.write("base.txt", "one\r\ntwo\n");
  repo.stage();
  auto r = vorbix::platform::process::run(
      {"bash", "-c", "git diff --staged | tr -d '\\r' | sha256sum | cut -d' ' -f1"},
      {.cwd = repo.root(), .timeout = 30});
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string want = r.out.substr(0, 64);
  EXPECT_EQ(shared::get_staged_diff_hash(repo.root()), want);
  ScopedCwd cwd(repo.root() / "");
  EXPECT_EQ(shared::get_staged_diff_hash(), want);
}

TEST(StagedDiffHash, NothingStagedHashesTheEmptyText) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("a");
  EXPECT_EQ(shared::get_staged_diff_hash(repo.root()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(StagedDiffHash, OutsideARepositoryItFails) {
  TempHome home;
  TempDir dir;
  EXPECT_THROW(shared::get_staged_diff_hash(dir.path()), vorbix::Error);
}

// Past its time limit the hash names the cause (the change is large) and
// the road that works, never git's time-out alone.
TEST(StagedDiffHash, PastItsTimeTheChangeIsTooLargeAndTheRoadIsNamed) {
  TempHome home;
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.stage();
  const TempDir bin("vorbix-slow-git");
  const auto git = vorbix::platform::process::which("git");
  ASSERT_TRUE(git);
  vorbix::testing::write_executable(bin.path() / "git", "#!/bin/sh\ncase \" $* \" in *' --cached '*) sleep 5;; esac\n"
                                                        "exec '" + git->string() + "' \"$@\"\n");
  home.setenv("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  try {
    shared::staged_diff_hash_within(repo.root(), 0.5);
    ADD_FAILURE() << "a hash came back";
  } catch (const vorbix::Error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("the staged change is too large to hash within 0.5 s"), std::string::npos) << message;
    EXPECT_NE(message.find("git diff --staged | tr -d '\\r' | sha256sum"), std::string::npos) << message;
    EXPECT_NE(message.find("vorbix attest --example"), std::string::npos) << message;
  }
}

TEST(GitAuthor, ReadsTheConfiguredIdentity) {
  TempHome home;
  TempRepo repo;
  repo.git({"config", "user.name", "Ada Dev"});
  repo.git({"config", "user.email", "ada@example.com"});
  EXPECT_EQ(shared::detect_git_author(repo.root()), (Json{{"name", "Ada Dev"}, {"email", "ada@example.com"}}));
  repo.git({"config", "--unset", "user.email"});
  EXPECT_FALSE(shared::detect_git_author(repo.root()).contains("email"));
}

// --- Hook payload ------------------------------------------------------------

namespace {

// Feeds `data` to standard input for the duration of one call.
Json payload_from(const std::string& data) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  Json value = shared::read_hook_payload();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return value;
}

}  // namespace

TEST(HookPayload, ValidJsonOrNull) {
  EXPECT_EQ(payload_from(R"({"session_id": "s1", "tool_input": {"command": "git commit"}})"),
            (Json{{"session_id", "s1"}, {"tool_input", {{"command", "git commit"}}}}));
  EXPECT_EQ(payload_from("[1, 2]"), Json::array({1, 2}));
  EXPECT_TRUE(payload_from("").is_null());
  EXPECT_TRUE(payload_from("  \n").is_null());
  EXPECT_TRUE(payload_from("{not json").is_null());
}

TEST(HookPayload, ACutPayloadKeepsWhatIsWhole) {
  struct Case {
    std::string cut;
    std::optional<std::string> mended;
  };
  const Case cases[] = {
      {R"({"session_id":"s1","tool_response":"abc)", R"({"session_id":"s1","tool_response":"abc"})"},
      {R"({"a":{"b":[1,2,"xy)", R"({"a":{"b":[1,2,"xy"]}})"},
      {R"({"a":1,"b":"x\)", R"({"a":1,"b":"x"})"},                  // a cut escape
      {R"({"a":1,"b":"x\u00)", R"({"a":1,"b":"x"})"},               // a cut \u escape
      {R"({"a":1,"b":"x\ud83d)", R"({"a":1,"b":"x"})"},             // half a surrogate pair
      {R"({"a":1,"b":"x\\)", R"({"a":1,"b":"x\\"})"},            // an escaped backslash is whole
      {"{\"a\":\"caf\xc3", "{\"a\":\"caf\"}"},                       // a cut UTF-8 character
      {R"({"a":1,"bb)", R"({"a":1})"},                               // a cut name
      {R"({"a":1,"b":)", R"({"a":1})"},                              // a name without its value
      {R"({"a":1,"b":12)", R"({"a":1})"},                            // a number that may go on
      {R"({"a":1,"b":tr)", R"({"a":1})"},
      {R"([1,2,{"c":"d"},)", R"([1,2,{"c":"d"}])"},
      {R"({"s":"a\"b)", R"({"s":"a\"b"})"},                           // a quote inside the cut string
      {R"("only a string)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto mended = shared::detail::mend_cut_json(c.cut);
    EXPECT_EQ(mended, c.mended) << c.cut;
    if (mended) { EXPECT_TRUE(vorbix::platform::json::try_loads(*mended).has_value()) << *mended; }
  }
  EXPECT_EQ(shared::detail::mend_cut_json(std::string(1000, '[')), std::nullopt);
}

// --- Repository upkeep -------------------------------------------------------

TEST(Gitignore, AddsOnlyWhatIsMissingAndIsIdempotent) {
  TempDir dir;
  const auto file = dir.path() / ".gitignore";
  write_file(file, "node_modules\n/.vorbix");  // no final newline; same entry spelled otherwise
  EXPECT_TRUE(shared::ensure_gitignore(dir.path(), shared::VORBIX_GITIGNORE_ENTRIES).empty());

  const std::vector<std::string> entries = {"build/", "node_modules", "build/", "*.log"};
  EXPECT_EQ(shared::ensure_gitignore(dir.path(), entries), (std::vector<std::string>{"build/", "*.log"}));
  EXPECT_EQ(read_file(file), "node_modules\n/.vorbix\nbuild/\n*.log\n");
  EXPECT_TRUE(shared::ensure_gitignore(dir.path(), entries).empty());

  TempDir fresh;
  EXPECT_EQ(shared::ensure_gitignore(fresh.path(), shared::VORBIX_GITIGNORE_ENTRIES),
            shared::VORBIX_GITIGNORE_ENTRIES);
  EXPECT_EQ(read_file(fresh.path() / ".gitignore"), ".vorbix/\n");
}

TEST(LegacyLayout, SingleFileBecomesTheDirectoryLayout) {
  TempDir dir;
  mark_set_up(dir.path());
  write_file(dir.path() / ".vorbix", "project_id: 9\napi_url: https://svc.example\n");
  shared::migrate_vorbix_file_to_dir(dir.path());
  EXPECT_TRUE(stdfs::is_directory(dir.path() / ".vorbix"));
  EXPECT_EQ(read_file(paths::config_yaml(dir.path())), "project_id: 9\napi_url: https://svc.example\n");
  EXPECT_EQ(shared::load_local_config(dir.path())["project_id"], 9);
  for (const auto& entry : stdfs::directory_iterator(dir.path()))
    if (entry.path().filename() != ".git") {
      EXPECT_EQ(entry.path().filename(), ".vorbix") << "left behind: " << entry.path();
    }
  // A second call finds the directory and changes nothing.
  shared::migrate_vorbix_file_to_dir(dir.path());
  EXPECT_EQ(shared::load_local_config(dir.path())["project_id"], 9);
}

TEST(LegacyLayout, ResidueGoesOnlyOnceTheCurrentConfigurationExists) {
  TempDir dir;
  mark_set_up(dir.path());
  write_file(dir.path() / ".vorbix/config.yaml", "project_id: 1\n");
  shared::cleanup_legacy_repo_residue(dir.path());
  EXPECT_TRUE(stdfs::exists(dir.path() / ".vorbix/config.yaml"));

  write_file(paths::config_yaml(dir.path()), "project_id: 2\n");
  write_file(dir.path() / ".vorbix/config.json", "{}");
  shared::cleanup_legacy_repo_residue(dir.path());
  EXPECT_FALSE(stdfs::exists(dir.path() / ".vorbix/config.yaml"));
  EXPECT_FALSE(stdfs::exists(dir.path() / ".vorbix/config.json"));
  EXPECT_EQ(shared::load_local_config(dir.path())["project_id"], 2);
}
