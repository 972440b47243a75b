#pragma once
// The one place that layers the repository's synced context over the user's
// personal context: on a key or slug collision the repository item wins.
#include <functional>
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::context_resolution {

using KeyFn = std::function<std::string(const Json& item)>;
// Told about each personal item that a repository item of the same key hides.
using ShadowFn = std::function<void(const std::string& key, const Json& personal_item)>;

// Every repository item in order, then each personal item whose key no
// repository item has. Items with an empty key never collide; duplicates
// within one side stay. Lists that are not arrays count as empty. Pure apart
// from `on_shadow`; the inputs are left unchanged.
Json merge_by_key(const Json& personal, const Json& repo, const KeyFn& key_fn, const ShadowFn& on_shadow = {});

// merge_by_key keyed by memory_key.
Json merge_memories(const Json& personal, const Json& repo);
// merge_by_key keyed by the skill slug (a refused slug is the empty key);
// each hidden personal skill logs one warning naming both sources.
Json merge_skills(const Json& personal, const Json& repo);
// merge_by_key keyed by the rest of a "doc:" contextType.
Json merge_docs(const Json& personal, const Json& repo);
// merge_by_key keyed by the pair (ruleType, name); absent fields still count.
Json merge_rules_list(const Json& personal, const Json& repo);

// A new document with every section of either side. Two map sections merge
// per slug: personal entries in their order with the repository's value for
// a shared slug, then the repository's other entries. Otherwise the
// repository section when non-empty, else the personal one. Pure.
Json merge_rule_sections(const Json& personal, const Json& repo);

}  // namespace vorbix::services::context_resolution
