// A local configuration that exists but does not parse: the writers of the
// sync road (refresh, project resolution) refuse to replace it and report a
// failure, and the upload says so instead of "already synced".
#include <gtest/gtest.h>
#include "services/sync_service/network_fixture.hpp"

namespace vorbix::testing {
namespace {

constexpr const char* kDamaged = "project_id: 12\nteam_id: 7\nagents: [claude-code]\nnote: {unclosed\n";

class SyncDamagedConfig : public SyncFixture {
 public:
  SyncDamagedConfig() {
    repo.git({"remote", "add", "origin", "https://github.com/Acme/App.git"});
    spill(paths::config_yaml(root()), kDamaged);
  }
  std::string config_bytes() const { return slurp(paths::config_yaml(root())); }
};

TEST_F(SyncDamagedConfig, RefreshReportsTheCacheStageAndKeepsTheFile) {
  routes::full_project(fake, kProject);
  const auto result = sync::refresh_context_cache_detailed("key-1", fake.url(), root(), Json(kProject), false);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.stage, "write_local_caches");
  EXPECT_EQ(result.error, "YAMLError");
  EXPECT_EQ(config_bytes(), kDamaged);
}

TEST_F(SyncDamagedConfig, ResolutionFailsWithoutSaving) {
  fake.on("POST", "/api/agent/projects/resolve", json_answer({{"projectId", 42}, {"title", "T"}}));
  const auto [archived, resolution] = sync::resolve_if_unlinked(root(), "key-1", fake.url(), nullptr);
  ASSERT_TRUE(resolution);
  EXPECT_FALSE(resolution->ok());
  EXPECT_EQ(resolution->code, "config_unwritable");
  EXPECT_EQ(config_bytes(), kDamaged);
}

TEST_F(SyncDamagedConfig, UploadReportsTheConfigurationInsteadOfAlreadySynced) {
  routes::attestation_upload(fake, kProject);
  write_log({sha_of(1)});
  const auto result = sync::upload_attestations("key-1", fake.url(), root(), attestations(), Json(kProject));
  EXPECT_FALSE(result.already_synced);
  EXPECT_FALSE(result.ok);
  ASSERT_TRUE(result.error);
  EXPECT_NE(result.error->find("config.yaml"), std::string::npos) << *result.error;
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(config_bytes(), kDamaged);
}

}  // namespace
}  // namespace vorbix::testing
