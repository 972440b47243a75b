#pragma once
// The few steps that put a test repository on the road of commit records:
// the local configuration that marks it set up, and the archived record of a
// commit read back.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorbix/paths.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::testing {

// This machine's record that the repository at `root` (a real repository or
// a directory with a hand-made .git) is set up here, as setup writes it.
inline void mark_set_up(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / ".git");
  shared_services::shared::reset_repository_answers_for_tests();
  shared_services::shared::record_set_up(root);
}

// Removes the machine's record (TempRepo writes one), for tests of a
// repository that is not set up here.
inline void forget_set_up(const std::filesystem::path& root) {
  if (const auto record = shared_services::shared::setup_record_path(root)) std::filesystem::remove(*record);
  shared_services::shared::reset_repository_answers_for_tests();
}

// A repository set up by hand: the machine's record, then `config` as its
// local configuration (parents created).
inline void set_up_with_config(const std::filesystem::path& root, const std::string& config) {
  mark_set_up(root);
  std::filesystem::create_directories(paths::config_yaml(root).parent_path());
  std::ofstream(paths::config_yaml(root), std::ios::binary | std::ios::trunc) << config;
}

// .vorbix/ ignored through .git/info/exclude, the machine's record and a
// project id.
inline void prepare_for_records(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / ".git" / "info");
  std::ofstream(root / ".git" / "info" / "exclude") << ".vorbix/\n";
  set_up_with_config(root, "project_id: p-1\n");
}

// The archived record of `sha`; null when there is none.
inline Json archived_record(const std::filesystem::path& root, const std::string& sha) {
  std::ifstream in(paths::attestations_dir(root) / (sha + ".yaml"));
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  return platform::yaml::load(text.str());
}

}  // namespace vorbix::testing
