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
