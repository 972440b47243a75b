// What the personal tree counts: rules over all sections, active memories
// and skill folders with a SKILL.md.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/config/settings.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using vorbix::config::personal_context::personal_counts;

void put(const stdfs::path& file, const std::string& content) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

// An absent tree counts as zero in all three fields. Below, each kind gets one or more entries
// that count and others that must be passed over.
TEST(PersonalCounts, CountsWhatTheLoadersWouldList) {
  TempHome home;
  const stdfs::path user = config::settings::get_config_dir() / "user";
  EXPECT_EQ(personal_counts().rules + personal_counts().memories + personal_counts().skills, 0);

  // Three rules count: a and b under principles plus c under checks. The x under listed sits in a
  // list, not a mapping, and adds nothing.
  put(user / "rules.yaml", "principles:\n  a: {title: A}\n  b: {title: B}\nchecks:\n  c: {title: C}\nlisted:\n  - x\n");
  put(user / "memory" / "my_key.md", "---\nname: k\n---\nbody\n");
  // Work.md has a capital letter and no body, and old.md lies in a dot folder, so my_key.md is the
  // only memory counted.
  put(user / "memory" / "Work.md", "---\nname: k\n---\n");
  put(user / "memory" / ".archive" / "old.md", "---\nname: k\n---\n");
  put(user / "skills" / "code-review" / "SKILL.md", "text\n");
  put(user / "skills" / "My_Skill" / "SKILL.md", "text\n");
  stdfs::create_directories(user / "skills" / "empty");
  put(user / "skills" / "loose.md", "text\n");

  const auto counts = personal_counts();
  EXPECT_EQ(counts.rules, 3);
  EXPECT_EQ(counts.memories, 1);
  EXPECT_EQ(counts.skills, 1);
}

}  // namespace
}  // namespace vorbix::testing
