#pragma once
// The versioned `--json` output that the desktop app reads: one line
// {"v":1,"data":...} per run, whose data is one of the contract records below.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/errors.hpp"

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::commands::_json_contract {

// The `v` of every envelope. Within one version the contract only grows (new
// records, new fields); a removed, renamed or retyped key takes the next one.
inline constexpr int CONTRACT_VERSION = 1;

// A record that cannot be built: the message names the record and the field
// ("RuleItem: owning_scope: field required").
class ValidationError : public ValueError {
 public:
  explicit ValidationError(const std::string& message) : ValueError(message, "ValidationError") {}
};

// A JSON value held by a record field (maps, lists, mixed fields), so that
// this header needs only the forward declaration of Json. Null by default.
class JsonValue {
 public:
  JsonValue() noexcept;
  JsonValue(const Json& value);  // implicit: fields are assigned plain Json values
  JsonValue(Json&& value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  static JsonValue object();  // {}
  static JsonValue array();   // []

  const Json& operator*() const noexcept;
  Json& operator*();
  const Json* operator->() const noexcept { return &**this; }
  Json* operator->() { return &**this; }

 private:
  std::unique_ptr<Json> value_;  // null pointer: JSON null
};

// --- Rules, memories and skills of any scope ---------------------------------
// The item family: every field can be given under its JSON key (lower camel
// case for names of several words) or its name, and keys that are no field
// are kept in `extra` and written after the declared fields.

struct ContextOwnedItem {
  std::string id;            // required
  std::string owning_scope;  // required; "owningScope"
  JsonValue scope_id;        // integer, string or null; "scopeId"
  std::string status = "active";
  JsonValue metadata = JsonValue::object();  // map
  JsonValue extra = JsonValue::object();     // undeclared keys, in the order given
};

struct RuleItem : ContextOwnedItem {
  std::string rule_type;  // required; "ruleType"
  std::string name;       // required
  std::string description;
  std::optional<std::string> rationale;
  std::optional<std::string> command_pattern;  // "commandPattern"
  std::optional<std::string> enforcement;
  std::vector<std::string> applies_at;                // "appliesAt"
  std::vector<std::string> applicable_file_patterns;  // "applicableFilePatterns"
  std::optional<std::string> check_type;              // "checkType"
};

struct MemoryItem : ContextOwnedItem {
  std::string key;  // required
  std::string content;
};

struct SkillItem : ContextOwnedItem {
  std::string slug;  // required
  std::string content;
  bool enabled = true;
};

// Every other record is plain: built from field names only, undeclared names
// dropped, written under the field names.

struct RulesData {
  std::vector<RuleItem> rules;  // required
};

struct MemoriesData {
  std::vector<MemoryItem> memories;        // required
  JsonValue facets = JsonValue::object();  // map
};

struct SkillsData {
  std::vector<SkillItem> skills;  // required
};

// The answer to a change of one context item; `item` is the item's by-key map.
struct ContextMutationData {
  std::string primitive;  // required
  std::string operation;  // required
  JsonValue item;         // map, required
};

// --- Context status -----------------------------------------------------------

struct PersonalCounts {
  std::int64_t rules = 0;
  std::int64_t memories = 0;
  std::int64_t skills = 0;
};

struct ConnectedInfo {
  std::optional<std::string> team;
  std::optional<std::string> tier;
};

struct ContextStatusData {
  std::string mode;                        // required
  PersonalCounts personal_counts;          // required
  std::optional<ConnectedInfo> connected;  // null unless the mode is "connected"
};

// --- Sessions and change ledgers ----------------------------------------------

struct Session {
  std::string slug;  // required
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
  std::optional<std::string> head;
  bool chain_verified = false;  // required
  std::optional<std::string> updated_at;
};

struct SessionListData {
  std::vector<Session> sessions;  // required
};

// One live agent session; the terminal form is session_cmd/view.
struct SessionShowData {
  bool available = false;  // required
  std::optional<std::string> agent;
  std::optional<std::string> session_id;
  std::optional<std::string> session_source;
  JsonValue facts;                         // optional map
  JsonValue process;                       // optional map
  JsonValue shipped = JsonValue::array();  // list of maps
  JsonValue impact;                        // optional map
  std::optional<std::string> reason;
};

struct ProcessLedger {
  std::int64_t records = 0;  // required
  std::optional<std::string> head;
  bool chain_verified = false;  // required
};

struct ProcessData {
  bool has_ledger = false;  // required
  std::optional<std::string> tier;
  std::optional<std::string> slug;
  std::optional<ProcessLedger> ledger;
  JsonValue milestones = JsonValue::array();  // list of maps
  std::optional<std::int64_t> review_rounds;
  JsonValue tests;  // optional list of maps
  JsonValue spec;   // optional map
};

// --- Architecture state -------------------------------------------------------

struct StateCategoryData {
  bool available = false;  // required
  std::string category;    // required
  JsonValue data;          // map, list or null
  std::optional<std::string> reason;
};

// Built from named values, `affected_elements` has each value's elements
// sorted (code-point order), so equal impacts give equal bytes.
struct ImpactData {
  JsonValue affected_elements;              // map of string to list of strings, required
  JsonValue applicable_rules;               // map of string to map, required
  std::vector<std::string> unmapped_files;  // required
  bool has_map = false;                     // required
};

// --- Projects -----------------------------------------------------------------

struct ProjectSummary {
  std::int64_t id = 0;  // required
  std::string title;
  std::string description;
  bool active = true;
  std::optional<std::string> github_owner;
  std::optional<std::string> github_repo;
  std::optional<std::string> github_branch;
};

struct ProjectListData {
  std::vector<ProjectSummary> projects;  // required
};

struct ProjectShowData {
  std::optional<std::int64_t> project_id;  // required, may be null
  std::optional<std::string> project_name;
  std::string api_url;  // required
};

struct ProjectMetadataData {
  std::int64_t project_id = 0;  // required
  std::string title;
  bool active = true;
  bool github_connected = false;
  JsonValue team;          // optional map
  JsonValue subscription;  // optional map
  JsonValue automations;   // optional map
};

// --- Specs and documents ------------------------------------------------------

struct SpecSummary {
  std::string domain;  // required
  std::optional<std::string> updated_at;
};

struct SpecListData {
  bool available = false;  // required
  std::vector<SpecSummary> specs;
  std::optional<std::string> reason;
};

struct SpecShowData {
  bool available = false;  // required
  std::string domain;      // required
  std::optional<std::string> content;
  std::optional<std::string> updated_at;
  std::optional<std::string> reason;
};

struct CanonicalDocData {
  bool available = false;  // required
  std::string name;        // required
  std::optional<std::string> content;
  std::optional<std::string> updated_at;
  std::optional<std::string> reason;
};

// --- Diagrams -----------------------------------------------------------------

struct DiagramPosition {
  double x = 0;  // required
  double y = 0;  // required
};

struct DiagramDimensions {
  double width = 0;   // required
  double height = 0;  // required
};

struct DiagramElement {
  std::string slug;  // required
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<DiagramPosition> position;
  std::optional<DiagramDimensions> dimensions;
  std::optional<std::string> parent;
  bool is_boundary = false;
};

struct DiagramConnection {
  std::string source;  // required
  std::string target;  // required
  std::string type;    // required
  std::optional<std::string> protocol;
};

struct DiagramFlowStep {
  std::optional<std::string> element;
  std::optional<std::string> raw_element;
  std::optional<std::string> description;
};

struct DiagramFlow {
  std::string name;  // required
  std::vector<DiagramFlowStep> steps;
};

struct DiagramData {
  bool available = false;  // required
  std::string mode;        // required
  bool geometry_available = false;
  std::vector<DiagramElement> elements;
  std::vector<DiagramConnection> connections;
  std::vector<DiagramFlow> flows;
  std::optional<std::string> reason;
};

// --- Workspaces ---------------------------------------------------------------

struct Workspace {
  std::string path;  // required
  std::optional<std::string> project_id;
};

struct WorkspaceListData {
  std::vector<Workspace> workspaces;  // required
};

// --- Building and writing -----------------------------------------------------
// Defined for every record above (explicitly instantiated; another type does
// not link).

// The record built from named values (a map) and validated: missing required
// fields, and values that do not fit their field, throw ValidationError. An
// integer is taken for a float field, decimal text for a number field, a map
// for a nested record and a list of maps for a list of records.
template <class Record>
Record build(const Json& named_values);

// The record as `emit` writes its data: every field under its JSON key, in
// declaration order (base fields first, then retained extra keys). Throws
// ValidationError when a JSON field was assigned a value of the wrong shape.
template <class Record>
Json by_key_map(const Record& record);

// The envelope line of a record, without the line break: compact, keys in
// order, pure ASCII. Throws ValueError for a NaN or infinite float.
template <class Record>
std::string envelope(const Record& record);
// The same around a plain map (the service's spend statistics).
std::string envelope(const Json& data);

// Writes the envelope line and one line break to standard output and flushes.
// The line is built whole first, so a failure prints nothing.
template <class Record>
void emit(const Record& record);
void emit(const Json& data);

}  // namespace vorbix::commands::_json_contract
