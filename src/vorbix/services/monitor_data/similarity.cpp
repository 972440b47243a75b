// Cheap word-overlap heuristics: which facts of an element concern a change,
// and which elements a file the map does not know yet likely belongs to.
#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vorbix/platform/text.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::services::monitor_data {

namespace text = platform::text;

namespace {

// Compares texts and paths by cheap counting, without any model of their meaning. tokenize reduces
// text to a set of stems, and filter_facts_by_tokens keeps the facts that share enough of them
// with a change. suggest_elements_for_unmapped uses no words at all: it looks at which elements
// the mapped neighbours in the same directory belong to. collect_state_elements flattens the map
// into records keyed by dot-path.
constexpr std::array<std::string_view, 5> _SIMILARITY_CATEGORIES{"architecture", "services", "capabilities",
                                                                 "surface_area", "data_flows"};

// Order matters, as _stem stops at the first suffix that fits: longer ones come first. Were "tion"
// ahead of "ation", "validation" would be cut to "valida" instead of "valid".
constexpr std::array<std::string_view, 30> _STEM_SUFFIXES{
    "ation", "ment", "ness", "ible", "able", "tion", "sion", "ence", "ance", "ious", "eous", "ling", "ful", "ing", "ity",
    "ous",   "ive",  "ism",  "ist",  "ise",  "ize",  "ant",  "ent",  "ory",  "ary",  "ly",   "ed",  "er",  "es",  "al"};

// The views point at string literals, so they stay valid for the whole run and a lookup needs no
// string of its own.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words{
      "the",    "and",    "for",    "this",   "that",  "with",   "from",   "into",   "have",   "has",    "are",
      "was",    "were",   "been",   "will",   "can",   "should", "would",  "not",    "but",    "also",   "use",
      "used",   "using",  "all",    "each",   "when",  "which",  "where",  "what",   "how",    "who",    "other",
      "than",   "then",   "only",   "just",   "more",  "most",   "some",   "any",    "every",  "such",   "both",
      "same",   "does",   "did",    "may",    "might", "must",   "need",   "take",   "make",   "like",   "over",
      "well",   "still",  "back",   "add",    "get",   "set",    "new",    "val",    "key",    "type",   "list",
      "dict",   "str",    "int",    "def",    "cls",   "self",   "null",   "true",   "false",  "none",   "return",
      "import", "class",  "file",   "path",   "data",  "item",   "value",  "name",   "test",   "base",   "util",
      "main",   "func",   "init",   "run",    "log",   "err",    "res",    "req",    "ctx",    "obj",    "var",
      "config", "output", "input",  "result", "update", "create", "delete", "handle", "build", "load",  "save",
      "read",   "write",  "send",   "fetch"};
  return words;
}

// {"description", "facts"} of one entry: text only, anything else empty.
Json element_record(const Json& entry) {
  Json record = Json::object();
  auto description = entry.find("description");
  record["description"] = description != entry.end() && description->is_string() ? *description : Json("");
  Json facts = Json::array();
  if (auto list = entry.find("facts"); list != entry.end() && list->is_array())
    for (const Json& fact : *list)
      if (fact.is_string()) facts.push_back(fact);
  record["facts"] = std::move(facts);
  return record;
}

// Expects `prefix` to end in a dot, giving keys such as "services.billing". A missing section
// arrives as null from member() and adds nothing.
void collect_section(const Json& section, const std::string& prefix, Json& out) {
  if (!section.is_object()) return;
  for (const auto& [slug, entry] : section.items())
    if (entry.is_object()) out[prefix + slug] = element_record(entry);
}

// Returns a shared null instead of failing, so calls can be nested as in collect_state_elements.
// The result refers into `map`, which must outlive it.
const Json& member(const Json& map, const char* key) {
  static const Json none;
  if (!map.is_object()) return none;
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

}  // namespace

// Removes one suffix at most, and only if at least _MIN_STEM_LEN bytes remain; a suffix that would
// leave less is passed over and shorter ones are still tried.
std::string _stem(const std::string& token) {
  for (std::string_view suffix : _STEM_SUFFIXES)
    if (token.size() >= suffix.size() + _MIN_STEM_LEN && text::ends_with(token, suffix))
      return token.substr(0, token.size() - suffix.size());
  return token;
}

// Words are runs of ASCII letters and digits, so "_", "-" and non-ASCII bytes separate them.
// "sync_jobs to S3" gives "sync" and "jobs"; "to" and "s3" are too short. Lowering comes before
// splitting, so "getUser" stays one word.
std::set<std::string> tokenize(std::string_view source) {
  std::set<std::string> tokens;
  if (source.empty()) return tokens;
  const std::string lowered = text::lower(source);
  const auto& stops = stop_words();
  std::size_t i = 0;
  while (i < lowered.size()) {
    auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < lowered.size() && !is_word(lowered[i])) ++i;
    const std::size_t start = i;
    while (i < lowered.size() && is_word(lowered[i])) ++i;
    const std::string_view piece(lowered.data() + start, i - start);
    // Stop words are checked before stemming, so a word is dropped by its full spelling and not
    // because its stem is on the list.
    if (piece.size() > 2 && !stops.count(piece)) tokens.insert(_stem(std::string(piece)));
  }
  return tokens;
}

Json collect_state_elements(const Json& state_data) {
  Json out = Json::object();
  for (std::string_view category : _SIMILARITY_CATEGORIES) {
    const std::string name(category);
    collect_section(member(state_data, name.c_str()), name + ".", out);
  }
  // Entities sit one level deeper than the other categories, hence the separate call and the
  // longer prefix.
  collect_section(member(member(state_data, "data_model"), "entities"), "data_model.entities.", out);
  return out;
}

Suggestions suggest_elements_for_unmapped(const std::set<std::string>& unmapped,
                                          const FileToElements& file_to_elements) {
  Suggestions result;
  if (unmapped.empty() || file_to_elements.empty()) {
    result.remaining = unmapped;
    return result;
  }
  // Directory -> dot path -> how many mapped entries of that directory name it.
  std::unordered_map<std::string, std::map<std::string, std::size_t>> census;
  for (const auto& [path, dot_paths] : file_to_elements) {
    // A directory key counts for its own contents: "src/api/" is cut to "src/api", the same
    // directory that "src/api/x.py" yields.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    // Creates the directory's entry even if the path names no element, which is why an empty
    // census entry is checked for below.
    auto& counts = census[path.substr(0, slash)];
    for (const std::string& dot_path : dot_paths) ++counts[dot_path];
  }
  for (const std::string& fp : unmapped) {
    // Only the immediate directory is consulted, never a parent. Files at the top level have no
    // directory here and go to `remaining`.
    const auto slash = fp.rfind('/');
    const auto counts = slash == std::string::npos ? census.end() : census.find(fp.substr(0, slash));
    if (counts == census.end() || counts->second.empty()) {
      result.remaining.insert(fp);
      continue;
    }
    // With few elements in the directory the file is suggested for each of them, whatever their
    // counts.
    if (counts->second.size() <= _MAX_DIR_ELEMENTS) {
      for (const auto& [dot_path, n] : counts->second) result.suggested[dot_path].push_back(fp);
      continue;
    }
    // A catch-all directory lends only its dominant element; on a tie the
    // greater dot path, which the ascending walk meets last.
    const std::string* dominant = nullptr;
    std::size_t most = 0;
    // The map is not empty at this point and `most` starts at 0, so `dominant` is set by the first
    // step. Counts of 3, 5 and 5 choose the third.
    for (const auto& [dot_path, n] : counts->second)
      if (n >= most) {
        most = n;
        dominant = &dot_path;
      }
    result.suggested[*dominant].push_back(fp);
  }
  for (auto& [dot_path, paths] : result.suggested) std::sort(paths.begin(), paths.end());
  return result;
}

// `source_tokens` should come from tokenize, since facts are stemmed by it and would not meet
// unstemmed words. Facts keep their original text and order, and elements left with no relevant
// fact are absent from the result.
OrderedIndex<std::vector<std::string>> filter_facts_by_tokens(const std::set<std::string>& source_tokens,
                                                              const std::vector<std::string>& dot_paths,
                                                              const Json& state_data) {
  OrderedIndex<std::vector<std::string>> result;
  if (source_tokens.empty() || dot_paths.empty() || !state_data.is_object() || state_data.empty()) return result;
  for (const std::string& dot_path : dot_paths) {
    const Json* entry = resolve_dot_path(state_data, dot_path);
    if (entry == nullptr || !entry->is_object()) continue;
    const Json& facts = member(*entry, "facts");
    if (!facts.is_array()) continue;  // absent counts as none
    std::vector<std::string> relevant;
    for (const Json& fact : facts) {
      if (!fact.is_string()) continue;
      std::size_t shared = 0;
      // tokenize returns a set, so a word repeated in a fact counts once. "Jobs queue in memory"
      // against "sync", "jobs" and "queue" shares 2.
      for (const std::string& token : tokenize(fact.get_ref<const std::string&>()))
        shared += source_tokens.count(token);
      if (shared >= _MIN_FACT_OVERLAP) relevant.push_back(fact.get<std::string>());
    }
    if (!relevant.empty()) result[dot_path] = std::move(relevant);
  }
  return result;
}

}  // namespace vorbix::services::monitor_data
