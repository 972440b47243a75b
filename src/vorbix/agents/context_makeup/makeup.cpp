// The rows of the makeup: each is measured from what is on disk or from the
// product's own tool list, and whatever cannot be measured stays in "base".
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "vorbix/agents/context_makeup.hpp"
#include "vorbix/agents/context_makeup/internal.hpp"
#include "vorbix/agents/catalogue.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/mcp_server/server.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/version.hpp"

namespace vorbix::agents::context_makeup {

std::optional<std::string> internal::read_text(const Path& path) {
  std::error_code ec;
  // The error_code form reports a missing or unreachable path as false instead of throwing, so
  // such a path ends here and the catch below is left to failures of the read itself.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string bytes;
  try {
    bytes = platform::fs::read_bytes(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Newlines are folded after decoding, and frontmatter_chars relies on it: a SKILL.md that opens
  // with "---" and CR LF still matches "---\n".
  return platform::text::universal_newlines(platform::text::decode_lossy(bytes));
}

namespace {

namespace fs = platform::fs;
namespace text = platform::text;
namespace stdfs = std::filesystem;
using internal::Path;
using internal::read_text;

const auto& logger() { return platform::log::get("vorbix_divedovor.agents.context_makeup"); }

// The one slot that set_tool_lister_for_tests writes and measure_tool_schemas reads. It is
// returned by reference so both reach the same object, and no lock guards it, so it must be set
// before makeups run on other threads.
std::optional<detail::ToolLister>& lister_for_tests() {
  static std::optional<detail::ToolLister> lister;
  return lister;
}

bool regular_file(const Path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// Falls back to resolving the path as given when it cannot be made absolute. The walk for
// CLAUDE.md files and the key into the projects of ~/.claude.json both start from this result.
Path absolute_resolved(const Path& cwd) {
  std::error_code ec;
  Path absolute = stdfs::absolute(cwd, ec);
  return fs::resolve(ec ? cwd : absolute);
}

// With no count the key is left out altogether rather than written as null.
Json row(const char* label, const char* kind, std::int64_t tokens, std::optional<std::int64_t> count,
         const char* confidence) {
  Json out{{"label", label}, {"kind", kind}, {"tokens", tokens}};
  if (count) out["count"] = *count;
  out["confidence"] = confidence;
  return out;
}

// ---- instructions

// Claude Code's configuration directory and user file for the session:
// those the caller names, else ~/.claude and ~/.claude.json.
Path config_dir_of(const MakeupArgs& args) { return args.config_dir ? *args.config_dir : fs::home_dir() / ".claude"; }
Path user_file_of(const MakeupArgs& args) {
  return args.user_config_file ? *args.user_config_file : fs::home_dir() / ".claude.json";
}

// Goes from the working directory up to the root and then to the configuration directory. For
// /home/u/p it tries CLAUDE.md in /home/u/p, /home/u, /home and /, then in config_dir.
std::vector<Path> claude_instruction_files(const Path& cwd, const Path& config_dir) {
  std::vector<Path> files;
  std::set<Path> seen;
  auto consider = [&](const Path& candidate) {
    // A configuration directory that lies on the way up is reached twice; the set lets its file
    // count once. Paths are compared as written, not by the file they lead to.
    if (!seen.insert(candidate).second) return;
    if (regular_file(candidate)) files.push_back(candidate);
  };
  for (Path dir = absolute_resolved(cwd);; dir = dir.parent_path()) {
    consider(dir / "CLAUDE.md");
    // The root is its own parent, which ends the walk. The test stands after consider so that a
    // CLAUDE.md in the root itself is still taken.
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  consider(config_dir / "CLAUDE.md");
  return files;
}

std::optional<Json> instructions_row(const Path& cwd, const Path& config_dir) {
  std::int64_t chars = 0;
  for (const Path& file : claude_instruction_files(cwd, config_dir)) {
    // A file that vanished or cannot be read adds nothing, and the others still count. Characters
    // are summed over all files before the division, so rounding happens once and not per file.
    if (auto content = read_text(file)) chars += static_cast<std::int64_t>(text::length(*content));
  }
  if (chars == 0) return std::nullopt;
  return row("Custom instructions, rules & memory", "instructions", estimate_tokens_from_chars(chars), std::nullopt,
             "approx");
}

// ---- skills

// The characters of the leading "---\n ... \n---" block, the shortest one.
std::optional<std::size_t> frontmatter_chars(const std::string& content) {
  if (content.rfind("---\n", 0) != 0) return std::nullopt;
  // The search starts behind the opening line, so "---\n---" has no block. In "---\nname:
  // a\n---\nText" the closing newline is at 11, and the block is the first 15 characters, the
  // closing dashes included.
  const std::size_t close = content.find("\n---", 4);
  if (close == std::string::npos) return std::nullopt;
  return text::length(std::string_view(content).substr(0, close + 4));
}

std::vector<Path> skill_frontmatter_dirs(const Path& config_dir) {
  std::vector<Path> dirs{config_dir / "skills"};
  try {
    // Resolving this directory may throw; the catch keeps the skills of the configuration
    // directory in the row when it does.
    dirs.push_back(config::personal_context::skills_dir());
  } catch (const std::exception& e) {
    logger().debug("Could not resolve vorbix personal skills dir: {}", e.what());
  }
  return dirs;
}

std::optional<Json> skills_row(const Path& config_dir) {
  std::int64_t chars = 0;
  std::int64_t count = 0;
  for (const Path& dir : skill_frontmatter_dirs(config_dir)) {
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec)) continue;
    // An error while listing ends this directory's walk; what it gave stays.
    stdfs::directory_iterator it(dir, ec), end;
    // The test of ec covers both a directory that could not be opened and a failed step to the
    // next entry, since neither throws here.
    for (; !ec && it != end; it.increment(ec)) {
      const Path sub = it->path();
      std::error_code type_ec;
      if (!stdfs::is_directory(sub, type_ec)) {
        // A dangling link, or an entry removed since it was listed, reads as no such file and is
        // merely skipped. Another error from the type test ends this directory, with what was
        // counted so far kept.
        if (type_ec && type_ec != std::errc::no_such_file_or_directory) break;
        continue;
      }
      // The mark may stand anywhere in the name: "notes.disabled" and "notes.disabled-2" are both
      // left out.
      if (sub.filename().string().find(".disabled") != std::string::npos) continue;
      auto content = read_text(sub / "SKILL.md");
      if (!content) continue;
      auto block = frontmatter_chars(*content);
      // A skill without a closed block is neither measured nor counted, so count and chars
      // describe the same skills. The text after the block is not measured and so stays in the
      // base row.
      if (!block) continue;
      chars += static_cast<std::int64_t>(*block);
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return row("Skill menu", "skills", estimate_tokens_from_chars(chars), count, "approx");
}

// ---- the product's MCP tool schemas

std::optional<Json> read_json(const Path& path) {
  // Reads through read_text, so bytes that are not UTF-8 are replaced before parsing and do not by
  // themselves reject the file, unlike in cached_schema_size.
  auto content = read_text(path);
  // A byte-order mark is no JSON text.
  if (!content || content->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  auto parsed = platform::json::try_loads(*content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Adds the servers of one mcpServers value; the first source naming a server
// wins. Throws for a non-empty value that is not a map.
void take_servers(Json& entries, const Json& servers) {
  // An absent or empty value means no servers and passes quietly; a list such as ["a"] goes on to
  // the throw below.
  if (!platform::value_text::truthy(servers)) return;
  if (!servers.is_object()) throw TypeError("mcpServers is not a map");
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    // A server whose value is not an object is dropped without claiming its name, so a later
    // source can still supply it.
    if (it.value().is_object() && !entries.contains(it.key())) entries[it.key()] = it.value();
  }
}

// The repository's MCP file, where the repository-entry writer puts it: any
// entry there counts, a link too, as the writer sees one.
std::optional<Path> project_mcp_file(const Path& cwd) {
  const Path candidate = cwd / catalogue::by_name("claude-code")->mcp_file;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still yields a path. read_json
  // then gives none for it, because read_text follows links and wants a regular file.
  if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  return std::nullopt;
}

bool is_vorbix_server(const Json& entry);
bool vorbix_server_configured(const Json& entries);

// A server list that take_servers refuses.
bool refused_servers(const Json& servers) {
  // Must stay the same test as in take_servers: mcp_server_entries uses it to foresee the throw
  // there.
  return platform::value_text::truthy(servers) && !servers.is_object();
}

// Merges in order of precedence: the repository's file, the user's top-level servers, then the
// user's servers for this project. A refused list throws out of here to the guard in
// context_makeup, which leaves out the mcp row.
Json mcp_server_entries(const Path& cwd, const Path& user_file) {
  Json entries = Json::object();
  if (auto file = project_mcp_file(cwd)) {
    if (auto project = read_json(*file); project && !project->empty()) {
      take_servers(entries, platform::json::member(*project, "mcpServers"));
    }
  }
  const std::string project_key = absolute_resolved(cwd).string();
  // Once the project file names the product's server, ~/.claude.json can
  // change the answer only by a server list that is not a map, and only if
  // the whole file is JSON: its members are read without checking the rest,
  // and the whole document is checked only when such a list turns up.
  std::optional<internal::ClaudeUserConfig> user;
  // When the repository's file does not name the product's server, user stays empty and the full
  // read below always runs.
  if (vorbix_server_configured(entries)) user = internal::read_claude_user_members(user_file, project_key);
  // Take "mcpServers": [1] in the user file. If the whole document is valid, the full read returns
  // the list again and take_servers throws; if it is broken elsewhere, the full read gives none
  // and the repository's entries are returned.
  if (!user || refused_servers(user->mcp_servers) || refused_servers(user->project_mcp_servers)) {
    user = internal::read_claude_user_config(user_file, project_key);
  }
  if (!user || user->empty) return entries;
  take_servers(entries, user->mcp_servers);
  take_servers(entries, user->project_mcp_servers);
  return entries;
}

// Looks for the name in the command and its string arguments, joined and lowercased: command "uvx"
// with args ["Vorbix-MCP"] becomes "uvx vorbix-mcp" and matches. Fields of other types are passed
// over.
bool is_vorbix_server(const Json& entry) {
  if (!entry.is_object()) return false;
  std::vector<std::string> parts;
  const Json& command = platform::json::member(entry, "command");
  if (command.is_string()) parts.push_back(command.get<std::string>());
  const Json& args = platform::json::member(entry, "args");
  if (args.is_array()) {
    for (const Json& arg : args) {
      if (arg.is_string()) parts.push_back(arg.get<std::string>());
    }
  }
  return text::lower(text::join(parts, " ")).find("vorbix") != std::string::npos;
}

bool vorbix_server_configured(const Json& entries) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // The key must match exactly and needs no fitting command; under another key the command or
    // its arguments decide.
    if (it.key() == "vorbix" || is_vorbix_server(it.value())) return true;
  }
  return false;
}

// No configuration directory only means no cache: the schemas are then measured on every call.
std::optional<Path> schema_cache_path() {
  try {
    return config::settings::get_config_dir() / "cache" / "mcp-schema.json";
  } catch (...) {
    return std::nullopt;
  }
}

// Python's int() of a cached value; none when it does not convert.
std::optional<std::int64_t> as_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, also gives
    // none. Inside the range the cast is defined and cuts toward zero: 3.9 gives 3, -3.9 gives -3.
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const std::string digits = text::strip(value.get_ref<const std::string&>());
    const std::string_view unsigned_part =
        !digits.empty() && (digits[0] == '+' || digits[0] == '-') ? std::string_view(digits).substr(1) : digits;
    // Any number of 18 digits fits in 64 bits, so stoll cannot overflow. " +12 " is stripped to
    // "+12", the digits "12" are checked without the sign, and the result is 12.
    if (!text::isdigit_ascii(unsigned_part) || unsigned_part.size() > 18) return std::nullopt;
    return std::stoll(digits);
  }
  return std::nullopt;
}

struct SchemaSize {
  std::int64_t tool_count = 0;
  std::int64_t schema_chars = 0;
};

// Accepts a record only if both numbers convert and it was written by this very version, so an
// upgrade makes the old sizes a miss. An exception from the read is left to the caller, which
// treats it as a miss too.
std::optional<SchemaSize> cached_schema_size(const Path& cache) {
  auto content = fs::read_bytes(cache);
  if (!text::is_valid_utf8(content) || content.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  auto parsed = platform::json::try_loads(content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& version = platform::json::member(*parsed, "version");
  if (!version.is_string() || version.get_ref<const std::string&>() != __version__) return std::nullopt;
  auto tools = as_int(platform::json::member(*parsed, "tool_count"));
  auto chars = as_int(platform::json::member(*parsed, "schema_chars"));
  if (!tools || !chars) return std::nullopt;
  return SchemaSize{*tools, *chars};
}

std::optional<SchemaSize> measure_tool_schemas() {
  try {
    const auto& lister = lister_for_tests();
    const auto tools = lister ? (*lister)() : mcp_server::server::list_tools();
    // A cache of no tools would stay valid for the whole version.
    if (tools.empty()) throw ValueError("the server lists no tools");
    SchemaSize size;
    for (const auto& tool : tools) {
      Json schema = Json::object();
      schema["name"] = tool.name;
      schema["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
      schema["parameters"] = tool.parameters;
      // Each tool is serialized by itself, so the brackets and commas of an enclosing list are not
      // in the sum. A missing description still counts, as the text null.
      size.schema_chars += static_cast<std::int64_t>(text::length(platform::json::dumps(schema)));
    }
    size.tool_count = static_cast<std::int64_t>(tools.size());
    return size;
  } catch (const std::exception& e) {
    logger().debug("vorbix MCP tool schema introspection failed: {}", e.what());
    return std::nullopt;
  }
}

// Failure is only logged, because the caller already holds the measured size and returns it either
// way. The directory is made first since the cache folder may not exist yet.
void write_schema_cache(const Path& cache, const SchemaSize& size) {
  try {
    fs::make_dirs(cache.parent_path(), stdfs::perms(0700));
    Json record = Json::object();
    record["version"] = __version__;
    record["tool_count"] = size.tool_count;
    record["schema_chars"] = size.schema_chars;
    fs::WriteOptions options;
    options.mode = stdfs::perms(0644);
    fs::write_atomic(cache, platform::json::dumps(record), options);
  } catch (const std::exception& e) {
    logger().debug("Could not write the tool-schema cache: {}", e.what());
  }
}

// Tries the cache, then measures and stores the result. A broken or stale cache is replaced by
// this same path, while a failed measurement leaves the file as it was.
std::optional<SchemaSize> vorbix_tool_schema_rows() {
  const auto cache = schema_cache_path();
  if (cache) {
    try {
      if (auto size = cached_schema_size(*cache)) return size;
    } catch (const std::exception&) {
    }
  }
  auto size = measure_tool_schemas();
  if (size && cache) write_schema_cache(*cache, *size);
  return size;
}

std::vector<Json> mcp_rows(const Path& cwd, const Path& user_file) {
  const Json entries = mcp_server_entries(cwd, user_file);
  // Tested before any schema is sized, so a session without the product's server costs neither a
  // cache read nor a tool listing. Other servers in entries get no row, and their share falls to
  // base.
  if (entries.empty() || !vorbix_server_configured(entries)) return {};
  auto size = vorbix_tool_schema_rows();
  if (!size) return {};
  return {row("Tool schemas", "mcp", estimate_tokens_from_chars(size->schema_chars), size->tool_count, "exact")};
}

// ---- the remainder

std::optional<Json> base_row(std::optional<std::int64_t> first_stable_tokens, const std::vector<Json>& measured) {
  if (!first_stable_tokens) return std::nullopt;
  std::int64_t total = 0;
  for (const Json& r : measured) {
    const Json& tokens = platform::json::member(r, "tokens");
    if (tokens.is_number()) total += tokens.get<std::int64_t>();
  }
  std::int64_t remainder = *first_stable_tokens - total;
  // With 20000 first stable tokens and rows of 1500, 300 and 4200 the remainder is 14000. With
  // 5000 it would be -1000, so the row is kept with 0 tokens.
  if (remainder < 0) {
    logger().debug("context_makeup: measured rows ({} tokens) overshoot first_stable_tokens ({}); clamping base to 0",
                   total, *first_stable_tokens);
    remainder = 0;
  }
  return row("System prompt & instructions", "base", remainder, std::nullopt, "opaque");
}

// Confines a failure to one row: the steps after it still run, and the tokens it would have
// claimed end up in the base row.
template <typename Step>
void guarded(const char* failure, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logger().debug("{}: {}", failure, e.what());
  } catch (...) {
    logger().debug("{}", failure);
  }
}

}  // namespace

std::int64_t estimate_tokens_from_chars(std::int64_t chars) {
  // Floor division, as Python's // rounds down also below zero.
  std::int64_t q = chars / _CHARS_PER_TOKEN;
  // With a divisor above 1, C++ cuts -1 / divisor to 0 and leaves a remainder, so q is lowered to
  // -1.
  if (chars % _CHARS_PER_TOKEN != 0 && chars < 0) --q;
  return q;
}

// The outer catch is what makes noexcept hold: an exception from outside the guards, such as a
// failed allocation while building the result, would otherwise end the process.
std::optional<Json> context_makeup(const MakeupArgs& args) noexcept {
  try {
    if (args.agent != "claude-code") return std::nullopt;
    // A 0 means no turn ever wrote the prefix to the cache: no anchor at all.
    if (!args.first_stable_tokens || *args.first_stable_tokens == 0) return std::nullopt;
    std::vector<Json> rows;
    // The configuration directory is worked out inside the guarded step, so a home directory that
    // cannot be found costs this row and not the whole makeup.
    guarded("context_makeup: instructions row failed", [&] {
      if (auto r = instructions_row(args.cwd, config_dir_of(args))) rows.push_back(std::move(*r));
    });
    guarded("context_makeup: skills row failed", [&] {
      if (auto r = skills_row(config_dir_of(args))) rows.push_back(std::move(*r));
    });
    guarded("context_makeup: mcp rows failed", [&] {
      for (auto& r : mcp_rows(args.cwd, user_file_of(args))) rows.push_back(std::move(r));
    });
    // Must run last, since it subtracts the rows already collected; a row added after it would be
    // counted twice.
    guarded("context_makeup: base row failed", [&] {
      if (auto r = base_row(args.first_stable_tokens, rows)) rows.push_back(std::move(*r));
    });
    if (rows.empty()) return std::nullopt;
    Json out = Json::object();
    out["rows"] = rows;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

namespace detail {

// Passing an empty optional brings back the server's own tool list.
void set_tool_lister_for_tests(std::optional<ToolLister> lister) { lister_for_tests() = std::move(lister); }

}  // namespace detail

}  // namespace vorbix::agents::context_makeup
