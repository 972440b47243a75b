// The field tables of every record of contract version 1, and the building
// and writing of records instantiated for each of them.
#include <algorithm>

#include "vorbix/commands/_json_contract/fields.hpp"

namespace vorbix::commands::_json_contract {

// Every record of the contract; nested ones come before the records holding them.
#define VORBIX_CONTRACT_RECORDS(X)                                               \
  X(RuleItem) X(MemoryItem) X(SkillItem) X(RulesData)                            \
  X(MemoriesData) X(SkillsData) X(ContextMutationData) X(PersonalCounts)         \
  X(ConnectedInfo) X(ContextStatusData) X(Session) X(SessionListData)            \
  X(SessionShowData) X(ProcessLedger) X(ProcessData) X(StateCategoryData)        \
  X(ImpactData) X(ProjectSummary) X(ProjectListData) X(ProjectShowData)          \
  X(ProjectMetadataData) X(SpecSummary) X(SpecListData) X(SpecShowData)          \
  X(CanonicalDocData) X(DiagramPosition) X(DiagramDimensions) X(DiagramElement)  \
  X(DiagramConnection) X(DiagramFlowStep) X(DiagramFlow) X(DiagramData)          \
  X(Workspace) X(WorkspaceListData)                                              

namespace detail {

// Must stand before the first table: the field lambdas there pick their read_value and write_value
// overloads by this flag, and a variable template may not be specialised after it has been used.
#define VORBIX_MARK_RECORD(R) \
  template <>                 \
  inline constexpr bool is_record_v<R> = true;
VORBIX_CONTRACT_RECORDS(VORBIX_MARK_RECORD)
#undef VORBIX_MARK_RECORD

namespace {

constexpr Need req = Need::required;

// The analysis hands each element's files over as a set: every value is
// sorted, so two equal impacts are written alike. Values that are no list of
// texts pass through for the ordinary validation to refuse.
Json _coerce_sets(const Json& value) {
  // A value that is no map is left to the shape check that follows, so the error wording has one
  // source.
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, files] : value.items()) {
    // all_of is true for an empty list, which therefore goes through the sort and stays an empty
    // list.
    const bool texts = files.is_array() && std::all_of(files.begin(), files.end(), [](const Json& f) { return f.is_string(); });
    if (!texts) {
      out[key] = files;
      continue;
    }
    // Sorts a copy by byte value, so "B.py" comes before "a.py". Repeated texts are kept: ["b",
    // "a", "b"] becomes ["a", "b", "b"].
    std::vector<std::string> sorted = files.get<std::vector<std::string>>();
    std::sort(sorted.begin(), sorted.end());
    out[key] = sorted;
  }
  return out;
}

// The fields of ContextOwnedItem, first in every record of the item family.
template <class R>
std::vector<Field<R>> owned_item_fields() {
  // The fields with a separate key are accepted under either spelling and written under the key
  // only: "owning_scope" on input comes out as "owningScope".
  return {
      field<R>("id", &R::id, req),
      field<R>("owning_scope", &R::owning_scope, req, "owningScope"),
      shaped<R>("scope_id", &R::scope_id, Shape::int_string_or_null, Need::optional, "scopeId"),
      field<R>("status", &R::status),
      shaped<R>("metadata", &R::metadata, Shape::map),
  };
}

template <class R>
Table<R> item_table(std::string_view record, std::vector<Field<R>> own) {
  // The `true` marks the item family and is what turns on lookup by JSON key and the keeping of
  // unknown keys in read_record.
  Table<R> t{record, true, owned_item_fields<R>()};
  // The shared fields come first, so a missing id is reported ahead of a fault in the record's own
  // fields. An own field reusing a shared key would overwrite the shared value in write_record.
  for (auto& f : own) t.fields.push_back(std::move(f));
  return t;
}

}  // namespace

// Each table is a function-local static: built once at the first call, with initialisation guarded
// between threads, and valid by reference until the program ends. The primary template has no
// body, so a listed record without such a specialisation fails at link time.
template <>
const Table<RuleItem>& table<RuleItem>() {
  using R = RuleItem;
  static const Table<R> t = item_table<R>(
      "RuleItem", {
                      field<R>("rule_type", &R::rule_type, req, "ruleType"),
                      field<R>("name", &R::name, req),
                      field<R>("description", &R::description),
                      field<R>("rationale", &R::rationale),
                      field<R>("command_pattern", &R::command_pattern, Need::optional, "commandPattern"),
                      field<R>("enforcement", &R::enforcement),
                      field<R>("applies_at", &R::applies_at, Need::optional, "appliesAt"),
                      field<R>("applicable_file_patterns", &R::applicable_file_patterns, Need::optional,
                               "applicableFilePatterns"),
                      field<R>("check_type", &R::check_type, Need::optional, "checkType"),
                  });
  return t;
}

template <>
const Table<MemoryItem>& table<MemoryItem>() {
  using R = MemoryItem;
  // The field called "key" is ordinary data and has nothing to do with Field::key. Where no
  // separate JSON key is given, as here, both lookups use the same word.
  static const Table<R> t = item_table<R>("MemoryItem", {
                                                            field<R>("key", &R::key, req),
                                                            field<R>("content", &R::content),
                                                        });
  return t;
}

template <>
const Table<SkillItem>& table<SkillItem>() {
  using R = SkillItem;
  // A key the table does not know, say "color", survives a round trip: read_record stores it in
  // `extra` and write_record puts it back beside the declared fields.
  static const Table<R> t = item_table<R>("SkillItem", {
                                                           field<R>("slug", &R::slug, req),
                                                           field<R>("content", &R::content),
                                                           field<R>("enabled", &R::enabled),
                                                       });
  return t;
}

template <>
const Table<RulesData>& table<RulesData>() {
  using R = RulesData;
  // Outside the item family, fields are found by name only and unknown keys are dropped. The table
  // for RuleItem has to be specialised above, before the reading of this record can instantiate a
  // use of it.
  static const Table<R> t{"RulesData", false, {field<R>("rules", &R::rules, req)}};
  return t;
}

template <>
const Table<MemoriesData>& table<MemoriesData>() {
  using R = MemoriesData;
  // `facets` may be left out but not be null: its shape is a plain map. An explicit null is
  // refused on reading, and an empty value is refused on writing.
  static const Table<R> t{"MemoriesData",
                          false,
                          {
                              field<R>("memories", &R::memories, req),
                              shaped<R>("facets", &R::facets, Shape::map),
                          }};
  return t;
}

template <>
const Table<SkillsData>& table<SkillsData>() {
  using R = SkillsData;
  // A first item lacking only its slug is reported by build as "SkillsData: skills.0.slug: field
  // required".
  static const Table<R> t{"SkillsData", false, {field<R>("skills", &R::skills, req)}};
  return t;
}

template <>
const Table<ContextMutationData>& table<ContextMutationData>() {
  using R = ContextMutationData;
  // `item` is held as a free map and not as one of the item records, so its keys are neither
  // checked nor renamed, and no "owning_scope" in it turns into "owningScope".
  static const Table<R> t{"ContextMutationData",
                          false,
                          {
                              field<R>("primitive", &R::primitive, req),
                              field<R>("operation", &R::operation, req),
                              shaped<R>("item", &R::item, Shape::map, req),
                          }};
  return t;
}

template <>
const Table<PersonalCounts>& table<PersonalCounts>() {
  using R = PersonalCounts;
  // Nothing is required, so {} builds a record with its initial values; by_key_map still writes
  // all three keys.
  static const Table<R> t{"PersonalCounts",
                          false,
                          {
                              field<R>("rules", &R::rules),
                              field<R>("memories", &R::memories),
                              field<R>("skills", &R::skills),
                          }};
  return t;
}

template <>
const Table<ConnectedInfo>& table<ConnectedInfo>() {
  using R = ConnectedInfo;
  static const Table<R> t{"ConnectedInfo", false, {field<R>("team", &R::team), field<R>("tier", &R::tier)}};
  return t;
}

template <>
const Table<ContextStatusData>& table<ContextStatusData>() {
  using R = ContextStatusData;
  // Fields are read in this order and the first failure ends the read: with both required fields
  // missing, the message names `mode`.
  static const Table<R> t{"ContextStatusData",
                          false,
                          {
                              field<R>("mode", &R::mode, req),
                              field<R>("personal_counts", &R::personal_counts, req),
                              field<R>("connected", &R::connected),
                          }};
  return t;
}

template <>
const Table<Session>& table<Session>() {
  using R = Session;
  // `chain_verified` is required, so input that says nothing about it is refused instead of
  // quietly leaving the member at its initial value.
  static const Table<R> t{"Session",
                          false,
                          {
                              field<R>("slug", &R::slug, req),
                              field<R>("agent", &R::agent),
                              field<R>("session_id", &R::session_id),
                              field<R>("head", &R::head),
                              field<R>("chain_verified", &R::chain_verified, req),
                              field<R>("updated_at", &R::updated_at),
                          }};
  return t;
}

template <>
const Table<SessionListData>& table<SessionListData>() {
  using R = SessionListData;
  static const Table<R> t{"SessionListData", false, {field<R>("sessions", &R::sessions, req)}};
  return t;
}

template <>
const Table<SessionShowData>& table<SessionShowData>() {
  using R = SessionShowData;
  // `facts`, `process` and `impact` may be null, but `shipped` may not: an empty result there has
  // to be given as [] or left out.
  static const Table<R> t{"SessionShowData",
                          false,
                          {
                              field<R>("available", &R::available, req),
                              field<R>("agent", &R::agent),
                              field<R>("session_id", &R::session_id),
                              field<R>("session_source", &R::session_source),
                              shaped<R>("facts", &R::facts, Shape::optional_map),
                              shaped<R>("process", &R::process, Shape::optional_map),
                              shaped<R>("shipped", &R::shipped, Shape::list_of_maps),
                              shaped<R>("impact", &R::impact, Shape::optional_map),
                              field<R>("reason", &R::reason),
                          }};
  return t;
}

template <>
const Table<ProcessLedger>& table<ProcessLedger>() {
  using R = ProcessLedger;
  // `head` may be missing while `chain_verified` may not, the same rule as in Session.
  static const Table<R> t{"ProcessLedger",
                          false,
                          {
                              field<R>("records", &R::records, req),
                              field<R>("head", &R::head),
                              field<R>("chain_verified", &R::chain_verified, req),
                          }};
  return t;
}

template <>
const Table<ProcessData>& table<ProcessData>() {
  using R = ProcessData;
  // `tests` admits null where `milestones` does not. Null and [] are kept apart for `tests`: each
  // is written back as it came.
  static const Table<R> t{"ProcessData",
                          false,
                          {
                              field<R>("has_ledger", &R::has_ledger, req),
                              field<R>("tier", &R::tier),
                              field<R>("slug", &R::slug),
                              field<R>("ledger", &R::ledger),
                              shaped<R>("milestones", &R::milestones, Shape::list_of_maps),
                              field<R>("review_rounds", &R::review_rounds),
                              shaped<R>("tests", &R::tests, Shape::optional_list_of_maps),
                              shaped<R>("spec", &R::spec, Shape::optional_map),
                          }};
  return t;
}

template <>
const Table<StateCategoryData>& table<StateCategoryData>() {
  using R = StateCategoryData;
  // A text, number or boolean in `data` is refused. For a list only the outer form counts, so [1,
  // "a"] passes.
  static const Table<R> t{"StateCategoryData",
                          false,
                          {
                              field<R>("available", &R::available, req),
                              field<R>("category", &R::category, req),
                              shaped<R>("data", &R::data, Shape::map_list_or_null),
                              field<R>("reason", &R::reason),
                          }};
  return t;
}

template <>
const Table<ImpactData>& table<ImpactData>() {
  using R = ImpactData;
  // Built in a lambda because `coerce` is not a parameter of shaped; it has to be set on the
  // finished field before the table becomes const.
  static const Table<R> t = [] {
    Table<R> built{"ImpactData",
                   false,
                   {
                       shaped<R>("affected_elements", &R::affected_elements, Shape::map_of_string_lists, req),
                       shaped<R>("applicable_rules", &R::applicable_rules, Shape::map_of_maps, req),
                       field<R>("unmapped_files", &R::unmapped_files, req),
                       field<R>("has_map", &R::has_map, req),
                   }};
    // The index ties this to `affected_elements` being the first entry; moving that entry means
    // changing the index. The coercion runs before the shape check, so {"api": ["b.py", "a.py"]}
    // is stored with a.py first, while {"api": [3]} passes through unchanged and fails as "not a
    // map of text lists".
    built.fields[0].coerce = &_coerce_sets;
    return built;
  }();
  return t;
}

template <>
const Table<ProjectSummary>& table<ProjectSummary>() {
  using R = ProjectSummary;
  // With `id` alone the record builds; the other six members keep their initial values and are
  // still written out.
  static const Table<R> t{"ProjectSummary",
                          false,
                          {
                              field<R>("id", &R::id, req),
                              field<R>("title", &R::title),
                              field<R>("description", &R::description),
                              field<R>("active", &R::active),
                              field<R>("github_owner", &R::github_owner),
                              field<R>("github_repo", &R::github_repo),
                              field<R>("github_branch", &R::github_branch),
                          }};
  return t;
}

template <>
const Table<ProjectListData>& table<ProjectListData>() {
  using R = ProjectListData;
  static const Table<R> t{"ProjectListData", false, {field<R>("projects", &R::projects, req)}};
  return t;
}

template <>
const Table<ProjectShowData>& table<ProjectShowData>() {
  using R = ProjectShowData;
  // `api_url` has to come with the input, since no default is filled in for it here;
  // `project_name` may be missing.
  static const Table<R> t{"ProjectShowData",
                          false,
                          {
                              field<R>("project_id", &R::project_id, req),
                              field<R>("project_name", &R::project_name),
                              field<R>("api_url", &R::api_url, req),
                          }};
  return t;
}

template <>
const Table<ProjectMetadataData>& table<ProjectMetadataData>() {
  using R = ProjectMetadataData;
  // The three shaped fields are checked only for being a map or null. Their contents pass through
  // as given, so a change inside them is not noticed here.
  static const Table<R> t{"ProjectMetadataData",
                          false,
                          {
                              field<R>("project_id", &R::project_id, req),
                              field<R>("title", &R::title),
                              field<R>("active", &R::active),
                              field<R>("github_connected", &R::github_connected),
                              shaped<R>("team", &R::team, Shape::optional_map),
                              shaped<R>("subscription", &R::subscription, Shape::optional_map),
                              shaped<R>("automations", &R::automations, Shape::optional_map),
                          }};
  return t;
}

template <>
const Table<SpecSummary>& table<SpecSummary>() {
  using R = SpecSummary;
  static const Table<R> t{
      "SpecSummary", false, {field<R>("domain", &R::domain, req), field<R>("updated_at", &R::updated_at)}};
  return t;
}

template <>
const Table<SpecListData>& table<SpecListData>() {
  using R = SpecListData;
  // Only `available` is required, so a record carrying just that and a `reason` builds. Each field
  // is judged by itself: the table does not tie `specs` or `reason` to the value of `available`.
  static const Table<R> t{"SpecListData",
                          false,
                          {
                              field<R>("available", &R::available, req),
                              field<R>("specs", &R::specs),
                              field<R>("reason", &R::reason),
                          }};
  return t;
}

template <>
const Table<SpecShowData>& table<SpecShowData>() {
  using R = SpecShowData;
  // `domain` is needed even when there is no content to show, so the answer still names what was
  // asked for.
  static const Table<R> t{"SpecShowData",
                          false,
                          {
                              field<R>("available", &R::available, req),
                              field<R>("domain", &R::domain, req),
                              field<R>("content", &R::content),
                              field<R>("updated_at", &R::updated_at),
                              field<R>("reason", &R::reason),
                          }};
  return t;
}

template <>
const Table<CanonicalDocData>& table<CanonicalDocData>() {
  using R = CanonicalDocData;
  // Follows the pattern of SpecShowData, with `name` as the field that must accompany `available`.
  static const Table<R> t{"CanonicalDocData",
                          false,
                          {
                              field<R>("available", &R::available, req),
                              field<R>("name", &R::name, req),
                              field<R>("content", &R::content),
                              field<R>("updated_at", &R::updated_at),
                              field<R>("reason", &R::reason),
                          }};
  return t;
}

template <>
const Table<DiagramPosition>& table<DiagramPosition>() {
  using R = DiagramPosition;
  // Both coordinates are required: {"x": 1} alone fails with "field required" for y and is not
  // completed with a zero.
  static const Table<R> t{"DiagramPosition", false, {field<R>("x", &R::x, req), field<R>("y", &R::y, req)}};
  return t;
}

template <>
const Table<DiagramDimensions>& table<DiagramDimensions>() {
  using R = DiagramDimensions;
  // As with the position, one measure without the other is refused.
  static const Table<R> t{
      "DiagramDimensions", false, {field<R>("width", &R::width, req), field<R>("height", &R::height, req)}};
  return t;
}

template <>
const Table<DiagramElement>& table<DiagramElement>() {
  using R = DiagramElement;
  // `type`, `position` and `dimensions` may be missing, so an element known only by its slug can
  // still be carried.
  static const Table<R> t{"DiagramElement",
                          false,
                          {
                              field<R>("slug", &R::slug, req),
                              field<R>("name", &R::name),
                              field<R>("type", &R::type),
                              field<R>("position", &R::position),
                              field<R>("dimensions", &R::dimensions),
                              field<R>("parent", &R::parent),
                              field<R>("is_boundary", &R::is_boundary),
                          }};
  return t;
}

template <>
const Table<DiagramConnection>& table<DiagramConnection>() {
  using R = DiagramConnection;
  // Here `type` is required, unlike in DiagramElement; only `protocol` may be left out.
  static const Table<R> t{"DiagramConnection",
                          false,
                          {
                              field<R>("source", &R::source, req),
                              field<R>("target", &R::target, req),
                              field<R>("type", &R::type, req),
                              field<R>("protocol", &R::protocol),
                          }};
  return t;
}

template <>
const Table<DiagramFlowStep>& table<DiagramFlowStep>() {
  using R = DiagramFlowStep;
  // No field is required, so even {} is accepted as a step. Neither `element` nor `raw_element` is
  // demanded when the other is missing.
  static const Table<R> t{"DiagramFlowStep",
                          false,
                          {
                              field<R>("element", &R::element),
                              field<R>("raw_element", &R::raw_element),
                              field<R>("description", &R::description),
                          }};
  return t;
}

template <>
const Table<DiagramFlow>& table<DiagramFlow>() {
  using R = DiagramFlow;
  // A flow needs its name but not its steps; without them the member keeps its initial value.
  static const Table<R> t{"DiagramFlow", false, {field<R>("name", &R::name, req), field<R>("steps", &R::steps)}};
  return t;
}

template <>
const Table<DiagramData>& table<DiagramData>() {
  using R = DiagramData;
  // `available` and `mode` must be given. The lists and `geometry_available` may be absent, and
  // their agreement with each other, such as a connection's source naming a listed element, is not
  // checked.
  static const Table<R> t{"DiagramData",
                          false,
                          {
                              field<R>("available", &R::available, req),
                              field<R>("mode", &R::mode, req),
                              field<R>("geometry_available", &R::geometry_available),
                              field<R>("elements", &R::elements),
                              field<R>("connections", &R::connections),
                              field<R>("flows", &R::flows),
                              field<R>("reason", &R::reason),
                          }};
  return t;
}

template <>
const Table<Workspace>& table<Workspace>() {
  using R = Workspace;
  // `project_id` may be missing, so a path without a project is a valid entry.
  static const Table<R> t{
      "Workspace", false, {field<R>("path", &R::path, req), field<R>("project_id", &R::project_id)}};
  return t;
}

template <>
const Table<WorkspaceListData>& table<WorkspaceListData>() {
  using R = WorkspaceListData;
  static const Table<R> t{"WorkspaceListData", false, {field<R>("workspaces", &R::workspaces, req)}};
  return t;
}

}  // namespace detail

// Starts the walk with an empty path and puts the record's name in front of a failure, as in
// "RuleItem: rule_type: field required". Nested records do not add their own names, since they are
// read through read_record and not through build.
template <class Record>
Record build(const Json& named_values) {
  try {
    return detail::read_record<Record>(named_values, "");
  } catch (const ValidationError& e) {
    throw ValidationError(std::string(detail::table<Record>().record) + ": " + e.what());
  }
}

// The counterpart of build. It can fail too: a shaped member whose value no longer fits, or an
// `extra` that is neither map nor null, throws with the record's name in front.
template <class Record>
Json by_key_map(const Record& record) {
  try {
    return detail::write_record(record, "");
  } catch (const ValidationError& e) {
    throw ValidationError(std::string(detail::table<Record>().record) + ": " + e.what());
  }
}

template <class Record>
std::string envelope(const Record& record) {
  // The argument is a Json, for which the non-template overload is preferred, so this does not
  // call itself. That overload refuses non-finite numbers at any depth with a ValueError, which is
  // raised outside the try block of by_key_map.
  return envelope(by_key_map(record));
}

// The map and then the complete line are made before the first byte is written, so a record that
// fails validation leaves nothing on stdout.
template <class Record>
void emit(const Record& record) {
  emit(by_key_map(record));
}

// The template bodies above are visible in this source file only. These explicit instantiations
// produce the code that other sources link against, so a record type outside the list would
// compile there but not link.
#define VORBIX_INSTANTIATE(R)                        \
  template R build<R>(const Json&);                  \
  template Json by_key_map<R>(const R&);             \
  template std::string envelope<R>(const R&);        \
  template void emit<R>(const R&);
// Stands after all the table specialisations because it instantiates read_record and write_record,
// which call table<R>; a specialisation coming after such a use would be ill-formed.
VORBIX_CONTRACT_RECORDS(VORBIX_INSTANTIATE)
#undef VORBIX_INSTANTIATE

}  // namespace vorbix::commands::_json_contract
