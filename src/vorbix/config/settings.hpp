#pragma once
// The user's global configuration ~/.vorbix/config.yaml (key, base URL,
// known projects) and the tool's settings.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::config::settings {

// The tool's settings. The service's default base URL is a build setting
// (VORBIX_DEFAULT_API_URL), never a host written in the code; it is empty
// when the build names none, and then only VORBIX_API_URL or the global
// configuration's api_url name the service. Beside it the service's web
// address (VORBIX_DEFAULT_WEB_URL), empty too when the build names none.
struct Settings {
  std::string default_api_url;
  std::string default_web_url;
};
const Settings& settings();

// ~/.vorbix; it need not exist. Asked afresh on every call (HOME may change
// in tests).
std::filesystem::path get_config_dir();
// ~/.vorbix/config.yaml.
std::filesystem::path get_config_file();

// The whole global configuration; an empty map when the file is missing,
// unreadable or not a map (an unreadable or unparsable file is named, with
// the cause, in one warning).
Json load_config();
// Why the global configuration file exists but cannot be read ("cannot
// read <file>: permission denied"); none when it is missing or readable.
std::optional<std::string> config_read_error();
// Writes the whole map atomically. ~/.vorbix is made 0700 (an existing,
// wider directory is narrowed) and the file is 0600 from the moment it
// exists. Throws OSError when it cannot write.
void save_config(const Json& config);
// The same map for a writer: empty when the file is missing; a file that
// exists but cannot be read, does not parse or holds no map throws
// ValueError naming the file.
Json load_config_checked();
// The one way to change keys of the global configuration: loads it, lets
// `change` edit the map and saves it. A file that exists but cannot be read,
// does not parse or holds no map is never replaced: ValueError naming the
// file is thrown and nothing is written.
void update_config(const std::function<void(Json&)>& change);

}  // namespace vorbix::config::settings
