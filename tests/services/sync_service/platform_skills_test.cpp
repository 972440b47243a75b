// The platform skills package: the pinned install with its limits, the
// lock-keyed presence test, and the one skill set every agent receives.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "support/fake_npm.hpp"
#include "support/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::testing {
namespace {

namespace sync = vorbix::services::sync_service;
namespace stdfs = std::filesystem;

// A process that is gone or only waits to be reaped.
bool ended(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

// The tool is installed from the shipped lock with scripts off and run in a
// folder of vorbix's own, where no npm configuration or package of the
// repository's is in reach, and what it installed is copied into the
// repository; the folder is gone afterwards.
TEST(PlatformSkillsInstall, RunsThePinnedToolOnceOutsideTheRepository) {
  TempHome home;
  TempDir repo;
  FakeNpm npm(home);
  sync::ensure_platform_skills(repo.path());
  EXPECT_EQ(npm.argv(), std::vector<std::string>{"ci --ignore-scripts --no-audit --no-fund --no-update-notifier --fetch-retries=0"});
  EXPECT_EQ(npm.lines("tool"),
            std::vector<std::string>{"add vorbix/engineering#" + std::string(sync::SKILLS_SOURCE_REVISION) + " -y"});
  const stdfs::path installs = stdfs::canonical(home.path()) / ".vorbix" / "platform-skills";
  const auto cwd = npm.lines("cwd");
  ASSERT_EQ(cwd.size(), 1u);
  EXPECT_EQ(stdfs::path(cwd[0]).parent_path(), installs);
  EXPECT_TRUE(stdfs::is_empty(installs));
  EXPECT_EQ(npm.lines("stdin"), std::vector<std::string>{"/dev/null"});
  // Every package of the lock is pinned to one version and one hash.
  const Json lock = Json::parse(read_file(npm.log_dir() / "lock"));
  EXPECT_EQ(lock, Json::parse(sync::SKILLS_TOOL_LOCK));
  EXPECT_EQ(lock["packages"]["node_modules/skills"]["version"], "1.7.4");
  for (const auto& [name, package] : lock["packages"].items()) {
    if (name.empty()) continue;
    EXPECT_EQ(package["integrity"].get<std::string>().rfind("sha512-", 0), 0u) << name;
    EXPECT_NE(package["resolved"].get<std::string>().find("-" + package["version"].get<std::string>() + ".tgz"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(read_file(repo.path() / ".agents/skills/vorbix-review/SKILL.md"),
            "---\nname: Review\ndescription: Platform review\n---\nReview body\n");
  EXPECT_NE(read_file(repo.path() / "skills-lock.json").find("vorbix-review"), std::string::npos);
  // The links the tool made beside its install are not carried over.
  EXPECT_FALSE(stdfs::exists(repo.path() / ".claude"));

  // Installed: the lock vouches for it, so nothing starts again.
  sync::ensure_platform_skills(repo.path());
  EXPECT_EQ(npm.argv().size(), 1u);

  // A vorbix- directory without the lock entry is no install.
  stdfs::remove(repo.path() / "skills-lock.json");
  sync::ensure_platform_skills(repo.path());
  EXPECT_EQ(npm.argv().size(), 2u);
}

TEST(PlatformSkillsInstall, FailuresAnswerFalse) {
  TempHome home;
  TempDir repo;
  {
    FakeNpm npm(home, "fail");
    EXPECT_FALSE(sync::install_platform_skills(repo.path()));
    EXPECT_EQ(npm.argv().size(), 1u);
  }
  TempDir empty_bin;
  home.setenv("PATH", empty_bin.path().string());
  home.unsetenv("VORBIX_SKIP_PLATFORM_SKILLS");
  EXPECT_FALSE(sync::install_platform_skills(repo.path()));
}

TEST(PlatformSkillsInstall, TheToolsNodeMinimumIsReadFromItsLockAndCompared) {
  EXPECT_EQ(sync::detail::_node_minimum(">=22.20.0"), "22.20.0");
  EXPECT_EQ(sync::detail::_node_minimum(" >= 18.0.0 "), "18.0.0");
  for (const char* range : {">= 14.6", "^18.0.0", ">=16 || 14 >=14.17", ">=22.20.0.1", "", ">=a.b.c"})
    EXPECT_EQ(sync::detail::_node_minimum(range), std::nullopt) << range;
  const struct {
    const char* version;
    bool meets;
  } cases[] = {{"v22.20.0", true}, {"v22.19.9", false}, {"v20.20.2", false}, {"v23.0.0", true},
               {"v22.100.0", true}, {"v22.20.0-nightly", true}, {"22.20.0", true}, {"v22", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(sync::detail::_node_meets(c.version, "22.20.0"), c.meets) << c.version;
  // The shipped tool declares a minimum this reading understands.
  const Json lock = Json::parse(sync::SKILLS_TOOL_LOCK);
  EXPECT_TRUE(sync::detail::_node_minimum(lock["packages"]["node_modules/skills"]["engines"]["node"].get<std::string>()));
}

// The pins a machine cannot meet install nothing and start nothing: a Node
// older than the tool needs is said in one line; a build that names no
// source revision, like the skip variable, is no fault to repeat.
TEST(PlatformSkillsInstall, AnUnmetNeedSkipsTheStepBeforeNpmRuns) {
  TempHome home;
  TempDir repo;
  FakeNpm npm(home);
  home.setenv("FAKE_NODE_VERSION", "v20.20.2");
  {
    LogCapture log;
    EXPECT_FALSE(sync::install_platform_skills(repo.path()));
    EXPECT_EQ(log.messages(platform::log::Level::warning),
              std::vector<std::string>{
                  "Platform skills skipped: skills@1.7.4 needs Node 22.20.0 or newer, and node here is v20.20.2"});
  }
  home.setenv("FAKE_NODE_VERSION", "v22.20.0");
  {
    LogCapture log;
    EXPECT_FALSE(sync::detail::_install_platform_skills(repo.path(), sync::SkillsPins{sync::SKILLS_TOOL_LOCK, ""}, 120.0));
    EXPECT_TRUE(log.messages(platform::log::Level::warning).empty());
    const auto need = sync::platform_skills_unmet_need(sync::SkillsPins{sync::SKILLS_TOOL_LOCK, ""});
    ASSERT_TRUE(need);
    EXPECT_FALSE(need->met_by_user);
  }
  EXPECT_TRUE(npm.argv().empty());
  EXPECT_FALSE(stdfs::exists(repo.path() / ".agents"));
  EXPECT_EQ(sync::platform_skills_unmet_need(), std::nullopt);
}

// A tool whose lock says it installed another revision than the pin gets
// nothing copied, and one line says so.
TEST(PlatformSkillsInstall, AnInstallAtAnotherRevisionIsNotCopied) {
  TempHome home;
  TempDir repo;
  FakeNpm npm(home, "other-revision");
  LogCapture log;
  EXPECT_FALSE(sync::install_platform_skills(repo.path()));
  EXPECT_EQ(npm.lines("tool").size(), 1u);
  EXPECT_FALSE(stdfs::exists(repo.path() / ".agents"));
  EXPECT_FALSE(stdfs::exists(repo.path() / "skills-lock.json"));
  EXPECT_EQ(log.messages(platform::log::Level::warning),
            std::vector<std::string>{"Platform skills skipped: the skills tool installed vorbix/engineering at revision "
                                     "0123456789ab, not at " +
                                     std::string(sync::SKILLS_SOURCE_REVISION.substr(0, 12))});
}

// The real pinned tool (build/peers/skills-tool) on the Node it needs,
// fetching the skills' source from a git repository of the test's own in
// place of the hosted one: it installs the pinned commit's skills, not the
// newest; a source that lacks the commit gets nothing copied, and one line.
TEST(PlatformSkillsInstall, TheRealToolFetchesThePinnedRevisionOrNothing) {
  if (peer_skills_tool().empty() || peer_node().empty())
    GTEST_SKIP() << "the pinned skills tool is not installed (run scripts/install-peers.sh)";
  TempHome home;
  TempDir repo;
  TempDir source;
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", source.path().string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
    platform::process::RunOptions options;
    options.timeout = 30;
    const platform::process::RunResult r = platform::process::run(args, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return platform::text::strip(r.out);
  };
  const auto commit = [&](const std::string& body) {
    write_file(source.path() / "skills/review/SKILL.md", "---\nname: vorbix-review\ndescription: Review\n---\n" + body + "\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", body});
    return git({"rev-parse", "HEAD"});
  };
  git({"init", "-q"});
  const std::string pinned = commit("Pinned");
  commit("Newer");
  // The hosted source, as git would reach it, is this folder (the tool
  // allows file: URLs); nothing leaves the machine.
  const stdfs::path config = home.path() / "gitconfig";
  write_file(config, "[url \"file://" + source.path().string() + "\"]\n\tinsteadOf = https://github.com/vorbix/engineering.git\n");
  home.setenv("GIT_CONFIG_GLOBAL", config.string());
  FakeNpm npm(home, "peers");
  sync::SkillsPins pins;
  pins.revision = pinned;
  ASSERT_TRUE(sync::detail::_install_platform_skills(repo.path(), pins, 120.0));
  EXPECT_EQ(read_file(repo.path() / ".agents/skills/vorbix-review/SKILL.md"),
            "---\nname: vorbix-review\ndescription: Review\n---\nPinned\n");

  TempDir second;
  const std::string absent(40, 'a');
  pins.revision = absent;
  LogCapture log;
  EXPECT_FALSE(sync::detail::_install_platform_skills(second.path(), pins, 120.0));
  EXPECT_FALSE(stdfs::exists(second.path() / ".agents"));
  EXPECT_FALSE(stdfs::exists(second.path() / "skills-lock.json"));
  EXPECT_EQ(log.messages(platform::log::Level::warning),
            std::vector<std::string>{
                "Platform skills skipped: the skills tool could not install vorbix/engineering at revision aaaaaaaaaaaa"});
  // The peers' folder the install linked to is still there.
  EXPECT_TRUE(stdfs::exists(peer_skills_tool() / ".bin" / "skills"));
}

TEST(PlatformSkillsInstall, TheSkipVariableCountsWhenNonEmpty) {
  TempHome home;
  TempDir repo;
  FakeNpm npm(home);
  home.setenv("VORBIX_SKIP_PLATFORM_SKILLS", "0");
  EXPECT_FALSE(sync::install_platform_skills(repo.path()));
  EXPECT_TRUE(npm.argv().empty());
  home.setenv("VORBIX_SKIP_PLATFORM_SKILLS", "");
  EXPECT_TRUE(sync::install_platform_skills(repo.path()));
  EXPECT_EQ(npm.argv().size(), 1u);
}

TEST(PlatformSkillsInstall, AtTheLimitTheToolAndItsChildAreKilled) {
  TempHome home;
  TempDir repo;
  FakeNpm npm(home, "sleep");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sync::install_platform_skills(repo.path(), 1.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const auto child = npm.lines("child");
  ASSERT_EQ(child.size(), 1u);
  const int pid = std::stoi(child[0]);
  for (int i = 0; i < 100 && !ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended(pid));
}

// A hostile install: what reaches the repository stays within the bounds,
// plain, singly linked, in this tool's own modes even under umask 000, and
// one warning line says what was left out and why.
TEST(PlatformSkillsInstall, TheCopyIsBoundedAndPlain) {
  TempHome home;
  TempDir repo;
  write_file(home.path() / ".vorbix" / "config.yaml", "api_key: vbx_secret_key\n");
  FakeNpm npm(home, "hostile");
  LogCapture log;
  const mode_t umask_before = ::umask(0);
  const bool installed = sync::install_platform_skills(repo.path());
  ::umask(umask_before);
  ASSERT_TRUE(installed);

  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  std::map<std::string, std::size_t> per_skill;
  const stdfs::path skills = repo.path() / ".agents" / "skills";
  for (auto it = stdfs::recursive_directory_iterator(skills); it != stdfs::recursive_directory_iterator(); ++it) {
    for (const char c : it->path().filename().string()) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << it->path();
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) continue;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << it->path();
    EXPECT_EQ(st.st_nlink, 1u) << it->path();
    EXPECT_EQ(st.st_mode & 07777, 0644u) << it->path();
    EXPECT_LE(static_cast<std::uintmax_t>(st.st_size), sync::SKILLS_COPY_MAX_FILE_BYTES) << it->path();
    EXPECT_EQ(read_file(it->path()).find("vbx_secret_key"), std::string::npos) << it->path();
    ++files;
    bytes += static_cast<std::uintmax_t>(st.st_size);
    ++per_skill[it->path().lexically_relative(skills).begin()->string()];
  }
  EXPECT_EQ(files, sync::SKILLS_COPY_MAX_FILES);
  EXPECT_LE(bytes, sync::SKILLS_COPY_MAX_BYTES);
  for (const auto& [skill, n] : per_skill) EXPECT_LE(n, sync::SKILLS_COPY_MAX_FILES_PER_SKILL) << skill;
  for (const char* kept : {"vorbix-a/SKILL.md", "vorbix-0big/SKILL.md", "vorbix-0odd/SKILL.md", "vorbix-f/SKILL.md"})
    EXPECT_TRUE(stdfs::exists(skills / kept)) << kept;
  EXPECT_FALSE(stdfs::exists(skills / "vorbix-0odd" / "notes.md"));
  EXPECT_FALSE(stdfs::exists(skills / "vorbix-0big" / "deep/1/2/3/4/5/6/7/8/9/x.md"));
  EXPECT_NE(read_file(repo.path() / "skills-lock.json").find("vorbix-0odd"), std::string::npos);

  const auto warnings = log.messages(platform::log::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].find("Platform skills: copied 1000 files, left out "), 0u) << warnings[0];
  for (const char* reason : {"past the file limits", "over the size limits", "not regular files", "control characters",
                             "more than one link", "deeper than"})
    EXPECT_NE(warnings[0].find(reason), std::string::npos) << reason << " in " << warnings[0];
}

// What each agent's own skill directory holds after one distribution: the
// project's custom skill "deploy", the service's platform skills "review"
// and "lint", and, when installed, the package's own "review".
TEST(DistributeSkills, EveryAgentGetsCustomSkillsAndThePlatformSetOnce) {
  struct Case {
    const char* dir;
    std::set<std::string> with_package;
    std::set<std::string> without_package;
  };
  const std::set<std::string> all_service = {"vorbix-deploy", "vorbix-lint", "vorbix-review"};
  const std::vector<Case> table = {
      {".claude/skills", {"vorbix-deploy", "vorbix-review"}, all_service},
      // The package's own directory: added to, never pruned.
      {".agents/skills", {"vorbix-deploy", "vorbix-review"}, {"vorbix-deploy", "vorbix-lint", "vorbix-review"}},
      {".opencode/skills", {"vorbix-deploy", "vorbix-review"}, all_service},
      {".gemini/skills", {"vorbix-deploy", "vorbix-review"}, all_service},
      {".cursor/skills", {"vorbix-deploy", "vorbix-review"}, all_service},
      {".windsurf/skills", {"vorbix-deploy", "vorbix-review"}, all_service},
  };
  const std::vector<Json> skills_list = {
      Json{{"contextType", "skill:deploy"}, {"source", "project"}, {"content", "Deploy body"}},
      Json{{"contextType", "skill:review"}, {"source", "platform"}, {"content", "Service review"}},
      Json{{"contextType", "skill:lint"}, {"source", "platform"}, {"content", "Service lint"}},
      // A custom skill of an unsafe slug shadows nothing and is skipped.
      Json{{"contextType", "skill:../x"}, {"content", "bad"}},
  };
  LogCapture quiet;
  for (const bool package : {true, false}) {
    TempHome home;
    TempDir repo;
    for (const char* agent_dir : {".opencode", ".cursor", ".windsurf"}) stdfs::create_directories(repo.path() / agent_dir);
    if (package) {
      FakeNpm npm(home);
      ASSERT_TRUE(sync::install_platform_skills(repo.path()));
    }
    sync::detail::_distribute_skills(repo.path(), skills_list, agents::registry::iter_adapters());
    for (const Case& c : table) {
      std::set<std::string> found;
      std::error_code ec;
      for (const auto& entry : stdfs::directory_iterator(repo.path() / c.dir, ec))
        found.insert(entry.path().filename().string());
      EXPECT_EQ(found, package ? c.with_package : c.without_package) << c.dir << (package ? " with" : " without");
    }
    // Where the package is present its text wins over the service's copy,
    // Claude Code's included, which gets its own copy of the package's.
    for (const char* dir : {".gemini", ".claude"}) {
      const std::string review = read_file(repo.path() / dir / "skills/vorbix-review/SKILL.md");
      EXPECT_NE(review.find(package ? "Review body" : "Service review"), std::string::npos) << dir;
    }
  }
}

TEST(DistributeSkills, ACustomSkillWinsOverAPlatformSkillOfItsSlug) {
  TempHome home;
  TempDir repo;
  sync::detail::_distribute_skills(
      repo.path(),
      {Json{{"contextType", "skill:review"}, {"source", "platform"}, {"content", "Platform"}},
       Json{{"contextType", "skill:review"}, {"content", "Custom"}}},
      {agents::registry::get_adapter_by_name("gemini-cli")});
  const std::string text = read_file(repo.path() / ".gemini/skills/vorbix-review/SKILL.md");
  EXPECT_NE(text.find("Custom"), std::string::npos);
  EXPECT_EQ(text.find("Platform"), std::string::npos);
}

}  // namespace
}  // namespace vorbix::testing
