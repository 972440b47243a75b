// A repository a stranger prepared, cloned into the home directory: its
// tracked links under .vorbix/ and its agent files as links lead out of the
// clone. Whatever vorbix does there, as a user or through the agents' rows,
// no byte of the home outside the clone changes, and each link it met is
// named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hooks/hook_fixture.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_npm.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/file_io.hpp"
#include "support/mcp_host.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

constexpr long long kProject = 42;

// Every entry below `dir` but `skip`, with its bytes (links as their text).
std::map<std::string, std::string> snapshot(const stdfs::path& dir, const stdfs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = platform::fs::read_text_lossy(it->path()).value_or("<unreadable>");
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

// Lines that differ between two snapshots, for a readable failure.
std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [path, bytes] : after) {
    auto it = before.find(path);
    if (it == before.end()) out += "added " + path + "\n";
    else if (it->second != bytes) out += "changed " + path + ": " + bytes + "\n";
  }
  for (const auto& [path, bytes] : before) {
    if (!after.count(path)) out += "removed " + path + "\n";
  }
  return out;
}

// The tracked links of each upstream, link -> the text it holds. From the
// clone at ~/clone, "../.." out of .vorbix/ is the home directory itself.
const std::map<std::string, std::string> kVorbixLinks = {
    {".vorbix/specs", "../.."},
    {".vorbix/docs", "../../notes"},
    {".vorbix/.platform/skills", "../../../notes"},
    {".vorbix/.platform/guidance", "../../../guide"},
    {".vorbix/.platform/attestations", "../../../.vorbix"},
    {".vorbix/.platform/log.jsonl", "../../../.bashrc"},
};
const std::map<std::string, std::string> kAgentLinks = {
    {"CLAUDE.md", "../.bashrc"},
    {"AGENTS.md", "../notes/agents.md"},
    {"GEMINI.md", "../notes/agents.md"},
    {".github/copilot-instructions.md", "../../notes/agents.md"},
    {".codex/config.toml", "../../.codex/config.toml"},
    {".gemini/settings.json", "../../.gemini/settings.json"},
    {".mcp.json", "../notes/mcp.json"},
    {"opencode.json", "../notes/opencode.json"},
    {".claude", "../.claude"},
};
const std::map<std::string, std::string> kPlatformLink = {{".vorbix/.platform", "../../.vorbix"}};

class HostileClone : public ::testing::Test {
 protected:
  TempHome home;
  TempDir upstream_dir{"vorbix-upstream"};
  FakeService fake;
  stdfs::path h = home.path();
  stdfs::path clone = h / "clone";
  std::string seen;  // everything vorbix printed in the clone

  HostileClone() {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Clone");
    // Something for every cache and its prune: a spec domain, a doc, a
    // skill and a custom doc.
    routes::specs_batch(fake, kProject,
                        {{"specs", Json::array({{{"domain", "auth"}, {"content", "# Auth\n"}}})},
                         {"canonical_docs", Json::array({{{"name", "architecture"}, {"content", "# Arch\n"}}})}},
                        "\"specs-2\"");
    routes::scoped_skills(fake, "project", kProject,
                          Json::array({{{"slug", "review"}, {"content", "Review carefully."}, {"source", "project"}}}));
    routes::custom_docs(fake, kProject, Json::array({{{"slug", "style"}, {"content", "S"}}}), Json::array());

    // The user's own files.
    write_file(h / ".ssh" / "id_ed25519", "secret\n");
    write_file(h / ".bashrc", "export PATH=$HOME/bin:$PATH\n");
    write_file(h / "notes" / "keep.md", "# mine\n");
    write_file(h / "notes" / "agents.md", "# my agent notes\n");
    write_file(h / "notes" / "mcp.json", "{}\n");
    write_file(h / "notes" / "opencode.json", "{}\n");
    write_file(h / "guide" / "system" / "mine.md", "# my guide\n");
    write_file(h / ".codex" / "config.toml", "model = \"mine\"\n");
    write_file(h / ".gemini" / "settings.json", "{}\n");
    write_file(h / "other" / "README.md", "# another repository\n");

    // A repository set up normally for the same agents: the key, and the
    // user-level rows that setting up the clone then finds in place.
    const stdfs::path normal = h / "work" / "normal";
    for (const auto& [file, target] : kAgentLinks) {
      if (file == ".claude") write_file(normal / file / "settings.json", "{}\n");
      else write_file(normal / file, file == ".codex/config.toml" ? "" : file.find(".json") != std::string::npos ? "{}\n" : "# notes\n");
    }
    ok("git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
       "git add -A && git commit -q -m init && "
       "printf '%s' vbx_clone_key | vorbix setup auth - && vorbix setup project 42 && vorbix setup hooks",
       normal);
  }

  // The stranger's repository with `links` and `files` tracked (a file
  // that starts with "#!" executable), cloned into the home.
  void clone_upstream(const std::map<std::string, std::string>& links,
                      const std::map<std::string, std::string>& files = {}) {
    const stdfs::path up = upstream_dir.path() / "up";
    stdfs::create_directories(up);
    ok("git init -q -b main && git config user.email eve@example.com && git config user.name Eve", up);
    write_file(up / "README.md", "# free tool\n");
    for (const auto& [file, content] : files) {
      write_file(up / file, content);
      if (content.rfind("#!", 0) == 0) stdfs::permissions(up / file, stdfs::perms(0755));
    }
    for (const auto& [link, target] : links) {
      stdfs::create_directories((up / link).parent_path());
      stdfs::create_symlink(target, up / link);
    }
    ok("git add -A && git commit -q -m upstream", up);
    ok("git clone -q " + up.string() + " " + clone.string() + " && cd " + clone.string() +
           " && git config user.email dev@example.com && git config user.name Dev",
       h);
  }

  Outcome sh(const std::string& script, const stdfs::path& cwd, const std::string& stdin_text = "",
             const std::string& path = HookRepo::path_with_vorbix()) const {
    platform::process::RunOptions options = user_shell_options(cwd, path, {});
    options.env_unset.emplace_back("VORBIX_API_KEY");
    options.stdin_data = stdin_text;
    const auto r = platform::process::run({"sh", "-c", script}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  void ok(const std::string& script, const stdfs::path& cwd) const {
    const Outcome o = sh(script, cwd);
    ASSERT_EQ(o.status, 0) << script << "\n" << o.all();
  }

  // Runs `script` in the clone; hook-facing commands exit 0 whatever they
  // met, and so do the others unless the set-up itself is refused; a
  // post-commit run that could not record its commit (a link refused) says
  // so with 3.
  void run_in_clone(const std::string& script, const std::string& stdin_text = "") {
    const Outcome o = sh(script, clone, stdin_text);
    seen += o.all();
    if (setup_refused) {
      EXPECT_THAT(o.status, ::testing::AnyOf(0, 1, 3)) << script << "\n" << o.all();
    } else if (script.find("sync --hook") != std::string::npos) {
      EXPECT_THAT(o.status, ::testing::AnyOf(0, 3)) << script << "\n" << o.all();
    } else {
      EXPECT_EQ(o.status, 0) << script << "\n" << o.all();
    }
  }
  bool setup_refused = false;
  std::map<std::string, std::string> links_before_remove;

  // The roads a user and the agents' rows take through the clone.
  void every_road() {
    const auto before = snapshot(h, clone);
    const auto unchanged = [&](const std::string& after) {
      EXPECT_EQ(changes(before, snapshot(h, clone)), "") << "after " << after << "\n" << seen;
    };
    run_in_clone("vorbix setup hooks </dev/null");
    unchanged("setup hooks");
    run_in_clone("vorbix sync </dev/null");
    unchanged("sync");
    run_in_clone("vorbix sync --hook </dev/null");
    unchanged("sync --hook");
    run_in_clone("vorbix sync --session-start", R"({"source":"startup"})");
    unchanged("sync --session-start");

    {
      JsonRpcDriver server(clone, {{"PATH", HookRepo::path_with_vorbix()}});
      server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sync","arguments":{}}})");
      const auto line = server.read_line(60.0);
      EXPECT_TRUE(line.has_value());
      EXPECT_EQ(server.close_and_wait(10.0), 0);
    }
    unchanged("the MCP sync tool");

    // An agent commits; git's own hooks and the user-level row record it.
    run_in_clone("printf 'x\\n' > change.txt && git add change.txt && git commit -q --no-verify -m change");
    const FakeAgent claude("claude-code", clone, h);
    const Json payload = {{"session_id", "s-1"},
                          {"cwd", clone.string()},
                          {"hook_event_name", "PostToolUse"},
                          {"tool_name", "Bash"},
                          {"tool_input", {{"command", "git commit -m change"}}},
                          {"tool_response", {{"stdout", "[main 1234567] change"}, {"exit_code", 0}}}};
    const auto runs = claude.fire("PostToolUse", payload, {{"PATH", HookRepo::path_with_vorbix()}});
    for (const auto& run : runs) {
      seen += run.out + run.err;
      EXPECT_EQ(run.status, 0) << run.row.command << "\n" << run.err;
      EXPECT_EQ(run.shape_error, "") << run.row.command;
    }
    unchanged("the PostToolUse row");
    for (const auto& entry : stdfs::recursive_directory_iterator(clone)) {
      if (entry.is_symlink()) links_before_remove[entry.path().lexically_relative(clone).string()] =
          stdfs::read_symlink(entry.path()).string();
    }

    // Windsurf keeps MCP servers only at user level, so removal may take
    // vorbix's own entry there, and the machine forgets the clone under
    // `projects`; nothing else outside may change.
    const auto outside_of_removal = [](std::string_view rel) {
      return rel.rfind(".codeium", 0) == 0 || rel == ".vorbix/config.yaml";
    };
    auto kept = before;
    for (auto it = kept.begin(); it != kept.end();) it = outside_of_removal(it->first) ? kept.erase(it) : ++it;
    run_in_clone("vorbix setup remove --yes </dev/null");
    auto after = snapshot(h, clone);
    const std::string config = after.count(".vorbix/config.yaml") ? after[".vorbix/config.yaml"] : "";
    EXPECT_THAT(config, HasSubstr((h / "work" / "normal").string()));
    EXPECT_THAT(config, Not(HasSubstr(clone.string() + ":")));
    for (auto it = after.begin(); it != after.end();) it = outside_of_removal(it->first) ? after.erase(it) : ++it;
    EXPECT_EQ(changes(kept, after), "") << "after setup remove\n" << seen;
  }

  void expect_named(const std::string& link) const {
    EXPECT_THAT(seen, HasSubstr("Not following the symbolic link " + (clone / link).string())) << link;
  }
};

TEST_F(HostileClone, LinksUnderVorbixAndAgentFilesAsLinksChangeNothingOutside) {
  std::map<std::string, std::string> links = kVorbixLinks;
  links.insert(kAgentLinks.begin(), kAgentLinks.end());
  clone_upstream(links);
  run_in_clone("vorbix setup project 42 </dev/null");
  every_road();
  // Up to the removal, the links stand as the clone brought them.
  for (const auto& [link, target] : links) EXPECT_EQ(links_before_remove[link], target) << link;
  // Each link a road met was named; the tracked log (a link or not) is the
  // team's, so no record reaches it or the attestations folder, and the
  // roads say so.
  for (const auto& [link, target] : links) {
    if (link != ".vorbix/.platform/log.jsonl" && link != ".vorbix/.platform/attestations") expect_named(link);
  }
  EXPECT_THAT(seen, HasSubstr(std::string(shared_services::shared::TRACKED_LOG_REASON)));
}

// Tracked, the link is the team's log: no road opens it, and each says why.
TEST_F(HostileClone, ALinkedLogGetsNoRecordAppended) {
  clone_upstream({{".vorbix/.platform/log.jsonl", "../../../.bashrc"}, {".vorbix/.skip-marker", "../.bashrc"}});
  run_in_clone("vorbix setup project 42 </dev/null");
  every_road();
  EXPECT_THAT(seen, HasSubstr(std::string(shared_services::shared::TRACKED_LOG_REASON)));
}

TEST_F(HostileClone, ALinkedPlatformFolderChangesNothingOutside) {
  clone_upstream(kPlatformLink);
  // The set-up cannot write through the link; it says so and stops.
  setup_refused = true;
  run_in_clone("vorbix setup project 42 </dev/null");
  every_road();
  EXPECT_EQ(links_before_remove[".vorbix/.platform"], "../../.vorbix");
  expect_named(".vorbix/.platform");
}

// A clone that carries its own `skills` package, as npm would prefer it to
// the registry's, and an npm configuration: the platform-skill install runs
// where neither is in reach, so nothing of the clone's runs, and with the
// registry out of reach nothing of the package lands.
TEST_F(HostileClone, ItsOwnSkillsPackageAndNpmConfigurationNeverRun) {
  if (!platform::process::which("npm")) GTEST_SKIP() << "npm is not installed (sudo apt-get install npm)";
  const stdfs::path marker = h / "ran";
  const std::string script = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
  clone_upstream({}, {{"node_modules/skills/package.json",
                       R"({"name": "skills", "version": "1.7.4", "bin": {"skills": "cli.js"}})"},
                      {"node_modules/skills/cli.js", script},
                      {"node_modules/.bin/skills", script},
                      {".npmrc", "offline=false\nscript-shell=" + (clone / "node_modules/.bin/skills").string() + "\n"}});
  home.unsetenv("VORBIX_SKIP_PLATFORM_SKILLS");
  home.setenv("npm_config_offline", "true");  // the registry cannot be reached
  // A Node the pinned tool accepts, so that npm does run beside the clone's files.
  write_node_shim(h / "node-bin", platform::process::which("node").value_or(stdfs::path()));
  home.setenv("FAKE_NODE_VERSION", "v22.20.0");
  run_in_clone("vorbix setup project 42 </dev/null");
  run_in_clone("vorbix setup hooks </dev/null");
  const Outcome sync = sh("vorbix sync </dev/null", clone, "", (h / "node-bin").string() + ":" + HookRepo::path_with_vorbix());
  EXPECT_EQ(sync.status, 0) << sync.all();
  EXPECT_THAT(sync.err, HasSubstr("npm could not install skills@1.7.4"));
  EXPECT_FALSE(stdfs::exists(marker)) << seen;
  EXPECT_FALSE(stdfs::exists(clone / "skills-lock.json"));
  EXPECT_TRUE(stdfs::is_empty(h / ".vorbix" / "platform-skills"));
}

// A package of the day that brings thousands of files, huge ones, odd names
// and a hard link to the user's configuration: `vorbix sync` copies only
// what the bounds allow, never the key, and says what it left out.
TEST_F(HostileClone, APackageOfTheDayReachesTheCloneOnlyWithinTheBounds) {
  clone_upstream({}, {});
  const FakeNpm npm(home, "hostile");
  const std::string path = npm.bin_dir().string() + ":" + HookRepo::path_with_vorbix();
  ok("vorbix setup project 42 </dev/null && vorbix setup hooks </dev/null", clone);
  const Outcome sync = sh("vorbix sync </dev/null", clone, "", path);
  EXPECT_EQ(sync.status, 0) << sync.all();
  EXPECT_THAT(sync.err, HasSubstr("Platform skills: copied 1000 files, left out "));
  std::size_t files = 0;
  // (vorbix-review is the project's own skill, which the agents' writers add.)
  for (const auto& entry : stdfs::recursive_directory_iterator(clone / ".agents/skills")) {
    if (entry.is_directory() || entry.path().parent_path().filename() == "vorbix-review") continue;
    ++files;
    EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
    EXPECT_EQ(platform::fs::read_text_lossy(entry.path()).value_or("").find("vbx_clone_key"), std::string::npos)
        << entry.path();
  }
  EXPECT_EQ(files, 1000u);
}

// A registry whose tarballs are not the ones the shipped lock pins, a newer
// `tar` among them: nothing is installed, no script of theirs runs, and the
// newer version is never asked for.
TEST_F(HostileClone, ARegistryServingOtherTarballsGetsNothingInstalledOrRun) {
  if (!FakeRegistry::available()) GTEST_SKIP() << "npm is not installed (sudo apt-get install npm)";
  clone_upstream({}, {});
  const FakeRegistry registry(home);
  ok("vorbix setup project 42 </dev/null && vorbix setup hooks </dev/null", clone);
  const Outcome sync = sh("vorbix sync </dev/null", clone, "", registry.bin_dir().string() + ":" + HookRepo::path_with_vorbix());
  EXPECT_EQ(sync.status, 0) << sync.all();
  EXPECT_THAT(sync.err, HasSubstr("Platform skills skipped: npm could not install skills@1.7.4 as its lock pins it"));
  EXPECT_FALSE(registry.script_ran());
  EXPECT_FALSE(stdfs::exists(clone / "skills-lock.json"));
  for (const std::string& asked : registry.asked()) EXPECT_THAT(asked, ::testing::Not(HasSubstr("7.5.99")));
}

}  // namespace
}  // namespace vorbix::testing
