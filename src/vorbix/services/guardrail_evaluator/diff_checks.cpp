// What a change adds: the added lines of a diff, whole or for some files, and
// the two checks that look for forbidden or required patterns in them.
#include <optional>
#include <unordered_set>

#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/guardrail_evaluator.hpp"

namespace vorbix::services::guardrail_evaluator {

namespace regex = platform::regex;
namespace text = platform::text;

namespace {

// Python's str.splitlines() as views, without a string per line: \n, \r,
// \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028 and U+2029 end a line. Text that is
// not well-formed UTF-8 goes through the decoding splitlines.
template <class Fn>
void for_each_line(std::string_view s, Fn&& fn) {
  if (!text::is_valid_utf8(s)) {
    for (const std::string& line : text::splitlines(s)) fn(std::string_view(line));
    return;
  }
  const auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned c = byte(i);
    std::size_t length = 0;  // of the line break at i
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      length = 1;
    } else if (c == '\r') {
      length = byte(i + 1) == '\n' ? 2 : 1;
    } else if (c == 0xC2 && byte(i + 1) == 0x85) {
      length = 2;
    } else if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      length = 3;
    }
    if (length == 0) {
      ++i;
      continue;
    }
    fn(s.substr(start, i - start));
    i += length;
    start = i;
  }
  if (start < s.size()) fn(s.substr(start));
}

bool is_added(std::string_view line) { return !line.empty() && line[0] == '+' && !line.starts_with("+++"); }

void append_line(std::string& out, std::string_view line, bool& first) {
  if (!first) out += '\n';
  out.append(line.data() + 1, line.size() - 1);
  first = false;
}

// Git's C-style quoting of a name ("b/caf\303\251.ts"), undone.
std::string unquote(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c != '\\' || i + 2 >= quoted.size()) {
      out += c;
      continue;
    }
    c = quoted[++i];
    if (c >= '0' && c <= '7' && i + 2 < quoted.size()) {
      out += static_cast<char>(((c - '0') << 6) | ((quoted[i + 1] - '0') << 3) | (quoted[i + 2] - '0'));
      i += 2;
      continue;
    }
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      default: out += c;
    }
  }
  return out;
}

// The file a new-file header names: "+++ b/<path>" or git's quoted
// "+++ \"b/...\""; nullopt for any other form (/dev/null).
std::optional<std::string> header_file(std::string_view line) {
  std::string_view name = line.substr(4);
  // Git ends the header with a tab when the name holds a blank.
  if (!name.empty() && name.back() == '\t' && name.find(' ') != std::string_view::npos) name.remove_suffix(1);
  if (name.rfind("b/", 0) == 0) return std::string(name.substr(2));
  if (name.size() >= 4 && name.front() == '"' && name.back() == '"' && name.substr(1, 2) == "b/")
    return unquote(name).substr(2);
  return std::nullopt;
}

enum class Found { no, yes, limit };

// Multi-line search, or a literal substring test when the pattern does not
// compile; `limit` when the engine gave up on it.
Found search(const std::string& pattern, const std::string& haystack) {
  std::optional<regex::Regex> compiled;
  try {
    compiled.emplace(pattern, regex::Flags{.multiline = true});
  } catch (const std::exception&) {
    return haystack.find(pattern) != std::string::npos ? Found::yes : Found::no;
  }
  const bool hit = compiled->search(haystack).has_value();
  if (!hit && regex::Regex::last_hit_limit()) return Found::limit;
  return hit ? Found::yes : Found::no;
}

// The added text the rule searches, from `memo` when another rule of the
// same evaluation already cut it.
const std::string& searched_text(const Json& config, std::string_view diff_text,
                                 const std::vector<std::string>& changed_files, detail::AddedLinesMemo* memo,
                                 detail::AddedLinesMemo& own) {
  std::vector<std::string> file_patterns = detail::text_list(config, "file_patterns");
  detail::AddedLinesMemo& cuts = memo ? *memo : own;
  if (auto it = cuts.find(file_patterns); it != cuts.end()) return it->second;
  std::string added =
      file_patterns.empty() ? _added_lines(diff_text) : _added_lines_for_files(diff_text, changed_files, file_patterns);
  return cuts.emplace(std::move(file_patterns), std::move(added)).first->second;
}

Json limit_outcome(const std::string& pattern) {
  return detail::unevaluated("pattern '" + pattern + "' hit the regex match limit — this constraint is not checked");
}

}  // namespace

std::string _added_lines(std::string_view diff_text) {
  std::string out;
  out.reserve(diff_text.size());  // one allocation: most of a large diff is added lines
  bool first = true;
  for_each_line(diff_text, [&](std::string_view line) {
    if (is_added(line)) append_line(out, line, first);
  });
  return out;
}

std::string _added_lines_for_files(std::string_view diff_text, const std::vector<std::string>& changed_files,
                                   const std::vector<std::string>& file_patterns, bool windows) {
  std::unordered_set<std::string> matching;
  for (const std::string& file : changed_files)
    if (_file_matches_patterns(file, file_patterns, windows)) matching.insert(file);
  if (matching.empty()) return "";
  std::string out;
  bool first = true;
  std::optional<std::string> current;
  bool after_old_header = false;
  for_each_line(diff_text, [&](std::string_view line) {
    // A new-file header is the "+++ " line right after a "--- " line; any
    // other form leaves no current file, so no added line is credited to
    // the file before it.
    if (after_old_header && line.starts_with("+++ ")) {
      current = header_file(line);
      after_old_header = false;
      return;
    }
    after_old_header = line.starts_with("--- ");
    if (is_added(line) && current && !current->empty() && matching.count(*current)) append_line(out, line, first);
  });
  return out;
}

bool _file_matches_patterns(std::string_view filepath, const std::vector<std::string>& patterns, bool windows) {
  if (patterns.empty()) return false;
  const std::u32string path = platform::wildcard::comparable(filepath, windows);
  for (const std::string& pattern : patterns)
    if (platform::wildcard::match_code_points(platform::wildcard::comparable(pattern, windows), path)) return true;
  return false;
}

namespace detail {

Json _check_diff_must_not_contain(const Json& config, std::string_view diff_text,
                                  const std::vector<std::string>& changed_files, AddedLinesMemo* memo) {
  const std::vector<std::string> patterns = text_list(config, "patterns");
  AddedLinesMemo own;
  const std::string& added = searched_text(config, diff_text, changed_files, memo, own);
  if (added.empty() || text::isspace(added)) return outcome(true, "No added lines");
  std::vector<std::string> violations;
  for (const std::string& pattern : patterns) {
    if (text::length(pattern) > _MAX_PATTERN_LEN) continue;
    const Found found = search(pattern, added);
    if (found == Found::limit) return limit_outcome(pattern);
    if (found == Found::yes) violations.push_back(pattern);
  }
  if (!violations.empty()) return outcome(false, "Found forbidden patterns: " + text::join(violations, ", "));
  return outcome(true, "No forbidden patterns found");
}

Json _check_diff_must_contain(const Json& config, std::string_view diff_text,
                              const std::vector<std::string>& changed_files, AddedLinesMemo* memo) {
  const std::vector<std::string> patterns = text_list(config, "patterns");
  AddedLinesMemo own;
  const std::string& added = searched_text(config, diff_text, changed_files, memo, own);
  std::vector<std::string> missing;
  for (const std::string& pattern : patterns) {
    const Found found = search(pattern, added);
    if (found == Found::limit) return limit_outcome(pattern);
    if (found == Found::no) missing.push_back(pattern);
  }
  if (!missing.empty()) return outcome(false, "Missing required patterns: " + text::join(missing, ", "));
  return outcome(true, "All required patterns found");
}

}  // namespace detail

}  // namespace vorbix::services::guardrail_evaluator
