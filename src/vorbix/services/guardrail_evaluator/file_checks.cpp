// The checks that look at the working tree: required paths, sibling files,
// file length and files a change must bring along.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/guardrail_evaluator.hpp"

namespace vorbix::services::guardrail_evaluator {

namespace stdfs = std::filesystem;
namespace text = platform::text;

namespace {

constexpr std::size_t _MAX_NAMED = 5;

// The error_code form makes a path that cannot be looked up count as missing instead of throwing.
// Links are followed, so a dangling one is missing too. An empty `relative` asks for the root
// itself.
bool exists_under(const stdfs::path& root, const std::string& relative) {
  std::error_code ec;
  return stdfs::exists(relative.empty() ? root : root / relative, ec);
}

// A group "a|b" is found when one alternative (blanks stripped) exists.
bool group_found(const stdfs::path& root, const std::string& group) {
  for (const std::string& alternative : text::split(group, "|"))
    if (exists_under(root, text::strip(alternative))) return true;
  return false;
}

// Keeps a failure message short: of eight files the first five are named, in the order they were
// found.
std::vector<std::string> first_named(const std::vector<std::string>& items) {
  return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), _MAX_NAMED))};
}

// The final component split as the stem and the extension from its last dot;
// leading dots belong to the stem.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  // "a.test.ts" gives "a.test" and ".ts". For ".env" the last dot (0) lies before the first other
  // character (1), so the whole name is the stem and the extension is empty.
  const std::size_t lead = name.find_first_not_of('.');
  const std::size_t dot = name.rfind('.');
  if (lead == std::string::npos || dot == std::string::npos || dot < lead) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string final_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lines of a regular file, each ended by LF, CR LF or a lone CR, a last line
// without one counted too; nullopt when it is no regular file (links, FIFOs
// and devices included), cannot be read or is not UTF-8.
std::optional<std::size_t> count_lines(const stdfs::path& file) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO without a writer from
  // blocking it. The type is then tested on the open descriptor, so the file tested is the file
  // read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t lines = 0;
  bool open_line = false;
  // Lives outside the read loop, as `open_line` and `pending` do: a CR that ends one chunk and the
  // LF that starts the next are still one line end.
  bool after_cr = false;
  std::string pending;  // an incomplete UTF-8 sequence at a chunk's end
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    std::string chunk = pending + std::string(buffer, static_cast<std::size_t>(n));
    std::size_t cut = chunk.size();
    // Steps back over at most three continuation bytes to the last lead byte and holds the
    // sequence over if it is incomplete. A chunk ending in E2 82 finds E2 at back = 2 with need =
    // 3, so both bytes move to `pending`. Without this, a character split between two reads would
    // fail the UTF-8 test.
    for (std::size_t back = 1; back <= 3 && back <= chunk.size(); ++back) {
      const unsigned char c = chunk[chunk.size() - back];
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back) cut = chunk.size() - back;
      break;
    }
    pending = chunk.substr(cut);
    chunk.resize(cut);
    if (!text::is_valid_utf8(chunk)) {
      ::close(fd);
      return std::nullopt;
    }
    for (char c : chunk) {
      if (c == '\n') {
        // The CR before this LF has already counted the line.
        if (!after_cr) ++lines;
        open_line = false;
        after_cr = false;
      } else if (c == '\r') {
        ++lines;
        open_line = false;
        after_cr = true;
      } else {
        open_line = true;
        after_cr = false;
      }
    }
  }
  ::close(fd);
  // Bytes still held at the end of the file are a cut-off character, so the file is not UTF-8.
  if (!pending.empty()) return std::nullopt;
  // "a\n" has one line, "a\nb" has two and an empty file has none.
  return lines + (open_line ? 1 : 0);
}

}  // namespace

namespace detail {

// Stops at the first group without a match, so the message names one group even when several are
// missing.
Json _check_paths_must_exist(const Json& config, const stdfs::path& codebase_path) {
  for (const std::string& group : text_list(config, "paths"))
    if (!group_found(codebase_path, group)) return outcome(false, "Required path not found: " + group);
  return outcome(true, "All required paths exist");
}

// For each changed file that fits source_pattern, the sibling's name is built from sibling_pattern
// and looked for in the same directory. With "{name}.test.{ext}", "src/foo.ts" asks for
// "src/foo.test.ts". The message names the source files, not the siblings they lack.
Json _check_sibling_file_required(const Json& config, const std::vector<std::string>& changed_files,
                                  const stdfs::path& codebase_path) {
  const std::string source_pattern = text_value(config, "source_pattern");
  const std::string sibling_pattern = text_value(config, "sibling_pattern");
  if (source_pattern.empty() || sibling_pattern.empty()) return outcome(true, "No patterns configured");
  std::vector<std::string> missing;
  for (const std::string& file : changed_files) {
    if (!_file_matches_patterns(file, {source_pattern})) continue;
    const auto [stem, ext] = split_extension(final_component(file));
    // The extension goes in without its dot. For an empty extension or a bare "." the search
    // returns npos, and std::min turns that into the length, since substr throws on a start past
    // the end.
    const std::string expected = text::replace_all(text::replace_all(sibling_pattern, "{name}", stem), "{ext}",
                                                   ext.substr(std::min(ext.find_first_not_of('.'), ext.size())));
    const std::size_t slash = file.rfind('/');
    const std::string sibling = (slash == std::string::npos ? stdfs::path(expected)
                                                            : stdfs::path(file.substr(0, slash)) / expected)
                                    .generic_string();
    // The sibling also counts when the change lists it, even if it is not in the working tree. The
    // comparison is by exact text, hence the generic form with forward slashes above.
    const bool listed = std::find(changed_files.begin(), changed_files.end(), sibling) != changed_files.end();
    if (!exists_under(codebase_path, sibling) && !listed) missing.push_back(file);
  }
  if (!missing.empty()) return outcome(false, "Missing sibling files for: " + text::join(first_named(missing), ", "));
  return outcome(true, "All source files have siblings");
}

Json _check_max_file_lines(const Json& config, const std::vector<std::string>& changed_files,
                           const stdfs::path& codebase_path) {
  const Json& limit = platform::json::member(config, "max_lines");
  if (!limit.is_null() && (!limit.is_number() || limit.is_boolean())) throw BadConfig{"max_lines", "a number"};
  // Compared as a double, so a fractional limit works too; `shown` keeps the limit as the
  // configuration wrote it for the messages.
  const double max_lines = limit.is_null() ? 500.0 : limit.get<double>();
  const std::string shown = limit.is_null() ? "500" : platform::value_text::str(limit);
  const std::vector<std::string> file_patterns = text_list(config, "file_patterns");
  std::vector<std::string> violations;
  for (const std::string& file : changed_files) {
    if (!file_patterns.empty() && !_file_matches_patterns(file, file_patterns)) continue;
    const std::optional<std::size_t> lines = count_lines(file.empty() ? codebase_path : codebase_path / file);
    // A file of exactly max_lines passes. One that count_lines cannot count, such as a deleted or
    // binary file, is passed over and is no violation.
    if (lines && static_cast<double>(*lines) > max_lines)
      violations.push_back(file + " (" + std::to_string(*lines) + " lines)");
  }
  if (!violations.empty())
    return outcome(false, "Files exceed " + shown + " lines: " + text::join(first_named(violations), ", "));
  return outcome(true, "All files under " + shown + " lines");
}

// The two lists pair up by index: trigger i asks for required[i], which may be a group "a|b". The
// first pair that fails ends the check.
Json _check_file_must_exist_when(const Json& config, const std::vector<std::string>& changed_files,
                                 const stdfs::path& codebase_path) {
  const std::vector<std::string> triggers = text_list(config, "trigger");
  const std::vector<std::string> required = text_list(config, "required");
  if (triggers.empty() || required.empty()) return outcome(true, "No trigger/required configured");
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    const std::string& trigger = triggers[i];
    const bool fired = std::any_of(changed_files.begin(), changed_files.end(), [&](const std::string& file) {
      // The second test lets a bare name fire in any directory: "package.json" fires for
      // "web/package.json".
      return _file_matches_patterns(file, {trigger}) || final_component(file) == trigger;
    });
    if (!fired) continue;
    // Tested after `fired`, so a trigger without a partner fails the rule only once a changed file
    // fires it. Surplus required entries are not looked at.
    if (i >= required.size())
      return outcome(false, "Constraint misconfigured: trigger '" + trigger + "' (index " + std::to_string(i) +
                                ") has no corresponding required entry");
    if (!group_found(codebase_path, required[i]))
      return outcome(false, "Changed " + trigger + " but missing required: " + required[i]);
  }
  return outcome(true, "All trigger conditions met");
}

}  // namespace detail

}  // namespace vorbix::services::guardrail_evaluator
