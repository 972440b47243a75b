/*
 * Compiles the pattern, resolves the starting path and lets one Search object visit it depth
 * first, line by line, collecting formatted matches. A false return from visit, search_file or
 * search_line travels up and ends the whole walk; it stands for enough matches, lack of time or an
 * error alike, so grep ignores it and looks at the error field. The match list, line counter and
 * deadline are shared by all files of one search.
 */
#include "vorbix/tools/search_tools.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/tools/executor.hpp"
#include "vorbix/tools/file_tools.hpp"

namespace vorbix::tools::search_tools {

namespace {

namespace stdfs = std::filesystem;
namespace regex = platform::regex;
namespace text = platform::text;
using Clock = std::chrono::steady_clock;

// Bytes of one line that are searched; the rest of a longer line is skipped.
constexpr std::size_t MAX_SCAN_LINE = 1u << 20;

ToolResult failure(std::string message) { return ToolResult{false, nullptr, std::move(message)}; }

class Search {
 public:
  // The time budget starts here, so a Search is built right before its walk. The pattern and
  // filter are held by reference and must outlive it.
  Search(const regex::Regex& re, const stdfs::path& root, std::size_t limit, const file_tools::PathFilter& admit)
      : re_(re), root_(root), limit_(limit), admit_(admit), deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(GREP_TIME_BUDGET))) {}

  // False when the search must stop (enough matches, out of time, or failed).
  bool visit(const stdfs::path& p) {
    if (admit_ && !admit_(p)) return true;
    std::error_code ec;
    // A link out of the repository is skipped; a link to a file inside it is searched under the
    // link's own path.
    if (stdfs::is_symlink(p, ec) && executor::_validate_path_in_repo(p.string(), root_)) return true;
    if (stdfs::is_directory(p, ec)) {
      if (stdfs::is_symlink(p, ec)) return true;  // followed links could loop
      for (const auto& e : file_tools::sorted_entries(p))
        if (!visit(e.path())) return false;
      return true;
    }
    return !stdfs::is_regular_file(p, ec) || search_file(p);
  }

  std::optional<std::string> error;
  std::vector<std::string> matches;

 private:
  bool search_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in || file_tools::looks_binary(in)) return true;
    const std::string rel = file_tools::relative_text(p, root_);
    std::streambuf* sb = in.rdbuf();
    std::string line;
    std::size_t line_no = 0;
    bool eof = false;
    while (!eof) {
      line.clear();
      int c;
      // An overlong line is still read to its end, which keeps the line numbers right.
      while ((c = sb->sbumpc()) != std::char_traits<char>::eof() && c != '\n')
        if (line.size() < MAX_SCAN_LINE) line += static_cast<char>(c);
      eof = c == std::char_traits<char>::eof();
      // A line feed at the end of the file starts no further line: "a\nb\n" has two.
      if (eof && line.empty()) break;
      ++line_no;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!search_line(rel, line_no, text::decode_lossy(line))) return false;
    }
    return true;
  }

  bool search_line(const std::string& rel, std::size_t line_no, const std::string& line) {
    const bool hit = re_.search(line).has_value();
    // Asked before hit is used, since a match given up at the limit is no real answer; grep then
    // drops the matches found so far.
    if (regex::Regex::last_hit_limit()) {
      error = "Search pattern is too complex: the match limit was reached in " + rel + ":" + std::to_string(line_no);
      return false;
    }
    if (hit) {
      matches.push_back(rel + ":" + std::to_string(line_no) + ":" + text::prefix(line, MAX_MATCH_LINE));
      if (matches.size() >= limit_) return false;
    }
    // The clock is read once per 256 lines, counted across files. The list is still below limit_
    // here, so the notice cannot push it past that.
    if ((++lines_seen_ & 0xff) == 0 && Clock::now() > deadline_) {
      matches.push_back("... (search stopped after " + std::to_string(int(GREP_TIME_BUDGET)) + " s)");
      return false;
    }
    return true;
  }

  const regex::Regex& re_;
  stdfs::path root_;
  std::size_t limit_;
  const file_tools::PathFilter& admit_;
  Clock::time_point deadline_;
  std::size_t lines_seen_ = 0;
};

}  // namespace

ToolResult grep(const std::string& pattern, const std::filesystem::path& repo_root, const std::string& path,
                long long max_results, const file_tools::PathFilter& admit) {
  if (max_results < 1) return failure("max_results must be at least 1");
  std::optional<regex::Regex> re;
  try {
    re.emplace(pattern);
  } catch (const std::exception& e) {
    return failure(std::string("Invalid pattern: ") + e.what());
  }
  const file_tools::Target t = file_tools::resolve_in_repo(path, repo_root);
  if (!t.refusal.empty()) return failure(t.refusal);
  std::error_code ec;
  if (!stdfs::exists(t.resolved, ec)) return failure("Path not found: " + path);

  // The test for values below 1 has to come before this cast, which would turn a negative into a
  // huge limit; 5000 is cut to 1000.
  Search search(*re, t.root, static_cast<std::size_t>(std::min(max_results, MAX_GREP_RESULTS)), admit);
  search.visit(t.resolved);
  if (search.error) return failure(*search.error);
  return ToolResult{true, search.matches, std::nullopt};
}

}  // namespace vorbix::tools::search_tools
