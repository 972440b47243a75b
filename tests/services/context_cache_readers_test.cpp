/*
 * Checks how the context cache is read back from disk, with no service involved. Each test writes
 * cache files under a temporary root, broken ones included, and calls the matching readers;
 * content that can't be used comes back as null or as no value, not as an exception. State,
 * diagram, specs and docs live at separate paths, and file modification times serve as the update
 * times reported.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/context_cache.hpp"

namespace cc = vorbix::services::context_cache;
namespace paths = vorbix::paths;
namespace stdfs = std::filesystem;
using vorbix::Json;

namespace {

class CacheReaders : public ::testing::Test {
 protected:
  vorbix::testing::TempDir dir;
  stdfs::path root = dir.path();

  static void put(const stdfs::path& p, const std::string& content) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Sets a file's modification time to the given UTC instant.
  static void touch(const stdfs::path& p, const char* iso, std::chrono::milliseconds extra = {}) {
    const auto t = *vorbix::platform::time::parse_iso(iso) + extra;
    // File times have a clock of their own, so the UTC instant is converted with from_sys; extra
    // adds a part of a second.
    stdfs::last_write_time(p, stdfs::file_time_type::clock::from_sys(t));
  }
};

}  // namespace

TEST_F(CacheReaders, StateCategoryTellsAMissingCacheFromABrokenOne) {
  const auto missing = cc::read_state_category(root, "architecture");
  EXPECT_TRUE(missing.data.is_null());
  EXPECT_FALSE(missing.cache_present);

  struct Case {
    std::string file;
    Json data;
  };
  // Null covers an empty file, a non-map, broken YAML, invalid UTF-8 and a missing or empty key,
  // whereas an empty list is real data and comes back as such. cache_present stays true in each
  // row, since the file exists.
  const std::vector<Case> cases = {
      {"", nullptr},
      {"- a\n- b\n", nullptr},
      {"a: [broken\n", nullptr},
      {std::string("a: \xff\xfe\n"), nullptr},
      {"other: 1\n", nullptr},
      {"architecture:\n", nullptr},
      {"architecture: []\n", Json::array()},
      {"architecture:\n  api:\n    type: service\n", {{"api", {{"type", "service"}}}}},
  };
  for (const auto& c : cases) {
    put(paths::state_yaml(root), c.file);
    const auto got = cc::read_state_category(root, "architecture");
    EXPECT_EQ(got.data, c.data) << c.file;
    EXPECT_TRUE(got.cache_present) << c.file;
  }
}

TEST_F(CacheReaders, DiagramIsAMapOrNothing) {
  EXPECT_TRUE(cc::read_diagram(root).is_null());
  for (const char* text : {"- a\n", "plain\n", "{broken\n", ""}) {
    put(paths::diagram_yaml(root), text);
    EXPECT_TRUE(cc::read_diagram(root).is_null()) << text;
  }
  put(paths::diagram_yaml(root), "nodes:\n  - a\n");
  EXPECT_EQ(cc::read_diagram(root), (Json{{"nodes", Json::array({"a"})}}));
}

TEST_F(CacheReaders, ListedSpecsAreSortedByDomainWithTheirFileTimes) {
  EXPECT_EQ(cc::list_cached_specs(root), Json::array());
  put(paths::specs_dir(root), "");  // a plain file where the directory belongs
  EXPECT_EQ(cc::list_cached_specs(root), Json::array());
  // Must go before the next writes, which need a directory here.
  stdfs::remove(paths::specs_dir(root));

  const auto specs = paths::specs_dir(root);
  // Names sort by byte value, so Zeta (Z is 0x5A) comes before api (a is 0x61).
  for (const char* domain : {"core", "api", "billing", "Zeta"}) put(specs / domain / "spec.md", "# x\n");
  // Neither a domain directory without spec.md nor a loose file beside the directories is listed.
  stdfs::create_directories(specs / "empty");
  put(specs / "stray.md", "not a domain\n");
  // 12:00:05.900 is reported as 12:00:05: the fraction is cut off, not rounded.
  touch(specs / "core" / "spec.md", "2025-01-01T12:00:05Z", std::chrono::milliseconds(900));
  touch(specs / "api" / "spec.md", "2025-02-01T00:00:00Z");
  touch(specs / "billing" / "spec.md", "2024-06-01T00:00:00Z");
  touch(specs / "Zeta" / "spec.md", "2024-06-01T00:00:00Z");

  EXPECT_EQ(cc::list_cached_specs(root).dump(),
            R"([{"domain":"Zeta","updated_at":"2024-06-01T00:00:00Z"},)"
            R"({"domain":"api","updated_at":"2025-02-01T00:00:00Z"},)"
            R"({"domain":"billing","updated_at":"2024-06-01T00:00:00Z"},)"
            R"({"domain":"core","updated_at":"2025-01-01T12:00:05Z"}])");
}

TEST_F(CacheReaders, SingleItemsAreReadOnlyUnderSafeNamesAndInTheirOwnNamespace) {
  // The same name exists as a spec and as a doc, so a reader looking in the wrong place returns
  // the wrong text. The CR LF here is read back as LF.
  put(paths::specs_dir(root) / "architecture" / "spec.md", "spec text\r\n");
  put(paths::canonical_docs_dir(root) / "architecture.md", "doc text\n");
  touch(paths::canonical_docs_dir(root) / "architecture.md", "2025-03-01T09:30:00Z", std::chrono::milliseconds(500));
  // A file that an unsafe name would reach, were it ever joined to a path.
  put(paths::repo_dir(root) / "secret" / "spec.md", "secret\n");
  put(paths::repo_dir(root) / "secret.md", "secret\n");

  const auto spec = cc::read_cached_spec(root, "architecture");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->content, "spec text\n");
  const auto doc = cc::read_cached_canonical_doc(root, "architecture");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->content, "doc text\n");
  EXPECT_EQ(doc->updated_at, "2025-03-01T09:30:00Z");

  // A capital letter is enough for a refusal, as are an empty name, a slash or backslash and dots
  // that climb.
  for (const char* name : {"../secret", "/abs", "a/b", "..", "", "Architecture", "a\\b"}) {
    EXPECT_FALSE(cc::read_cached_spec(root, name)) << name;
    EXPECT_FALSE(cc::read_cached_canonical_doc(root, name)) << name;
  }
  // A well-formed name with no file gives no value either.
  EXPECT_FALSE(cc::read_cached_spec(root, "billing"));
  EXPECT_FALSE(cc::read_cached_canonical_doc(root, "billing"));
  // Bytes that are not valid UTF-8 count as no document.
  put(paths::canonical_docs_dir(root) / "binary.md", std::string("\xff\xfe"));
  EXPECT_FALSE(cc::read_cached_canonical_doc(root, "binary"));
}
