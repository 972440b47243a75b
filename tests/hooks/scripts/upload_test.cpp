// The post-commit script as git runs it: every commit becomes a record,
// through the tool (a stub standing in for `vorbix sync`) or, without it,
// through the script's own reduced log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "hooks/hook_fixture.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The log's JSON lines; every line must be one unless `torn` lines are expected.
std::vector<Json> log_lines(const HookRepo& r, std::size_t torn = 0) {
  std::vector<Json> out;
  std::size_t unreadable = 0;
  for (const auto& line : platform::json::parse_lines(r.repo.read(kLog))) {
    if (line.value) {
      out.push_back(*line.value);
    } else {
      ++unreadable;
    }
  }
  EXPECT_EQ(unreadable, torn);
  return out;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

const char* const kStatusZero = "[test] post-commit status 0";

TEST(Upload, WithoutTheToolAnUnattestedCommitGetsAReducedLine) {
  HookRepo r(/*configured=*/false);  // a fresh clone: the gate let it through
  r.stage_change();
  const auto c = r.commit(r.path_without_vorbix());
  ASSERT_EQ(c.status, 0) << c.all();
  EXPECT_THAT(c.all(), HasSubstr(kStatusZero));
  const auto lines = log_lines(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(keys_of(lines[0]), (std::vector<std::string>{"event", "commit", "branch", "timestamp", "synced"}));
  EXPECT_EQ(lines[0]["event"], "commit_unattested");
  EXPECT_EQ(lines[0]["commit"], r.repo.head());
  EXPECT_EQ(lines[0]["branch"], "main");
  EXPECT_TRUE(platform::time::parse_iso(lines[0]["timestamp"].get<std::string>()).has_value());
  EXPECT_EQ(lines[0]["synced"], false);
}

TEST(Upload, WithoutTheToolAnAttestedCommitIsArchivedAsItIs) {
  HookRepo r;
  r.stage_change();
  // A torn last line: the script's line must not be glued to it.
  r.repo.write(kLog, "{\"event\":\"commit_unattested\",\"commit\":\"x\"");
  const std::string att = r.valid_attestation() + "agent: \"cl\taude é\"\n";
  r.attest(att);
  const auto c = r.commit(r.path_without_vorbix());
  ASSERT_EQ(c.status, 0) << c.all();
  EXPECT_THAT(c.all(), HasSubstr(kStatusZero));
  EXPECT_THAT(c.all(), HasSubstr("[vorbix] Attestation saved locally. Install CLI for auto-upload: "));

  const std::string sha = r.repo.head();
  EXPECT_EQ(r.repo.read(".vorbix/.platform/attestations/" + sha + ".yaml"), att);
  EXPECT_FALSE(r.exists(kPending));
  const std::string log = r.repo.read(kLog);
  EXPECT_THAT(log, HasSubstr("\"commit\":\"x\"\n{"));
  const auto lines = log_lines(r, /*torn=*/1);
  ASSERT_EQ(lines.size(), 1u);  // the torn line stays unreadable, the new one is whole
  const Json& line = lines[0];
  EXPECT_EQ(keys_of(line), (std::vector<std::string>{"commit", "branch", "timestamp", "agent", "summary", "synced"}));
  EXPECT_EQ(line["commit"], sha);
  EXPECT_EQ(line["timestamp"], "2026-02-11T12:00:00Z");  // the template's, without its quotes
  EXPECT_EQ(line["agent"], "claude é");                    // control characters dropped
  EXPECT_EQ(line["summary"], "");
  EXPECT_EQ(line["synced"], false);
}

// A link in the place of the log, or of the commit's archived record, that
// git does not track: the script's new file takes the link's own place, and
// what the link names is never written.
TEST(Upload, WithoutTheToolALinkInARecordFilesPlaceGivesWayAndWhatItNamesIsUntouched) {
  // Fixed dates: the commit's sha is known before it is made.
  const std::map<std::string, std::string> dated = {{"GIT_AUTHOR_DATE", "2026-02-11T12:00:00Z"},
                                                    {"GIT_COMMITTER_DATE", "2026-02-11T12:00:00Z"}};
  for (const bool attested : {false, true}) {
    SCOPED_TRACE(attested ? "attested" : "waived");
    HookRepo r;
    TempDir outside{"vorbix-outside"};
    const std::filesystem::path target = outside.path() / "target";
    r.repo.write(kLog, "");
    { std::ofstream(target) << "outside\n"; }
    r.stage_change();
    std::map<std::string, std::string> env = dated;
    std::vector<std::string> links = {kLog};
    std::string attestation;
    if (attested) {
      attestation = r.valid_attestation();
      r.attest(attestation);
      const auto next = r.run({"sh", "-c", "git commit-tree $(git write-tree) -p HEAD -m change"}, r.path_without_vorbix(), dated);
      ASSERT_EQ(next.status, 0) << next.all();
      links.push_back(".vorbix/.platform/attestations/" + platform::text::strip(next.out) + ".yaml");
    } else {
      env["SKIP_ATTESTATION"] = "1";
    }
    for (const std::string& link : links) {
      const std::filesystem::path at = r.repo.root() / link;
      std::filesystem::create_directories(at.parent_path());
      std::filesystem::remove(at);
      std::filesystem::create_symlink(target, at);
    }
    const auto c = r.commit(r.path_without_vorbix(), env);
    ASSERT_EQ(c.status, 0) << c.all();
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside\n");
    for (const std::string& link : links) {
      EXPECT_EQ(std::filesystem::symlink_status(r.repo.root() / link).type(), std::filesystem::file_type::regular) << link;
      EXPECT_THAT(c.all(), HasSubstr("Replaced " + link + ", which was a symbolic link")) << link;
    }
    const auto lines = log_lines(r);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["commit"], r.repo.head());
    if (attested) {
      EXPECT_EQ(r.repo.read(links.back()), attestation);
    }
  }
}

TEST(Upload, TheExampleAsPendingAttestationGivesAnEmptyAgent) {
  HookRepo r;
  r.stage_change();
  r.attest(r.valid_attestation());
  ASSERT_EQ(r.commit(r.path_without_vorbix()).status, 0);
  const auto lines = log_lines(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["agent"], "");
}

TEST(Upload, RecordCommitIsTrustedWhenItSucceedsAndReplacedWhenItFails) {
  for (int record_status : {0, 1}) {
    SCOPED_TRACE(record_status);
    HookRepo r;
    r.stage_change();
    const auto c = r.commit(r.path_with_stub(record_status, 0), {{"SKIP_ATTESTATION", "1"}});
    ASSERT_EQ(c.status, 0) << c.all();
    EXPECT_THAT(c.all(), HasSubstr("stub recorded skipped"));
    EXPECT_THAT(c.all(), HasSubstr(kStatusZero));
    if (record_status == 0) {
      EXPECT_FALSE(r.exists(kLog));
    } else {
      const auto lines = log_lines(r);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["event"], "attestation_skipped");
      EXPECT_EQ(lines[0]["commit"], r.repo.head());
    }
  }
}

TEST(Upload, AnAttestedCommitGoesToSyncHook) {
  struct Case {
    int hook_status;
    const char* config;
    const char* message;
    bool recorded;
  };
  // Only 1 says that the record was written and the upload failed: any
  // other status (3, or a kill) archived nothing.
  const char* not_recorded =
      "[vorbix] Commit not recorded; the attestation is still pending. Mend the cause above, then run 'vorbix sync'.";
  const Case cases[] = {
      {0, "project_id: 42\n", "[vorbix] Attestation saved and uploaded.", true},
      {0, "project_id: null\n", "[vorbix] Attestation saved locally (no project linked yet).", true},
      {1, "project_id: 42\n", "[vorbix] Attestation saved locally. Upload failed — run 'vorbix sync' later.", true},
      {3, "project_id: 42\n", not_recorded, false},
      {137, "project_id: 42\n", not_recorded, false},
      {2, "project_id: 42\n", not_recorded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hook_status) + " " + c.message);
    HookRepo r;
    r.repo.write(kConfig, c.config);
    r.stage_change();
    r.attest("staged_diff_hash: \"" + r.staged_hash() + "\"\n");
    const auto out = r.commit(r.path_with_stub(0, c.hook_status));
    ASSERT_EQ(out.status, 0) << out.all();
    EXPECT_THAT(out.all(), HasSubstr(c.message + std::string("\n")));
    if (!c.recorded) { EXPECT_THAT(out.all(), Not(HasSubstr("saved"))); }
    EXPECT_THAT(out.all(), HasSubstr(c.recorded ? kStatusZero : "[test] post-commit status 1"));
    EXPECT_FALSE(r.exists(kLog));
  }
}

// The script's JSON string encoder on its own, with the runtime present and
// absent: a value the log reader must get back intact (or without its
// control characters).
TEST(Upload, JsonEscapeGivesValidJsonWithAndWithoutTheRuntime) {
  HookRepo r(/*configured=*/false);
  const std::string script = scripts::post_commit_upload_script();
  const auto start = script.find("RUNTIME=\"\"\n");
  const auto end = script.find("# One line appended");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string functions = script.substr(start, end - start);
  const std::string value = "a\tb \"q\" \\ é";
  struct Case {
    std::string path;
    std::string decoded;
  };
  const Case cases[] = {{r.path_with_vorbix(), value}, {r.path_without_vorbix(), "ab \"q\" \\ é"}};
  for (const auto& c : cases) {
    const auto out = r.run({"bash", "-c", functions + "detect_runtime\njson_escape \"$1\"", "sh", value}, c.path);
    ASSERT_EQ(out.status, 0) << out.err;
    const auto decoded = platform::json::try_loads(out.out);
    ASSERT_TRUE(decoded.has_value()) << out.out;
    EXPECT_EQ(*decoded, c.decoded);
  }
}

}  // namespace
}  // namespace vorbix::testing
