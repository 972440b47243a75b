#pragma once
// A temp home with a Devin store named by CHISEL_SESSION_DB, a repository
// whose sessions it holds, and a capture of the adapter's log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/devin_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/devin.hpp"

namespace vorbix::testing {

namespace ds = devin_store;
using agents::devin::DevinAdapter;

// A working session in `cwd`: a failing test run (r1), two changes to one
// file (r2, whose message is stored in ten rows) and a commit (r3).
inline void write_working_session(ds::Store& store, const std::string& session, const std::string& cwd,
                                  double start = 1.75e9) {
  store.add_session(session, cwd, "claude-sonnet-4-6", start + 100);
  const std::string file = cwd + "/src/app.py";
  ds::Chain chain(store, session, start);
  chain.user("fix the failing test")
      .request("r1", ds::Metrics{100, 1000, 50, 20}, {ds::tool_call("c1", "exec", {{"command", "pytest -q"}})})
      .tool_result("c1", "1 failed\nExit code: 1")
      .request("r2", ds::Metrics{200, 2000, 0, 30},
               {ds::tool_call("c2", "write", {{"file_path", file}, {"content", "print(1)\n"}}),
                ds::tool_call("c3", "edit", {{"file_path", file}, {"old_string", "1"}, {"new_string", "2"}})});
  for (int i = 0; i < 8; ++i) chain.rerecord();
  chain.tool_result("c2", "ok")
      .tool_result("c3", "ok")
      .request("r3", ds::Metrics{1000, 50000, 2000, 40},
               {ds::tool_call("c4", "exec", {{"command", "git commit -m x"}})});
}

class DevinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_dir_ = home_.path() / "devin";
    stdfs::create_directories(store_dir_);
    home_.setenv("CHISEL_SESSION_DB", (store_dir_ / "sessions.db").string());
    store_ = std::make_unique<ds::Store>(store_dir_ / "sessions.db");
    repo_ = (home_.path() / "repo").string();
    stdfs::create_directories(repo_);
  }

  bool logged(const std::string& message) const {
    for (const auto& line : log_.messages(platform::log::Level::debug)) {
      if (line.rfind(message, 0) == 0) return true;
    }
    return false;
  }

  TempHome home_;
  stdfs::path store_dir_;
  std::unique_ptr<ds::Store> store_;
  std::string repo_;
  LogCapture log_;
  const DevinAdapter adapter_;
};

}  // namespace vorbix::testing
