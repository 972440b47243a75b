#pragma once
// A repository set up the way a user sets it up (sign-in, project link,
// `vorbix setup hooks`) against the FakeService, for driving a real agent
// CLI through a scripted session. Everything the CLI reaches is on
// 127.0.0.1; call enter_loopback_only_network() first, before any thread.
#include <filesystem>
#include <map>
#include <string>

#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {

// build/peers/node_modules/.bin/<name>, or empty when it is not installed.
std::filesystem::path peer_cli(const std::string& name);

class AgentCliBed {
 public:
  // `env` is the agent's own environment, also given to the setup commands
  // (so that user-level rows land where the agent reads them).
  explicit AgentCliBed(std::map<std::string, std::string> env);

  // Runs `argv` in `cwd` (the repository when empty) with the bed's
  // environment, PATH offering the built vorbix, proxies pointed at a closed
  // loopback port; stdin is empty.
  RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                double timeout = 180) const;
  // Writes `file` (relative to the root) and stages it, as a user hands a
  // change to the agent.
  void stage(const std::string& file) const;
  // The pending attestation an agent writes for the staged change (with
  // `extra` members), and where.
  std::string attestation(const std::string& extra = "") const;
  std::filesystem::path attestation_file() const;

  // Adds to (or, with "", takes from) the agent's environment.
  void setenv(const std::string& name, const std::string& value) { env_[name] = value; }

  std::string head() const;
  // The archived record of `sha`, null when there is none.
  Json record(const std::string& sha) const;
  // What the uploads to the service so far carried for `sha`.
  std::vector<Json> uploaded(const std::string& sha) const;
  // The log line of `sha`, null when there is none.
  Json log_line(const std::string& sha) const;
  // Waits (up to `timeout` s) until the commit with subject `subject` is
  // made and its log line written; its sha, or "" when that never happens.
  std::string wait_for_logged(const std::string& subject, double timeout = 120) const;
  // A person's commit from a plain shell in `cwd` (the repository when
  // empty): `file` written and staged with what else is staged, committed
  // with the gate waived; its sha.
  std::string person_commits(const std::string& file, const std::filesystem::path& cwd = {}) const;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::string setup_output;
  bool set_up = false;

 private:
  TempHome home_;
  TempDir work_{"vorbix-agent-cli"};
  FakeService fake_;
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  std::string path_;
};

}  // namespace vorbix::testing
