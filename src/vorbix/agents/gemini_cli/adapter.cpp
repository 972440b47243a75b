// The adapter's frame: detection, the hook row, skills, and the session id
// from the telemetry outfile.
#include <simdjson.h>

#include <system_error>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/gemini_cli/internal.hpp"
#include "vorbix/agents/hook_phases.hpp"
#include "vorbix/agents/skill_files.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::gemini_cli {

namespace stdfs = std::filesystem;
namespace dom = simdjson::dom;
namespace jl = platform::json_lines;

namespace internal {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.agents.gemini_cli"); }

}  // namespace internal

namespace {

using internal::logger;

// Present and not null, false, zero, "", [] or {}.
bool truthy(const dom::element& value) {
  switch (value.type()) {
    case dom::element_type::NULL_VALUE: return false;
    case dom::element_type::BOOL: return value.get_bool().value_unsafe();
    case dom::element_type::INT64: return value.get_int64().value_unsafe() != 0;
    case dom::element_type::UINT64: return value.get_uint64().value_unsafe() != 0;
    case dom::element_type::DOUBLE: return value.get_double().value_unsafe() != 0;
    case dom::element_type::STRING: return !value.get_string().value_unsafe().empty();
    case dom::element_type::ARRAY: return value.get_array().value_unsafe().size() > 0;
    case dom::element_type::OBJECT: return value.get_object().value_unsafe().size() > 0;
  }
  return false;
}

// The value's text form: text as it is, a number as its digits.
std::string text_form(const dom::element& value) {
  switch (value.type()) {
    case dom::element_type::STRING: return std::string(value.get_string().value_unsafe());
    case dom::element_type::INT64: return std::to_string(value.get_int64().value_unsafe());
    case dom::element_type::UINT64: return std::to_string(value.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return platform::json::python_float_repr(value.get_double().value_unsafe());
    case dom::element_type::BOOL: return value.get_bool().value_unsafe() ? "True" : "False";
    default: return simdjson::minify(value);
  }
}

// The session id of `attributes` when it is a map with a truthy one.
std::optional<std::string> session_of(const dom::element& holder) {
  dom::element attributes, id;
  if (!jl::member(holder, "attributes", attributes) || !attributes.is_object()) return std::nullopt;
  if (!jl::member(attributes, "session.id", id) || !truthy(id)) return std::nullopt;
  return text_form(id);
}

// The session id of the outfile's newest object that names one: Gemini CLI
// appends every session's records to one file and never truncates it, so
// the last record is the running session's. Within one object the
// resource's id comes before the record's own. A resource that is not a
// map fails the whole lookup.
std::optional<std::string> newest_session_id(std::string_view text) {
  jl::LineParser parser;
  std::optional<std::string> newest;
  for (const auto& [offset, length] : _otel_object_spans(text)) {
    dom::element object;
    if (parser.parse(text.substr(offset, length), object, false) != jl::LineKind::object) continue;
    dom::element resource;
    if (jl::member(object, "resource", resource)) {
      if (!resource.is_object()) throw TypeError("resource is not a map");
      if (auto id = session_of(resource)) {
        newest = std::move(id);
        continue;
      }
    }
    if (auto id = session_of(object)) newest = std::move(id);
  }
  return newest;
}

// Whether the settings file holds nothing but what the tool itself wrote
// there (its stamped hook rows, its MCP entry): such a file tells nothing of
// Gemini CLI being used. An unreadable or non-JSON file is someone's.
bool written_by_tool_alone(const Path& settings) {
  const auto text = platform::fs::read_text_lossy(settings);
  if (!text) return false;
  auto document = platform::json::try_loads(*text);
  if (!document || !document->is_object()) return false;
  Json rest = *document;
  if (auto servers = rest.find("mcpServers"); servers != rest.end() && servers->is_object()) {
    servers->erase("vorbix");
    if (servers->empty()) rest.erase("mcpServers");
  }
  if (auto hooks = rest.find("hooks"); hooks != rest.end() && hooks->is_object()) {
    Json kept_events = Json::object();
    for (auto& [event, entries] : hooks->items()) {
      if (!entries.is_array()) {
        kept_events[event] = entries;
        continue;
      }
      Json kept = Json::array();
      for (const Json& entry : entries) {
        const Json& inner = platform::json::member(entry, "hooks");
        bool all_owned = inner.is_array() && !inner.empty();
        if (all_owned) {
          for (const Json& row : inner)
            all_owned = all_owned && row.is_object() && row.contains(std::string(hook_phases::VORBIX_PHASE_KEY));
        }
        if (!all_owned) kept.push_back(entry);
      }
      if (!kept.empty()) kept_events[event] = std::move(kept);
    }
    if (kept_events.empty()) {
      rest.erase("hooks");
    } else {
      rest["hooks"] = std::move(kept_events);
    }
  }
  return rest.empty();
}

}  // namespace

GeminiCliAdapter::GeminiCliAdapter() {
  name_ = "gemini-cli";
  provider_ = "google";
  capabilities_ = {false, false, false, false, false};
}

std::optional<Path> GeminiCliAdapter::_find_settings() {
  for (Path dir = stdfs::canonical(stdfs::current_path());; dir = dir.parent_path()) {
    std::error_code ec;
    const Path file = dir / ".gemini" / "settings.json";
    if (stdfs::is_regular_file(file, ec) && !written_by_tool_alone(file)) return file;
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

// GEMINI_CLI=1 is set by Gemini CLI for every shell command and hook it
// runs. The API key and the telemetry outfile are the user's own settings,
// exported in any shell, so they name no agent.
bool GeminiCliAdapter::detect() const {
  try {
    return platform::process::getenv("GEMINI_CLI").value_or("") == "1" || _find_settings().has_value();
  } catch (...) {
    return false;
  }
}

// Gemini CLI runs its shell commands with git's hooks switched off, so its
// own tool hooks gate and record the commits its shell tool makes.
std::vector<Json> GeminiCliAdapter::get_hook_configs() const {
  auto row = [](std::string event, std::string matcher, std::string command, std::string phase) {
    Json r = Json::object();
    r["type"] = "gemini-hook";
    r["event"] = event;
    r["matcher"] = matcher;
    r["command"] = command;
    r["phase"] = phase;
    return r;
  };
  return {
      row("SessionStart", "", "vorbix rules context --phase session_start --event SessionStart --agent gemini-cli",
          "session_start"),
      row("BeforeTool", std::string(SHELL_TOOL), "vorbix check --from-hook --agent gemini-cli", "pre_commit"),
      row("AfterTool", std::string(SHELL_TOOL), "vorbix attest add --from-hook --agent gemini-cli",
          "commit_capture"),
  };
}

bool GeminiCliAdapter::_validate_outfile_path(const Path& path) noexcept {
  try {
    std::error_code ec;
    const Path real = stdfs::weakly_canonical(stdfs::absolute(path), ec);
    if (ec) return false;
    const Path home = stdfs::weakly_canonical(platform::fs::home_dir(), ec);
    if (ec) return false;
    const std::string r = real.string(), h = home.string();
    return r == h || platform::text::starts_with(r, h + "/");
  } catch (...) {
    return false;
  }
}

// Only a process Gemini CLI started has a session: GEMINI_SESSION_ID where a
// hook runs, else (in its shell) the chat file that ran the commit. The
// telemetry outfile is shared by every session and written seconds late,
// so its newest record may be the session before.
std::optional<std::string> GeminiCliAdapter::get_session_id(const Path& repo_root) const {
  try {
    if (platform::process::getenv("GEMINI_CLI").value_or("") != "1") return std::nullopt;
    if (const auto id = platform::process::getenv("GEMINI_SESSION_ID"); id && accepted_session_id(*id)) return id;
    return _committing_chat_session(repo_root);
  } catch (const std::exception& e) {
    logger().debug("Failed to extract Gemini CLI session ID: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> GeminiCliAdapter::outfile_session_id() const {
  try {
    const auto value = platform::process::getenv("GEMINI_TELEMETRY_OUTFILE");
    if (!value || value->empty()) return std::nullopt;
    const Path outfile(*value);
    std::error_code ec;
    if (!stdfs::is_regular_file(outfile, ec)) return std::nullopt;
    if (!_validate_outfile_path(outfile)) {
      logger().debug("Gemini telemetry outfile outside home directory: {}", outfile.string());
      return std::nullopt;
    }
    const auto size = stdfs::file_size(outfile, ec);
    if (ec) return std::nullopt;
    if (size > _MAX_FILE_BYTES) {
      logger().debug("Gemini telemetry outfile exceeds 50 MB ceiling");
      return std::nullopt;
    }
    return newest_session_id(platform::text::decode_lossy(platform::fs::read_bytes(outfile)));
  } catch (const std::exception& e) {
    logger().debug("Failed to extract Gemini CLI session ID: {}", e.what());
    return std::nullopt;
  }
}

void GeminiCliAdapter::write_skills(const Path& repo_root, const std::vector<Json>& skills) const {
  try {
    _write_skills_impl(repo_root, skills);
  } catch (const std::exception& e) {
    logger().debug("Skill distribution to Gemini CLI failed (best-effort): {}", e.what());
  }
}

// Gemini CLI's own skills directory, not the shared .agents/skills, so a
// repository set up for two agents does not get each skill twice.
void GeminiCliAdapter::_write_skills_impl(const Path& repo_root, const std::vector<Json>& skills) const {
  const Path target = repo_root / catalogue::by_name("gemini-cli")->skills_dir;
  platform::fs::make_dirs(target);
  skill_files::_write_skill_files_to_dir(target, skills, "skill_md");
}

}  // namespace vorbix::agents::gemini_cli
