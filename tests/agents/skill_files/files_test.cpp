// Skill files: their text, the directory writer with its prune, and the
// platform skills that the npx skills package vouches for in its lock file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/skill_files.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"

namespace ag = vorbix::agents::skill_files;
using vorbix::Json;
namespace stdfs = std::filesystem;

namespace {

using vorbix::testing::read_file;
using vorbix::testing::write_file;

// Leaves out metadata and source, so files built from it rely on the fallbacks for name,
// description and scope.
Json skill(const std::string& slug, const std::string& content = "Body") {
  return Json{{"slug", slug}, {"content", content}};
}

// Covers the default format: where each frontmatter value comes from, what is trimmed, and which
// slugs are refused.
TEST(SkillFile, SkillMdCarriesNameDescriptionScopeAndHash) {
  const Json plain{{"slug", "review"},
                   {"metadata", {{"name", "Code review"}, {"description", "Say \"why\""}}},
                   {"source", "project"},
                   {"content", "\n  Check it.  \n"}};
  // The hash covers the content as received, outer blank lines and spaces included, although the
  // body is written trimmed. Hashing the written body instead would give another value. Only the
  // first 12 hex digits are kept.
  const std::string hash = vorbix::platform::crypto::sha256_hex("\n  Check it.  \n").substr(0, 12);
  EXPECT_EQ(ag::_build_skill_file(plain), "---\nname: \"Code review\"\ndescription: \"Say \\\"why\\\"\"\n"
                                                 "source: vorbix\nscope: \"project\"\ncontent_hash: " +
                                                     hash + "\n---\n\nCheck it.\n");

  // The content's own frontmatter lends its name and nothing else; even one
  // that does not parse is dropped from the body.
  for (const std::string& own : {std::string("---\nname: Lint\nallowed-tools: Bash(*)\n---\nBody\n"),
                                 std::string("---\nallowed-tools: [Bash(*)\n---\nBody\n")}) {
    // With no slug field, the slug is the part of contextType after "skill:", here lint.
    const Json with_frontmatter{{"contextType", "skill:lint"}, {"source", "platform"}, {"content", own}};
    const std::string text = ag::_build_skill_file(with_frontmatter);
    // Skips the four characters of the opening "---\n" and stops before the closing fence, which
    // leaves the bare YAML.
    const Json fm = vorbix::platform::yaml::load(text.substr(4, text.find("\n---\n", 4) - 4));
    EXPECT_EQ(text.substr(text.find("\n---\n", 4)), "\n---\n\nBody\n") << own;
    std::vector<std::string> keys;
    for (auto it = fm.begin(); it != fm.end(); ++it) keys.push_back(it.key());
    // The exact list shows that allowed-tools from the content is not carried over, which would
    // let a skill's text grant itself tools.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "source", "scope", "content_hash"})) << own;
    // The second text has no name line and its YAML does not parse, so the name falls back to the
    // slug.
    EXPECT_EQ(fm["name"], own.find("name:") != std::string::npos ? "Lint" : "lint");
    EXPECT_EQ(fm["source"], "vorbix");
    // The record's source ends up in scope, while the source key holds the fixed word vorbix.
    EXPECT_EQ(fm["scope"], "platform");
    // Taken over the whole content, its own frontmatter included, so a change there alters the
    // hash even though it is not written to the body.
    EXPECT_EQ(fm["content_hash"], vorbix::platform::crypto::sha256_hex(own).substr(0, 12));
  }

  const std::string empty = ag::_build_skill_file(Json{{"slug", "e"}});
  // Without content the file still ends in a full frame: the closing fence, the blank line, and an
  // empty body with its line break.
  EXPECT_EQ(empty.substr(empty.size() - 6), "---\n\n\n");
  // An upper-case letter makes the slug unsafe, and building throws instead of correcting it.
  EXPECT_THROW(ag::_build_skill_file(Json{{"contextType", "skill:Bad"}, {"content", "x"}}), ag::UnsafeSlugError);
}

TEST(SkillFile, AgentNativeFormatsCarryNoProvenance) {
  const Json record{{"slug", "deploy"}, {"metadata", {{"description", "Ship it"}}}, {"content", "Steps"}};
  // This format has no name key, so the skill's name is put into the description, after a fixed
  // prefix and before the record's own text. Without a metadata name the slug serves as the name.
  EXPECT_EQ(ag::_build_skill_file(record, "cursor_mdc"),
            "---\ndescription: \"vorbix skill \u2014 deploy. Ship it\"\nalwaysApply: false\n---\n\nSteps\n");
  EXPECT_EQ(ag::_build_skill_file(record, "windsurf"),
            "---\ntrigger: model_decision\ndescription: \"vorbix skill \u2014 deploy. Ship it\"\n---\n\nSteps\n");
  // A format name that is not known gets the plain form with name and description only. The
  // content's own frontmatter still lends its name here.
  EXPECT_EQ(ag::_build_skill_file(Json{{"slug", "x"}, {"content", "---\nname: N\n---\nB"}}, "other"),
            "---\nname: \"N\"\ndescription: \"\"\n---\n\nB\n");
}

TEST(SkillFile, ServiceTextInFrontmatterReadsBackAsTextAndAddsNoKey) {
  // Written unquoted, the line break in this value would end it and turn the rest into a second
  // key, allowed-tools.
  const std::string name = "Ops: \"deploy\"\nallowed-tools: Bash(*)";
  // Mixes the characters that are awkward in quoted YAML: double quotes, a colon, CR LF, a
  // backslash and the Unicode line separator U+2028. They must come back exactly, not just parse.
  const std::string description = "Say \"hi\": then\r\nallowed-tools: '*' \\ done\u2028next";
  const Json record{{"slug", "ops"},
                    {"source", "project\nallowed-tools: x"},
                    {"metadata", {{"name", name}, {"description", description}}},
                    {"content", "Body"}};
  for (const char* fmt : {"skill_md", "cursor_mdc", "windsurf", "generic"}) {
    const std::string text = ag::_build_skill_file(record, fmt);
    ASSERT_EQ(text.rfind("---\n", 0), 0u) << fmt;
    // Reading the block with a YAML parser tests what a consumer would see, whatever style of
    // escaping was used to write it.
    const Json fm = vorbix::platform::yaml::load(text.substr(4, text.find("\n---\n", 4) - 4));
    ASSERT_TRUE(fm.is_object()) << fmt;
    EXPECT_FALSE(fm.contains("allowed-tools")) << fmt;
    EXPECT_EQ(text.substr(text.find("\n---\n", 4)), "\n---\n\nBody\n") << fmt;
    const std::string fmt_name = fmt;
    if (fmt_name == "skill_md") {
      EXPECT_EQ(fm["name"], name);
      EXPECT_EQ(fm["description"], description);
      EXPECT_EQ(fm["scope"], "project\nallowed-tools: x");
    } else if (fmt_name == "generic") {
      EXPECT_EQ(fm["name"], name);
      EXPECT_EQ(fm["description"], description);
    } else {
      // These two formats fold name and description into one value, so both hostile texts have to
      // survive inside a single string.
      EXPECT_EQ(fm["description"], "vorbix skill \u2014 " + name + ". " + description) << fmt;
    }
  }
}

class SkillDir : public ::testing::Test {
 protected:
  SkillDir() { stdfs::create_directories(target); }
  // Puts both halves of the evidence in place, a lock entry and a real directory of that name,
  // which together allow pruning.
  void land_platform_skills() {
    write_file(repo.path() / "skills-lock.json", R"({"version": 1, "skills": {"vorbix-plat": {"source": "x"}}})");
    stdfs::create_directories(repo.path() / ".agents" / "skills" / "vorbix-plat");
  }
  vorbix::testing::TempDir repo;
  // Its initialiser calls repo.path(), so repo has to stay declared above it.
  stdfs::path target = repo.path() / ".claude" / "skills";
};

TEST_F(SkillDir, WritesOnceAndSkipsUnsafeSlugs) {
  vorbix::testing::LogCapture capture;
  // One unsafe slug in the middle costs only that skill: those before and after it are still
  // written, and a warning is logged.
  ag::_write_skill_files_to_dir(target, {skill("a"), skill("../x"), skill("b")});
  const stdfs::path a = target / "vorbix-a" / "SKILL.md";
  ASSERT_TRUE(stdfs::exists(a));
  EXPECT_TRUE(stdfs::exists(target / "vorbix-b" / "SKILL.md"));
  // Counts direct entries, so a stray directory made for the unsafe slug would show up here.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(target), stdfs::directory_iterator()), 2);
  const auto warnings = capture.messages(vorbix::platform::log::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Skipping skill with unsafe slug during sync write: ", 0), 0u);

  // An unchanged text, CR LF line ends included, is not rewritten.
  const std::string text = read_file(a);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(a, crlf);
  // Set a day back, so that a rewrite would show as a changed time even on a file system with
  // coarse timestamps.
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(24);
  stdfs::last_write_time(a, old);
  ag::_write_skill_files_to_dir(target, {skill("a"), skill("b")});
  EXPECT_EQ(stdfs::last_write_time(a), old);
  ag::_write_skill_files_to_dir(target, {skill("a", "New body"), skill("b")});
  EXPECT_NE(read_file(a).find("New body"), std::string::npos);

  // An entry that is no object is an error of the caller and throws, unlike an unsafe slug, which
  // is skipped.
  EXPECT_THROW(ag::_write_skill_files_to_dir(target, {Json("not a map")}), vorbix::TypeError);
}

// Builds up the conditions for pruning step by step, with the stale directory as the probe, and
// checks at the end what a real prune leaves alone.
TEST_F(SkillDir, PruneWaitsForThePlatformSkillsAndNeverTouchesLinks) {
  vorbix::testing::TempDir outside;
  write_file(outside.path() / "SKILL.md", "theirs");
  write_file(target / "vorbix-old" / "SKILL.md", "stale");
  write_file(target / "mine" / "SKILL.md", "user");
  stdfs::create_directory_symlink(outside.path(), target / "vorbix-linked");

  // There is no lock file yet, so the stale skill stays: removing it now could leave the user with
  // neither the old skill nor its replacement.
  ag::_write_skill_files_to_dir(target, {skill("a")});
  EXPECT_TRUE(stdfs::exists(target / "vorbix-old"));
  write_file(repo.path() / "skills-lock.json", R"({"skills": {"vorbix-plat": {}}})");
  stdfs::create_directories(repo.path() / ".agents" / "skills");
  // The lock names the skill, but the entry is only a link, which does not count as installed.
  // Pruning still waits.
  stdfs::create_directory_symlink(outside.path(), repo.path() / ".agents" / "skills" / "vorbix-plat");
  ag::_write_skill_files_to_dir(target, {skill("a")});
  EXPECT_TRUE(stdfs::exists(target / "vorbix-old"));

  // The link has to go first, because create_directories accepts a link to a directory as already
  // there and would leave it in place.
  stdfs::remove(repo.path() / ".agents" / "skills" / "vorbix-plat");
  land_platform_skills();
  // The platform skills are in place now, so only the prune option holds the stale directory back.
  ag::_write_skill_files_to_dir(target, {skill("a")}, "skill_md", {.prune = false});
  EXPECT_TRUE(stdfs::exists(target / "vorbix-old"));
  // Same call with pruning left at its default: vorbix-old goes, as it has the prefix and is not
  // in the list. The linked entry has the prefix too but is kept, and mine lacks it.
  ag::_write_skill_files_to_dir(target, {skill("a")});
  EXPECT_FALSE(stdfs::exists(target / "vorbix-old"));
  EXPECT_TRUE(stdfs::is_symlink(target / "vorbix-linked"));
  EXPECT_TRUE(stdfs::exists(target / "mine" / "SKILL.md"));
  EXPECT_EQ(read_file(outside.path() / "SKILL.md"), "theirs");
}

// Writing through the link would overwrite a file outside the repository, so the link itself is
// swapped for a real directory.
TEST_F(SkillDir, ALinkAtASkillsPathIsReplacedNotFollowed) {
  vorbix::testing::TempDir outside;
  write_file(outside.path() / "SKILL.md", "theirs");
  stdfs::create_directory_symlink(outside.path(), target / "vorbix-a");
  ag::_write_skill_files_to_dir(target, {skill("a")});
  EXPECT_FALSE(stdfs::is_symlink(target / "vorbix-a"));
  EXPECT_NE(read_file(target / "vorbix-a" / "SKILL.md").find("Body"), std::string::npos);
  // Shows that removing the link did not reach into the directory it pointed to.
  EXPECT_EQ(read_file(outside.path() / "SKILL.md"), "theirs");

  // Without subdirectories the skill becomes a single file named after the slug, with no SKILL.md
  // below it.
  ag::_write_skill_files_to_dir(target, {skill("flat")}, "skill_md", {.use_subdirs = false});
  EXPECT_TRUE(stdfs::is_regular_file(target / "vorbix-flat.md"));
}

TEST_F(SkillDir, AFileOverTheSizeLimitIsSkippedAndItsOlderFileKept) {
  // Makes pruning possible, so the test also shows that a skill skipped for its size still counts
  // as wanted and its older file is not pruned.
  land_platform_skills();
  // Characters, not bytes: the body is two-byte letters.
  const auto sized = [](std::size_t chars) {
    // Measures the file with an empty body. The frame does not grow with the content, as the hash
    // has a fixed length, so the rest can be filled letter by letter.
    const std::size_t frame = vorbix::platform::text::length(ag::_build_skill_file(skill("big", "")));
    std::string body;
    // Adds chars minus frame letters: a frame of 150 would leave 99850 for a total of 100000.
    // Written as a sum because the unsigned difference would wrap if the frame were the larger.
    for (std::size_t i = 0; i + frame < chars; ++i) body += "\u00e9";
    return skill("big", body);
  };
  const stdfs::path file = target / "vorbix-big" / "SKILL.md";
  // Exactly at the limit is still allowed. In bytes this file is nearly twice as long, so a limit
  // on bytes would have refused it.
  ag::_write_skill_files_to_dir(target, {sized(100000)});
  ASSERT_TRUE(stdfs::exists(file));
  EXPECT_EQ(vorbix::platform::text::length(read_file(file)), 100000u);
  const std::string kept = read_file(file);
  // One character more is too long. The new text is dropped whole, not cut, and the earlier file
  // keeps its content.
  ag::_write_skill_files_to_dir(target, {sized(100001)});
  EXPECT_EQ(read_file(file), kept);
}

TEST_F(SkillDir, CursorAndWindsurfSkillsOnlyWhereTheAgentIsAndWithoutLegacyFiles) {
  // Neither agent directory exists yet. The writers take that as the agent not being in use and
  // create nothing.
  ag::write_cursor_skills(repo.path(), {skill("a")});
  ag::write_windsurf_skills(repo.path(), {skill("a")});
  EXPECT_FALSE(stdfs::exists(repo.path() / ".cursor"));
  EXPECT_FALSE(stdfs::exists(repo.path() / ".windsurf"));

  struct Case {
    const char* agent_dir;
    const char* legacy;     // an older flat skill file, removed
    const char* unrelated;  // same prefix, other extension: kept
  };
  // The two agents use opposite extensions for their old flat files, so what is legacy for one is
  // an unrelated file for the other.
  for (const Case& c : {Case{".cursor", "vorbix-old.mdc", "vorbix-old.md"}, Case{".windsurf", "vorbix-old.md", "vorbix-old.mdc"}}) {
    const stdfs::path rules = repo.path() / c.agent_dir / "rules";
    write_file(rules / c.legacy, "old");
    write_file(rules / c.unrelated, "other");
    // Has no hyphen after vorbix, so it is not taken for an old skill file even though it has the
    // extension that Cursor's cleanup looks for.
    write_file(rules / "vorbix.mdc", "managed");
    write_file(rules / "mine.mdc", "user");
    if (std::string(c.agent_dir) == ".cursor") {
      ag::write_cursor_skills(repo.path(), {skill("a")});
    } else {
      ag::write_windsurf_skills(repo.path(), {skill("a")});
    }
    EXPECT_FALSE(stdfs::exists(rules / c.legacy)) << c.agent_dir;
    EXPECT_TRUE(stdfs::exists(rules / c.unrelated)) << c.agent_dir;
    EXPECT_TRUE(stdfs::exists(rules / "vorbix.mdc")) << c.agent_dir;
    EXPECT_TRUE(stdfs::exists(rules / "mine.mdc")) << c.agent_dir;
    // The skill now lives under skills, not rules, in the same default format that other agents
    // get.
    EXPECT_EQ(read_file(repo.path() / c.agent_dir / "skills" / "vorbix-a" / "SKILL.md"),
              ag::_build_skill_file(skill("a"))) << c.agent_dir;
  }
}

TEST_F(SkillDir, AgentsSkillsAreAddedNeverPruned) {
  // With the platform skills in place a prune would be possible here, so the survival of
  // vorbix-gone is down to this writer and not to a missing condition.
  land_platform_skills();
  write_file(repo.path() / ".agents" / "skills" / "vorbix-gone" / "SKILL.md", "older");
  ag::write_agents_skills(repo.path(), {skill("a")});
  const stdfs::path a = repo.path() / ".agents" / "skills" / "vorbix-a" / "SKILL.md";
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(24);
  stdfs::last_write_time(a, old);
  // The second write has the same text, so the file must keep the older time set above.
  ag::write_agents_skills(repo.path(), {skill("a")});
  EXPECT_EQ(stdfs::last_write_time(a), old);
  EXPECT_TRUE(stdfs::exists(repo.path() / ".agents" / "skills" / "vorbix-gone"));
  // The prefix is stripped, so vorbix-plat is reported as plat. The directories vorbix-a and
  // vorbix-gone are real too, but the lock does not name them.
  EXPECT_EQ(ag::installed_platform_slugs(repo.path()), (std::set<std::string>{"plat"}));
}

TEST(NpxCoversAgentsSkills, OnlyALockVouchedRealDirectoryCounts) {
  struct Case {
    const char* what;
    std::string lock;  // "" for none
    // What stands at the skill's path; none leaves the path empty although the lock may name it.
    enum { none, directory, link, file } entry;
    bool covers;
  };
  // Just one row is covered; each of the others breaks a single condition. A lock of the wrong
  // shape or with invalid JSON counts as vouching for nothing and does not throw.
  const std::vector<Case> cases = {
      {"no lock file", "", Case::directory, false},
      {"lock naming a real directory", R"({"skills": {"vorbix-plat": {}}})", Case::directory, true},
      {"the same name as a link", R"({"skills": {"vorbix-plat": {}}})", Case::link, false},
      {"the same name as a file", R"({"skills": {"vorbix-plat": {}}})", Case::file, false},
      {"a name without a directory", R"({"skills": {"vorbix-plat": {}}})", Case::none, false},
      {"skills as a list", R"({"skills": ["vorbix-plat"]})", Case::directory, false},
      {"a list document", R"([{"skills": {"vorbix-plat": {}}}])", Case::directory, false},
      {"invalid JSON", R"({"skills": )", Case::directory, false},
  };
  for (const auto& c : cases) {
    // Fresh directories for each row, so that no lock or entry carries over. The second one serves
    // only as a link target that exists, which rules out a dangling link as the reason for the
    // refusal.
    vorbix::testing::TempDir repo, outside;
    const stdfs::path skills = repo.path() / ".agents" / "skills";
    stdfs::create_directories(skills);
    if (!c.lock.empty()) write_file(repo.path() / "skills-lock.json", c.lock);
    if (c.entry == Case::directory) stdfs::create_directories(skills / "vorbix-plat");
    if (c.entry == Case::link) stdfs::create_directory_symlink(outside.path(), skills / "vorbix-plat");
    if (c.entry == Case::file) write_file(skills / "vorbix-plat", "x");
    EXPECT_EQ(ag::npx_covers_agents_skills(repo.path()), c.covers) << c.what;
  }
}

}  // namespace
