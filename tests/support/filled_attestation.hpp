#pragma once
// The example attestation as an agent fills it in for a staged change: each
// value the example only shows is replaced by a statement of this change.
#include <string>
#include <utility>

#include "vorbix/hooks/scripts.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {

// `extra` is added as further top-level members; `change_spec`, when given,
// is the change spec the provenance names.
inline std::string filled_example_attestation(const std::string& hash, const std::string& extra = "",
                                              const std::string& change_spec = "") {
  std::string text = hooks::scripts::example_attestation();
  const std::string provenance = change_spec.empty()
                                     ? std::string("  type: \"ad-hoc\"\n")
                                     : "  type: \"spec\"\n  vorbix_change_specs: [\"" + change_spec + "\"]\n";
  const std::pair<std::string, std::string> fills[] = {
      {"\"abc123...\"", "\"" + hash + "\""},
      {"\"feature|bug-fix|refactor|docs|test|chore\"", "\"feature\""},
      {"  type: \"spec\"\n  ref: \"docs/specs/rate-limiting.md\"\n  vorbix_change_specs: [\"add-rate-limiting\"]\n",
       provenance},
      {"\"separation-of-concerns\"", "\"layered-modules\""},
      {"\"no-source-code-in-db\"", "\"schema-in-migrations\""},
      {"\"example-remediated-rule\"", "\"queries-in-repositories\""},
      {"\"example-needs-review-rule\"", "\"cache-invalidation\""},
  };
  for (const auto& [shown, stated] : fills) text = platform::text::replace_all(text, shown, stated);
  const std::size_t summary = text.find("\nsummary: \"");
  text = text.substr(0, summary) + "\nsummary: \"Adds the staged change under test.\"\n" + extra + "---\n";
  return text;
}

}  // namespace vorbix::testing
