// The session facts record, its written-file cap and the Claude model
// context windows.
#include "vorbix/agents/session_facts.hpp"

#include <gtest/gtest.h>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

namespace facts = vorbix::agents::session_facts;
using vorbix::Json;

namespace {

// Compares the serialised text, so key order counts as well as content. Facts that are not known
// appear as null or an empty list instead of being left out, and a reader can rely on each key
// being there.
TEST(SessionFacts, EmptyRecordSerialisesEveryKeyInOrder) {
  EXPECT_EQ(vorbix::platform::json::dumps(facts::SessionFacts::empty("abc").to_dict(),
                                          vorbix::platform::json::DumpOptions::compact()),
            R"({"version":1,"session_id":"abc","context_window":{"used":null,"window":null},"trace":[],)"
            R"("trace_supported":false,"written_files":[],"writes_in_trace":false,"first_stable_tokens":null,)"
            R"("steps":[],"tokens":null,"vorbix_usage":null,"context_makeup":null,"context_sources":null})");
  EXPECT_EQ(facts::SessionFacts::empty().to_dict()["session_id"], nullptr);
}

TEST(SessionFacts, ToDictCopiesAndKeepsSegments) {
  facts::SessionFacts record;
  // Segments are an extra key that the empty record lacks; it must pass through to the output
  // unchanged.
  record.context_window["segments"] = Json::array({{{"kind", "k"}, {"label", "L"}, {"tokens", 3}}});
  record.steps.push_back({{"kind", "edit"}, {"text", "Edited 1 file"}});
  Json out = record.to_dict();
  // Changes the output only. The record still holding one step proves that the two share no list.
  out["steps"].push_back({{"kind", "x"}});
  EXPECT_EQ(record.steps.size(), 1u);
  EXPECT_EQ(out["context_window"]["segments"][0]["tokens"], 3);

  // Tokens must be an object when present, so an array is refused at serialisation, not at
  // assignment.
  record.tokens = Json::array();
  EXPECT_THROW(record.to_dict(), vorbix::TypeError);
  // Clears the first fault, so that the next throw can come only from the context window.
  record.tokens.reset();
  record.context_window = nullptr;
  EXPECT_THROW(record.to_dict(), vorbix::TypeError);
}

TEST(SessionFacts, WrittenFilesStopAtTheCapButHeldPathsUpdate) {
  facts::JsonList written;
  // Fills the list exactly to the cap with f0, f1 and so on, which puts f7 at index 7.
  for (std::size_t i = 0; i < facts::MAX_WRITTEN_FILES; ++i) facts::note_written_file(written, "f" + std::to_string(i), "added");
  facts::note_written_file(written, "one-too-many", "added");
  // The list is full, yet a path it already holds takes the new change in place, without growing
  // or moving.
  facts::note_written_file(written, "f7", "deleted");
  ASSERT_EQ(written.size(), facts::MAX_WRITTEN_FILES);
  EXPECT_EQ(written[7], (Json{{"path", "f7"}, {"change", "deleted"}}));
}

TEST(ClaudeWindow, MapsModelNamesByPrefix) {
  // A listed name matches whole or when a hyphen follows: claude-opus-4-9-preview fits, but
  // claude-opus-4-60 does not count as claude-opus-4-6 with something added. Case matters, and an
  // unknown model gives no window instead of a default.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> cases = {
      {"claude-opus-4-6", 1000000},       {"claude-opus-4-9-preview", 1000000}, {"claude-sonnet-4-6", 1000000},
      {"claude-sonnet-5", 1000000},       {"claude-mythos-5-20260101", 1000000}, {"claude-haiku-4-5", 200000},
      {"claude-haiku-4-5-lite", 200000},  {"claude-opus-4-5", std::nullopt},     {"claude-sonnet-4-5", std::nullopt},
      {"claude-opus-4-60", std::nullopt}, {"claude-sonnet-4-6x", std::nullopt},  {"Claude-Opus-4-6", std::nullopt},
      {"", std::nullopt},                 {std::nullopt, std::nullopt},
  };
  for (const auto& [model, window] : cases) {
    EXPECT_EQ(facts::claude_window_for(model ? std::optional<std::string_view>(*model) : std::nullopt), window)
        << model.value_or("<none>");
  }
}

}  // namespace
