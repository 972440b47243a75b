/*
 * Checks how the key of a memory is read from one JSON row, whether it carries a prefixed context
 * type or a plain "key" member. The table feeds single rows to the function; the last test
 * compares the two shapes.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorbix/services/memory_service.hpp"

using vorbix::Json;
using vorbix::services::memory_service::memory_key;

TEST(MemoryKey, ReadsTheKeyFromEitherShape) {
  struct Case {
    Json row;
    std::string key;
  };
  // A "memory:" prefix decides even when nothing follows it, so "key" is then ignored. An empty,
  // null, numeric or foreign context type falls through to the next member.
  const std::vector<Case> cases = {
      {{{"contextType", "memory:deploy-notes"}}, "deploy-notes"},
      {{{"contextType", ""}, {"context_type", "memory:x"}}, "x"},
      {{{"context_type", "memory:old"}}, "old"},
      {{{"contextType", "skill:x"}, {"key", "y"}}, "y"},
      // The prefix is case-sensitive.
      {{{"contextType", "Memory:x"}}, ""},
      {{{"contextType", "memory:"}, {"key", "ignored"}}, ""},
      {Json::object(), ""},
      {{{"key", 42}}, "42"},
      {{{"key", ""}}, ""},
      {{{"key", nullptr}}, ""},
      {{{"contextType", nullptr}, {"key", "k"}}, "k"},
      {{{"contextType", 5}, {"key", "k"}}, "k"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_key(c.row), c.key) << c.row.dump();
}

TEST(MemoryKey, APublicRecordIsKeyedLikeARow) {
  const Json service_row = {{"contextType", "memory:k"}, {"content", "x"}};
  const Json public_record = {{"key", "k"}, {"scope", "project"}, {"content", "x"}};
  EXPECT_EQ(memory_key(service_row), memory_key(public_record));
}
