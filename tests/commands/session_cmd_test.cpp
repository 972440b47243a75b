// `vorbix session`: the in-flight list, the native ids and the context result
// the desktop app polls, the status lines, and the view of this session.
#include <gtest/gtest.h>

#include <fstream>

#include "support/console_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/commands/session_cmd.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace vorbix::testing {
namespace {

namespace cmd = commands::session_cmd;
namespace registry = agents::registry;
namespace ledger = services::ledger_service;
using agents::base::AgentAdapter;
using agents::base::Path;

// Test adapters of the registry: one that raises, one without facts, one
// whose facts lack the makeup, one whose sessions carry title and time.
class StubAdapter : public AgentAdapter {
 public:
  enum class Mode { raising, no_facts, no_makeup, listing };
  // The last of the five flags is makeup, the only one that differs between modes; without it a
  // result that has facts is reported as partial.
  StubAdapter(std::string name, Mode mode) : mode_(mode) {
    name_ = std::move(name);
    capabilities_ = {true, true, true, true, mode != Mode::no_makeup};
  }
  // Covers the three outcomes a caller must handle: an exception, a null pointer for no facts, and
  // facts that are empty but carry the session id they were asked for.
  std::shared_ptr<agents::session_facts::SessionFacts> get_session_facts(
      const Path&, const std::optional<std::string>& session_id) const override {
    if (mode_ == Mode::raising) throw std::runtime_error("store exploded");
    if (mode_ == Mode::no_facts) return nullptr;
    return std::make_shared<agents::session_facts::SessionFacts>(agents::session_facts::SessionFacts::empty(session_id));
  }
  // Answers the same in every mode. It shows up in a result only when facts are missing without an
  // exception; a throw is reported as a parse error instead.
  std::optional<std::string> session_facts_failure_reason(const Path&, const std::optional<std::string>&) const override {
    return "session-missing";
  }
  // Outside the listing mode the one entry has no id, so callers must drop it. In listing mode the
  // second title repeats the folder, which shows that the path given by the caller arrives here.
  std::vector<Json> list_sessions(const Path& cwd) const override {
    if (mode_ != Mode::listing) return {Json{{"no-id", 1}}};
    return {Json{{"id", "n2"}, {"title", "Second"}, {"updated_at", "2025-01-02T00:00:00Z"}},
            Json{{"id", "n1"}, {"title", cwd.string()}, {"updated_at", "2025-01-01T00:00:00Z"}}};
  }
  // Only the stub without makeup reports itself as active, so detection among the four has one
  // possible answer, "partial".
  bool detect() const override { return mode_ == Mode::no_makeup; }

 private:
  Mode mode_;
};

class SessionCmdTest : public ::testing::Test {
 protected:
  // The registry is shared by the whole process, so the stubs must be taken out again or later
  // tests would find them in place of the real adapters.
  void TearDown() override { registry::set_adapters_for_tests(std::nullopt); }
  // Replaces the registry's adapters with the four stubs until the teardown. Tests pick one by
  // name: raiser, empty, partial or lister.
  void use_stubs() const {
    using Mode = StubAdapter::Mode;
    registry::set_adapters_for_tests(std::vector<registry::AdapterPtr>{
        std::make_shared<StubAdapter>("raiser", Mode::raising), std::make_shared<StubAdapter>("empty", Mode::no_facts),
        std::make_shared<StubAdapter>("partial", Mode::no_makeup), std::make_shared<StubAdapter>("lister", Mode::listing)});
  }
  // Runs a command line in the test repository unless another folder is given, with the extra
  // environment passed along, and returns status and both outputs.
  RunResult vorbix(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                   std::optional<stdfs::path> cwd = std::nullopt) const {
    RunOptions options;
    options.cwd = cwd.value_or(repo.root());
    options.env = std::move(env);
    return run_vorbix(args, options);
  }
  // Captures standard output of a direct call to a command function, which is how the tests reach
  // commands while the stubs are registered.
  static std::string out_of(const std::function<void()>& f) { return capture_streams(f).out; }

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // the repository and outlasts it. Each test gets a fresh pair.
  TempHome home;
  TempRepo repo;
};

TEST_F(SessionCmdTest, ListShowsEachChangeInFlightWithItsChain) {
  auto r = vorbix({"session", "list", "--json"});
  EXPECT_EQ(r.out, "{\"v\":1,\"data\":{\"sessions\":[]}}\n");
  EXPECT_EQ(vorbix({"session", "list"}).out, "No in-flight sessions.\n");

  // A change folder without any ledger record must still be listed, next to one that has records.
  platform::fs::make_dirs(paths::changes_dir(repo.root()) / "b-empty");
  // Two records are needed: the first can be altered later while the last one stays intact and
  // still provides the agent, time and head.
  ledger::mark_milestone(repo.root(), "a-work", "dod-checked", {.agent = "claude-code", .session_id = "s1"});
  ledger::mark_milestone(repo.root(), "a-work", "tests-run", {.agent = "claude-code", .session_id = "s1"});
  r = vorbix({"session", "list"});
  const auto tail = ledger::read(repo.root(), "a-work").back();
  // The time shown is that of the last record. The change without records shows "?" for the agent
  // and an empty time, and its empty chain counts as verified.
  EXPECT_EQ(r.out, "  ✓ a-work  claude-code  " + tail["ts"].get<std::string>() + "\n  ✓ b-empty  ?  \n");

  // Tampering with the first record breaks the chain; the tail still speaks.
  const auto file = paths::ledger_jsonl(repo.root(), "a-work");
  auto text = *platform::fs::read_text_lossy(file);
  // The replacement has the same length and leaves the JSON well formed, so only the content of
  // the record changes and the hash check has to notice it.
  text.replace(text.find("genesis"), 7, "genesiX");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  r = vorbix({"session", "list", "--json"});
  const Json rows = platform::json::loads(r.out)["data"]["sessions"];
  EXPECT_EQ(rows[0]["chain_verified"], false);
  // A broken chain is reported by its flag alone; the head is still the hash of the last record.
  EXPECT_EQ(rows[0]["head"], tail["hash"]);
  EXPECT_EQ(rows[1], Json::parse(R"({"slug":"b-empty","agent":null,"session_id":null,"head":null,)"
                                 R"("chain_verified":true,"updated_at":null})"));
  EXPECT_NE(vorbix({"session", "list"}).out.find("  ✗ a-work"), std::string::npos);
}

// The caller reads one line of JSON, so an unknown agent or a failing store must come back as data
// in that line and not as an error text.
TEST_F(SessionCmdTest, IdsAndContextAreOneJsonLineWhateverHappens) {
  // An unknown agent is not an error here: the status is 0 and both lists are empty.
  auto r = vorbix({"session", "ids", "--agent", "nope", "--cwd", "/x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");
  const std::string unsupported =
      R"({"version":2,"status":"unavailable","capabilities":{"tokens":false,"trace":false,"writes":false,)"
      R"("steps":false,"makeup":false},"facts":null,"reason":"unsupported"})" "\n";
  EXPECT_EQ(vorbix({"session", "context", "--agent", "nope", "--session", "x"}).out, unsupported);
  // The output is JSON with or without the flag, so both calls must give the same bytes.
  EXPECT_EQ(vorbix({"session", "context", "--agent", "nope", "--session", "x", "--json"}).out, unsupported);
  // Leaving out the session is a mistake in the call itself, so it ends with status 2 instead of a
  // result line.
  EXPECT_EQ(vorbix({"session", "context", "--agent", "nope"}).status, 2);

  use_stubs();
  // The sessions keep the order the adapter gave them, n2 before n1, and the plain list of ids
  // follows the same order.
  EXPECT_EQ(out_of([] { cmd::ids("lister", "/w"); }),
            R"({"version":1,"session_ids":["n2","n1"],"sessions":[{"id":"n2","title":"Second",)"
            R"("updated_at":"2025-01-02T00:00:00Z"},{"id":"n1","title":"/w","updated_at":"2025-01-01T00:00:00Z"}]})"
            "\n");
  // This stub returns one entry without an id, which is dropped, so the result looks the same as
  // for an unknown agent.
  EXPECT_EQ(out_of([] { cmd::ids("empty", "/w"); }), "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");

  // Compared as text further down, so the order of the keys is checked along with their values.
  const std::string all_caps = R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":true})";
  struct Case {
    const char* agent;
    std::string status, caps, reason;
    bool facts;
  };
  // How the status is chosen: an exception gives failed, no facts gives unavailable with the
  // adapter's own reason, facts with a capability missing give partial, and facts with all five
  // give ready.
  const std::vector<Case> cases = {
      {"raiser", "failed", all_caps, "\"parse-error\"", false},
      {"empty", "unavailable", all_caps, "\"session-missing\"", false},
      {"partial", "partial", R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false})", "null", true},
      {"lister", "ready", all_caps, "null", true},
  };
  for (const auto& c : cases) {
    const Json result = platform::json::loads(out_of([&] { cmd::context(c.agent, "s-9", "/w"); }));
    EXPECT_EQ(result["status"], c.status) << c.agent;
    EXPECT_EQ(result["capabilities"].dump(), c.caps) << c.agent;
    EXPECT_EQ(result["reason"].dump(), c.reason) << c.agent;
    EXPECT_EQ(result["facts"].is_object(), c.facts) << c.agent;
    if (c.facts) {
      // Pins the number of fields, so adding or removing one in the facts has to be a deliberate
      // change here too.
      EXPECT_EQ(result["facts"].size(), 13u);
      EXPECT_EQ(result["facts"]["session_id"], "s-9");
    }
  }
}

TEST_F(SessionCmdTest, StatusLinesGoToTheFileOfTheBoundSessionOrOfTheFolder) {
  const auto dir = home.path() / ".vorbix" / "user" / "session-status";
  // An unknown status is refused before anything is written, so not even the folder for the status
  // files may appear.
  auto r = vorbix({"session", "status", "finished"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid status 'finished' — must be one of: done, needs-human, needs-another-agent"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(stdfs::exists(dir));

  // Agent and session id together name the file. The slash in the id turns into a dash, giving
  // claude-code-a-b, and the tab is removed from the note.
  r = vorbix({"session", "status", "done", "--note", "x\ty"},
             {{"VORBIX_AGENT", "claude-code"}, {"VORBIX_SESSION_ID", "a/b"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto line = platform::text::splitlines(*platform::fs::read_text_lossy(dir / "claude-code-a-b.jsonl"));
  ASSERT_EQ(line.size(), 1u);
  const Json record = platform::json::loads(line[0]);
  // The time differs on each run, so it is read back from the record; everything else, including
  // the order of the keys, must match exactly.
  EXPECT_EQ(line[0], "{\"ts\":\"" + record["ts"].get<std::string>() + "\",\"status\":\"done\",\"note\":\"xy\"}");

  // Unbound: the same file from the folder and through a link to it.
  stdfs::create_directory_symlink(repo.root(), home.path() / "via-link");
  // A session id without an agent does not bind the call, so the line goes to the file of the
  // folder. The note is a lone control character; nothing is left of it, and the key is then
  // omitted.
  vorbix({"session", "status", "needs-human", "--note", "\x01"}, {{"VORBIX_SESSION_ID", "only-the-id"}});
  vorbix({"session", "status", "done"}, {}, home.path() / "via-link");
  // The name uses the first 12 hex digits of the hash of the resolved path. Resolving first is
  // what brings the folder and the link to it to the same file.
  const std::string hash = platform::crypto::sha256_hex(platform::fs::resolve(repo.root()).string()).substr(0, 12);
  const auto unbound = platform::text::splitlines(*platform::fs::read_text_lossy(dir / ("unknown-unbound-" + hash + ".jsonl")));
  ASSERT_EQ(unbound.size(), 2u);
  EXPECT_EQ(unbound[0].find("note"), std::string::npos);

  struct Case {
    std::optional<std::string> raw, part;
  };
  // Surrounding spaces and dashes are trimmed, while dots and underscores inside are kept. If
  // nothing usable is left, the result is no value instead of an empty name.
  const std::vector<Case> parts = {{std::nullopt, std::nullopt}, {"  ", std::nullopt}, {"---", std::nullopt},
                                   {" a/b ", "a-b"},             {"-x.y_z-", "x.y_z"},  {"é1", "1"}};
  for (const auto& c : parts) EXPECT_EQ(cmd::_sanitize_filename_part(c.raw), c.part) << c.raw.value_or("<none>");
  // The limit is 500 characters, and the line break at the end is gone.
  EXPECT_EQ(cmd::_sanitize_note(std::string(600, 'n') + "\n"), std::string(500, 'n'));
  // The delete character and the two-byte control character U+0085 are removed, then trailing
  // spaces. Splitting the literal keeps the letter b out of the hex escape.
  EXPECT_EQ(cmd::_sanitize_note("a\x7f\xc2\x85" "b  "), "ab  ");
}

// Without an agent all keys are still present, with null or an empty list, so a reader of the JSON
// need not test for them. The command without a subcommand prints what show prints.
TEST_F(SessionCmdTest, ShowWithoutAnAgentAndTheDefaultSubcommand) {
  const auto r = vorbix({"session", "show", "--json"});
  EXPECT_EQ(r.out,
            R"({"v":1,"data":{"available":false,"agent":null,"session_id":null,"session_source":"unresolved",)"
            R"("facts":null,"process":null,"shipped":[],"impact":null,"reason":"no-agent"}})" "\n");
  const auto human = vorbix({"session", "show"});
  EXPECT_EQ(human.status, 0);
  EXPECT_FALSE(human.out.empty());
  EXPECT_EQ(vorbix({"session"}).out, human.out);
}

TEST_F(SessionCmdTest, ShippedCommitsAreTheSessionsRecordsNewestFirst) {
  const auto dir = paths::attestations_dir(repo.root());
  platform::fs::make_dirs(dir);
  // The stream is a temporary, so it is closed at the end of the statement and the file is
  // complete before anything reads it.
  auto write = [&](const std::string& name, const std::string& yaml) { std::ofstream(dir / name) << yaml; };
  write("aaa.yaml", "summary: first\ntimestamp: '2025-01-01T00:00:00Z'\nagent_session_id: s-1\n");
  // The session id may also stand below telemetry, with the summary and the time at the top level.
  write("bbb.yaml", "telemetry:\n  x: 1\n  agent_session_id: s-1\nsummary: nested\ntimestamp: '2025-01-03T00:00:00Z'\n");
  write("ccc.yaml", "agent_session_id: 's-1'\ntimestamp: '2025-01-02T00:00:00Z'\nslug: my-change\n");
  write("ddd.yaml", "agent_session_id: s-2\nsummary: other\n");
  // Carries the right id but is left out because of its .loop.yaml name.
  write("eee.loop.yaml", "agent_session_id: s-1\n");
  // Has no time, which reads as an empty string and therefore sorts after all dated records.
  write("fff.yaml", "agent_session_id: s-1\n");
  // This one is not valid YAML. It must be skipped without ending the listing of the others.
  write("ggg.yaml", "agent_session_id: s-1\nsummary: [unclosed\n");
  // The wanted id occurs in the text of the note, but the field itself names another session, so
  // finding the text in the file is not enough for a match.
  write("hhh.yaml", "other: 1\nagent_session_id: \"s-2\"\nnote: agent_session_id: 's-1'\n");
  // A name without a stem and a folder are no records; a long one is read whole.
  write(".yaml", "agent_session_id: s-1\n");
  platform::fs::make_dirs(dir / "iii.yaml");
  write("jjj.yaml", std::string(40000, '#') + "\nagent_session_id: s-1\ntimestamp: '2025-01-04T00:00:00Z'\n");
  const auto shipped = cmd::_shipped_commits(repo.root(), std::string("s-1"));
  std::vector<std::string> shas;
  for (const auto& entry : shipped) shas.push_back(entry["sha"]);
  // The names are the file names without .yaml, ordered by time and not by name: 4, 3, 2 and 1
  // January, then the record without a time.
  EXPECT_EQ(shas, (std::vector<std::string>{"jjj", "bbb", "ccc", "aaa", "fff"}));
  EXPECT_EQ(shipped[2], Json::parse(R"({"sha":"ccc","slug":"my-change","summary":"","timestamp":"2025-01-02T00:00:00Z"})"));
  EXPECT_EQ(shipped[4], Json::parse(R"({"sha":"fff","slug":null,"summary":"","timestamp":""})"));
  // An empty session id matches nothing, and a folder that holds no records gives an empty list
  // instead of an error.
  EXPECT_TRUE(cmd::_shipped_commits(repo.root(), std::string("")).empty());
  EXPECT_TRUE(cmd::_shipped_commits(home.path(), std::string("s-1")).empty());
}

TEST_F(SessionCmdTest, TheViewOfADetectedAgentsSession) {
  use_stubs();
  home.setenv("VORBIX_SESSION_ID", "bound-1");
  // Points the session at a change that has no ledger yet. The view must still name that change,
  // with an empty list of milestones.
  ledger::detail::_write_pointer(repo.root(), ledger::resolve_pointer_key("bound-1", "partial"), "not-yet", "bound-1");
  const auto adapter = registry::detect_active_agent();
  ASSERT_TRUE(adapter);
  const auto resolved = agents::session_resolution::resolve_session(adapter.get(), repo.root());
  EXPECT_EQ(resolved.source, "bound");
  const auto view = cmd::_gather_session_view(adapter.get(), repo.root(), resolved);
  EXPECT_TRUE(view.available);
  EXPECT_EQ(view.session_id, "bound-1");
  EXPECT_EQ(*view.process, Json::parse(R"({"slug":"not-yet","milestones":[]})"));
  EXPECT_TRUE(view.impact->is_null()) << "nothing staged";

  // The session was resolved before the facts were asked for, so its id stays in the view even
  // when the adapter has none to give.
  const auto empty = registry::get_adapter_by_name("empty");
  const auto missing = cmd::_gather_session_view(empty.get(), repo.root(), resolved);
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(missing.reason, "session-missing");
  EXPECT_EQ(missing.session_id, "bound-1");

  // Both the files below an element and the staged files come in reverse order here, and the
  // result must be sorted whatever order the input had.
  const Json impact = cmd::_sorted_impact(Json::parse(
      R"({"affected_elements":{"architecture.api":["src/b.ts","src/a.ts"]},"staged_files":["src/b.ts","src/a.ts"]})"));
  EXPECT_EQ(impact["affected_elements"]["architecture.api"], Json::parse(R"(["src/a.ts","src/b.ts"])"));
  // Staging one file is enough to turn the impact from null into an object, even without a map in
  // the repository.
  repo.write("a.txt", "a\n");
  repo.stage({"a.txt"});
  EXPECT_EQ(cmd::_staged_impact(repo.root())["staged_files"], Json::parse(R"(["a.txt"])"));
}

TEST_F(SessionCmdTest, StagedFilesThatTouchMappedElementsGiveSortedLists) {
  // Two elements are mapped, but only src/ gets staged files, so the docs element must not appear
  // in the result.
  repo.write(".vorbix/.platform/vorbixmap.yaml", "architecture.api: [src/]\narchitecture.docs: [docs/]\n");
  repo.write(".vorbix/.platform/vorbixrules.yaml", "");
  for (const std::string file : {"src/b.ts", "src/a.ts", "notes.txt"}) repo.write(file, file + "\n");
  // Staged out of order on purpose. The file notes.txt lies under neither mapped folder, so it
  // counts as unmapped while still being listed among the staged files.
  repo.stage({"src/b.ts", "src/a.ts", "notes.txt"});
  const Json impact = cmd::_staged_impact(repo.root());
  EXPECT_EQ(impact["has_map"], true);
  EXPECT_EQ(impact["affected_elements"], Json::parse(R"({"architecture.api":["src/a.ts","src/b.ts"]})"));
  EXPECT_EQ(impact["unmapped_files"], Json::parse(R"(["notes.txt"])"));
  EXPECT_EQ(impact["staged_files"], Json::parse(R"(["notes.txt","src/a.ts","src/b.ts"])"));
}

}  // namespace
}  // namespace vorbix::testing
