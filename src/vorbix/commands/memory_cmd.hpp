#pragma once
// The `memory` group: list, search and read memories of any ownership scope
// (offline from the repository's cache once synced), save one, and archive
// or restore one.
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::memory_cmd {

inline constexpr int _BROWSE_CAP = 50;

struct ShowOptions {
  std::optional<std::string> key;
  std::optional<std::string> search;
  std::optional<std::string> category;
  std::optional<std::string> source_agent;
  std::optional<std::string> tag;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  std::string status = "active";
  bool local = false;
  bool owned = false;
  bool as_json = false;
};
void show(const ShowOptions& options);

struct AddOptions {
  std::string content;
  std::string name;
  std::string category = "project";
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> key;
  bool local = false;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool force = false;
  bool as_json = false;
};
void add(const AddOptions& options);

struct ArchiveOptions {
  std::string key;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool as_json = false;
};
void archive(const ArchiveOptions& options);
void restore(const ArchiveOptions& options);

// The origin marker of a listing as the scope label users see.
std::string _display_scope(const std::string& source);

// A memory row as the JSON contract's MemoryItem, by key.
Json _contract_memory(const Json& memory, const std::string& default_scope, const Json& default_scope_id);

}  // namespace vorbix::commands::memory_cmd
