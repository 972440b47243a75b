// The doctor's runner: seven rows in table order wherever it runs, crash
// rows in place, and nothing on disk or in git's configuration changed.
#include <sys/stat.h>

#include <map>

#include "services/doctor_service/doctor_fixture.hpp"
#include "support/row_adapters.hpp"
#include "vorbix/agents/base.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::services::doctor_service {
namespace {

using vorbix::testing::TempDir;

TEST(DoctorRunner, OutsideARepositorySevenRowsAndFourWarnings) {
  vorbix::testing::TempHome home;
  TempDir elsewhere;
  const auto rows = run_doctor_checks(elsewhere.path());
  // The whole vector is compared, so the order of the rows is part of the expectation. Checks that
  // need git warn outside a repository, while those with merely nothing to look at pass; the
  // missing agents are the fourth warning.
  const std::vector<DoctorCheck> expected{
      {"git_config", "git config", CheckStatus::WARN, "not a git repository — hook checks may not apply", ""},
      {"git_hooks", "git hooks", CheckStatus::WARN, "not a git repository — skipped", ""},
      {"project_config", "project config", CheckStatus::PASS, "no .vorbix/.platform/config.yaml (no project linked)",
       ""},
      {"rules_cache", "rules cache", CheckStatus::PASS, "no project linked — sign in and run vorbix sync to add one",
       ""},
      {"agent_hooks", "agent hooks", CheckStatus::WARN, "no agents configured — phase injection hooks not verified",
       "add agents in .vorbix/.platform/config.yaml and run vorbix setup hooks"},
      {"hook_manager", "hook manager", CheckStatus::PASS, "no package.json", ""},
      {"shareable_harness", "shareable harness", CheckStatus::WARN, "not a git repository — nothing to commit into", ""},
  };
  EXPECT_EQ(rows, expected);
}

// An adapter whose row declarations blow up.
class ThrowingAdapter : public agents::base::AgentAdapter {
 public:
  // The name has to equal the one under `agents:` in the test's config.yaml, or the adapter would
  // not be the one asked for its rows.
  ThrowingAdapter() { name_ = "broken-agent"; }
  std::vector<Json> get_hook_configs() const override { throw std::runtime_error("rows unavailable"); }
};

TEST(DoctorRunner, CrashingChecksGiveRowsInPlaceAndLaterRowsStay) {
  DoctorRepo r;
  r.install_blocks();
  // The shebang line with its newline takes 10 bytes, offsets 0 to 9, so the invalid 0xff sits at
  // offset 10, the position quoted in the expected message.
  r.write_hook("pre-commit", std::string("#!/bin/sh\n\xff\xfe\n"));
  r.write(".vorbix/.platform/config.yaml", "agents:\n- broken-agent\n");
  agents::registry::set_adapters_for_tests(
      std::vector<agents::registry::AdapterPtr>{std::make_shared<ThrowingAdapter>()});
  const auto rows = run_doctor_checks(r.root());
  // The override is global, so it is undone before the assertions; a failing ASSERT_EQ returns at
  // once and would leave the throwing adapter in place for later tests.
  agents::registry::set_adapters_for_tests(std::nullopt);

  // A fatal assertion, because the loop and the lines after it index into rows.
  ASSERT_EQ(rows.size(), 7u);
  const std::vector<std::string> ids{"git_config",  "git_hooks",    "project_config",   "rules_cache",
                                     "agent_hooks", "hook_manager", "shareable_harness"};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(rows[i].id, ids[i]);
  EXPECT_EQ(rows[1], (DoctorCheck{"git_hooks", "git hooks", CheckStatus::FAIL,
                                  "check crashed: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in "
                                  "position 10: invalid start byte",
                                  ""}));
  // The C++ exception shows up under the name RuntimeError, followed by its what() text.
  EXPECT_EQ(rows[4], (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::FAIL,
                                  "check crashed: RuntimeError: rows unavailable", ""}));
  EXPECT_EQ(rows[5].detail, "no package.json");
}

// Bytes, modes and modification times of every file below `root`.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  // Keys are paths relative to root. Directories get an entry too, with mode and time but no
  // bytes, so a file that is created and removed again can still show through its parent's
  // modification time. The root directory itself has no entry. Everything under .git is included,
  // so a rewritten index would be noticed.
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    // The time is kept to the nanosecond, so a file rewritten with the same bytes within one
    // second still differs where the file system records that finely.
    std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                        std::to_string(info.st_mtim.tv_nsec);
    if (entry.is_regular_file()) state += " " + platform::fs::read_bytes(entry.path());
    files[entry.path().lexically_relative(root).string()] = state;
  }
  return files;
}

TEST(DoctorRunner, RunsTwiceAlikeAndChangesNothing) {
  DoctorRepo r;
  vorbix::testing::RowAdapters adapters;
  r.install_blocks();
  r.write(".vorbix/.platform/config.yaml", "project_id: 42\nagents:\n- claude-code\n- cursor\n");
  r.write("package.json", R"({"devDependencies": {"simple-git-hooks": "2.14.0"}})");
  r.write(".mcp.json", "{}\n");
  // Taken after the last write of the set-up, so any difference later comes from the doctor.
  const auto files = snapshot(r.root());
  // The listing also covers settings from outside the repository, which the snapshot cannot see.
  const std::string config = r.repo.git({"config", "--list"});

  const auto first = run_doctor_checks(r.root());
  // The second run comes before the comparison with the snapshot, so both runs are held to
  // changing nothing.
  EXPECT_EQ(run_doctor_checks(r.root()), first);
  EXPECT_EQ(snapshot(r.root()), files);
  EXPECT_EQ(r.repo.git({"config", "--list"}), config);
}

TEST(DoctorRunner, ARepositorySetUpByAnEarlierVersionIsReadAndNotRecorded) {
  DoctorRepo r;
  r.install_blocks();
  r.write(".vorbix/.platform/config.yaml", "project_id: 42\nagents:\n- claude-code\n");
  // An earlier version kept no record of the set-up.
  shared_services::shared::forget_set_up(r.root());
  // Clears answers cached in this process, so the doctor has to work them out from the repository.
  // Both this and the removal of the record come before the snapshot and are not counted as
  // changes.
  shared_services::shared::reset_repository_answers_for_tests();
  const auto files = snapshot(r.root());

  const auto rows = run_doctor_checks(r.root());
  EXPECT_EQ(row_of(rows, "project_config").status, CheckStatus::PASS) << row_of(rows, "project_config");
  EXPECT_EQ(snapshot(r.root()), files);
  EXPECT_FALSE(stdfs::exists(r.root() / ".git" / std::string(shared_services::shared::SETUP_RECORD_NAME)));
}

TEST(DoctorPath, AnotherVorbixFirstOnPathIsNamed) {
  TempDir dir;
  // The stream is a temporary and closes at the end of its statement, so the file is complete
  // before its mode is set to 0755.
  const auto executable = [&](const std::string& rel) {
    const stdfs::path file = dir.path() / rel;
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), 0755);
    return file;
  };
  const stdfs::path self = executable("installed/vorbix");
  executable("other/vorbix");
  stdfs::create_directories(dir.path() / "linked");
  stdfs::create_symlink(self, dir.path() / "linked/vorbix");
  stdfs::create_directories(dir.path() / "folder/vorbix");
  stdfs::create_directories(dir.path() / "plain");
  // No chmod follows, so the file has the right name but no execute bit, and a PATH search has to
  // pass over it.
  std::ofstream(dir.path() / "plain/vorbix") << "not executable\n";
  const auto at = [&](const std::string& rel) { return (dir.path() / rel).string(); };
  const DoctorCheck shadowed{"vorbix_on_path", "vorbix on PATH", CheckStatus::WARN,
                             at("other/vorbix") + " comes first on PATH, so the git hooks and agents run it, not "
                                                  "this vorbix (" + self.string() + ")",
                             "remove " + at("other/vorbix") + ", or put " + at("installed") + " before " + at("other") +
                                 " on PATH"};
  // Each PATH is searched from the left for the first executable regular file named vorbix, and a
  // row is due only if that is not `self`. With folder, plain, installed and other in that order,
  // the first two are passed over and installed wins, giving no row. The empty element in
  // "folder::other" does not stop the search.
  const struct {
    std::string path;
    std::optional<DoctorCheck> row;
  } cases[] = {
      {at("installed") + ":" + at("other"), std::nullopt},
      {at("other") + ":" + at("installed"), shadowed},
      {at("linked") + ":" + at("other"), std::nullopt},  // a link to this one is this one
      {at("folder") + ":" + at("plain") + ":" + at("installed") + ":" + at("other"), std::nullopt},
      {at("folder") + "::" + at("other"), shadowed},
      {"/nonexistent:" + at("folder"), std::nullopt},     // none on PATH: not this row's matter
  };
  for (const auto& c : cases) EXPECT_EQ(detail::check_path_shadow(c.path, self), c.row) << c.path;
}

}  // namespace
}  // namespace vorbix::services::doctor_service
