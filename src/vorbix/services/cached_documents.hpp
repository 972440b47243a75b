#pragma once
// The three cached documents that the sync keeps under .vorbix/.platform/,
// read for the server's tools and the change-impact engine.
#include <filesystem>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::cached_documents {

// The parsed state, map and rules documents; null where a document is
// missing, unreadable or not a map.
struct CachedDocuments {
  Json state;
  Json map;
  Json rules;
};

// Reads the three documents afresh on every call; keeps nothing. Never throws
// for a missing or malformed document.
CachedDocuments load_cache(const std::filesystem::path& repo_root);

}  // namespace vorbix::services::cached_documents
