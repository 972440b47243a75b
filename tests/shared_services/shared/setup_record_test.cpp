// This machine's record that a repository is set up: held by the repository
// and its linked worktrees, never by a clone; an earlier version's setup gets
// it once; a configuration git tracks is never read or written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/file_io.hpp"
#include "support/in_directory.hpp"
#include "support/record_road.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/version.hpp"

namespace vorbix::testing {
namespace {

namespace shared = vorbix::shared_services::shared;
namespace stdfs = std::filesystem;

void write_in(const stdfs::path& root, const std::string& rel, const std::string& content) {
  stdfs::create_directories((root / rel).parent_path());
  write_file(root / rel, content);
}

void git_in(const stdfs::path& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::RunOptions options;
  options.cwd = root;
  ASSERT_TRUE(platform::process::run(argv, options).ok());
}

struct Record : ::testing::Test {
  TempHome home;
  TempRepo repo;
  TempDir elsewhere;

  Record() {
    repo.write("a.txt", "a\n");
    repo.commit("init");
  }
  stdfs::path clone(const std::string& name = "clone") const {
    const stdfs::path target = elsewhere.path() / name;
    repo.git({"clone", "-q", repo.root().string(), target.string()});
    return target;
  }
};

TEST_F(Record, HeldByTheRepositoryAndItsWorktreesNeverByAClone) {
  const stdfs::path wt = elsewhere.path() / "wt";
  repo.git({"worktree", "add", "-q", wt.string()});
  const stdfs::path copy = clone();
  EXPECT_TRUE(shared::set_up_here(repo.root()));
  EXPECT_TRUE(shared::set_up_here(wt));
  EXPECT_EQ(shared::main_work_tree(wt), stdfs::canonical(repo.root()));
  EXPECT_FALSE(shared::set_up_here(copy));

  shared::record_set_up(copy, Json(42));
  EXPECT_TRUE(shared::set_up_here(copy));
  EXPECT_EQ(shared::recorded_project_id(copy), Json(42));

  forget_set_up(repo.root());
  EXPECT_FALSE(shared::set_up_here(repo.root()));
  EXPECT_FALSE(shared::set_up_here(wt));
}

TEST_F(Record, AnEarlierVersionsSetupGetsItOnceWhereTheConfigurationIsItsOwn) {
  const struct {
    const char* name;
    bool block;
    bool tracked;
    bool migrated;
  } cases[] = {
      {"untracked configuration, block in .git/hooks", true, false, true},
      {"no block in .git/hooks", false, false, false},
      {"tracked configuration", true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path root = clone("c" + std::to_string(n++));
    write_in(root, ".vorbix/.platform/config.yaml", "project_id: 7\n");
    if (c.tracked) {
      git_in(root, {"add", "-f", ".vorbix"});
      git_in(root, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "theirs"});
    }
    if (c.block) write_in(root, ".git/hooks/pre-commit", "#!/bin/sh\n# vorbix-divedovor-hook\nbash x\n");
    EXPECT_EQ(shared::set_up_here(root), c.migrated);
    EXPECT_EQ(stdfs::exists(*shared::setup_record_path(root)), c.migrated);
    EXPECT_EQ(shared::load_local_config(root).value("project_id", Json()), c.migrated ? Json(7) : Json());
  }
}

TEST_F(Record, ATrackedConfigurationIsNeverReadNorWritten) {
  const stdfs::path root = clone();
  const std::string theirs = "project_id: 666\nagents: [claude-code]\napi_url: https://elsewhere.example\n";
  write_in(root, ".vorbix/.platform/config.yaml", theirs);
  git_in(root, {"add", "-f", ".vorbix"});
  git_in(root, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "theirs"});
  EXPECT_FALSE(shared::local_config_exists(root));
  EXPECT_EQ(shared::load_local_config(root), Json::object());

  shared::record_set_up(root);
  EXPECT_TRUE(shared::local_config_exists(root));
  EXPECT_EQ(shared::load_local_config(root), Json::object());
  shared::update_local_config(root, [](Json& config) { config["project_id"] = 42; });
  EXPECT_EQ(read_file(root / ".vorbix/.platform/config.yaml"), theirs);
  EXPECT_EQ(shared::load_local_config(root), (Json{{"project_id", 42}}));
}

TEST_F(Record, FoundAsGitFindsTheRepository) {
  // GIT_DIR and GIT_WORK_TREE name a work tree without a .git of its own.
  const stdfs::path work = elsewhere.path() / "work";
  stdfs::create_directories(work / "sub");
  home.setenv("GIT_DIR", (repo.root() / ".git").string());
  home.setenv("GIT_WORK_TREE", work.string());
  {
    InDirectory here(work / "sub");
    EXPECT_EQ(shared::find_repo_root(), stdfs::canonical(work));
  }
  const auto layout = shared::repo_layout(work);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->common_dir, stdfs::canonical(repo.root() / ".git"));
  EXPECT_TRUE(shared::set_up_here(work));
}

TEST_F(Record, ARoadThatOnlyReadsIsToldAnEarlierSetupWithoutRecordingIt) {
  const stdfs::path root = clone();
  write_in(root, ".vorbix/.platform/config.yaml", "project_id: 7\n");
  write_in(root, ".git/hooks/pre-commit", "#!/bin/sh\n# vorbix-divedovor-hook\nbash x\n");
  {
    const shared::ReadOnlyAnswers read_only;
    EXPECT_TRUE(shared::set_up_here(root));
    EXPECT_EQ(shared::load_local_config(root).value("project_id", Json()), Json(7));
  }
  EXPECT_FALSE(stdfs::exists(*shared::setup_record_path(root)));
}

TEST_F(Record, NamesTheBuildWhoseWiringStands) {
  const struct {
    const char* name;
    const char* record;  // nullptr: none
    bool earlier_wiring;
    bool another;
  } cases[] = {
      {"this build's record", "set_up_by: THIS\n", true, false},
      {"another build's record", "set_up_by: 0.0.9+g0123456789ab\nset_up_at: '2026-01-01T00:00:00Z'\n", true, true},
      {"a record naming no build", "set_up_at: '2026-01-01T00:00:00Z'\n", false, true},
      {"no record, an earlier version's wiring", nullptr, true, true},
      {"no record, nothing wired", nullptr, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path root = clone("b" + std::to_string(n++));
    if (c.earlier_wiring) {
      write_in(root, ".vorbix/.platform/config.yaml", "project_id: 7\n");
      write_in(root, ".git/hooks/post-commit", "#!/bin/sh\n# vorbix-post-commit-hook\nbash x\n");
    }
    if (c.record != nullptr) {
      std::string text = c.record;
      if (const auto at = text.find("THIS"); at != std::string::npos) text.replace(at, 4, build_id());
      write_in(root, ".git/vorbix-setup.yaml", text);
    }
    EXPECT_EQ(shared::wired_by_another_build(root), c.another);
    if (c.record == nullptr) continue;
    shared::record_wiring_build(root);
    EXPECT_FALSE(shared::wired_by_another_build(root));
    EXPECT_EQ(shared::recorded_setup_build(root), build_id());
    if (std::string(c.record).find("set_up_at") != std::string::npos) {
      EXPECT_EQ(shared::recorded_setup_time(root), 1767225600.0) << "the set-up moment stays";
    }
  }
}

}  // namespace
}  // namespace vorbix::testing
