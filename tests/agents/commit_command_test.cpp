// Which `git commit` runs a shell line makes, where, and whether they take
// more than was staged before the line: read as the shell reads the line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/agents/commit_command.hpp"

namespace vorbix::agents::commit_command {
namespace {

using Path = std::filesystem::path;

// Every default describes the plainest run: in the line's cwd, taking what was staged before, not
// waived, exact. So `{{}}` in a table is one such run, while `{}` is no run at all. The rows fill
// the members by position, as in `{"", false, true}` for a waived run, so a new member belongs at
// the end or the existing rows shift their meaning.
struct Expect {
  std::string directory;  // "" for the line's cwd
  bool stages = false;
  bool waived = false;
  // Empty stands for a run that must report no value here, which is not the same as an empty path.
  std::string git_dir = "", work_tree = "";
  // False where a directory hangs on an expansion the line does not settle, such as `cd "$DIR"`;
  // the directory expected then is the last one known.
  bool exact = true;
};

// The runs stand in the order the line makes them, since they are compared by index.
struct Case {
  const char* line;
  std::vector<Expect> runs;
};

// Pairs the runs found with those expected, one by one. The trace puts the shell line into each
// failure message, without which a failing row could not be told from its neighbours.
void check_cases(const std::vector<Case>& cases, const Path& cwd) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto runs = git_commits(c.line, cwd);
    // The count has to agree before the loop below may index c.runs. A mismatch returns from this
    // function, so the rows after it are not checked in that run.
    ASSERT_EQ(runs.size(), c.runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const Expect& e = c.runs[k];
      // Paths are compared element by element, and a trailing slash counts as one more, empty
      // element. `git -C /abs/x/ commit` therefore passes only if the slash has been dropped from
      // the result.
      EXPECT_EQ(runs[k].directory, e.directory.empty() ? cwd : Path(e.directory));
      EXPECT_EQ(runs[k].stages, e.stages);
      EXPECT_EQ(runs[k].waived, e.waived);
      // The second arm has to be spelled as an optional: std::nullopt and a bare Path have no
      // common type, so the conditional would not compile.
      EXPECT_EQ(runs[k].git_dir, e.git_dir.empty() ? std::nullopt : std::optional<Path>(e.git_dir));
      EXPECT_EQ(runs[k].work_tree, e.work_tree.empty() ? std::nullopt : std::optional<Path>(e.work_tree));
      EXPECT_EQ(runs[k].exact, e.exact);
    }
  }
}

// Directories follow the shell's and git's own scoping. In `-C a -C ../b` the second is taken from
// the first, /w/r/a and then /w/r/b. A `cd` inside parentheses or inside `sh -c` ends with them,
// so the commit after `(cd a && git commit)` is back in /w/r, while a `cd` at the top level stays
// in force for the rest of the line.
TEST(CommitCommand, WhatRunsGitCommitAndWhere) {
  // A run counts where the words would start git with the subcommand commit, also behind wrappers
  // such as env, nohup and timeout, or inside `sh -c` and eval. Quoted text, comments,
  // here-document bodies and arguments of other commands are data: the here-document row holds
  // "git commit" twice and yields one run. `command -v git` merely looks the name up, so it yields
  // none.
  check_cases(
      {
          {"git commit -m x", {{}}},
          {"git  commit", {{}}},
          {"git -C a commit", {{"/w/r/a"}}},
          {"git -C a -C ../b commit -q", {{"/w/r/b"}}},
          {"git -C /abs/x/ commit", {{"/abs/x"}}},
          {"cd a && git commit", {{"/w/r/a"}}},
          {"cd ../wt; git commit -m 'x y'", {{"/w/wt"}}},
          {"cd a && cd - && git commit", {{}}},
          {"pushd a >/dev/null && git commit && popd", {{"/w/r/a"}}},
          {"(cd a && git commit) && git commit", {{"/w/r/a"}, {}}},
          {"cd a && sh -c 'cd b && git commit' && git commit", {{"/w/r/a/b"}, {"/w/r/a"}}},
          {"git -c x=y commit", {{}}},
          {"git -c user.name=x --no-pager -P commit", {{}}},
          {"command git commit", {{}}},
          {"command -v git commit", {}},
          {"env -C sub /usr/bin/git commit", {{"/w/r/sub"}}},
          {"nohup timeout -s KILL 30 git commit", {{}}},
          {"GIT_DIR=../other/.git git commit", {{"", false, false, "/w/other/.git"}}},
          {"git --git-dir=.git --work-tree ../wt commit", {{"", false, false, "/w/r/.git", "/w/wt"}}},
          {"export GIT_WORK_TREE=/t; git -C a commit", {{"/w/r/a", false, false, "", "/t"}}},
          {"export GIT_DIR=/g; unset GIT_DIR; git commit", {{}}},
          {"git log --grep commit", {}},
          {"git log -1 # the last commit", {}},
          {"echo \"git commit\"", {}},
          {"echo 'git commit' # git commit", {}},
          {"git status && echo commit", {}},
          {"git commit-tree HEAD^{tree}", {}},
          {"gitx commit", {}},
          {"git commit -F - <<EOF\nfix: a\ngit commit inside the message\nEOF\ngit status", {{}}},
          {"git commit -m x >/tmp/log 2>&1; git commit -m y &>/dev/null", {{}, {}}},
          {"if true; then git commit -m x; fi", {{}}},
          {"sh -c 'git commit'", {{}}},
          {"bash -lc \"cd a && git commit -m 'q'\"", {{"/w/r/a"}}},
          {"eval 'cd a; git commit'", {{"/w/r/a"}}},
          {"bash script.sh commit", {}},
          {"cd \"$DIR\" && git commit", {{"", false, false, "", "", false}}},
          {"git -C \"$(git rev-parse --show-toplevel)\" commit", {{"", false, false, "", "", false}}},
          {"", {}},
      },
      "/w/r");
}

// A commit stages when its own words add to the index (-a, -p, paths) or when an earlier command
// of the line changed the index. Order matters: in `git commit -m x && git add b && git commit -m
// y` the first is clean of the add and the second is not. `git restore --staged` touches the index
// and counts; plain `git restore a.py` writes the work tree and does not.
TEST(CommitCommand, WhatTheCommitTakesBeyondTheStagedState) {
  // Option values must be consumed as values, or they would pass for paths: `now` belongs to
  // --date and `HEAD` to --fixup. In `-ma` the m takes the rest of its cluster, so that a is no
  // --all. A final `--` with nothing behind it names no path.
  check_cases(
      {
          {"git commit -m 'a -a b'", {{}}},
          {"git commit -am x", {{"", true}}},
          {"git commit -a -m x", {{"", true}}},
          {"git commit --all -m x", {{"", true}}},
          {"git commit -ma", {{}}},  // "a" is the message
          {"git commit -m x -- a.py", {{"", true}}},
          {"git commit -m x a.py", {{"", true}}},
          {"git commit --include a.py -m x", {{"", true}}},
          {"git commit -o a.py -m x", {{"", true}}},
          {"git commit -p", {{"", true}}},
          {"git commit --pathspec-from-file=list", {{"", true}}},
          {"git commit -F msg.txt --author 'A <a@b>' --date now -S -s -v", {{}}},
          {"git commit --message=x --fixup HEAD --", {{}}},
          {"git add -A && git commit -m x", {{"", true}}},
          {"git rm -q old.py; git commit -m x", {{"", true}}},
          {"git -C a mv x y && git commit", {{"", true}}},
          {"git restore --staged a.py && git commit", {{"", true}}},
          {"git stash pop && git commit", {{"", true}}},
          {"git status && git diff --cached && git log -1 && git commit", {{}}},
          {"git stash list && git restore a.py && git commit", {{}}},
          {"git commit -m x && git add b && git commit -m y", {{}, {"", true}}},
          {"bash -c 'git add -A' && git commit", {{"", true}}},
      },
      "/w/r");
}

// What the index a commit takes is made of, where its words say it, read
// as git's option parser reads them: the paths are git's, as written.
TEST(CommitCommand, TheIndexACommitTakesAndItsPaths) {
  // Hides the Case of the enclosing namespace within this test, as the tests below with a Case of
  // their own do.
  struct Case {
    const char* line;
    Takes takes;
    std::vector<std::string> pathspecs;
    // No value means the words do not settle it, which differs from a plain false. Most rows rely
    // on the default.
    std::optional<bool> amend = false;
  };
  // What stands before the commit can outweigh its own options: `commit -a` alone is Takes::all,
  // but behind `-c core.autocrlf=true` it is Takes::other, as is a commit after `git add a`. Git
  // rejects -a together with paths or --only, hence Takes::refused. An unquoted `$FILES` could
  // expand to options, so even amend is unknown there, whereas `"$MSG"` sits where -m expects its
  // value and can change nothing else.
  const std::vector<Case> cases{
      {"git commit -m x", Takes::staged, {}},
      {"git commit -am x", Takes::all, {}},
      {"git commit --onl -m x a.py", Takes::paths, {"a.py"}},  // a prefix that names one option
      {"git commit -qam x --amend", Takes::all, {}, true},
      {"git commit -m x a.py 'b c.py'", Takes::paths, {"a.py", "b c.py"}},
      {"git commit -m x -- -odd.py", Takes::paths, {"-odd.py"}},
      {"git commit a.py -m x --no-edit --amend", Takes::paths, {"a.py"}, true},
      {"git commit --only --amend -m x", Takes::paths, {}, true},
      {"git commit -o -m x -- ':!gen/' ':(glob)src/**/*.c'", Takes::paths, {":!gen/", ":(glob)src/**/*.c"}},
      {"git commit -m -a", Takes::staged, {}},          // the message is "-a"
      {"git commit -F - --amend -- x", Takes::paths, {"x"}, true},
      {"git commit --amend --no-amend -m x", Takes::staged, {}},
      {"git commit --am -m x", Takes::staged, {}, true},
      {"git commit --allow-empty -m x", Takes::staged, {}},
      {"git commit -a -m x a.py", Takes::refused, {"a.py"}},
      {"git commit -a --only -m x", Takes::refused, {}},
      {"git commit -i a.py -m x", Takes::other, {"a.py"}},
      {"git commit --a -m x", Takes::other, {}, std::nullopt},  // --all, --amend, --author…: git refuses it
      {"git commit -m x $FILES", Takes::other, {"$FILES"}, std::nullopt},
      {"git commit -m \"$MSG\" a.py", Takes::paths, {"a.py"}},  // an expanded value is still a value
      {"git -c core.autocrlf=true commit -a -m x", Takes::other, {}},
      {"git --literal-pathspecs commit -m x ':!a'", Takes::other, {":!a"}},
      {"git add a && git commit -m x a", Takes::other, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto runs = git_commits(c.line, "/w/r");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].takes, c.takes);
    // Ties the two fields together: stages is false for Takes::staged alone, so refused and other
    // count as taking more.
    EXPECT_EQ(runs[0].stages, c.takes != Takes::staged);
    EXPECT_EQ(runs[0].pathspecs, c.pathspecs);
    EXPECT_EQ(runs[0].amend, c.amend);
  }
}

// A gate inside git reads --amend from the committing git's command line;
// anything it cannot read as git would stays unknown.
TEST(CommitCommand, WhetherAGitCommandLineAmends) {
  struct Case {
    // Words already split, so no shell reading takes place; a command inside `sh -c` remains one
    // opaque word.
    std::vector<std::string> argv;
    std::optional<bool> amends;
  };
  // The same letter differs by place: -C before commit is a directory, after it a commit whose
  // message is reused, and in both places the next word is its value. `--amen` is long enough to
  // name one option, `--a` is not. Of --amend and --no-amend the later one holds.
  const std::vector<Case> cases{
      {{"git", "commit", "--amend", "-m", "x"}, true},
      {{"/usr/bin/git", "-C", "sub", "-c", "a.b=c", "commit", "--amen"}, true},
      {{"git", "commit", "--allow-empty", "-m", "x"}, false},
      {{"git", "commit", "-m", "--amend"}, false},  // the message
      {{"git", "commit", "-C", "HEAD", "--allow-empty"}, false},
      {{"git", "commit", "--", "--amend"}, false},  // a path
      {{"git", "commit", "--allow-empty", "--amend", "--no-amend"}, false},
      {{"git", "ci", "--amend"}, std::nullopt},  // an alias
      {{"git", "commit", "--a"}, std::nullopt},
      {{"git", "merge", "topic"}, std::nullopt},
      {{"sh", "-c", "git commit --amend"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, and the last row has no words.
    SCOPED_TRACE(c.argv.empty() ? std::string() : c.argv.back());
    EXPECT_EQ(commit_argv_amends(c.argv), c.amends);
  }
}

// An assignment in front of a command lasts for that command and its children, so `bash -c 'git
// commit'` inherits it but the commit after `git status;` does not. Standing alone it needs export
// to reach git, and `env -u` takes it out again. The value counts too: 0 waives nothing.
TEST(CommitCommand, WaivedOnlyWhereTheSkipIsHandedToGit) {
  check_cases(
      {
          {"SKIP_ATTESTATION=1 git commit -m x", {{"", false, true}}},
          {"env SKIP_ATTESTATION=1 /usr/bin/git commit", {{"", false, true}}},
          {"export SKIP_ATTESTATION=1; git commit -m x", {{"", false, true}}},
          {"SKIP_ATTESTATION=1 bash -c 'git commit'", {{"", false, true}}},
          {"SKIP_ATTESTATION=1; git commit", {{}}},  // a shell variable git never sees
          {"SKIP_ATTESTATION=0 git commit", {{}}},
          {"export SKIP_ATTESTATION=1; env -u SKIP_ATTESTATION git commit", {{}}},
          {"SKIP_ATTESTATION=1 git status; git commit", {{}}},
      },
      "/w/r");
}

// `$PWD` is where the line is at that point, wherever it names a directory
// or a git dir; any other expansion stays unknown.
TEST(CommitCommand, PwdIsWhereTheLineIs) {
  // The expansion happens when the shell reaches the word, not when git runs: GIT_DIR exported as
  // `$PWD/.git` stays /w/r/.git after `cd a`. For the same reason `-C $PWD/../b` does not move a
  // --git-dir written with $PWD. `$PWDX` is another variable, so the run keeps /w/r and is not
  // exact.
  check_cases(
      {
          {"GIT_DIR=\"$PWD/.git\" git commit -m x", {{"", false, false, "/w/r/.git"}}},
          {"cd sub && GIT_DIR=${PWD}/../.git GIT_WORK_TREE=$PWD/.. git commit",
           {{"/w/r/sub", false, false, "/w/r/.git", "/w/r"}}},
          {"export GIT_DIR=$PWD/.git; cd a; git commit", {{"/w/r/a", false, false, "/w/r/.git"}}},
          {"git --git-dir=$PWD/.git -C $PWD/../b commit", {{"/w/b", false, false, "/w/r/.git"}}},
          {"cd $PWD/a && git commit", {{"/w/r/a"}}},
          {"cd $PWDX && git commit", {{"/w/r", false, false, "", "", false}}},
      },
      "/w/r");
}

// Where a line's commands run, for the calls whose commit the line does not
// show: every directory and git dir it names, once, the start first.
TEST(CommitCommand, TheDirectoriesALineNames) {
  struct Case {
    const char* line;
    std::vector<std::string> directories;
  };
  // Repeated -C options of make add up before anything is listed: ../B, sub and ../c lead to /w/B,
  // /w/B/sub and /w/B/c, and just the last appears. A git dir is listed as itself, not as its
  // parent. Directories behind unknown variables are left out, which is why the last row keeps
  // nothing but the start.
  const std::vector<Case> cases{
      {"ls -la", {"/w/r"}},
      {"make -C ../B commit", {"/w/r", "/w/B"}},
      {"make -s -C ../B -C sub --directory=../c commit", {"/w/r", "/w/B/c"}},
      {"make -C../B commit && gmake --directory ../D", {"/w/r", "/w/B", "/w/D"}},
      {"cd ../B && sh c.sh", {"/w/r", "/w/B"}},
      {"(cd ../B; ./c.sh); pushd ../C && make", {"/w/r", "/w/B", "/w/C"}},
      {"git -C ../B log && env -C ../E ./x", {"/w/r", "/w/B", "/w/E"}},
      {"GIT_DIR=../B/.git GIT_WORK_TREE=../B git commit -m x", {"/w/r", "/w/B/.git", "/w/B"}},
      {"export GIT_DIR=$PWD/../F/.git; sh c.sh", {"/w/r", "/w/F/.git"}},
      {"bash -c 'cd ../G && make commit'", {"/w/r", "/w/G"}},
      {"cd $X && make -C $Y", {"/w/r"}},
  };
  for (const Case& c : cases) {
    std::vector<Path> expected;
    // Converted to paths so that the whole vectors can be compared, order and absence of
    // duplicates included.
    for (const std::string& d : c.directories) expected.emplace_back(d);
    EXPECT_EQ(named_directories(c.line, "/w/r"), expected) << c.line;
  }
}

TEST(CommitCommand, HomeAndARelativeStartAreResolved) {
  const char* home = std::getenv("HOME");
  // Building a Path from a null pointer is undefined, so the test has to stop here if HOME is
  // unset.
  ASSERT_NE(home, nullptr);
  const auto runs = git_commits("cd ~/p && git commit; cd $HOME && git commit; cd && git commit", "/w/r");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].directory, (Path(home) / "p").lexically_normal());
  // $HOME is an expansion with a known value, unlike `$DIR`, so the run stays exact.
  EXPECT_TRUE(runs[1].exact);
  EXPECT_EQ(runs[2].directory, runs[1].directory);
  const auto relative = git_commits("git commit", "sub/dir/");
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_TRUE(relative[0].directory.is_absolute());
  // The filename of a path ending in a slash is empty; getting "dir" shows that the slash of
  // "sub/dir/" was dropped.
  EXPECT_EQ(relative[0].directory.filename(), "dir");
}

}  // namespace
}  // namespace vorbix::agents::commit_command
