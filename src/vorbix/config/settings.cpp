#include "vorbix/config/settings.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/yaml.hpp"

#ifndef VORBIX_DEFAULT_API_URL
#define VORBIX_DEFAULT_API_URL ""
#endif
#ifndef VORBIX_DEFAULT_WEB_URL
#define VORBIX_DEFAULT_WEB_URL ""
#endif

namespace vorbix::config::settings {

namespace fs = vorbix::platform::fs;
namespace stdfs = std::filesystem;

namespace {
const auto& logger() { return platform::log::get("vorbix_divedovor.config.settings"); }
}  // namespace

const Settings& settings() {
  static const Settings value{VORBIX_DEFAULT_API_URL, VORBIX_DEFAULT_WEB_URL};
  return value;
}

stdfs::path get_config_dir() { return fs::home_dir() / ".vorbix"; }

stdfs::path get_config_file() { return get_config_dir() / "config.yaml"; }

Json load_config() {
  const auto file = get_config_file();
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec)) return Json::object();
  try {
    Json value = platform::yaml::load(fs::read_bytes(file));
    if (value.is_object()) return value;
  } catch (const std::exception& e) {
    logger().debug("Cannot read {}: {}", file.string(), e.what());
  }
  return Json::object();
}

void save_config(const Json& config) {
  const auto dir = get_config_dir();
  fs::make_dirs(dir, stdfs::perms::owner_all);
  fs::WriteOptions options;
  options.mode = stdfs::perms::owner_read | stdfs::perms::owner_write;
  options.force_mode = true;  // an older, wider file is narrowed on rewrite
  fs::write_atomic(get_config_file(), platform::yaml::dump(config.is_null() ? Json::object() : config), options);
}

}  // namespace vorbix::config::settings
