#pragma once
// A repository root in a temp directory, a temp home with the harness and
// agent variables cleared, and a fixed clock, for the ledger tests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dirs.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace vorbix::testing {

namespace ledger = vorbix::services::ledger_service;

// 2024-05-01T12:00:00Z
inline platform::time::TimePoint fixed_noon() {
  return platform::time::TimePoint(std::chrono::seconds(1714564800));
}

// An agent adapter with a chosen name, session variables and detection.
class FakeAdapter : public agents::base::AgentAdapter {
 public:
  FakeAdapter(std::string name, std::vector<std::string> session_vars, bool active = false) : active_(active) {
    name_ = std::move(name);
    provider_ = "fake";
    session_id_env_vars_ = std::move(session_vars);
  }
  bool detect() const override { return active_; }

 private:
  bool active_;
};

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::time::set_now_for_tests(fixed_noon());
    use_adapters({});  // no agent is detected unless a test says so
  }
  void TearDown() override {
    platform::time::set_now_for_tests(std::nullopt);
    agents::registry::set_adapters_for_tests(std::nullopt);
  }
  void use_adapters(std::vector<agents::registry::AdapterPtr> adapters) const {
    agents::registry::set_adapters_for_tests(std::move(adapters));
  }

  const stdfs::path& root() const { return repo_.path(); }
  stdfs::path ledger_file(const std::string& slug) const { return paths::ledger_jsonl(root(), slug); }

  std::string file_text(const stdfs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_file(const stdfs::path& file, const std::string& text) const {
    stdfs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Appends raw text, as a hand edit or a torn write would leave it.
  void append_raw(const stdfs::path& file, const std::string& text) const {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
  }
  // Rewrites the ledger from records, one compact line each.
  void write_records(const std::string& slug, const std::vector<Json>& records) const {
    std::string text;
    for (const auto& r : records) text += r.dump() + "\n";
    write_file(ledger_file(slug), text);
  }
  Json mark(const std::string& slug, const std::string& kind, ledger::MarkOptions options = {}) const {
    return ledger::mark_milestone(root(), slug, kind, options);
  }

  TempHome home_;
  TempDir repo_{"vorbix-ledger"};
};

// The message of the LedgerValidationError that fn raises; "" when none.
template <typename Fn>
std::string validation_error(Fn&& fn) {
  try {
    fn();
  } catch (const ledger::LedgerValidationError& e) {
    return e.what();
  }
  return "";
}

}  // namespace vorbix::testing
