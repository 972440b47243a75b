// The example attestation's bytes, and both scripts through shellcheck.
#include <gtest/gtest.h>

#include "hooks/hook_fixture.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;

// Pins what scripts::example_attestation() returns, then holds it against the field rules in
// records and the text the hook scripts print. One digest fixes the bytes, and the checks after it
// narrow down which part moved when that digest fails. The second test compares in both
// directions: the example values have to appear in the template, and the placeholders printed by
// the scripts have to be in the known list. The last test lints both generated scripts, and is
// skipped where the linter is not installed.
TEST(ExampleAttestation, BytesAreGolden) {
  const std::string text = scripts::example_attestation();
  EXPECT_EQ(platform::crypto::sha256_hex(text), "a136866389d0bcd952cf39899d3974b62059d020e302220a2d74c936cfab7ffa");
  EXPECT_EQ(text.rfind("---\n", 0), 0u);
  // The closing delimiter with its two newlines is five characters, hence the 5. A text shorter
  // than that would make substr throw instead of failing the comparison.
  EXPECT_EQ(text.substr(text.size() - 5), "\n---\n");
  // Both hash instructions give the hash the gate checks.
  EXPECT_THAT(text, HasSubstr("#   2. Compute the diff hash:  git diff --staged | tr -d '\\r' | shasum -a 256\n"));
  EXPECT_THAT(text, HasSubstr("# REQUIRED \u2014 must match `git diff --staged | tr -d '\\r' | shasum -a 256` at commit time.\n"));
  EXPECT_THAT(text, HasSubstr("# \u26a0\ufe0f  IMPORTANT: Do NOT stage or commit this file.\n"));

  const Json doc = platform::yaml::load(records::strip_yaml_delimiters(text));
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  // Vectors compare element by element, so the order of the keys is checked as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"staged_diff_hash", "timestamp", "agent_model", "provenance", "task_type",
                                            "rules", "changes", "summary"}));
  std::vector<std::string> primitives;
  for (const auto& item : doc["changes"].items()) primitives.push_back(item.key());
  EXPECT_EQ(primitives, records::V2_PRIMITIVES);
}

// What the field rules refuse as the example's own values is in the example,
// and every placeholder the refusal's lines print is one they refuse.
TEST(ExampleAttestation, TheRefusedValuesAreTheOnesShown) {
  const std::string text = scripts::example_attestation();
  namespace shown = records::example_values;
  // The surrounding quotes are part of the match, so a value that is only a piece of a longer
  // quoted string fails.
  for (std::string_view value : {shown::PROVENANCE_REF, shown::CHANGE_SPEC, shown::SUMMARY})
    EXPECT_THAT(text, HasSubstr("\"" + std::string(value) + "\"")) << value;
  for (std::string_view id : shown::RULE_IDS) EXPECT_THAT(text, HasSubstr("id: \"" + std::string(id) + "\"")) << id;
  for (const std::string& printed : {scripts::attestation_pre_commit_script(), scripts::attest_command("h")}) {
    for (std::size_t at = printed.find("'<"); at != std::string::npos; at = printed.find("'<", at + 1)) {
      // Skips the opening quote and keeps the closing angle bracket: for '<why>' found at 0, the
      // end mark is at 5, and substr(1, 5) gives <why>.
      const std::string placeholder = printed.substr(at + 1, printed.find(">'", at) - at);
      const auto& known = records::PRINTED_PLACEHOLDERS;
      EXPECT_NE(std::find(known.begin(), known.end(), placeholder), known.end()) << placeholder;
    }
  }
}

TEST(HookScripts, PassShellcheck) {
  if (!platform::process::which("shellcheck")) GTEST_SKIP() << "shellcheck is not installed (scripts/install-deps.sh)";
  for (const std::string& script : {scripts::attestation_pre_commit_script(), scripts::post_commit_upload_script()}) {
    platform::process::RunOptions options;
    options.stdin_data = script;
    // The dash makes shellcheck read the script from stdin, and style is its lowest severity, so
    // even a style remark gives a non-zero exit.
    const auto r = platform::process::run({"shellcheck", "--shell=bash", "--severity=style", "-"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

}  // namespace
}  // namespace vorbix::testing
