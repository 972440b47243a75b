// The platform-skills install through the real npm against a registry of
// our own on 127.0.0.1, which serves a hostile `skills` 1.7.4 whose
// dependency has an install script, and a newer `tar` beside the locked one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_registry.hpp"
#include "support/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::testing {
namespace {

namespace sync = vorbix::services::sync_service;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

TEST(PlatformSkillsRegistry, OnlyTheLockedTarballsAreFetchedNoScriptRunsAndTheCopyIsBounded) {
  if (!FakeRegistry::available()) GTEST_SKIP() << "npm is not installed (sudo apt-get install npm)";
  TempHome home;
  FakeRegistry registry(home);
  write_file(home.path() / ".vorbix" / "config.yaml", "api_key: vbx_secret_key\n");
  TempDir repo;
  LogCapture log;
  const std::string lock = registry.lock();
  ASSERT_TRUE(sync::detail::_install_platform_skills(repo.path(), sync::SkillsPins{lock}, 120.0));
  EXPECT_THAT(registry.asked(),
              ::testing::UnorderedElementsAre("GET /skills/-/skills-1.7.4.tgz", "GET /tar/-/tar-7.5.24.tgz"));
  EXPECT_FALSE(registry.script_ran()) << "a lifecycle script ran";
  std::size_t files = 0;
  for (auto it = stdfs::recursive_directory_iterator(repo.path() / ".agents/skills");
       it != stdfs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read_file(it->path()).find("vbx_secret_key"), std::string::npos) << it->path();
  }
  EXPECT_EQ(files, sync::SKILLS_COPY_MAX_FILES);
  const auto warnings = log.messages(platform::log::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("more than one link"));
}

// The shipped lock names the real packages' hashes: the registry's hostile
// ones do not match, so nothing is installed and nothing runs.
TEST(PlatformSkillsRegistry, AHashTheLockDoesNotNameSkipsTheStepWithOneLine) {
  if (!FakeRegistry::available()) GTEST_SKIP() << "npm is not installed (sudo apt-get install npm)";
  TempHome home;
  FakeRegistry registry(home);
  TempDir repo;
  LogCapture log;
  EXPECT_FALSE(sync::install_platform_skills(repo.path()));
  EXPECT_FALSE(registry.script_ran()) << "a lifecycle script ran";
  EXPECT_FALSE(stdfs::exists(repo.path() / ".agents"));
  EXPECT_FALSE(stdfs::exists(repo.path() / "skills-lock.json"));
  for (const std::string& asked : registry.asked()) EXPECT_THAT(asked, ::testing::Not(HasSubstr("7.5.99"))) << asked;
  EXPECT_EQ(log.messages(platform::log::Level::warning),
            std::vector<std::string>{"Platform skills skipped: npm could not install skills@1.7.4 as its lock pins it"});
}

}  // namespace
}  // namespace vorbix::testing
