/*
 * Turns a caller's path into a checked absolute one, then either streams a range of lines out of
 * it or walks the directory below it against a glob. Both reads share read_range and differ in the
 * start line and the wording of the notice. A listing checks its pattern, splits it into parts and
 * hands them to a Lister, which gathers the hits in a set. Expected failures come back as
 * unsuccessful results, and callers must look at a target's refusal before using its paths.
 */
#include "vorbix/tools/file_tools.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "vorbix/platform/text.hpp"
#include "vorbix/platform/wildcard.hpp"
#include "vorbix/tools/executor.hpp"

namespace vorbix::tools::file_tools {

namespace stdfs = std::filesystem;
namespace wildcard = platform::wildcard;

// The containment check runs first, and its message loses the seven characters of "Error: ". An
// accepted relative path is joined to the canonical root, while an absolute one is taken as it is.
// weakly_canonical tolerates a missing tail, so a file that does not exist still resolves and
// callers test existence themselves.
Target resolve_in_repo(const std::string& path, const std::filesystem::path& repo_root) {
  Target t;
  if (auto refused = executor::_validate_path_in_repo(path, repo_root)) {
    t.refusal = refused->rfind("Error: ", 0) == 0 ? refused->substr(7) : *refused;
    return t;
  }
  std::error_code ec;
  t.root = stdfs::weakly_canonical(stdfs::absolute(repo_root), ec);
  const stdfs::path p(path);
  t.resolved = stdfs::weakly_canonical(p.is_absolute() ? p : t.root / p, ec);
  if (ec) t.refusal = "Invalid path '" + path + "': " + ec.message();
  return t;
}

std::vector<stdfs::directory_entry> sorted_entries(const stdfs::path& dir) {
  std::vector<stdfs::directory_entry> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != ".git") out.push_back(*it);
  // Directory iteration has no defined order, so sorting is what makes a walk that stops at the
  // entry limit repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

std::string relative_text(const stdfs::path& p, const stdfs::path& root) {
  const stdfs::path rel = p.lexically_relative(root);
  return rel.empty() ? p.generic_string() : rel.generic_string();
}

bool looks_binary(std::istream& in) {
  char head[8192];
  in.read(head, sizeof head);
  const std::streamsize n = in.gcount();
  // A file shorter than the buffer leaves the stream in a failed state, and seekg does nothing
  // until that is cleared.
  in.clear();
  in.seekg(0);
  return std::find(head, head + n, '\0') != head + n;
}

namespace {

ToolResult failure(std::string message) { return ToolResult{false, nullptr, std::move(message)}; }

class Lister {
 public:
  Lister(std::vector<std::u32string> parts, const stdfs::path& root, const PathFilter& admit)
      : parts_(std::move(parts)), root_(root), admit_(admit) {}

  // Matches the entries of dir against part i and passes the rest of the pattern down. i must be a
  // valid index, so the pattern needs at least one part.
  void walk(const stdfs::path& dir, std::size_t i) {
    if (full()) return;
    const bool last = i + 1 == parts_.size();
    if (parts_[i] == U"**") {
      if (last) return add_all_below(dir);
      walk(dir, i + 1);
      for (const auto& e : sorted_entries(dir))
        if (is_real_dir(e) && admitted(e)) walk(e.path(), i);
      return;
    }
    for (const auto& e : sorted_entries(dir)) {
      if (full()) return;
      if (!admitted(e)) continue;
      if (!wildcard::match_code_points(parts_[i], wildcard::comparable(e.path().filename().string()))) continue;
      if (last) {
        add(e);
      } else if (is_real_dir(e)) {
        walk(e.path(), i + 1);
      }
    }
  }

  std::vector<std::string> result() const {
    std::vector<std::string> out(found_.begin(), found_.end());
    if (truncated_) out.push_back("... (listing stopped at " + std::to_string(MAX_LIST_ENTRIES) + " entries)");
    return out;
  }

 private:
  // Links to directories do not count, which keeps the recursion from following a link cycle.
  static bool is_real_dir(const stdfs::directory_entry& e) {
    std::error_code ec;
    return !e.is_symlink(ec) && e.is_directory(ec);
  }

  bool admitted(const stdfs::directory_entry& e) const { return !admit_ || admit_(e.path()); }

  // Once set, the flag makes each level of the recursion return, and result() adds the notice as
  // an extra element after the entries.
  bool full() {
    if (found_.size() >= MAX_LIST_ENTRIES) truncated_ = true;
    return truncated_;
  }

  void add_all_below(const stdfs::path& dir) {
    for (const auto& e : sorted_entries(dir)) {
      if (full()) return;
      if (!admitted(e)) continue;
      add(e);
      if (is_real_dir(e)) add_all_below(e.path());
    }
  }

  // A symbolic link is listed only when it resolves inside the repository.
  void add(const stdfs::directory_entry& e) {
    if (executor::_validate_path_in_repo(e.path().string(), root_)) return;
    std::error_code ec;
    // This test follows links, so a link to a directory gets the slash although the walk does not
    // enter it.
    const bool dir = stdfs::is_directory(e.path(), ec);
    found_.insert(relative_text(e.path(), root_) + (dir ? "/" : ""));
  }

  std::vector<std::u32string> parts_;
  stdfs::path root_;
  const PathFilter& admit_;
  // With two separate "**" parts one entry can be reached by several routes; the set keeps it once
  // and puts the output in order.
  std::set<std::string> found_;
  bool truncated_ = false;
};

// Lines [start, start + count) of a text file, streamed; the notice says how
// a caller reaches the rest.
ToolResult read_range(const std::string& path, const stdfs::path& repo_root, long long start, long long count,
                      bool chunked) {
  if (start < 1) return failure("start_line must be at least 1");
  if (count < 1) return failure("max_lines must be at least 1");
  const Target t = resolve_in_repo(path, repo_root);
  if (!t.refusal.empty()) return failure(t.refusal);
  std::error_code ec;
  if (!stdfs::exists(t.resolved, ec)) return failure("File not found: " + path);
  if (!stdfs::is_regular_file(t.resolved, ec)) return failure("Not a file: " + path);
  std::ifstream in(t.resolved, std::ios::binary);
  if (!in) return failure("Cannot read file: " + path);
  if (looks_binary(in)) return failure("Binary file, not shown: " + path);

  std::streambuf* sb = in.rdbuf();
  std::string out;
  long long line_no = 1;
  bool at_line_start = true, more = false, cut = false;
  for (int c = sb->sbumpc(); c != std::char_traits<char>::eof(); c = sb->sbumpc()) {
    // Tested on a byte already read, so the notice appears only if something really follows the
    // range.
    if (line_no >= start + count) {
      more = true;
      break;
    }
    at_line_start = false;
    if (c == '\n') {
      // The line feed that ends the last requested line is left out: with start 1 and count 2,
      // "a\nb\nc" gives "a\nb".
      if (line_no >= start && line_no + 1 < start + count) out += '\n';
      ++line_no;
      at_line_start = true;
      continue;
    }
    if (line_no < start || c == '\r') continue;
    if (out.size() >= MAX_READ_BYTES) {
      cut = true;
      break;
    }
    out += static_cast<char>(c);
  }
  // After a final line feed line_no is already one ahead: "a\nb\n" ends with line_no 3 but has 2
  // lines, and an empty file has 0.
  const long long lines = at_line_start ? line_no - 1 : line_no;
  if (start > 1 && lines < start)
    return failure("start_line " + std::to_string(start) + " is past the end of " + path + " (" +
                   std::to_string(lines) + " lines)");
  out = platform::text::decode_lossy(out);
  if (cut) {
    out += "\n... (truncated at " + std::to_string(MAX_READ_BYTES) + " bytes)";
  } else if (more) {
    out += chunked ? "\n... (more lines follow; continue with start_line " + std::to_string(start + count) + ")"
                   : "\n... (truncated: showing the first " + std::to_string(count) + " lines)";
  }
  return ToolResult{true, out, std::nullopt};
}

}  // namespace

ToolResult read_file(const std::string& path, const std::filesystem::path& repo_root, long long max_lines) {
  return read_range(path, repo_root, 1, max_lines, false);
}

ToolResult read_file_chunked(const std::string& path, const std::filesystem::path& repo_root, long long start_line,
                             long long max_lines) {
  return read_range(path, repo_root, start_line, max_lines, true);
}

std::optional<std::string> validate_pattern(const std::string& pattern) {
  const std::string quoted = "Invalid pattern '" + pattern + "': ";
  if (pattern.empty()) return quoted + "a pattern may not be empty";
  if (pattern.find('\0') != std::string::npos) return quoted + "embedded null byte";
  if (pattern.front() == '/' || stdfs::path(pattern).is_absolute()) return quoted + "absolute patterns are not allowed";
  for (const std::string& part : platform::text::split(pattern, "/"))
    if (part == "..") return quoted + "'..' may not climb out of the directory";
  return std::nullopt;
}

ToolResult list_files(const std::string& path, const std::filesystem::path& repo_root, const std::string& pattern,
                      const PathFilter& admit) {
  if (auto refused = validate_pattern(pattern)) return failure(*refused);
  const Target t = resolve_in_repo(path, repo_root);
  if (!t.refusal.empty()) return failure(t.refusal);
  std::error_code ec;
  if (!stdfs::exists(t.resolved, ec)) return failure("Directory not found: " + path);
  if (!stdfs::is_directory(t.resolved, ec)) return failure("Not a directory: " + path);

  // Empty and "." parts change nothing; a run of "**" is one "**".
  std::vector<std::u32string> parts;
  for (const std::string& part : platform::text::split(pattern, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "**" && !parts.empty() && parts.back() == U"**") continue;
    parts.push_back(wildcard::comparable(part));
  }
  if (parts.empty()) return ToolResult{true, Json::array(), std::nullopt};
  // Matches are reported relative to the repository root, not to path, so the root goes along with
  // the start directory.
  Lister lister(std::move(parts), t.root, admit);
  lister.walk(t.resolved, 0);
  return ToolResult{true, lister.result(), std::nullopt};
}

}  // namespace vorbix::tools::file_tools
