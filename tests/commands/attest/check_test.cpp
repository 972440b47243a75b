// `vorbix check`: the gate's verdicts beside the committed gate script's, its
// blocks, the waiver, the stale-context warning and the process section it
// derives from the change's ledger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/sync/sync_fixture.hpp"
#include "support/console_capture.hpp"
#include "vorbix/commands/check.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both gates judge the same staged tree in the same environment, so if they drift apart, one of
// the two expectations below fails under the row's name and says which side moved.
TEST(CheckGate, SameVerdictAsTheGateScript) {
  struct Case {
    std::string name;
    std::string pending;  // "" for no file; "HASH" stands for the staged hash
    bool crlf_diff;
    bool skip;
    bool passes;
  } cases[] = {
      {"missing file", "", false, false, false},
      {"right hash", "staged_diff_hash: HASH\n", false, false, true},
      {"right hash, double quotes", "staged_diff_hash: \"HASH\"\n", false, false, true},
      {"right hash, single quotes", "staged_diff_hash: 'HASH'\n", false, false, true},
      {"wrong hash", "staged_diff_hash: 0000\n", false, false, false},
      {"diff_hash only", "diff_hash: HASH\n", false, false, true},
      {"CRLF diff", "staged_diff_hash: HASH\n", true, false, true},
      {"waived", "", false, true, true},
  };
  for (const Case& c : cases) {
    // A fresh repository for each row keeps a pending file or skip marker left by one row from
    // deciding the next.
    SyncRepo s;
    if (c.crlf_diff) {
      s.stage_change("crlf.txt");
    } else {
      s.repo.write("plain.txt", "plain\n");
      s.repo.stage({"plain.txt"});
    }
    // The hash exists only once something is staged, so HASH is filled in here and not in the
    // table. The double-quoted row, for instance, ends up with the real hash between double
    // quotes. An empty pending text writes no file at all.
    if (!c.pending.empty())
      s.attest("---\n" + platform::text::replace_all(c.pending, "HASH", s.staged_hash()) +
               "agent_model: m\nsummary: s\n---\n");
    // This lets the rows pass with minimal fields, but it does not waive the hash: the
    // missing-file and wrong-hash rows must still block with it set.
    std::map<std::string, std::string> env{{"VORBIX_NO_VERIFY", "1"}};
    if (c.skip) env["SKIP_ATTESTATION"] = "1";
    const Outcome script = s.run({"bash", kGateFile}, s.path(), env);
    const Outcome gate = s.vorbix({"check"}, env);
    // Only zero against non-zero is compared, so the two gates may use different failure codes.
    EXPECT_EQ(script.status == 0, c.passes) << c.name << " (script)\n" << script.all();
    EXPECT_EQ(gate.status == 0, c.passes) << c.name << " (check)\n" << gate.all();
    if (c.skip) { EXPECT_TRUE(s.exists(".vorbix/.skip-marker")) << c.name; }
  }
}

// What the before-tool gate reads from a shell line: whether it runs `git
// commit`, and whether SKIP_ATTESTATION=1 is assigned for it.
TEST(CheckGate, TheShellLinesThatRunGitCommit) {
  struct Case {
    const char* line;
    bool commits;
    bool waived;
  } cases[] = {
      {"git commit -m x", true, false},
      {"git add -A && git commit -qm 'feat: x'", true, false},
      {"cd sub; git -C .. -c user.name=x --no-pager commit", true, false},
      {"SKIP_ATTESTATION=1 git commit -m x", true, true},
      {"export SKIP_ATTESTATION=1; git commit -m x", true, true},
      {"env SKIP_ATTESTATION=1 /usr/bin/git commit", true, true},
      {"bash -c 'git commit -m x'", true, false},
      {"(git commit -m \"a; b\")", true, false},
      {"SKIP_ATTESTATION=0 git commit", true, false},
      {"git status && echo commit", false, false},
      {"git log --grep commit", false, false},
      {"echo 'git commit'", false, false},
      {"git commit-tree HEAD^{tree}", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const auto call = commands::check::_commit_call(c.line);
    EXPECT_EQ(call.has_value(), c.commits) << c.line;
    // The waiver is compared only when a commit was found; in the other rows the third column has
    // no effect.
    if (call) { EXPECT_EQ(call->waived, c.waived) << c.line; }
  }
}

// One repository goes through a chain of states: no pending file, a stale hash, bad fields, a
// directory in the file's place, then a valid hash with an old sync. The staged change stays the
// same throughout, so the hash taken at the top remains the right one.
TEST(CheckGate, BlocksAndWarnings) {
  SyncRepo s;
  s.stage_change();
  const std::string hash = s.staged_hash();

  const Outcome missing = s.vorbix({"check"});
  EXPECT_EQ(missing.status, 1);
  // The pre-commit's own box.
  EXPECT_THAT(missing.out, HasSubstr(platform::text::rstrip(hooks::scripts::required_text(hash))));
  EXPECT_THAT(missing.out, HasSubstr("  hash: " + hash + "\n"));

  // The recorded value has 20 characters so that the shortening shows: the Expected line prints
  // the first 16 and then dots.
  s.attest("staged_diff_hash: 0123456789abcdef0123\n");
  const Outcome stale = s.vorbix({"check"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_THAT(stale.out, HasSubstr("  Expected: 0123456789abcdef...\n"));
  EXPECT_THAT(stale.out, HasSubstr(platform::text::rstrip(hooks::scripts::stale_text("0123456789abcdef0123", hash))));

  // The hash matches now, so the block can only come from validating the fields, here the unknown
  // task_type.
  s.attest("staged_diff_hash: " + hash + "\nagent_model: m\nsummary: s\ntask_type: nonsense\n");
  const Outcome fields = s.vorbix({"check"});
  EXPECT_EQ(fields.status, 1) << fields.all();
  EXPECT_THAT(fields.out, HasSubstr("Skip validation: VORBIX_NO_VERIFY=1 git commit ..."));

  std::filesystem::create_directories(s.repo.root() / "dir-instead");
  // The file has to go first, because a directory cannot be created where a file already stands.
  std::filesystem::remove(s.repo.root() / kPending);
  std::filesystem::create_directory(s.repo.root() / kPending);
  EXPECT_EQ(s.vorbix({"check"}).status, 1) << "a pending path that is no file never passes";
  // The directory is still empty, so a plain remove is enough to clear the path for the next
  // attestation.
  std::filesystem::remove(s.repo.root() / kPending);
  s.attest("staged_diff_hash: " + hash + "\n");
  // Half a day past three keeps the result clear of a boundary: 3.5 days is cut to 3, and a slow
  // run cannot tip it to 4.
  const double synced = platform::time::now_seconds() - 3.5 * 86400;
  shared_services::shared::update_local_config(s.repo.root(), [&](Json& cfg) {
    cfg["cache"] = {{"last_synced", platform::time::utc_text(platform::time::TimePoint(
                                        std::chrono::seconds(static_cast<long long>(synced))))}};
  });
  // The attestation holds nothing but the hash, so --no-verify skips the field checks. The old
  // sync is reported on standard error and leaves the status at 0.
  const Outcome old = s.vorbix({"check", "--no-verify"});
  EXPECT_EQ(old.status, 0) << old.all();
  EXPECT_THAT(old.err, HasSubstr("Project context is 3 day(s) old · vorbix sync"));

  const TempRepo bare;  // never set up
  const Outcome quiet = s.vorbix({"check"}, {}, bare.root().string());
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.all(), "");
}

TEST(CheckGate, ProcessSectionFromTheLedgerWrittenOnce) {
  SyncRepo s;
  namespace ledger = services::ledger_service;
  // The change name is the link: the attestation below lists add-payments under
  // vorbix_change_specs, and these two marks are the 2 records the message counts.
  ledger::mark_milestone(s.repo.root(), "add-payments", "spec-approved");
  ledger::mark_milestone(s.repo.root(), "add-payments", "tests-run");
  s.stage_change();
  s.attest("---\n# agent's comment\nstaged_diff_hash: " + s.staged_hash() +
           "\nprovenance:\n  type: spec\n  vorbix_change_specs: [add-payments]\nsummary: s\n---\n");

  const Outcome first = s.vorbix({"check", "--no-verify"});
  EXPECT_EQ(first.status, 0) << first.all();
  EXPECT_THAT(first.out, HasSubstr("process section derived from ledger [add-payments] — 2 records"));
  const std::string written = s.repo.read(kPending);
  // The input had front-matter fences; the rewritten file has none, so it loads as one plain YAML
  // document.
  EXPECT_THAT(written, Not(HasSubstr("---")));
  const Json loaded = platform::yaml::load(written);
  // The new section must come last in file order. Sorted by name, process would come first among
  // these keys, so this also relies on Json keeping insertion order. The emptiness test avoids
  // stepping back from the end of an empty map.
  EXPECT_EQ(loaded.items().begin() == loaded.items().end() ? "" : (--loaded.end()).key(), "process");
  // Owner read and write only, mode 0600.
  EXPECT_EQ(std::filesystem::status(s.repo.root() / kPending).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second run over the same ledger writes nothing and asks git only for the hash.
  const TempDir counter("vorbix-git-count");
  const auto real_git = platform::process::which("git");
  write_executable(counter.path() / "git",
                   "#!/bin/sh\necho x >> '" + (counter.path() / "count").string() + "'\nexec '" +
                       real_git->string() + "' \"$@\"\n");
  const Outcome second =
      s.vorbix({"check", "--no-verify"}, {{"PATH", counter.path().string() + ":" + s.path()}});
  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.out, Not(HasSubstr("process section")));
  // Byte equality shows that the section was not derived again or appended a second time.
  EXPECT_EQ(s.repo.read(kPending), written);
  EXPECT_EQ(platform::text::splitlines(platform::fs::read_bytes(counter.path() / "count")).size(), 1u);

  // A new milestone, but the pending file is staged: warned, not written.
  ledger::mark_milestone(s.repo.root(), "add-payments", "dod-checked");
  // The -f flag stages the file even if an ignore rule covers it.
  s.repo.git({"add", "-f", kPending});
  // Calling the step directly keeps the hash verdict out of it, so only the staged-file rule is
  // under test. The ledger holds a third milestone by now, so without that rule there would be
  // something to write.
  const Streams staged = capture_streams(
      [&] { commands::check::_inject_process_section(s.repo.root(), s.repo.root() / kPending); });
  EXPECT_THAT(staged.err, HasSubstr("attestation file is staged — process section not written (unstage it)"));
  EXPECT_EQ(s.repo.read(kPending), written);
}

}  // namespace
}  // namespace vorbix::testing
