// `vorbix attest` and `vorbix attest add` through the built binary in a
// repository set up as setup leaves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/sync/sync_fixture.hpp"
#include "services/sync_service/records_fixture.hpp"
#include "support/console_capture.hpp"
#include "support/tool_path.hpp"
#include "vorbix/commands/attest.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the keys in the order the map yields them, so a comparison with ElementsAre checks the
// order of fields as well as their presence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The bytes of every file under the repository's .vorbix/.
std::map<std::string, std::string> vorbix_files(const SyncRepo& s) {
  // Keyed by path, so comparing two of these maps shows files that were added, removed or changed.
  std::map<std::string, std::string> files;
  const auto dir = s.repo.root() / ".vorbix";
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = platform::fs::read_bytes(e.path());
  return files;
}

// Needs both a python3 that runs and its yaml module, so the cross-check with a second YAML reader
// is made only where it can be.
bool python_yaml_available() {
  return platform::process::run({"python3", "-c", "import yaml"}).ok();
}

TEST(Attest, WritesThePendingFileThatTheGateAndCheckAccept) {
  SyncRepo s;
  // The change has to be staged before staged_hash is called, since the hash is taken over what is
  // staged.
  s.stage_change();
  // The arch-changes value carries an unknown key, "foo", and the summary a dash outside ASCII;
  // the checks below follow both into the file.
  const Outcome r = s.vorbix({"attest", "--staged-diff-hash", s.staged_hash(), "--model", "claude-opus-4-6",
                              "--provenance", R"({"type": "ticket", "ref": "ENG-1"})", "--task-type", "feature",
                              "--rules", R"({"checked": true, "applicable": [{"id": "r1", "status": "compliant"}]})",
                              "--arch-changes", R"({"data_model": {"changed": false}, "foo": 1})", "--summary",
                              "Adds the ledger — with reasons"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_THAT(r.out, HasSubstr("Created .vorbix/.commit-attestation.yaml"));
  EXPECT_THAT(r.out, HasSubstr("Run 'git commit' — the pre-commit hook will verify the hash."));

  const std::string file = s.repo.read(kPending);
  EXPECT_EQ(file.substr(0, 4), "---\n");
  EXPECT_EQ(file.substr(file.size() - 4), "---\n");
  // The quotes keep the timestamp a string. A bare ISO timestamp would be read by many YAML
  // loaders as a date object.
  EXPECT_THAT(file, HasSubstr("timestamp: '"));
  // The delimiters are removed first because the closing --- would otherwise start a second YAML
  // document.
  const Json loaded = platform::yaml::load(records::strip_yaml_delimiters(file));
  EXPECT_THAT(keys_of(loaded), ElementsAre("staged_diff_hash", "timestamp", "agent_model", "provenance", "task_type",
                                           "rules", "changes", "summary"));
  EXPECT_TRUE(loaded["timestamp"].is_string());
  EXPECT_EQ(loaded["summary"], "Adds the ledger — with reasons");
  // The unknown "foo" was dropped without failing the command.
  EXPECT_THAT(keys_of(loaded["changes"]), ElementsAre("data_model"));
  if (python_yaml_available()) {
    const auto py = s.run({"python3", "-c",
                           "import sys, yaml; d = yaml.safe_load(open(sys.argv[1]).read().strip('-\\n'));"
                           "print(type(d['timestamp']).__name__, d['summary'] == 'Adds the ledger \\u2014 with reasons')",
                           (s.repo.root() / kPending).string()},
                          std::getenv("PATH"));
    EXPECT_EQ(py.out, "str True\n") << py.err;
  }

  // Run before the commit, while the change is still staged and the pending file can be compared
  // with it. The message shows the first 8 characters of the hash.
  const Outcome verified = s.vorbix({"check"});
  EXPECT_EQ(verified.status, 0) << verified.all();
  EXPECT_THAT(verified.out, HasSubstr("Attestation verified · " + s.staged_hash().substr(0, 8)));
  const Outcome commit = s.commit(s.path());
  EXPECT_EQ(commit.status, 0) << commit.all();
}

TEST(Attest, RefusalsLeaveEverythingAsItWas) {
  SyncRepo s;
  s.stage_change();
  // A pending file is already there, so a refused run that overwrote or removed it would show up
  // in the comparison at the end.
  s.attest("---\nstaged_diff_hash: old\n---\n");
  const auto before = vorbix_files(s);
  // The real hash, for the cases that must get past the mismatch check to reach the rule they are
  // about.
  const std::string hash = s.staged_hash();
  // Status 1 stands for a value the command itself turns down and 2 for an option value outside
  // its allowed set: "Feature" fails because the task types are matched by case. A model of one
  // space counts as missing. Where several fields are wrong, they are all listed in one run
  // instead of stopping at the first.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"attest"}, 1, "Missing required flags: --staged-diff-hash, --model, --summary"},
      {{"attest", "--staged-diff-hash", "0123456789abcdef0123", "--model", "m", "--summary", "s", "--rules", "{bad"},
       1, "Diff hash mismatch — staged changes have changed since hash was computed"},
      {{"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "s", "--provenance", "[]"}, 1,
       "--provenance must be a JSON object, got: list"},
      {{"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "s", "--provenance", "{}"}, 1,
       "provenance.type must be one of ['spec', 'ticket', 'ad-hoc', 'bug-fix'], got: None"},
      {{"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "s", "--rules", "{bad"}, 1,
       "Invalid --rules JSON: "},
      {{"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "s", "--task-type", "Feature"}, 2,
       "--task-type"},
      // The field rules name the flag that sets each field.
      {{"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "s"}, 1,
       "Missing required flag: --provenance\n✗ Missing required flag: --rules\n✗ Missing required flag: "
       "--arch-changes\n"},
      {{"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "s", "--provenance", R"({"type": "spec"})",
        "--rules", R"({"checked": "yes"})", "--arch-changes", R"({"architecture": []})"},
       1, "--rules: rules.checked must be true or false\n✗ --arch-changes: changes.architecture must be a mapping"},
      {{"attest", "--staged-diff-hash", hash, "--model", " ", "--summary", "s", "--provenance", R"({"type": "spec"})",
        "--rules", "true", "--arch-changes", R"({"architecture": {}})"},
       1, "Missing required flag: --model\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = s.vorbix(c.args);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.all();
    EXPECT_THAT(r.all(), HasSubstr(c.message));
  }
  // This case has both a wrong hash and broken --rules JSON. Only the mismatch may be reported, so
  // the hash is compared before the JSON is parsed. Both hashes are cut to 16 characters:
  // 0123456789abcdef0123 is shown as 0123456789abcdef...
  const Outcome stale = s.vorbix(cases[1].args);
  EXPECT_THAT(stale.all(), HasSubstr("  Provided: 0123456789abcdef..."));
  EXPECT_THAT(stale.all(), HasSubstr("  Current:  " + hash.substr(0, 16) + "..."));
  EXPECT_THAT(stale.all(), Not(HasSubstr("Invalid --rules")));
  // One comparison for all ten runs above; any of them leaving a trace would fail it.
  EXPECT_EQ(vorbix_files(s), before);

  // The example must work in a directory that is no repository and without a hash or summary.
  const TempDir outside("vorbix-outside");
  const Outcome example = s.vorbix({"attest", "--example", "--model", "x"}, {}, outside.path().string());
  EXPECT_EQ(example.status, 0);
  EXPECT_THAT(example.out, HasSubstr("staged_diff_hash"));
}

// A staged change git takes longer than ten seconds to print (a few hundred
// MB of text; here a git that waits before it prints the staged patch): the
// hash the gate takes is one `attest` takes too, and a wrong one is refused
// with its reason.
TEST(Attest, AChangeSlowToHashIsTakenAsTheGateTakesIt) {
  SyncRepo s;
  s.stage_change();
  const TempDir bin("vorbix-slow-git");
  // The real git is looked up before the wrapper is put in place, so the script can call it by its
  // full path and does not call itself.
  const auto git = platform::process::which("git");
  ASSERT_TRUE(git);
  // The arguments are padded with a space on each side so that --cached matches as a whole word
  // even when it comes first or last. Only those calls sleep, for 11 seconds; exec then hands the
  // unchanged arguments and the exit status over to the real git.
  write_executable(bin.path() / "slow" / "git", "#!/bin/sh\ncase \" $* \" in *' --cached '*) sleep 11;; esac\n"
                                                "exec '" + git->string() + "' \"$@\"\n");
  const std::string path =
      tool_path(bin.path() / "bin", {}, {{"vorbix", vorbix_binary()}, {"git", bin.path() / "slow" / "git"}});
  // With --no-verify the hash, model and summary are enough; without it the absent --provenance,
  // --rules and --arch-changes would be refused.
  const auto attest = [&](const std::string& hash) {
    return s.vorbix({"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "Adds a change", "--no-verify"},
                    {{"PATH", path}});
  };
  const Outcome wrong = attest(std::string(64, '0'));
  EXPECT_EQ(wrong.status, 1) << wrong.all();
  // The reason has to be the mismatch itself, so the slow diff was waited for and compared and not
  // given up on.
  EXPECT_THAT(wrong.all(), HasSubstr("Diff hash mismatch"));
  EXPECT_FALSE(s.exists(kPending));
  // The same slow git with the right hash. The pending file appears now and was absent after the
  // wrong one.
  const Outcome taken = attest(s.staged_hash());
  EXPECT_EQ(taken.status, 0) << taken.all();
  EXPECT_TRUE(s.exists(kPending));
}

TEST(AttestAdd, UsageAttachAndBackfill) {
  SyncRepo s;
  EXPECT_THAT(s.vorbix({"attest", "add"}).err, HasSubstr("Missing required options: --commit, --session, --task-type"));
  // Leaving out required options is a usage error with status 2, and so is giving --agent alone.
  EXPECT_EQ(s.vorbix({"attest", "add"}).status, 2);
  EXPECT_EQ(s.vorbix({"attest", "add", "--agent", "x"}).status, 2);

  // Attach: a commit recorded without an attestation gets the one written after.
  s.stage_change();
  // Taken before the commit, because afterwards nothing is staged and the hash of this change
  // could no longer be had this way.
  const std::string hash = s.staged_hash();
  // The --no-verify flag skips git's pre-commit hook but not post-commit, so the commit goes
  // through without an attestation and still ends up in the log as commit_unattested.
  ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, s.path()).status, 0);
  const std::string sha = s.repo.head();
  ASSERT_EQ(s.logged(sha)->value("event", ""), "commit_unattested");
  s.attest("---\nstaged_diff_hash: " + hash + "\nagent_model: m\nsummary: later\n---\n");
  // A 7-character abbreviation is accepted and resolved; the message prints 12 characters of the
  // full id.
  const Outcome attached = s.vorbix({"attest", "add", "--commit", sha.substr(0, 7)});
  EXPECT_EQ(attached.status, 0) << attached.all();
  EXPECT_THAT(attached.out, HasSubstr("Attached attestation to " + sha.substr(0, 12)));
  // The default of true makes an entry without the key fail too: the changed entry must say
  // outright that it has yet to be synced.
  EXPECT_EQ(s.logged(sha)->value("synced", true), false);
  // Attaching uses up the pending file, so it cannot be taken for the next commit's.
  EXPECT_FALSE(s.exists(kPending));

  // Backfill: a commit made by a past agent session whose transcript has no
  // token counts, through the command in process with a test adapter.
  s.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m", "docs: old work"});
  // This commit was made with core.hooksPath at /dev/null, so no hook recorded it. If one had, the
  // first backfill would already find an entry.
  const std::string old = s.repo.head();
  auto adapter = std::make_shared<TestAdapter>("codex-cli");
  adapter->telemetry_by_session["sess-1"] = telemetry_with("gpt-5", false);
  // The registry is replaced inside this process, which is why add is called directly: a
  // separately started binary would not see the test adapter.
  agents::registry::set_adapters_for_tests(std::vector<agents::registry::AdapterPtr>{adapter});
  // The options carry no repository path, so the working directory has to be the repository during
  // the calls. It is shared by the whole process and is put back before the temporary repository
  // goes away.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(s.repo.root());
  namespace attest = vorbix::commands::attest;
  const attest::AddOptions backfill{old, "sess-1", "docs", std::nullopt, false, false};
  const Streams first = capture_streams([&] { attest::add(backfill); });
  // The same options again, to show that a second backfill reports the existing entry instead of
  // adding another.
  const Streams again = capture_streams([&] { attest::add(backfill); });
  std::filesystem::current_path(cwd);
  // An empty optional ends the override, so that later tests do not inherit the adapter.
  agents::registry::set_adapters_for_tests(std::nullopt);
  EXPECT_THAT(first.out, HasSubstr("Recorded " + old.substr(0, 12) + " (docs) — no token counts in that transcript"));
  EXPECT_THAT(again.out, HasSubstr(old.substr(0, 12) + " already recorded"));
}

// A recorded commit attested after the fact with a statement of its own:
// the change it holds is attested, whatever is pending for the next commit
// stays as it was, and a statement the rules refuse changes nothing.
TEST(AttestAdd, AStatementForARecordedCommitAttestsItsOwnChange) {
  SyncRepo s;
  s.stage_change("made.txt");
  ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, s.path()).status, 0);
  const std::string sha = s.repo.head();
  ASSERT_EQ(s.logged(sha)->value("event", ""), "commit_unattested");
  // A second change is staged after the first is committed, and a pending file is written with its
  // hash. That file belongs to the next commit and must survive everything below byte for byte.
  s.stage_change("next.txt");
  const std::string pending = "---\nstaged_diff_hash: " + s.staged_hash() + "\nagent_model: m\nsummary: next\n---\n";
  s.attest(pending);
  // Shared by every call, so that each refusal below is caused by its own arguments and not by a
  // missing field.
  const std::vector<std::string> statement{"--task-type", "feature", "--provenance", R"({"type": "ad-hoc"})",
                                           "--rules", R"({"checked": true, "applicable": []})", "--arch-changes",
                                           R"({"architecture": {"elements": []}})"};
  // Takes its arguments by value because it extends them at both ends.
  const auto add = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"attest", "add"});
    args.insert(args.end(), statement.begin(), statement.end());
    return s.vorbix(args);
  };
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Three different ways to fail: a placeholder left in the model and an unknown commit give
  // status 1, a missing --summary gives 2.
  const std::vector<Refusal> refusals{
      {"placeholder model", {"--commit", sha, "--model", "<model>", "--summary", "Adds made."}, 1, "<model>"},
      {"no summary", {"--commit", sha, "--model", "m"}, 2, "--summary"},
      {"no such commit", {"--commit", "0000000", "--model", "m", "--summary", "Adds made."}, 1, "no such commit"},
  };
  // The log entry and the pending file are checked after every refusal, so a failure points at the
  // run that caused it.
  for (const Refusal& r : refusals) {
    const Outcome refused = add(r.args);
    EXPECT_EQ(refused.status, r.status) << r.name << refused.all();
    EXPECT_THAT(refused.all(), HasSubstr(r.says)) << r.name;
    EXPECT_EQ(s.logged(sha)->value("event", ""), "commit_unattested") << r.name;
    EXPECT_EQ(s.repo.read(kPending), pending) << r.name;
  }
  const Outcome attested = add({"--commit", sha.substr(0, 7), "--model", "claude-opus-4-6", "--summary", "Adds made."});
  ASSERT_EQ(attested.status, 0) << attested.all();
  EXPECT_THAT(attested.out, HasSubstr("Attested " + sha.substr(0, 12)));
  // An attested entry is told apart by having no event key at all, not by a different value in it.
  EXPECT_FALSE(s.logged(sha)->contains("event")) << s.logged(sha)->dump();
  EXPECT_EQ(s.repo.read(kPending), pending);
  // A commit takes one statement; a second one is turned down instead of replacing the first.
  EXPECT_THAT(add({"--commit", sha, "--model", "m", "--summary", "Again."}).all(), HasSubstr("already attested"));
}

// What waits in the pending file is moved aside by name and back, never read
// or copied: a link stays the link it was (a read through it would never end
// on /dev/zero), and what a killed run left aside is put back first.
TEST(AttestAdd, AStatementMovesWhatWaitsAsideByName) {
  SyncRepo s;
  const std::vector<std::string> statement{"--model", "m", "--summary", "Adds it.", "--task-type", "feature",
                                           "--provenance", R"({"type": "ad-hoc"})", "--rules",
                                           R"({"checked": true, "applicable": []})", "--arch-changes",
                                           R"({"architecture": {"elements": []}})"};
  // Commits a new file and attests that commit, so each call works on a fresh unattested HEAD. The
  // commit is checked with EXPECT because ASSERT returns without a value and cannot be used in a
  // lambda that returns an Outcome.
  const auto attest_commit = [&](const std::string& file) {
    s.stage_change(file);
    EXPECT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", file}, s.path()).status, 0);
    std::vector<std::string> args{"attest", "add", "--commit", s.repo.head()};
    args.insert(args.end(), statement.begin(), statement.end());
    return s.vorbix(args);
  };
  const std::filesystem::path pending = s.repo.root() / kPending;
  // In place before the commit and the attestation, so both run with the link at the pending name.
  std::filesystem::create_symlink("/dev/zero", pending);
  const Outcome linked = attest_commit("one.txt");
  EXPECT_EQ(linked.status, 0) << linked.all();
  EXPECT_FALSE(s.logged(s.repo.head())->contains("event"));
  // Stops the test if the link was replaced by a file, since read_symlink throws on anything that
  // is not a link.
  ASSERT_TRUE(std::filesystem::is_symlink(pending));
  EXPECT_EQ(std::filesystem::read_symlink(pending), "/dev/zero");

  // Removes the link itself and not its target, which frees the pending name for the second half.
  std::filesystem::remove(pending);
  const std::string waiting = "---\nstaged_diff_hash: abc\nagent_model: m\nsummary: waits\n---\n";
  // The state a killed run leaves: the waiting file sits under the .aside name and nothing is at
  // the pending name.
  s.repo.write(kPending + ".aside", waiting);
  const Outcome restored = attest_commit("two.txt");
  EXPECT_EQ(restored.status, 0) << restored.all();
  // The content is back under its own name after the run and the .aside copy is gone, so the next
  // run finds nothing left to restore.
  EXPECT_EQ(s.repo.read(kPending), waiting);
  EXPECT_FALSE(std::filesystem::exists(s.repo.root() / (kPending + ".aside")));
}

}  // namespace
}  // namespace vorbix::testing
