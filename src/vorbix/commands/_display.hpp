#pragma once
// What the command modules share for showing cached context: the project and
// cache guards, and the text of rules, declarative state, map and impact.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vorbix/display/output.hpp"

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::commands::_display {

using Path = std::filesystem::path;

// --- Guards -------------------------------------------------------------------
// They read local files only: no network, no subprocess. To end the command
// they throw CommandExit with the status named.

// (repository root, cache directory .vorbix/.platform/, local configuration).
using ProjectCache = std::tuple<Path, Path, Json>;

// (repository root, cache directory); outside a repository get_repo_root ends
// the command. Whether the cache directory exists is not looked at.
std::pair<Path, Path> _cache_dir();
// The local configuration map; an empty map when there is none.
Json _local_config(const Path& repo_root);
// _cache_dir() and then _local_config(repo_root).
ProjectCache _load_project_cache();

struct RequireOptions {
  bool fatal = false;  // print the first line as an error and end the command with status 1
};
// The configuration's project_id, unchanged (integer or text), when it is set
// (not absent, null, "" or 0); printing nothing. Otherwise explains (naming
// `need` when given) and returns null, or with `fatal` ends the command
// (status 1). Without `fatal`, a decorated console also gets the cloud tip.
Json require_project(const Json& config, std::string_view need = {}, RequireOptions options = {});

// True. Ends the command (status 1) when `cache_dir` does not exist; warns
// when the configuration says the cache is stale.
bool _check_cache(const Path& repo_root, const Path& cache_dir);

// _load_project_cache(), then require_project (ends the command with status 0
// when not linked), then _check_cache.
ProjectCache _require_synced_cache();

// --- Rules --------------------------------------------------------------------
// Text builders: they print nothing and read no file. Values placed in the
// markup are escaped, so outside text is shown as it stands.

struct RuleSection {
  std::string_view key;        // section key of the rules document
  std::string_view rule_type;  // "principle", "process", "adr", "check", "constraint"
};

inline constexpr std::array<RuleSection, 7> RULE_SECTION_ORDER{{
    {"principles", "principle"},
    {"process", "process"},
    {"adrs", "adr"},
    {"checks", "check"},
    {"invariants", "check"},
    {"constraints", "constraint"},
    {"guardrails", "constraint"},
}};

// The sections whose rules need judgment (every type but "constraint"), in order.
inline constexpr std::array<RuleSection, 5> SEMANTIC_RULE_SECTIONS{{
    RULE_SECTION_ORDER[0],
    RULE_SECTION_ORDER[1],
    RULE_SECTION_ORDER[2],
    RULE_SECTION_ORDER[3],
    RULE_SECTION_ORDER[4],
}};

// Statuses that take a rule out of every list and of enforcement, compared
// with the lower-cased status text.
inline constexpr std::array<std::string_view, 3> _INACTIVE_RULE_STATUSES{"superseded", "deprecated", "rejected"};

struct SemanticRule {
  std::string slug;
  std::string rule_type;
  std::string label;
};
// The active rules of the judgment sections, each slug once (the first
// section that holds it active wins). Copes with any shape of `data`.
std::vector<SemanticRule> collect_semantic_rules(const Json& data);

// The overview of every section's rules, or "No rules defined.".
std::string _format_declarative_rules(const Json& data);

// One rule in full: a heading, then every field in the entry's own order.
std::string _render_rule_detail(std::string_view rule_type, std::string_view slug, const Json& entry);

// --- Declarative state and map ------------------------------------------------

struct StateView {
  const Json* map_data = nullptr;  // the parsed map cache: adds file evidence
  bool compact = false;            // each entry in its short form
};
// The header line, the architecture section and one section per record type
// of the state document; lines joined by line feeds.
std::string _format_declarative_state(const Json& data, const StateView& view = {});

// Appends the lines of a map of any content, `indent` blanks in.
void _render_dict(std::vector<std::string>& lines, const Json& data, int indent = 2);

// One file evidence entry of the map cache ("src/a.py → f, g [dim](role)[/dim]").
std::string _format_file_entry(const Json& entry);

// Every dot path of the map document (code-point order) with its evidence, or
// "No map entries defined.".
std::string _format_declarative_map(const Json& data);

// --- Architecture impact view -------------------------------------------------

struct ImpactView {
  std::string header;         // command title ("vorbix state impact ..."); empty: none
  std::string footer_suffix;  // appended to the summary; marks the live view
  bool verbose = false;       // facts under elements
  std::optional<std::map<std::string, std::vector<std::string>>> relevant_facts;  // dot path -> facts
  std::optional<std::map<std::string, std::string>> file_statuses;  // path -> "A", "M", "D" ...
  bool attest_hint = false;  // end with the reminder to write one's own attestation
};
// Prints the impact view on `console`: touched elements by category as a
// tree, triggered rules, every file, a summary line. `rules` maps a slug to
// its {slug, type, label}; `state_data` is the state document or null.
void render_impact(const display::output::Console& console,
                   const std::map<std::string, std::set<std::string>>& touched, const Json& rules,
                   const std::set<std::string>& unmapped, const Json& state_data, bool has_rules,
                   const ImpactView& view = {});

}  // namespace vorbix::commands::_display
