#pragma once
// Analysis over the cached architecture map, rules and state: the reverse
// indexes, element names and tree, plan paths, token similarity and what a
// change touches. Pure functions, except the cache and git readers at the end.
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorbix/services/cached_documents.hpp"

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::services::monitor_data {

// The slug of a dot path as a name: "-" and "_" become blanks, then title
// case ("architecture.api-server" gives "Api Server"). `state_data` is not read.
std::string get_element_display_name(std::string_view dot_path, const Json& state_data);

// The parent's dot path, within the element's own category prefix, from the
// entry's `parent` in `state_data`; nullopt when there is none to follow.
std::optional<std::string> get_element_parent(std::string_view dot_path, const Json& state_data);

// (dot path, depth): a depth-first walk of the given elements as a forest,
// roots and siblings in code-point order. Elements that the walk cannot reach
// (their parent links loop) follow as further roots in code-point order, each
// with what of its subtree is not yet shown: every element gets its row.
using TreeRow = std::pair<std::string, int>;
std::vector<TreeRow> build_element_tree(const std::vector<std::string>& dot_paths, const Json& state_data);

// The value at a "."-separated key path of nested maps; nullptr when the walk
// cannot follow or the value is null.
const Json* resolve_dot_path(const Json& data, std::string_view path);

// --- Map indexes ---------------------------------------------------------------

// A map from text key to value that keeps the order in which keys were first
// added, with constant-time look-up.
template <class V>
class OrderedIndex {
 public:
  using Entry = std::pair<std::string, V>;
  // The value under `key`, created (default) on first use.
  V& operator[](const std::string& key) {
    auto [it, added] = where_.try_emplace(key, entries_.size());
    if (added) entries_.emplace_back(key, V{});
    return entries_[it->second].second;
  }
  const V* find(const std::string& key) const {
    auto it = where_.find(key);
    return it == where_.end() ? nullptr : &entries_[it->second].second;
  }
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> where_;
};

// What a rule is shown as: its key in its section, the section's singular
// ("adrs" gives "adr") and a label of at most 80 code points.
struct RuleRef {
  std::string slug;
  std::string type;
  std::string label;
  bool operator==(const RuleRef&) const = default;
};
Json to_json(const RuleRef& rule);  // {"slug", "type", "label"} in that order

// Repository path (a directory key ends in "/") to the dot paths of the
// elements whose entries name it, in document order, repeats kept.
using FileToElements = OrderedIndex<std::vector<std::string>>;
// Mapped path to the rules that reach it, each rule once, in rule order.
using FileToRules = OrderedIndex<std::vector<RuleRef>>;

// The document's top-level map; an empty map for a document without content;
// nullopt when the file is missing, unreadable, not UTF-8, not one YAML
// document, or not a map at the top. Never throws, reports nothing.
std::optional<Json> load_yaml_safe(const std::filesystem::path& path) noexcept;

FileToElements build_file_to_elements(const Json& map_data);

// The elements of a path: its exact key; else every key that ends in "/" +
// path; else every directory key the path begins with. Empty when none.
std::vector<std::string> lookup_elements(const std::string& filepath, const FileToElements& file_to_elements);

// --- The map's index file -------------------------------------------------------

// The index file kept beside a map file (vorbixmap.yaml -> vorbixmap.index).
std::filesystem::path map_index_file(const std::filesystem::path& map_file);

// Writes the index of `map_data`, the document now in `map_file`, beside it,
// atomically; false (nothing written) when the map file is missing or was
// replaced meanwhile. Throws OSError when the write fails.
bool write_map_index(const std::filesystem::path& map_file, const Json& map_data);

// Whether the index beside `map_file` was built from the map file there now.
bool map_index_fresh(const std::filesystem::path& map_file) noexcept;

// lookup_elements of the map in `map_file`, read from its index; nullopt when
// the index is missing, built from another map file, or damaged. Never
// parses the map, never throws.
std::optional<std::vector<std::string>> lookup_elements_indexed(const std::filesystem::path& map_file,
                                                                const std::string& filepath) noexcept;

// Each rule of the six rule sections reaches the paths of its `scope`
// elements and the mapped paths its `applicable_files` patterns fit (whole
// path wildcard, else plain substring). Never throws for malformed parts.
FileToRules build_file_to_rules(const Json& rules_data, const FileToElements& file_to_elements);

// The rules of a path's exact key; else of every key ending in "/" + path,
// the first reference of each slug kept.
std::vector<RuleRef> _lookup_rules_suffix(const std::string& filepath, const FileToRules& file_to_rules);

// --- Plan file paths -----------------------------------------------------------

// The recognised source-file extensions, in the order the pattern tries them.
extern const std::vector<std::string> _FILE_EXTENSIONS;

// The distinct repository-style paths a plan names (web addresses removed,
// leading "." and "/" stripped, short forms merged into longer ones), in
// code-point order.
std::vector<std::string> extract_file_paths_from_plan(std::string_view content);

// Drops every path that a longer one equals or ends with after a "/";
// the survivors in code-point order.
std::vector<std::string> _deduplicate_paths(const std::set<std::string>& paths);

// --- Token similarity ----------------------------------------------------------

inline constexpr std::size_t _MIN_STEM_LEN = 4;
inline constexpr std::size_t _MIN_FACT_OVERLAP = 3;
inline constexpr std::size_t _MAX_DIR_ELEMENTS = 5;

// The token without the first listed suffix whose removal leaves at least
// four characters; unchanged when none does.
std::string _stem(const std::string& token);

// The stems of the lower-cased text's ASCII letter-and-digit runs longer
// than two characters that are not stop words.
std::set<std::string> tokenize(std::string_view text);

// Every element of the similarity categories, then the data-model entities,
// as {"description", "facts"} records keyed by dot path.
Json collect_state_elements(const Json& state_data);

struct Suggestions {
  std::map<std::string, std::vector<std::string>> suggested;  // dot path -> sorted paths lent to it
  std::set<std::string> remaining;                            // paths that got nothing
};
// Lends each unmapped path the elements of the mapped files in its own
// directory (only the dominant one when more than five share it).
Suggestions suggest_elements_for_unmapped(const std::set<std::string>& unmapped,
                                          const FileToElements& file_to_elements);

// For each given element, in order, the facts sharing at least three tokens
// with `source_tokens`; elements without such facts are left out.
OrderedIndex<std::vector<std::string>> filter_facts_by_tokens(const std::set<std::string>& source_tokens,
                                                              const std::vector<std::string>& dot_paths,
                                                              const Json& state_data);

// --- Change impact -------------------------------------------------------------

struct PlanImpact {
  OrderedIndex<std::set<std::string>> touched;  // dot path -> given paths, first touched first
  OrderedIndex<RuleRef> triggered_rules;        // slug -> the last reference met
  std::set<std::string> unmapped;
};
PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths, const FileToElements& file_to_elements,
                               const FileToRules& file_to_rules);

using CachedDocuments = cached_documents::CachedDocuments;
using CacheLoader = std::function<CachedDocuments(const std::filesystem::path& repo_root)>;

// The impact map: {"affected_elements": {dot path: [paths, sorted]},
// "applicable_rules": {slug: rule}, "unmapped_files": [sorted], "has_map"}.
// An empty list reads no cache. Every failure gives the empty impact
// (has_map false); only the user's interrupt and an exit request pass.
Json impact_for_files(const std::filesystem::path& repo_root, const std::vector<std::string>& staged_files);

// The impact map of what is staged, plus "staged_files" (as git lists them)
// and "staged_diff_hash" (as an attestation must carry it; null for a blank
// diff or a failed git). Each git run waits at most 10 s. Never throws.
Json derive_staged_impact(const std::filesystem::path& repo_root);

namespace detail {
// impact_for_files with the cache read by `load`.
Json impact_for_files(const std::filesystem::path& repo_root, const std::vector<std::string>& staged_files,
                      const CacheLoader& load);
}  // namespace detail

}  // namespace vorbix::services::monitor_data
