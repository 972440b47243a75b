/*
 * Runs named tools against one repository root, which the constructor resolves once and both
 * routes share. The first route, execute, calls functions added through register_tool and knows no
 * others. The second, execute_legacy, takes its names, required arguments and defaults from a
 * fixed table, checks them, calls the file, search or git function and renders the result as one
 * text. The path filter reaches only the listing and search calls of that second route.
 */
#include "vorbix/tools/executor.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/tools/file_tools.hpp"
#include "vorbix/tools/git_tools.hpp"
#include "vorbix/tools/search_tools.hpp"

namespace vorbix::tools::executor {

namespace {

namespace stdfs = std::filesystem;
namespace text = platform::text;

// Component-wise: "/repo-old" does not lie beneath "/repo".
bool lies_within(const stdfs::path& p, const stdfs::path& root) {
  // Stops at one character so that "/" itself survives trimming.
  auto trimmed = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  const std::string r = trimmed(root.string());
  const std::string s = trimmed(p.string());
  // The general test below would look for a second slash right after the root, which "/repo" does
  // not have.
  if (r == "/") return !s.empty() && s.front() == '/';
  // With root "/repo" the character at index 5 decides: "/repo/a" has a slash there, "/repo-old" a
  // dash.
  return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/');
}

// A value as the caller would read it in a message.
std::string as_text(const Json& v) {
  // Returned bare, since dumps would put quotes around it.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return platform::json::dumps(v);
}

// Accepts a JSON integer or a text of decimal digits, so 5 and "5" agree. The text "-5", the
// number 1.5 and a boolean all end in the TypeError. The digit test comes before stoll, which by
// itself would read "12abc" as 12.
long long as_int(const Json& v, const std::string& name) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string() && text::isdigit_ascii(v.get<std::string>())) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::out_of_range&) {
      throw ValueError(name + " is too large: " + v.get<std::string>());
    }
  }
  throw TypeError(name + " must be an integer, not " + as_text(v));
}

enum class Shape { text, files, matches };

std::string render(const ToolResult& r, Shape shape) {
  if (!r.success) return "Error: " + r.error.value_or("");
  if (shape == Shape::text) return r.data.is_null() ? std::string() : as_text(r.data);
  // An empty list gets a sentence of its own, so the caller can tell "nothing found" from an empty
  // text.
  if (!r.data.is_array() || r.data.empty()) return shape == Shape::files ? "(no files found)" : "No matches found";
  std::vector<std::string> lines;
  for (const Json& item : r.data) lines.push_back(as_text(item));
  return text::join(lines, "\n");
}

// The pointer refers into the static table and stays valid for the life of the process.
const ToolSpec* find_spec(const std::string& tool) {
  for (const auto& [name, spec] : TOOL_SPECS())
    if (name == tool) return &spec;
  return nullptr;
}

// A revision that begins with "-" would reach git as an option.
std::optional<std::string> check_git_args(const std::string& tool, const Json& args) {
  if (tool == "git_diff") {
    // Reading with at() relies on the caller having checked the required arguments first. The
    // value is tested as text, so a number such as -1 is refused as well.
    for (const char* name : {"base", "head"}) {
      const std::string value = as_text(args.at(name));
      if (!value.empty() && value.front() == '-')
        return "Error: Invalid " + std::string(name) + " '" + value + "': a revision may not begin with '-'";
    }
  }
  // Stricter than as_int, which would let the JSON number -5 through: here it becomes "-5" and
  // fails the digit test. An absent n is left to the table's default.
  if (tool == "git_log" && args.contains("n")) {
    const std::string value = as_text(args.at("n"));
    if (!text::isdigit_ascii(value)) return "Error: Invalid n '" + value + "': expected decimal digits only";
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::pair<std::string, ToolSpec>>& TOOL_SPECS() {
  // The key is the name callers use, while the function name beside it is not used for dispatch:
  // execute_legacy compares the key. A new row therefore also needs a branch there, or its calls
  // end in "Tool dispatch not implemented".
  static const std::vector<std::pair<std::string, ToolSpec>> specs{
      {"read_file", {"read_file", {"path"}, Json{{"max_lines", 500}}, {"path"}}},
      {"read_file_chunked", {"read_file_chunked", {"path"}, Json{{"start_line", 1}, {"max_lines", 100}}, {"path"}}},
      {"list_files", {"list_files", {"path"}, Json{{"pattern", "*"}}, {"path"}}},
      {"grep", {"grep", {"pattern"}, Json{{"path", "."}, {"max_results", 100}}, {"path"}}},
      {"git_status", {"git_status", {}, Json::object(), {}}},
      {"git_log", {"git_log", {}, Json{{"n", 5}}, {}}},
      {"git_diff", {"get_diff", {"base", "head"}, Json::object(), {}}},
  };
  return specs;
}

std::optional<std::string> _validate_path_in_repo(const std::string& path, const std::filesystem::path& repo_root) {
  // The OS would read the text only up to the NUL: a different path than the one judged.
  if (path.find('\0') != std::string::npos) return "Error: Invalid path '" + path + "': embedded null byte";
  try {
    const stdfs::path p(path);
    const stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(repo_root));
    // Links are followed before the comparison, so a link inside the repository that points
    // elsewhere is judged by its target. Components that do not exist yet are kept, which lets a
    // path to a missing file pass.
    const stdfs::path resolved = stdfs::weakly_canonical(p.is_absolute() ? p : root / p);
    if (lies_within(resolved, root)) return std::nullopt;
    return "Error: Path outside repository: " + path;
  } catch (const stdfs::filesystem_error& e) {
    return "Error: Invalid path '" + path + "': " + e.code().message();
  } catch (const std::exception& e) {
    return "Error: Invalid path '" + path + "': " + e.what();
  }
}

ToolExecutor::ToolExecutor(const std::filesystem::path& repo_root) {
  std::error_code ec;
  const stdfs::path absolute = stdfs::absolute(repo_root, ec);
  // Failures reported through the error code do not stop construction: the root falls back first
  // to the path as given, then to a purely lexical clean-up that follows no links.
  const stdfs::path base = ec ? repo_root : absolute;
  repo_root_ = stdfs::weakly_canonical(base, ec);
  if (ec) repo_root_ = base.lexically_normal();
}

// An empty function is stored like any other; calling it throws, and execute returns that as a
// failed result.
void ToolExecutor::register_tool(const std::string& name, ToolFunction func) { tools_[name] = std::move(func); }

ToolResult ToolExecutor::execute(const std::string& name, const Json& args) const {
  const auto it = tools_.find(name);
  if (it == tools_.end()) return ToolResult{false, nullptr, "Unknown tool: " + name};
  // The root is already passed as the function's own first parameter, so an argument of that name
  // would be a second, possibly different root.
  if (args.is_object() && args.contains("repo_root"))
    return ToolResult{false, nullptr, "got multiple values for argument 'repo_root'"};
  try {
    return it->second(repo_root_, args.is_null() ? Json::object() : args);
  } catch (const std::exception& e) {
    return ToolResult{false, nullptr, e.what()};
  }
}

// The checks run from the table lookup through required names and paths to git arguments, and the
// first refusal is returned before any tool runs. They stand outside the try below, so each must
// rule out what would make the next one throw.
std::string ToolExecutor::execute_legacy(const std::string& tool, const Json& given) const {
  const ToolSpec* spec = find_spec(tool);
  if (!spec) return "Error: Unknown tool: " + tool;
  // Anything but an object counts as no arguments: git_status still runs, while read_file reports
  // its missing path.
  const Json args = given.is_object() ? given : Json::object();
  for (const std::string& name : spec->required)
    if (!args.contains(name)) return "Error: Missing required argument: " + name;
  for (const std::string& name : spec->path_args) {
    // A path argument may be optional, as for grep, whose default "." is the root itself and needs
    // no check.
    if (!args.contains(name)) continue;
    const Json& value = args.at(name);
    // Tested here because get<std::string>() would throw on another type.
    if (!value.is_string()) return "Error: Invalid path '" + as_text(value) + "': expected a text path";
    if (auto refused = _validate_path_in_repo(value.get<std::string>(), repo_root_)) return *refused;
  }
  if (auto refused = check_git_args(tool, args)) return *refused;

  Json final_args = spec->optional;
  // Given values replace defaults: a read_file call with only a path keeps max_lines at 500. An
  // explicit null also replaces its default, so a null max_lines fails later as "max_lines must be
  // an integer, not None".
  for (const auto& [key, value] : args.items()) final_args[key] = value;

  try {
    // These helpers throw on a value they cannot convert, so they are called inside the try, where
    // the failure becomes an "Error: " text.
    const auto text_of = [&](const char* name) { return as_text(final_args.at(name)); };
    const auto int_of = [&](const char* name) { return as_int(final_args.at(name), name); };
    ToolResult r;
    Shape shape = Shape::text;
    if (tool == "read_file") {
      r = file_tools::read_file(text_of("path"), repo_root_, int_of("max_lines"));
    } else if (tool == "read_file_chunked") {
      r = file_tools::read_file_chunked(text_of("path"), repo_root_, int_of("start_line"), int_of("max_lines"));
    } else if (tool == "list_files") {
      r = file_tools::list_files(text_of("path"), repo_root_, text_of("pattern"), admit_);
      shape = Shape::files;
    } else if (tool == "grep") {
      r = search_tools::grep(text_of("pattern"), repo_root_, text_of("path"), int_of("max_results"), admit_);
      shape = Shape::matches;
    } else if (tool == "git_status") {
      r = git_tools::git_status(repo_root_);
    } else if (tool == "git_log") {
      r = git_tools::git_log(repo_root_, int_of("n"));
    } else if (tool == "git_diff") {
      r = git_tools::get_diff(repo_root_, text_of("base"), text_of("head"));
    } else {
      return "Error: Tool dispatch not implemented: " + tool;
    }
    return render(r, shape);
  } catch (const std::exception& e) {
    return std::string("Error: ") + e.what();
  }
}

std::vector<std::string> ToolExecutor::list_tools() const {
  // The set both sorts and merges, so a built-in name that is also registered appears once.
  std::set<std::string> names;
  for (const auto& [name, func] : tools_) names.insert(name);
  for (const auto& [name, spec] : TOOL_SPECS()) names.insert(name);
  return {names.begin(), names.end()};
}

}  // namespace vorbix::tools::executor
