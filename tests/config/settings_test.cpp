#include "vorbix/config/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/errors.hpp"

namespace settings = vorbix::config::settings;
namespace stdfs = std::filesystem;
using vorbix::Json;

namespace {
stdfs::perms mode_of(const stdfs::path& p) { return stdfs::status(p).permissions() & stdfs::perms::mask; }
}  // namespace

TEST(Settings, ConfigLivesUnderTheCurrentHome) {
  vorbix::testing::TempHome home;
  EXPECT_EQ(settings::get_config_dir(), home.path() / ".vorbix");
  EXPECT_EQ(settings::get_config_file(), home.path() / ".vorbix" / "config.yaml");
  EXPECT_FALSE(stdfs::exists(settings::get_config_dir()));  // asking creates nothing
}

TEST(Settings, SaveAndLoadRoundTripWithPrivateModes) {
  vorbix::testing::TempHome home;
  EXPECT_EQ(settings::load_config(), Json::object());
  Json cfg = {{"api_key", "k-1"}, {"api_url", "https://svc.example"}, {"projects", {{"/w/a", "12"}}}};
  settings::save_config(cfg);
  EXPECT_EQ(settings::load_config(), cfg);
  EXPECT_EQ(mode_of(settings::get_config_dir()), stdfs::perms::owner_all);
  EXPECT_EQ(mode_of(settings::get_config_file()), stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST(Settings, AWiderExistingFileAndDirectoryAreNarrowedOnSave) {
  vorbix::testing::TempHome home;
  stdfs::create_directories(settings::get_config_dir());
  stdfs::permissions(settings::get_config_dir(), stdfs::perms(0755));
  std::ofstream(settings::get_config_file()) << "api_key: old\n";
  stdfs::permissions(settings::get_config_file(), stdfs::perms(0644));
  EXPECT_EQ(settings::load_config()["api_key"], "old");
  settings::save_config({{"api_key", "new"}});
  EXPECT_EQ(mode_of(settings::get_config_file()), stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(mode_of(settings::get_config_dir()), stdfs::perms::owner_all);
}

TEST(Settings, UpdateChangesKeysAndNeverReplacesADamagedFile) {
  vorbix::testing::TempHome home;
  settings::update_config([](Json& cfg) { cfg["api_key"] = "k-1"; });
  settings::update_config([](Json& cfg) { cfg["api_url"] = "https://svc.example"; });
  EXPECT_EQ(settings::load_config(), (Json{{"api_key", "k-1"}, {"api_url", "https://svc.example"}}));

  for (const char* content : {"api_key: k-1\nprojects: {unclosed\n", "[1, 2]\n", "just text\n"}) {
    std::ofstream(settings::get_config_file(), std::ios::trunc) << content;
    EXPECT_THROW(settings::update_config([](Json& cfg) { cfg["api_key"] = "k-2"; }), vorbix::ValueError) << content;
    std::ifstream in(settings::get_config_file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
}

TEST(Settings, UnreadableContentLoadsAsAnEmptyMap) {
  vorbix::testing::TempHome home;
  stdfs::create_directories(settings::get_config_dir());
  for (const char* content : {"[1, 2]\n", "a: [unclosed\n", "just text\n"}) {
    std::ofstream(settings::get_config_file(), std::ios::trunc) << content;
    EXPECT_EQ(settings::load_config(), Json::object()) << content;
  }
}
