// The floors of src/vorbix (src/vorbix/README.md): a file may include its
// own floor and those below it, never one above. A climb found here either
// moves to the floor it serves or earns an entry in the allow-list below,
// which may only shrink.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/temp_dirs.hpp"

namespace {

namespace stdfs = std::filesystem;

// Checks the include directions of a source tree by reading its text, without compiling it. A
// table maps path prefixes to numbered floors; the scan collects the quoted vorbix includes, and
// an include whose target has a higher number than its file becomes a climb. Three tests run this
// over the real tree: climbs must be on the allow-list, entries on that list must still be climbs,
// and both ends of an include must have a floor. The last test runs the same scan over a small
// made-up tree with known results.
struct Floor {
  // Only the order of the levels decides a climb. The number is also printed in the failure text,
  // which the last test compares word for word.
  int level;
  std::string_view name;
};

constexpr Floor PLATFORM{0, "platform"};
constexpr Floor UTILITIES{1, "utilities"};
constexpr Floor CONFIGURATION{2, "configuration"};
constexpr Floor SHARED_SERVICES{3, "shared services"};
constexpr Floor AGENTS{4, "agents"};
constexpr Floor HOOKS{5, "hooks"};
constexpr Floor SERVICES{6, "services"};
constexpr Floor COMMAND_KIT{7, "command kit"};
constexpr Floor COMMANDS{8, "commands"};
constexpr Floor ROOT{9, "root commands"};

// Paths below src/vorbix/; the longest matching prefix places a file.
struct Place {
  // A trailing slash covers a folder and a trailing dot covers a file's extensions: "paths."
  // matches paths.hpp and paths.cpp but nothing under a folder called paths.
  std::string_view prefix;
  Floor floor;
};
// Entries that share a floor may include each other, as services/ and bootstrap/ do. There is no
// bare "cli/" entry, so a file directly in that folder has no floor until one is added.
const std::vector<Place> PLACES = {
    {"platform/", PLATFORM},
    {"utils/", UTILITIES},
    {"paths.", UTILITIES},
    {"version.", UTILITIES},
    {"protocol/", UTILITIES},
    {"display/", UTILITIES},
    {"tools/", UTILITIES},
    {"config/", CONFIGURATION},
    {"shared_services/", SHARED_SERVICES},
    {"records/", SHARED_SERVICES},
    {"records.", SHARED_SERVICES},
    {"agents/", AGENTS},
    {"hooks/", HOOKS},
    {"services/", SERVICES},
    {"bootstrap/", SERVICES},
    {"cli/kit/", COMMAND_KIT},
    {"commands/", COMMANDS},
    {"mcp_server/", COMMANDS},
    {"cli/root/", ROOT},
};

// Gives nullopt when no prefix matches. No prefix in the table starts with another one today, so
// the length comparison matters only once a nested entry is added, such as a subfolder with a
// floor of its own. A path shorter than a prefix simply fails to match, since substr stops at the
// end of the path.
std::optional<Floor> floor_of(std::string_view path) {
  const Place* best = nullptr;
  for (const Place& place : PLACES)
    if (path.substr(0, place.prefix.size()) == place.prefix && (!best || place.prefix.size() > best->prefix.size()))
      best = &place;
  if (!best) return std::nullopt;
  return best->floor;
}

struct Allowed {
  // File and include must both match exactly, so an entry excuses one pair and not a whole folder.
  std::string_view file;      // below src/vorbix/
  std::string_view included;  // as written after "vorbix/"
  std::string_view why;
};
const std::vector<Allowed> ALLOWED = {
    {"agents/tool_histogram.cpp", "cli/root/cli.hpp",
     "the shell-call histogram counts only the tool's own subcommands, and the command tree is their one list"},
    {"agents/tool_histogram.cpp", "services/memory_service.hpp",
     "memory reads are counted against the cached memories, whose reader is the memory service's"},
    {"agents/context_makeup/makeup.cpp", "mcp_server/server.hpp",
     "the context makeup weighs the MCP tools the server would list, and the server is their one list"},
    {"utils/phases.cpp", "agents/commit_command.hpp",
     "the commit gate phase is recognised by the one reading of a commit call, which lives beside the agents"},
};

struct Include {
  std::string file;  // below the scanned root
  // Counted from 1, as editors do.
  int line;
  std::string included;
};

// What `#include "vorbix/..."` on this line names, if it is one.
std::optional<std::string> included_by(std::string_view line) {
  // On a line with nothing but blanks the search returns npos. The min turns that into the line's
  // length, because remove_prefix must not go past the end.
  const auto skip_blanks = [&] { line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size())); };
  // Moves past the word only when it is there. The view is this function's own copy, so the
  // caller's line stays as it was.
  const auto take = [&](std::string_view word) {
    if (line.substr(0, word.size()) != word) return false;
    line.remove_prefix(word.size());
    return true;
  };
  skip_blanks();
  if (!take("#")) return std::nullopt;
  skip_blanks();
  if (!take("include")) return std::nullopt;
  skip_blanks();
  // Only the quoted form counts: an include in angle brackets stops here, and a commented-out line
  // has already stopped at the missing hash sign.
  if (!take("\"vorbix/")) return std::nullopt;
  const auto end = line.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  // Returned as a string of its own because the view points into the buffer that the caller's next
  // getline overwrites.
  return std::string(line.substr(0, end));
}

// Looks at .cpp and .hpp files only, at any depth. A root that does not exist makes the directory
// iterator throw, so a wrong path cannot pass as a tree without includes.
std::vector<Include> includes_below(const stdfs::path& root) {
  std::vector<Include> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int n = 1; std::getline(in, text); ++n)
      if (auto included = included_by(text))
        out.push_back({entry.path().lexically_relative(root).generic_string(), n, std::move(*included)});
  }
  // Directory iteration has no specified order. Sorting by file and line keeps the reports stable
  // and lets the last test address climbs by index.
  std::sort(out.begin(), out.end(), [](const Include& a, const Include& b) {
    return std::tie(a.file, a.line) < std::tie(b.file, b.line);
  });
  return out;
}

struct Climb {
  Include include;
  Floor from;
  Floor to;
};

// An include with either end on no floor is left out here, and BothEndsOfEveryIncludeStandOnAFloor
// reports it instead. Without that test, a new folder missing from the table would escape the
// climb check.
std::vector<Climb> climbs_below(const stdfs::path& root) {
  std::vector<Climb> out;
  for (const Include& inc : includes_below(root)) {
    const auto from = floor_of(inc.file);
    const auto to = floor_of(inc.included);
    // Strictly greater, so an include within one floor passes: agents to agents is 4 against 4.
    if (from && to && to->level > from->level) out.push_back({inc, *from, *to});
  }
  return out;
}

std::string told(const Climb& c) {
  return "src/vorbix/" + c.include.file + ":" + std::to_string(c.include.line) + " includes vorbix/" +
         c.include.included + ": from " + std::string(c.from.name) + " (floor " + std::to_string(c.from.level) +
         ") up to " + std::string(c.to.name) + " (floor " + std::to_string(c.to.level) + ")";
}

// The line number plays no part, so an entry still holds after the include moves within its file.
bool allowed(const Climb& c) {
  return std::any_of(ALLOWED.begin(), ALLOWED.end(),
                     [&](const Allowed& a) { return a.file == c.include.file && a.included == c.include.included; });
}

stdfs::path source_tree() { return vorbix::testing::source_dir() / "src" / "vorbix"; }

TEST(Floors, NoIncludeClimbsAFloorBeyondTheAllowList) {
  for (const Climb& c : climbs_below(source_tree()))
    EXPECT_TRUE(allowed(c)) << told(c) << "; move the piece to the floor it serves";
}

// Keeps the allow-list from going stale: an entry whose include was removed, or whose ends moved
// to floors that no longer climb, fails here. Left in place, it would excuse the same climb if it
// came back later.
TEST(Floors, EveryAllowedClimbStillClimbsAndSaysWhy) {
  const auto climbs = climbs_below(source_tree());
  for (const Allowed& a : ALLOWED) {
    EXPECT_FALSE(a.why.empty()) << a.file;
    const bool found = std::any_of(climbs.begin(), climbs.end(), [&](const Climb& c) {
      return c.include.file == a.file && c.include.included == a.included;
    });
    EXPECT_TRUE(found) << a.file << " -> vorbix/" << a.included << " no longer climbs: take it off the allow-list";
  }
}

TEST(Floors, BothEndsOfEveryIncludeStandOnAFloor) {
  for (const Include& inc : includes_below(source_tree())) {
    EXPECT_TRUE(floor_of(inc.file)) << "src/vorbix/" << inc.file << " is on no floor: add its folder to the floor table";
    EXPECT_TRUE(floor_of(inc.included)) << "src/vorbix/" << inc.file << ":" << inc.line << " includes vorbix/"
                                        << inc.included << ", which is on no floor";
  }
}

// The scan over a small tree: a real climb is named with its file, line and
// both floors, while includes that stay level or go down pass, as do other
// projects' headers and a commented-out line.
TEST(Floors, TheScanNamesAClimbWithItsFileLineAndFloors) {
  vorbix::testing::TempDir dir;
  const stdfs::path root = dir.path();
  stdfs::create_directories(root / "agents" / "x");
  stdfs::create_directories(root / "services");
  stdfs::create_directories(root / "shared_services");
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before the scan reads them. Of these five lines only the last climbs, and its blanks
  // after the hash sign also exercise the blank skipping.
  std::ofstream(root / "agents" / "x" / "adapter.cpp") << "#include \"vorbix/agents/base.hpp\"\n"
                                                          "#include \"vorbix/platform/json.hpp\"\n"
                                                          "#include <vorbix/commands/check.hpp>\n"
                                                          "// #include \"vorbix/commands/check.hpp\"\n"
                                                          "#  include \"vorbix/commands/check.hpp\"\n";
  std::ofstream(root / "shared_services" / "shared.hpp") << "#include \"vorbix/services/sync_service.hpp\"\n";
  std::ofstream(root / "services" / "sync_service.hpp") << "#include \"vorbix/shared_services/shared.hpp\"\n";

  const auto climbs = climbs_below(root);
  // The two headers include each other, but only one direction counts: 3 to 6 climbs, while 6 to 3
  // goes down. With the adapter's climb that makes two, and "agents" sorts before
  // "shared_services".
  ASSERT_EQ(climbs.size(), 2u);
  EXPECT_EQ(told(climbs[0]),
            "src/vorbix/agents/x/adapter.cpp:5 includes vorbix/commands/check.hpp: from agents (floor 4) up to "
            "commands (floor 8)");
  EXPECT_EQ(told(climbs[1]),
            "src/vorbix/shared_services/shared.hpp:1 includes vorbix/services/sync_service.hpp: from shared services "
            "(floor 3) up to services (floor 6)");
}

}  // namespace
