// The adapter's frame: detection, the hook row, skills, and the session id
// from the telemetry outfile.
#include <simdjson.h>

#include <system_error>

#include "vorbix/agents/gemini_cli/internal.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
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

bool env_set(const char* name) {
  const auto value = platform::process::getenv(name);
  return value && !value->empty();
}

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

// The first session id of the outfile's objects: the resource's before the
// record's own. A resource that is not a map fails the whole lookup.
std::optional<std::string> first_session_id(std::string_view text) {
  jl::LineParser parser;
  for (const auto& [offset, length] : _otel_object_spans(text)) {
    dom::element object;
    if (parser.parse(text.substr(offset, length), object, false) != jl::LineKind::object) continue;
    dom::element resource;
    if (jl::member(object, "resource", resource)) {
      if (!resource.is_object()) throw TypeError("resource is not a map");
      if (auto id = session_of(resource)) return id;
    }
    if (auto id = session_of(object)) return id;
  }
  return std::nullopt;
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
    if (stdfs::is_regular_file(dir / ".gemini" / "settings.json", ec)) return dir / ".gemini" / "settings.json";
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

bool GeminiCliAdapter::detect() const {
  try {
    return env_set("GEMINI_API_KEY") || env_set("GEMINI_TELEMETRY_OUTFILE") || _find_settings().has_value();
  } catch (...) {
    return false;
  }
}

// Gemini CLI's before-tool hook can only deny, so the commit and push rules
// reach it through its instruction file; only the session start is hooked.
std::vector<Json> GeminiCliAdapter::get_hook_configs() const {
  Json row = Json::object();
  row["type"] = "gemini-hook";
  row["event"] = "SessionStart";
  row["matcher"] = "";
  row["command"] = "vorbix rules context --phase session_start --event SessionStart --agent gemini-cli";
  row["phase"] = "session_start";
  return {row};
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

// GEMINI_TELEMETRY_OUTFILE is set for each Gemini CLI process, so the file
// belongs to the session that runs the caller: no repository scoping.
std::optional<std::string> GeminiCliAdapter::get_session_id(const Path& /*repo_root*/) const {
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
    return first_session_id(platform::text::decode_lossy(platform::fs::read_bytes(outfile)));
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
  const Path target = repo_root / ".gemini" / "skills";
  platform::fs::make_dirs(target);
  hooks::agent_guidance::_write_skill_files_to_dir(target, skills, "skill_md");
}

}  // namespace vorbix::agents::gemini_cli
