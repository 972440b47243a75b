// Git's files read without git: every answer given is the one real git
// gives in the same repository, and whatever is not plain is left to git.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace gf = platform::git;
namespace stdfs = std::filesystem;

// `git args` in `dir`; its stripped output, or "<failed>".
std::string git_in(const stdfs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::RunOptions options;
  options.cwd = dir;
  const auto r = platform::process::run(argv, options);
  // A failed run gives a marker of its own, so it stays apart from a run that succeeded and
  // printed nothing, which strips to an empty string.
  return r.ok() ? platform::text::strip(r.out) : "<failed>";
}

// Checks the reader against git for one work tree. The ASSERT in here ends this helper alone and
// not the test that called it, so the later states are still tried after a HEAD that could not be
// read.
void expect_head_as_git_says(const stdfs::path& dir, const std::string& what) {
  const gf::Head head = gf::read_head(dir);
  ASSERT_TRUE(head.known) << what;
  // On an unborn branch rev-parse exits with an error, so git_in gives "<failed>", the same word
  // that stands in for a missing commit. Both sides then agree that there is none.
  EXPECT_EQ(head.commit.value_or("<failed>"), git_in(dir, {"rev-parse", "--verify", "-q", "HEAD"})) << what;
  EXPECT_EQ(head.unborn, !head.commit) << what;
  // A missing branch passes unchecked here. Callers that expect one, or expect none, have to test
  // has_value themselves.
  if (head.branch) { EXPECT_EQ(*head.branch, git_in(dir, {"rev-parse", "--abbrev-ref", "HEAD"})) << what; }
}

// One repository is led from state to state, and each state is compared with git's own answer. The
// linked work tree comes last because it needs a commit that main has already left behind.
TEST(GitFiles, HeadInEveryPlainStateIsGits) {
  TempHome home;
  TempRepo repo;
  expect_head_as_git_says(repo.root(), "unborn branch");
  EXPECT_TRUE(gf::read_head(repo.root()).unborn);
  EXPECT_FALSE(gf::read_head(repo.root()).branch) << "git prints no branch for an unborn one";

  repo.write("a.txt", "a\n");
  // Kept as the start of the linked work tree further down. By then main has moved on, so a reader
  // that took the main work tree's HEAD by mistake would give another commit.
  const std::string first = repo.commit("a");
  struct Step {
    const char* what;
    std::vector<std::vector<std::string>> git;
    bool branch_from_files;
  };
  // The steps build on each other and cannot be reordered: the tag made in one is packed in the
  // next and deleted before HEAD is detached. With a tag also called main, git shortens the branch
  // to "heads/main", and the reader leaves the branch open while still giving the commit.
  // Detached, git prints "HEAD" as the branch, and so must the reader.
  const std::vector<Step> steps = {
      {"loose ref", {}, true},
      {"packed ref", {{"pack-refs", "--all"}}, true},
      {"packed and loose, loose newer", {{"commit", "-q", "--allow-empty", "-m", "b"}}, true},
      {"a tag of the branch's name", {{"tag", "main"}}, false},
      {"packed tag of the branch's name", {{"pack-refs", "--all"}}, false},
      {"detached", {{"tag", "-d", "main"}, {"checkout", "-q", "--detach"}}, true},
      {"other branch", {{"checkout", "-q", "-b", "topic/x"}}, true},
  };
  for (const Step& step : steps) {
    for (const auto& args : step.git) repo.git(args);
    expect_head_as_git_says(repo.root(), step.what);
    EXPECT_EQ(gf::read_head(repo.root()).branch.has_value(), step.branch_from_files) << step.what;
  }
  // HEAD is on topic/x by now, so main is read by its full name. The last pack-refs ran after
  // commit "b" and main has not moved since, so its value comes from packed-refs. Git can be asked
  // for plain "main" because the tag is gone.
  EXPECT_EQ(gf::read_ref(*gf::locate(repo.root()), "refs/heads/main").commit,
            git_in(repo.root(), {"rev-parse", "main"}));

  // A linked work tree: its own HEAD, the shared refs.
  TempDir linked_parent;
  // The directory does not exist yet; git creates it inside the temporary parent.
  const stdfs::path linked = linked_parent.path() / "wt";
  repo.git({"worktree", "add", "-q", "-b", "side", linked.string(), first});
  expect_head_as_git_says(linked, "linked work tree");
  EXPECT_EQ(gf::read_head(linked).commit, first);
  EXPECT_EQ(gf::read_head(linked).branch, "side");
  const auto dirs = gf::locate(linked);
  ASSERT_TRUE(dirs);
  // Compared as directories on disk and not as text, since git may write the same place with
  // another spelling.
  EXPECT_TRUE(stdfs::equivalent(dirs->common_dir, repo.root() / ".git"));
  // The new branch has a name in the linked HEAD but no ref in the shared directory, so the lookup
  // must end as unborn and not as unknown.
  repo.git({"-C", linked.string(), "checkout", "-q", "--orphan", "fresh"});
  expect_head_as_git_says(linked, "unborn branch in a linked work tree");
  // Git tells a linked work tree's hooks its git directory; another there moves the repository.
  home.setenv("GIT_DIR", dirs->git_dir.string());
  EXPECT_TRUE(gf::read_head(linked).known);
  // This is the common directory, which is the main work tree's git directory and not the linked
  // one's. Answering from the linked files would contradict what git reads under this variable.
  home.setenv("GIT_DIR", (repo.root() / ".git").string());
  EXPECT_FALSE(gf::read_head(linked).known);
  home.unsetenv("GIT_DIR");
}

TEST(GitFiles, WhatIsNotPlainIsLeftToGit) {
  TempHome home;
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("a");
  // Git follows alias on to main and finds a commit. The reader has to notice that the branch file
  // holds another "ref:" line and not a commit id.
  repo.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  // HEAD is written by hand so that its text is exactly this. The unnamed stream closes at the end
  // of the statement, so the bytes are on disk before the next line reads them; the other one-line
  // writes in these tests count on the same.
  std::ofstream(repo.root() / ".git" / "HEAD", std::ios::trunc) << "ref: refs/heads/alias\n";
  EXPECT_FALSE(gf::read_head(repo.root()).known) << "a branch that is itself a symbolic ref";
  std::ofstream(repo.root() / ".git" / "HEAD", std::ios::trunc) << "ref: refs/tags/v1\n";
  EXPECT_FALSE(gf::read_head(repo.root()).known) << "HEAD on something other than a branch";
  // With a plain HEAD back in the same repository the reader answers again, which ties the two
  // refusals above to HEAD's text.
  std::ofstream(repo.root() / ".git" / "HEAD", std::ios::trunc) << "ref: refs/heads/main\n";
  EXPECT_TRUE(gf::read_head(repo.root()).known);
  // The value names the very root being read, so nothing would change for git, yet the variable
  // being set is enough for both readers to decline.
  home.setenv("GIT_WORK_TREE", repo.root().string());
  EXPECT_FALSE(gf::read_head(repo.root()).known);
  EXPECT_FALSE(gf::read_identity(repo.root()));
  home.unsetenv("GIT_WORK_TREE");
  TempDir plain;
  EXPECT_FALSE(gf::locate(plain.path())) << "no repository";
}

// Every branch tip `git for-each-ref refs/heads/` lists, by ref.
std::map<std::string, std::string> tips_from_git(const stdfs::path& dir) {
  // Each line holds the commit and then the ref, and the map is keyed by the ref. A failed run
  // gives the single word "<failed>", which is not two words, so it adds nothing and the map stays
  // empty.
  std::map<std::string, std::string> tips;
  for (const std::string& line : platform::text::splitlines(
           git_in(dir, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/"}))) {
    const auto words = platform::text::split_whitespace(line);
    if (words.size() == 2) tips[words[1]] = words[0];
  }
  return tips;
}

TEST(GitFiles, BranchTipsAreWhatForEachRefLists) {
  TempHome home;
  TempRepo repo;
  // Locates the repository anew on each call. It dereferences the result, so it may be called only
  // while there is a repository to find.
  const auto dirs = [&] { return *gf::locate(repo.root()); };
  // An empty map is an answer, "no branches", and differs from no value, which means that git has
  // to be asked.
  EXPECT_EQ(gf::read_branch_tips(dirs()), (std::map<std::string, std::string>{})) << "unborn: no branch yet";
  repo.write("a.txt", "a\n");
  const std::string first = repo.commit("a");
  // Each step starts from the refs the one before it left. After pack-refs, branch b exists in
  // packed-refs alone, so deleting it tests that the reader finds no trace there. The commit
  // before that leaves main both packed and loose, where the loose value must win.
  const std::vector<std::pair<const char*, std::vector<std::vector<std::string>>>> steps = {
      {"one loose branch", {}},
      {"nested names", {{"branch", "topic/deep/x"}, {"branch", "b"}}},
      {"all packed", {{"pack-refs", "--all"}}},
      {"packed, one loose newer", {{"commit", "-q", "--allow-empty", "-m", "b"}}},
      {"a branch deleted from packed-refs", {{"branch", "-D", "b"}}},
      {"tags and remotes are no branches", {{"tag", "v1"}, {"update-ref", "refs/remotes/origin/main", first}}},
  };
  for (const auto& [what, git] : steps) {
    for (const auto& args : git) repo.git(args);
    const auto tips = gf::read_branch_tips(dirs());
    ASSERT_TRUE(tips) << what;
    EXPECT_EQ(*tips, tips_from_git(repo.root())) << what;
  }
  // A lock file git is writing is no branch; a symbolic ref is git's to read.
  std::ofstream(repo.root() / ".git" / "refs" / "heads" / "main.lock") << first << "\n";
  EXPECT_EQ(*gf::read_branch_tips(dirs()), tips_from_git(repo.root()));
  // Removed so that the refusal below can come from the symbolic ref alone.
  stdfs::remove(repo.root() / ".git" / "refs" / "heads" / "main.lock");
  repo.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  // One symbolic ref withholds the whole map. A list with just that branch left out would look
  // complete to the caller.
  EXPECT_FALSE(gf::read_branch_tips(dirs()));
}

// The aliases `git config --local --get-regexp '^alias\.'` lists.
std::vector<std::pair<std::string, std::string>> aliases_from_git(const stdfs::path& dir) {
  std::vector<std::pair<std::string, std::string>> aliases;
  const std::string out = git_in(dir, {"config", "--local", "--get-regexp", "^alias\\."});
  // Git exits with an error when no key matches, so a failed run is read here as a config without
  // aliases.
  for (const std::string& line : platform::text::splitlines(out == "<failed>" ? "" : out)) {
    // For "alias.ci commit -q" the space is at 8: the name is the 2 characters from 6, "ci", and
    // the value is the rest from 9, "commit -q". A key without a value prints no space and is
    // skipped.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string name = line.substr(6, space - 6);
    // A dot left in the name means a subsection: [alias "x"] with ci prints as "alias.x.ci", which
    // gives "x.ci" and is dropped.
    if (name.find('.') == std::string::npos) aliases.emplace_back(name, line.substr(space + 1));
  }
  return aliases;
}

TEST(GitFiles, AliasesAreWhatGitConfigLists) {
  TempHome home;
  TempRepo repo;
  const stdfs::path config = repo.root() / ".git" / "config";
  // Each case rewrites the whole file, so the core section goes back in front every time to keep
  // it a repository's config, and no alias carries over to the next case.
  const std::string base = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
  struct Case {
    const char* text;
    bool plain;
  };
  // Git lowercases section and key names, so "CI" under [Alias] must come back as "ci", with its
  // trailing comment cut off. The result is a list compared in order, so aliases split over two
  // sections must keep the file's order. An include is declined although the file it names is not
  // there.
  const Case cases[] = {
      {"", true},
      {"[alias]\n\tci = commit\n\tst = status -sb\n", true},
      {"[Alias]\n\tCI = commit -q  # note\n[user]\n\tname = x\n[alias]\n\tco = checkout\n", true},
      {"[alias]\n\tcm = \"commit -m\"\n\tsh = !sh -c 'git commit'\n", true},
      {"[alias \"x\"]\n\tci = commit\n[alias]\n\tone = commit\n", true},
      {"[alias]\n\tci = commit \\\n -q\n", true},
      {"[include]\n\tpath = aliases.config\n", false},
  };
  for (const Case& c : cases) {
    std::ofstream(config, std::ios::trunc) << base << c.text;
    const auto aliases = gf::read_local_aliases(repo.root());
    EXPECT_EQ(aliases.has_value(), c.plain) << c.text;
    if (aliases) { EXPECT_EQ(*aliases, aliases_from_git(repo.root())) << c.text; }
  }
  home.setenv("GIT_CONFIG_PARAMETERS", "'alias.x'='commit'");
  EXPECT_FALSE(gf::read_local_aliases(repo.root()));
}

// The identity map `git config --get` gives, as detect_git_author builds it.
Json identity_from_git(const stdfs::path& dir) {
  // A key that is missing and a key set to nothing are both left out. For a config holding just
  // "email =" the expected identity is therefore an empty object, not one with an empty email.
  Json identity = Json::object();
  for (const char* key : {"name", "email"}) {
    const std::string value = git_in(dir, {"config", "--get", std::string("user.") + key});
    if (value != "<failed>" && !value.empty()) identity[key] = value;
  }
  return identity;
}

TEST(GitFiles, IdentityIsWhatGitConfigSays) {
  TempHome home;
  TempRepo repo;
  // The repository's own values win over the global file, so they have to go before the global
  // texts below can show.
  repo.git({"config", "--unset", "user.name"});
  repo.git({"config", "--unset", "user.email"});
  struct Case {
    const char* global;
    bool plain;
  };
  // The quoted name joins into "Ann   Quoted": git_in strips the outer blanks, while the three
  // inside the quotes stay. Of two names the last one counts, and [user "work"] is another key
  // altogether. A key without "=" is tolerated in [other] but declined in [user], where it would
  // be part of the answer.
  const Case cases[] = {
      {"[user]\n\tname = Ann Example\n\temail = ann@example.com\n", true},
      {"[User]\n  Name=\"  Ann   \"\"Quoted\" # a comment\n EMAIL = ann@x ; another\n", true},
      {"[user]\nname = a\tb  c  \n[user \"work\"]\nname = Not Me\n[core]\neditor = vi\n", true},
      {"[user]\nname = First\nname = Last\n[other]\nflag\n", true},
      {"[user]\nemail =\n", true},
      {"# nothing but a comment\n", true},
      {"[user]\nname = with \\\"escape\\\"\n", false},
      {"[include]\npath = other.gitconfig\n[user]\nname = a\n", false},
      {"[includeIf \"gitdir:~/\"]\npath = x\n", false},
      {"[user]\nname\n", false},
      {"[user]\nname = \"open\n", false},
  };
  for (const Case& c : cases) {
    std::ofstream(home.path() / ".gitconfig", std::ios::trunc) << c.global;
    const std::optional<Json> identity = gf::read_identity(repo.root());
    EXPECT_EQ(identity.has_value(), c.plain) << c.global;
    if (identity) { EXPECT_EQ(*identity, identity_from_git(repo.root())) << c.global; }
  }
  // The repository's config over the global one, the XDG file under both.
  std::ofstream(home.path() / ".gitconfig", std::ios::trunc) << "[user]\nname = Global\nemail = g@x\n";
  stdfs::create_directories(home.path() / ".config" / "git");
  std::ofstream(home.path() / ".config" / "git" / "config") << "[user]\nname = Xdg\n";
  repo.git({"config", "user.email", "local@x"});
  // The name is Global because the repository's was unset and the XDG file ranks lowest; the email
  // is the repository's. Layers taken in the wrong order would show as "Xdg" or "g@x".
  EXPECT_EQ(gf::read_identity(repo.root()), (Json{{"name", "Global"}, {"email", "local@x"}}));
  EXPECT_EQ(*gf::read_identity(repo.root()), identity_from_git(repo.root()));
  // Configuration passed on git's command line reaches git alone.
  home.setenv("GIT_CONFIG_PARAMETERS", "'user.name'='Cli'");
  EXPECT_FALSE(gf::read_identity(repo.root()));
  home.unsetenv("GIT_CONFIG_PARAMETERS");
  // This variable makes git read the named file in place of both ~/.gitconfig and the XDG file, so
  // the name changes from Global to Xdg.
  home.setenv("GIT_CONFIG_GLOBAL", (home.path() / ".config" / "git" / "config").string());
  EXPECT_EQ(*gf::read_identity(repo.root()), identity_from_git(repo.root()));
  // The value is spelled out as well, since the comparison above would also hold if both sides had
  // no name.
  EXPECT_EQ(gf::read_identity(repo.root())->value("name", ""), "Xdg");
}

// The origin URL `git config --local --includes --get` gives, "<none>" when
// git prints nothing for it.
std::string origin_from_git(const stdfs::path& dir) {
  const std::string value = git_in(dir, {"config", "--local", "--includes", "--get", "remote.origin.url"});
  return value == "<failed>" ? "<none>" : value;
}

TEST(GitFiles, OriginUrlIsWhatGitConfigSays) {
  TempHome home;
  TempRepo repo;
  const stdfs::path config = repo.root() / ".git" / "config";
  const std::string base = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
  struct Case {
    const char* text;
    bool plain;
  };
  // A quoted subsection keeps its case, so [remote "Origin"] is not origin and the answer is a
  // known absence. The dotted form is lowercased, so [remote.Origin] does match, while
  // [remote.origin.x] names a longer key and does not. Of two url lines the last one counts.
  const Case cases[] = {
      {"[remote \"origin\"]\n\turl = git@example.com:team/app.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
       true},
      {"[remote \"upstream\"]\n\turl = https://example.com/up.git\n", true},
      {"[remote \"Origin\"]\n\turl = https://example.com/case.git\n", true},
      {"[Remote \"origin\"]\n\tURL = \"https://example.com/a b.git\" # note\n", true},
      {"[remote \"origin\"]\n\turl = https://first.example/x.git\n\turl = https://second.example/x.git\n", true},
      {"[remote \"origin\"]\n\turl =\n", true},
      {"[user]\n\tname = with \\\"escape\\\"\n[remote \"origin\"]\n\turl = https://example.com/e.git\n", true},
      {"[remote \"origin\"]\n\turl = https://example.com/\\\"q\\\".git\n", false},
      {"[remote \"ori\\\"gin\"]\n\turl = https://example.com/o.git\n", false},
      {"[remote.Origin]\n\turl = https://example.com/old.git\n", true},
      {"[remote.origin.x]\n\turl = https://example.com/dots.git\n", true},
      {"[include]\n\tpath = extra.config\n", false},
      {"[remote \"origin\"]\n\tmirror\n", false},
  };
  for (const Case& c : cases) {
    std::ofstream(config, std::ios::trunc) << base << c.text;
    const gf::LocalValue url = gf::read_origin_url(repo.root());
    if (c.plain) {
      ASSERT_TRUE(url.known) << c.text;
      EXPECT_EQ(url.value.value_or("<none>"), origin_from_git(repo.root())) << c.text;
    } else if (url.known) {
      // Not read, or read exactly as git does.
      EXPECT_EQ(url.value.value_or("<none>"), origin_from_git(repo.root())) << c.text;
    }
  }
  // An origin in another work tree's config, or passed on git's command
  // line, is git's to tell.
  std::ofstream(config, std::ios::trunc) << base << "[remote \"origin\"]\n\turl = https://example.com/w.git\n";
  home.setenv("GIT_CONFIG_PARAMETERS", "'remote.origin.url'='https://cli.example/x.git'");
  EXPECT_FALSE(gf::read_origin_url(repo.root()).known);
  home.unsetenv("GIT_CONFIG_PARAMETERS");
  // The config does not turn on extensions.worktreeConfig, yet the presence of this file is enough
  // to decline.
  std::ofstream(repo.root() / ".git" / "config.worktree") << "[remote \"origin\"]\n\turl = https://wt.example/x.git\n";
  EXPECT_FALSE(gf::read_origin_url(repo.root()).known);
}

// The index can carry the id of the tree last written from it, and the reader gives that id while
// it still stands for the root. Staging a path voids it for each directory above that path, up to
// the root, and write-tree fills it in again.
TEST(GitFiles, IndexTreeIsTheTreeGitWritesOrNone) {
  TempHome home;
  TempRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("dir/sub/b.txt", "b\n");
  repo.commit("first");
  const stdfs::path index = repo.root() / ".git" / "index";
  struct Step {
    const char* what;
    std::vector<std::vector<std::string>> git;
    bool valid;  // the root's cached tree stands
  };
  // The steps share one index, so each undoes or builds on the last: dir/new.txt, added with
  // intent alone, keeps write-tree from leaving a valid root until the next step takes it out
  // again.
  const std::vector<Step> steps = {
      {"after a commit", {}, true},
      {"a staged edit invalidates the root", {{"add", "a.txt"}}, false},
      {"written again", {{"write-tree"}}, true},
      {"intent to add invalidates the root", {{"add", "-N", "dir/new.txt"}, {"write-tree"}}, false},
      {"extended flags",
       {{"rm", "-q", "--cached", "dir/new.txt"}, {"update-index", "--skip-worktree", "a.txt"}, {"write-tree"}},
       true},
      {"index version 4", {{"update-index", "--index-version", "4"}, {"write-tree"}}, true},
      {"version 4, edited", {{"add", "dir/sub/b.txt"}}, false},
      {"split index", {{"update-index", "--split-index"}, {"write-tree"}}, false},
  };
  // Both files change before the loop, but the index does not see that until a step adds them. The
  // first step therefore still finds the committed tree valid.
  repo.write("a.txt", "a2\n");
  repo.write("dir/new.txt", "n\n");
  for (const Step& step : steps) {
    // A step holds git arguments and nothing else, so this edit hangs on the step's name. If the
    // step were renamed without this line, add would find nothing new and the root would stay
    // valid against the expectation.
    if (std::string(step.what) == "version 4, edited") repo.write("dir/sub/b.txt", "b2\n");
    for (const auto& args : step.git) repo.git(args);
    // Read before git's write-tree runs, since that command stores the tree in the index and would
    // make an invalid root valid. Below it runs just for a root already found valid.
    const std::optional<std::string> tree = gf::index_root_tree(index);
    ASSERT_EQ(tree.has_value(), step.valid) << step.what;
    if (tree) { EXPECT_EQ(*tree, git_in(repo.root(), {"write-tree"})) << step.what; }
  }
  std::ofstream(repo.root() / "garbage", std::ios::binary) << "DIRC\0\0\0\2\0\0\0\5short";
  EXPECT_FALSE(gf::index_root_tree(repo.root() / "garbage"));
  EXPECT_FALSE(gf::index_root_tree(repo.root() / "missing"));
  // The index a hook is handed.
  const auto dirs = gf::locate(repo.root());
  ASSERT_TRUE(dirs);
  EXPECT_EQ(gf::index_file(*dirs), index);
  home.setenv("GIT_INDEX_FILE", ".git/index.lock");
  // The relative value comes back as given, not joined to the git directory or the work tree.
  EXPECT_EQ(gf::index_file(*dirs), stdfs::path(".git/index.lock"));
}

// A loose object may be read directly only while nothing redirects its name. The test first shows
// a plain read, then sets and lifts each redirection in turn, damages the stored file, and packs
// the repository last because that removes the loose file.
TEST(GitFiles, LooseObjectIsReadOnlyWhereGitWouldReadThatObject) {
  TempHome home;
  TempRepo repo;
  repo.write("a.txt", "a\n");
  const std::string first = repo.commit("first");
  repo.write("b.txt", "b\n");
  const std::string second = repo.commit("second");
  const auto dirs = gf::locate(repo.root());
  ASSERT_TRUE(dirs);
  auto read = [&](const std::string& sha) { return gf::read_loose_object(*dirs, sha, "commit"); };
  ASSERT_TRUE(read(second));
  EXPECT_EQ(platform::text::strip(*read(second)), git_in(repo.root(), {"cat-file", "commit", second}));
  EXPECT_FALSE(gf::read_loose_object(*dirs, second, "tree")) << "another type";
  // To git this names the same commit, but the reader takes an object id and resolves no names.
  EXPECT_FALSE(read("HEAD"));

  // Whatever could make git read another object under the name.
  struct Case {
    const char* what;
    // Each case must lift exactly what it set, because the object has to be readable again before
    // the next one begins.
    std::function<void()> set, unset;
  };
  const stdfs::path git_dir = repo.root() / ".git";
  // Some of these would not alter this object at all: the shallow file names the first commit, not
  // the second, and the object directory is the usual one. Their presence alone is enough to
  // decline. Once packed, the replace ref has no file of its own, so packed-refs has to be
  // searched too.
  const std::vector<Case> cases = {
      {"a replace ref", [&] { repo.git({"replace", second, first}); }, [&] { repo.git({"replace", "-d", second}); }},
      {"a packed replace ref",
       [&] {
         repo.git({"replace", second, first});
         repo.git({"pack-refs", "--all"});
       },
       [&] { repo.git({"replace", "-d", second}); }},
      {"a shallow boundary", [&] { std::ofstream(git_dir / "shallow") << first << "\n"; },
       [&] { stdfs::remove(git_dir / "shallow"); }},
      {"grafts", [&] { std::ofstream(git_dir / "info" / "grafts") << second << "\n"; },
       [&] { stdfs::remove(git_dir / "info" / "grafts"); }},
      {"objects elsewhere", [&] { home.setenv("GIT_OBJECT_DIRECTORY", (git_dir / "objects").string()); },
       [&] { home.unsetenv("GIT_OBJECT_DIRECTORY"); }},
  };
  // A stream opened in a missing directory fails without a word, and the grafts case would then
  // test nothing.
  stdfs::create_directories(git_dir / "info");
  for (const Case& c : cases) {
    c.set();
    EXPECT_FALSE(read(second)) << c.what;
    c.unset();
    // Reading the object again shows that the case itself caused the refusal and that nothing of
    // it is left for the next.
    EXPECT_TRUE(read(second)) << "after " << c.what;
  }

  // Another object's bytes under the name, or a damaged file.
  const stdfs::path stored = git_dir / "objects" / second.substr(0, 2) / second.substr(2);
  const stdfs::path other = git_dir / "objects" / first.substr(0, 2) / first.substr(2);
  // Git stores loose objects read-only, so the rewrites below need the write bit first.
  stdfs::permissions(stored, stdfs::perms::owner_write, stdfs::perm_options::add);
  const std::string original = platform::fs::read_bytes(stored);
  // Written in place: a copy would take the other object's read-only mode.
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << platform::fs::read_bytes(other);
  // The bytes are a sound commit object of the right type, so checking the format and type would
  // let them pass. What gives them away is that they do not belong to the id asked for.
  EXPECT_FALSE(read(second)) << "another object's bytes";
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << original.substr(0, original.size() / 2);
  EXPECT_FALSE(read(second)) << "cut short";
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << original;
  // The original bytes are back, so the two refusals came from the contents and not from the
  // changed file mode.
  EXPECT_TRUE(read(second));

  // Packed, the object is git's to read.
  repo.git({"gc", "-q", "--prune=now"});
  EXPECT_FALSE(read(second));
}

}  // namespace
}  // namespace vorbix::testing
