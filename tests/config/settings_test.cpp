#include "vorbix/config/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/temp_dirs.hpp"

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

TEST(Settings, AWiderExistingFileIsNarrowedOnSave) {
  vorbix::testing::TempHome home;
  stdfs::create_directories(settings::get_config_dir());
  std::ofstream(settings::get_config_file()) << "api_key: old\n";
  stdfs::permissions(settings::get_config_file(), stdfs::perms(0644));
  EXPECT_EQ(settings::load_config()["api_key"], "old");
  settings::save_config({{"api_key", "new"}});
  EXPECT_EQ(mode_of(settings::get_config_file()), stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST(Settings, UnreadableContentLoadsAsAnEmptyMap) {
  vorbix::testing::TempHome home;
  stdfs::create_directories(settings::get_config_dir());
  for (const char* content : {"[1, 2]\n", "a: [unclosed\n", "just text\n"}) {
    std::ofstream(settings::get_config_file(), std::ios::trunc) << content;
    EXPECT_EQ(settings::load_config(), Json::object()) << content;
  }
}
