/*
 * Tests how config.yaml is found, loaded, saved and updated, each time under a temporary home.
 * Loading is lenient: a missing, damaged or unreadable file gives an empty map. Updating is strict
 * and throws on a damaged file, so that its content is not replaced by a nearly empty one. Saving
 * also narrows the modes of the file and its directory to the owner. The last test reads from a
 * forked child and gets its findings back through a pipe.
 */
#include "vorbix/config/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/record_road.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace settings = vorbix::config::settings;
namespace stdfs = std::filesystem;
using vorbix::Json;

namespace {
// The log sink in the last test captures nothing, so it collects its text through this global.
std::string g_said;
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
  // The project id is a string of digits on purpose: it must come back as "12" and not as the
  // number 12, or the comparison below fails.
  Json cfg = {{"api_key", "k-1"}, {"api_url", "https://svc.example"}, {"projects", {{"/w/a", "12"}}}};
  settings::save_config(cfg);
  EXPECT_EQ(settings::load_config(), cfg);
  EXPECT_EQ(mode_of(settings::get_config_dir()), stdfs::perms::owner_all);
  EXPECT_EQ(mode_of(settings::get_config_file()), stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST(Settings, AWiderExistingFileAndDirectoryAreNarrowedOnSave) {
  vorbix::testing::TempHome home;
  stdfs::create_directories(settings::get_config_dir());
  // The wide modes are set explicitly, so the starting point does not depend on the umask of
  // whoever runs the tests.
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
  // The second update starts from what the first one saved, which is why api_key is still there
  // afterwards.
  settings::update_config([](Json& cfg) { cfg["api_url"] = "https://svc.example"; });
  EXPECT_EQ(settings::load_config(), (Json{{"api_key", "k-1"}, {"api_url", "https://svc.example"}}));

  // An unclosed map, a list and a bare text: the first does not parse and the other two are no
  // maps. Had the update started from the empty map that load_config gives for them, saving would
  // have wiped the user's content.
  for (const char* content : {"api_key: k-1\nprojects: {unclosed\n", "[1, 2]\n", "just text\n"}) {
    std::ofstream(settings::get_config_file(), std::ios::trunc) << content;
    EXPECT_THROW(settings::update_config([](Json& cfg) { cfg["api_key"] = "k-2"; }), vorbix::ValueError) << content;
    std::ifstream in(settings::get_config_file());
    // The file must be unchanged byte for byte after the throw.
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

// An unreadable global configuration is reported as what it is, naming the
// file and the cause, before its absence can be taken for something else (a
// checkout's api_url that is refused because no key seems to be set). Root
// reads a mode-000 file anyway, so a child that gave up root does the reading.
TEST(Settings, AnUnreadableFileIsNamedWithTheOperatingSystemsCause) {
  vorbix::testing::TempHome home;
  vorbix::testing::TempRepo repo;
  vorbix::testing::set_up_with_config(repo.root(), "api_url: https://other.example\n");
  settings::save_config(Json{{"api_key", "k-1"}, {"api_url", "https://other.example"}});
  // The home and the config directory are opened to others so that the child can reach the file
  // after giving up root. The refusal then comes from the mode of the file itself.
  stdfs::permissions(home.path(), stdfs::perms(0755));
  stdfs::permissions(settings::get_config_dir(), stdfs::perms(0755));
  stdfs::permissions(settings::get_config_file(), stdfs::perms::none);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Giving up root cannot be undone, so a child does it and the test process keeps its rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // The order matters: groups go first, then the group id, then the user id, because a process
    // that has given up its root user id may no longer change its groups. If a step fails the
    // child exits with 2, and the parent's status check reports it.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(2);
    std::string& said = g_said;
    vorbix::platform::log::set_sink([](vorbix::platform::log::Level, std::string_view, std::string_view message) {
      g_said += "warning: " + std::string(message) + "\n";
    });
    const Json loaded = settings::load_config();
    said += "loaded: " + loaded.dump() + "\n";
    // Either outcome is written down instead of asserted here, since a failed expectation in the
    // child would not reach the parent's test result.
    try {
      vorbix::shared_services::shared::resolve_api_context(repo.root());
      said += "no error\n";
    } catch (const std::exception& e) {
      said += "error: " + std::string(e.what()) + "\n";
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[512];
  // Reads until the end of the pipe, which comes only because the parent closed its own writing
  // end above; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  const std::string cause = "cannot read " + settings::get_config_file().string() + ": permission denied";
  // The same cause is expected twice, in the warning from loading and in the error from resolving
  // the API context, while loading itself still gives an empty map.
  EXPECT_NE(said.find("warning: " + cause), std::string::npos) << said;
  EXPECT_NE(said.find("loaded: {}"), std::string::npos) << said;
  EXPECT_NE(said.find("error: " + cause), std::string::npos) << said;
  EXPECT_EQ(said.find("not permitted"), std::string::npos) << said;
  stdfs::permissions(settings::get_config_file(), stdfs::perms(0600));
}
