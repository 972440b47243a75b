#pragma once
// The texts a change spec is scaffolded from. Scaffolding writes them as they
// stand (one `{name}` substitution apart), so an untouched stub is known by
// its text alone.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbix::services::spec_templates {

// The documents of a change spec. DESIGN_TEMPLATE holds "{affected_elements}";
// DESIGN_TEMPLATE_NO_CONTEXT serves when no cached architecture is known.
extern const std::string PROPOSAL_TEMPLATE;
extern const std::string DESIGN_TEMPLATE;
extern const std::string DESIGN_TEMPLATE_NO_CONTEXT;
extern const std::string TASKS_TEMPLATE;

// One delta stub per primitive type, in scaffolding order: (file stem, text).
extern const std::vector<std::pair<std::string, std::string>> TECHNICAL_DELTA_TEMPLATES;
// The stub of a capability domain's delta; holds "{domain}".
extern const std::string CAPABILITY_DELTA_TEMPLATE;
// The stub of the older single deltas/delta.md.
extern const std::string DELTA_SPEC_TEMPLATE;

// The technical template of `stem`, or null when `stem` is no primitive type.
const std::string* technical_delta_template(std::string_view stem) noexcept;

// `text` with every "{name}" replaced by `value`, which is inserted literally
// (braces inside it are never read as placeholders). Pure.
std::string fill(std::string_view text, std::string_view name, std::string_view value);

}  // namespace vorbix::services::spec_templates
