#include "vorbix/bootstrap/tool_executor.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "vorbix/bootstrap/tree_generator.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/tools/executor.hpp"

namespace vorbix::bootstrap::tool_executor {

namespace stdfs = std::filesystem;

namespace {

const std::set<std::string>& served_tools() {
  static const std::set<std::string> names = {"read_file", "read_file_chunked", "list_files", "grep",
                                              "git_status", "git_log", "git_diff"};
  return names;
}

Json failure(const std::string& text) { return Json{{"success", false}, {"data", nullptr}, {"error", text}}; }

// The path of `p` below `root`, "/"-separated, or nullopt when it is not below.
std::optional<std::string> relative_below(const stdfs::path& p, const stdfs::path& root) {
  std::error_code ec;
  stdfs::path resolved = stdfs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  stdfs::path rel = resolved.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::string text = rel.generic_string();
  return text == "." ? std::string() : text;
}

}  // namespace

BootstrapToolExecutor::BootstrapToolExecutor(const stdfs::path& repo_root_path) {
  std::error_code ec;
  root_ = stdfs::weakly_canonical(stdfs::absolute(repo_root_path), ec);
  if (ec) root_ = stdfs::absolute(repo_root_path);
  ignore_spec_ = tree_generator::detail::_load_ignore_spec(root_);
}

bool BootstrapToolExecutor::hidden(const std::string& rel, bool is_dir) const {
  if (rel.empty()) return false;
  if (rel == ".vorbix/.platform" || rel.rfind(".vorbix/.platform/", 0) == 0) return true;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string name = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    for (const std::string& pattern : tree_generator::DEFAULT_IGNORE_PATTERNS)
      if (platform::regex::cached(pattern).search(name)) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return ignore_spec_ && ignore_spec_->ignores(rel, is_dir);
}

std::optional<std::string> BootstrapToolExecutor::refusal(const std::string& path) const {
  if (auto outside = tools::executor::_validate_path_in_repo(path, root_)) return outside->substr(7);
  stdfs::path p = stdfs::path(path).is_absolute() ? stdfs::path(path) : root_ / path;
  auto rel = relative_below(p, root_);
  if (!rel) return "Path outside repository: " + path;
  // The path as written and as resolved must both be visible.
  std::string written = (root_ / path).lexically_normal().lexically_relative(root_).generic_string();
  std::error_code ec;
  bool is_dir = stdfs::is_directory(p, ec);
  if (hidden(*rel, is_dir) || (written != "." && hidden(written, is_dir))) return "Path not available: " + path;
  return std::nullopt;
}

Json BootstrapToolExecutor::execute_tool(const std::string& tool_name, const Json& tool_args) const {
  try {
    if (!served_tools().count(tool_name)) return failure("Unknown tool: " + tool_name);
    if (!tool_args.is_object()) return failure("Arguments must be an object");
    for (const auto& [key, value] : tool_args.items()) {
      bool text_arg = key == "path" || key == "pattern" || key == "base" || key == "head";
      if (text_arg && !value.is_string()) return failure("Argument '" + key + "' must be text");
    }
    if (tool_args.contains("path")) {
      std::string path = tool_args.at("path").get<std::string>();
      if (auto refused = refusal(path)) return failure(*refused);
      if (tool_name == "read_file" || tool_name == "read_file_chunked") {
        struct stat st {};
        if (::stat((stdfs::path(path).is_absolute() ? stdfs::path(path) : root_ / path).c_str(), &st) == 0 &&
            !S_ISREG(st.st_mode))
          return failure("Not a regular file: " + path);
      }
    }
    tools::executor::ToolExecutor inner(root_);
    std::string text = inner.execute_legacy(tool_name, tool_args);
    if (text.rfind("Error: ", 0) == 0) return failure(text.substr(7));
    if (tool_name == "list_files" || tool_name == "grep") {
      // Listings and matches leave out what the tree hides.
      std::string kept;
      for (const std::string& line : platform::text::splitlines(text)) {
        std::string rel = tool_name == "grep" ? line.substr(0, line.find(':')) : line;
        bool is_dir = !rel.empty() && rel.back() == '/';
        if (is_dir) rel.pop_back();
        if (!rel.empty() && line.find(' ') != 0 && hidden(rel, is_dir)) continue;
        if (!kept.empty()) kept += '\n';
        kept += line;
      }
      text = kept;
    }
    return Json{{"success", true}, {"data", text}, {"error", nullptr}};
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace vorbix::bootstrap::tool_executor
