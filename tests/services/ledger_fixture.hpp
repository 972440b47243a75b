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
#include "vorbix/paths.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace vorbix::testing {

namespace ledger = vorbix::services::ledger_service;

// 2024-05-01T12:00:00Z
inline platform::time::TimePoint fixed_noon() {
  return platform::time::TimePoint(std::chrono::seconds(1714564800));
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::time::set_now_for_tests(fixed_noon()); }
  void TearDown() override { platform::time::set_now_for_tests(std::nullopt); }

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
