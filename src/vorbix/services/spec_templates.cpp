/*
 * Holds the Markdown stubs for change specs as constant strings, plus a lookup and a substitution
 * helper. The technical stubs come from one builder, so they differ only in title and subject, and
 * the two design texts share head and tail. Placeholders in braces stay in the constants until a
 * caller passes the text through fill.
 */
#include "vorbix/services/spec_templates.hpp"

namespace vorbix::services::spec_templates {

namespace {

// Both arguments are inserted as they stand: the title ends the heading line, and `what` completes
// the sentence inside the HTML comment, so it must read as a plural noun phrase.
std::string technical(std::string_view title, std::string_view what) {
  std::string text = "# Delta: ";
  text += title;
  text += "\n\n<!-- Declare the ";
  text += what;
  text +=
      " this change adds, modifies or removes. Delete this file when the change does not touch them. -->\n\n"
      "## ADDED\n\n## MODIFIED\n\n## REMOVED\n";
  return text;
}

}  // namespace

const std::string PROPOSAL_TEMPLATE =
    "# Proposal\n\n"
    "## Why\n\n<!-- The problem or opportunity this change answers. -->\n\n"
    "## What changes\n\n<!-- The behaviour that changes, in a few bullets. -->\n\n"
    "## Impact\n\n<!-- Who and what is affected: users, services, data. -->\n";

namespace {

// Head and tail are constant-initialized pointers, so they are ready when the two std::string
// templates below are built from them at start-up.
constexpr const char* kDesignHead =
    "# Design\n\n"
    "## Context\n\n";
constexpr const char* kDesignTail =
    "\n\n## Approach\n\n<!-- The architectural approach, and why it was chosen. -->\n\n"
    "## Alternatives considered\n\n<!-- What else was weighed, and why it lost. -->\n\n"
    "## Risks\n\n<!-- What could go wrong, and how it is contained. -->\n";

}  // namespace

// The word in braces must match the name given to fill exactly, or the placeholder stays in the
// text.
const std::string DESIGN_TEMPLATE = std::string(kDesignHead) + "{affected_elements}" + kDesignTail;

const std::string DESIGN_TEMPLATE_NO_CONTEXT =
    std::string(kDesignHead) + "<!-- The architecture elements this change touches. -->" + kDesignTail;

const std::string TASKS_TEMPLATE =
    "# Tasks\n\n"
    "## 1. Implementation\n\n- [ ] 1.1 \n\n"
    "## 2. Tests\n\n- [ ] 2.1 \n\n"
    "## 3. Documentation\n\n- [ ] 3.1 \n";

// The first member is the lookup key and the title is separate: "data_model" finds the stub headed
// "# Delta: data model".
const std::vector<std::pair<std::string, std::string>> TECHNICAL_DELTA_TEMPLATES = {
    {"architecture", technical("architecture", "architecture elements and connections")},
    {"data_model", technical("data model", "data entities and their fields")},
    {"data_flows", technical("data flows", "data flows between elements")},
    {"rules", technical("rules", "rules and constraints")},
    {"surface_area", technical("surface area", "entry points (routes, commands, events)")},
    {"external_services", technical("external services", "external services and integrations")},
    {"tech_stack", technical("tech stack", "languages, frameworks and libraries")},
};

const std::string CAPABILITY_DELTA_TEMPLATE =
    "# Delta: {domain} capabilities\n\n"
    "<!-- Describe the behaviour of the {domain} domain that this change adds, modifies or removes. -->\n\n"
    "## ADDED Requirements\n\n## MODIFIED Requirements\n\n## REMOVED Requirements\n";

const std::string DELTA_SPEC_TEMPLATE =
    "# Delta spec\n\n"
    "<!-- Describe what this change adds, modifies or removes. -->\n\n"
    "## ADDED\n\n## MODIFIED\n\n## REMOVED\n";

// The match is exact and case-sensitive. The pointer refers to the string inside the vector, so
// the caller does not own it.
const std::string* technical_delta_template(std::string_view stem) noexcept {
  for (const auto& [name, text] : TECHNICAL_DELTA_TEMPLATES)
    if (name == stem) return &text;
  return nullptr;
}

// With text "{domain} x {domain}", name "domain" and value "billing", the placeholder is 8
// characters long; hits at 0 and 11 move `at` to 8 and then 19, giving "billing x billing".
std::string fill(std::string_view text, std::string_view name, std::string_view value) {
  const std::string placeholder = "{" + std::string(name) + "}";
  std::string out;
  std::size_t at = 0;
  // The search runs over the source text and resumes behind each hit, so inserted values are not
  // scanned again. The braces keep the placeholder from being empty, so every hit moves `at`
  // forward.
  for (std::size_t hit; (hit = text.find(placeholder, at)) != std::string_view::npos; at = hit + placeholder.size()) {
    out.append(text.substr(at, hit - at));
    out.append(value);
  }
  // Copies what follows the last hit, or the whole text when there was none; `at` is at most the
  // text's size, so substr stays in range.
  out.append(text.substr(at));
  return out;
}

}  // namespace vorbix::services::spec_templates
