// The one pass over a transcript: which lines count, token sums with one
// usage per API response, and the tool calls that reach the histogram, the
// trace, the written files and the commands.
#include <gtest/gtest.h>

#include <fstream>
#include <unordered_set>

#include "support/claude_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/json_lines.hpp"

namespace vorbix::agents::claude_code {
namespace {

namespace store = testing::claude_store;
namespace stdfs = std::filesystem;
using store::Block;

// Each test writes its transcript bytes to a file in a temp directory and hands that path to the
// static walk. No home directory, session store or adapter object takes part, so a result depends
// on nothing but the bytes.
class ClaudeWalkTest : public ::testing::Test {
 protected:
  // A fresh id names the file on each call, so a test can walk several transcripts without one
  // overwriting another. Binary mode keeps CR and non-UTF-8 bytes as given, and the temporary
  // stream is closed at the end of its statement, so the bytes are on disk before the walk opens
  // the file.
  std::optional<_ClaudeSessionWalk> walk(const std::string& bytes) {
    const auto file = dir.path() / (store::new_session_id() + ".jsonl");
    std::ofstream(file, std::ios::binary) << bytes;
    return ClaudeCodeAdapter::_walk_session(file);
  }
  // Builds the line by pasting text, so `usage` must itself be valid JSON and a non-empty `extra`
  // must end with a comma. The message has no id: two such lines are two responses, even when they
  // are byte for byte the same.
  static std::string assistant(const std::string& usage, const std::string& extra = "",
                               const std::string& model = "claude-opus-4-6") {
    return R"({"type": "assistant", )" + extra + R"("message": {"model": ")" + model + R"(", "usage": )" + usage +
           R"(, "content": []}})" "\n";
  }
  // Puts the sums in a fixed order so that one comparison covers them all: uncached input, cache
  // creation, cache read, output, calls. Json({14, 20, 130, 12, 2}) thus means 14 uncached input
  // tokens and 2 calls.
  static Json totals(const _ClaudeSessionWalk& w) {
    return Json{w.totals.input_uncached, w.totals.cache_creation, w.totals.cache_read, w.totals.output,
                w.totals.api_calls};
  }
  testing::TempDir dir;
};

TEST_F(ClaudeWalkTest, CountsObjectLinesAsValidAndEverythingElseButBlanksAsInvalid) {
  // `what` is printed with a failed check, since the bytes alone would be hard to tell apart in
  // the output.
  struct Case {
    const char* what;
    std::string bytes;
    std::int64_t valid, invalid;
  };
  // Valid JSON is not enough to be a valid entry: the array and the bare string parse, but are not
  // objects. A last line without a newline still counts, whether whole or cut off. In the CR case
  // a lone CR ends a line just as CR LF does, which gives three objects.
  const std::vector<Case> cases = {
      {"empty file", "", 0, 0},
      {"blanks", "\n   \n\t\r\n", 0, 0},
      {"an array and a bare string", "[1, 2]\n\"text\"\n", 0, 2},
      {"a summary and a snapshot", R"({"type": "summary"})" "\n" R"({"type": "file-history-snapshot"})", 2, 0},
      {"broken and cut-off lines", "{\"type\": \n{\"type\": \"user\"", 0, 2},
      {"CR, CR LF and padding", " {\"a\": 1} \r{\"b\": 2}\r\n{}", 3, 0},
      {"bytes that are not UTF-8", "{\"type\": \"summary\", \"s\": \"\xff\xfe\"}\n", 1, 0},
  };
  for (const auto& c : cases) {
    const auto w = walk(c.bytes);
    ASSERT_TRUE(w) << c.what;
    EXPECT_EQ(w->valid_entries, c.valid) << c.what;
    EXPECT_EQ(w->invalid_entries, c.invalid) << c.what;
  }
}

TEST_F(ClaudeWalkTest, CountsEachResponseOnceWithItsLargestOutput) {
  // Each block becomes a line of its own, so the two responses give 3 + 1 = 4 valid entries.
  store::Transcript t(store::new_session_id(), "/r");
  t.response({Block::thinking("hm"), Block::text("ok"), Block::tool_use("t1", "Edit", {{"file_path", "/r/a"}})},
             {10, 20, 30, 5}, "claude-opus-4-6", {1, 5, 5});
  t.response({Block::tool_use("t2", "Bash", {{"command", "git commit -m x"}})}, {4, 0, 100, 7});
  const auto w = walk(t.text());
  ASSERT_TRUE(w);
  // The first response's three lines share one usage and count once, with 5 as the largest of the
  // outputs 1, 5, 5. So input is 10 + 4 = 14, cache creation 20 + 0, cache read 30 + 100 = 130 and
  // output 5 + 7 = 12. Summing per line would count the input 10 three times.
  EXPECT_EQ(totals(*w), Json({14, 20, 130, 12, 2}));
  EXPECT_EQ(w->valid_entries, 4);
  // The latest usage is the second response's, while the first stable tokens stay with the first
  // response's cache creation of 20.
  EXPECT_EQ(w->latest_usage->cache_read_input_tokens, 100);
  EXPECT_EQ(w->first_stable_tokens, 20);

  // The same message under another request id is another call (a side
  // question replaying its parent); lines without a message id count each.
  const std::string usage = R"({"input_tokens": 1, "output_tokens": 2})";
  // The repeated r1 does not fold two lines into one: without a message id the request id is no
  // key. Five lines of input 1 and output 2 give 5, 10 and five calls.
  const auto replay =
      walk(assistant(usage, R"("requestId": "r1", )", "m") + assistant(usage, R"("requestId": "r1", )", "m") +
           assistant(usage, R"("requestId": "r2", )", "m") + assistant(usage) + assistant(usage));
  ASSERT_TRUE(replay);
  EXPECT_EQ(totals(*replay), Json({5, 0, 0, 10, 5})) << "the keyed lines have no message id";
  const std::string keyed = R"({"type": "assistant", "requestId": "%R", "message": {"id": "msg_1", "usage": )" +
                            usage + "}}\n";
  // Works on a copy of the template, so each call finds its own %R to replace.
  auto with = [&](const std::string& request) {
    std::string line = keyed;
    line.replace(line.find("%R"), 2, request);
    return line;
  };
  // The two r1 lines are one call and r2 is another. The last line has the same message id but no
  // request id, which makes a third key. Output is 2 + 2 + 9 = 13, and input is 1 + 1, as the last
  // line reports none.
  const auto side = walk(with("r1") + with("r1") + with("r2") +
                         R"({"type": "assistant", "message": {"id": "msg_1", "usage": {"output_tokens": 9}}})" "\n");
  ASSERT_TRUE(side);
  EXPECT_EQ(totals(*side), Json({2, 0, 0, 13, 3})) << "r1, r2 and the message id alone";
}

TEST_F(ClaudeWalkTest, AResponseWhoseLinesComeApartKeepsTheFirstLineWithTheMostOutput) {
  // Request id and message id both come from `message`, so lines with the same letter belong to
  // one response. Each line has an input of its own, and the input that ends up in the sums
  // therefore shows which line was kept.
  auto line = [](const std::string& message, std::int64_t input, std::int64_t output) {
    return R"({"type": "assistant", "requestId": "req_)" + message + R"(", "message": {"id": "msg_)" + message +
           R"(", "usage": {"input_tokens": )" + std::to_string(input) + R"(, "output_tokens": )" +
           std::to_string(output) + "}}}\n";
  };
  // a: 5 then 9 (input 2), and a later run's tie keeps the first 9. b: a
  // later run's larger line wins, a tie after that does not. c: its second
  // run is larger.
  const auto w = walk(line("a", 1, 5) + line("a", 2, 9) + line("b", 10, 3) + line("a", 3, 9) + line("a", 4, 4) +
                      line("b", 20, 7) + line("c", 30, 1) + line("b", 21, 7) + line("c", 31, 2));
  ASSERT_TRUE(w);
  // The kept lines are (2, 9), (20, 7) and (31, 2), which makes input 53 and output 18. Input has
  // to come from the line that won on output: taking the largest input instead would give 4 for a
  // and 21 for b.
  EXPECT_EQ(totals(*w), Json({2 + 20 + 31, 0, 0, 9 + 7 + 2, 3}));
  // Responses stand in the order of their first lines, so b stays ahead of c although one of its
  // lines comes after c's first. The id is asked of the walk and not of the response, so a
  // response has to be used together with the walk it came from.
  ASSERT_EQ(w->responses.size(), 3u);
  EXPECT_EQ(w->message_id(w->responses[0]), "msg_a");
  EXPECT_EQ(w->responses[0].usage.input_tokens, 2);
  EXPECT_EQ(w->message_id(w->responses[1]), "msg_b");
  EXPECT_EQ(w->responses[1].usage.input_tokens, 20);
  EXPECT_EQ(w->message_id(w->responses[2]), "msg_c");
  EXPECT_EQ(w->responses[2].usage.input_tokens, 31);
  EXPECT_EQ(w->latest_usage->input_tokens, 31);
}

TEST_F(ClaudeWalkTest, WalksOneAfterAnotherKeepTheirOwnResponses) {
  // Each walk's tables start empty, though a thread's walks share their
  // storage; a walk still held keeps its ids while the next one runs.
  auto session = [](const std::string& prefix, int responses) {
    // Response i has output i + 1, so three responses sum to 1 + 2 + 3 = 6. The prefix keeps the
    // texts of the small and the large session apart.
    store::Transcript t(store::new_session_id(), "/r");
    for (int i = 0; i < responses; ++i) t.response({Block::text(prefix + std::to_string(i))}, {1, 0, 0, i + 1});
    return t.text();
  };
  const std::string small = session("s", 3);
  const auto first = walk(small);
  ASSERT_TRUE(first);
  const Json expected = totals(*first);
  EXPECT_EQ(expected, Json({3, 0, 0, 6, 3}));
  std::vector<std::string> ids;
  // The ids are copied into strings before the next walk starts, so the later comparison is
  // against values which that walk cannot have changed.
  for (const auto& r : first->responses) ids.emplace_back(first->message_id(r));
  {
    // With 5000 responses against 3 the tables have to grow while `first` is still held. If the
    // new walk took over storage that `first` refers to, the ids read again below would differ or
    // dangle.
    const auto large = walk(session("l", 5000));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->totals.api_calls, 5000);
    std::vector<std::string> still;
    for (const auto& r : first->responses) still.emplace_back(first->message_id(r));
    EXPECT_EQ(still, ids);
  }
  // The large walk has ended by now. An entry of its 5000 responses left in a table would show up
  // here as a wrong sum or a size other than 3.
  const auto again = walk(small);
  ASSERT_TRUE(again);
  EXPECT_EQ(totals(*again), expected);
  EXPECT_EQ(again->responses.size(), 3u);
  // `seen` carries the ids from one call to the next, so the order matters: the first call enters
  // its three ids, and the second then finds all of its own already there.
  std::unordered_set<std::string> seen;
  EXPECT_EQ(first->totals_unseen(seen).api_calls, 3);
  EXPECT_EQ(again->totals_unseen(seen).api_calls, 0) << "a second walk of one file has the same message ids";
}

TEST_F(ClaudeWalkTest, LineReadersOfOneThreadReadTheirOwnFilesAtOnceAndInTurn) {
  // The walk's reader takes the chunk an earlier reader of the thread left;
  // a reader opened while another runs has its own.
  auto file_of = [&](const std::string& name, char fill, int lines) {
    std::string bytes;
    for (int i = 0; i < lines; ++i) bytes += std::string(1000 + i % 7, fill) + std::to_string(i) + "\n";
    const auto file = dir.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return std::make_pair(file, bytes);
  };
  // Reads from the reader's current position to the end and puts back the newline that `next`
  // strips. The result equals the file because each line written by `file_of` ends in LF.
  auto read_all = [](platform::json_lines::LineReader& reader) {
    std::string out;
    std::string_view line;
    while (reader.next(line)) out.append(line).append("\n");
    return out;
  };
  const auto [big, big_bytes] = file_of("big.jsonl", 'b', 600);  // over two chunks
  const auto [small, small_bytes] = file_of("small.jsonl", 's', 3);
  {
    platform::json_lines::LineReader outer(big);
    std::string_view first;
    ASSERT_TRUE(outer.next(first));
    // Copied at once, because the view need not outlive the next call of the reader.
    std::string seen(first);
    seen += "\n";
    {
      // Opened while `outer` has read one line and still has most of its file ahead. If the two
      // shared a chunk, the small file's bytes would turn up in what `outer` reads next.
      platform::json_lines::LineReader inner(small);
      EXPECT_EQ(read_all(inner), small_bytes);
    }
    seen += read_all(outer);
    EXPECT_EQ(seen, big_bytes);
  }
  // Small, big, small: the last reader may get a chunk that the big file has filled, and it must
  // stop at the end of its own three lines and not run on into the older bytes.
  for (const auto& [file, bytes] : {std::make_pair(small, small_bytes), std::make_pair(big, big_bytes),
                                    std::make_pair(small, small_bytes)}) {
    platform::json_lines::LineReader reader(file);
    EXPECT_EQ(read_all(reader), bytes) << file;
  }
}

TEST_F(ClaudeWalkTest, EachViewGathersWhatItsReadersTakeAsTheFullWalkDoes) {
  store::Transcript t(store::new_session_id(), "/r");
  // The transcript has something for each collector: a read, an edit of a missing file, a failed
  // command, two skills of which one has the vorbix prefix, and a change of model in the last
  // response.
  t.response({Block::tool_use("r1", "Read", {{"file_path", "/r/a.ts"}}),
              Block::tool_use("e1", "Edit", {{"file_path", "/nowhere/a.ts"}})},
             {3, 50, 100, 9}, "claude-opus-4-6", {2, 9});
  t.tool_result("r1", false);
  t.response({Block::tool_use("b1", "Bash", {{"command", "npm test"}})}, {1, 0, 10, 4});
  t.tool_result("b1", true);
  t.response({Block::tool_use("s1", "Skill", {{"skill", "vorbix-review"}}),
              Block::tool_use("s2", "Skill", {{"skill", "other"}})},
             {2, 0, 20, 5}, "claude-sonnet-4-5");
  const auto file = dir.path() / (t.session_id() + ".jsonl");
  std::ofstream(file, std::ios::binary) << t.text();
  // Without a view argument the walk gathers everything, which makes it the measure for the two
  // narrower views.
  const auto all = ClaudeCodeAdapter::_walk_session(file);
  const auto telemetry = ClaudeCodeAdapter::_walk_session(file, std::nullopt, _WalkView::telemetry);
  const auto facts = ClaudeCodeAdapter::_walk_session(file, std::nullopt, _WalkView::facts);
  ASSERT_TRUE(all && telemetry && facts);

  const auto full_histogram = all->histogram.result();
  ASSERT_TRUE(full_histogram.tool_breakdown && full_histogram.vorbix_tool_usage);
  // These results do not depend on the view: sums, model, entry counts and the use of vorbix's own
  // skills must agree in both.
  for (const auto* view : {&*telemetry, &*facts}) {
    EXPECT_EQ(totals(*view), totals(*all));
    EXPECT_EQ(view->latest_model, all->latest_model);
    EXPECT_EQ(view->first_stable_tokens, all->first_stable_tokens);
    EXPECT_EQ(view->valid_entries, all->valid_entries);
    EXPECT_EQ(view->invalid_entries, all->invalid_entries);
    EXPECT_EQ(view->histogram.result().vorbix_tool_usage, full_histogram.vorbix_tool_usage);
  }
  EXPECT_EQ(telemetry->histogram.result().tool_breakdown, full_histogram.tool_breakdown);
  EXPECT_EQ(telemetry->histogram.skill_calls(), all->histogram.skill_calls());
  // The telemetry view leaves out the trace, the written files and the commands. The full walk
  // does collect these from the same transcript, so empty here means skipped and not absent.
  EXPECT_TRUE(telemetry->trace_agg.finalize().empty());
  EXPECT_TRUE(telemetry->written.empty());
  EXPECT_TRUE(telemetry->commands_by_id.empty());

  // The facts view is compared on what it is read for. Its tool breakdown and skill calls are left
  // unchecked, as nothing here promises that it fills them.
  EXPECT_EQ(Json(facts->trace_agg.finalize()), Json(all->trace_agg.finalize()));
  EXPECT_EQ(Json(facts->written), Json(all->written));
  ASSERT_EQ(facts->commands_by_id.size(), 1u);
  EXPECT_EQ(facts->commands_by_id, all->commands_by_id);
  // The result of b1 was an error, so the flag has to reach the command entry although the result
  // stands on a later line than the call.
  EXPECT_EQ(facts->commands_by_id[0].second["failed"], true);
  ASSERT_TRUE(facts->latest_usage && all->latest_usage);
  EXPECT_EQ(facts->latest_usage->cache_read_input_tokens, all->latest_usage->cache_read_input_tokens);
}

TEST_F(ClaudeWalkTest, ModelAndFirstStableTokensFollowTheFirstAndLastRealUsage) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> model;
    std::optional<std::int64_t> first_stable;
  };
  // A line with an all-zero usage is passed over both for the model and for the first stable
  // tokens. The first line that has a non-zero count settles the latter: if its cache creation is
  // missing or not a number, the answer stays empty and later lines, such as those with 7 or 8,
  // are not asked. A zero that is present is an answer, and 512.9 becomes 512.
  const std::vector<Case> cases = {
      {"synthetic and all-zero lines never name the model",
       assistant(R"({"input_tokens": 1})", "", "claude-sonnet-4-5") + assistant(R"({"input_tokens": 3})", "",
                                                                                 "<synthetic>") +
           assistant(R"({"input_tokens": 0})", "", "claude-opus-4-6"),
       "claude-sonnet-4-5", std::nullopt},
      {"zero is kept", assistant(R"({"output_tokens": 1, "cache_creation_input_tokens": 0})"), "claude-opus-4-6", 0},
      {"a real is truncated", assistant(R"({"output_tokens": 1, "cache_creation_input_tokens": 512.9})"),
       "claude-opus-4-6", 512},
      {"a boolean or text is not a count",
       assistant(R"({"output_tokens": 1, "cache_creation_input_tokens": true})") +
           assistant(R"({"cache_creation_input_tokens": 7})"),
       "claude-opus-4-6", std::nullopt},
      {"only the first non-zero usage is asked",
       assistant(R"({"input_tokens": 0})") + assistant(R"({"output_tokens": 1})") + assistant(R"({"cache_creation_input_tokens": 8})"),
       "claude-opus-4-6", std::nullopt},
      {"a user line's usage adds nothing",
       R"({"type": "user", "message": {"model": "m", "usage": {"input_tokens": 5}}})" "\n", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto w = walk(c.bytes);
    ASSERT_TRUE(w) << c.what;
    EXPECT_EQ(w->latest_model, c.model) << c.what;
    EXPECT_EQ(w->first_stable_tokens, c.first_stable) << c.what;
  }
  // Walks the first case again for the counts: the synthetic and the all-zero line do not name the
  // model, yet both are calls and the last of them is the latest usage.
  const auto last_synthetic = walk(cases[0].bytes);
  EXPECT_EQ(last_synthetic->totals.api_calls, 3) << "every usage line is a call";
  EXPECT_EQ(last_synthetic->latest_usage->input_tokens, 0) << "the latest usage, whatever its model";
  EXPECT_EQ(walk(cases.back().bytes)->totals.api_calls, 0);
}

TEST_F(ClaudeWalkTest, ToolCallsFillTheWrittenFilesAndTheCommands) {
  store::Transcript t(store::new_session_id(), "/r");
  const Json existing = (dir.path() / "exists.txt").string();
  // The file has to exist before the walk, because the change recorded for a Write depends on
  // whether its path is there at that time.
  std::ofstream(existing.get<std::string>()) << "x";
  // Twelve calls, each probing one rule: the same path twice, a missing path, an empty file_path
  // beside a notebook_path, commands with padding, a command that is not a string, a call without
  // an id, an input that is not an object, and a name that is not a string.
  const std::vector<Block> calls = {
      Block::tool_use("w1", "Write", {{"file_path", existing}}),
      Block::tool_use("w2", "Edit", {{"file_path", existing}}),
      Block::tool_use("w3", "Write", {{"file_path", "/nowhere/new.txt"}}),
      Block::tool_use("w4", "Edit", {{"file_path", ""}, {"notebook_path", "/r/skipped.ipynb"}}),
      Block::tool_use("w5", "NotebookEdit", {{"notebook_path", "/r/n.ipynb"}}),
      Block::tool_use("b1", "Bash", {{"command", "  npm test  "}}),
      Block::tool_use("b2", "Bash", {{"command", "vorbix sync"}}),
      Block::tool_use("b3", "Bash", {{"command", " vorbix "}}),
      Block::tool_use("b4", "Bash", {{"command", 42}}),
      {Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}},
      {Json{{"type", "tool_use"}, {"id", "b6"}, {"name", "Bash"}, {"input", "not an object"}}},
      {Json{{"type", "tool_use"}, {"id", "x"}, {"name", 7}, {"input", Json::object()}}},
  };
  t.tool_result("b3", true);  // before its call: changes nothing
  t.response(calls, {1, 0, 0, 1});
  // The last result for an id decides: b1 fails and then succeeds, so it ends as not failed. A
  // result for an id that no call has is ignored.
  t.tool_result("b1", true).tool_result("b3", false).tool_result("b1", false).tool_result("nobody", true);
  // Here is_error is the text "true" and not a boolean, which does not mark the command as failed.
  t.raw(R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "b3", "is_error": "true"}]}})");
  const auto w = walk(t.text());
  ASSERT_TRUE(w);
  // The Edit of the existing file adds no second entry and leaves its change at "added". An empty
  // file_path records nothing, even though that call also has a notebook_path.
  EXPECT_EQ(Json(w->written), Json::parse(R"([{"path": ")" + existing.get<std::string>() +
                                          R"(", "change": "added"}, {"path": "/nowhere/new.txt", "change": "deleted"},)"
                                          R"( {"path": "/r/n.ipynb", "change": "modified"}])"));
  Json commands = Json::array();
  for (const auto& [id, entry] : w->commands_by_id) commands.push_back(Json{{"id", id}, {"entry", entry}});
  // Commands are stored without their padding. `vorbix sync` is left out while a bare `vorbix` is
  // kept, and calls without an id or without a command text have no entry.
  EXPECT_EQ(commands, Json::parse(R"([{"id": "b1", "entry": {"command": "npm test", "failed": false}},)"
                                  R"( {"id": "b3", "entry": {"command": "vorbix", "failed": false}}])"));
  // Every named call, recorded or not, reaches the histogram and the trace.
  const Json breakdown = *w->histogram.result().tool_breakdown;
  EXPECT_EQ(breakdown.value("Write", 0), 2);
  EXPECT_EQ(breakdown.value("Edit", 0), 2);
  EXPECT_EQ(breakdown.value("NotebookEdit", 0), 1);
  EXPECT_EQ(breakdown.value("sh:npm", 0), 1);
  std::int64_t counted = 0;
  for (const auto& [key, count] : breakdown.items()) counted += count.get<std::int64_t>();
  // Of the twelve calls the one whose name is the number 7 is dropped: 2 Write, 2 Edit, 1
  // NotebookEdit and 6 Bash make 11.
  EXPECT_EQ(counted, 11);
  std::int64_t traced = 0;
  for (const auto& row : w->trace_agg.finalize()) traced += row["count"].get<std::int64_t>();
  EXPECT_EQ(traced, 11);
}

TEST_F(ClaudeWalkTest, WrittenFilesStopAtTwoHundredPaths) {
  store::Transcript t(store::new_session_id(), "/r");
  std::vector<Block> edits;
  // Paths run from /r/0 to /r/200, one more than the list takes.
  for (int i = 0; i < 201; ++i) edits.push_back(Block::tool_use("e" + std::to_string(i), "Edit", {{"file_path", "/r/" + std::to_string(i)}}));
  t.response(edits, {1, 0, 0, 1});
  const auto w = walk(t.text());
  ASSERT_EQ(w->written.size(), 200u);
  // The first 200 paths are kept in call order, so the one dropped is /r/200. The limit is on the
  // list alone: the histogram still counts 201 edits.
  EXPECT_EQ(w->written.back()["path"], "/r/199");
  EXPECT_EQ((*w->histogram.result().tool_breakdown)["Edit"], 201);
}

TEST_F(ClaudeWalkTest, TranscriptsBeyondTheCapOrUnreadableGiveNone) {
  // Exactly at the cap: walked. One byte more: none, with the file named.
  const std::string head = R"({"type": "summary", "s": ")";
  // The 3 taken off are the closing quote, the brace and the newline, which brings the text to
  // exactly the cap as one valid object line.
  std::string bytes = head + std::string(_MAX_SESSION_BYTES - head.size() - 3, 'a') + "\"}\n";
  ASSERT_EQ(bytes.size(), _MAX_SESSION_BYTES);
  auto w = walk(bytes);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->valid_entries, 1);
  // Starts after the walk that succeeds, so the messages compared below come from the refused file
  // alone.
  testing::LogCapture log;
  // A trailing blank adds no entry of either kind, so size is the one thing that can make this
  // walk fail.
  bytes += " ";
  // Has a fixed name because the message quotes the file's name, and a random id could not be
  // compared.
  const auto file = dir.path() / "big.jsonl";
  std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_FALSE(ClaudeCodeAdapter::_walk_session(file));
  EXPECT_EQ(log.messages(platform::log::Level::debug),
            std::vector<std::string>{"Session JSONL exceeds 50 MB cap: big.jsonl"});

  // A missing file and a directory give an empty result and no exception. They come after the log
  // check, so whatever they may log does not disturb it.
  EXPECT_FALSE(ClaudeCodeAdapter::_walk_session(dir.path() / "missing.jsonl"));
  EXPECT_FALSE(ClaudeCodeAdapter::_walk_session(dir.path()));
}

}  // namespace
}  // namespace vorbix::agents::claude_code
