#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/temp_dirs.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace shared = vorbix::shared_services::shared;
namespace stdfs = std::filesystem;
using vorbix::Json;

namespace {

class ContextMode : public ::testing::Test {
 protected:
  vorbix::testing::TempHome home;
  vorbix::testing::TempRepo repo;
  stdfs::path saved = stdfs::current_path();

  void SetUp() override {
    stdfs::current_path(repo.root());
    Json config = shared::load_local_config(repo.root());
    config["project_id"] = 42;
    shared::save_local_config(repo.root(), config);
    home.setenv("VORBIX_API_URL", "http://127.0.0.1:9");
  }
  void TearDown() override { stdfs::current_path(saved); }
};

}  // namespace

TEST_F(ContextMode, ALinkedRepositoryWithAKeyIsConnected) {
  home.setenv("VORBIX_API_KEY", "key-1");
  const auto mode = shared::resolve_context_mode();
  EXPECT_EQ(mode.mode, "connected");
  EXPECT_EQ(mode.repo_root.value_or(""), repo.root());
  EXPECT_EQ(mode.project_id, 42);
  EXPECT_EQ(mode.api_key, "key-1");
  EXPECT_EQ(mode.api_url, "http://127.0.0.1:9");
}

TEST_F(ContextMode, WithoutAReachableProjectItIsLocalAndNamesNoProject) {
  const auto signed_out = shared::resolve_context_mode();
  EXPECT_EQ(signed_out.mode, "local");
  EXPECT_TRUE(signed_out.project_id.is_null());
  EXPECT_EQ(signed_out.api_key, "");

  home.setenv("VORBIX_API_KEY", "key-1");
  const auto forced = shared::resolve_context_mode(true);
  EXPECT_EQ(forced.mode, "local");
  EXPECT_TRUE(forced.project_id.is_null());
  EXPECT_EQ(forced.api_key, "");
  EXPECT_EQ(forced.repo_root.value_or(""), repo.root());
}

TEST_F(ContextMode, AResolvableSessionIsStillLocalContext) {
  home.setenv("VORBIX_API_KEY", "key-1");
  repo.git({"remote", "add", "origin", "git@github.com:acme/widget.git"});
  Json config = shared::load_local_config(repo.root());
  config.erase("project_id");
  shared::save_local_config(repo.root(), config);
  const auto mode = shared::resolve_context_mode();
  EXPECT_EQ(mode.mode, "local");
  EXPECT_EQ(mode.api_key, "key-1");
}
