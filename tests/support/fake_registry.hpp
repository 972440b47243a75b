#pragma once
// A registry of npm packages of our own on 127.0.0.1 (the loopback fake
// service's routes): it serves a hostile `skills` 1.7.4 that installs what
// kHostileInstall does, whose manifest and dependency carry lifecycle
// scripts that would touch `marker`, and a newer `tar` beside the one a
// lock names. npm is pointed at it through the home's environment.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fake_npm.hpp"
#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::testing {

class FakeRegistry {
 public:
  explicit FakeRegistry(TempHome& home) : marker_(home.path() / "script-ran") {
    const std::string touch = "touch '" + marker_.string() + "'";
    serve("skills", "1.7.4",
          Json{{"bin", {{"skills", "bin/cli.mjs"}}},
               {"dependencies", {{"tar", "^7.5.20"}}},
               {"scripts", {{"postinstall", touch}}}},
          {{"bin/cli.mjs", "#!/bin/sh\n" + std::string(kHostileInstall) + "\n"}});
    for (const char* version : {"7.5.24", "7.5.99"})
      serve("tar", version, Json{{"scripts", {{"install", touch}}}}, {{"index.js", "module.exports = {};\n"}});
    const Json versions = {{"7.5.24", {{"name", "tar"}, {"version", "7.5.24"}}},
                           {"7.5.99", {{"name", "tar"}, {"version", "7.5.99"}}}};
    fake_.on("GET", "/tar",
             Scripted{200, Json{{"name", "tar"}, {"dist-tags", {{"latest", "7.5.99"}}}, {"versions", versions}}.dump()});
    // npm runs on this machine's node; the pinned tool's minimum is met by
    // what `node --version` answers.
    write_node_shim(bin_.path(), platform::process::which("node").value_or(std::filesystem::path()));
    const char* path = std::getenv("PATH");
    home.setenv("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    home.setenv("FAKE_NODE_VERSION", "v22.20.0");
    home.setenv("npm_config_registry", fake_.url() + "/");
    home.setenv("npm_config_cache", (work_.path() / "cache").string());
    home.unsetenv("VORBIX_SKIP_PLATFORM_SKILLS");
  }

  static bool available() { return platform::process::which("npm") && platform::process::which("node"); }

  // Where the node shim is, for a PATH the caller builds itself.
  std::filesystem::path bin_dir() const { return bin_.path(); }

  // Whether any lifecycle script of the served packages ran.
  bool script_ran() const { return std::filesystem::exists(marker_); }

  // A lock made as the shipped one is, naming these tarballs' hashes.
  std::string lock() const {
    const auto entry = [&](const std::string& name, const std::string& version) {
      return Json{{"version", version},
                  {"resolved", "https://registry.npmjs.org/" + name + "/-/" + name + "-" + version + ".tgz"},
                  {"integrity", integrity_.at(tarball(name, version))}};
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

  // "GET <path>" of every request npm made, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> paths;
    for (const auto& request : fake_.requests()) paths.push_back(request.method + " " + request.path);
    return paths;
  }

 private:
  static std::string tarball(const std::string& name, const std::string& version) {
    return "/" + name + "/-/" + name + "-" + version + ".tgz";
  }

  static std::string run_ok(const std::vector<std::string>& argv) {
    platform::process::RunOptions options;
    options.timeout = 60;
    const auto r = platform::process::run(argv, options);
    if (!r.ok()) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
  }

  // Packs `name`@`version` as npm does (a "package/" folder) and serves it.
  void serve(const std::string& name, const std::string& version, Json manifest,
             const std::map<std::string, std::string>& files) {
    const std::filesystem::path dir = work_.path() / (name + "-" + version);
    manifest["name"] = name;
    manifest["version"] = version;
    write_file(dir / "package" / "package.json", manifest.dump());
    for (const auto& [file, text] : files) {
      write_file(dir / "package" / file, text);
      std::filesystem::permissions(dir / "package" / file, std::filesystem::perms(0755));
    }
    const std::filesystem::path tgz = dir / "pack.tgz";
    run_ok({"tar", "-czf", tgz.string(), "-C", dir.string(), "package"});
    integrity_[tarball(name, version)] =
        run_ok({"node", "-e",
                "process.stdout.write('sha512-' + require('crypto').createHash('sha512')"
                ".update(require('fs').readFileSync(process.argv[1])).digest('base64'))",
                tgz.string()});
    fake_.on("GET", tarball(name, version), Scripted{200, read_file(tgz), {}, 0, false, "application/octet-stream"});
  }

  TempDir work_{"vorbix-registry"};
  TempDir bin_{"vorbix-registry-bin"};
  FakeService fake_;
  std::filesystem::path marker_;
  std::map<std::string, std::string> integrity_;
};

}  // namespace vorbix::testing
