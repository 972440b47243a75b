#include "vorbix/config/settings.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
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

// ~/.vorbix holds the API key: a directory that others can list or enter is
// narrowed, as the file is. A symlink is left alone (it is not ours to chmod).
void make_private_dir(const stdfs::path& dir) {
  fs::make_dirs(dir, stdfs::perms::owner_all);
  std::error_code ec;
  const auto status = stdfs::symlink_status(dir, ec);
  if (ec || status.type() != stdfs::file_type::directory) return;
  if ((status.permissions() & (stdfs::perms::group_all | stdfs::perms::others_all)) == stdfs::perms::none) return;
  stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  if (ec) throw OSError("cannot narrow the permissions of " + dir.string() + ": " + ec.message());
}

}  // namespace

const Settings& settings() {
  static const Settings value{VORBIX_DEFAULT_API_URL, VORBIX_DEFAULT_WEB_URL};
  return value;
}

stdfs::path get_config_dir() {
  stdfs::path dir = fs::home_dir() / ".vorbix";
  fs::contain_under(dir);
  return dir;
}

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

Json load_config_checked() {
  const auto file = get_config_file();
  Json config = Json::object();
  std::error_code ec;
  if (stdfs::exists(file, ec)) {
    try {
      config = platform::yaml::load(fs::read_bytes(file));
    } catch (const std::exception& e) {
      throw ValueError("cannot read " + file.string() + ": " + e.what(), platform::errors::kind_name(e));
    }
    if (config.is_null()) config = Json::object();
    if (!config.is_object()) throw ValueError("cannot read " + file.string() + ": it does not hold a map");
  }
  return config;
}

void update_config(const std::function<void(Json&)>& change) {
  Json config = load_config_checked();
  change(config);
  save_config(config);
}

void save_config(const Json& config) {
  make_private_dir(get_config_dir());
  fs::WriteOptions options;
  options.mode = stdfs::perms::owner_read | stdfs::perms::owner_write;
  options.force_mode = true;  // an older, wider file is narrowed on rewrite
  fs::write_atomic(get_config_file(), platform::yaml::dump(config.is_null() ? Json::object() : config), options);
}

}  // namespace vorbix::config::settings
