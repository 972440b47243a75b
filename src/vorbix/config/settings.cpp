#include "vorbix/config/settings.hpp"

#include <cctype>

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

namespace {

// "cannot read <file>: <cause>", the cause in the operating system's words.
std::string read_failure(const stdfs::path& file, const std::string& what) {
  return what.find(file.string()) != std::string::npos ? what : "cannot read " + file.string() + ": " + what;
}

// The file's text; none when it is missing. Throws OSError naming the file
// and the cause when it is there (or cannot be looked at) but unreadable.
std::optional<std::string> read_config_text(const stdfs::path& file) {
  std::error_code ec;
  const auto status = stdfs::status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    std::string cause = ec.message();
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    throw OSError("cannot read " + file.string() + ": " + cause);
  }
  if (ec || !stdfs::is_regular_file(status)) return std::nullopt;
  return fs::read_bytes(file);
}

}  // namespace

Json load_config() {
  const auto file = get_config_file();
  try {
    const std::optional<std::string> text = read_config_text(file);
    if (!text) return Json::object();
    Json value = platform::yaml::load(*text);
    if (value.is_object()) return value;
  } catch (const std::exception& e) {
    // The key and URL in it are then unknown: whatever goes wrong next must
    // be read in the light of this cause.
    platform::log::warn_once(read_failure(file, e.what()));
  }
  return Json::object();
}

std::optional<std::string> config_read_error() {
  const auto file = get_config_file();
  try {
    (void)read_config_text(file);
    return std::nullopt;
  } catch (const std::exception& e) {
    return read_failure(file, e.what());
  }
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
