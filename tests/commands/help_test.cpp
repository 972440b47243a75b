// `vorbix help`: the two fixed sections, rendered plain, from anywhere.
#include <gtest/gtest.h>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/fs.hpp"

namespace vorbix {
namespace {

using vorbix::testing::RunOptions;
using vorbix::testing::run_vorbix;

// Reads the expected text as raw bytes from the source tree, so the comparisons below are exact
// down to spacing and line ends.
std::string golden(const std::string& name) {
  return platform::fs::read_bytes(vorbix::testing::source_dir() / "tests" / "commands" / name);
}

TEST(HelpCommand, ConceptsAndRulesOutsideAnyRepository) {
  vorbix::testing::TempHome home;
  vorbix::testing::TempDir elsewhere;
  RunOptions options;
  options.cwd = elsewhere.path();
  // Pins the width, because the golden files hold a single layout and the result must not depend
  // on the terminal that runs the tests.
  options.env["COLUMNS"] = "80";

  const auto concepts = run_vorbix({"help"}, options);
  EXPECT_EQ(concepts.status, 0) << concepts.err;
  EXPECT_EQ(concepts.out, golden("help_concepts.golden"));

  const auto rules = run_vorbix({"help", "rules"}, options);
  EXPECT_EQ(rules.status, 0) << rules.err;
  EXPECT_EQ(rules.out, golden("help_rules.golden"));
  // Asking for one section must print that section alone, without text that belongs to the
  // concepts page.
  EXPECT_EQ(rules.out.find("vorbix concepts"), std::string::npos);

  const auto usage = run_vorbix({"help", "--help"}, options);
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find("Learn about vorbix concepts."), std::string::npos);
  EXPECT_NE(usage.out.find("Learn about rules — processes, patterns, and principles."), std::string::npos);
}

}  // namespace
}  // namespace vorbix
