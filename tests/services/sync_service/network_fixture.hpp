#pragma once
// Shared by the upload, resolution, refresh and summary tests: a linked
// repository in a temporary home, the fake service, log lines and a log sink.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/folded_log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::testing {

namespace sync = vorbix::services::sync_service;

// A 40-digit sha made from a number, so tests can name many commits.
inline std::string sha_of(int n) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", n);
  return buf;
}

inline std::string slurp(const std::filesystem::path& file) { return platform::fs::read_bytes(file); }

inline void spill(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// A repository linked to project 42, in a temporary home, with the fake
// service running.
class SyncFixture : public ::testing::Test {
 public:
  static constexpr long long kProject = 42;

  SyncFixture() {
    shared_services::shared::save_local_config(root(), Json{{"project_id", kProject}});
  }

  const std::filesystem::path& root() const { return repo.root(); }
  std::filesystem::path log_path() const { return paths::log_jsonl(root()); }
  std::filesystem::path attestations() const { return paths::attestations_dir(root()); }
  Json config() const { return shared_services::shared::load_local_config(root()); }

  // One unsynced log line per sha, written as the log's appender writes them.
  void write_log(const std::vector<std::string>& shas) const {
    std::string content;
    for (const auto& sha : shas) {
      content += platform::json::dumps(Json{{"commit", sha}, {"event", "attested"}, {"synced", false}}) + "\n";
    }
    spill(log_path(), content);
  }

  // The log's lines that parse, in order.
  std::vector<Json> log_lines() const {
    fold_delivery_marks(log_path());
    std::vector<Json> out;
    for (const auto& line : platform::json::parse_lines(slurp(log_path()))) {
      if (line.value) out.push_back(*line.value);
    }
    return out;
  }

  TempHome home;
  TempRepo repo;
  FakeService fake;
};

}  // namespace vorbix::testing
