// The commit road from a fresh clone: sign in through standard input, link
// project 42, install the hooks, then real commits through real git against
// the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/filled_attestation.hpp"
#include "hooks/hook_fixture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The shell commands and the checks below also spell this id out as the literal 42, so both must
// change together.
constexpr long long kProject = 42;
// The tests paste this between single quotes in a shell command, so it must hold no single quote
// itself.
const std::string kKey = "vbx_road_key_0123";

// Member order matters: `clone` is built from `work.path()`, so `work` has to be declared before
// it. The clone directory itself appears only once the constructor has run git.
struct Road {
  TempHome home;
  TempDir work{"vorbix-road"};
  FakeService fake;
  std::filesystem::path clone = work.path() / "clone";
  std::string path = HookRepo::path_with_vorbix();

  Road() {
    // With the variable gone, a command can find the key only where `setup auth` saved it.
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Road");
    const auto seed = work.path() / "seed";
    std::filesystem::create_directories(seed);
    // Runs in `seed` because the clone does not exist yet. The bare copy lands beside it as
    // `origin.git`, and after `cd ..` the clone is made from that, so it starts with a real remote
    // and one commit.
    sh("git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
       "printf '# Road\\n' > README.md && printf '# Agent notes\\n' > CLAUDE.md && git add -A && "
       "git commit -q -m init && git clone -q --bare . ../origin.git && cd .. && git clone -q origin.git clone",
       seed);
    // Cloning does not copy the seed's own git configuration, so the identity is set again here,
    // or later commits could fail for want of one.
    sh("git config user.email dev@example.com && git config user.name Dev");
  }

  // An empty `cwd` means the clone. `env` reaches this one command only.
  Outcome sh(const std::string& script, const std::filesystem::path& cwd = {},
             const std::map<std::string, std::string>& env = {}) const {
    platform::process::RunOptions options = user_shell_options(cwd.empty() ? clone : cwd, path, env);
    options.env_unset.emplace_back("VORBIX_API_KEY");
    // The braces give the whole script an empty standard input, so a command that tries to read
    // gets end of file instead of waiting. A pipe inside the script still feeds its own right-hand
    // side, which is how the key reaches `setup auth -`. The newline before the closing brace is
    // needed for the shell to recognise it.
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  Outcome sh_stdin(const std::string& script) const { return sh(script); }

  // Carriage returns are dropped before hashing, so line endings do not change the result.
  // `sha256sum` prints 64 hex digits and then a file name, hence the cut at 64.
  std::string staged_hash() const { return sh("git diff --staged | tr -d '\\r' | sha256sum").out.substr(0, 64); }

  // The pending attestation as an agent writes it: the template with its
  // comments, the hash quoted.
  void attest() const {
    // The hash covers what is staged at this moment, so stage first and call this last before the
    // commit.
    std::string text = filled_example_attestation(staged_hash());
    platform::fs::write_atomic(clone / kPending, text);
  }

  // Keeps the permission bits only, so a regular file's 0100600 reads as 0600. A file that cannot
  // be read gives -1, which equals no expected mode.
  int mode_of(const std::filesystem::path& p) const {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
};

TEST(CommitRoad, FromAFreshCloneToUploadedAttestations) {
  Road road;
  // Sign in with the key on standard input; it never reaches the output.
  const Outcome auth = road.sh("printf '%s' '" + kKey + "' | vorbix setup auth -");
  ASSERT_EQ(auth.status, 0) << auth.all();
  EXPECT_THAT(auth.all(), HasSubstr("API key verified and saved to global config"));
  EXPECT_THAT(auth.all(), Not(HasSubstr(kKey)));
  const auto global_file = road.home.path() / ".vorbix" / "config.yaml";
  // The file holds the key, so only its owner may read or write it.
  EXPECT_EQ(road.mode_of(global_file), 0600);
  EXPECT_EQ(config::settings::load_config().value("api_key", ""), kKey);

  // Linking by id asks only for the list the id must be in.
  const std::size_t before = road.fake.requests().size();
  const Outcome link = road.sh("vorbix setup project 42");
  ASSERT_EQ(link.status, 0) << link.all();
  EXPECT_THAT(link.all(), HasSubstr("Linked to project 42"));
  EXPECT_THAT(link.all(), Not(HasSubstr("not checked")));
  EXPECT_EQ(road.fake.requests().size(), before + 1);
  // The total since the start: linking made one request, so the other came from signing in.
  EXPECT_EQ(road.fake.requests_to("GET", "/api/agent/projects").size(), 2u);
  const Json local = shared_services::shared::load_local_config(road.clone);
  EXPECT_EQ(local.value("project_id", 0LL), kProject);
  EXPECT_EQ(local.value("api_key_env", ""), "VORBIX_API_KEY");
  const Json global = config::settings::load_config();
  // The global map is keyed by the resolved path, which can differ from `road.clone` when the
  // temporary directory is reached through a symbolic link. Its value is the string "42", while
  // the local file holds a number.
  const std::string root = std::filesystem::canonical(road.clone).string();
  ASSERT_TRUE(global.contains("projects"));
  EXPECT_EQ(global["projects"].value(root, ""), "42");

  const Outcome hooks = road.sh("vorbix setup hooks");
  ASSERT_EQ(hooks.status, 0) << hooks.all();
  EXPECT_THAT(hooks.all(), HasSubstr("Hooks installed"));
  EXPECT_EQ(road.mode_of(road.clone / kGateFile), 0755);
  EXPECT_EQ(road.mode_of(road.clone / kUploadFile), 0755);
  EXPECT_TRUE(std::filesystem::exists(road.clone / ".mcp.json"));

  // The gate refuses a commit without attestation.
  ASSERT_EQ(road.sh("printf 'one\\n' > a.txt && git add a.txt").status, 0);
  // The refusal leaves a.txt staged, so the retry below needs no second `git add`.
  const Outcome refused = road.sh("git commit -q -m change");
  EXPECT_EQ(refused.status, 1) << refused.all();

  // An agent's attestation lets it pass; post-commit archives and uploads it.
  road.attest();
  const Outcome passed = road.sh("git commit -q -m change");
  ASSERT_EQ(passed.status, 0) << passed.all();
  const std::string sha = platform::text::strip(road.sh("git rev-parse HEAD").out);
  EXPECT_TRUE(std::filesystem::exists(paths::attestations_dir(road.clone) / (sha + ".yaml")));
  const auto uploads = road.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations");
  // Exactly one also shows that the refused attempt uploaded nothing.
  ASSERT_EQ(uploads.size(), 1u) << passed.all();
  EXPECT_THAT(uploads[0].body, HasSubstr(sha));
  EXPECT_THAT(uploads[0].body, HasSubstr("summary"));

  // A skipped commit is recorded, and sync uploads it.
  ASSERT_EQ(road.sh("printf 'two\\n' > b.txt && git add b.txt").status, 0);
  const Outcome skipped = road.sh("git commit -q -m skipped", {}, {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(skipped.status, 0) << skipped.all();
  const Outcome sync = road.sh("vorbix sync");
  ASSERT_EQ(sync.status, 0) << sync.all();
  EXPECT_THAT(sync.all(), HasSubstr("Context refreshed"));
  const std::string skipped_sha = platform::text::strip(road.sh("git rev-parse HEAD").out);
  bool uploaded_skip = false;
  // The list still holds the first commit's upload, so the bodies are searched for this sha
  // instead of being counted.
  for (const auto& r : road.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations"))
    uploaded_skip = uploaded_skip || r.body.find(skipped_sha) != std::string::npos;
  EXPECT_TRUE(uploaded_skip);

  const Outcome start = road.sh("vorbix sync --session-start");
  ASSERT_EQ(start.status, 0) << start.all();
  EXPECT_EQ(platform::text::splitlines(platform::text::strip(start.out)).size(), 1u) << start.out;
  EXPECT_THAT(start.out, HasSubstr("project: 42"));
}

// The gate notes the change it hashed, for the commit's post-commit run to
// take the patch's hash from (what it then reads is shown where the record
// road is tested). A step after the gate that changes the index leaves the
// note naming another tree than the commit's.
TEST(CommitRoad, TheGateNotesTheChangeItHashed) {
  Road road;
  ASSERT_EQ(road.sh("printf '%s' '" + kKey + "' | vorbix setup auth - && vorbix setup project 42 && vorbix setup hooks")
                .status,
            0);
  ASSERT_EQ(road.sh("printf 'one\\n' > a.txt && git add a.txt").status, 0);
  // Taken before the commit, since afterwards nothing is staged and the same command would hash an
  // empty diff.
  const std::string hash = road.staged_hash();
  road.attest();
  const Outcome passed = road.sh("git commit -q -m change");
  ASSERT_EQ(passed.status, 0) << passed.all();
  const std::string sha = platform::text::strip(road.sh("git rev-parse HEAD").out);
  EXPECT_TRUE(std::filesystem::exists(paths::attestations_dir(road.clone) / (sha + ".yaml")));
  // Reads the file anew on each call, so after the second commit it shows that commit's note. The
  // fields are the parent commit, the tree and the patch hash, in that order.
  const auto note_fields = [&] {
    return platform::text::split_whitespace(platform::fs::read_bytes(paths::staged_note(road.clone)));
  };
  const auto git_says = [&](const std::string& revision) {
    return platform::text::strip(road.sh("git rev-parse " + revision).out);
  };
  // The gate ran before the commit existed, so the HEAD it saw is now `HEAD^`. Nothing touched the
  // index afterwards, so its tree is the commit's tree.
  EXPECT_EQ(note_fields(), (std::vector<std::string>{git_says("HEAD^"), git_says("HEAD^{tree}"), hash}));

  // A formatter after the gate.
  const std::filesystem::path hook = road.clone / ".git" / "hooks" / "pre-commit";
  // Appending keeps the existing steps first, so they see b.txt with "two" only. The mode must
  // stay executable, or git would skip the hook.
  platform::fs::write_atomic(hook, platform::fs::read_bytes(hook) + "printf 'formatted\\n' >> b.txt && git add b.txt\n",
                             {std::filesystem::perms(0755), true});
  ASSERT_EQ(road.sh("printf 'two\\n' > b.txt && git add b.txt").status, 0);
  road.attest();
  const Outcome formatted = road.sh("git commit -q -m formatted");
  ASSERT_EQ(formatted.status, 0) << formatted.all();
  // Git commits the index as the hook leaves it, so the added line is in the commit although the
  // attestation's hash was taken without it.
  EXPECT_EQ(road.sh("git show HEAD:b.txt").out, "two\nformatted\n");
  EXPECT_EQ(note_fields().at(0), git_says("HEAD^"));
  // The parent still matches, so the tree is the field that tells this note from one that fits the
  // commit.
  EXPECT_NE(note_fields().at(1), git_says("HEAD^{tree}"));
  EXPECT_TRUE(std::filesystem::exists(paths::attestations_dir(road.clone) / (git_says("HEAD") + ".yaml")));
}

}  // namespace
}  // namespace vorbix::testing
