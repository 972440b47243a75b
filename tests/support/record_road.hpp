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

namespace vorbix::testing {

// .vorbix/ ignored through .git/info/exclude, and a project id.
inline void prepare_for_records(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / ".git" / "info");
  std::ofstream(root / ".git" / "info" / "exclude") << ".vorbix/\n";
  std::filesystem::create_directories(paths::config_yaml(root).parent_path());
  std::ofstream(paths::config_yaml(root)) << "project_id: p-1\n";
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
