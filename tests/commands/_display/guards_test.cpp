// Behaviour sheet of the project and cache guards, run as a user sees them:
// a small command under the real command runner, inside a real repository.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/console_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/time.hpp"

namespace display = vorbix::commands::_display;
namespace cli = vorbix::cli;
namespace ptime = vorbix::platform::time;
namespace stdfs = std::filesystem;
using vorbix::Json;
using vorbix::testing::capture_streams;
using vorbix::testing::CapturedConsole;

namespace {

// Kept without marker or line end, because the guards print it behind "✗ " when fatal and behind
// "› " otherwise.
const std::string kNotLinked = "This repo is not linked to a vorbix project.";
const std::string kHint =
    "› Run vorbix sync inside the repo to link one, or vorbix auth login if you have not signed in yet.\n";

// What one probe run left behind. The status starts at -1 so that an unset one cannot pass for an
// exit code of 0 or 1.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Puts each test inside its own fresh, unlinked repository, because the guards judge by the
// current directory. Tests link it by writing a configuration file, then call probe() to see the
// status and both streams as a user would.
class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = stdfs::current_path();
    stdfs::current_path(repo_.root());
  }
  // Runs before the members are destroyed, so the process has left the repository by the time
  // repo_ goes away. Clearing the pinned time keeps it from reaching later tests.
  void TearDown() override {
    stdfs::current_path(saved_);
    ptime::set_now_for_tests(std::nullopt);
  }

  // Runs `body` as the command "probe" through the command runner.
  Outcome probe(std::function<void()> body) {
    // A new root for each call lets one test probe repeatedly without attaching "probe" twice.
    auto root = cli::make_root();
    cli::add_command(*root, "probe", "Probe.", std::move(body));
    Outcome o;
    auto streams = capture_streams([&] { o.status = cli::run(*root, {"probe"}); });
    o.out = streams.out;
    o.err = streams.err;
    return o;
  }

  vorbix::testing::TempHome home_;
  vorbix::testing::TempRepo repo_;
  stdfs::path saved_;
};

}  // namespace

// A fatal guard never returns to its caller: `after` stays false and the command ends with 1. The
// reason goes to stderr, but the hint still goes to stdout.
TEST_F(Guards, FatalRequireProjectInAnUnlinkedRepository) {
  bool after = false;
  const Outcome o = probe([&] {
    display::require_project(display::_local_config(repo_.root()), "Specs", {.fatal = true});
    after = true;
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "✗ Specs needs a vorbix project — this repo is not linked to one.\n");
  EXPECT_EQ(o.out, kHint);
  EXPECT_FALSE(after);
}

// Outside a repository `vorbix sync` links nothing: the hint names where to run.
TEST_F(Guards, OutsideARepositoryTheHintNamesARepository) {
  vorbix::testing::TempDir outside;
  stdfs::current_path(outside.path());
  // Without `fatal` the same sentence moves to stdout behind "›", and the command ends with 0.
  const Outcome o = probe([] { display::require_project(Json::object(), "Rules"); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "› Rules needs a vorbix project — this repo is not linked to one.\n"
                   "› Not in a git repository: run this inside a repository linked with vorbix setup.\n");
}

// An id of 0, an empty string, null and a missing key all count as unlinked and give null; 42 and
// "p-7" come back with their own JSON type. The non-fatal guard returns in both cases, so callers
// have to test the result for null.
TEST_F(Guards, RequireProjectAnswersFromTheConfigurationAlone) {
  struct Case {
    const char* config;
    Json want;
  };
  const Case cases[] = {
      {R"({"project_id":42})", 42},   {R"({"project_id":"p-7"})", "p-7"}, {R"({"project_id":0})", nullptr},
      {R"({"project_id":""})", nullptr}, {R"({"project_id":null})", nullptr}, {R"({})", nullptr},
  };
  for (const Case& c : cases) {
    Json got;
    const Outcome o = probe([&] { got = display::require_project(Json::parse(c.config), "State"); });
    EXPECT_EQ(o.status, 0) << c.config;
    EXPECT_EQ(got, c.want) << c.config;
    EXPECT_EQ(o.err, "") << c.config;
    EXPECT_EQ(o.out, c.want.is_null()
                         ? "› State needs a vorbix project — this repo is not linked to one.\n" + kHint
                         : std::string())
        << c.config;
  }
  // With no feature name to put in the sentence, the general one is used.
  const Outcome unnamed = probe([] { display::require_project(Json::object(), "", {.fatal = true}); });
  EXPECT_EQ(unnamed.err, "✗ " + kNotLinked + "\n");
}

// Calls the inner guard directly, with the URL as an argument and no command runner around it, so
// the fatal case shows up as a CommandExit exception instead of an exit status.
TEST_F(Guards, TheCloudTipOnlyOnADecoratedConsole) {
  for (bool decorated : {false, true}) {
    CapturedConsole screen(decorated);
    const auto streams = capture_streams([&] {
      // Sends console output to `screen` while in scope; the fatal sentence still arrives on the
      // captured stderr.
      vorbix::display::output::ConsoleScope scope(screen.console());
      EXPECT_TRUE(display::detail::require_project(Json::object(), "Rules", {}, "https://app.test").is_null());
      EXPECT_THROW(display::detail::require_project(Json::object(), "Rules", {.fatal = true}, "https://app.test"),
                   vorbix::CommandExit);
    });
    EXPECT_EQ(streams.err, "✗ Rules needs a vorbix project — this repo is not linked to one.\n");
    const std::string text = screen.text();
    const bool tip = text.find("Tip: Connect to ") != std::string::npos;
    EXPECT_EQ(tip, decorated) << text;
    if (decorated) {
      EXPECT_NE(text.find("https://app.test"), std::string::npos) << text;
      EXPECT_NE(text.find("vorbix cloud"), std::string::npos) << text;
      // Once: the fatal call prints none.
      EXPECT_EQ(text.find("Tip: Connect to "), text.rfind("Tip: Connect to ")) << text;
    }
  }
}

TEST_F(Guards, SyncedCacheWantsTheProjectBeforeTheCache) {
  // Unlike a plain non-fatal require_project, this guard does not return when the project is
  // missing: it ends the command, yet with status 0. A missing cache in a linked repository is an
  // error with status 1.
  const Outcome unlinked = probe([] {
    display::_require_synced_cache();
    ADD_FAILURE() << "went on";
  });
  EXPECT_EQ(unlinked.status, 0);
  EXPECT_EQ(unlinked.out, "› " + kNotLinked + "\n" + kHint);
  EXPECT_EQ(unlinked.err, "");

  // Linked through the older configuration place, so that .vorbix/.platform/ does not exist.
  repo_.write(".vorbix/config.yaml", "project_id: 42\n");
  const Outcome no_cache = probe([] { display::_require_synced_cache(); });
  EXPECT_EQ(no_cache.status, 1);
  EXPECT_EQ(no_cache.out, "");
  EXPECT_EQ(no_cache.err, "✗ No local cache. Run vorbix sync first.\n");
}

TEST_F(Guards, StaleCacheWarnsOnlyPastTheThreshold) {
  // The pinned clock and last_synced derive from this one value, so the ages are exactly 25 and 24
  // hours however long the test takes. Whole seconds leave no fraction for the written text to
  // lose.
  const auto now = std::chrono::floor<std::chrono::seconds>(ptime::SysClock::now());
  ptime::set_now_for_tests(now);
  const std::string stale = "! Cache may be stale. Run vorbix sync to refresh.\n";
  struct Case {
    std::chrono::hours ago;
    bool warns;
  };
  // An age of exactly 24 hours is still fresh; 25 hours warns.
  for (const Case& c : {Case{std::chrono::hours(25), true}, Case{std::chrono::hours(24), false}}) {
    repo_.write(".vorbix/.platform/config.yaml",
                "project_id: 42\ncache:\n  last_synced: '" + ptime::utc_text(now - c.ago) + "'\n");
    display::ProjectCache cache;
    const Outcome o = probe([&] { cache = display::_require_synced_cache(); });
    // Staleness is only a warning on stderr: the command succeeds and the cache is returned either
    // way.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, c.warns ? stale : "") << c.ago.count();
    // Both sides are resolved first, since a temporary directory can be reached through a symlink
    // and the same place then has two spellings.
    EXPECT_EQ(stdfs::weakly_canonical(std::get<1>(cache)), stdfs::weakly_canonical(repo_.root() / ".vorbix/.platform"));
    EXPECT_EQ(std::get<2>(cache).value("project_id", 0), 42);
  }

  // With no last_synced there is no age to judge, so no warning is given.
  repo_.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
  EXPECT_EQ(probe([] { display::_require_synced_cache(); }).err, "");
}

// The path is built from the repository root without looking for the directory, and asking for it
// does not create it. Callers have to check for existence themselves.
TEST_F(Guards, CacheDirIsNamedWhetherOrNotItExists) {
  const auto [root, cache_dir] = display::_cache_dir();
  EXPECT_EQ(stdfs::weakly_canonical(root), stdfs::weakly_canonical(repo_.root()));
  EXPECT_EQ(cache_dir, root / ".vorbix" / ".platform");
  EXPECT_FALSE(stdfs::exists(cache_dir));
}
