// The project configuration and rules cache checks over the files a linked
// repository holds.
#include "services/doctor_service/doctor_fixture.hpp"

namespace vorbix::services::doctor_service {
namespace {

constexpr const char* kConfig = ".vorbix/.platform/config.yaml";
// This is also the text expected in the detail of a readable cache: the check reports the path
// relative to the root.
constexpr const char* kRules = ".vorbix/.platform/vorbixrules.yaml";
constexpr const char* kRecreate = "fix the file or run vorbix setup to recreate it";

TEST(DoctorProjectConfig, TableOfConfigurations) {
  struct Case {
    const char* content;  // nullptr: no file
    CheckStatus status;
    std::string detail;   // a trailing "…" means "starts with"
    std::string fix;
  };
  // No file at all passes, since nothing is linked, but a file that is empty or holds only a
  // comment fails, because it loads as nothing and not as a mapping. A second YAML document makes
  // the file invalid. A project_id of 0 or '' counts as none.
  const Case cases[] = {
      {nullptr, CheckStatus::PASS, "no .vorbix/.platform/config.yaml (no project linked)", ""},
      {"", CheckStatus::FAIL, "config.yaml must be a YAML mapping", kRecreate},
      {"# only a comment\n", CheckStatus::FAIL, "config.yaml must be a YAML mapping", kRecreate},
      {"- a\n- b\n", CheckStatus::FAIL, "config.yaml must be a YAML mapping", kRecreate},
      {"agents: [claude-code\n", CheckStatus::FAIL, "config.yaml unreadable or invalid YAML: …", kRecreate},
      {"a: 1\n---\nb: 2\n", CheckStatus::FAIL, "config.yaml unreadable or invalid YAML: …", kRecreate},
      {"a: \"\xff\"\n", CheckStatus::FAIL, "config.yaml unreadable or invalid YAML: 'utf-8' codec can't decode …",
       kRecreate},
      {"project_id: 42\n", CheckStatus::PASS, "project_id=42 (configured; not checked with the service)", ""},
      {"project_id: abc-1\n", CheckStatus::PASS, "project_id=abc-1 (configured; not checked with the service)", ""},
      {"project_id: 0\n", CheckStatus::PASS, "readable config, no project_id (harness-only / team-scoped rules)", ""},
      {"project_id: ''\n", CheckStatus::PASS, "readable config, no project_id (harness-only / team-scoped rules)", ""},
      {"agents: []\n", CheckStatus::PASS, "readable config, no project_id (harness-only / team-scoped rules)", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a new repository, so the case without a file cannot find one left by another
    // round.
    DoctorRepo r;
    // Null and "" are different cases: null writes nothing, while "" creates an empty file.
    if (c.content) r.write(kConfig, c.content);
    const auto row = detail::check_project_config(r.root());
    const std::string shown = c.content ? c.content : "(none)";
    EXPECT_EQ(row.id, "project_config");
    EXPECT_EQ(row.status, c.status) << shown;
    const std::string ellipsis = "…";
    if (c.detail.ends_with(ellipsis)) {
      // The ellipsis takes three bytes in UTF-8, so it is cut by its size and not as one
      // character. The row must also be longer than the head, which proves that the parser's own
      // reason follows it.
      const std::string head = c.detail.substr(0, c.detail.size() - ellipsis.size());
      EXPECT_TRUE(row.detail.starts_with(head) && row.detail.size() > head.size()) << shown << row.detail;
    } else {
      EXPECT_EQ(row.detail, c.detail) << shown;
    }
    EXPECT_EQ(row.fix, c.fix) << shown;
  }
}

TEST(DoctorProjectConfig, ADirectoryNamedLikeTheFileIsNoConfiguration) {
  DoctorRepo r;
  stdfs::create_directories(r.root() / kConfig);
  EXPECT_EQ(detail::check_project_config(r.root()).detail, "no .vorbix/.platform/config.yaml (no project linked)");
  // The rules check agrees that nothing is linked here; otherwise the absent rules file would make
  // it fail.
  EXPECT_EQ(detail::check_rules_cache(r.root()).status, CheckStatus::PASS);
}

TEST(DoctorRulesCache, TableOfCaches) {
  struct Case {
    const char* config;  // nullptr: no configuration
    const char* rules;   // nullptr: no rules file
    CheckStatus status;
    std::string detail;
    std::string fix;
  };
  // The cases keep pointers into this string, so it has to be a named variable that outlives the
  // table.
  const std::string linked = "project_id: 42\n";
  // An absent rules file fails only when a project is linked. An empty one passes with or without
  // a configuration, and text that is no mapping still passes, with the path as its detail.
  const Case cases[] = {
      {nullptr, nullptr, CheckStatus::PASS, "no project linked — sign in and run vorbix sync to add one", ""},
      {"project_id: 0\n", nullptr, CheckStatus::PASS, "no project linked — sign in and run vorbix sync to add one", ""},
      {linked.c_str(), nullptr, CheckStatus::FAIL, "vorbixrules.yaml not found", "vorbix sync"},
      {linked.c_str(), "", CheckStatus::PASS, "no rules yet", ""},
      {nullptr, "", CheckStatus::PASS, "no rules yet", ""},
      {linked.c_str(), "just text\n", CheckStatus::PASS, kRules, ""},
      {linked.c_str(), "rules: [\n", CheckStatus::FAIL, "vorbixrules.yaml invalid: ", "vorbix sync"},
  };
  for (const auto& c : cases) {
    DoctorRepo r;
    if (c.config) r.write(kConfig, c.config);
    if (c.rules) r.write(kRules, c.rules);
    const auto row = detail::check_rules_cache(r.root());
    const std::string shown = std::string(c.config ? c.config : "(no config)") + " / " + (c.rules ? c.rules : "(none)");
    EXPECT_EQ(row.id, "rules_cache");
    EXPECT_EQ(row.status, c.status) << shown;
    // A failing case that ends in a colon and a space is only a prefix, to be followed by the
    // parser's message. "vorbixrules.yaml not found" has no such ending and is compared whole.
    if (c.status == CheckStatus::FAIL && c.detail.ends_with(": "))
      EXPECT_TRUE(row.detail.starts_with(c.detail) && row.detail.size() > c.detail.size()) << row.detail;
    else
      EXPECT_EQ(row.detail, c.detail) << shown;
    EXPECT_EQ(row.fix, c.fix) << shown;
  }
}

}  // namespace
}  // namespace vorbix::services::doctor_service
