/*
 * SetUp empties the adapter registry, sends warnings and worse to one process-wide list and writes
 * a local configuration; TearDown takes the sink and the test registry away again, so one test's
 * adapters do not reach the next. Tests then work through files: they write the pending
 * attestation or the configuration, call the sync service, and read its log and records back as
 * JSON. An adapter is shared between the test and the registry, so a field the test sets after
 * add_adapter still counts in the next call.
 */
#pragma once
// A set-up repository with a temp home, a test agent in the registry and
// readers of the log and archived records, for the commit-record tests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/folded_log.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::testing {

namespace sync = vorbix::services::sync_service;
using agents::base::AgentTelemetry;

// An agent whose detection, current session, telemetry per session and
// commit attribution a test chooses.
class TestAdapter : public agents::base::AgentAdapter {
 public:
  explicit TestAdapter(std::string name, std::string provider = "test-provider") {
    name_ = std::move(name);
    provider_ = std::move(provider);
  }
  bool active = false;
  std::optional<std::string> current_session;
  bool session_lookup_throws = false;
  std::map<std::string, AgentTelemetry> telemetry_by_session;
  agents::base::ShaSessions mentions;
  bool scan_throws = false;
  mutable int scans = 0;

  bool detect() const override { return active; }
  std::optional<std::string> get_session_id(const stdfs::path&) const override {
    // The throw comes first, so it wins even when current_session is set.
    if (session_lookup_throws) throw std::runtime_error("store locked");
    return current_session;
  }
  std::optional<AgentTelemetry> get_telemetry_for_session(const stdfs::path&,
                                                          const std::optional<std::string>& session_id) const override {
    auto it = telemetry_by_session.find(session_id.value_or(""));
    // A session the test did not register has no telemetry, as when an agent's store holds nothing
    // about it.
    if (it == telemetry_by_session.end()) return std::nullopt;
    return it->second;
  }
  agents::base::ShaSessions sessions_mentioning(const stdfs::path&, const std::vector<std::string>& shas,
                                                std::optional<double>,
                                                const std::optional<std::map<std::string, double>>&) const override {
    // Counted before the throw, so failed scans count too; the field is mutable because this
    // override is const.
    ++scans;
    if (scan_throws) throw std::runtime_error("transcript store unreadable");
    agents::base::ShaSessions out;
    // Only the shas asked for are returned, and one without mentions gets no entry at all rather
    // than an empty one.
    for (const auto& sha : shas) {
      if (auto it = mentions.find(sha); it != mentions.end()) out[sha] = it->second;
    }
    return out;
  }
};

inline AgentTelemetry telemetry_with(std::optional<std::string> model, bool tokens = true) {
  AgentTelemetry t;
  t.model = std::move(model);
  if (tokens) t.tokens = Json{{"input", 120}, {"output", 30}};
  t.completeness = "complete";
  return t;
}

// Warnings the module logged while a test ran.
inline std::vector<std::string>& captured_warnings() {
  // An inline function shares its static across all files that include this header, so the sink
  // and the tests see one list. SetUp clears it, because it outlives each test.
  static std::vector<std::string> lines;
  return lines;
}

class SyncRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agents::registry::set_adapters_for_tests(std::vector<agents::registry::AdapterPtr>{});
    captured_warnings().clear();
    platform::log::set_sink([](platform::log::Level level, std::string_view, std::string_view message) {
      // The message is a view, so it is copied into a string before the sink returns.
      if (level >= platform::log::Level::warning) captured_warnings().emplace_back(message);
    });
    set_up_repository();
  }
  void TearDown() override {
    platform::log::set_sink(nullptr);
    agents::registry::set_adapters_for_tests(std::nullopt);
  }

  // A local configuration without installed_at, so that no first-run floor
  // applies unless a test writes one.
  void set_up_repository(const std::string& config = "project_id: p-1\n") const {
    // Git then ignores .vorbix/, so staging the whole tree does not put the log, the records or
    // the pending file into a commit, where they would change the diff hash being matched.
    write_file(root() / ".git" / "info" / "exclude", ".vorbix/\n");
    write_file(paths::config_yaml(root()), config);
  }

  std::shared_ptr<TestAdapter> add_adapter(const std::string& name) {
    auto adapter = std::make_shared<TestAdapter>(name);
    adapters_.push_back(adapter);
    // The registry takes a whole list, so the earlier adapters are passed again with the new one;
    // otherwise a second call would drop the first.
    std::vector<agents::registry::AdapterPtr> list(adapters_.begin(), adapters_.end());
    agents::registry::set_adapters_for_tests(list);
    return adapter;
  }

  const stdfs::path& root() const { return repo_.root(); }
  stdfs::path log_path() const { return paths::log_jsonl(root()); }
  stdfs::path record_path(const std::string& sha) const { return paths::attestations_dir(root()) / (sha + ".yaml"); }

  // A file that cannot be opened reads as an empty string, so check existence separately where the
  // difference matters.
  static std::string file_text(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write_file(const stdfs::path& file, const std::string& text) {
    stdfs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::vector<Json> log_lines() const {
    fold_delivery_marks(log_path());
    std::vector<Json> lines;
    std::stringstream ss(file_text(log_path()));
    for (std::string line; std::getline(ss, line);) {
      // Parsing throws on text that is not strict JSON, such as a bare NaN, so a test that logs
      // such a value reads the raw text instead.
      if (!line.empty()) lines.push_back(Json::parse(line));
    }
    return lines;
  }
  Json record(const std::string& sha) const { return platform::yaml::load(file_text(record_path(sha))); }

  // A commit of one new file; returns its sha.
  std::string commit_file(const std::string& rel, const std::string& content, const std::string& message) const {
    repo_.write(rel, content);
    return repo_.commit(message);
  }
  // An empty commit whose author and committer time is `epoch` (UTC).
  std::string commit_at(const std::string& message, long long epoch) const {
    platform::process::RunOptions options;
    options.cwd = root();
    // The leading @ makes git read the number as seconds since the epoch, whatever its size.
    const std::string date = "@" + std::to_string(epoch) + " +0000";
    options.env_set = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
    auto r = platform::process::run({"git", "commit", "-q", "--allow-empty", "-m", message}, options);
    EXPECT_TRUE(r.ok()) << r.err;
    return repo_.head();
  }
  void write_pending(const std::string& yaml) const { write_file(paths::commit_attestation(root()), yaml); }
  bool pending_exists() const { return stdfs::exists(paths::commit_attestation(root())); }

  // Members are built in this order and destroyed in reverse, so the temporary home is in place
  // for the repository's whole life.
  TempHome home_;
  TempRepo repo_;
  std::vector<std::shared_ptr<TestAdapter>> adapters_;
};

}  // namespace vorbix::testing
