#include "vorbix/shared_services/session_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/temp_dirs.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace sc = vorbix::shared_services::session_context;
namespace shared = vorbix::shared_services::shared;
namespace stdfs = std::filesystem;
using sc::SessionMode;
using vorbix::Json;

namespace {

class InDirectory {
 public:
  explicit InDirectory(const stdfs::path& dir) : saved_(stdfs::current_path()) { stdfs::current_path(dir); }
  ~InDirectory() { stdfs::current_path(saved_); }

 private:
  stdfs::path saved_;
};

}  // namespace

TEST(DecideSession, ModeAndKeyFollowThePrecedence) {
  struct Case {
    bool force_local;
    std::optional<std::string> key;
    Json project_id;
    bool repo;  // repo_key and repo_root present
    SessionMode mode;
    bool key_kept;
  };
  const std::vector<Case> cases = {
      {true, "k", 42, true, SessionMode::local, false},
      {false, std::nullopt, 42, true, SessionMode::local, false},
      {false, "", 42, true, SessionMode::local, false},
      {false, "k", 42, true, SessionMode::connected, true},
      {false, "k", "p-1", false, SessionMode::connected, true},
      {false, "k", nullptr, true, SessionMode::resolvable, true},
      {false, "k", 0, true, SessionMode::resolvable, true},
      {false, "k", "", true, SessionMode::resolvable, true},
      {false, "k", nullptr, false, SessionMode::local, true},
  };
  for (const auto& c : cases) {
    sc::SessionInputs in;
    if (c.repo) {
      in.repo_root = "/r";
      in.repo_key = "github.com/o/n";
    }
    in.project_id = c.project_id;
    in.api_key = c.key;
    in.api_url = "https://api";
    in.force_local = c.force_local;
    const auto ctx = sc::decide_session(in);
    const std::string label = std::to_string(&c - cases.data());
    EXPECT_EQ(ctx.mode, c.mode) << label;
    EXPECT_EQ(ctx.api_key.has_value(), c.key_kept) << label;
    if (c.key_kept) { EXPECT_EQ(*ctx.api_key, "k") << label; }
    EXPECT_EQ(ctx.project_id, c.project_id) << label;
    EXPECT_EQ(ctx.api_url, "https://api") << label;
    EXPECT_EQ(ctx.connected(), c.mode == SessionMode::connected) << label;
    EXPECT_EQ(ctx.in_repo(), c.repo) << label;
  }
}

TEST(DecideSession, LinkedIsTruthinessOfTheProjectId) {
  for (const auto& [id, linked] : std::vector<std::pair<Json, bool>>{
           {42, true}, {"p", true}, {0, false}, {"", false}, {nullptr, false}}) {
    sc::SessionInputs in;
    in.project_id = id;
    EXPECT_EQ(sc::decide_session(in).linked(), linked) << id.dump();
  }
  EXPECT_EQ(sc::mode_name(SessionMode::resolvable), "resolvable");
}

class ResolveSession : public ::testing::Test {
 protected:
  vorbix::testing::TempHome home;
  vorbix::testing::TempRepo repo;

  void sign_in() {
    home.setenv("VORBIX_API_KEY", "key-1");
    home.setenv("VORBIX_API_URL", "http://127.0.0.1:9");
  }
  void link(const Json& project_id) {
    Json config = shared::load_local_config(repo.root());
    config["project_id"] = project_id;
    shared::save_local_config(repo.root(), config);
  }
  void add_origin() { repo.git({"remote", "add", "origin", "https://user:tok@GitHub.com/Acme/Widget.git"}); }
};

TEST_F(ResolveSession, OutsideARepositoryTheKeyIsKeptButTheModeIsLocal) {
  sign_in();
  vorbix::testing::TempDir bare;
  InDirectory cwd(bare.path());
  const auto ctx = sc::resolve_session();
  EXPECT_FALSE(ctx.repo_root);
  EXPECT_FALSE(ctx.repo_key);
  EXPECT_TRUE(ctx.project_id.is_null());
  EXPECT_EQ(ctx.mode, SessionMode::local);
  EXPECT_EQ(ctx.api_key.value_or(""), "key-1");
}

TEST_F(ResolveSession, TheOriginMakesASignedInUnlinkedRepositoryResolvable) {
  sign_in();
  InDirectory cwd(repo.root());
  EXPECT_EQ(sc::resolve_session().mode, SessionMode::local);  // no origin yet

  add_origin();
  const auto ctx = sc::resolve_session();
  EXPECT_EQ(ctx.mode, SessionMode::resolvable);
  EXPECT_EQ(ctx.repo_key.value_or(""), "github.com/acme/widget");
  EXPECT_FALSE(ctx.linked());
}

TEST_F(ResolveSession, LinkedRepositoriesNeedAKeyToConnectAndKeepTheirProjectUnderLocal) {
  add_origin();
  link(42);
  const auto signed_out = sc::resolve_session(false, repo.root());
  EXPECT_EQ(signed_out.mode, SessionMode::local);
  EXPECT_TRUE(signed_out.linked());
  EXPECT_FALSE(signed_out.connected());

  sign_in();
  const auto connected = sc::resolve_session(false, repo.root());
  EXPECT_EQ(connected.mode, SessionMode::connected);
  EXPECT_EQ(connected.api_url, "http://127.0.0.1:9");

  const auto forced = sc::resolve_session(true, repo.root());
  EXPECT_EQ(forced.mode, SessionMode::local);
  EXPECT_FALSE(forced.api_key);
  EXPECT_EQ(forced.project_id, 42);
  EXPECT_TRUE(forced.linked());
  EXPECT_EQ(forced.repo_key.value_or(""), "github.com/acme/widget");
}

TEST_F(ResolveSession, AnExplicitRootIsDescribedRatherThanTheCurrentDirectory) {
  sign_in();
  link("p-7");
  vorbix::testing::TempDir elsewhere;
  InDirectory cwd(elsewhere.path());
  const auto ctx = sc::resolve_session(false, repo.root());
  EXPECT_EQ(ctx.repo_root.value_or(""), repo.root());
  EXPECT_EQ(ctx.project_id, "p-7");
  EXPECT_EQ(ctx.mode, SessionMode::connected);
}

TEST_F(ResolveSession, ARefusedApiUrlGivesALocalSessionWithTheDefaultUrl) {
  home.setenv("VORBIX_API_KEY", "key-1");
  Json config = shared::load_local_config(repo.root());
  config["project_id"] = 42;
  config["api_url"] = "https://elsewhere.invalid";
  shared::save_local_config(repo.root(), config);
  ASSERT_THROW(shared::resolve_api_context(repo.root()), vorbix::CommandError);

  const auto ctx = sc::resolve_session(false, repo.root());
  EXPECT_EQ(ctx.mode, SessionMode::local);
  EXPECT_FALSE(ctx.api_key);
  EXPECT_EQ(ctx.api_url, vorbix::config::settings::settings().default_api_url);
  EXPECT_TRUE(ctx.linked());
}
