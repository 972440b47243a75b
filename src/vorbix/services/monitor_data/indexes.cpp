// The two reverse indexes of the cached map and rules: which elements and
// which rules a repository path belongs to.
#include <algorithm>
#include <unordered_set>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/wildcard.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::services::monitor_data {

namespace text = platform::text;
namespace wildcard = platform::wildcard;

namespace {

// Turns the cached map and rules into two tables keyed by repository path, and answers path
// queries against them. build_file_to_elements inverts the map first, and build_file_to_rules
// needs its result: a rule reaches paths through the elements in its scope and through its file
// patterns, and only paths already in that index can receive one. The lookups try the exact path
// before looser matches, so a short form still finds its longer key. Entries of an unexpected
// shape are skipped without an error.
struct Section {
  const char* name;
  const char* type;
};
constexpr Section _RULE_SECTIONS[] = {{"principles", "principle"}, {"adrs", "adr"},
                                      {"checks", "check"},         {"invariants", "invariant"},
                                      {"constraints", "constraint"}, {"guardrails", "guardrail"}};

constexpr std::size_t _MAX_LABEL = 80;

// The path of one map entry: a map's `file` or the entry itself, when a
// non-empty text.
const std::string* entry_path(const Json& entry) {
  const Json* path = &entry;
  if (entry.is_object()) {
    auto it = entry.find("file");
    if (it == entry.end()) return nullptr;
    path = &*it;
  }
  if (!path->is_string() || path->get_ref<const std::string&>().empty()) return nullptr;
  return &path->get_ref<const std::string&>();
}

// The first truthy field wins, description before title. The slug stands in when neither is
// usable.
std::string rule_label(const std::string& slug, const Json& rule) {
  std::string label = slug;
  for (const char* field : {"description", "title"}) {
    auto it = rule.find(field);
    if (it != rule.end() && platform::value_text::truthy(*it)) {
      label = platform::value_text::str(*it);
      break;
    }
  }
  // The dots count towards the limit: a label of length 100 becomes its first 77 plus "...", 80 in
  // all, while one of exactly 80 stays whole.
  if (text::length(label) > _MAX_LABEL) label = text::prefix(label, _MAX_LABEL - 3) + "...";
  return label;
}

// True when `key` is a longer path ending in `filepath` at a directory boundary. For
// "src/app/main.py" (15) and "app/main.py" (11) the character at 15 - 11 - 1 = 3 is "/", so it
// holds; "domain.py" does not match "main.py". Equal paths give false, since the callers try the
// exact key beforehand.
bool ends_with_boundary(std::string_view key, std::string_view filepath) {
  return key.size() > filepath.size() && key.substr(key.size() - filepath.size()) == filepath &&
         key[key.size() - filepath.size() - 1] == '/';
}

struct KnownPath {
  // Points at a key of the FileToElements being read, which has to stay unchanged while this is in
  // use.
  const std::string* text;
  bool has_special;  // holds "*", "?" or "["
};

// Every known path in one text, NUL between neighbours, so that one scan
// finds the paths holding a piece of text (a path never holds a NUL).
class JoinedPaths {
 public:
  explicit JoinedPaths(const std::vector<KnownPath>& known) {
    for (const KnownPath& path : known) {
      starts_.push_back(text_.size());
      text_ += *path.text;
      text_ += '\0';
      paths_.push_back(path.text);
    }
  }
  // Calls found(path) once for each path that holds `piece` (no NUL in it).
  template <class F>
  void each_containing(const std::string& piece, F&& found) const {
    std::size_t at = text_.find(piece);
    while (at != std::string::npos) {
      // Maps a text offset back to its path: the last start not above `at`. With "a/b.c" and "d.c"
      // the starts are 0 and 6; ".c" is found at 3, which lies in path 0, and the search resumes
      // at 6 and finds path 1. An empty piece would break this when no path was joined, so the
      // caller drops empty patterns.
      const std::size_t i = std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin() - 1;
      found(paths_[i]);
      if (i + 1 == starts_.size()) break;
      // Resuming at the next path's start, not just past the hit, is what keeps a path with
      // several hits from being reported twice.
      at = text_.find(piece, starts_[i + 1]);
    }
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
  std::vector<const std::string*> paths_;
};

}  // namespace

Json to_json(const RuleRef& rule) {
  Json out = Json::object();
  out["slug"] = rule.slug;
  out["type"] = rule.type;
  out["label"] = rule.label;
  return out;
}

// Failures of every kind, from reading to parsing, come back as nullopt, so callers can tell them
// from an empty document, which yields an empty object. A list or scalar at the top level is
// refused, because the index builders work on mappings.
std::optional<Json> load_yaml_safe(const std::filesystem::path& path) noexcept {
  try {
    const std::string content = platform::fs::read_bytes(path);
    if (!text::is_valid_utf8(content)) return std::nullopt;
    Json doc = platform::yaml::load(content);
    if (doc.is_null()) return Json::object();
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (...) {
    return std::nullopt;
  }
}

FileToElements build_file_to_elements(const Json& map_data) {
  FileToElements index;
  if (!map_data.is_object()) return index;
  for (const auto& [key, entries] : map_data.items()) {
    // Relationship sections and metadata are left out here, so their contents never count as files
    // of an element.
    if (key == "metadata" || key.find(".relationships.") != std::string::npos || !entries.is_array()) continue;
    for (const Json& entry : entries)
      if (const std::string* path = entry_path(entry)) index[*path].push_back(key);
  }
  return index;
}

// Works in three stages, each tried only if the one before found nothing: the exact key, longer
// keys that end in "/" + `filepath`, then directory keys (ending in "/") that `filepath` starts
// with. The last two merge all matching keys and drop repeated dot-paths, keeping index order.
// lookup_in in the map index follows the same stages, so a change here has to be made there too.
std::vector<std::string> lookup_elements(const std::string& filepath, const FileToElements& file_to_elements) {
  if (const auto* exact = file_to_elements.find(filepath); exact && !exact->empty()) return *exact;
  std::vector<std::string> found;
  std::unordered_set<std::string> seen;
  auto take = [&](const std::vector<std::string>& dot_paths) {
    for (const std::string& dot_path : dot_paths)
      if (seen.insert(dot_path).second) found.push_back(dot_path);
  };
  for (const auto& [key, dot_paths] : file_to_elements)
    if (ends_with_boundary(key, filepath)) take(dot_paths);
  if (!found.empty()) return found;
  for (const auto& [key, dot_paths] : file_to_elements)
    if (!key.empty() && key.back() == '/' && text::starts_with(filepath, key)) take(dot_paths);
  return found;
}

FileToRules build_file_to_rules(const Json& rules_data, const FileToElements& file_to_elements) {
  FileToRules index;
  if (!rules_data.is_object()) return index;
  // The inverse of the given index, so that a rule's scope leads straight to files. Its pointers
  // refer to the keys of `file_to_elements`.
  std::unordered_map<std::string, std::vector<const std::string*>> element_to_files;
  std::vector<KnownPath> known;
  known.reserve(file_to_elements.size());
  for (const auto& [path, dot_paths] : file_to_elements) {
    known.push_back({&path, path.find_first_of("*?[") != std::string::npos});
    for (const std::string& dot_path : dot_paths) element_to_files[dot_path].push_back(&path);
  }
  const JoinedPaths all(known);

  for (const Section& section : _RULE_SECTIONS) {
    auto rules = rules_data.find(section.name);
    if (rules == rules_data.end() || !rules->is_object()) continue;
    for (const auto& [slug, rule] : rules->items()) {
      if (!rule.is_object()) continue;
      const RuleRef ref{slug, section.type, rule_label(slug, rule)};
      // The matched paths in the order first reached; each once.
      std::vector<const std::string*> matched;
      // Comparing pointers is enough, as both routes below hand out the address of the same key
      // for a given path.
      std::unordered_set<const std::string*> reached;
      auto reach = [&](const std::string* path) {
        if (reached.insert(path).second) matched.push_back(path);
      };
      if (auto scope = rule.find("scope"); scope != rule.end() && scope->is_array()) {
        for (const Json& item : *scope) {
          // Other scalars are compared by their text form; a list or object cannot name an
          // element.
          if (item.is_structured()) continue;
          auto files = element_to_files.find(platform::value_text::str(item));
          if (files == element_to_files.end()) continue;
          for (const std::string* path : files->second) reach(path);
        }
      }
      if (auto patterns = rule.find("applicable_files"); patterns != rule.end() && patterns->is_array()) {
        for (const Json& item : *patterns) {
          if (!item.is_string() || item.get_ref<const std::string&>().empty()) continue;
          const std::string& pattern = item.get_ref<const std::string&>();
          const wildcard::Pattern compiled(pattern);
          // A pattern without "*", "?" or "[" fits only its equal, which the
          // substring test finds too; one with them occurs as a substring
          // only in a path that holds them as well.
          const bool plain = !compiled.has_wildcards();
          // One scan over the joined text replaces a test per path. A pattern holding a NUL could
          // match across two neighbouring paths there, so it takes the loop below, as do all
          // patterns when kWindowsNames is set and equality is left to the compiled pattern.
          if (plain && !wildcard::kWindowsNames && pattern.find('\0') == std::string::npos) {
            all.each_containing(pattern, reach);
            continue;
          }
          for (const KnownPath& path : known)
            if (compiled.matches_text(*path.text) ||
                ((plain || path.has_special) && path.text->find(pattern) != std::string::npos))
              reach(path.text);
        }
      }
      // Done once both routes have been followed, so a rule that reaches a path by scope and by
      // pattern is listed there once. Paths without rules get no key.
      for (const std::string* path : matched) index[*path].push_back(ref);
    }
  }
  return index;
}

// Like lookup_elements but without the directory stage. Rules merged from several keys are told
// apart by slug alone, and the first one met is kept.
std::vector<RuleRef> _lookup_rules_suffix(const std::string& filepath, const FileToRules& file_to_rules) {
  if (const auto* exact = file_to_rules.find(filepath); exact && !exact->empty()) return *exact;
  std::vector<RuleRef> found;
  std::unordered_set<std::string> slugs;
  for (const auto& [key, rules] : file_to_rules) {
    if (!ends_with_boundary(key, filepath)) continue;
    for (const RuleRef& rule : rules)
      if (slugs.insert(rule.slug).second) found.push_back(rule);
  }
  return found;
}

}  // namespace vorbix::services::monitor_data
