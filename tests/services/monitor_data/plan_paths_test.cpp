// Behaviour sheet of the plan reader: which repository paths a plan names.
#include <gtest/gtest.h>

#include "vorbix/services/monitor_data.hpp"

namespace md = vorbix::services::monitor_data;
using Paths = std::vector<std::string>;

TEST(MonitorPlanPaths, ExtractsPathsWithAKnownExtension) {
  const std::pair<const char*, Paths> cases[] = {
      {"", {}},
      {"See README.md and notes.txt, then docs/", {}},
      {"Edit `src/auth.ts` first. Later, auth.ts gets a test.", {"src/auth.ts"}},
      {"lib/auth.ts and src/myauth.ts", {"lib/auth.ts", "src/myauth.ts"}},
      {"| `src/db/schema.sql` | new table |", {"src/db/schema.sql"}},
      {"see https://example.com/src/a.ts and ftp://h/b.py file:///c/d.go then src/e.ts",
       {"src/e.ts"}},  // web addresses removed whole; what follows is still read
      {"HTTPS://h/z.ts", {"h/z.ts"}},  // the schemes are matched case-sensitively
      {"src\\win\\path.ts", {"path.ts"}},
      {"App.TS foo.tsx a.ts_old config.json.bak", {"config.json", "foo.tsx"}},
      {"src/app.tsx.", {"src/app.tsx"}},  // the longest extension, no sentence dot
      {"src/a.ts/notes", {"src/a.ts"}},
      {"./src/x.go ../src/x.go /src/x.go", {"src/x.go"}},
      {".github/workflows/ci.yml", {"github/workflows/ci.yml"}},
      {"z.go src/b.ts lib/a.ts", {"lib/a.ts", "src/b.ts", "z.go"}},
      {"../.ts and setup.cfg", {"setup.cfg"}},  // only dots and slashes before the extension: dropped
      {"módulo/ação.py", {"módulo/ação.py"}},   // word characters of every script
  };
  for (const auto& [plan, want] : cases) EXPECT_EQ(md::extract_file_paths_from_plan(plan), want) << plan;
}

TEST(MonitorPlanPaths, ShortFormsMergeIntoEveryLongerPathEndingWithThem) {
  EXPECT_EQ(md::_deduplicate_paths({"_display.ts", "commands/_display.ts", "pkg/commands/_display.ts"}),
            Paths{"pkg/commands/_display.ts"});
  EXPECT_EQ(md::_deduplicate_paths({"src/a/x.ts", "lib/b/x.ts", "x.ts"}), (Paths{"lib/b/x.ts", "src/a/x.ts"}));
  EXPECT_EQ(md::_deduplicate_paths({"b.ts", "ab.ts"}), (Paths{"ab.ts", "b.ts"}));
  EXPECT_TRUE(md::_deduplicate_paths({}).empty());
}
