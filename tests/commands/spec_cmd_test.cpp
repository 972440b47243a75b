// Change specs: scaffolding, the upgrade from specs/ to deltas/, and the
// domain-spec index and detail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>

#include "support/console_capture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/commands/spec_cmd.hpp"
#include "vorbix/commands/sync.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/services/spec_templates.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
namespace routes = vorbix::testing::routes;
using vorbix::commands::spec_cmd::auto_migrate_specs_to_deltas;

// Runs the migration and the architecture summary straight on temporary directories, and the spec
// commands as whole program runs whose status, output and files are compared. The show tests share
// a fixture that points the program at a fake service. Signing in and linking are separate steps
// there, so a test can leave one out and see which error comes first. Routes set on the fake
// decide what a later run receives, and its request log shows whether a run used the network at
// all. Order matters inside the longer tests, since cached state, hold-backs and recorded requests
// carry over from one run to the next.
struct MigrationCountsView {
  int upgraded = 0;
  int skipped_already = 0;
  int skipped_conflict = 0;
  bool operator==(const MigrationCountsView&) const = default;
};
// GoogleTest prints values through this operator when an equality fails, so a mismatch reads as
// {1, 0, 0} rather than raw bytes. It has to stay in the same namespace as the struct to be found
// by argument-dependent lookup.
[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const MigrationCountsView& c) {
  return out << "{" << c.upgraded << ", " << c.skipped_already << ", " << c.skipped_conflict << "}";
}
using ::testing::HasSubstr;

TEST(SpecMigration, RenamesLegacyFoldersAndLeavesConflictsAlone) {
  TempDir root;
  const stdfs::path changes = paths::changes_dir(root.path());
  // An ofstream does not create folders, so the parent is made first. Each file holds its own
  // relative path as text.
  auto touch = [&](const std::string& rel) {
    stdfs::create_directories((changes / rel).parent_path());
    std::ofstream(changes / rel) << rel << "\n";
  };
  // Each path stands for one outcome. add-payments has only specs/ and is renamed, both has the
  // two folders and is a conflict, and current is already done. neither, the archived spec and the
  // loose file add to no count, which is why the three totals below are 1, 1 and 1.
  touch("add-payments/specs/api.md");
  touch("both/specs/a.md");
  touch("both/deltas/a.md");
  touch("current/deltas/a.md");
  touch("neither/tasks.md");
  touch(".archived/old/specs/a.md");
  touch("loose-file.md");

  const Streams first = capture_streams([&] {
    const auto counts = auto_migrate_specs_to_deltas(root.path());
    EXPECT_EQ(counts.upgraded, 1);
    EXPECT_EQ(counts.skipped_already, 1);
    EXPECT_EQ(counts.skipped_conflict, 1);
  });
  EXPECT_EQ(first.out, "  auto-migrated add-payments/specs → deltas\n");
  EXPECT_THAT(first.err, HasSubstr("both: both specs/ and deltas/ exist — manual merge required"));
  EXPECT_TRUE(stdfs::exists(changes / "add-payments" / "deltas" / "api.md"));
  EXPECT_FALSE(stdfs::exists(changes / "add-payments" / "specs"));
  // The archived spec still has its old folder, so the migration does not reach below .archived.
  EXPECT_TRUE(stdfs::exists(changes / ".archived" / "old" / "specs"));

  // The folder renamed by the first run now counts as already done, which gives 1 + 1 = 2. The
  // conflict is counted again because nothing has resolved it.
  const Streams second = capture_streams([&] {
    const auto counts = auto_migrate_specs_to_deltas(root.path());
    EXPECT_EQ(counts.upgraded, 0);
    EXPECT_EQ(counts.skipped_already, 2);
    EXPECT_EQ(counts.skipped_conflict, 1);
  });
  // Standard output only reports renames, so a run that renames nothing prints nothing there, even
  // with a conflict still present.
  EXPECT_EQ(second.out, "");
}

// A fresh root has no changes folder. The call must return zeros instead of throwing from a
// directory walk.
TEST(SpecMigration, NoChangesDirectoryCountsNothing) {
  TempDir root;
  const auto counts = auto_migrate_specs_to_deltas(root.path());
  EXPECT_EQ(counts.upgraded + counts.skipped_already + counts.skipped_conflict, 0);
}

TEST(SpecMigration, EachLayoutItsCountAndLines) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // relative to the change spec; a trailing "/" makes a folder
    MigrationCountsView counts;
    std::string out;
  };
  // The last row shows that the name alone decides: a plain file called specs is renamed and
  // counted just like a folder. The neither row adds to no counter, so the counts need not add up
  // to the number of change specs.
  const Case cases[] = {
      {"only specs", {"specs/api.md"}, {1, 0, 0}, "  auto-migrated c/specs → deltas\n"},
      {"both", {"specs/a.md", "deltas/a.md"}, {0, 0, 1}, ""},
      {"only deltas", {"deltas/a.md"}, {0, 1, 0}, ""},
      {"neither", {"tasks.md"}, {0, 0, 0}, ""},
      {"a file named specs", {"specs"}, {1, 0, 0}, "  auto-migrated c/specs → deltas\n"},
  };
  for (const auto& c : cases) {
    TempDir root;
    // The folder name c is what appears in the expected "c/specs → deltas" lines.
    const stdfs::path spec = paths::changes_dir(root.path()) / "c";
    for (const auto& rel : c.entries) {
      stdfs::create_directories((spec / rel).parent_path());
      std::ofstream(spec / rel) << "x\n";
    }
    // Both runs work on the same tree, so the second sees what the first left. For "only specs"
    // the expected counts go from {1, 0, 0} to {0, 1, 0}, while "both" stays at {0, 0, 1}.
    for (int run = 0; run < 2; ++run) {
      // Declared outside the lambda so that the counts outlive the capture and can be compared
      // after the streams are restored.
      MigrationCountsView got{};
      const Streams printed = capture_streams([&] {
        const auto counts = auto_migrate_specs_to_deltas(root.path());
        got = {counts.upgraded, counts.skipped_already, counts.skipped_conflict};
      });
      // A second run finds every rename done and changes nothing.
      const MigrationCountsView want =
          run == 0 ? c.counts : MigrationCountsView{0, c.counts.skipped_already + c.counts.upgraded,
                                                    c.counts.skipped_conflict};
      EXPECT_EQ(got, want) << c.name << " run " << run;
      EXPECT_EQ(printed.out, run == 0 ? c.out : "") << c.name;
      // The conflict warning is expected on both runs, and every row without a conflict must keep
      // standard error empty.
      EXPECT_EQ(printed.err.empty(), c.counts.skipped_conflict == 0) << c.name;
    }
    // Only rows that rename something are checked on disk, because in the conflict row specs/ has
    // to survive.
    if (c.counts.upgraded) {
      EXPECT_FALSE(stdfs::exists(spec / "specs")) << c.name;
      EXPECT_TRUE(stdfs::exists(spec / "deltas")) << c.name;
    }
  }
}

TEST(SpecAffectedElements, ReadsTheCachedArchitectureOrGivesNothing) {
  // Exactly at the length limit: 80 characters are shown whole, while the web entry below adds one
  // more, making 81, and is cut back to 80 plus "...".
  const std::string desc80(80, 'd');
  struct Case {
    const char* name;
    std::optional<std::string> state;  // nullopt: no state file
    std::string expected;
  };
  // The heading is expected only together with at least one element. The six other rows want an
  // empty string, so a caller can test for emptiness to know there is nothing to show.
  const std::string head = "The following architecture elements may be affected:\n\n";
  // In the last row web has no type and becomes "unknown", and db has no description, so its line
  // ends right after the colon and space. Lines are joined by newlines with none after the last,
  // and they follow the order of the file, not the alphabet.
  const Case cases[] = {
      {"no file", std::nullopt, ""},
      {"not YAML", "architecture: [\n", ""},
      {"no architecture", "rules: {}\n", ""},
      {"empty architecture", "architecture: {}\n", ""},
      {"only non-map entries", "architecture:\n  a: 1\n  b: [x]\n", ""},
      {"a description that is not text", "architecture:\n  a: {type: service, description: 5}\n", ""},
      {"defaults and cuts",
       "architecture:\n  api:\n    type: service\n    description: " + desc80 + "\n  web:\n    description: " +
           desc80 + "x\n  db: {type: store}\n",
       head + "- **api** (service): " + desc80 + "\n- **web** (unknown): " + desc80 + "...\n- **db** (store): "},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.state) {
      // The folder must exist before the stream opens, or the state file would silently not be
      // written and the row would test the "no file" case instead.
      stdfs::create_directories(paths::platform_dir(root.path()));
      std::ofstream(paths::state_yaml(root.path())) << *c.state;
    }
    EXPECT_EQ(vorbix::commands::spec_cmd::_get_affected_elements(root.path()), c.expected) << c.name;
  }
}

std::string read_file(const stdfs::path& file) { return platform::fs::read_bytes(file); }

// Every file of a change spec, relative to it, with its bytes.
std::map<std::string, std::string> files_of(const stdfs::path& dir) {
  std::map<std::string, std::string> files;
  // Only regular files are recorded, so an empty folder would not show up in a comparison. The map
  // sorts by path, which makes the result independent of the order in which the directory is
  // walked.
  for (const auto& entry : stdfs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(dir).string()] = read_file(entry.path());
  return files;
}

TEST(SpecNew, ScaffoldsTheChangeSpecOnce) {
  TempHome home;
  TempRepo repo;
  RunOptions in_repo;
  in_repo.cwd = repo.root();
  const auto run = run_vorbix({"spec", "new", "add-payments"}, in_repo);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "✓ Created change spec: .vorbix/changes/add-payments\n"
            "  proposal.md — what and why\n"
            "  design.md — architectural approach\n"
            "  tasks.md — implementation checklist\n"
            "  deltas/<primitive-type>.md — declared intent per primitive type\n"
            "  deltas/add-payments.md — capabilities for this domain\n"
            "\n"
            "  Tip: delete deltas/<file>.md for primitive types this change doesn't touch. Rename add-payments.md or "
            "add more <domain>.md files for capability domains beyond 'add-payments'.\n");

  namespace templates = vorbix::services::spec_templates;
  const stdfs::path spec = paths::changes_dir(repo.root()) / "add-payments";
  // The whole map is compared, so an extra file fails the test just as a missing one does. No
  // state has been cached in this repository, hence the design template without context.
  std::map<std::string, std::string> expected = {
      {"proposal.md", templates::PROPOSAL_TEMPLATE},
      {"design.md", templates::DESIGN_TEMPLATE_NO_CONTEXT},
      {"tasks.md", templates::TASKS_TEMPLATE},
      {"deltas/add-payments.md", templates::fill(templates::CAPABILITY_DELTA_TEMPLATE, "domain", "add-payments")},
  };
  // One delta file is expected per technical template, named after its stem, next to the
  // capability file named after the slug.
  for (const auto& [stem, text] : templates::TECHNICAL_DELTA_TEMPLATES) expected["deltas/" + stem + ".md"] = text;
  EXPECT_EQ(files_of(spec), expected);
  // Sync leaves every fresh stub out of its upload.
  for (const auto& entry : stdfs::directory_iterator(spec / "deltas"))
    EXPECT_TRUE(vorbix::commands::sync::detail::_is_stub(entry.path().stem().string(), read_file(entry.path())))
        << entry.path();

  // The edit makes an overwrite visible. If the second run wrote the templates again, this line
  // would be lost and the two snapshots would differ.
  std::ofstream(spec / "tasks.md", std::ios::app) << "- [x] edited\n";
  const auto before = files_of(spec);
  const auto again = run_vorbix({"spec", "new", "add-payments"}, in_repo);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Change spec already exists: .vorbix/changes/add-payments"), std::string::npos)
      << again.err;
  EXPECT_EQ(files_of(spec), before);

  // An uppercase letter, a space, a dot and a slash are each refused as a usage error with status
  // 2, whereas an existing spec gives status 1.
  for (const char* bad : {"Bad_Slug", "a b", "a.b", "a/b"}) {
    const auto refused = run_vorbix({"spec", "new", bad}, in_repo);
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.err.find("FEATURE_SLUG must use lowercase letters, digits, hyphens, or underscores"),
              std::string::npos);
  }
  // Lists what is on disk after the refusals. A slug such as a/b that got through would have left
  // a second folder here.
  std::vector<std::string> specs;
  for (const auto& entry : stdfs::directory_iterator(paths::changes_dir(repo.root())))
    specs.push_back(entry.path().filename().string());
  EXPECT_EQ(specs, std::vector<std::string>{"add-payments"});
}

// Both kinds of delta would land in the same file, deltas/<stem>.md. The capability text has to
// win, since that is the domain the user asked for.
TEST(SpecNew, ASlugNamedLikeAPrimitiveTypeHoldsTheCapabilityStub) {
  TempHome home;
  TempRepo repo;
  RunOptions in_repo;
  in_repo.cwd = repo.root();
  namespace templates = vorbix::services::spec_templates;
  // Taken from the template list itself, so the clash is real whatever the first primitive type is
  // called.
  const std::string stem = templates::TECHNICAL_DELTA_TEMPLATES.front().first;
  ASSERT_EQ(run_vorbix({"spec", "new", stem}, in_repo).status, 0);
  const stdfs::path file = paths::changes_dir(repo.root()) / stem / "deltas" / (stem + ".md");
  EXPECT_EQ(read_file(file), templates::fill(templates::CAPABILITY_DELTA_TEMPLATE, "domain", stem));
  // The stub check takes the stem as well as the text. Capability text under a technical stem does
  // not pass as a stub, unlike the fresh files of an ordinary slug.
  EXPECT_FALSE(vorbix::commands::sync::detail::_is_stub(stem, read_file(file)));
}

TEST(SpecNew, DesignListsTheArchitectureOfARefreshedCache) {
  TempHome home;
  TempRepo repo;
  FakeService fake;
  routes::full_project(fake, 42);
  // The api description has 81 characters, so design.md must show 80 and "...". The web entry has
  // no description and must end after the colon.
  routes::declarative(fake, 42, "declarative",
                      "architecture:\n  api:\n    type: service\n    description: " + std::string(81, 'a') +
                          "\n  web:\n    type: frontend\n");
  repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
  // This fills the cache that the later run reads, so it has to come first. The spec new run is
  // given neither the key nor the fake's address, and the architecture text can only come from
  // disk.
  const auto refreshed =
      vorbix::services::sync_service::refresh_context_cache_detailed("k", fake.url(), repo.root(), 42, false);
  // Stops the test here with the failing stage and error, as a missing cache would otherwise
  // surface later as a confusing mismatch in design.md.
  ASSERT_TRUE(refreshed.ok) << refreshed.stage.value_or("") << refreshed.error.value_or("");

  RunOptions in_repo;
  in_repo.cwd = repo.root();
  const auto run = run_vorbix({"spec", "new", "add-payments"}, in_repo);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n\n› Architectural context injected into design.md from cached state\n"),
            std::string::npos)
      << run.out;
  const std::string design = read_file(paths::changes_dir(repo.root()) / "add-payments" / "design.md");
  EXPECT_NE(design.find("The following architecture elements may be affected:\n\n- **api** (service): " +
                        std::string(80, 'a') + "...\n- **web** (frontend): "),
            std::string::npos)
      << design;
}

// Every test gets a new home, service and repository, so routes, keys and links never leak between
// tests. SetUp neither signs in nor links, and each test calls link() and sign_in() when it wants
// that state.
class SpecShow : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.setenv("VORBIX_API_URL", fake_.url());
    in_repo_.cwd = repo_.root();
  }
  void link() { repo_.write(".vorbix/.platform/config.yaml", "project_id: 42\n"); }
  void sign_in() { home_.setenv("VORBIX_API_KEY", "k-1"); }
  // Puts the group name in front, so tests pass only what follows "vorbix spec".
  RunResult spec(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"spec"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_vorbix(argv, in_repo_);
  }

  TempHome home_;
  FakeService fake_;
  TempRepo repo_;
  RunOptions in_repo_;
};

TEST_F(SpecShow, HumanFormsCheckTheKeyThenTheProject) {
  // The repository is linked but has no key, so the error can only be about the key.
  link();
  const auto keyless = spec({"show"});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(keyless.out, "");
  EXPECT_EQ(keyless.err, "✗ No API key found — run vorbix setup or set VORBIX_API_KEY\n");

  sign_in();
  // Overwrites the linked configuration with one that has no project_id. With the key now set, the
  // missing link is what stops the run.
  repo_.write(".vorbix/.platform/config.yaml", "project_name: x\n");
  const auto unlinked = spec({"show", "auth"});
  EXPECT_EQ(unlinked.status, 1);
  EXPECT_NE(unlinked.err.find("✗ Specs needs a vorbix project — this repo is not linked to one.\n"),
            std::string::npos);
  EXPECT_NE(unlinked.out.find("vorbix sync"), std::string::npos) << unlinked.out;
  // Covers both runs above: each was refused before anything was sent.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SpecShow, TheIndexAndOneDomainFromTheService) {
  link();
  sign_in();
  // The string row is dropped, leaving three domains. A row without a domain is shown as unknown,
  // a null or absent date as blank, and "[b]alpha" must appear literally instead of being read as
  // markup. Rows keep the order the service sent.
  routes::specs_list(fake_, 42, Json::parse(R"([{"domain": "zeta", "updated_at": "2024-05-01"},
                                            {"updated_at": null}, "not a row", {"domain": "[b]alpha"}])"));
  const auto index = spec({"show"});
  ASSERT_EQ(index.status, 0) << index.err;
  EXPECT_EQ(index.out,
            "\n  Domain Specs  (3 domains)\n\n    zeta  2024-05-01\n    unknown  \n    [b]alpha  \n\n"
            "  vorbix spec show <domain> to view full spec\n");
  EXPECT_EQ(spec({"list"}).out, index.out);

  routes::specs_list(fake_, 42, Json::array({{{"domain", "auth"}}}));
  EXPECT_NE(spec({"show"}).out.find("(1 domains)"), std::string::npos);
  routes::specs_list(fake_, 42, Json::array());
  EXPECT_NE(spec({"show"}).out.find("No domain specs found. Run an analysis to generate initial specs."),
            std::string::npos);

  routes::spec_content(fake_, 42, "auth", "# Auth\n\n- [x] done [link](http://a.test)\n");
  const auto detail = spec({"show", "auth"});
  EXPECT_EQ(detail.status, 0);
  // The content is printed as received, with one newline before and one after. Checkboxes and
  // links are not rendered.
  EXPECT_EQ(detail.out, "\n# Auth\n\n- [x] done [link](http://a.test)\n\n");
  // Empty content is treated like a missing spec: status 1 and a message, not a blank page.
  routes::spec_content(fake_, 42, "empty", "");
  const auto empty = spec({"show", "empty"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("No spec found for domain: empty"), std::string::npos);

  // Forgets the requests made so far, so that the empty log further down speaks only for the two
  // rejected names.
  fake_.clear_requests();
  const auto dots = spec({"show", ".."});
  EXPECT_EQ(dots.status, 1);
  EXPECT_EQ(dots.err, "✗ Failed to fetch spec: domain contains invalid characters: '..'\n");
  // Named as typed: one backslash is shown as one.
  const auto backslash = spec({"show", "a\\b"});
  EXPECT_EQ(backslash.status, 1);
  EXPECT_EQ(backslash.err, "✗ Failed to fetch spec: domain contains invalid characters: 'a\\b'\n");
  EXPECT_TRUE(fake_.requests().empty());

  fake_.on("GET", "/api/state/42/specs", vorbix::testing::json_answer({{"error", "x"}}, 500));
  const auto failed = spec({"show"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("Failed to fetch specs: "), std::string::npos);
}

// A 404 names what the service did not find: the spec while the project
// answers, the project (and the key) only when it does not.
TEST_F(SpecShow, AMissingSpecIsNamedAndOnlyAMissingProjectIsBlamedOnTheKey) {
  link();
  sign_in();
  // The spec route answers 404 while the project's list still works, so the message may blame only
  // the domain name.
  fake_.on("GET", "/api/state/42/specs/nosuch", vorbix::testing::json_answer({{"error", "No spec for domain 'nosuch'"}}, 404));
  routes::specs_list(fake_, 42, Json::array({{{"domain", "auth"}}}));
  const auto missing = spec({"show", "nosuch"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "✗ No spec for domain 'nosuch' in project 42 (HTTP 404). `vorbix spec show` lists the project's specs.\n");

  // Now the list answers 404 as well. The same command must switch to saying that the project was
  // not found or is not accessible.
  fake_.on("GET", "/api/state/42/specs", vorbix::testing::json_answer({{"error", "not found"}}, 404));
  const auto gone = spec({"show", "nosuch"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("Failed to fetch spec: Project 42 not found or not accessible"), std::string::npos)
      << gone.err;
}

TEST_F(SpecShow, JsonReasonsAndHydration) {
  // The JSON form reports trouble as data with a reason instead of an error message. A list
  // carries an empty specs array, and a single domain carries null content.
  const std::string no_project = R"({"v":1,"data":{"available":false,"specs":[],"reason":"no_project"}})" "\n";
  EXPECT_EQ(spec({"show", "--json"}).out, no_project);
  EXPECT_EQ(spec({"show", "auth", "--json"}).out,
            R"({"v":1,"data":{"available":false,"domain":"auth","content":null,"updated_at":null,)"
            R"("reason":"no_project"}})" "\n");
  link();
  EXPECT_EQ(spec({"show", "--json"}).out,
            R"({"v":1,"data":{"available":false,"specs":[],"reason":"not_synced"}})" "\n");
  EXPECT_EQ(spec({"show", "auth", "--json"}).out,
            R"({"v":1,"data":{"available":false,"domain":"auth","content":null,"updated_at":null,)"
            R"("reason":"not_synced"}})" "\n");
  // Without a key, even the linked runs answered from local state alone.
  EXPECT_TRUE(fake_.requests().empty());

  // With a key, a miss hydrates once; a failed attempt holds the next back.
  // (The keyless runs above stamped their own hold-backs: start afresh.)
  stdfs::remove(paths::hydrate_attempts_yaml(repo_.root()));
  sign_in();
  const auto missing = spec({"show", "auth", "--json"});
  EXPECT_EQ(missing.out, R"({"v":1,"data":{"available":false,"domain":"auth","content":null,"updated_at":null,)"
                         R"("reason":"not_found"}})" "\n");
  // No batch route exists yet, so this one attempt fails. The repeat below must leave the count at
  // 1.
  EXPECT_EQ(fake_.requests().size(), 1u);
  spec({"show", "auth", "--json"});
  EXPECT_EQ(fake_.requests().size(), 1u);

  routes::specs_batch(fake_, 42, {{"specs", Json::array({{{"domain", "zeta"}, {"content", "Z"}},
                                                          {{"domain", "auth"}, {"content", "Ünï\n"}}})}});
  // The earlier hold-back for auth does not stop the list from fetching, so the count rises to 2.
  const auto listed = spec({"show", "--json"});
  EXPECT_EQ(fake_.requests().size(), 2u);
  ASSERT_EQ(listed.status, 0);
  // Searching backwards from position 0 is a prefix test, which avoids spelling out the timestamp.
  // auth comes first although the service sent zeta first, so the JSON list is sorted by domain.
  EXPECT_EQ(listed.out.rfind(R"({"v":1,"data":{"available":true,"specs":[{"domain":"auth","updated_at":")", 0), 0u)
      << listed.out;
  EXPECT_NE(listed.out.find(R"("},{"domain":"zeta","updated_at":")"), std::string::npos);
  EXPECT_EQ(spec({"list", "--json"}).out, listed.out);
  const auto hit = spec({"show", "auth", "--json"});
  EXPECT_NE(hit.out.find(R"("content":"\u00dcn\u00ef\n")"), std::string::npos) << hit.out;
  EXPECT_EQ(fake_.requests().size(), 2u);

  // A name the human form rejects with status 1 gives status 0 here, with available set to false,
  // and still sends nothing.
  const auto dots = spec({"show", "..", "--json"});
  EXPECT_EQ(dots.status, 0);
  EXPECT_NE(dots.out.find(R"("available":false,"domain":"..")"), std::string::npos);
  EXPECT_EQ(fake_.requests().size(), 2u);

  const auto help = spec({"--help"});
  EXPECT_NE(help.out.find("show"), std::string::npos);
  // The list form works, as shown above, but is kept out of the help. The search covers the whole
  // text, so the word may not appear in any description either.
  EXPECT_EQ(help.out.find("list"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace vorbix::testing
