#pragma once
// Memories as the memory commands and the MCP server share them: keys,
// the public record, the filter vocabulary and the local cache.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/utils/context_vocabulary.hpp"

namespace vorbix::services::memory_service {

using utils::context_vocabulary::slugify_memory_key;
using utils::context_vocabulary::VALID_MEMORY_CATEGORIES;

// The stable key of a memory row, whatever its producer: the rest of a
// "memory:" contextType (context_type when contextType is empty), else the
// text form of `key`, else "". Never throws for a map; pure.
std::string memory_key(const Json& m);

// The stable public record of any memory row: key, scope, scopeId, content,
// metadata (name, category, sourceAgent, then the optional fields), status,
// and conflict true when flagged. Pure.
Json public_memory(const Json& memory, const std::string& default_scope = "project",
                   const Json& default_scope_id = nullptr);

// {"categories", "sourceAgents", "tags"}: the distinct stored values, sorted
// by code point. Rows that are not maps add nothing. Pure.
Json compute_facets(const Json& memories);

// {"items", "facets", "source"}: the repository's cache when it exists
// (source "cache"), else the service (source "api"); never writes the
// cache. Throws Error "No cached memories and no API key. Run 'vorbix sync'
// first." when neither can answer; the service's failures pass through.
Json load_memories(const std::optional<std::filesystem::path>& repo_root, const Json& project_id,
                   const std::optional<std::string>& api_key, const std::string& api_url);

struct MemoryFilters {
  std::optional<std::string> search;
  std::optional<std::string> category;
  std::optional<std::string> source_agent;
  std::optional<std::string> tag;
};
// The rows that pass every set filter, in order (AND); the input itself when
// none is set. Rows that are not maps never pass a set filter. Pure.
Json filter_memories(const Json& items, const MemoryFilters& filters = {});

// The rows matched by a typed key: exact, else by prefix, else by
// substring; with the kind "exact", "fuzzy" (one row), "candidates" or
// "none". Case-sensitive; rows that are not maps never match. Pure.
std::pair<Json, std::string> resolve_key(const Json& items, const std::string& key);

struct SaveMemoryRequest {
  std::string name;
  std::string content;
  std::string source_tool;
  std::string category = "project";
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> key;
  std::optional<std::filesystem::path> repo_root;
  std::string scope = "project";
  Json scope_id = nullptr;
  bool force = false;
};
// Uploads one hosted memory with the provenance the system attests (the
// writing agent asked of the agent registry, never of the caller), writes a
// project memory through to the repository's cache, and returns the
// service's answer or a local record {"memory", "operation": "updated"}.
// Refused requests throw ValueError before anything is sent.
Json save_memory(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const SaveMemoryRequest& request);

struct MemorySelection {
  std::optional<std::string> key;
  MemoryFilters filters;
};
// What an agent's memory read returns: the repository's memories
// (cache-first, offline when the cache exists) with the personal rows whose
// keys the repository lacks, filtered and narrowed by a typed key, as
// {"memories": [public records], "facets": {...}}. A failing read of a known
// project throws.
Json get_memories(const MemorySelection& selection);

// The rows of the repository's memories cache: the array itself, or the
// "memories" member of an object (an empty list when absent), or an empty
// list for any other JSON value; none when the file is missing, unreadable,
// not UTF-8 or not JSON. Reads the local file only; never throws.
std::optional<Json> _read_cache(const std::filesystem::path& repo_root) noexcept;

namespace detail {

// Upserts `entry` by key at the end of the repository's memories cache,
// atomically; every failure is swallowed.
void _writethrough_cache(const std::filesystem::path& repo_root, const Json& entry) noexcept;

}  // namespace detail

}  // namespace vorbix::services::memory_service
