// A commit as one `git show` (or its own object) tells it: the facts git
// gives and the patch hashed as the pending attestation's match hashes it.
#include <gtest/gtest.h>

#include <functional>

#include "services/sync_service/records_fixture.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::testing {
namespace {

namespace detail = sync::detail;

using ShownCommitTest = SyncRecordsTest;

// The one `git show` a post-commit run reads HEAD with hashes each commit's
// patch as the diff-tree match does, and gives the facts git gives.
TEST_F(ShownCommitTest, HashesThePatchAsTheMatchDoes) {
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps run in order in one repository, each on top of the last commit: the rename needs
  // a.txt from the first step and the mode change needs b.txt. They cover a root commit, CR LF and
  // lone CR, binary data and an empty diff. The binary content states its length of 5 because it
  // starts with a NUL.
  const std::vector<Step> steps{
      {"root with CR LF", [&] { repo_.write("a.txt", "one\r\ntwo\r\nlone\rcr\n"); }},
      {"rename with an edit",
       [&] {
         repo_.git({"mv", "a.txt", "b.txt"});
         repo_.write("b.txt", "one\r\ntwo\r\nlone\rcr\nthree\n");
       }},
      {"binary and non-ASCII names", [&] { repo_.write("d\xc3\xa9j\xc3\xa0.bin", std::string("\0\1\2\r\n", 5)); }},
      {"mode change", [&] { stdfs::permissions(root() / "b.txt", stdfs::perms(0755)); }},
      {"no change", [] {}},
  };
  for (const Step& step : steps) {
    step.change();
    repo_.stage();
    platform::process::RunOptions options;
    options.cwd = root();
    ASSERT_TRUE(platform::process::run({"git", "commit", "-q", "--allow-empty", "-m", step.what}, options).ok());
    const std::string sha = repo_.head();
    const std::optional<records::ShownCommit> shown = records::show_commit(root(), "HEAD", true);
    ASSERT_TRUE(shown) << step.what;
    EXPECT_EQ(shown->sha, sha);
    // The reference is the hash the match computes for the same sha, so a difference in how the
    // two read a patch shows here.
    EXPECT_EQ(shown->patch_hash, detail::_commit_diff_hash(root(), sha)) << step.what;
    // facts holds author date, author name, author e-mail and subject, in that order.
    EXPECT_EQ(shown->facts[3], step.what);
    EXPECT_EQ(shown->commit_time, std::stod(repo_.git({"log", "-1", "--format=%ct"})));
    // An absent answer becomes an empty ShownCommit, so it shows up as a mismatch instead of
    // dereferencing nothing.
    EXPECT_EQ(records::shown_commit(root(), sha).value_or(records::ShownCommit{}).patch_hash, shown->patch_hash)
        << "kept for the run";
  }
  // A merge has no one patch; its facts are still shown.
  const std::string base = repo_.head();
  // Both branches get a commit of their own, so the merge has two parents and no single patch to
  // hash.
  repo_.git({"checkout", "-q", "-b", "topic"});
  commit_file("t.txt", "t\n", "topic");
  repo_.git({"checkout", "-q", "main"});
  commit_file("m.txt", "m\n", "main");
  repo_.git({"merge", "-q", "--no-ff", "-m", "merge topic", "topic"});
  const std::optional<records::ShownCommit> merge = records::show_commit(root(), "HEAD", true);
  ASSERT_TRUE(merge);
  EXPECT_EQ(merge->parent_count, 2u);
  EXPECT_FALSE(merge->patch_hash);
  EXPECT_EQ(merge->facts[3], "merge topic");
  EXPECT_FALSE(records::show_commit(root(), "-p", false)) << "never an option";
  EXPECT_FALSE(records::show_commit(root(), "no-such-ref", false));
  EXPECT_NE(base, merge->sha);
}

// Commit objects of every shape the header reads, written as they stand.
std::string write_commit_object(TempRepo& repo, const std::string& text) {
  platform::process::RunOptions options;
  options.cwd = repo.root();
  options.stdin_data = text;
  // --literally makes git store the object without checking its form, which the broken ident below
  // needs. The id comes back with a line end, hence the strip.
  const auto r = platform::process::run({"git", "hash-object", "-t", "commit", "-w", "--literally", "--stdin"}, options);
  return platform::text::strip(r.out);
}

// Each object is read with git out of reach, and what that gives must agree with git's own account
// of the same sha. Objects the reader declines give no result and are not compared.
TEST_F(ShownCommitTest, FromItsObjectIsWhatGitShows) {
  const std::string base = commit_file("a.txt", "a\n", "base");
  const std::string tree = repo_.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
  const std::string head = "tree " + tree + "\nparent " + base + "\n";
  const std::string who = "author A U Thor <a@example.com> 1700000000 +0000\ncommitter C O Mitter <c@example.com> 1700000100 +0000\n";
  struct Case {
    const char* what;
    std::string object;
    bool plain;  // read without git
  };
  // Continuation lines of the signature start with a space, so " author not me" must not be taken
  // for the author header. The two subject lines join into "first line second". Author time
  // 1700000000 at -0730 is 2023-11-14T14:43:20-07:30. Latin-1 is converted without git, while
  // EUC-JP and an ident without angle brackets are left to it.
  const std::vector<Case> cases = {
      {"leading blank lines, a two-line subject with trailing white space, a body",
       head + who + "\n\n \t\nfirst line  \nsecond\t\n\nbody\n", true},
      {"a zone west of UTC with minutes, a spaced name, no e-mail",
       head + "author  Sp aced   <> 1700000000 -0730\ncommitter C <c@x> 1700000000 +0545\n\nsubject\n", true},
      {"a signature and other headers", head + who +
       "gpgsig -----BEGIN PGP SIGNATURE-----\n author not me\n -----END PGP SIGNATURE-----\nmergetag object x\n\ns\n",
       true},
      {"no message at all", head + who, true},
      {"root commit, across midnight", "tree " + tree + "\n" +
       "author R <r@x> 1703980799 -0100\ncommitter R <r@x> 1703980799 +1400\n\nroot\n", true},
      {"two parents", head + "parent " + base + "\n" + who + "\nmerge\n", true},
      {"a Latin-1 message", head + who + "encoding ISO-8859-1\n\nd\xe9j\xe0\n", true},
      {"a message in an encoding left to git", head + who + "encoding EUC-JP\n\nx\n", false},
      {"an unknown zone", head + "author Z <z@x> 1700000000 -0000\ncommitter Z <z@x> 1700000000 -0000\n\nzone\n", true},
      {"a broken ident", head + "author nobody 1700000000 +0000\ncommitter C <c@x> 1700000000 +0000\n\nx\n", false},
  };
  // One value per line: sha, parents, commit time, author date, name, e-mail and subject, matching
  // lines[0] to lines[6] below.
  const std::string format = "--format=%H%n%P%n%ct%n%aI%n%an%n%ae%n%s";
  for (const Case& c : cases) {
    const std::string sha = write_commit_object(repo_, c.object);
    ASSERT_EQ(sha.size(), 40u) << c.what;
    // Without git on PATH only the object can answer.
    std::optional<records::ShownCommit> shown;
    {
      const char* saved = std::getenv("PATH");
      // Copied at once, because the pointer from getenv may not outlive the setenv.
      const std::string path = saved ? saved : "";
      ::setenv("PATH", "/nonexistent", 1);
      // PATH has to be restored before the checks below, which run git.
      shown = records::show_commit(root(), sha, false);
      ::setenv("PATH", path.c_str(), 1);
    }
    ASSERT_EQ(shown.has_value(), c.plain) << c.what;
    if (!shown) continue;
    const std::vector<std::string> lines =
        platform::text::splitlines(repo_.git({"show", "-s", "--no-show-signature", format, sha}));
    // Six and not seven: a commit with no message may leave no subject line, and the subject then
    // counts as empty.
    ASSERT_GE(lines.size(), 6u) << c.what;
    EXPECT_EQ(shown->sha, lines[0]) << c.what;
    // A root commit has an empty parents line, which splits into 0 words.
    EXPECT_EQ(shown->parent_count, platform::text::split_whitespace(lines[1]).size()) << c.what;
    EXPECT_EQ(shown->commit_time, std::stod(lines[2])) << c.what;
    const std::string subject = lines.size() > 6 ? platform::text::strip(lines[6]) : "";
    EXPECT_EQ(shown->facts, (std::array<std::string, 4>{lines[3], lines[4], lines[5], subject})) << c.what;
  }
}

TEST_F(ShownCommitTest, TheGatesNoteGivesThePatchHashOnlyForItsOwnChange) {
  const std::string base = commit_file("a.txt", "a\n", "base");
  repo_.write("a.txt", "a\r\nlone\rcr\n");
  repo_.stage();
  // As `git commit` leaves the index for its hooks: its trees cached.
  repo_.git({"write-tree"});
  // Returns the staged diff's hash and records it in a note with HEAD and the tree the index would
  // write. Parent and tree together identify the change, so the commit that has both can take its
  // hash from the note.
  const std::string staged = shared_services::shared::hash_and_note_staged_diff(root());
  EXPECT_EQ(staged, shared_services::shared::get_staged_diff_hash(root()));
  const auto note = shared_services::shared::read_staged_note(root());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->parent, base);
  EXPECT_EQ(note->tree, repo_.git({"write-tree"}).substr(0, 40));
  EXPECT_EQ(note->diff_hash, staged);
  const std::string sha = repo_.commit("edit", false);
  const auto shown = records::show_commit(root(), "HEAD", true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->sha, sha);
  EXPECT_EQ(shown->patch_hash, staged) << "the staged diff's hash, as the gate saw it";

  // A note for another change: git's patch, never the note's hash.
  const std::string other(64, 'e');
  for (const char* what : {"another parent", "another tree", "garbled"}) {
    const std::string commit = commit_file("b.txt", std::string(what) + "\n", what);
    const std::string parent = repo_.git({"rev-parse", "HEAD^"}).substr(0, 40);
    const std::string tree = repo_.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    // Each note spoils one part and keeps the rest right: the first names the commit itself as its
    // own parent, the second a tree of all f, and the third leaves out the hash.
    const std::map<std::string, std::string> notes = {
        {"another parent", commit + " " + tree + " " + other + "\n"},
        {"another tree", parent + " " + std::string(40, 'f') + " " + other + "\n"},
        {"garbled", parent + " " + tree + "\n"},
    };
    platform::fs::write_atomic(paths::staged_note(root()), notes.at(what));
    const auto later = records::show_commit(root(), "HEAD", true);
    ASSERT_TRUE(later) << what;
    EXPECT_EQ(later->sha, commit);
    EXPECT_EQ(later->patch_hash, detail::_commit_diff_hash(root(), commit)) << what;
  }
}

}  // namespace
}  // namespace vorbix::testing
