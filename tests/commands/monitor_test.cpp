// The live view's pieces: the ignore filter (and git's own verdicts on the
// gitignore matcher), filing and drawing, and the inotify observer.
#include "vorbix/commands/monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/console_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::commands::monitor {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vorbix::testing::CapturedConsole;
using vorbix::testing::TempDir;
using vorbix::testing::TempHome;
using vorbix::testing::TempRepo;

// A marker counts only inside a file name: app.ts.tmp.7 is ignored, app.tmp is not. Directory
// names must match a whole path component in the same case, so node_modules_old and Venv stay
// visible.
TEST(ShouldIgnore, MarkersAndComponents) {
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {
      {"src/app.ts.tmp.7", true},        {"vite.config.ts.timestamp-42.mjs", true},
      {"app.tmp", false},                {"tmp.ts", false},
      {"web/node_modules/pkg/index.js", true}, {".vorbix/.platform/vorbixstate.yaml", true},
      {"tools/vorbix/run.sh", true},     {"node_modules_old/x.js", false},
      {"Venv/x.js", false},              {"lib/venv", true},
      {".git/index", true},              {"src/main.cpp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_should_ignore(c.path), c.ignored) << c.path;
  // A directory is left unwatched for its components, never for a file-name marker.
  EXPECT_TRUE(_ignored_directory("web/node_modules", std::nullopt));
  EXPECT_FALSE(_ignored_directory("src/build.tmp.1", std::nullopt));

  TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(dir.path() / ".gitignore") << "dist/\n*.log\n!keep.log\n";
  const Gitignore gitignore = load_gitignore(dir.path());
  ASSERT_TRUE(gitignore);
  EXPECT_TRUE(_should_ignore("dist/a/b.js", gitignore));
  EXPECT_TRUE(_should_ignore("deep/er/x.log", gitignore));
  // *.log matches first, then !keep.log takes it back, because the last matching pattern decides.
  EXPECT_FALSE(_should_ignore("deep/keep.log", gitignore));
  EXPECT_FALSE(_should_ignore("src/a.js", gitignore));
  // The third argument says that the path is a directory. It is needed here since "dist/" matches
  // directories only.
  EXPECT_TRUE(_should_ignore("dist", gitignore, true));

  // These bytes are not valid UTF-8, and such a file must yield no matcher instead of an error.
  // The same holds for a directory with that name.
  std::ofstream(dir.path() / ".gitignore") << "\xff\xfe*\n";
  EXPECT_FALSE(load_gitignore(dir.path()));
  stdfs::remove(dir.path() / ".gitignore");
  stdfs::create_directory(dir.path() / ".gitignore");
  EXPECT_FALSE(load_gitignore(dir.path()));
}

// Every case is put to `git check-ignore --no-index` in a real repository
// holding the file (or directory), and the matcher must agree.
TEST(GitignoreMatcher, AgreesWithGitCheckIgnore) {
  TempHome home;  // no global excludes file
  struct Case {
    // The first pattern labels a failure, so the list may not be empty.
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, bool>> paths;  // path, is a directory
  } cases[] = {
      {{"*.log", "!keep.log"},
       {{"a.log", false}, {"d/e/a.log", false}, {"keep.log", false}, {"d/keep.log", false}, {"a.log.txt", false},
        {"log", false}}},
      {{"/root.txt"}, {{"root.txt", false}, {"sub/root.txt", false}}},
      {{"build/"}, {{"build", true}, {"x/build", true}, {"build/out.o", false}, {"x/build/y.o", false}, {"builds", true}}},
      {{"build/"}, {{"build", false}}},
      {{"doc/*.md"}, {{"doc/a.md", false}, {"doc/x/a.md", false}, {"x/doc/a.md", false}}},
      {{"**/cache"}, {{"cache", true}, {"a/b/cache", true}, {"a/cache/f", false}, {"cachex", false}}},
      {{"a/**/b"}, {{"a/b", false}, {"a/x/b", false}, {"a/x/y/b", false}, {"x/a/b", false}, {"a/xb", false}}},
      {{"lib/**"}, {{"lib/x", false}, {"lib/y/z", false}, {"lib", true}}},
      {{"\\#hash", "\\!bang", "#gone"}, {{"#hash", false}, {"!bang", false}, {"#gone", false}, {"hash", false}}},
      {{"trail   ", "esc\\ ", "mid\\ dle"},
       {{"trail", false}, {"esc ", false}, {"esc", false}, {"mid dle", false}}},
      {{"[!a-c]x", "[a-c]y"}, {{"ax", false}, {"dx", false}, {"by", false}, {"dy", false}, {"-x", false}}},
      {{"out/", "!out/keep.txt"}, {{"out/keep.txt", false}, {"out/a", false}}},
      {{"out/*", "!out/keep.txt"}, {{"out/keep.txt", false}, {"out/a", false}}},
      {{"*", "!*/", "!*.c"}, {{"a.c", false}, {"d/a.c", false}, {"a.h", false}, {"d/a.h", false}}},
      {{"# comment", "", "foo"}, {{"foo", false}, {"d/foo", false}}},
      {{"foo/bar"}, {{"foo/bar", false}, {"x/foo/bar", false}}},
      {{"?.txt"}, {{"a.txt", false}, {"ab.txt", false}, {"d/a.txt", false}}},
      {{"name", "!name/"}, {{"name", false}}},
      {{"name", "!name/"}, {{"name", true}}},
      {{"*.o", "!important.o", "important.o"}, {{"important.o", false}, {"x.o", false}}},
      {{"a\\*b"}, {{"a*b", false}, {"axb", false}}},
      {{"dir/sub/"}, {{"dir/sub", true}, {"x/dir/sub", true}, {"dir/sub/f", false}}},
      {{"**/gen/*.js"}, {{"gen/a.js", false}, {"p/q/gen/a.js", false}, {"gen/x/a.js", false}}},
      {{"*.[oa]"}, {{"x.o", false}, {"x.a", false}, {"x.c", false}}},
      {{"!", "/"}, {{"x", false}}},
  };
  int checked = 0;
  for (const Case& c : cases) {
    // Each case gets its own repository, so files and patterns of an earlier one cannot affect the
    // verdict.
    TempRepo repo;
    std::string body;
    for (const std::string& line : c.lines) body += line + "\n";
    repo.write(".gitignore", body);
    // The paths are created before git is asked, since git looks at the disk to tell whether a
    // pattern for directories applies.
    for (const auto& [path, is_dir] : c.paths) {
      if (is_dir) {
        stdfs::create_directories(repo.root() / path);
      } else {
        repo.write(path, "");
      }
    }
    const Gitignore matcher = load_gitignore(repo.root());
    for (const auto& [path, is_dir] : c.paths) {
      bool git_says = true;
      try {
        // check-ignore exits with 0 for an ignored path and 1 for any other. The helper throws on
        // failure, so an exception is read as "not ignored".
        repo.git({"check-ignore", "--no-index", "-q", "--", path});
      } catch (const std::exception&) {
        git_says = false;
      }
      // No matcher at all counts as ignoring nothing.
      const bool ours = matcher && matcher->ignores(path, is_dir);
      EXPECT_EQ(ours, git_says) << "pattern " << c.lines.front() << " path " << path << (is_dir ? "/" : "");
      ++checked;
    }
  }
  // A lower bound on the comparisons made, so the test cannot pass with a table that has mostly
  // vanished.
  EXPECT_GE(checked, 60);
}

// --- Filing and drawing --------------------------------------------------------------

class Filing : public ::testing::Test {
 protected:
  // The map covers its entry forms: a mapping with a file key, a plain path and a directory ending
  // in a slash. src/both.ts belongs to two elements, and the rule id "shared" occurs in both rule
  // sections.
  void SetUp() override {
    const Json map = platform::yaml::load(R"(architecture.api:
  - {file: src/api.ts}
  - src/both.ts
architecture.web:
  - src/both.ts
  - web/
)");
    file_to_elements = monitor_data::build_file_to_elements(map);
    const Json rules = platform::yaml::load(R"(constraints:
  shared: {description: first, applicable_files: [src/both.ts]}
guardrails:
  shared: {description: second, applicable_files: [src/both.ts]}
  unmapped-rule: {description: for loose files, applicable_files: [loose.txt]}
)");
    // Needs the element map built above, so the order of these steps matters.
    file_to_rules = monitor_data::build_file_to_rules(rules, file_to_elements);
  }
  // Passes an absolute path, as the observer does. Nothing has to exist on disk, because the event
  // is handled by its path alone.
  void file(const std::string& rel) {
    _handle_event((root.path() / rel).string(), root.path(), file_to_elements, file_to_rules, state);
  }
  // find gives a null pointer for a key without files; an empty list is returned then, so callers
  // can compare directly.
  std::vector<std::string> under(const std::string& key) {
    const auto* files = state.touched.find(key);
    return files ? std::vector<std::string>(files->begin(), files->end()) : std::vector<std::string>{};
  }

  TempDir root;
  monitor_data::FileToElements file_to_elements;
  monitor_data::FileToRules file_to_rules;
  _MonitorState state;
};

TEST_F(Filing, FilesUnderElementsOrUnmappedWithExactRules) {
  // Ten events for one file must leave a single entry under each of its elements.
  for (int i = 0; i < 10; ++i) file("src/both.ts");
  file("web/new.ts");
  file("loose.txt");
  file("node_modules/x.js");
  // A path outside the root must be dropped, not filed as unmapped.
  _handle_event("/elsewhere/x.ts", root.path(), file_to_elements, file_to_rules, state);
  EXPECT_THAT(under("architecture.api"), ElementsAre("src/both.ts"));
  EXPECT_THAT(under("architecture.web"), ElementsAre("src/both.ts", "web/new.ts"));
  EXPECT_THAT(under("_unmapped"), ElementsAre("loose.txt"));
  ASSERT_EQ(state.triggered_rules.size(), 1u);  // a loose file has no exact rule entry through the map
  // The guardrail is read after the constraint with the same id, and its description replaces the
  // first.
  EXPECT_EQ(state.triggered_rules.find("shared")->label, "second");
  EXPECT_TRUE(state.dirty);
}

TEST_F(Filing, RenderSnapshotsResetsAndFacts) {
  // Facts appear once as a mapping and once as an empty list, and drawing has to cope with both.
  const Json state_data = platform::yaml::load("architecture:\n  web: {facts: {owner: team-a}}\n  api: {facts: []}\n");
  file("src/both.ts");
  file("loose.txt");
  {
    CapturedConsole captured;
    _render(captured.console(), state, state_data, true, true);
    // Drawing clears the flag, so a caller that checks it redraws only after a new change.
    EXPECT_FALSE(state.dirty);
    const std::string text = captured.text();
    EXPECT_THAT(text, HasSubstr("state impact --live"));
    EXPECT_THAT(text, HasSubstr("owner: team-a"));
    EXPECT_THAT(text, HasSubstr("loose.txt"));
    // The internal key for loose files must not show up on screen.
    EXPECT_THAT(text, Not(HasSubstr("_unmapped")));
    EXPECT_THAT(text, HasSubstr("watching... (r=reset, Ctrl+C=stop)"));
  }
  state.reset();
  // A reset counts as a change; otherwise the old picture would stay until the next file event.
  EXPECT_TRUE(state.dirty);
  CapturedConsole captured;
  _render(captured.console(), state, state_data, true);
  EXPECT_THAT(captured.text(), HasSubstr("Watching for file changes...\n  Press Ctrl+C to stop, 'r' to reset.\n"));
}

TEST(Handler, ReportsFilesAndTheDestinationOfMoves) {
  std::vector<std::string> seen;
  const _Handler handler([&](const std::string& path) { seen.push_back(path); });
  // The fields are kind, path, destination and whether it is a directory. Directory events are
  // dropped, even moves, and a moved file is reported under its new path.
  handler.dispatch({FileEvent::Kind::created, "/r/new", {}, false});
  handler.dispatch({FileEvent::Kind::modified, "/r/dir", {}, true});
  handler.dispatch({FileEvent::Kind::moved, "/r/a.txt", "/r/b.txt", false});
  handler.dispatch({FileEvent::Kind::moved, "/r/d1", "/r/d2", true});
  EXPECT_THAT(seen, ElementsAre("/r/new", "/r/b.txt"));
}

// --- Observer ------------------------------------------------------------------------

struct Watched {
  TempDir dir;
  _MonitorState state;
  // With both maps empty, each file that is not ignored lands under "_unmapped", which is the key
  // the two queries below read.
  monitor_data::FileToElements none;
  monitor_data::FileToRules no_rules;
  Gitignore gitignore;
  Observer observer;

  void start() {
    // Loaded before scheduling because both callbacks use it. A test must therefore write its
    // .gitignore before calling start().
    gitignore = load_gitignore(dir.path());
    observer.schedule(
        [this](const FileEvent& event) {
          _Handler([this](const std::string& path) {
            _handle_event(path, dir.path(), none, no_rules, state, gitignore);
          }).dispatch(event);
        },
        dir.path(), [this](const std::string& rel) { return _ignored_directory(rel, gitignore); });
    observer.start();
  }
  std::size_t unmapped_count() {
    // The observer thread changes the same sets, so the lock has to be held until the result is
    // computed, not just for the lookup.
    std::lock_guard guard(state.lock);
    const auto* files = state.touched.find("_unmapped");
    return files ? files->size() : 0;
  }
  bool holds(const std::string& rel) {
    std::lock_guard guard(state.lock);
    const auto* files = state.touched.find("_unmapped");
    return files && files->count(rel);
  }
  void write(const std::string& rel) const {
    // Makes the parents first, so new directories and the file in them reach the observer almost
    // at once.
    stdfs::create_directories((dir.path() / rel).parent_path());
    std::ofstream(dir.path() / rel) << "x";
  }
  ~Watched() {
    // The callbacks use the members through this, so the thread is stopped and joined before any
    // of them is destroyed.
    observer.stop();
    observer.join(5.0);
  }
};

// Polls until the condition holds, so a passing test does not wait out the limit. The steady clock
// ignores changes of the system time.
bool eventually(const std::function<bool()>& test, double seconds = 10.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try, in case the condition came true during the final sleep.
  return test();
}

TEST(Observer, IgnoredTreesGetNoWatchAndNewDirectoriesDo) {
  Watched w;
  for (const char* dir : {"src/deep", "node_modules/pkg/lib", ".git/objects", "dist/x", "web/node_modules/y"})
    stdfs::create_directories(w.dir.path() / dir);
  std::ofstream(w.dir.path() / ".gitignore") << "dist/\n";
  w.start();
  std::vector<std::string> rels;
  for (const stdfs::path& dir : w.observer.watched()) rels.push_back(dir.lexically_relative(w.dir.path()).string());
  // The root relative to itself is ".". web is watched although the node_modules inside it is not.
  EXPECT_THAT(rels, ElementsAre(".", "src", "src/deep", "web"));

  // A directory made during the run, with a file in it at once.
  w.write("fresh/a/b/c.txt");
  w.write("node_modules/pkg/index.js");
  w.write(".git/HEAD2");
  w.write("dist/x/out.js");
  ASSERT_TRUE(eventually([&] { return w.holds("fresh/a/b/c.txt"); }));
  // The watch list is polled too, because finding the file does not prove that its directory is
  // already listed.
  EXPECT_TRUE(eventually([&] {
    const auto dirs = w.observer.watched();
    return std::find(dirs.begin(), dirs.end(), w.dir.path() / "fresh/a/b") != dirs.end();
  }));
  w.write("src/deep/m.cpp");
  ASSERT_TRUE(eventually([&] { return w.holds("src/deep/m.cpp"); }));
  // Only c.txt and m.cpp count. The three writes to ignored trees must leave nothing, and
  // .gitignore was written before the watch began.
  EXPECT_EQ(w.unmapped_count(), 2u);
}

// The observer files from its thread while the main thread keeps drawing and
// resetting; once the resets stop, every file written afterwards is there.
TEST(Observer, NoFileIsLostWhileTheMainThreadDrawsAndResets) {
  Watched w;
  w.start();
  // The writer moves this from 0 to 1 and the main thread from 1 to 2, so neither goes on before
  // the other has answered.
  std::atomic<int> phase{0};  // 0: resetting; 1: asked to stop; 2: stopped
  std::atomic<bool> done{false};
  std::vector<std::string> kept;
  std::thread writer([&] {
    // Resets may wipe these files at any moment, so they are not recorded in kept.
    for (int i = 0; i < 200; ++i) w.write("early/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    for (int i = 0; i < 300; ++i) {
      // The remainders spread 300 files over 33 new directories; i = 14 gives late/d3/s2/g14. Many
      // files thus arrive while their directory is still new to the observer.
      const std::string rel = "late/d" + std::to_string(i % 11) + "/s" + std::to_string(i % 3) + "/g" + std::to_string(i);
      w.write(rel);
      kept.push_back(rel);
    }
    done = true;
  });
  const Json no_state;
  std::FILE* sink = std::fopen("/dev/null", "w");
  const display::output::Console console(sink, false);
  int rounds = 0;
  // Runs at least 50 rounds, even if the writer finishes sooner.
  while (!done || rounds < 50) {
    if (w.state.dirty) _render(console, w.state, no_state, false);
    if (phase == 0) w.state.reset();
    // Comes after the reset on the same thread, so once the writer sees 2 no further reset can
    // follow.
    if (phase == 1) phase = 2;
    ++rounds;
  }
  // kept is a plain vector filled by the writer, so it may be read only after this join.
  writer.join();
  // Events can still be on their way after the last write, so the check is repeated until each
  // file has arrived.
  EXPECT_TRUE(eventually([&] {
    for (const std::string& rel : kept)
      if (!w.holds(rel)) return false;
    return true;
  })) << "missing files after the last reset";
  // The console writes to this stream, so it is closed only after the last drawing.
  std::fclose(sink);
}

}  // namespace
}  // namespace vorbix::commands::monitor
