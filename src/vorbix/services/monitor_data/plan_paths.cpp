// The repository paths an agent's plan names: every run that ends in a known
// source-file extension, web addresses removed, short forms merged.
#include <algorithm>

#include "vorbix/platform/regex.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::services::monitor_data {

namespace regex = platform::regex;

// Pulls file paths out of free text in three steps: addresses are cut out, a pattern built from
// this extension list collects candidates, and _deduplicate_paths folds short forms into longer
// ones. The result is sorted and free of repeats. A new extension added here reaches the pattern
// by itself, but must stay a dot followed by letters, since only the dot is escaped.
const std::vector<std::string> _FILE_EXTENSIONS{
    ".py",  ".ts",   ".tsx", ".js",  ".jsx",  ".yaml", ".yml", ".json",   ".toml", ".cfg",  ".ini",
    ".sql", ".go",   ".rs",  ".java", ".kt",  ".rb",   ".php", ".sh",     ".bash", ".zsh",  ".css",
    ".scss", ".html", ".svelte", ".vue", ".swift", ".c", ".cpp", ".h", ".hpp"};

namespace {

const regex::Regex& path_pattern() {
  static const regex::Regex pattern = [] {
    std::string alternation;
    for (const std::string& ext : _FILE_EXTENSIONS) {
      if (!alternation.empty()) alternation += '|';
      alternation += "\\" + ext;  // each extension is "." and letters
    }
    // The closing \b makes the order of extensions harmless: on "a.tsx" the branch ".ts" fails
    // because "x" follows, and the search goes on to ".tsx".
    return regex::Regex(R"((?:[\w./-]+/[\w./-]+|[\w.-]+)(?:)" + alternation + R"()\b)");
  }();
  return pattern;
}

}  // namespace

std::vector<std::string> extract_file_paths_from_plan(std::string_view content) {
  if (content.empty()) return {};
  std::string clean(content);
  // Has to run before the match, because the host and path of an address would fit the pattern
  // too.
  for (const char* url : {R"(https?://\S+)", R"(ftp://\S+)", R"(file://\S+)"})
    clean = regex::cached(url).replace_all(clean, "");
  std::set<std::string> candidates;
  for (const regex::Match& match : path_pattern().find_all(clean)) {
    std::string path = match.str();
    // Brings "./src/a.py" and "/src/a.py" to the same "src/a.py".
    path.erase(0, path.find_first_not_of("./"));
    if (path.empty() || path.find_first_of("/.") == std::string::npos) continue;
    candidates.insert(std::move(path));
  }
  return _deduplicate_paths(candidates);
}

// Going from longest to shortest means any path that could cover a candidate is already kept.
// "src/app/main.py" covers "main.py", but "src/domain.py" does not, as the suffix starts with "/".
std::vector<std::string> _deduplicate_paths(const std::set<std::string>& paths) {
  std::vector<std::string> longest_first(paths.begin(), paths.end());
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> kept;
  for (const std::string& candidate : longest_first) {
    const std::string suffix = "/" + candidate;
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& survivor) {
      return survivor == candidate ||
             (survivor.size() > suffix.size() && survivor.compare(survivor.size() - suffix.size(), suffix.size(), suffix) == 0);
    });
    if (!covered) kept.push_back(candidate);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace vorbix::services::monitor_data
