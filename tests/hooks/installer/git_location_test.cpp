// Where hooks run, read from the repository's files without starting git:
// on each kind of repository the answer is git's own, and whatever the files
// cannot settle is left to git.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "hooks/hook_fixture.hpp"
#include "vorbix/hooks/installer/internal.hpp"

namespace vorbix::testing {
namespace {

namespace detail = installer::detail;
namespace stdfs = std::filesystem;

// Finds the hooks directory in two ways, from the repository's files and by asking git, and checks
// that they agree and that the installer ends up in the same place. Each case prepares a fresh
// repository and returns the directory to ask in; a single loop runs them all. Where the files
// cannot settle the question, they must give no answer instead of a wrong one, and git's counts.
// If git fails as well, .git/hooks below that directory is used. append adds to a configuration
// file, keeping what git has already written there.
void append(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::app) << text;
}

// Borrows the objects of one loop pass. They outlive setup, so configuration files placed in other
// still exist when git is asked.
struct Where {
  TempHome& home;
  TempRepo& repo;
  TempDir& other;
};

struct LocationCase {
  const char* name;
  // Prepares the repository; returns the directory to ask in.
  std::function<stdfs::path(Where&)> setup;
  bool from_files;  // the files settle it (else git is asked)
};

stdfs::path root(Where& w) { return w.repo.root(); }

// The commit comes first because a worktree needs one to check out. In the new directory .git is a
// file that points to the main repository, so the reader has to follow it.
stdfs::path linked_worktree(Where& w) {
  w.repo.write("a.txt", "a\n");
  w.repo.commit("first");
  const stdfs::path wt = w.other.path() / "wt";
  w.repo.git({"worktree", "add", "-q", wt.string()});
  return wt;
}

const LocationCase kCases[] = {
    {"plain repository", root, true},
    {"relative hooksPath",
     [](Where& w) {
       w.repo.git({"config", "core.hooksPath", ".githooks"});
       return root(w);
     },
     true},
    {"absolute hooksPath",
     [](Where& w) {
       w.repo.git({"config", "core.hooksPath", w.other.path().string()});
       return root(w);
     },
     true},
    {"hooksPath under ~",
     [](Where& w) {
       w.repo.git({"config", "core.hooksPath", "~/hooks"});
       return root(w);
     },
     true},
    {"quoted value, comment, trailing slash",
     [](Where& w) {
       // The quoted and the bare part join into "my hooks/x/"; the spaces before the semicolon and
       // the note are dropped, and the slash stays.
       append(w.repo.root() / ".git" / "config", "[core]\n\thooksPath = \"my hooks\"/x/  ; a note\n");
       return root(w);
     },
     true},
    {"key on the header line, any case; a subsection is another section",
     [](Where& w) {
       // Section and key names ignore case, so the value is "first"; the entry under the
       // subsection must not override it.
       append(w.repo.root() / ".git" / "config", "[Core] HooksPath = first\n[core \"x\"]\n\thooksPath = nope\n");
       return root(w);
     },
     true},
    {"a continued value swallows the next line",
     [](Where& w) {
       // The backslash joins both lines into the alias, so the apparent core section is part of
       // its value and hooksPath stays unset.
       append(w.repo.root() / ".git" / "config", "[alias]\n\tx = log \\\n[core] hooksPath = swallowed\n");
       return root(w);
     },
     true},
    {"XDG file, then ~/.gitconfig",
     [](Where& w) {
       // While this variable is set, git reads neither of the two files below. With it gone both
       // are read, and ~/.gitconfig wins because it comes later.
       w.home.unsetenv("GIT_CONFIG_GLOBAL");
       append(w.home.path() / ".config" / "git" / "config", "[core]\n\thooksPath = /from/xdg\n");
       append(w.home.path() / ".gitconfig", "[core]\n\thooksPath = /from/home\n");
       return root(w);
     },
     true},
    {"the repository's file over the global one",
     [](Where& w) {
       w.home.unsetenv("GIT_CONFIG_GLOBAL");
       append(w.home.path() / ".config" / "git" / "config", "[core]\n\thooksPath = /from/xdg\n");
       w.repo.git({"config", "core.hooksPath", "mine"});
       return root(w);
     },
     true},
    {"GIT_CONFIG_GLOBAL names the file",
     [](Where& w) {
       const auto file = w.other.path() / "global.cfg";
       append(file, "[core]\n\thooksPath = /from/env\n");
       w.home.setenv("GIT_CONFIG_GLOBAL", file.string());
       return root(w);
     },
     true},
    {"husky's shim directory",
     [](Where& w) {
       // The expected answer is the configured directory itself, not the .husky directory above
       // it.
       w.repo.write(".husky/_/h", "#!/bin/sh\n");
       w.repo.git({"config", "core.hooksPath", ".husky/_"});
       return root(w);
     },
     true},
    {"linked worktree", linked_worktree, true},
    {"linked worktree, relative hooksPath",
     [](Where& w) {
       // The worktree shares this configuration, but the relative value is taken from the
       // worktree's own directory.
       w.repo.git({"config", "core.hooksPath", "hooks-here"});
       return linked_worktree(w);
     },
     true},
    {"submodule",
     [](Where& w) {
       TempRepo sub;
       sub.write("s.txt", "s\n");
       sub.commit("sub");
       // Newer versions of git refuse to clone a submodule from a local path unless the file
       // protocol is allowed.
       w.repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.root().string(), "sub"});
       return w.repo.root() / "sub";
     },
     true},
    {"a configuration git rejects",
     [](Where& w) {
       // A line break inside the section header makes git itself fail, which leads to the fallback
       // branch in the loop.
       append(w.repo.root() / ".git" / "config", "[core\n\"x\"]\n\thooksPath = odd\n");
       return root(w);
     },
     false},
    {"an include is git's to follow",
     [](Where& w) {
       const auto file = w.other.path() / "inc.cfg";
       append(file, "[core]\n\thooksPath = /from/include\n");
       append(w.repo.root() / ".git" / "config", "[include]\n\tpath = " + file.string() + "\n");
       return root(w);
     },
     false},
    {"GIT_DIR is git's to follow",
     [](Where& w) {
       w.home.setenv("GIT_DIR", (w.repo.root() / ".git").string());
       return root(w);
     },
     false},
    {"an extension is git's to read",
     [](Where& w) {
       w.repo.git({"config", "extensions.worktreeConfig", "true"});
       return root(w);
     },
     false},
};

TEST(GitLocation, TheFilesGiveGitsOwnAnswer) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    TempRepo repo;
    TempDir other;
    Where w{home, repo, other};
    const stdfs::path dir = c.setup(w);
    const auto files = detail::git_paths_from_files(dir);
    // An empty answer means that the files left the question open, not that there is no
    // repository.
    EXPECT_EQ(files.has_value(), c.from_files);
    const auto git = detail::git_paths_from_git(dir);
    if (!git) {
      // git gives up on it, and so do the files: the hooks stay in .git.
      EXPECT_FALSE(files.has_value());
      EXPECT_EQ(installer::_resolve_hooks_dir(dir), dir / ".git" / "hooks");
      continue;
    }
    if (files) {
      // Compared before any normalising, so the reader must match git's own spelling, trailing
      // slash included.
      EXPECT_EQ(files->hooks, git->hooks);
      EXPECT_EQ(files->common, git->common);
    }
    // Whichever answered, the installer ends up where git runs hooks.
    stdfs::path expected = (dir / git->hooks).lexically_normal();
    // Normalising keeps a trailing slash as an empty last component: "my hooks/x/" becomes "my
    // hooks/x" here, the form the installer returns.
    if (expected.filename().empty()) expected = expected.parent_path();
    EXPECT_EQ(installer::_resolve_hooks_dir(dir), expected) << git->hooks;
  }
}

}  // namespace
}  // namespace vorbix::testing
