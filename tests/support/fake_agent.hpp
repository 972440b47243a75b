#pragma once
// An agent's hook runner as its documentation describes it: reads the
// agent's repository and user configuration files, picks the rows a sample
// payload fires, runs each with `sh -c` in the repository (Cursor's user rows
// in ~/.cursor) with the payload on stdin, and checks that stdout is empty or
// one answer of the agent's shape.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing {

class FakeAgent {
 public:
  struct Row {
    std::string level;    // "repo" or "user": the file it came from
    std::string command;
  };
  struct Run {
    Row row;
    int status = -1;
    std::string out;
    std::string err;
    std::string shape_error;  // empty when stdout has the agent's shape
  };

  // agent: "claude-code", "codex-cli", "gemini-cli", "devin" or "cursor".
  // The user file is looked up as the agent does (CLAUDE_CONFIG_DIR,
  // CODEX_HOME, else under `home`).
  FakeAgent(std::string agent, std::filesystem::path repo, std::filesystem::path home);

  // The agent's files: user level, then repository level.
  std::filesystem::path user_file() const;
  std::filesystem::path repo_file() const;

  // The rows `payload` fires for `event`, user file first.
  std::vector<Row> fired(const std::string& event, const Json& payload) const;
  // Runs them; `env` is added to the environment (PATH with a stub vorbix).
  std::vector<Run> fire(const std::string& event, const Json& payload,
                        const std::map<std::string, std::string>& env = {}) const;

  // Empty when `out` is empty or one JSON object that `agent` accepts as the
  // answer of a hook for `event`; otherwise what is wrong with it.
  static std::string shape_error(std::string_view agent, std::string_view event, std::string_view out);

 private:
  std::vector<Row> rows_of(const std::filesystem::path& file, const std::string& level, const std::string& event,
                           const Json& payload) const;

  std::string agent_;
  std::filesystem::path repo_;
  std::filesystem::path home_;
};

// A `vorbix` stand-in in `dir` that appends "argv: <args>" and "stdin: <input>"
// lines to `log` and prints nothing. Returns the PATH to run it with.
std::string recording_vorbix(const std::filesystem::path& dir, const std::filesystem::path& log);

}  // namespace vorbix::testing
