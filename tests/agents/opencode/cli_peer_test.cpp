// The real OpenCode CLI (scripts/install-peers.sh) in a repository set up
// with `vorbix setup hooks`, through an OpenAI-compatible provider whose
// baseURL is a loopback chat-completions fake playing a scripted session.
// OpenCode writes a response's usage once its tools have run, so the
// record of a commit carries the responses before the committing one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/agent_cli_bed.hpp"
#include "support/fake_model_api.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/sqlite.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;

// OpenCode's user configuration: the fake provider as the only model,
// sharing, updates and downloads off.
void write_config(const stdfs::path& config_home, const std::string& base_url) {
  const Json config = {
      {"$schema", "https://opencode.ai/config.json"},
      {"share", "disabled"},
      {"autoupdate", false},
      {"provider",
       {{"fake",
         {{"npm", "@ai-sdk/openai-compatible"},
          {"name", "Fake"},
          {"options", {{"baseURL", base_url}, {"apiKey", "fake-key"}}},
          {"models", {{"fake-model", {{"name", "Fake model"}}}}}}}}},
      {"model", "fake/fake-model"},
      {"small_model", "fake/fake-model"},
      {"permission", {{"bash", "allow"}, {"edit", "allow"}, {"external_directory", "allow"}}},
  };
  platform::fs::write_atomic(config_home / "opencode" / "opencode.json", config.dump(2));
}

// The environment OpenCode runs in: the home's configuration, the store
// under `data_home` ("" for the default), updates, sharing and downloads off.
std::map<std::string, std::string> opencode_env(const stdfs::path& home, const stdfs::path& data_home) {
  return {
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", data_home.string()},
      {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
      {"OPENCODE_DISABLE_SHARE", "1"},
      {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
      {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
      {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
  };
}

// The sessions OpenCode's store under `data_home` holds.
std::vector<std::string> session_ids(const stdfs::path& data_home) {
  std::vector<std::string> ids;
  for (const auto& row : platform::sqlite::Database::open_readonly(data_home / "opencode" / "opencode.db")
                             .query_all("SELECT id FROM session"))
    ids.push_back(row.text("id").value_or("?"));
  return ids;
}

struct Case {
  const char* what;
  std::string data_home;  // XDG_DATA_HOME, relative to the home; "" for the default
  std::string subdir;     // where OpenCode starts, relative to the repository
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class OpenCodeCli : public ::testing::TestWithParam<Case> {};

// One run each (OpenCode takes a while to start): the store under
// XDG_DATA_HOME, and the default store with OpenCode started in src/.
TEST_P(OpenCodeCli, CommitRecordsNameTheSessionItsTokensAndTools) {
  const bool isolated = enter_loopback_only_network();
  const auto opencode = peer_cli("opencode");
  if (opencode.empty()) GTEST_SKIP() << "OpenCode is not installed (run scripts/install-peers.sh)";
  {
    const Case& c = GetParam();
    TempDir base{"opencode-user"};
    const stdfs::path data_home = c.data_home.empty() ? stdfs::path() : base.path() / c.data_home;
    AgentCliBed bed(opencode_env(base.path(), data_home));
    ASSERT_TRUE(bed.set_up) << bed.setup_output;

    bed.stage("a.txt");
    const std::vector<ScriptedTurn> turns = {
        {.tool = "write",
         .input = {{"filePath", bed.attestation_file().string()}, {"content", bed.attestation()}},
         .usage = {.input = 120, .cache_read = 800, .output = 31, .reasoning = 17}},
        {.tool = "bash",
         .input = {{"command", "git commit -q -m 'Add a'"}, {"description", "Commit"}},
         .usage = {.input = 60, .cache_read = 950, .output = 12, .reasoning = 5}},
        {.text = "Committed.", .usage = {.input = 9, .cache_read = 1000, .output = 4, .reasoning = 2}},
    };
    FakeChatApi api(turns);
    write_config(base.path() / "config", api.url());
    const stdfs::path cwd = bed.root() / c.subdir;
    const auto run = bed.run({opencode.string(), "run", "Commit the change."}, cwd, 240);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_GE(api.turns_played(), 3) << run.out << run.err;

    // The session as OpenCode stored it, where it stores it.
    const stdfs::path db = (data_home.empty() ? bed.home() / ".local" / "share" : data_home) / "opencode" / "opencode.db";
    ASSERT_TRUE(stdfs::is_regular_file(db)) << db;
    const auto rows = platform::sqlite::Database::open_readonly(db).query_all("SELECT id, directory FROM session");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("directory"), platform::fs::resolve(cwd).string());

    ASSERT_EQ(bed.run({"git", "log", "-1", "--format=%s"}).out, "Add a\n") << "the agent's commit went through";
    const std::string sha = bed.head();
    const Json record = bed.record(sha);
    ASSERT_TRUE(record.is_object()) << "no record of " << sha << "\n" << run.out << run.err;
    EXPECT_EQ(record["agent"], "opencode");
    EXPECT_EQ(record["agent_session_id"], rows[0].text("id"));
    ASSERT_TRUE(record.contains("telemetry")) << record.dump(2);
    const Json& telemetry = record["telemetry"];
    EXPECT_EQ(telemetry["tokens"], Json({{"input", 120 + 800},
                                         {"output", 31 + 17},
                                         {"cache_read", 800},
                                         {"cache_creation", 0},
                                         {"input_uncached", 120}}))
        << telemetry.dump(2);
    EXPECT_EQ(telemetry["api_call_count"], 1);
    EXPECT_EQ(telemetry["model"], "fake-model");
    std::int64_t calls = 0;
    for (const auto& [key, count] : telemetry["tool_breakdown"].items()) calls += count.get<std::int64_t>();
    EXPECT_EQ(calls, 2) << telemetry.dump(2);
  }
  if (!isolated) std::cerr << "note: no network namespace here; every address was loopback\n";
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenCodeCli,
                         ::testing::Values(Case{.what = "XdgDataHome", .data_home = "xdg-data", .subdir = ""},
                                           Case{.what = "SubFolder", .data_home = "", .subdir = "src"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

// A session of the main work tree committing in a linked one with `cd ../wt
// && git commit … && sleep 15`: the commit is recorded once, in the main
// log, with the session and its tokens; a person's commits while that call
// still runs and a second after it ended are nobody's.
TEST(OpenCodeCliRoad, ACommitInALinkedWorkTreeIsTheSessionsAndAPersonsBesideItNobodys) {
  const bool isolated = enter_loopback_only_network();
  const auto opencode = peer_cli("opencode");
  if (opencode.empty()) GTEST_SKIP() << "OpenCode is not installed (run scripts/install-peers.sh)";
  TempDir base{"opencode-user"};
  AgentCliBed bed(opencode_env(base.path(), base.path() / "data"));
  ASSERT_TRUE(bed.set_up) << bed.setup_output;
  const stdfs::path wt = bed.root().parent_path() / "wt";
  ASSERT_EQ(bed.run({"git", "worktree", "add", "-q", wt.string()}).status, 0);
  ASSERT_EQ(bed.run({"sh", "-c", "printf 'w\\n' > w.txt && git add w.txt"}, wt).status, 0);

  const std::vector<ScriptedTurn> turns = {
      {.tool = "bash",
       .input = {{"command", "git status --short"}, {"description", "Status"}},
       .usage = {.input = 140, .cache_read = 600, .output = 21, .reasoning = 7}},
      {.tool = "bash",
       .input = {{"command", "cd ../wt && SKIP_ATTESTATION=1 git commit -q -m 'Add w' && sleep 15"},
                 {"description", "Commit"}},
       .usage = {.input = 70, .cache_read = 900, .output = 11, .reasoning = 3}},
      {.text = "Committed.", .usage = {.input = 8, .cache_read = 950, .output = 4, .reasoning = 1}},
  };
  FakeChatApi api(turns);
  write_config(base.path() / "config", api.url());
  auto agent = std::async(std::launch::async,
                          [&] { return bed.run({opencode.string(), "run", "Commit the change."}, {}, 300); });
  const std::string agents = bed.wait_for_logged("Add w", 240);
  const std::string during = agents.empty() ? "" : bed.person_commits("c.txt");
  const auto run = agent.get();
  ASSERT_FALSE(agents.empty()) << "the session's commit was never recorded\n" << run.out << run.err;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string after = bed.person_commits("d.txt");

  const std::vector<std::string> sessions = session_ids(base.path() / "data");
  ASSERT_EQ(sessions.size(), 1u);
  const Json line = bed.log_line(agents);
  EXPECT_EQ(line.value("agent", ""), "opencode") << line.dump(2);
  EXPECT_EQ(line.value("agent_session_id", ""), sessions[0]) << line.dump(2);
  ASSERT_TRUE(line.contains("telemetry")) << line.dump(2);
  EXPECT_EQ(line["telemetry"]["tokens"], Json({{"input", 140 + 600},
                                               {"output", 21 + 7},
                                               {"cache_read", 600},
                                               {"cache_creation", 0},
                                               {"input_uncached", 140}}))
      << line.dump(2);
  std::size_t lines_of_it = 0;
  for (const std::string& l : platform::text::splitlines(*platform::fs::read_text_lossy(paths::log_jsonl(bed.root()))))
    lines_of_it += l.find(agents) != std::string::npos;
  EXPECT_EQ(lines_of_it, 1u) << "recorded once";
  for (const auto& [what, sha] : {std::pair{"while the session's call ran", during}, std::pair{"a second after", after}}) {
    ASSERT_FALSE(sha.empty()) << what;
    const Json person = bed.log_line(sha);
    ASSERT_TRUE(person.is_object()) << what;
    EXPECT_EQ(person.value("agent", ""), "unknown") << what << person.dump(2);
    for (const char* key : {"agent_session_id", "telemetry"}) EXPECT_FALSE(person.contains(key)) << what << person.dump(2);
  }
  if (!isolated) std::cerr << "note: no network namespace here; every address was loopback\n";
}

// A session started in one repository commits in a second one (`cd ../b &&
// git commit`): that commit's record carries the session's tokens; and the
// opencode.json setup wrote is the file OpenCode leaves as it is.
TEST(OpenCodeCliRoad, ACommitInASecondRepositoryCarriesTheSessionsTokensAndTheConfigStaysAsWritten) {
  const bool isolated = enter_loopback_only_network();
  const auto opencode = peer_cli("opencode");
  if (opencode.empty()) GTEST_SKIP() << "OpenCode is not installed (run scripts/install-peers.sh)";
  TempDir base{"opencode-user"};
  AgentCliBed bed(opencode_env(base.path(), base.path() / "data"));
  ASSERT_TRUE(bed.set_up) << bed.setup_output;
  // OpenCode's entry in this repository, committed as a team keeps it.
  const auto wired = bed.run({"sh", "-c", "mkdir -p .opencode && vorbix setup hooks && git add -A && "
                                          "git commit -q --no-verify -m 'wire opencode'"});
  ASSERT_EQ(wired.status, 0) << wired.out << wired.err;
  const stdfs::path config = bed.root() / "opencode.json";
  ASSERT_TRUE(stdfs::is_regular_file(config)) << wired.out << wired.err;
  const std::string written = platform::fs::read_text_lossy(config).value_or("");

  const stdfs::path second = bed.root().parent_path() / "b";
  stdfs::create_directories(second);
  const auto set_up = bed.run({"sh", "-c",
                               "git init -q -b main && git config user.email dev@example.com && "
                               "git config user.name Dev && printf '# B\\n' > README.md && git add -A && "
                               "git commit -q -m init && vorbix setup project 42 && vorbix setup hooks && "
                               "printf 'b\\n' > b.txt && git add b.txt"},
                              second);
  ASSERT_EQ(set_up.status, 0) << set_up.out << set_up.err;

  // OpenCode stores a response's usage once its tools ran: the commit's
  // record carries the responses before the committing one.
  const std::vector<ScriptedTurn> turns = {
      {.tool = "bash",
       .input = {{"command", "git -C ../b status --short"}, {"description", "Status"}},
       .usage = {.input = 130, .cache_read = 700, .output = 19, .reasoning = 6}},
      {.tool = "bash",
       .input = {{"command", "cd ../b && SKIP_ATTESTATION=1 git commit -q -m 'Add b'"}, {"description", "Commit"}},
       .usage = {.input = 70, .cache_read = 900, .output = 11, .reasoning = 3}},
      {.text = "Committed.", .usage = {.input = 8, .cache_read = 950, .output = 4, .reasoning = 1}},
  };
  FakeChatApi api(turns);
  write_config(base.path() / "config", api.url());
  const auto run = bed.run({opencode.string(), "run", "Commit the change in b."}, {}, 240);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const std::string sha = platform::text::strip(bed.run({"git", "rev-parse", "HEAD"}, second).out);
  const std::vector<std::string> sessions = session_ids(base.path() / "data");
  ASSERT_EQ(sessions.size(), 1u);
  Json line;
  for (const std::string& l : platform::text::splitlines(platform::fs::read_text_lossy(paths::log_jsonl(second)).value_or("")))
    if (l.find(sha) != std::string::npos) line = platform::json::loads(l);
  ASSERT_TRUE(line.is_object()) << "no line for the commit in b\n" << run.out << run.err;
  EXPECT_EQ(line.value("agent", ""), "opencode") << line.dump(2);
  EXPECT_EQ(line.value("agent_session_id", ""), sessions[0]) << line.dump(2);
  ASSERT_TRUE(line.contains("telemetry")) << line.dump(2);
  EXPECT_EQ(line["telemetry"]["tokens"]["input_uncached"], 130) << line.dump(2);

  EXPECT_EQ(platform::fs::read_text_lossy(config).value_or(""), written);
  EXPECT_EQ(bed.run({"git", "status", "--porcelain", "opencode.json"}).out, "");
  if (!isolated) std::cerr << "note: no network namespace here; every address was loopback\n";
}

}  // namespace
}  // namespace vorbix::testing
