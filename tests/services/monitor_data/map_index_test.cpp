// The map's index file: it answers every lookup as the map itself does, and
// is never believed once the map has moved past it or it is damaged.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace md = vorbix::services::monitor_data;
namespace stdfs = std::filesystem;
using Dots = std::vector<std::string>;

namespace {

constexpr const char* kMap = R"(
metadata: [{file: meta.ts}]
X: [a.ts, src/auth.ts, {file: src/a.ts, methods: [m]}, src/a.ts]
Y: [src/a.ts, lib/auth.ts, src/myfoo.ts, "", 7, {role: r}]
Z: [src/auth/, pkg/, src/]
W: [pkg/commands/foo.ts, app/pkg/commands/foo.ts, "ünïcode/ß.ts"]
V.relationships.x: [rel.ts]
D: [src/]
)";

class MapIndex : public ::testing::Test {
 protected:
  void write_map(const std::string& yaml) {
    vorbix::platform::fs::write_atomic(map_file, yaml);
    map_data = vorbix::platform::yaml::load(yaml);
  }
  void write_index_bytes(const std::string& bytes) const {
    std::ofstream(md::map_index_file(map_file), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string index_bytes() const { return vorbix::platform::fs::read_bytes(md::map_index_file(map_file)); }

  vorbix::testing::TempDir dir;
  stdfs::path map_file = dir.path() / "vorbixmap.yaml";
  vorbix::Json map_data;
};

const char* const kPaths[] = {
    "a.ts",      "src/a.ts",      "auth.ts",          "foo.ts",     "commands/foo.ts",    "src/auth/new/deep.ts",
    "src/x.ts",  "src/authx.ts",  "auth/new.ts",      "pkg/o.ts",   "pkg/commands/foo.ts", "SRC/a.ts",
    "src/",      "",              "ß.ts",             "rel.ts",     "meta.ts",             "myfoo.ts",
    "/abs/a.ts", "src/auth/",     "app/pkg/commands/foo.ts",
};

}  // namespace

TEST_F(MapIndex, AnswersAsTheMapDoes) {
  write_map(kMap);
  ASSERT_TRUE(md::write_map_index(map_file, map_data));
  EXPECT_TRUE(md::map_index_fresh(map_file));
  const md::FileToElements from_map = md::build_file_to_elements(map_data);
  for (const char* path : kPaths) {
    const auto indexed = md::lookup_elements_indexed(map_file, path);
    ASSERT_TRUE(indexed) << path;
    EXPECT_EQ(*indexed, md::lookup_elements(path, from_map)) << path;
  }
  // An empty map gives an index that finds nothing.
  write_map("metadata: {version: 1}\n");
  ASSERT_TRUE(md::write_map_index(map_file, map_data));
  EXPECT_EQ(md::lookup_elements_indexed(map_file, "src/a.ts"), Dots{});
}

TEST_F(MapIndex, AnIndexOfAnotherMapIsNotBelieved) {
  EXPECT_FALSE(md::write_map_index(map_file, map_data)) << "no map: no index";
  write_map(kMap);
  ASSERT_TRUE(md::write_map_index(map_file, map_data));
  const std::string old_index = index_bytes();
  write_map("N: [src/a.ts]\n");  // the map replaced after its index was written
  EXPECT_FALSE(md::map_index_fresh(map_file));
  EXPECT_EQ(md::lookup_elements_indexed(map_file, "src/a.ts"), std::nullopt);
  ASSERT_TRUE(md::write_map_index(map_file, map_data));
  EXPECT_EQ(md::lookup_elements_indexed(map_file, "src/a.ts"), Dots{"N"});
  // An old index put back over a newer one is stale too.
  write_index_bytes(old_index);
  EXPECT_EQ(md::lookup_elements_indexed(map_file, "src/a.ts"), std::nullopt);
  stdfs::remove(map_file);
  EXPECT_EQ(md::lookup_elements_indexed(map_file, "src/a.ts"), std::nullopt) << "an index without its map";
}

TEST_F(MapIndex, ADamagedIndexIsIgnored) {
  write_map(kMap);
  ASSERT_TRUE(md::write_map_index(map_file, map_data));
  const std::string good = index_bytes();
  const std::size_t header = 64;
  std::vector<std::pair<const char*, std::string>> damaged = {
      {"empty", ""},
      {"text", "src/a.ts: X\n"},
      {"cut in the header", good.substr(0, 20)},
      {"cut in the tables", good.substr(0, good.size() / 2)},
      {"one byte more", good + "x"},
      {"wrong magic", "Z" + good.substr(1)},
  };
  // Every four bytes after the header in turn overwritten: counts and
  // offsets then point past the end, and texts change.
  for (std::size_t at = header; at + 4 <= good.size(); at += 4) {
    std::string bad = good;
    bad.replace(at, 4, "\xff\xff\xff\x7f", 4);
    damaged.emplace_back("bytes overwritten", bad);
  }
  // The stamp in the header is kept so that only the damage is tested.
  for (const auto& [what, bytes] : damaged) {
    write_index_bytes(bytes);
    for (const char* path : kPaths) {
      const auto indexed = md::lookup_elements_indexed(map_file, path);
      if (indexed) { EXPECT_EQ(*indexed, md::lookup_elements(path, md::build_file_to_elements(map_data))) << what; }
    }
    if (bytes.size() != good.size()) {
      EXPECT_EQ(md::lookup_elements_indexed(map_file, "src/a.ts"), std::nullopt) << what;
      EXPECT_FALSE(md::map_index_fresh(map_file)) << what;
    }
  }
}
