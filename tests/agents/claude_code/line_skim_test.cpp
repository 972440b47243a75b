// The walk passes lines it would only count without parsing them. Tricky
// lines run through both paths, the skim and a parse of every line, must
// leave the same record; and the skim must judge plain lines itself, or it
// saves nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "support/claude_store.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/claude_code/internal.hpp"

namespace vorbix::agents::claude_code {
namespace {

namespace store = testing::claude_store;
using store::Block;

// Everything the two views read from a walk.
Json record_of(const _ClaudeSessionWalk& w) {
  // Commands are kept as [id, entry] pairs in an array, so a difference in the order of iteration
  // shows up as well as one in content.
  Json commands = Json::array();
  for (const auto& [id, entry] : w.commands_by_id) commands.push_back(Json{id, entry});
  const auto histogram = w.histogram.result();
  // Null stands for no usage seen, which keeps a walk that lost the usage distinct from one that
  // read four zeros.
  Json latest = nullptr;
  if (w.latest_usage) {
    latest = Json{w.latest_usage->input_tokens, w.latest_usage->cache_creation_input_tokens,
                  w.latest_usage->cache_read_input_tokens, w.latest_usage->output_tokens};
  }
  // The counts of valid and invalid lines are part of the record, so the skim must agree with the
  // parser on whether a line is valid even when nothing else is taken from it.
  return Json{{"counts", {w.valid_entries, w.invalid_entries}},
              {"totals", w.totals.token_record()},
              {"calls", w.totals.api_calls},
              {"commands", commands},
              {"written", w.written},
              {"latest_usage", latest},
              {"latest_model", w.latest_model ? Json(*w.latest_model) : Json()},
              {"first_stable", w.first_stable_tokens ? Json(*w.first_stable_tokens) : Json()},
              {"tools", histogram.tool_breakdown ? *histogram.tool_breakdown : Json()}};
}

// Tests the skim from two sides. One helper walks a whole transcript file with and without it and
// returns both records; the other calls it on a single line, to see what it decides without the
// parser's help. Both know the tracked call toolu_b, so the same lines can be used with either.
class LineSkimTest : public ::testing::Test {
 protected:
  // A tracked Bash call, then `line`, walked both ways.
  std::pair<Json, Json> both_paths(const std::string& line) {
    store::Transcript t(store::new_session_id(), "/r");
    // The call comes before the line under test because a result matters to the walk just when its
    // id belongs to a call already tracked.
    t.response({Block::tool_use("toolu_b", "Bash", {{"command", "make test"}})}, {1, 0, 0, 1});
    // The line is added as it stands, which lets broken JSON and invalid UTF-8 reach the walk.
    t.raw(line);
    const auto file = dir.path() / (t.session_id() + ".jsonl");
    // Binary mode keeps the bytes as given, and the temporary stream is closed before the file is
    // walked.
    std::ofstream(file, std::ios::binary) << t.text();
    // The last argument is the sole difference between the two walks: true lets the skim pass
    // lines, false parses each one.
    const auto skimmed = internal::walk_transcript(file, std::nullopt, true);
    const auto parsed = internal::walk_transcript(file, std::nullopt, false);
    EXPECT_TRUE(skimmed && parsed);
    // The expectation above records a failure but does not stop, and a fatal assertion cannot be
    // used in a function that returns a value. This return prevents the dereference of an empty
    // walk.
    if (!skimmed || !parsed) return {};
    return {record_of(*skimmed), record_of(*parsed)};
  }

  static internal::LineSkim skim(const std::string& line) {
    // Built once and shared by all calls, holding the one id at place 0; the skim just reads it.
    static const internal::TrackedIds tracked = [] {
      internal::TrackedIds ids;
      ids.add("toolu_b", 0);
      return ids;
    }();
    return internal::skim_line(line, tracked);
  }

  testing::TempDir dir;
};

// A fragment without outer braces, so that a case can put the type before it, after it, twice or
// in escaped form.
const std::string kUsage = R"("message": {"id": "m9", "model": "claude-x", "usage": {"input_tokens": 7, "output_tokens": 3}, "content": [{"type": "tool_use", "id": "t9", "name": "Read", "input": {"file_path": "/r/a"}}]})";
// An error result for the tracked call. The error flag differs from a plain success, so a walk
// that skips the line leaves a different record.
const std::string kResult = R"("message": {"content": [{"type": "tool_result", "tool_use_id": "toolu_b", "is_error": true}]})";

TEST_F(LineSkimTest, TrickyLinesLeaveTheSameRecordOnBothPaths) {
  // Both nests are balanced and therefore well-formed JSON; depth is all that sets them apart.
  // Whatever the parser makes of 200 or 2000 levels, the skim has to end up with the same count.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string too_deep = std::string(2000, '[') + std::string(2000, ']');
  // At 70 characters this is longer than a 64-byte block, so the escapes placed after it fall into
  // a later block than the start of the string.
  const std::string long_text(70, 'x');
  const std::vector<std::string> lines = {
      // What the walk reads, and what only looks like it.
      R"({"type": "user", )" + kResult + "}",
      R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "tool\u0075_b", "is_error": true}]}})",
      R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "other", "is_error": true}]}})",
      R"({"type": "user", "message": {"content": "\"tool_use_id\": \"toolu_b\""}})",
      R"({"type": "user", "extra": {"tool_use_id": "toolu_b"}, )" + kResult + "}",
      R"({"type": "summary", )" + kResult + "}",
      R"({"type": "assistant", )" + kUsage + "}",
      R"({"type": "assist\u0061nt", )" + kUsage + "}",
      R"({"typ\u0065": "assistant", )" + kUsage + "}",
      R"({"type": "summary", "type": "assistant", )" + kUsage + "}",
      R"({"type": "assistant", "type": "summary", )" + kUsage + "}",
      R"({"type": "user", "type": 5, )" + kResult + "}",
      R"({"message": {"type": "assistant"}, "type": "summary"})",
      // Results of the tracked call the one-pass read takes, or must leave to the parser.
      R"({"type": "user", "message": {"content": [{"tool_use_id": "toolu_b", "type": "tool_result", "is_error": false}]}})",
      R"({ "type" : "user" , "message" : { "content" : [ 7 , "x" , { "tool_use_id" : "toolu_b" , "type" : "tool_result" , "is_error" : true } ] } })",
      R"({"type": "user", )" + kResult + R"(, "message": {"content": "none"}})",
      R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "toolu_b", "is_error": true}], "content": {}}})",
      R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "toolu_b", "is_error": true, "is_error": "yes"}]}})",
      R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "toolu_b", "is_error": false, "is_error": true}]}})",
      R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "toolu_b", "is_error": 1}]}})",
      R"({"type": "user", "message": {"content": [{"type": "tool_resul\u0074", "tool_use_id": "toolu_b", "is_error": true}]}})",
      R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "toolu_b", "is_error": true}, {"type": "tool_result", "tool_use_id": "toolu_b", "is_error": false}]}})",
      R"({"type": "user", "tool_use_id": "toolu_b", "message": 5})",
      R"({"type": "user", )" + kResult + R"(, "type": "assistant"})",
      R"({"type": "user", )" + kResult + R"(, "n": 1e5})",
      R"({"type": "user", )" + kResult + R"(, "x": "\ud800"})",
      "{\"type\": \"user\", " + kResult + ", \"x\": \"\xff\"}",
      R"({"type": "user", )" + kResult + R"(,})",
      // Assistant lines the one-pass read takes, or must leave to the parser.
      R"({"type": "assistant", "message": {"id": "m1", "model": "claude-x", "usage": {"input_tokens": 1, "output_tokens": 9}, "usage": {"output_tokens": 4, "cache_creation_input_tokens": -3}, "content": [{"type": "text", "text": "hi"}, 7, {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "make", "command": 3}}, {"type": "tool_use", "id": "t2", "name": "Edit", "input": {"file_path": 1, "notebook_path": "/r/n.ipynb", "x": {"deep": [1, {"a": null}]}}}]}, "requestId": "r1"})",
      R"({"type": "assistant", "message": {"id": "m2", "usage": {"output_tokens": 1}}, "message": {"id": "m3", "content": [{"type": "tool_use", "name": "Read", "input": {"file_path": "/r/b"}, "input": "none"}]}})",
      R"({"type": "assistant", "requestId": 5, "message": {"id": "m4", "model": 3, "usage": {"output_tokens": 2, "input_tokens": 1.5}}})",
      R"({"type": "assistant", "message": {"id": "m5", "usage": {"output_tokens": true}, "content": "text"}})",
      R"({"type": "assistant", "message": {"id": "m6", "usage": {"output_tokens": 12345678901234567890}}})",
      R"({"type": "assistant", "message": {"id": "m7", "usage": {"output_tokens": 2e3}}})",
      R"({"type": "assistant", "message": {"id": "m8", "usage": {"output_tokens": 2}, "content": [{"type": "tool_use", "id": "t8", "name": "Bash", "input": {"command": "echo \"q\""}}]}})",
      R"({"type": "assistant", "message": {"id": "m9", "usage": {"output_tokens": 2}}})",
      "{\"type\": \"assistant\", \"message\": {\"id\": \"m10\", \"model\": \"modÃ©\", \"usage\": {\"output_tokens\": 2}}}",
      "{\"type\": \"assistant\", \"message\": {\"id\": \"m11\", \"usage\": {\"output_tokens\": 2}}, \"x\": \"ÿ\"}",
      R"({"type": "assistant", "message": {"id": "m12", "usage": {"output_tokens": 2}}, "deep": )" + too_deep + "}",
      R"({"type": "assistant", "message": {"id": "m13", "usage": {"output_tokens": 2}},})",
      R"({"type": "assistant", "message": {"id": "m14", "usage": {"output_tokens": 2}}} x)",
      R"({"type": "user", "note": "assistant", )" + kResult + "}",
      // Valid lines the skim must not refuse wrongly, and numbers at its limits.
      R"({ "type" : "summary" ,	"n" : [ 1 , -0 , 0.5 , -12.25 , true , false , null , { } , [ ] ] })",
      R"({"type": "summary", "n": 123456789012345678, "m": 1234567890123456789, "big": 123456789012345678901234567890})",
      R"({"type": "summary", "e": 1e5, "f": 1.5E-3, "huge": 1.e999, "tiny": 1e-400, "neg": -1E400})",
      R"({"type": "summary", "s": "\ud83d\ude00", "lone": "\ud800", "esc": "\"\\\/\b\f\n\r\t\u00e9"})",
      "{\"type\": \"summary\", \"s\": \"\xff\xfe\", \"t\": \"\xe2\"}",
      R"({"type": "summary", "deep": )" + deep + "}",
      R"({"type": "summary", "deep": )" + too_deep + "}",
      R"({"type": "summary", "s": ")" + long_text + R"(\\", "t": ")" + long_text + R"(\""})",
      // Invalid lines.
      R"({"a": 1,})", R"({"a": 01})", R"({"a": 1.})", R"({"a": .5})", R"({"a": -})", R"({"a": tru})",
      R"({"a": nul})", R"({"a": "x\q"})", R"({"a": "\u12"})", R"({"a": "x)", R"({"a" 1})", R"({"a": 1}})",
      R"({"a": 1} x)", R"({])", R"({"a": [1,]})", R"([1])", R"("text")", "{\"a\": \"x\ty\"}",
      "{\"a\": 1\xff}", "{\"a\":\xc2\xa0" "1}", R"({"a": NaN})", R"({"a": "x\)",
  };
  for (const auto& line : lines) {
    // The parsing walk is the reference, so no row needs an expected record; a new tricky line can
    // be added by itself.
    const auto [skimmed, parsed] = both_paths(line);
    EXPECT_EQ(skimmed, parsed) << line;
  }
}

TEST_F(LineSkimTest, PassesPlainLinesAndSendsTheRestToTheParser) {
  struct Case {
    std::string line;
    // Object means the skim itself vouches for the line as a valid JSON object, and needed means
    // the line has to be read further. In the rows below exactly one of them is true.
    bool object, needed;
  };
  const std::string text(100, 'y');
  // A refusal does not mean the line is bad: 1e5 is valid JSON, yet it is sent on just like the
  // trailing comma. In the long strings the count of backslashes before a quote decides. Two leave
  // the quote to close the string, so text follows the object's end; one escapes it, so the string
  // does not close. Both lines are invalid.
  const std::vector<Case> cases = {
      {R"({"type": "summary", "summary": "done"})", true, false},
      {R"({"type": "user", "message": {"content": "a prompt"}})", true, false},
      {R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "other"}]}})", true, false},
      {R"({"type": "user", )" + kResult + "}", false, true},
      {R"({"type": "assistant", )" + kUsage + "}", false, true},
      {R"({"typ\u0065": "summary"})", false, true},
      // Escapes on both sides of each 64-byte boundary of a long string.
      {R"({"type": "summary", "s": ")" + text + R"(\n\"\\)" + text + R"(\\\\\"\u00e9)" + text + R"("})", true,
       false},
      {R"({"type": "summary", "s": ")" + text.substr(0, 62) + R"(\\" })" + text + R"("})", false, true},
      {R"({"type": "summary", "s": ")" + text.substr(0, 63) + R"(\" })", false, true},
      {R"({"type": "summary", "n": 1e5})", false, true},
      {R"({"a": 1,})", false, true},
  };
  for (const auto& c : cases) {
    const auto look = skim(c.line);
    EXPECT_EQ(look.object, c.object) << c.line;
    EXPECT_EQ(look.needed, c.needed) << c.line;
  }
  // A tracked call's result is known as one, so that its line may be read in one pass.
  EXPECT_TRUE(skim(R"({"type": "user", )" + kResult + "}").tracked_result);
  // The id decodes to the tracked one, but the skim does not recognise it in escaped form, so the
  // quick read of results is not offered for this line.
  EXPECT_FALSE(skim(R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "tool\u0075_b"}]}})")
                   .tracked_result);
  EXPECT_FALSE(skim(R"({"type": "assistant", )" + kUsage + "}").tracked_result);
  // Plain assistant lines are read in one pass, the rest left to the parser.
  internal::AssistantLine read;
  const std::string plain = R"({"type": "assistant", )" + kUsage + "}";
  EXPECT_TRUE(internal::read_assistant_line(plain, read));
  // Fatal, because the next check indexes the first block.
  ASSERT_EQ(read.blocks.size(), 1u);
  EXPECT_EQ(read.blocks[0].name.value, "Read");
  // The first count is the input tokens, 7 in the usage fragment.
  EXPECT_EQ(read.counts[0], 7);
  EXPECT_FALSE(internal::read_assistant_line(R"({"type": "assist\u0061nt", )" + kUsage + "}", read));
  // The word assistant appears as the value of another key; the line's own type is user, and that
  // is what decides.
  EXPECT_FALSE(internal::read_assistant_line(R"({"type": "user", "x": "assistant"})", read));
  EXPECT_FALSE(internal::read_assistant_line(R"({"type": "assistant", "n": 1e5})", read)) << "left to the parser";
  // The type found at every place in a block and at the line's very end.
  for (std::size_t at = 0; at < 70; ++at) {
    // The padding grows from 0 to 69 characters, more than a block's 64, so the type key starts at
    // each possible offset within a block at least once.
    const std::string pad(at, 'x');
    EXPECT_TRUE(internal::read_assistant_line(R"({"p": ")" + pad + R"(", "type": "assistant", )" + kUsage + "}", read))
        << at;
    // Here the type comes last and without a space after its colon, so the search must reach the
    // line's end and not depend on the spacing.
    EXPECT_TRUE(internal::read_assistant_line(R"({"p": ")" + pad + R"(", )" + kUsage + R"(, "type":"assistant"})", read))
        << at;
    // A near miss: the type is off by one letter, while the right word stands inside another
    // string. Finding the word somewhere in the line must not be enough.
    EXPECT_FALSE(internal::read_assistant_line(R"({"p": ")" + pad + R"(", "type": "assistent", "s": "assistant )" +
                                                   pad + R"("})",
                                               read))
        << at;
  }
  // Every split of a long escaped string across the blocks.
  for (std::size_t at = 50; at < 140; ++at) {
    // Seven characters precede the padding, so the escapes start at offset 7 + at, from 57 to 146.
    // That carries them over the block edges at 64 and 128; with at = 57 the first backslash is
    // exactly at 64. The quote follows three backslashes and is therefore escaped, and the string
    // runs on to its real end.
    const std::string s = R"({"s": ")" + std::string(at, 'z') + R"(\\\"\u0041\\)" + text + R"("})";
    EXPECT_TRUE(skim(s).object) << at;
    // The same run of backslashes, cut right after the escaped quote. Taking that quote for the
    // closing one would lose track of the string, which in truth is still open when the line ends.
    const std::string cut = R"({"s": ")" + std::string(at, 'z') + R"(\\\")" ;
    EXPECT_FALSE(skim(cut).object) << at;
  }
}

// The search agrees with a plain find at every place a needle can stand in
// the 32-byte looks and the tail they leave, and for near misses that share
// the bytes it screens on.
TEST(LineSkimSearch, HoldsWhatAPlainFindFinds) {
  for (const std::string needle : {"\"tool_use\"", "\"tool_result\"", "commit", "abc"}) {
    std::string miss = needle;
    // Changing the second byte keeps the first and last ones, so abc becomes axc and gets past a
    // check of the ends alone.
    miss[1] = miss[1] == 'x' ? 'y' : 'x';
    // Lengths up to 99 cover lines shorter than one 32-byte look, exact multiples of it, and three
    // looks with a tail of 3 bytes.
    for (std::size_t length = 0; length < 100; ++length) {
      // The bound is written as a sum because length - needle.size() would wrap around for lines
      // shorter than the needle.
      for (std::size_t at = 0; at + needle.size() <= length; ++at) {
        // The filler is the quote character, with which two of the needles begin and end, so the
        // line is full of false starts for them.
        std::string line(length, '"');
        line.replace(at, needle.size(), needle);
        EXPECT_TRUE(internal::holds(line, needle)) << needle << " at " << at << " of " << length;
        // The near miss has the needle's length and takes its exact place, so the line keeps its
        // size and the true needle is gone.
        line.replace(at, needle.size(), miss);
        EXPECT_EQ(internal::holds(line, needle), line.find(needle) != std::string::npos) << line;
      }
      // This also covers the empty line and lines too short for the needle, which the inner loop
      // skips.
      EXPECT_FALSE(internal::holds(std::string(length, '"'), needle)) << length;
    }
  }
}

TEST(TrackedIds, HoldEveryAddedIdAcrossGrowth) {
  internal::TrackedIds ids;
  EXPECT_FALSE(ids.may_hold("toolu_0"));
  std::vector<std::string> held;
  for (int i = 0; i < 5000; ++i) {
    held.push_back("toolu_" + std::to_string(i));
    // An id is stored with a place, here its index in held. The set leaves the final comparison to
    // the caller, which looks the string up by that place.
    ids.add(held.back(), static_cast<std::uint32_t>(i));
  }
  held.emplace_back();
  // The empty string is an id like the others and takes place 5000, matching its index at the end
  // of held.
  ids.add("", 5000);
  // Failures are counted and checked once at the end, so a broken table gives one number instead
  // of thousands of messages.
  int missed = 0, matched = 0, misplaced = 0;
  for (std::uint32_t i = 0; i < held.size(); ++i) {
    missed += !ids.may_hold(held[i]);
    // A lookup that comes back empty differs from i as well, so lost ids are counted along with
    // those found at the wrong place.
    misplaced += ids.find(held[i], [&](std::uint32_t place) { return held[place] == held[i]; }) != i;
  }
  EXPECT_EQ(misplaced, 0);
  // Unlike may_hold, find gives an exact answer: the callback compares the real strings, so an id
  // that was not added cannot be found.
  EXPECT_FALSE(ids.find("toolu_5001", [&](std::uint32_t place) { return held[place] == "toolu_5001"; }));
  // These 5000 ids were not added, so each hit is a false match. The limit below allows fewer than
  // 50, under one in a hundred.
  for (int i = 5000; i < 10000; ++i) matched += ids.may_hold("toolu_" + std::to_string(i));
  // Misses are not tolerated at all: a tracked id the filter denies would let its result line be
  // passed over, and the record would lose that result.
  EXPECT_EQ(missed, 0);
  EXPECT_TRUE(ids.may_hold(""));
  // A false match only costs a parse, but a filter that matches everything saves none.
  EXPECT_LT(matched, 50);
}

}  // namespace
}  // namespace vorbix::agents::claude_code
