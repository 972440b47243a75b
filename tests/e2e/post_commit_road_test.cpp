// The post-commit hook line's tool takes the script's steps itself: for each
// kind of commit it prints, exits and records as bash running the script
// does, in two repositories set up alike with a service each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/durable_road.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
namespace text = platform::text;

// The transport's error names how long its failed connect took ("after 5
// ms"), which differs from run to run; the words around it must match.
std::string without_connect_times(std::string said) {
  for (std::size_t at = said.find("after "); at != std::string::npos; at = said.find("after ", at + 1)) {
    std::size_t end = at + 6;
    while (end < said.size() && said[end] >= '0' && said[end] <= '9') ++end;
    if (end > at + 6 && said.compare(end, 3, " ms") == 0) said.replace(at + 6, end - at - 6, "N");
  }
  return said;
}

struct PostCommitRun {
  Outcome outcome;
  std::vector<std::string> events;  // each log line's event ("" for a full record)
  int uploads = 0;
};

// The repository's folder, `sha` and its short form written as "<repo>"
// and "<sha>", so that two repositories' words compare.
std::string without(const std::string& words, const stdfs::path& repo, const std::string& sha) {
  const std::string named = text::replace_all(words, repo.string(), "<repo>");
  return text::replace_all(text::replace_all(named, sha, "<sha>"), sha.substr(0, 12), "<sha>");
}

struct Case {
  const char* name;
  bool attested;
  std::function<void(DurableRoad&)> arrange;  // before the commit's post-commit run
  std::map<std::string, std::string> env;
  int status;        // the script's
  const char* says;  // in the script's words
};

PostCommitRun commit_and_run_post_commit(const Case& c, bool through_line) {
  DurableRoad road;
  road.stage("one.txt");
  if (c.attested) road.attest();
  if (!c.attested && c.env.count("SKIP_ATTESTATION")) {
    const Outcome gate = road.sh("sh .git/hooks/pre-commit", c.env);
    EXPECT_EQ(gate.status, 0) << gate.all();
  }
  EXPECT_EQ(road.sh("git -c core.hooksPath=/dev/null commit -q -m one").status, 0);
  if (c.arrange) c.arrange(road);
  const std::string script(hooks::scripts::kPostCommitScriptPath);
  const std::string hash = platform::crypto::sha256_hex(*hooks::scripts::script_text(script));
  PostCommitRun run;
  run.outcome = road.sh(through_line ? "VORBIX_HOOK_SHA256=" + hash + " vorbix _hook-runtime run " + script
                                     : "bash " + script,
                        c.env);
  const std::string sha = road.head();
  run.outcome.out = without(run.outcome.out, road.clone, sha);
  run.outcome.err = without(run.outcome.err, road.clone, sha);
  for (const Json& line : road.log_lines())
    if (line.value("commit", "") == sha) run.events.push_back(line.value("event", ""));
  run.uploads = road.uploads_of(sha);
  return run;
}

TEST(PostCommitRoad, TheToolTakesTheScriptsStepsWithTheScriptsWords) {
  const std::map<std::string, std::string> offline = {{"VORBIX_API_URL", "http://127.0.0.1:9"}};
  const auto unlink_project = [](DurableRoad& road) {
    const stdfs::path config = paths::platform_dir(road.clone) / "config.yaml";
    const std::string bytes = platform::fs::read_text_lossy(config).value_or("");
    platform::fs::write_atomic(config, text::replace_all(bytes, "project_id: 42", "project_id: null"));
  };
  // A file where the records go: the tool can record nothing.
  const auto block_the_records = [](DurableRoad& road) {
    const stdfs::path records = paths::attestations_dir(road.clone);
    stdfs::remove_all(records);
    platform::fs::write_atomic(records, "");
  };
  const std::vector<Case> cases{
      {"attested, uploaded", true, {}, {}, 0, "Attestation saved and uploaded."},
      {"attested, upload failed", true, {}, offline, 0, "Upload failed"},
      {"attested, no project linked", true, unlink_project, {}, 0, "no project linked yet"},
      {"attested, not recorded", true, block_the_records, {}, 1, "Commit not recorded"},
      {"unattested", false, {}, {}, 0, ""},
      {"waived", false, {}, {{"SKIP_ATTESTATION", "1"}}, 0, ""},
      {"unattested, the tool cannot record", false, block_the_records, {}, 0, "attestations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PostCommitRun script = commit_and_run_post_commit(c, false);
    const PostCommitRun tool = commit_and_run_post_commit(c, true);
    EXPECT_EQ(script.outcome.status, c.status) << script.outcome.all();
    EXPECT_THAT(script.outcome.all(), ::testing::HasSubstr(c.says));
    EXPECT_EQ(script.events.size(), c.status == 0 ? 1u : 0u);
    // The line tells a script that failed by the refusal status.
    EXPECT_EQ(tool.outcome.status, script.outcome.status == 1 ? hooks::scripts::kRefusedStatus : script.outcome.status)
        << tool.outcome.all();
    EXPECT_EQ(tool.outcome.out, script.outcome.out);
    EXPECT_EQ(without_connect_times(tool.outcome.err), without_connect_times(script.outcome.err));
    EXPECT_EQ(tool.events, script.events);
    EXPECT_EQ(tool.uploads, script.uploads);
  }
}

}  // namespace
}  // namespace vorbix::testing
