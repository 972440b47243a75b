// What a change touches: the elements, rules and unknown files of a list of
// paths, read against the cached map and rules; and the same for the staged
// work, with the staged-diff hash an attestation must carry.
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/monitor_data.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::services::monitor_data {

namespace process = platform::process;
namespace text = platform::text;

namespace {

// Every key is present from the start, so callers can read the result without testing whether the
// map was found.
Json empty_impact() {
  Json impact = Json::object();
  impact["affected_elements"] = Json::object();
  impact["applicable_rules"] = Json::object();
  impact["unmapped_files"] = Json::array();
  impact["has_map"] = false;
  return impact;
}

// Null, {} and [] are blank; scalars such as 0, false or "" are not.
bool blank(const Json& document) { return document.is_null() || (document.is_structured() && document.empty()); }

// The staged paths as git lists them, NUL-separated so that no name is
// quoted or split; empty when git cannot run or times out.
std::vector<std::string> staged_paths(const std::filesystem::path& repo_root) {
  std::vector<std::string> paths;
  try {
    const auto r = platform::git::run_git({"-c", "core.quotePath=false", "diff", "--cached", "--name-only", "-z"}, repo_root);
    if (!r.started || r.timed_out) return paths;
    // The length 1 is needed because a plain "\0" literal would convert to an empty separator.
    // Output "a\0b\0" splits into "a", "b" and an empty tail, which the next line drops; strip is
    // only a test, so names keep their own blanks.
    for (std::string& name : text::split(text::decode_lossy(r.out), std::string_view("\0", 1)))
      if (!text::strip(name).empty()) paths.push_back(std::move(name));
  } catch (const std::exception&) {
    // A failure halfway discards the names gathered so far, so the list is never partial.
    paths.clear();
  }
  return paths;
}

}  // namespace

PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths, const FileToElements& file_to_elements,
                               const FileToRules& file_to_rules) {
  PlanImpact impact;
  for (const std::string& path : file_paths) {
    const std::vector<std::string> elements = lookup_elements(path, file_to_elements);
    // Indexing creates the element's entry on first touch, which fixes its place in the order; the
    // set absorbs a path that is listed twice.
    for (const std::string& dot_path : elements) impact.touched[dot_path].insert(path);
    // Only the lack of elements makes a path unmapped; the rule look-up below is independent of
    // it.
    if (elements.empty()) impact.unmapped.insert(path);
    // A later reference with the same slug replaces the value but keeps the position of the first.
    for (RuleRef& rule : _lookup_rules_suffix(path, file_to_rules)) impact.triggered_rules[rule.slug] = std::move(rule);
  }
  return impact;
}

Json impact_for_files(const std::filesystem::path& repo_root, const std::vector<std::string>& staged_files) {
  return detail::impact_for_files(repo_root, staged_files, cached_documents::load_cache);
}

namespace detail {

Json impact_for_files(const std::filesystem::path& repo_root, const std::vector<std::string>& staged_files,
                      const CacheLoader& load) {
  Json impact = empty_impact();
  // `has_map` stays false here even if the repository has a map, since the cache is not consulted.
  if (staged_files.empty()) return impact;
  try {
    const CachedDocuments documents = load(repo_root);
    if (blank(documents.map) || !documents.map.is_object()) return impact;
    // The element index comes first because the rules are matched against its mapped paths.
    const FileToElements file_to_elements = build_file_to_elements(documents.map);
    // Missing rules are no failure: the elements are still reported, with no applicable rules.
    const FileToRules file_to_rules =
        blank(documents.rules) ? FileToRules{} : build_file_to_rules(documents.rules, file_to_elements);
    PlanImpact found = analyze_plan_impact(staged_files, file_to_elements, file_to_rules);
    Json affected = Json::object();
    for (const auto& [dot_path, paths] : found.touched) affected[dot_path] = paths;  // a set: sorted
    Json rules = Json::object();
    for (const auto& [slug, rule] : found.triggered_rules) rules[slug] = to_json(rule);
    impact["affected_elements"] = std::move(affected);
    impact["applicable_rules"] = std::move(rules);
    impact["unmapped_files"] = found.unmapped;
    impact["has_map"] = true;
  } catch (const std::exception&) {
    // A fresh empty impact is returned, so nothing filled in before the exception can leak out.
    return empty_impact();
  }
  return impact;
}

}  // namespace detail

Json derive_staged_impact(const std::filesystem::path& repo_root) {
  const std::vector<std::string> staged = staged_paths(repo_root);
  const std::optional<std::string> hash = shared_services::shared::find_staged_diff_hash(repo_root);
  Json impact = impact_for_files(repo_root, staged);
  impact["staged_files"] = staged;
  // The hash is found independently of the map, so it can be present while `has_map` is false;
  // without one the key remains, holding null.
  impact["staged_diff_hash"] = hash ? Json(*hash) : Json();
  return impact;
}

}  // namespace vorbix::services::monitor_data
