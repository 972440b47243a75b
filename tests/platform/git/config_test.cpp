// One rule for which configuration files git reads, shared by every reader
// of them: where the environment leaves any doubt, git is asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace git = platform::git;
namespace stdfs = std::filesystem;

TEST(GitConfig, TheFilesAnswerOnlyWhereTheEnvironmentNamesThemPlainly) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool plain;
  };
  TempDir other;
  const stdfs::path system_file = other.path() / "system.gitconfig";
  std::ofstream(system_file) << "[user]\n\tname = From System\n";
  // Another git first on PATH, which may have been built to read other files.
  const stdfs::path wrapper = other.path() / "bin" / "git";
  stdfs::create_directories(wrapper.parent_path());
  std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/git \"$@\"\n";
  stdfs::permissions(wrapper, stdfs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string other_git_path = wrapper.parent_path().string() + ":" + (path ? path : "");
  const std::vector<Case> cases = {
      {"no system file", {}, true},
      {"the system file named", {{"GIT_CONFIG_NOSYSTEM", std::nullopt}, {"GIT_CONFIG_SYSTEM", system_file.string()}},
       true},
      {"a relative system file", {{"GIT_CONFIG_NOSYSTEM", std::nullopt}, {"GIT_CONFIG_SYSTEM", "system.gitconfig"}},
       false},
      {"a word git may read otherwise", {{"GIT_CONFIG_NOSYSTEM", "maybe"}}, false},
      {"under sudo", {{"SUDO_UID", "1000"}}, false},
      {"configuration on git's command line", {{"GIT_CONFIG_COUNT", "0"}}, false},
      {"another git on PATH", {{"PATH", other_git_path}}, false},
  };
  // Inside git's hooks the system git's own exec path comes first.
  std::vector<Case> all = cases;
  if (stdfs::exists("/usr/lib/git-core/git"))
    all.push_back({"the system git's exec path first, as in a hook", {{"PATH", "/usr/lib/git-core:" + std::string(path ? path : "")}}, true});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    TempHome home;
    TempRepo repo;
    repo.git({"config", "--unset", "user.name"});
    for (const auto& [name, value] : c.env) {
      if (value) home.setenv(name, *value);
      else home.unsetenv(name);
    }
    const std::optional<Json> identity = git::read_identity(repo.root());
    EXPECT_EQ(identity.has_value(), c.plain);
    EXPECT_EQ(git::hook_paths_from_files(repo.root()).has_value(), c.plain);
    if (identity) {
      // As git itself reads it in the same environment.
      const auto r = git::run_git({"config", "--get", "user.name"}, repo.root());
      EXPECT_EQ(identity->value("name", ""), r.ok() ? platform::text::strip(r.out) : "");
    }
  }
}

}  // namespace
}  // namespace vorbix::testing
