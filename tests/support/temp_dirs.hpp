#pragma once
// Test fixtures: a real git repository in a temp directory, and a temporary
// home with the agents' home variables pointed into it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorbix::testing {

namespace stdfs = std::filesystem;

// A fresh temp directory removed (recursively) on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vorbix-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// A real git repository (git init, user.name/email set, no global config
// read) in a temp directory.
class TempRepo {
 public:
  TempRepo();
  explicit TempRepo(const std::vector<std::string>& init_args);  // e.g. {"--object-format=sha256"}
  const stdfs::path& root() const { return dir_.path(); }

  // Writes a file (parents created) relative to the root.
  void write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;
  void stage(const std::vector<std::string>& rels = {"-A"}) const;
  // Commits what is staged (or everything with all=true); returns the sha.
  std::string commit(const std::string& message, bool all = true) const;
  // Runs git in the repo; throws std::runtime_error on failure; returns stdout.
  std::string git(const std::vector<std::string>& args) const;
  std::string head() const;

 private:
  TempDir dir_;
};

// Points HOME, XDG_CONFIG_HOME, CODEX_HOME, CLAUDE_CONFIG_DIR and friends at
// a temp directory for the fixture's lifetime, and clears VORBIX_* and the
// agent detection variables; restores everything on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const stdfs::path& path() const { return dir_.path(); }
  // Sets an environment variable until destruction.
  void setenv(const std::string& name, const std::string& value);
  void unsetenv(const std::string& name);

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
  void save(const std::string& name);
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  stdfs::path cwd;
  std::map<std::string, std::string> env;  // added to the current environment
  std::optional<std::string> stdin_data;
  double timeout = 60.0;
};

// Runs the built vorbix binary with args; captures stdout, stderr, status.
RunResult run_vorbix(const std::vector<std::string>& args, const RunOptions& options = {});

// Path of the built binary and of the source tree.
stdfs::path vorbix_binary();
stdfs::path source_dir();

}  // namespace vorbix::testing
