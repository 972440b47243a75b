// What a commit's record states as fact comes from its source: the
// developer from git's author of the commit, the session and its cost from
// the agent's own store. An attestation file that claims them is heard out
// once, in a warning, and never recorded or uploaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/durable_road.hpp"
#include "support/filled_attestation.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records/attestation.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kClaims =
    "developer:\n  name: The Boss\n  email: boss@example.com\n"
    "agent_session_id: someone-elses-session\n"
    "telemetry:\n  input_tokens: 1\n  output_tokens: 1\n  tool_calls:\n    Bash: 987654321\n";

int lines_holding(const std::string& text, const std::string& needle) {
  int n = 0;
  for (const std::string& line : platform::text::splitlines(text)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST(RecordFacts, AHandWrittenAttestationNamesNeitherTheDeveloperNorTheSessionNorTheCost) {
  DurableRoad road;
  road.stage("one.txt");
  road.attest(kClaims);
  // git's author is someone else than the file says.
  const Outcome commit = road.sh("git -c user.name=Dev -c user.email=dev@example.com commit -q -m one");
  ASSERT_EQ(commit.status, 0) << commit.all();
  const std::string sha = road.head();

  const Json record = road.record(sha);
  EXPECT_EQ(record["developer"], (Json{{"git_author_name", "Dev"}, {"git_author_email", "dev@example.com"}})) << record.dump(2);
  EXPECT_FALSE(record.contains("agent_session_id")) << record.dump(2);
  EXPECT_FALSE(record.contains("telemetry")) << record.dump(2);
  ASSERT_EQ(road.uploads_of(sha), 1);
  const std::string line = platform::json::dumps(road.log_lines().back());
  for (const std::string& shown : {road.record_text(sha), line, road.delivered(sha).front().dump()}) {
    for (const char* claim : {"The Boss", "boss@example.com", "someone-elses-session", "987654321"})
      EXPECT_THAT(shown, Not(HasSubstr(claim))) << shown;
  }
  EXPECT_EQ(lines_holding(commit.all(), "developer, agent_session_id and telemetry are not recorded"), 1)
      << commit.all();
}

// The refusal's own line run as printed, the example with only its hash,
// time and model changed, and a task type that is a list: each refused,
// naming the field, and nothing recorded; the same line filled in passes.
TEST(RecordFacts, WhatIsNoStatementIsRefusedNamingItsField) {
  DurableRoad road;
  road.stage("one.txt");
  const Outcome refused = road.sh("git commit -q -m one");
  ASSERT_NE(refused.status, 0);
  // The Human line's command, whole, as a person copies it.
  const std::string human = "Human ✧ ";
  std::string line;
  for (const std::string& l : platform::text::splitlines(refused.all()))
    if (const auto at = l.find(human); at != std::string::npos) line = platform::text::strip(l.substr(at + human.size()));
  ASSERT_THAT(line, ::testing::StartsWith("vorbix attest --staged-diff-hash ")) << refused.all();
  // What the line leaves to fill in is what the field rules refuse.
  for (std::size_t at = line.find('<'); at != std::string::npos; at = line.find('<', at + 1)) {
    const std::string shown = line.substr(at, line.find('>', at) + 1 - at);
    EXPECT_THAT(records::PRINTED_PLACEHOLDERS, ::testing::Contains(shown)) << line;
  }

  std::string example = road.sh("vorbix attest --example").out;
  example = platform::text::replace_all(example, "\"abc123...\"", "\"" + road.staged_hash() + "\"");
  example = platform::text::replace_all(example, "2026-02-11T12:00:00Z", "2026-03-01T09:30:00Z");
  example = platform::text::replace_all(example, "claude-opus-4-6", "model-x");
  struct Case {
    const char* name;
    std::string pending;  // written as the pending attestation; else `line` is run
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"the refusal's line run as printed", "", {"agent_model", "summary"}},
      {"the example with only hash, time and model changed", example,
       {"task_type", "provenance.ref", "provenance.vorbix_change_specs", "rules.applicable[0].id", "summary"}},
      {"a task type that is a list",
       platform::text::replace_all(filled_example_attestation(road.staged_hash()), "task_type: \"feature\"",
                                   "task_type: docs|test"),
       {"task_type"}},
  };
  const std::string before = road.head();
  for (const Case& c : cases) {
    if (!c.pending.empty()) platform::fs::write_atomic(road.clone / kPending, c.pending);
    const Outcome o = road.sh(c.pending.empty() ? line : "git commit -q -m one");
    EXPECT_NE(o.status, 0) << c.name << "\n" << o.all();
    for (const std::string& field : c.fields) EXPECT_THAT(o.all(), HasSubstr(field)) << c.name << "\n" << o.all();
    EXPECT_EQ(road.head(), before) << c.name;
    if (c.pending.empty()) {
      EXPECT_FALSE(std::filesystem::exists(road.clone / kPending)) << c.name;
    }
    std::filesystem::remove(road.clone / kPending);
  }
  const std::string filled = platform::text::replace_all(
      platform::text::replace_all(line, "'<model>'", "model-x"), "'<what changed and why>'", "'Adds one'");
  const Outcome attested = road.sh(filled + " && git commit -q -m one");
  ASSERT_EQ(attested.status, 0) << attested.all();
  EXPECT_EQ(road.record(road.head())["agent_model"], "model-x");
  EXPECT_FALSE(road.log_lines().back().contains("event"));
}

// `attest add --commit` with the attestation of another change: refused
// with both hashes, the commit's line and the upload as they were; the
// attestation's own commit still takes it.
TEST(RecordFacts, AnAttestationAttachesOnlyToTheCommitOfItsChange) {
  DurableRoad road;
  road.stage("a.txt");
  road.attest();
  const std::string attested = road.staged_hash();
  road.ok("git reset -q a.txt && printf 'b\\n' > b.txt && git add b.txt");
  const std::string made = road.staged_hash();
  ASSERT_EQ(road.sh("git commit -q --no-verify -m b").status, 0);
  const std::string b = road.head();
  const std::string log = platform::fs::read_text_lossy(road.log_path()).value_or("");
  ASSERT_EQ(road.lines_of(b), 1) << log;
  const int uploads = road.uploads_of(b);

  const Outcome refused = road.sh("vorbix attest add --commit HEAD");
  EXPECT_NE(refused.status, 0) << refused.all();
  EXPECT_THAT(refused.all(), HasSubstr(attested)) << refused.all();
  EXPECT_THAT(refused.all(), HasSubstr(made)) << refused.all();
  EXPECT_EQ(platform::fs::read_text_lossy(road.log_path()).value_or(""), log);
  EXPECT_TRUE(std::filesystem::exists(road.clone / kPending));
  road.sh("vorbix sync");
  EXPECT_EQ(road.uploads_of(b), uploads);

  road.ok("git add a.txt && git -c core.hooksPath=/dev/null commit -q -m a");
  const std::string a = road.head();
  const Outcome attached = road.sh("vorbix attest add --commit HEAD");
  EXPECT_EQ(attached.status, 0) << attached.all();
  EXPECT_EQ(road.lines_of(a), 1);
  EXPECT_EQ(road.record(a)["staged_diff_hash"], attested);
}

// Whatever an attestation says beyond its statement (the making of the
// commit, a look-alike of a fact's key, a key of no field, a merge key) is
// in neither the record, its log line nor the upload; the branch is git's.
TEST(RecordFacts, AnAttestationGivesItsStatementAndNothingElse) {
  struct Case {
    const char* name;
    std::string extra;  // added to a filled attestation; each value holds "forged"
  };
  const std::vector<Case> cases = {
      {"rewritten_from", "rewritten_from: \"forged0000000000000000000000000000000000000\"\n"},
      {"branch", "branch: forged-branch\n"},
      {"Cyrillic look-alike", "d\xd0\xb5veloper:\n  name: forged-cyrillic\n"},
      {"other casing", "Agent_Session_Id: forged-casing\n"},
      {"trailing space", "\"telemetry \":\n  input_tokens: 424242\n  note: forged-space\n"},
      {"session_id", "session_id: forged-session\n"},
      {"usage", "usage:\n  input_tokens: 424242\n  note: forged-usage\n"},
      {"hand-written process", "process:\n  phase: forged-process\n"},
      {"merge key", "<<:\n  developer:\n    name: forged-merge\n  telemetry:\n    note: forged-merge\n"},
      {"quoted merge key", "\"<<\":\n  developer:\n    name: forged-merge\n  telemetry:\n    note: forged-merge\n"},
      {"unknown primitive", ""},
  };
  DurableRoad road;
  int n = 0;
  for (const Case& c : cases) {
    road.stage("file" + std::to_string(n++) + ".txt");
    road.attest(c.extra);
    if (std::string(c.name) == "unknown primitive") {
      std::string text = platform::text::replace_all(road.last_attestation, "  tech_stack:\n",
                                                     "  forged_primitive:\n    changed: true\n  tech_stack:\n");
      platform::fs::write_atomic(road.clone / kPending, text);
    }
    const Outcome commit = road.sh("git commit -q -m '" + std::string(c.name) + "'");
    ASSERT_EQ(commit.status, 0) << c.name << "\n" << commit.all();
    const std::string sha = road.head();
    ASSERT_EQ(road.lines_of(sha), 1) << c.name;
    const Json record = road.record(sha);
    EXPECT_EQ(record.value("summary", ""), "Adds the staged change under test.") << c.name;
    EXPECT_FALSE(record.contains("rewritten_from")) << c.name;
    EXPECT_FALSE(record.contains("branch")) << c.name;
    const std::vector<Json> sent = road.delivered(sha);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent.front().value("branch", ""), "main") << c.name;
    const std::string line = platform::json::dumps(road.log_lines().back());
    for (const std::string& shown : {road.record_text(sha), line, sent.front().dump()}) {
      EXPECT_THAT(shown, Not(HasSubstr("forged"))) << c.name << "\n" << shown;
      EXPECT_THAT(shown, Not(HasSubstr("424242"))) << c.name << "\n" << shown;
    }
  }
}

// An attestation an editor saved with CRLF line ends is read as its LF
// twin, by the gate with the tool and by the script alone.
TEST(RecordFacts, ACrlfAttestationIsReadAsItsLfTwin) {
  DurableRoad road;
  for (const std::string& path : {road.path, HookRepo::path_without_vorbix()}) {
    const bool tool = path == road.path;
    road.stage(tool ? "crlf.txt" : "bare.txt");
    road.attest();
    platform::fs::write_atomic(road.clone / kPending,
                               platform::text::replace_all(road.last_attestation, "\n", "\r\n"));
    platform::process::RunOptions options = user_shell_options(road.clone, path, {});
    options.env_unset.emplace_back("VORBIX_API_KEY");
    const auto r = platform::process::run({"sh", "-c", "git commit -q -m crlf </dev/null"}, options);
    ASSERT_EQ(r.exit_code, 0) << tool << "\n" << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("stale"))) << tool;
    const std::string sha = road.head();
    EXPECT_EQ(road.lines_of(sha), 1) << tool;
    if (tool) {
      EXPECT_EQ(road.record(sha).value("summary", ""), "Adds the staged change under test.");
      EXPECT_FALSE(road.log_lines().back().contains("event"));
    }
  }
}

}  // namespace
}  // namespace vorbix::testing
