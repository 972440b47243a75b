// The staged-diff hash under git settings that change or kill plain `git
// diff` (as agents' shells set them through GIT_CONFIG_COUNT): `vorbix
// attest`, the gate and a waived commit's record all see the hash of a plain
// configuration, also when git's abbreviation of ids grows between the gate
// and the post-commit run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hooks/hook_fixture.hpp"
#include "support/record_road.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;

using Config = std::vector<std::pair<std::string, std::string>>;

// The log's entry for `sha` (the last one); null when there is none.
Json log_entry(const std::string& log, const std::string& sha) {
  Json found;
  for (const auto& line : platform::text::splitlines(log)) {
    const auto entry = platform::json::try_loads(line);
    if (entry && entry->is_object() && entry->value("commit", "") == sha) found = *entry;
  }
  return found;
}


std::map<std::string, std::string> overrides(const Config& config) {
  std::map<std::string, std::string> env{{"GIT_CONFIG_COUNT", std::to_string(config.size())}};
  for (std::size_t i = 0; i < config.size(); ++i) {
    env["GIT_CONFIG_KEY_" + std::to_string(i)] = config[i].first;
    env["GIT_CONFIG_VALUE_" + std::to_string(i)] = config[i].second;
  }
  return env;
}

struct SettingsRepo : HookRepo {
  SettingsRepo() : HookRepo(false) {
    prepare_for_records(repo.root());
    // A textconv driver for the cases that name it.
    std::ofstream(repo.root() / ".git" / "info" / "attributes") << "*.txt diff=upper\n";
  }
  // A change with CR LF, a lone CR and a name git quotes.
  void stage(const std::string& name) const {
    repo.write(name, "one\r\ntwo\rthree " + name + "\n");
    repo.stage({name});
  }
  bool logged_skipped(const std::string& sha) const {
    return log_entry(repo.read(kLog), sha).value("event", "") == "attestation_skipped";
  }
};

TEST(DiffSettings, AttestGateAndWaiverHashAsAPlainConfiguration) {
  const std::vector<std::pair<const char*, Config>> cases = {
      {"an empty external diff", {{"diff.external", ""}}},
      {"no prefixes", {{"diff.noprefix", "true"}}},
      {"mnemonic prefixes", {{"diff.mnemonicPrefix", "true"}}},
      {"colour always", {{"color.ui", "always"}}},
      {"a textconv driver", {{"diff.upper.textconv", "tr a-z A-Z"}}},
      {"another algorithm, context and unquoted names",
       {{"diff.algorithm", "histogram"}, {"diff.context", "1"}, {"core.quotePath", "false"}}},
  };
  SettingsRepo r;
  const std::string path = HookRepo::path_with_vorbix();
  int n = 0;
  for (const auto& [what, config] : cases) {
    SCOPED_TRACE(what);
    const auto env = overrides(config);
    const std::string name = "é " + std::to_string(++n) + ".txt";
    r.stage(name);
    const std::string plain = r.staged_hash();
    const auto attest = r.run({"vorbix", "attest", "--staged-diff-hash", plain, "--model", "m", "--summary", "s",
                               "--no-verify"},
                              path, env);
    ASSERT_EQ(attest.status, 0) << attest.all();
    auto commit_env = env;
    commit_env["VORBIX_NO_VERIFY"] = "1";
    const auto passed = r.commit(path, commit_env);
    ASSERT_EQ(passed.status, 0) << passed.all();
    EXPECT_THAT(passed.all(), HasSubstr("[vorbix] Attestation verified"));
    EXPECT_FALSE(archived_record(r.repo.root(), r.repo.head()).is_null()) << "the pending attestation found its commit";

    r.stage("waived " + name);
    commit_env = env;
    commit_env["SKIP_ATTESTATION"] = "1";
    const auto waived = r.commit(path, commit_env);
    ASSERT_EQ(waived.status, 0) << waived.all();
    EXPECT_TRUE(r.logged_skipped(r.repo.head())) << r.repo.read(kLog);
  }
}

TEST(DiffSettings, AGcAndLongerIdsBetweenGateAndPostCommitKeepTheMatch) {
  SettingsRepo r;
  // After the gate: every object packed, the note of the staged change gone,
  // and ids printed longer, as when a gc packs many objects.
  {
    std::ofstream hook(r.repo.root() / ".git" / "hooks" / "pre-commit", std::ios::app);
    hook << "\ngit gc -q --prune=now && rm -f .vorbix/.staged-diff && git config core.abbrev 11\n";
  }
  const std::string path = HookRepo::path_with_vorbix();
  r.stage("a.txt");
  ASSERT_EQ(r.commit(path, {{"SKIP_ATTESTATION", "1"}}).status, 0);
  EXPECT_TRUE(r.logged_skipped(r.repo.head())) << r.repo.read(kLog);

  r.run({"git", "config", "--unset", "core.abbrev"}, path);
  r.stage("b.txt");
  r.attest(r.valid_attestation());
  const auto attested = r.commit(path);
  ASSERT_EQ(attested.status, 0) << attested.all();
  EXPECT_FALSE(archived_record(r.repo.root(), r.repo.head()).is_null()) << attested.all();
}

}  // namespace
}  // namespace vorbix::testing
