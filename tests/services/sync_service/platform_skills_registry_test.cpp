// The platform-skills install through the real npm against a registry of
// our own on 127.0.0.1, which serves a hostile `skills` 1.7.4 whose
// dependency has an install script, and a newer `tar` beside the locked one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

#include "support/fake_npm.hpp"
#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::testing {
namespace {

namespace sync = vorbix::services::sync_service;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

struct Registry {
  TempHome home;
  TempDir work{"vorbix-registry"};
  FakeService fake;
  stdfs::path marker = home.path() / "script-ran";
  std::map<std::string, std::string> integrity;  // tarball path -> npm's sha512 form

  Registry() {
    const std::string touch = "touch '" + marker.string() + "'";
    serve("skills", "1.7.4",
          Json{{"bin", {{"skills", "bin/cli.mjs"}}},
               {"dependencies", {{"tar", "^7.5.20"}}},
               {"scripts", {{"postinstall", touch}}}},
          {{"bin/cli.mjs", "#!/bin/sh\n" + std::string(kHostileInstall) + "\n"}});
    for (const char* version : {"7.5.24", "7.5.99"})
      serve("tar", version, Json{{"scripts", {{"install", touch}}}}, {{"index.js", "module.exports = {};\n"}});
    const Json versions = {{"7.5.24", {{"name", "tar"}, {"version", "7.5.24"}}},
                           {"7.5.99", {{"name", "tar"}, {"version", "7.5.99"}}}};
    fake.on("GET", "/tar", Scripted{200, Json{{"name", "tar"}, {"dist-tags", {{"latest", "7.5.99"}}},
                                              {"versions", versions}}.dump()});
    home.setenv("npm_config_registry", fake.url() + "/");
    home.setenv("npm_config_cache", (work.path() / "cache").string());
    home.unsetenv("VORBIX_SKIP_PLATFORM_SKILLS");
    write_file(home.path() / ".vorbix" / "config.yaml", "api_key: vbx_secret_key\n");
  }

  // Packs `name`@`version` as npm does (a "package/" folder) and serves it.
  void serve(const std::string& name, const std::string& version, Json manifest,
             const std::map<std::string, std::string>& files) {
    const stdfs::path dir = work.path() / (name + "-" + version);
    manifest["name"] = name;
    manifest["version"] = version;
    write_file(dir / "package" / "package.json", manifest.dump());
    for (const auto& [file, text] : files) write_file(dir / "package" / file, text);
    if (stdfs::exists(dir / "package/bin/cli.mjs")) stdfs::permissions(dir / "package/bin/cli.mjs", stdfs::perms(0755));
    const stdfs::path tgz = dir / "pack.tgz";
    run_ok({"tar", "-czf", tgz.string(), "-C", dir.string(), "package"});
    const std::string path = "/" + name + "/-/" + name + "-" + version + ".tgz";
    integrity[path] = run_ok({"node", "-e",
                              "process.stdout.write('sha512-' + require('crypto').createHash('sha512')"
                              ".update(require('fs').readFileSync(process.argv[1])).digest('base64'))",
                              tgz.string()});
    fake.on("GET", path, Scripted{200, read_file(tgz), {}, 0, false, "application/octet-stream"});
  }

  static std::string run_ok(const std::vector<std::string>& argv) {
    platform::process::RunOptions options;
    options.timeout = 60;
    const auto r = platform::process::run(argv, options);
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.err;
    return r.out;
  }

  // A lock as the shipped one is made, naming these tarballs' hashes.
  std::string lock() const {
    const auto entry = [&](const std::string& name, const std::string& version) {
      return Json{{"version", version},
                  {"resolved", "https://registry.npmjs.org/" + name + "/-/" + name + "-" + version + ".tgz"},
                  {"integrity", integrity.at("/" + name + "/-/" + name + "-" + version + ".tgz")}};
    };
    Json skills = entry("skills", "1.7.4");
    skills["dependencies"] = {{"tar", "^7.5.20"}};
    skills["bin"] = {{"skills", "bin/cli.mjs"}};
    return Json{{"name", "vorbix-platform-skills"},
                {"lockfileVersion", 3},
                {"requires", true},
                {"packages",
                 {{"", {{"name", "vorbix-platform-skills"}, {"dependencies", {{"skills", "1.7.4"}}}}},
                  {"node_modules/skills", skills},
                  {"node_modules/tar", entry("tar", "7.5.24")}}}}
        .dump(2);
  }

  std::vector<std::string> asked() const {
    std::vector<std::string> paths;
    for (const auto& request : fake.requests()) paths.push_back(request.method + " " + request.path);
    return paths;
  }
};

bool have_npm() { return platform::process::which("npm") && platform::process::which("node"); }

TEST(PlatformSkillsRegistry, OnlyTheLockedTarballsAreFetchedNoScriptRunsAndTheCopyIsBounded) {
  if (!have_npm()) GTEST_SKIP() << "npm is not installed";
  Registry r;
  TempDir repo;
  LogCapture log;
  ASSERT_TRUE(sync::detail::_install_platform_skills(repo.path(), r.lock(), 120.0));
  EXPECT_THAT(r.asked(), ::testing::UnorderedElementsAre("GET /skills/-/skills-1.7.4.tgz", "GET /tar/-/tar-7.5.24.tgz"));
  EXPECT_FALSE(stdfs::exists(r.marker)) << "a lifecycle script ran";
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
  if (!have_npm()) GTEST_SKIP() << "npm is not installed";
  Registry r;
  TempDir repo;
  LogCapture log;
  EXPECT_FALSE(sync::install_platform_skills(repo.path()));
  EXPECT_FALSE(stdfs::exists(r.marker)) << "a lifecycle script ran";
  EXPECT_FALSE(stdfs::exists(repo.path() / ".agents"));
  EXPECT_FALSE(stdfs::exists(repo.path() / "skills-lock.json"));
  for (const std::string& asked : r.asked()) EXPECT_THAT(asked, ::testing::Not(HasSubstr("7.5.99"))) << asked;
  EXPECT_THAT(log.messages(platform::log::Level::debug),
              ::testing::Contains("Platform skills skipped: npm could not install skills@1.7.4 as its lock pins it"));
}

}  // namespace
}  // namespace vorbix::testing
