/*
 * Exercises the personal context tree under the home directory: rules, memories, skills, docs and
 * a small meta file, all kept as plain files. The first tests check pure text rules, such as
 * validators, slugs and front matter. The others use a fixture with a temporary home, write
 * through the API or by hand, and read back both the loaded rows and the raw bytes. The API calls
 * take no path, so the fixture's home must exist before any of them runs.
 */
#include "vorbix/config/personal_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/memory_service.hpp"

namespace pc = vorbix::config::personal_context;
namespace stdfs = std::filesystem;
using vorbix::Json;

namespace {

void write(const stdfs::path& file, const std::string& content) { vorbix::testing::write_file(file, content); }
std::string read(const stdfs::path& file) { return vorbix::testing::read_file(file); }

unsigned mode_of(const stdfs::path& p) {
  // Zero-initialised, so if stat fails the mode reads as 0 and the comparison with 0600 fails. The
  // mask drops the file type bits.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Returns the message of a PersonalContextError, or an empty string when nothing was thrown. Other
// exception types pass through and fail the test, so an empty result really means that the call
// was accepted.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const pc::PersonalContextError& e) {
    return e.what();
  }
  return "";
}

// Each test gets a new fixture object and with it a new home, so no files carry over from one test
// to the next.
class PersonalTree : public ::testing::Test {
 protected:
  stdfs::path tree() const { return home.path() / ".vorbix" / "user"; }
  // Leaves key, category and tags unset, so the key is derived from the name: "M" is stored as
  // m.md.
  pc::SaveMemoryArgs memory(const std::string& name, const std::string& content) const {
    pc::SaveMemoryArgs a;
    a.name = name;
    a.content = content;
    a.source_tool = "cli";
    a.source_agent = "claude-code";
    return a;
  }
  vorbix::testing::TempHome home;
};

}  // namespace

TEST(PersonalContextRules, ValidatorsQuoteTheRejectedValue) {
  struct Case {
    std::string value;
    bool memory, skill;
  };
  // 40 characters pass and 41 do not. An underscore is the one case where memory keys and skill
  // slugs differ. The value with a trailing newline guards against a pattern whose end anchor
  // would tolerate it.
  const Case cases[] = {
      {"a", true, true},        {std::string(40, 'k'), true, true}, {"", false, false},
      {std::string(41, 'k'), false, false}, {"Work", false, false}, {"notes.md", false, false},
      {"a/b", false, false},    {"..", false, false},               {"key\n", false, false},
      {"my_key", true, false},  {"---", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { pc::validate_memory_key(c.value); }).empty(), c.memory) << c.value;
    EXPECT_EQ(error_of([&] { pc::validate_skill_slug(c.value); }).empty(), c.skill) << c.value;
    EXPECT_EQ(error_of([&] { pc::validate_doc_slug(c.value); }).empty(), c.skill) << c.value;
  }
  EXPECT_EQ(error_of([] { pc::validate_skill_slug("My Skill"); }),
            "invalid skill slug 'My Skill': use lowercase letters, digits or hyphen (1-40 chars)");
  // A value that contains a single quote is shown in double quotes, so the quoted part stays
  // readable.
  EXPECT_EQ(error_of([] { pc::validate_doc_slug("it's"); }),
            "invalid doc slug \"it's\": use lowercase letters, digits or hyphen (1-40 chars)");
  // Control characters and backslashes are escaped in the message: the tab becomes \t, byte 1
  // becomes \x01 and the backslash is doubled.
  EXPECT_EQ(error_of([] { pc::validate_memory_key("a\tb\x01\\"); }),
            "invalid memory key 'a\\tb\\x01\\\\': use lowercase letters, digits, hyphen or underscore (1-40 chars)");
}

TEST(PersonalContextRules, Slugs) {
  // A run of unusable characters becomes one hyphen, but existing hyphens stay, so "a - b" gives
  // three. With 39 x and " y" the cut at 40 would end in a hyphen, which is then trimmed to leave
  // 39. A name with nothing usable becomes "skill".
  const std::pair<std::string, std::string> skills[] = {
      {"  Code Review!  ", "code-review"}, {"a - b", "a---b"},   {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},
      {"!!!", "skill"},                    {"", "skill"},        {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + " y", std::string(39, 'x')},
  };
  for (const auto& [name, slug] : skills) EXPECT_EQ(pc::slugify_skill_name(name), slug) << name;
  // Rule slugs have no cut at 40, as the 60 characters show, and a name made only of hyphens
  // counts as empty.
  const std::pair<std::string, std::string> rules[] = {
      {"Local-First Architecture", "local-first-architecture"}, {"", "rule"}, {"---", "rule"},
      {std::string(60, 'x'), std::string(60, 'x')},
  };
  for (const auto& [name, slug] : rules) EXPECT_EQ(pc::slugify_rule_name(name), slug) << name;
  namespace memory = vorbix::services::memory_service;
  // Underscores are trimmed at the ends but kept inside. The Kelvin sign lowers to a plain k, so
  // lowercasing must come before the filter. 39 a and "_b" are cut after the underscore, which is
  // then trimmed.
  const std::pair<std::string, std::string> keys[] = {
      {"Deploy Notes (2024)", "deploy-notes-2024"}, {"?!", "memory"},         {"_a_b_", "a_b"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},           {std::string(39, 'a'), std::string(39, 'a')},
      {std::string(40, 'a'), std::string(40, 'a')}, {std::string(60, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + "_b", std::string(39, 'a')},
  };
  for (const auto& [name, key] : keys) EXPECT_EQ(memory::slugify_memory_key(name), key) << name;
}

TEST(PersonalContextRules, FrontMatterReading) {
  struct Case {
    std::string text;
    Json metadata;
    std::string body;
  };
  // Broken YAML still loses its block, while a valid list or plain text is no map and stays in the
  // body. The closing marker is the next `---` even inside a line, so "a---b" splits into the name
  // "a" and a body starting with "b". A block that is unclosed or comes after a blank line is not
  // front matter.
  const Case cases[] = {
      {"no front matter\n\n", Json::object(), "no front matter"},
      {"---\nname: A\n---\n\n body \n", Json{{"name", "A"}}, "body"},
      {"---\nname: [unclosed\n---\nafter", Json::object(), "after"},
      {"---\n- a\n- b\n---\nbody", Json::object(), "---\n- a\n- b\n---\nbody"},
      {"---\njust text\n---\nbody", Json::object(), "---\njust text\n---\nbody"},
      {"---\n---\nrest", Json::object(), "rest"},
      {"---\nname: a---b\n---\nx", Json{{"name", "a"}}, "b\n---\nx"},
      {"---\nname: only one", Json::object(), "---\nname: only one"},
      {"\n---\nname: A\n---\nx", Json::object(), "---\nname: A\n---\nx"},
  };
  for (const auto& c : cases) {
    const auto [metadata, body] = pc::detail::_parse_frontmatter(c.text);
    EXPECT_EQ(metadata, c.metadata) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST_F(PersonalTree, EveryWriterWritesOwnerOnlyWhateverTheUmask) {
  // With 022 the usual permission bits are masked; with 0 nothing is, so the 0600 has to come from
  // the writers themselves.
  for (const mode_t mask : {mode_t(022), mode_t(0)}) {
    const mode_t old = ::umask(mask);
    // Each round must create the files anew. Leftovers would also make the rule and the skill
    // collide, since neither is forced.
    stdfs::remove_all(tree());
    pc::AddRuleArgs rule;
    rule.rule_type = "principle";
    rule.name = "R";
    pc::add_personal_rule(rule);
    pc::save_personal_memory(memory("M", "body"));
    pc::save_personal_skill({"S", "body"});
    pc::write_meta("connected", "2025-01-01T00:00:00+00:00");
    ::umask(old);
    for (const char* rel : {"rules.yaml", "memory/m.md", "skills/s/SKILL.md", ".meta.yaml"})
      EXPECT_EQ(mode_of(tree() / rel), 0600u) << rel << " umask " << mask;
  }
}

TEST_F(PersonalTree, FailedRenameLeavesNoTempFileAndChangesNothing) {
  // A file cannot be renamed over a non-empty directory, so the save gets as far as its last step
  // and fails there.
  write(tree() / "memory/m.md/inside", "x");  // the target is a non-empty directory
  EXPECT_ANY_THROW(pc::save_personal_memory(memory("M", "body")));
  // The listing includes every name in the folder, so a temporary file left behind would appear
  // next to m.md.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(tree() / "memory")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"m.md"});
  EXPECT_EQ(read(tree() / "memory/m.md/inside"), "x");
}

TEST_F(PersonalTree, MetaFileDefaultsAndRoundTrip) {
  const Json local{{"mode", "local"}, {"imported_at", nullptr}};
  EXPECT_EQ(pc::read_meta(), local);
  // An empty file, a list and broken YAML are all read as the defaults and raise no error.
  for (const char* content : {"", "- a\n", "mode: [\n"}) {
    write(tree() / ".meta.yaml", content);
    EXPECT_EQ(pc::read_meta(), local) << content;
  }
  // A key that is present but null stays null and does not turn into "local", unknown keys are
  // kept, and only the absent imported_at is filled in.
  write(tree() / ".meta.yaml", "mode:\nextra: 1\n");
  EXPECT_EQ(pc::read_meta(), (Json{{"mode", nullptr}, {"extra", 1}, {"imported_at", nullptr}}));
  pc::write_meta("connected", "2025-03-14T09:26:53.123456+00:00");
  // The quotes keep the timestamp a string when it is read again, because bare YAML text of this
  // form can be taken for a date.
  EXPECT_EQ(read(tree() / ".meta.yaml"), "imported_at: '2025-03-14T09:26:53.123456+00:00'\nmode: connected\n");
  EXPECT_EQ(pc::read_meta()["imported_at"], "2025-03-14T09:26:53.123456+00:00");
}

TEST_F(PersonalTree, NowIsoDropsAZeroFraction) {
  using namespace std::chrono;
  namespace clock = vorbix::platform::time;
  // 1741944413 seconds after the epoch is 2025-03-14 09:26:53 UTC. The second case uses the same
  // second without microseconds, and the fraction disappears altogether.
  clock::set_now_for_tests(clock::TimePoint(seconds(1741944413) + microseconds(123456)));
  EXPECT_EQ(pc::_now_iso(), "2025-03-14T09:26:53.123456+00:00");
  clock::set_now_for_tests(clock::TimePoint(seconds(1741944413)));
  EXPECT_EQ(pc::_now_iso(), "2025-03-14T09:26:53+00:00");
  // The test clock is shared by the whole process, so the override must be lifted before other
  // tests run.
  clock::set_now_for_tests(std::nullopt);
}

TEST_F(PersonalTree, RulesAddCollideAndForce) {
  pc::AddRuleArgs a;
  a.rule_type = "principle";
  a.name = "Local-First Architecture";
  a.description = "d";
  a.rationale = "why";
  a.applies_at = std::vector<std::string>{"commit"};
  EXPECT_EQ(pc::add_personal_rule(a), "local-first-architecture");
  const Json doc = pc::load_personal_rules();
  const Json& entry = doc["principles"]["local-first-architecture"];
  EXPECT_EQ(entry["title"], "Local-First Architecture");
  EXPECT_TRUE(entry["updated_at"].is_string());
  EXPECT_EQ(entry["applies_at"], Json::array({"commit"}));

  // A different name with the same slug: collisions are decided by the slug and not by the text of
  // the name.
  a.name = "local first architecture!";
  EXPECT_EQ(error_of([&] { pc::add_personal_rule(a); }),
            "a principle rule 'local-first-architecture' already exists \xE2\x80\x94 use --force to overwrite");
  // Rationale and applies_at are cleared before the forced save, so the list below can show that
  // the old values are not merged into the new entry.
  a.force = true;
  a.rationale.reset();
  a.applies_at.reset();
  pc::add_personal_rule(a);
  // The same slug under another type is accepted without force, because a slug has to be unique
  // only within its type.
  a.rule_type = "check";
  a.force = false;
  pc::add_personal_rule(a);
  const Json list = pc::personal_rules_as_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "local first architecture!");
  EXPECT_EQ(list[0]["rationale"], nullptr);  // replaced whole
  EXPECT_EQ(list[0]["appliesAt"], Json::array());
  EXPECT_EQ(list[1]["ruleType"], "check");
  EXPECT_EQ(pc::personal_counts().rules, 2);

  a.rule_type = "invariant";
  EXPECT_EQ(error_of([&] { pc::add_personal_rule(a); }),
            "unknown rule type 'invariant': one of principle, process, adr, check, constraint");
}

TEST_F(PersonalTree, RulesDocumentsThatCannotTakeAnAddStayByteIdentical) {
  pc::AddRuleArgs a;
  a.rule_type = "principle";
  a.name = "x";
  // The first message ends in a colon because the parser's own words follow, so the test compares
  // only the beginning of each error.
  const std::pair<std::string, std::string> cases[] = {
      {"principles: [\n", "personal rules.yaml is not valid YAML \xE2\x80\x94 fix it before adding rules: "},
      {"- a\n- b\n", "personal rules.yaml does not hold a map \xE2\x80\x94 fix it before adding rules"},
      {"principles:\n- a\n", "personal rules.yaml section 'principles' does not hold a map"},
  };
  for (const auto& [content, message] : cases) {
    write(tree() / "rules.yaml", content);
    EXPECT_EQ(error_of([&] { pc::add_personal_rule(a); }).rfind(message, 0), 0u) << content;
    // An add that is refused must not rewrite the file, or the user's half-finished edits would be
    // lost. Reading such a file gives an empty list rather than an error.
    EXPECT_EQ(read(tree() / "rules.yaml"), content);
    EXPECT_EQ(pc::personal_rules_as_list(), Json::array());
  }
  // A null section can take an entry. The section `invariants` cannot be added to but is still
  // listed under its own name, and `bad: 3` is left out because it is no map, which leaves two
  // rows.
  write(tree() / "rules.yaml", "principles:\ninvariants:\n  i: {title: I}\n  bad: 3\n");
  pc::add_personal_rule(a);
  const Json list = pc::personal_rules_as_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["slug"], "x");  // the null section took the entry in its place
  EXPECT_EQ(list[1]["ruleType"], "invariants");
}

TEST_F(PersonalTree, MemorySaveLoadArchiveRestore) {
  pc::SaveMemoryArgs m = memory("Deploy Notes (2024)", "\n\n  Ship on Fridays \n");
  m.tags = std::vector<std::string>{"ops"};
  EXPECT_EQ(pc::save_personal_memory(m), "deploy-notes-2024");
  // Of the entries created here only crlf.md is loaded: an uppercase letter, a dot in the key, a
  // byte that is not valid UTF-8 and a directory each rule one out.
  write(tree() / "memory/Notes.md", "skipped");
  write(tree() / "memory/a.b.md", "skipped");
  write(tree() / "memory/crlf.md", "line one\r\nline two\r\n");
  write(tree() / "memory/latin.md", "caf\xE9");
  stdfs::create_directories(tree() / "memory/dir.md");
  Json rows = pc::load_personal_memories();
  ASSERT_EQ(rows.size(), 2u);
  // Rows come in key order, so crlf precedes deploy-notes-2024. Its line endings are turned into
  // plain newlines.
  EXPECT_EQ(rows[0]["contextType"], "memory:crlf");
  EXPECT_EQ(rows[0]["content"], "line one\nline two");
  EXPECT_EQ(rows[1]["content"], "Ship on Fridays");
  EXPECT_EQ(rows[1]["metadata"]["tags"], Json::array({"ops"}));
  EXPECT_TRUE(rows[1]["metadata"]["updated_at"].is_string());
  EXPECT_EQ(vorbix::services::memory_service::memory_key(rows[1]), "deploy-notes-2024");

  m.category = "Project";
  EXPECT_EQ(error_of([&] { pc::save_personal_memory(m); }),
            "invalid category 'Project': one of user, feedback, project, reference");
  m.category = "project";
  // A key given explicitly is validated as it stands and not turned into a slug the way a name is.
  m.key = "Has Space";
  EXPECT_EQ(error_of([&] { pc::save_personal_memory(m); }).rfind("invalid memory key 'Has Space'", 0), 0u);
  m.key.reset();

  // From here the key belongs to an archived memory: saving under it is refused, and so is
  // archiving it a second time.
  pc::set_personal_memory_archived("deploy-notes-2024", true);
  EXPECT_EQ(pc::load_personal_memories(true)[0]["status"], "archived");
  EXPECT_EQ(error_of([&] { pc::save_personal_memory(m); }),
            "memory 'deploy-notes-2024' is archived \xE2\x80\x94 restore it before saving");
  EXPECT_EQ(error_of([] { pc::set_personal_memory_archived("deploy-notes-2024", true); }),
            "active memory 'deploy-notes-2024' does not exist");
  EXPECT_EQ(error_of([] { pc::set_personal_memory_archived("crlf", false); }), "archived memory 'crlf' does not exist");
  // With a file of the same key already in the active folder, a restore must fail and leave that
  // file's content alone. Once it is removed, the same call succeeds.
  write(tree() / "memory/deploy-notes-2024.md", "hand-made");
  EXPECT_EQ(error_of([] { pc::set_personal_memory_archived("deploy-notes-2024", false); }),
            "memory 'deploy-notes-2024' already exists at the destination");
  EXPECT_EQ(read(tree() / "memory/deploy-notes-2024.md"), "hand-made");
  stdfs::remove(tree() / "memory/deploy-notes-2024.md");
  pc::set_personal_memory_archived("deploy-notes-2024", false);
  EXPECT_EQ(pc::load_personal_memories().size(), 2u);
  EXPECT_EQ(error_of([] { pc::set_personal_memory_archived("a/b", true); }).rfind("invalid memory key 'a/b'", 0), 0u);
}

TEST_F(PersonalTree, SkillsAndDocs) {
  EXPECT_EQ(pc::save_personal_skill({"Code Review!", "  Look twice.  "}), "code-review");
  // The content is trimmed and put behind generated front matter, in which an absent description
  // becomes an empty string.
  EXPECT_EQ(read(tree() / "skills/code-review/SKILL.md"),
            "---\nname: Code Review!\ndescription: ''\nsource: vorbix-personal\n---\n\nLook twice.\n");
  EXPECT_EQ(error_of([] { pc::save_personal_skill({"Code Review!", "x"}); }),
            "a skill 'code-review' already exists \xE2\x80\x94 use --force to overwrite");
  // Content that brings its own front matter is stored as given, plus a final newline. The reader
  // accepts no blank line before the block, so the metadata below falls back to the slug and to
  // the category "skill".
  const std::string own = "\n---\nname: Mine\ntype: workflow\n---\nbody";
  pc::SaveSkillArgs s{"Mine", own};
  s.slug = "mine";
  pc::save_personal_skill(s);
  EXPECT_EQ(read(tree() / "skills/mine/SKILL.md"), own + "\n");  // verbatim
  write(tree() / "skills/flow/SKILL.md", "---\ntype: workflow\nname:\n---\nsteps");
  // None of these four counts as a skill: a loose file, a folder whose name is no valid slug, a
  // folder without SKILL.md and one where SKILL.md is a directory.
  write(tree() / "skills/loose.md", "ignored");
  write(tree() / "skills/My_Skill/SKILL.md", "ignored");
  stdfs::create_directories(tree() / "skills/empty");
  stdfs::create_directories(tree() / "skills/dir/SKILL.md");
  const Json skills = pc::load_personal_skills();
  ASSERT_EQ(skills.size(), 3u);
  // The `type` field becomes the category. A name that is present but null stays null and is not
  // replaced by the folder name.
  EXPECT_EQ(skills[1]["metadata"], (Json{{"name", nullptr}, {"description", ""}, {"category", "workflow"}}));
  EXPECT_EQ(skills[2]["metadata"], (Json{{"name", "mine"}, {"description", ""}, {"category", "skill"}}));
  EXPECT_EQ(skills[2]["content"], own + "\n");

  write(tree() / "docs/a.md", "---\nname: A doc\n---\n\nBody\n");
  write(tree() / "docs/a-b.md", "  plain  ");
  write(tree() / "docs/Bad.md", "x");
  const Json docs = pc::load_personal_docs();
  ASSERT_EQ(docs.size(), 2u);
  // a-b comes before a because whole file names are compared, and '-' sorts before the '.' of
  // "a.md".
  EXPECT_EQ(docs[0], (Json{{"contextType", "doc:a-b"},
                           {"content", "plain"},
                           {"source", "personal"},
                           {"metadata", {{"name", "a-b"}, {"description", ""}}}}));
  EXPECT_EQ(docs[1]["content"], "Body");
  const pc::PersonalCounts counts = pc::personal_counts();
  EXPECT_EQ(counts.skills, 3);
  EXPECT_FALSE(pc::is_empty());
}

TEST_F(PersonalTree, ReadingAnAbsentTreeCreatesNothing) {
  EXPECT_TRUE(pc::is_empty());
  EXPECT_EQ(pc::load_personal_docs(), Json::array());
  // Reading must not create the folder as a side effect, so even .vorbix itself is still absent.
  EXPECT_FALSE(stdfs::exists(home.path() / ".vorbix"));
}
