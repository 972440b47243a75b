#pragma once
// What the doctor's checks share: building a row, reading a file as UTF-8
// the way the checks judge it, and a read-only git query.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/services/doctor_service.hpp"

namespace vorbix::services::doctor_service::internal {


inline DoctorCheck row(const char* id, const char* label, CheckStatus status, std::string detail,
                       std::string fix = {}) {
  return DoctorCheck{id, label, status, std::move(detail), std::move(fix)};
}

// An existing regular file (a directory of that name is none); never throws.
inline bool is_file(const Path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The whole file; throws OSError when it cannot be read and
// UnicodeDecodeError when its bytes are not UTF-8.
std::string read_utf8(const Path& file);

// One YAML document of a file, or the message of what failed: the file
// system, the UTF-8 decoding or the YAML reader. Other errors pass on.
struct Loaded {
  Json value;
  std::optional<std::string> error;
};
Loaded load_yaml_file(const Path& file);

// The JSON value of a file; nullopt when the text is no valid JSON (a
// leading byte-order mark included). Throws as read_utf8 does.
std::optional<Json> parse_json_file(const Path& file);

// git with `args` in `repo_root`: no prompt, no optional locks, 10 s.
platform::process::RunResult git(const Path& repo_root, const std::vector<std::string>& args);

}  // namespace vorbix::services::doctor_service::internal
