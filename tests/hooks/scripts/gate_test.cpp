// The pre-commit gate as git runs it: real commits in a set-up repository,
// with the built vorbix, without it, and without one of the SHA-256 tools.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "hooks/hook_fixture.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/version.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The outputs are compared byte for byte, so the two leading spaces, the number of dashes and the
// newline all count.
const char* const kRule = "  ┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄\n";

// Without a configuration the gate has to end with status 0 and print nothing, whether a waiver is
// asked for or not.
TEST(Gate, AnUnconfiguredRepositoryIsNeverGatedNorWaived) {
  HookRepo r(/*configured=*/false);
  for (const char* skip : {"0", "1"}) {
    // The script is run directly, so that its own output can be compared without git's lines
    // around it.
    const auto gate = r.run({"bash", kGateFile}, r.path_with_vorbix(), {{"SKIP_ATTESTATION", skip}});
    EXPECT_EQ(gate.status, 0);
    EXPECT_EQ(gate.all(), "");
  }
  // The marker tells the post-commit hook to log a waived commit. Left in a repository that has no
  // gate, it would record a waiver of nothing.
  EXPECT_FALSE(r.exists(".vorbix/.skip-marker"));
  r.stage_change();
  EXPECT_EQ(r.commit(r.path_with_vorbix()).status, 0);
}

TEST(Gate, WithoutAnAttestationTheCommitIsRefusedWithTheHashToAttest) {
  HookRepo r;
  r.stage_change();
  const auto c = r.commit(r.path_with_vorbix());
  EXPECT_NE(c.status, 0);
  // The whole box is compared as one string, quoting of the suggested command included. The hash
  // appears twice, alone and inside the command, and both must be the hash of what is staged.
  EXPECT_THAT(c.all(), HasSubstr(std::string("\n  ✦ vorbix · attestation required\n") + kRule + "  hash: " +
                                 r.staged_hash() + "\n\n  Human ✧ vorbix attest --staged-diff-hash " + r.staged_hash() +
                                 " --model '<model>' --task-type feature --summary '<what changed and why>'"
                                 " --provenance '{\"type\": \"ad-hoc\"}' --rules '{\"checked\": true, \"applicable\": []}'"
                                 " --arch-changes '{\"architecture\": {\"elements\": []}}'\n"
                                 "          with your model and summary in place of <…>  (or SKIP_ATTESTATION=1 git commit ...)\n"
                                 "  Agent ✧ the same command, or create .vorbix/.commit-attestation.yaml"
                                 " (see: vorbix attest --example)\n\n"));
}

// A person who runs the Human line as printed, the model and summary put in
// place of the placeholders, commits: through the tool's own gate, and
// through the script alone where the tool is not on the hook's PATH.
TEST(Gate, TheHumanLineFilledInAsPrintedPasses) {
  for (const bool tool_on_path : {true, false}) {
    SCOPED_TRACE(tool_on_path ? "the tool's gate" : "the script alone");
    HookRepo r;
    r.stage_change();
    // This path decides only who judges the commit. The attest command further down gets the tool
    // in both rounds, since the printed line calls it.
    const std::string gate_path = tool_on_path ? r.path_with_vorbix() : r.path_without_vorbix();
    const auto refused = r.commit(gate_path);
    ASSERT_NE(refused.status, 0);
    const std::string marker = "  Human ✧ ";
    const std::string shown = refused.all();
    const std::size_t at = shown.find(marker);
    ASSERT_NE(at, std::string::npos) << shown;
    // Cuts the command out of the output, from just after the marker to the end of that line, and
    // so tests what a person would really copy.
    std::string line = shown.substr(at + marker.size());
    line = line.substr(0, line.find('\n'));
    // Both placeholders stand inside single quotes, so the words put in their place reach the tool
    // as one argument each, spaces included.
    line = platform::text::replace_all(line, "<model>", "claude-opus-4-6");
    line = platform::text::replace_all(line, "<what changed and why>", "Add the greeting");
    const auto attested = r.run({"bash", "-c", line}, r.path_with_vorbix());
    ASSERT_EQ(attested.status, 0) << line << "\n" << attested.all();
    // The refusal left the index alone, so the hash in the printed command still fits the staged
    // change.
    const auto committed = r.commit(gate_path);
    EXPECT_EQ(committed.status, 0) << committed.all();
  }
}

// Without the runtime only the hash decides.
struct HashCase {
  const char* name;
  std::string line;  // the hash line of the attestation; "$HASH" is the staged hash
  bool passes;
  // Text that the gate's standard output must contain, be it the verdict or the refusal.
  std::string shown;
};

TEST(Gate, TheAttestedHashDecides) {
  HookRepo r;
  r.stage_change();
  // Taken once for all cases: the attestation is written to the work tree but never staged, so it
  // does not alter the hash.
  const std::string hash = r.staged_hash();
  // It has the length of a real hash, so the case fails on the comparison and not on its form. The
  // message shows the first 16 characters of each side.
  const std::string other(64, 'b');
  const HashCase cases[] = {
      {"staged_diff_hash", "staged_diff_hash: \"$HASH\"", true, "[vorbix] Attestation verified\n"},
      {"the diff_hash alias", "diff_hash: '$HASH'", true, "[vorbix] Attestation verified\n"},
      {"another value", "staged_diff_hash: " + other, false,
       "[vorbix] Attestation stale — staged changes differ from attested hash\n"
       "  Expected: bbbbbbbbbbbbbbbb...\n  Current:  " + hash.substr(0, 16) + "...\n  hash: " + hash +
           "\n  Update the attestation with the current hash:\n  vorbix attest --staged-diff-hash " + hash},
      {"an empty value", "staged_diff_hash: \"\"", false,
       std::string("\n  ✦ vorbix · attestation invalid\n") + kRule +
           "  missing key: staged_diff_hash\n\n  See: vorbix attest --example\n\n"},
      {"no hash line", "summary: x", false, "  missing key: staged_diff_hash\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The YAML fences stay around the line, so the script has to find the key between them.
    r.attest("---\n" + platform::text::replace_all(c.line, "$HASH", hash) + "\n---\n");
    // With no tool on the PATH the fields are not validated, which is why a body of one line can
    // pass.
    const auto out = r.run({"bash", kGateFile}, r.path_without_vorbix());
    EXPECT_EQ(out.status, c.passes ? 0 : 1);
    EXPECT_THAT(out.out, HasSubstr(c.shown));
    // Without the CLI: its two advice lines, and nothing of the runtime.
    EXPECT_THAT(out.out, HasSubstr("[vorbix] CLI not installed. Attestation uploads require it.\n[vorbix] Install: "));
    EXPECT_THAT(out.err, Not(HasSubstr("Warning")));
  }
}

TEST(Gate, EitherShaToolServes) {
  HookRepo r;
  for (const char* missing : {"shasum", "sha256sum"}) {
    SCOPED_TRACE(missing);
    // Each round stages a file named after the tool it leaves out, so the second commit has a
    // change of its own.
    r.stage_change(std::string("without-") + missing);
    r.attest(r.valid_attestation());
    const auto c = r.commit(r.path_with_vorbix({missing}));
    EXPECT_EQ(c.status, 0) << c.all();
    EXPECT_THAT(c.all(), HasSubstr("[vorbix] Attestation verified"));
  }
}

// The waiver travels through two hooks. The gate leaves a marker file, and the post-commit hook
// turns it into a log entry and removes it, because the commit's id exists only once the commit is
// made. It all works without the tool.
TEST(Gate, AWaiverPassesMarksTheCommitAndTheCommitIsLoggedSkipped) {
  HookRepo r;
  r.stage_change();
  r.attest("staged_diff_hash: stale\n");  // a pending attestation does not stop the waiver
  const auto c = r.commit(r.path_without_vorbix(), {{"SKIP_ATTESTATION", "1"}});
  EXPECT_EQ(c.status, 0) << c.all();
  EXPECT_THAT(c.err, HasSubstr("[vorbix] Attestation skipped (SKIP_ATTESTATION=1)"));
  EXPECT_FALSE(r.exists(".vorbix/.skip-marker"));  // consumed by the post-commit hook
  EXPECT_THAT(r.repo.read(kLog), HasSubstr("{\"event\":\"attestation_skipped\",\"commit\":\"" + r.repo.head()));

  // Only the value 1 waives; "true" is treated as no waiver and the commit is refused.
  r.stage_change("next.txt");
  EXPECT_NE(r.commit(r.path_without_vorbix(), {{"SKIP_ATTESTATION", "true"}}).status, 0);
}

TEST(Gate, FieldErrorsRefuseUnlessVerificationIsSkipped) {
  HookRepo r;
  r.stage_change();
  std::string att = r.valid_attestation();
  // One field is emptied and one is renamed, which gives an invalid value and a missing key. The
  // newline before "summary" ties the match to the start of a line, so a longer key with that
  // ending is not touched.
  att = platform::text::replace_all(att, "agent_model: \"claude-opus-4-6\"", "agent_model: \"\"");
  att = platform::text::replace_all(att, "\nsummary: ", "\nnot_summary: ");
  r.attest(att);
  // The expected messages come from the validator itself, so the test pins how the gate shows them
  // and not their wording.
  const auto errors = records::validate_attestation_fields(
      platform::yaml::load(records::strip_yaml_delimiters(att))).errors;
  // Shows that both edits took effect. If one had changed nothing, the box below would be shorter
  // and would still match.
  ASSERT_EQ(errors.size(), 2u);

  const auto refused = r.commit(r.path_with_vorbix());
  EXPECT_NE(refused.status, 0);
  std::string box = std::string("\n  ✦ vorbix · attestation fields invalid\n") + kRule;
  // One line for each error, in the validator's order.
  for (const auto& e : errors) box += "  ✘ " + e + "\n";
  box += "\n  Skip field validation: VORBIX_NO_VERIFY=1 git commit ...\n\n";
  EXPECT_THAT(refused.all(), HasSubstr(box));

  const auto passed = r.commit(r.path_with_vorbix(), {{"VORBIX_NO_VERIFY", "1"}});
  EXPECT_EQ(passed.status, 0) << passed.all();
}

TEST(Gate, WarningsAloneNeverRefuse) {
  HookRepo r;
  r.stage_change();
  // Takes out the whole line, newline included, so the key is missing and not empty.
  r.attest(platform::text::replace_all(r.valid_attestation(), "task_type: \"feature\"\n", ""));
  const auto c = r.commit(r.path_with_vorbix());
  EXPECT_EQ(c.status, 0) << c.all();
  EXPECT_THAT(c.err, HasSubstr("[vorbix] Warning: "));  // no task_type
}

// The script and the hook line an older version wrote (the line names that
// script's hash), with this version installed.
TEST(Gate, AScriptOfAnotherVersionTellsOfTheDrift) {
  HookRepo r;
  const std::string stamp = std::string("VORBIX_HOOK_VERSION=\"") + __version__ + "\"";
  // Differs from the current script in the version stamp alone, which is enough to give it another
  // hash.
  const std::string older = platform::text::replace_all(scripts::attestation_pre_commit_script(), stamp,
                                                        "VORBIX_HOOK_VERSION=\"0.0.1\"");
  r.write_scripts(older, scripts::post_commit_upload_script());
  const std::filesystem::path hook = r.repo.root() / ".git" / "hooks" / "pre-commit";
  const std::string line = r.repo.read(".git/hooks/pre-commit");
  // The hook line names the hash of the script it may run, so it has to be changed along with the
  // script; with the old value the hook would not run the older text. Truncating keeps the file's
  // mode, so git still finds an executable hook.
  std::ofstream(hook, std::ios::trunc) << platform::text::replace_all(
      line, platform::crypto::sha256_hex(scripts::attestation_pre_commit_script()), platform::crypto::sha256_hex(older));
  r.stage_change();
  r.attest(r.valid_attestation());
  const auto c = r.commit(r.path_with_vorbix());
  // Drift is told on stderr and does not block the commit.
  EXPECT_EQ(c.status, 0) << c.all();
  EXPECT_THAT(c.err, HasSubstr(std::string("[vorbix] Hook script is v0.0.1 but vorbix v") + __version__ +
                               " is installed. Run 'vorbix setup' to update hooks.\n"));
}

// A teammate's older tool answers each step on its own call.
TEST(Gate, AnOlderToolIsAskedStepByStep) {
  // The stub knows three separate questions and answers anything else with status 2, the single
  // combined call included. The script has to take that status as a sign to ask for the version,
  // the field check and the context's age one at a time.
  HookRepo r;
  TempDir stub("vorbix-older");
  write_executable(stub.path() / "stub" / "vorbix",
                   "#!/bin/sh\n"
                   "case \"$1 $2\" in\n"
                   "  '_hook-runtime version') echo 0.0.1 ;;\n"
                   "  '_hook-runtime validate') echo 'older field check'; echo 'older warning' >&2; exit 1 ;;\n"
                   "  '_hook-runtime stale') echo 2 ;;\n"
                   "  *) exit 2 ;;\n"
                   "esac\n");
  const std::string path = tool_path(stub.path() / "bin", {}, {{"vorbix", stub.path() / "stub" / "vorbix"}});
  r.stage_change();
  r.attest(r.valid_attestation());
  // Status 1 from the stub's field check becomes the gate's own refusal, with the tool's text
  // passed through on the stream it came from.
  const auto refused = r.run({"bash", kGateFile}, path);
  EXPECT_EQ(refused.status, 1);
  // The exact output also shows the order: the hash is compared first, and the fields are checked
  // only after it matches.
  EXPECT_EQ(refused.out, "[vorbix] Attestation verified\nolder field check\n");
  EXPECT_THAT(refused.err, HasSubstr("[vorbix] Hook script is v"));
  EXPECT_THAT(refused.err, HasSubstr("older warning\n"));

  // Skipping verification leaves out the field check, but the age is still asked for, and the
  // stub's answer of 2 turns up in the warning.
  const auto passed = r.run({"bash", kGateFile}, path, {{"VORBIX_NO_VERIFY", "1"}});
  EXPECT_EQ(passed.status, 0) << passed.all();
  EXPECT_THAT(passed.err, HasSubstr("[vorbix] Warning: Project context is 2 day(s) old."));
}

// The one call also hashes the staged diff, CR bytes dropped as the
// pipeline drops them; an answer that is not a hash leaves it to the
// pipeline.
TEST(Gate, TheToolHashesTheStagedDiffAsThePipelineDoes) {
  HookRepo r;
  r.stage_change();  // CR LF lines
  for (const bool attested : {false, true}) {
    SCOPED_TRACE(attested ? "with an attestation" : "without one");
    if (attested) r.attest(r.valid_attestation());
    // The script reads the answer by line position, so the number of lines must be the same with
    // and without a pending attestation. Here the call is made directly, to look at those
    // positions.
    std::vector<std::string> argv{"vorbix", "_hook-runtime", "gate", "--diff-hash", kConfig};
    if (attested) argv.emplace_back(kPending);
    const auto answer = r.run(argv, r.path_with_vorbix());
    ASSERT_EQ(answer.status, 0) << answer.all();
    const std::vector<std::string> lines = platform::text::splitlines(answer.out);
    // The seventh line says whether HEAD is recorded, asked only for nothing staged.
    ASSERT_EQ(lines.size(), 7u) << answer.out;
    // The version is the first line and the hash the sixth. With a change staged the last line is
    // empty, but it still has to be there.
    EXPECT_EQ(lines[0], __version__);
    EXPECT_EQ(lines[5], r.staged_hash());
    EXPECT_EQ(lines[6], "");
  }

  TempDir stub("vorbix-garbled");
  // This stub gives the same answer to every call: the right version, a zero, and in the sixth
  // place text that is no hash. The version has to be right so that the answer is taken as far as
  // the hash.
  write_executable(stub.path() / "stub" / "vorbix",
                   std::string("#!/bin/sh\nprintf '%s\\n\\n0\\n\\n\\n%s\\n' '") + __version__ +
                       "' 'not a hash; rm -rf /'\n");
  const std::string path = tool_path(stub.path() / "bin", {}, {{"vorbix", stub.path() / "stub" / "vorbix"}});
  // The attestation from the last round of the loop is still pending. The gate can verify it only
  // with a hash from its own pipeline, since the stub's text matches nothing.
  const auto gate = r.run({"bash", kGateFile}, path);
  EXPECT_EQ(gate.status, 0) << gate.all();
  EXPECT_EQ(gate.out, "[vorbix] Attestation verified\n");
}

// Where the tool is there, the gate asks it once: the tool that runs the
// script answers before it becomes the script's bash. That answer serves
// that shell alone; one inherited from elsewhere is never taken.
TEST(Gate, TheToolAnswersOnceAndOnlyForTheShellItBecomes) {
  HookRepo r;
  TempDir wrap("vorbix-counted");
  const std::filesystem::path calls = wrap.path() / "calls";
  // The wrapper notes the first two arguments of each call and then becomes the real binary, so
  // the tool behaves as usual while its calls are counted.
  write_executable(wrap.path() / "stub" / "vorbix", "#!/bin/sh\nprintf '%s\\n' \"$1 $2\" >> '" + calls.string() +
                                                        "'\nexec '" + vorbix_binary().string() + "' \"$@\"\n");
  const std::string path = tool_path(wrap.path() / "bin", {}, {{"vorbix", wrap.path() / "stub" / "vorbix"}});
  r.stage_change();
  const std::string invalid = platform::text::replace_all(r.valid_attestation(), "agent_model: \"claude-opus-4-6\"",
                                                          "agent_model: \"\"");
  struct Case {
    const char* name;
    std::string attestation;
    std::map<std::string, std::string> env;
    int status;
    const char* out;
  };
  for (const Case& c : {Case{"valid", r.valid_attestation(), {}, 0, "[vorbix] Attestation verified\n"},
                        Case{"field errors", invalid, {}, 1, "attestation fields invalid"},
                        Case{"field errors, verification skipped", invalid, {{"VORBIX_NO_VERIFY", "1"}}, 0,
                             "[vorbix] Attestation verified\n"}}) {
    SCOPED_TRACE(c.name);
    // Each case starts with no recorded calls.
    std::filesystem::remove(calls);
    r.attest(c.attestation);
    // Runs the installed hook and not the script, because the single call is made by the hook line
    // and the answer is handed on from there.
    const auto gate = r.run({"sh", ".git/hooks/pre-commit"}, path, c.env);
    EXPECT_EQ(gate.status, c.status) << gate.all();
    EXPECT_THAT(gate.out, HasSubstr(c.out));
    // One line means one call: the script asked nothing more, even with field errors to report. A
    // missing record reads as empty and fails the comparison.
    EXPECT_EQ(platform::fs::read_text_lossy(calls).value_or(""), "_hook-runtime run\n");
  }

  // An answer for another process, here one that would refuse the change as
  // stale, leaves the gate to ask for itself.
  r.attest(r.valid_attestation());
  // The planted answer has the form of a real one, with 64 times the letter a where the hash
  // belongs. Taken as true, it would not match the attested hash, so the verified line proves that
  // the gate worked out its own.
  const auto direct = r.run({"bash", kGateFile}, r.path_with_vorbix(),
                            {{"VORBIX_GATE_KEY", "1:" + kConfig + ":" + kPending},
                             {"VORBIX_GATE_ANSWER", std::string(__version__) + "\n\n0\n\n\n" + std::string(64, 'a') + "\n"}});
  EXPECT_EQ(direct.status, 0) << direct.all();
  EXPECT_EQ(direct.out, "[vorbix] Attestation verified\n");
}

// Where the tree's script is this build's, the tool that answered the gate's
// questions gives the verdict itself: the same lines on the same streams as
// bash running the script, and the refusal status where the script exits 1.
TEST(Gate, TheToolGivesTheScriptsVerdictInTheScriptsWords) {
  struct Case {
    const char* name;
    bool staged;
    std::function<std::string(const HookRepo&)> attestation;  // nullptr: none pending
    std::map<std::string, std::string> env;
    int status;  // the script's
  };
  const auto valid = [](const HookRepo& r) { return r.valid_attestation(); };
  // The lambda keeps the bare pointers, which is fine for string literals since they live as long
  // as the program. An argument built at run time would have to be copied into a string.
  const auto with = [](const char* from, const char* to) {
    return [from, to](const HookRepo& r) { return platform::text::replace_all(r.valid_attestation(), from, to); };
  };
  const auto invalid = with("agent_model: \"claude-opus-4-6\"", "agent_model: \"\"");
  // 73 hours is three full days and one hour, so whole days come out as 3.
  const auto stale_context = std::chrono::system_clock::now() - std::chrono::hours(73);
  const std::vector<Case> cases{
      {"valid", true, valid, {}, 0},
      {"a field warning", true, with("task_type: \"feature\"\n", ""), {}, 0},
      {"field errors", true, invalid, {}, 1},
      {"field errors, verification skipped", true, invalid, {{"VORBIX_NO_VERIFY", "1"}}, 0},
      {"no attestation", true, nullptr, {}, 1},
      {"nothing staged", false, valid, {}, 1},
      {"no hash key", true, [](const HookRepo&) { return std::string("agent: claude-code\n"); }, {}, 1},
      {"another change's hash", true, [](const HookRepo&) { return "staged_diff_hash: '" + std::string(64, 'a') + "'\n"; }, {}, 1},
      {"a hash that is not plain text", true, [](const HookRepo&) { return std::string("staged_diff_hash: \"h\xc3\xa9\x1b[31m\"\n"); }, {}, 1},
      {"waived", true, nullptr, {{"SKIP_ATTESTATION", "1"}}, 0},
  };
  // The hook line passes this hash to the tool, which compares it with the script in the tree.
  const std::string hash = platform::crypto::sha256_hex(*scripts::script_text(kGateFile));
  for (const bool old_context : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (old_context ? ", the context three days old" : ""));
      // A new repository for each case, so that no marker, attestation or configuration from an
      // earlier one affects the comparison.
      HookRepo r;
      if (old_context) r.repo.write(kConfig, "cache:\n  last_synced: '" + platform::time::utc_text(stale_context) + "'\n");
      // Staging comes before attesting, because a valid attestation carries the hash of what is
      // staged at that moment.
      if (c.staged) r.stage_change();
      if (c.attestation) r.attest(c.attestation(r));
      const auto script = r.run({"bash", kGateFile}, r.path_with_vorbix(), c.env);
      // Run directly, the script has no post-commit hook after it to use up the waiver's marker.
      // It is removed so that the tool starts from the same state as the script did.
      std::filesystem::remove(r.repo.root() / ".vorbix/.skip-marker");
      std::map<std::string, std::string> env = c.env;
      env["VORBIX_HOOK_SHA256"] = hash;
      const auto tool = r.run({"vorbix", "_hook-runtime", "run", kGateFile}, r.path_with_vorbix(), env);
      EXPECT_EQ(script.status, c.status) << script.all();
      // A refusal is 1 from the script and 86 from the tool; a pass is 0 from both. The separate
      // number lets the hook line tell a refusal from a tool that failed for some other reason,
      // and it turns 86 back into exit 1.
      EXPECT_EQ(tool.status, script.status == 1 ? 86 : script.status) << tool.all();
      // The streams are compared one by one, so a line moved from stdout to stderr fails even
      // though the text is the same.
      EXPECT_EQ(tool.out, script.out);
      EXPECT_EQ(tool.err, script.err);
    }
  }
}

// Ages are given in whole days, rounded down: 25 hours is 1 day and 73 hours is 3. A stale context
// only warns, so each of these commits passes.
TEST(Gate, StaleContextIsReportedInDays) {
  const auto now = std::chrono::system_clock::now();
  const auto ago = [&](int hours) { return platform::time::utc_text(now - std::chrono::hours(hours)); };
  const std::pair<std::string, std::string> cases[] = {
      {ago(25), "Project context is 1 day(s) old."},
      {ago(73), "Project context is 3 day(s) old."},
      {platform::text::replace_all(ago(73), "Z", ""), ""},  // no offset: not trusted
  };
  HookRepo r;
  for (const auto& [last_synced, warning] : cases) {
    SCOPED_TRACE(last_synced);
    // The whole configuration is replaced in each round, so only the present time stamp counts.
    r.repo.write(kConfig, "cache:\n  last_synced: '" + last_synced + "'\n");
    // A new file name for each round, so that there is always a change to commit.
    r.stage_change("synced " + last_synced);
    r.attest(r.valid_attestation());
    const auto c = r.commit(r.path_with_vorbix());
    EXPECT_EQ(c.status, 0) << c.all();
    // An empty expectation means that no word about the context may appear. A check for an empty
    // substring would match anything.
    if (warning.empty()) {
      EXPECT_THAT(c.err, Not(HasSubstr("Project context")));
    } else {
      EXPECT_THAT(c.err, HasSubstr("[vorbix] Warning: " + warning + " Run 'vorbix sync' to refresh.\n"));
    }
  }
}

TEST(Gate, TheExampleCopiedUnchangedIsStale) {
  HookRepo r;
  r.stage_change();
  r.attest(scripts::example_attestation());
  const auto c = r.commit(r.path_with_vorbix());
  EXPECT_NE(c.status, 0);
  // The example's hash value is itself the short text "abc123...", and the message adds three dots
  // of its own, which makes six. Being shorter than 16 characters, the value is shown whole.
  EXPECT_THAT(c.all(), HasSubstr("[vorbix] Attestation stale — staged changes differ from attested hash\n"
                                 "  Expected: abc123......\n"));
}

}  // namespace
}  // namespace vorbix::testing
