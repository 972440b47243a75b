#pragma once
// A repository as setup leaves it: both scripts committed, both hook blocks
// installed and, when configured, the local configuration; commits go
// through real git with a chosen PATH (the built vorbix, a stub, or neither).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/filled_attestation.hpp"
#include "support/temp_dirs.hpp"
#include "support/tool_path.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::testing {

namespace installer = vorbix::hooks::installer;
namespace scripts = vorbix::hooks::scripts;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

// How the end-to-end tests run a user's shell line in `cwd`: `path` as
// PATH, none of the test's own git variables, no credential prompt, and no
// leak report from the vorbix it runs. Callers add what their road needs.
inline platform::process::RunOptions user_shell_options(const std::filesystem::path& cwd, const std::string& path,
                                                        const std::map<std::string, std::string>& env) {
  platform::process::RunOptions options;
  options.cwd = cwd;
  options.timeout = 60;
  options.env_set = env;
  options.env_set["PATH"] = path;
  options.env_set["ASAN_OPTIONS"] = "detect_leaks=0";
  options.env_set["GIT_TERMINAL_PROMPT"] = "0";
  options.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
  return options;
}

// Whether, within `seconds`, no refresh child of the repository at `root`
// runs: none holds its refresh lock (one no child could hold, a folder link
// in its way, counts as free). A child still reading and rewriting
// .vorbix/ would race what a test does next.
inline bool refresh_child_ended(const std::filesystem::path& root, double seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    bool held = false;
    const int fd = platform::fs::try_lock(paths::context_refresh_lock(root), held);
    if (fd >= 0) ::close(fd);
    if (!held) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline const std::string kGateFile = "scripts/vorbix-attestation-check.sh";
inline const std::string kUploadFile = "scripts/vorbix-post-commit-upload.sh";
inline const std::string kPending = ".vorbix/.commit-attestation.yaml";
inline const std::string kConfig = ".vorbix/.platform/config.yaml";
inline const std::string kLog = ".vorbix/.platform/log.jsonl";

// A stub vorbix: `sync --record-commit` and `sync --hook` exit with the given
// statuses and write nothing; everything else (the runtime) fails.
inline std::string stub_vorbix(int record_status, int hook_status) {
  return "#!/bin/sh\n"
         "case \"$1 $2\" in\n"
         "  'sync --record-commit') echo \"stub recorded $3\"; exit " + std::to_string(record_status) + " ;;\n"
         "  'sync --hook') echo 'stub synced'; exit " + std::to_string(hook_status) + " ;;\n"
         "esac\n"
         "exit 1\n";
}

class HookRepo {
 public:
  TempHome home;
  TempRepo repo;

  explicit HookRepo(bool configured = true) {
    write_scripts(scripts::attestation_pre_commit_script(), scripts::post_commit_upload_script());
    shared_services::shared::ensure_gitignore(repo.root(), shared_services::shared::VORBIX_GITIGNORE_ENTRIES);
    repo.commit("set up vorbix");
    EXPECT_EQ(installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND).status,
              installer::InstallStatus::INSTALLED);
    // The block's own status line shows that the script always ends with 0.
    EXPECT_EQ(installer::install_post_commit_hook(
                  repo.root(), std::string(installer::POST_COMMIT_COMMAND) + "; echo \"[test] post-commit status $?\"")
                  .status,
              installer::InstallStatus::INSTALLED);
    if (configured) repo.write(kConfig, "installed_at: '2024-01-01T00:00:00Z'\n");
  }

  void write_scripts(const std::string& gate, const std::string& upload) const {
    std::filesystem::create_directories(repo.root() / "scripts");
    installer::write_shell_script(repo.root() / kGateFile, gate);
    installer::write_shell_script(repo.root() / kUploadFile, upload);
  }

  // PATH values: every program of the test's PATH but `without`, and `vorbix`
  // as the built binary, a stub, or absent.
  static std::string path_with_vorbix(const std::set<std::string>& without = {}) {
    return cached_path("vorbix" + joined(without), [&](const std::filesystem::path& dir) {
      return tool_path(dir, without, {{"vorbix", vorbix_binary()}});
    });
  }
  static std::string path_without_vorbix(std::set<std::string> without = {}) {
    without.insert("vorbix");
    return cached_path("none" + joined(without), [&](const std::filesystem::path& dir) { return tool_path(dir, without); });
  }
  static std::string path_with_stub(int record_status, int hook_status) {
    const std::string key = "stub " + std::to_string(record_status) + " " + std::to_string(hook_status);
    return cached_path(key, [&](const std::filesystem::path& dir) {
      write_executable(dir / "stub" / "vorbix", stub_vorbix(record_status, hook_status));
      return tool_path(dir / "bin", {}, {{"vorbix", dir / "stub" / "vorbix"}});
    });
  }

  // Stages a change whose diff holds a CR, so that the hash shows CR removal.
  void stage_change(const std::string& name = "change.txt") const {
    repo.write(name, "one\r\ntwo " + name + "\r\n");
    repo.stage({name});
  }

  // The staged-diff hash as a user computes it by hand.
  std::string staged_hash() const {
    const auto r = run({"sh", "-c", "git diff --staged | tr -d '\\r' | sha256sum"}, std::getenv("PATH"));
    return r.out.substr(0, 64);
  }

  // The example attestation, filled in for the staged change.
  std::string valid_attestation() const {
    return filled_example_attestation(staged_hash());
  }

  void attest(const std::string& text) const { repo.write(kPending, text); }

  Outcome commit(const std::string& path, const std::map<std::string, std::string>& env = {}) const {
    return run({"git", "commit", "-q", "-m", "change"}, path, env);
  }

  Outcome run(const std::vector<std::string>& argv, const std::string& path,
              const std::map<std::string, std::string>& env = {}) const {
    platform::process::RunOptions options;
    options.cwd = repo.root();
    options.timeout = 60;
    options.env_set = env;
    options.env_set["PATH"] = path;
    options.env_set["GIT_TERMINAL_PROMPT"] = "0";
    options.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_GLOBAL"};
    const auto r = platform::process::run(argv, options);
    return Outcome{r.exit_code, r.out, r.err};
  }

  bool exists(const std::string& rel) const { return std::filesystem::exists(repo.root() / rel); }

 private:
  static std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += " " + n;
    return out;
  }
  // A PATH directory is made once per program and kind: a few thousand links.
  template <typename Make>
  static std::string cached_path(const std::string& key, Make make) {
    static TempDir dir("vorbix-paths");
    static std::map<std::string, std::string> made;
    auto it = made.find(key);
    if (it == made.end()) it = made.emplace(key, make(dir.path() / std::to_string(made.size()))).first;
    return it->second;
  }
};

}  // namespace vorbix::testing
