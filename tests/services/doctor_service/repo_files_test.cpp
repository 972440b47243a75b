// The hook manager check over package.json and simple-git-hooks' own files,
// and the shareable harness check over what git tracks and ignores.
#include <map>

#include "services/doctor_service/doctor_fixture.hpp"

namespace vorbix::services::doctor_service {
namespace {

// These texts are compared whole, so a change of wording in the check has to be made here too.
const std::string kWarnDetail =
    "npm install deletes vorbix's post-commit hook; add `preserveUnused: true` to the simple-git-hooks config";
const std::string kWarnFix = "set \"preserveUnused\": true under \"simple-git-hooks\" in package.json";
const std::string kPreserved = "simple-git-hooks preserves unmanaged hooks";
const std::string kUnreadable = "package.json unreadable — skipped";
// It names the dependency but carries no "simple-git-hooks" block, so preserveUnused has to come
// from another file or counts as unset.
const std::string kDev = R"({"devDependencies": {"simple-git-hooks": "2.14.0"}})";

TEST(DoctorHookManager, TableOfSetUps) {
  struct Case {
    const char* name;
    // File name to content, written below the repository root; a file that is not listed does not
    // exist for that case.
    std::map<std::string, std::string> files;
    CheckStatus status;
    std::string detail;
  };
  // A package.json that cannot be read passes with a skip note, since nothing can be said about
  // it. Otherwise a dependency or a config block is enough to detect the manager, while a script
  // of that name is not. Any one source that preserves the hooks settles it: false in package.json
  // is outweighed by true in .simple-git-hooks.json. The value may be true, a number such as 1, or
  // an array that names post-commit; an empty array does not count.
  const Case cases[] = {
      {"no package.json", {{".simple-git-hooks.json", R"({"preserveUnused": true})"}}, CheckStatus::PASS,
       "no package.json"},
      {"an array", {{"package.json", "[1]"}}, CheckStatus::PASS, kUnreadable},
      {"not JSON", {{"package.json", "{"}}, CheckStatus::PASS, kUnreadable},
      {"a byte-order mark", {{"package.json", "\xEF\xBB\xBF" + kDev}}, CheckStatus::PASS, kUnreadable},
      {"not UTF-8", {{"package.json", "{\"name\": \"\xff\"}"}}, CheckStatus::PASS, kUnreadable},
      {"only under scripts", {{"package.json", R"({"scripts": {"simple-git-hooks": "x"}})"}}, CheckStatus::PASS,
       "no hook manager detected"},
      {"a dev dependency", {{"package.json", kDev}}, CheckStatus::WARN, kWarnDetail},
      {"a dependency", {{"package.json", R"({"dependencies": {"simple-git-hooks": "*"}})"}}, CheckStatus::WARN,
       kWarnDetail},
      {"a block without a dependency", {{"package.json", R"({"simple-git-hooks": {"pre-commit": "x"}})"}},
       CheckStatus::WARN, kWarnDetail},
      {"preserveUnused true", {{"package.json", R"({"simple-git-hooks": {"preserveUnused": true}})"}},
       CheckStatus::PASS, kPreserved},
      {"an array naming post-commit",
       {{"package.json", R"({"simple-git-hooks": {"preserveUnused": ["pre-push", "post-commit"]}})"}},
       CheckStatus::PASS, kPreserved},
      {"an array without post-commit", {{"package.json", R"({"simple-git-hooks": {"preserveUnused": ["pre-commit"]}})"}},
       CheckStatus::WARN, kWarnDetail},
      {"false here, true in .simple-git-hooks.json",
       {{"package.json", R"({"simple-git-hooks": {"preserveUnused": false}})"},
        {".simple-git-hooks.json", R"({"preserveUnused": true})"}},
       CheckStatus::PASS, kPreserved},
      {"an empty array here, a JSON file without the key, a script with it",
       {{"package.json", R"({"simple-git-hooks": {"preserveUnused": []}})"},
        {".simple-git-hooks.json", R"({"pre-commit": "x"})"},
        {"simple-git-hooks.js", "module.exports = { preserveUnused: true }\n"}},
       CheckStatus::PASS, kPreserved},
      {"an invalid JSON file is passed over",
       {{"package.json", kDev}, {".simple-git-hooks.json", "{"}, {"simple-git-hooks.json", R"({"preserveUnused": 1})"}},
       CheckStatus::PASS, kPreserved},
      {"an .mjs file", {{"package.json", kDev}, {".simple-git-hooks.mjs", "export default {preserveUnused:true}\n"}},
       CheckStatus::PASS, kPreserved},
  };
  for (const auto& c : cases) {
    // A new repository for each case keeps config files of an earlier one from being found by a
    // later one.
    DoctorRepo r;
    for (const auto& [name, content] : c.files) r.write(name, content);
    const auto row = detail::check_hook_manager(r.root());
    EXPECT_EQ(row.id, "hook_manager");
    EXPECT_EQ(row.status, c.status) << c.name;
    EXPECT_EQ(row.detail, c.detail) << c.name;
    // The fix is tied to the status: the one hint for every WARN, and an empty string for every
    // PASS, skipped files included.
    EXPECT_EQ(row.fix, c.status == CheckStatus::WARN ? kWarnFix : "") << c.name;
  }
}

TEST(DoctorHookManager, WhatAScriptFileMustSay) {
  // Script files are matched as text and not run, so even a commented-out setting counts.
  // Whitespace and line breaks may surround the colon, but a quoted key fails because the quote
  // stands between name and colon. An array naming post-commit is not accepted here, unlike in the
  // JSON files.
  const std::pair<const char*, bool> cases[] = {
      {"preserveUnused: true", true},
      {"preserveUnused:true", true},
      {"  preserveUnused \n :\t true,", true},
      {"// preserveUnused: true", true},
      {"\"preserveUnused\": true", false},
      {"preserveUnused: false", false},
      {"preserveUnused: True", false},
      {"preserveUnused: ['post-commit']", false},
  };
  for (const auto& [text, preserves] : cases) {
    DoctorRepo r;
    // No package.json is written, because the helper is called directly and does not need the
    // manager to be detected first.
    r.write(".simple-git-hooks.cjs", std::string("module.exports = {\n") + text + "\n}\n");
    EXPECT_EQ(detail::_simple_git_hooks_config_preserves(r.root()), preserves) << text;
  }
}

TEST(DoctorShareableHarness, CommittedUntrackedAndIgnoredFiles) {
  DoctorRepo r;
  // Each call looks at the repository afresh, so the steps below build on one another and their
  // order matters.
  auto check = [&] { return detail::check_shareable_harness(r.root()); };
  // Comparing whole DoctorCheck values pins id, label, status, detail and fix at once.
  EXPECT_EQ(check(), (DoctorCheck{"shareable_harness", "shareable harness", CheckStatus::WARN,
                                  "no agent config or .mcp.json written yet", "vorbix setup"}));
  stdfs::create_directories(r.root() / ".mcp.json");  // a directory is no harness file
  EXPECT_EQ(check().detail, "no agent config or .mcp.json written yet");
  // The directory has to go before a regular file of the same name can be written.
  stdfs::remove(r.root() / ".mcp.json");

  r.write(".mcp.json", "{}\n");
  r.write(".claude/settings.json", "{}\n");
  const std::string consequence = " — a fresh clone or cloud container gets no vorbix harness";
  // The files are listed with .claude/settings.json first although .mcp.json was written first, so
  // the order does not follow creation. The suggested command names the same files in the same
  // order.
  EXPECT_EQ(check(), (DoctorCheck{"shareable_harness", "shareable harness", CheckStatus::WARN,
                                  "not committed: .claude/settings.json, .mcp.json" + consequence,
                                  "git add .claude/settings.json .mcp.json"}));

  // The rule ignores the directory, and the file inside it is reported as excluded; .mcp.json
  // stays merely uncommitted. The fix changes as well, because a plain git add refuses ignored
  // paths.
  r.write(".gitignore", ".claude/\n");
  EXPECT_EQ(check(), (DoctorCheck{"shareable_harness", "shareable harness", CheckStatus::WARN,
                                  "not committed: .claude/settings.json, .mcp.json" + consequence +
                                      "; .gitignore excludes .claude/settings.json",
                                  "un-ignore them in .gitignore, then git add them"}));

  // Staged counts as committed, also where an ignore rule matches.
  r.repo.git({"add", "-f", ".mcp.json", ".claude/settings.json"});
  // The .gitignore rule is still in place, yet its note is gone: once a file is in the index,
  // being ignored no longer matters. No commit has been made at this point.
  EXPECT_EQ(check(), (DoctorCheck{"shareable_harness", "shareable harness", CheckStatus::PASS,
                                  "committed: .claude/settings.json, .mcp.json", ""}));
}

}  // namespace
}  // namespace vorbix::services::doctor_service
