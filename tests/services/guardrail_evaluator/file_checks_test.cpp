// Behaviour sheet of the working-tree checks, on a small tree per case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/services/guardrail_evaluator.hpp"

namespace ge = vorbix::services::guardrail_evaluator;
namespace stdfs = std::filesystem;
using vorbix::Json;
using Files = std::vector<std::string>;

namespace {

// Runs one check at a time through _evaluate_check against real files and compares only the
// message it returns. Tree owns a temp directory for the length of a test: file() adds to it and
// returns the tree so calls can be chained, and check() parses the configuration and passes the
// changed paths with an empty diff. Changed paths are plain strings, so a test can name a file
// that was never created. What is on disk at the moment of the call decides the outcome, so files
// must be added before the check that relies on them.
class Tree {
 public:
  Tree& file(const std::string& rel, const std::string& content = "x\n") {
    // An ofstream does not create directories, and its failure would go unnoticed here, so the
    // parent has to exist first.
    stdfs::create_directories((dir_.path() / rel).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the next chained call or check.
    std::ofstream(dir_.path() / rel, std::ios::binary) << content;
    return *this;
  }
  std::string check(const char* type, const std::string& config, const Files& changed = {}) const {
    return ge::_evaluate_check(type, Json::parse(config), "", changed, dir_.path())["message"].get<std::string>();
  }
  const stdfs::path& root() const { return dir_.path(); }

 private:
  vorbix::testing::TempDir dir_;
};

// Every line ends in a newline, so lines(501) counts as exactly 501 and not 502.
std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "l\n";
  return out;
}

}  // namespace

TEST(GuardrailFiles, PathsMustExist) {
  Tree tree;
  tree.file("README.md");
  // Alternatives are split at the bar and trimmed, so "docs/README.md | README.md" is met by the
  // second one. With two unmet entries only the first is named; "also-missing" does not appear in
  // the message.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "All required paths exist"},
      {R"({"paths": ["docs/README.md | README.md"]})", "All required paths exist"},
      {R"({"paths": ["docs/README.md|nope.md", "also-missing"]})", "Required path not found: docs/README.md|nope.md"},
      {R"({"paths": ["missing|"]})", "All required paths exist"},  // the empty alternative is the root
      {R"({"paths": ["  "]})", "All required paths exist"},
  };
  for (const auto& [config, want] : cases) EXPECT_EQ(tree.check("paths_must_exist", config), want) << config;
}

TEST(GuardrailFiles, SiblingFileRequired) {
  Tree tree;
  tree.file("src/foo.spec.ts").file("foo.spec.ts");
  // For src/foo.spec.ts the name part is foo.spec, so the file looked for is foo.spec.spec.ts,
  // which does not exist.
  EXPECT_EQ(tree.check("sibling_file_required", R"({"source_pattern": "*.ts", "sibling_pattern": "{name}.spec.{ext}"})",
                       {"src/foo.spec.ts"}),
            "Missing sibling files for: src/foo.spec.ts");  // a sibling that fits the source pattern needs its own
  const std::string specs = R"({"source_pattern": "src/*.ts", "sibling_pattern": "{name}.spec.{ext}"})";
  EXPECT_EQ(tree.check("sibling_file_required", specs, {"src/foo.ts"}), "All source files have siblings");
  EXPECT_EQ(tree.check("sibling_file_required", specs, {"src/bar.ts", "src/bar.spec.ts"}),
            "Missing sibling files for: src/bar.spec.ts");  // listed among the changes counts; it needs its own
  EXPECT_EQ(tree.check("sibling_file_required", specs, {"src/a/b.ts"}), "Missing sibling files for: src/a/b.ts");
  EXPECT_EQ(tree.check("sibling_file_required", R"({"source_pattern": "*.ts", "sibling_pattern": "{name}.spec.{ext}"})",
                       {"foo.ts"}),
            "All source files have siblings");  // foo.spec.ts at the root
  // Seven files lack a sibling but the message stops after five, with no sign that more were left
  // out.
  EXPECT_EQ(tree.check("sibling_file_required", specs, {"src/1.ts", "src/2.ts", "src/3.ts", "src/4.ts", "src/5.ts",
                                                          "src/6.ts", "src/7.ts"}),
            "Missing sibling files for: src/1.ts, src/2.ts, src/3.ts, src/4.ts, src/5.ts");
  // Names with two dots, a leading dot or a trailing dot must all get through the split into name
  // and extension; each is reported in the order given.
  EXPECT_EQ(tree.check("sibling_file_required", R"({"source_pattern": "*", "sibling_pattern": "{name}|{ext}"})",
                       {"b.tar.gz", ".bashrc", "foo."}),
            "Missing sibling files for: b.tar.gz, .bashrc, foo.");
  EXPECT_EQ(tree.check("sibling_file_required", R"({"source_pattern": "*.ts"})", {"x.ts"}), "No patterns configured");
}

TEST(GuardrailFiles, MaxFileLinesCountsRegularUtf8Files) {
  Tree tree;
  tree.file("ok.ts", lines(500)).file("big.ts", lines(501)).file("README.md", lines(900));
  tree.file("lf.txt", "a\nb").file("lf2.txt", "a\nb\n").file("crlf.txt", "a\r\nb\r\n").file("cr.txt", "a\rb");
  // The byte 0xff cannot occur in UTF-8. bad.ts has 601 lines, yet it must not be reported.
  tree.file("empty.txt", "").file("bad.ts", lines(600) + "\xff\n");
  stdfs::create_directories(tree.root() / "submodule");
  // Reading /dev/zero never reaches an end, and opening a FIFO for reading blocks until a writer
  // appears. If the check stopped filtering by file kind, this test would hang instead of failing
  // an assertion.
  stdfs::create_symlink("/dev/zero", tree.root() / "zero.ts");
  ASSERT_EQ(::mkfifo((tree.root() / "fifo.ts").c_str(), 0600), 0);

  // The default limit is 500 and is inclusive: ok.ts with exactly 500 lines passes and big.ts with
  // 501 does not. Missing files and directories are passed over without a message.
  EXPECT_EQ(tree.check("max_file_lines", "{}", {"ok.ts", "big.ts", "gone.ts", "submodule", "bad.ts", "zero.ts", "fifo.ts"}),
            "Files exceed 500 lines: big.ts (501 lines)");
  // README.md has 900 lines and passes only because file_patterns leaves it out.
  EXPECT_EQ(tree.check("max_file_lines", R"({"file_patterns": ["*.ts"]})", {"README.md"}), "All files under 500 lines");
  EXPECT_EQ(tree.check("max_file_lines", "{}", {}), "All files under 500 lines");
  // A last line without a newline still counts, so "a\nb" and "a\nb\n" are both two lines. A CRLF
  // pair is one break and a lone CR is one as well. The empty file has zero lines and stays under
  // the limit.
  EXPECT_EQ(tree.check("max_file_lines", R"({"max_lines": 1})", {"lf.txt", "lf2.txt", "crlf.txt", "cr.txt", "empty.txt"}),
            "Files exceed 1 lines: lf.txt (2 lines), lf2.txt (2 lines), crlf.txt (2 lines), cr.txt (2 lines)");
  EXPECT_EQ(tree.check("max_file_lines", R"({"max_lines": 0})", {"empty.txt"}), "All files under 0 lines");
  EXPECT_EQ(tree.check("max_file_lines", R"({"max_lines": "ten"})", {"ok.ts"}),
            "config key 'max_lines' must be a number — this constraint is not checked");
}

TEST(GuardrailFiles, FileMustExistWhen) {
  Tree tree;
  const std::string lock = R"({"trigger": ["package.json"], "required": ["package-lock.json|yarn.lock"]})";
  // The trigger has no directory and still matches web/package.json. The required file is looked
  // up from the root, so the yarn.lock added next satisfies it although it is not under web/.
  EXPECT_EQ(tree.check("file_must_exist_when", lock, {"web/package.json"}),
            "Changed package.json but missing required: package-lock.json|yarn.lock");
  tree.file("yarn.lock");
  EXPECT_EQ(tree.check("file_must_exist_when", lock, {"web/package.json"}), "All trigger conditions met");
  // Triggers and required entries are paired by index: a.ts needs yarn.lock, b.ts needs nope, and
  // *.go at index 2 has no partner.
  const std::string three = R"({"trigger": ["a.ts", "b.ts", "*.go"], "required": ["yarn.lock", "nope"]})";
  EXPECT_EQ(tree.check("file_must_exist_when", three, {"x/a.ts", "main.go"}),
            "Constraint misconfigured: trigger '*.go' (index 2) has no corresponding required entry");
  // The unpaired trigger is reported only when a changed file matches it, so the same
  // configuration passes for a.ts alone.
  EXPECT_EQ(tree.check("file_must_exist_when", three, {"a.ts"}), "All trigger conditions met");
  EXPECT_EQ(tree.check("file_must_exist_when", R"({"trigger": ["a"]})", {"a"}), "No trigger/required configured");
}
