// `vorbix _hook-runtime`: the context age by an injected clock, and the JSON
// encoding of the values the post-commit script logs.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/cli/root/cli.hpp"
#include "vorbix/commands/hook_runtime_cmd.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/version.hpp"

namespace vorbix::commands::hook_runtime_cmd {
namespace {

namespace time = vorbix::platform::time;
using vorbix::testing::run_vorbix;

TEST(HookRuntimeStale, WholeDaysPastTheThreshold) {
  const auto now = *time::parse_iso("2025-03-10T12:00:00Z");
  // Freezes the clock, so that ages written as hours before `now` are exact, including the case
  // that sits right on the threshold.
  time::set_now_for_tests(now);
  const auto synced = [&](int hours) { return time::utc_text(now - std::chrono::hours(hours)); };
  struct Case {
    const char* name;
    Json config;
    std::optional<long long> days;
  };
  // The age must exceed the threshold, 24 hours by default, so exactly 24 h gives nothing. Days
  // are whole: 73 h is 3. The result is at least 1, as 5 h past a 2.5 h threshold shows.
  // 13:00+02:00 is 11:00 UTC, 25 h before now; with the offset ignored it would be 23 h and not
  // stale. A time without an offset gives no answer however old it is.
  const Case cases[] = {
      {"25 h", {{"cache", {{"last_synced", synced(25)}}}}, 1},
      {"73 h", {{"cache", {{"last_synced", synced(73)}}}}, 3},
      {"exactly 24 h", {{"cache", {{"last_synced", synced(24)}}}}, std::nullopt},
      {"under a custom threshold", {{"cache", {{"last_synced", synced(30)}, {"stale_after_hours", 48}}}}, std::nullopt},
      {"past a custom threshold", {{"cache", {{"last_synced", synced(5)}, {"stale_after_hours", 2.5}}}}, 1},
      {"an offset", {{"cache", {{"last_synced", "2025-03-09T13:00:00+02:00"}}}}, 1},
      {"no offset", {{"cache", {{"last_synced", "2025-03-01T00:00:00"}}}}, std::nullopt},
      {"never synced", {{"cache", {{"last_synced", ""}}}}, std::nullopt},
      {"no cache block", {{"project_id", 7}}, std::nullopt},
      {"a threshold that is not a number", {{"cache", {{"last_synced", synced(99)}, {"stale_after_hours", "x"}}}},
       std::nullopt},
      {"not a map", Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stale_days(c.config), c.days);
  }
  // Clears the override for the tests that run after this one in the same process. A failed EXPECT
  // does not return early, so this line is still reached.
  time::set_now_for_tests(std::nullopt);
}

TEST(HookRuntime, JsonEscapePrintsAnAsciiJsonString) {
  const std::pair<std::string, std::string> cases[] = {
      {"cl\taude é", "\"cl\\taude \\u00e9\""},
      {"-not-an-option", "\"-not-an-option\""},
      {"", "\"\""},
      {"bad \xff byte", "\"bad \\ufffd byte\""},
  };
  for (const auto& [value, encoded] : cases) {
    SCOPED_TRACE(encoded);
    // The `--` ends option parsing, so a value that starts with a dash arrives as a value.
    const auto r = run_vorbix({"_hook-runtime", "json-escape", "--", value});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, encoded + "\n");
  }
}

TEST(HookRuntime, VersionAndFailOpenValidation) {
  vorbix::testing::TempDir dir;
  const auto tree = cli::command_tree();
  const auto* group = tree.find("_hook-runtime");
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->hidden);
  EXPECT_EQ(run_vorbix({"_hook-runtime", "version"}).out, std::string(__version__) + "\n");
  // Unreadable or unparsable: validation stays out of the way.
  for (const std::string& content : {std::string("key: [unclosed\n"), std::string("\xff\xfe")}) {
    const auto file = dir.path() / "att.yaml";
    {
      // Binary mode keeps the bytes as given, and the inner scope closes the stream so that the
      // content is on disk before the program reads it.
      std::ofstream out(file, std::ios::binary);
      out << content;
    }
    const auto r = run_vorbix({"_hook-runtime", "validate", file.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  const auto missing = run_vorbix({"_hook-runtime", "validate", (dir.path() / "missing.yaml").string()});
  EXPECT_EQ(missing.status, 0);
}

// The gate script's exact words skip the parser; the same call spelled
// otherwise goes through it, and both answer alike.
TEST(HookRuntime, TheGateScriptsWordsAnswerAsTheParsedCommand) {
  vorbix::testing::TempHome home;
  vorbix::testing::TempRepo repo;
  repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
  repo.write("a.txt", "a\n");
  repo.stage({"a.txt"});
  repo.write(".vorbix/att.yaml", "summary: s\nstaged_diff_hash: \"x\"\nchange_type: nonsense\n");
  const std::string config = ".vorbix/.platform/config.yaml";
  const std::vector<std::vector<std::string>> checked{{config, ".vorbix/att.yaml"}, {config}, {"missing.yaml"}};
  for (const auto& files : checked) {
    SCOPED_TRACE(files.back());
    // `words` puts --diff-hash before the files and `parsed` puts it after them. That position is
    // the sole difference between the two calls.
    std::vector<std::string> words{"_hook-runtime", "gate", "--diff-hash"};
    words.insert(words.end(), files.begin(), files.end());
    std::vector<std::string> parsed{"_hook-runtime", "gate"};
    parsed.insert(parsed.end(), files.begin(), files.end());
    parsed.emplace_back("--diff-hash");
    vorbix::testing::RunOptions options;
    options.cwd = repo.root();
    const auto fast = run_vorbix(words, options);
    const auto slow = run_vorbix(parsed, options);
    EXPECT_EQ(fast.status, slow.status);
    EXPECT_EQ(fast.out, slow.out);
    EXPECT_EQ(fast.err, slow.err);
    // Two calls that failed in the same way would also compare equal; the version line shows that
    // the command really answered.
    EXPECT_NE(fast.out.find(std::string(__version__) + "\n"), std::string::npos) << fast.out;
  }
}

}  // namespace
}  // namespace vorbix::commands::hook_runtime_cmd
