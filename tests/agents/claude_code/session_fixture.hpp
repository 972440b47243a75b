#pragma once
// A repository with a Claude Code store in a temp home, and the transcript of
// a small session that edits a file and commits: response A is three lines
// (thinking, text, an Edit) whose output grows 1, 5, 5 while streaming, and
// response B is one Bash `git commit` line.
#include <gtest/gtest.h>

#include <string>

#include "support/claude_store.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/platform/fs.hpp"

namespace vorbix::agents::claude_code {

namespace store = testing::claude_store;
namespace stdfs = std::filesystem;

inline store::Transcript commit_session(const std::string& cwd, const std::string& id = store::new_session_id(),
                                        const std::string& commit = "git commit -m x") {
  using store::Block;
  store::Transcript t(id, cwd);
  t.user("Fix the greeting");
  t.response({Block::thinking("The greeting is wrong."), Block::text("Fixing it."),
              Block::tool_use("toolu_a", "Edit",
                              {{"file_path", cwd + "/hello.txt"}, {"old_string", "hi"}, {"new_string", "hello"}})},
             {.input_tokens = 10, .cache_creation_input_tokens = 20, .cache_read_input_tokens = 30,
              .output_tokens = 5},
             "claude-opus-4-6", {1, 5, 5});
  t.tool_result("toolu_a", false);
  t.response({Block::tool_use("toolu_b", "Bash", {{"command", commit}})},
             {.input_tokens = 4, .cache_read_input_tokens = 100, .output_tokens = 7});
  t.tool_result("toolu_b", false);
  return t;
}

class ClaudeSessionTest : public ::testing::Test {
 protected:
  ClaudeSessionTest() : root(platform::fs::resolve(work.path()) / "repo") { stdfs::create_directories(root); }

  std::string key() const { return store::project_dir_name(root); }
  stdfs::path write(const store::Transcript& t, const std::string& dir = "") const {
    return store::write_session(home.path(), dir.empty() ? key() : dir, t);
  }
  stdfs::path write_raw(const std::string& bytes, const std::string& id = store::new_session_id()) const {
    store::Transcript t(id, root.string());
    t.raw(bytes);
    return write(t);
  }

  testing::TempHome home;
  testing::TempDir work;
  stdfs::path root;
  ClaudeCodeAdapter adapter;
};

}  // namespace vorbix::agents::claude_code
