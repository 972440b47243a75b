// The pending attestation's vocabularies and field rules, delimiter
// stripping and the change-spec slugs it references.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/records/archive.hpp"
#include "vorbix/records/attestation.hpp"
#include "vorbix/records/log_line.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::records {

namespace text = vorbix::platform::text;

// The order is visible: validation walks the primitives in it and its messages list them in it.
const std::vector<std::string> V2_PRIMITIVES = {"architecture", "data_model",   "data_flows",        "rules",
                                                "capabilities", "surface_area", "external_services", "tech_stack"};
const std::vector<std::string> VALID_TASK_TYPES = {"feature", "bug-fix", "refactor", "docs", "test", "chore"};
// "bug-fix" is still accepted as a provenance type, but Checker::provenance() answers it with a
// warning.
const std::vector<std::string> VALID_PROVENANCE_TYPES = {"spec", "ticket", "ad-hoc", "bug-fix"};

// The whole value has to match the pattern; a slug inside a longer text does not count.
bool is_change_spec_slug(std::string_view value) {
  static const auto& re = platform::regex::cached(CHANGE_SPEC_SLUG_RE);
  return re.full_match(value);
}

namespace {

const std::vector<std::string> kRuleStatuses = {"compliant", "not-applicable", "remediated", "needs-review"};
const std::vector<std::string> kElementChanges = {"added", "modified", "removed"};

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Python's truthiness of a loaded YAML value: null, false, 0, "" and empty
// containers are "empty".
bool is_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // is_number_integer() is also true for unsigned values, so they need no branch of their own.
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();
}

// Null for a missing key and for a parent that is not a map, so lookups can be chained without
// checks. A key present with a null value gives a pointer to that null, which callers must test
// for. The pointer lives as long as the map is unchanged.
const Json* member(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// A short, single-line rendering of an outside value for a message.
std::string shown(const Json& v) {
  std::string s = v.is_string() ? v.get<std::string>() : v.dump();
  // Line breaks become spaces before control characters are stripped, so that words on two lines
  // stay apart.
  s = platform::terminal::strip_controls(text::replace_all(s, "\n", " "));
  // A text of length 60 stays whole; one of 61 is cut to 57 plus "...", which makes 60 again.
  if (text::length(s) > 60) s = text::prefix(s, 57) + "...";
  return text::repr(s);
}

std::string one_of(const std::vector<std::string>& list) { return text::join(list, ", "); }

// Whether any rule of the cached rules document (any section, any depth)
// is known by `id` under its id, name or slug.
bool names_rule(const Json& node, std::string_view id) {
  // Searches depth first, testing a map's own id, name and slug before its children. A null
  // document, which stands for absent or unreadable rules, matches nothing.
  if (node.is_object()) {
    for (const char* key : {"id", "name", "slug"}) {
      const Json* v = member(node, key);
      if (v && v->is_string() && v->get_ref<const std::string&>() == id) return true;
    }
  }
  if (node.is_object() || node.is_array()) {
    // Iterating a JSON object yields its values, so sections are entered whatever their keys are
    // called.
    for (const Json& child : node)
      if (names_rule(child, id)) return true;
  }
  return false;
}

// Collects the findings of one validation. The check methods add to the report instead of throwing
// and return early only from their own field, so a single run can list problems in several fields.
// Errors and warnings are kept apart for the caller to weigh.
struct Checker {
  FieldReport report;
  // Without a root both project lookups answer no, so the example's rule ids and change spec are
  // reported as left over.
  std::optional<std::filesystem::path> root;
  std::optional<Json> project_rules;  // read once, when an example id asks
  void error(std::string m) { report.errors.push_back(std::move(m)); }
  void warning(std::string m) { report.warnings.push_back(std::move(m)); }

  bool project_has_rule(std::string_view id) {
    if (!root) return false;
    if (!project_rules) {
      // Set to null before the attempt to load: a missing or broken rules file is then tried once
      // per Checker and counts as a project without rules.
      project_rules = Json(nullptr);
      try {
        const std::filesystem::path file = paths::rules_yaml(*root);
        // Loading is skipped when nothing exists at the path, which leaves the null in place.
        if (platform::fs::exists_no_follow(file)) project_rules = platform::yaml::load(platform::fs::read_bytes(file));
      } catch (const std::exception&) {
      }
    }
    return names_rule(*project_rules, id);
  }

  bool project_has_change_spec(std::string_view slug) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable folder a plain no instead of an
    // exception.
    return root && std::filesystem::is_directory(paths::changes_dir(*root) / std::string(slug), ec);
  }

  // Every text value, at any depth, still holding a placeholder the tool
  // printed.
  void placeholders(const Json& value, const std::string& where) {
    if (value.is_string()) {
      // One finding per text is enough: the search stops at the first placeholder it holds.
      for (std::string_view p : PRINTED_PLACEHOLDERS) {
        if (value.get_ref<const std::string&>().find(p) == std::string::npos) continue;
        error(where + " still holds the placeholder " + std::string(p) + ": replace it with what it stands for");
        return;
      }
    } else if (value.is_object()) {
      // Builds the path shown in the message. The top level starts with an empty path, so its keys
      // get no leading dot: "changes.rules.details[0]". Key names themselves are not searched.
      for (auto it = value.begin(); it != value.end(); ++it)
        placeholders(it.value(), where.empty() ? it.key() : where + "." + it.key());
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) placeholders(value[i], where + "[" + std::to_string(i) + "]");
    }
  }

  void summary(const Json& att) {
    const Json* v = required_text(att, "summary");
    // required_text() returns a pointer only for a string, which is what makes get_ref valid here.
    if (v && v->get_ref<const std::string&>() == example_values::SUMMARY)
      error("summary is the example's: say what this change does and why");
  }

  // A required text field; returns it when usable.
  const Json* required_text(const Json& att, const char* key) {
    const Json* v = member(att, key);
    // Blank text counts as missing, and so do 0 and false through is_empty(). Thus 0 is reported
    // as a missing field, while 5 is reported as not being text.
    if (!v || is_empty(*v) || (v->is_string() && text::strip(v->get<std::string>()).empty())) {
      error(std::string("Missing required field: ") + key);
      return nullptr;
    }
    if (!v->is_string()) {
      error(std::string(key) + " must be text");
      return nullptr;
    }
    return v;
  }

  void hash(const Json& att) {
    const Json* v = member(att, "staged_diff_hash");
    // diff_hash is consulted when staged_diff_hash is absent or empty; a malformed
    // staged_diff_hash is not rescued by it. Messages name staged_diff_hash in both cases.
    if (!v || is_empty(*v)) v = member(att, "diff_hash");
    if (!v || is_empty(*v)) {
      error("Missing required field: staged_diff_hash (git diff --staged | shasum -a 256)");
      return;
    }
    static const auto& re = platform::regex::cached("[0-9a-f]{64}");
    if (!v->is_string() || !re.full_match(v->get_ref<const std::string&>())) {
      error("staged_diff_hash must be the 64-digit lowercase hex SHA-256 of the staged diff, got " + shown(*v));
    } else if (v->get_ref<const std::string&>() == EMPTY_DIFF_HASH) {
      error(std::string(NOTHING_STAGED));
    }
  }

  void timestamp(const Json& att) {
    const Json* v = required_text(att, "timestamp");
    // An unreadable time is only a warning; a missing or non-text one was already reported as an
    // error by required_text().
    if (v && !platform::time::parse_iso(v->get_ref<const std::string&>())) {
      warning("timestamp is not ISO 8601: " + shown(*v));
    }
  }

  // A bad type does not end the check: ref and the change specs are still examined, so their
  // errors show in the same run.
  void provenance(const Json& att) {
    const Json* p = member(att, "provenance");
    if (!p || is_empty(*p)) {
      error("Missing required field: provenance");
      return;
    }
    if (!p->is_object()) {
      error("provenance must be a mapping with type (and optionally ref, vorbix_change_specs)");
      return;
    }
    const Json* type = member(*p, "type");
    if (!type || is_empty(*type)) {
      error("Missing required field: provenance.type (one of: " + one_of(VALID_PROVENANCE_TYPES) + ")");
    } else if (!type->is_string() || !contains(VALID_PROVENANCE_TYPES, type->get_ref<const std::string&>())) {
      error("Invalid provenance.type " + shown(*type) + " (one of: " + one_of(VALID_PROVENANCE_TYPES) + ")");
    } else if (type->get_ref<const std::string&>() == "bug-fix") {
      warning("provenance.type 'bug-fix' is legacy: name where the request came from (spec, ticket or ad-hoc) "
              "and put bug-fix in task_type");
    }
    const Json* ref = member(*p, "ref");
    // A null ref is treated as left out.
    if (ref && !ref->is_null() && !ref->is_string()) error("provenance.ref must be text");
    if (ref && ref->is_string() && ref->get_ref<const std::string&>() == example_values::PROVENANCE_REF)
      error("provenance.ref is the example's " + shown(*ref) + ": name where this change's request came from, or leave it out");
    const Json* specs = member(*p, "vorbix_change_specs");
    // Null and an empty list both mean that no change spec is claimed, and neither is reported.
    if (specs && !specs->is_null()) {
      if (!specs->is_array()) {
        error("provenance.vorbix_change_specs must be a list of change-spec slugs");
      } else {
        for (const auto& slug : *specs) {
          if (!slug.is_string() || !is_change_spec_slug(slug.get_ref<const std::string&>())) {
            error("Invalid change-spec slug in provenance.vorbix_change_specs: " + shown(slug));
          } else if (slug.get_ref<const std::string&>() == example_values::CHANGE_SPEC &&
                     !project_has_change_spec(example_values::CHANGE_SPEC)) {
            error("provenance.vorbix_change_specs names the example's change spec " + shown(slug) +
                  ": list the change specs this commit implements, or leave it out");
          }
        }
      }
    }
  }

  void task_type(const Json& att) {
    const Json* v = member(att, "task_type");
    // Leaving the field out costs a warning, while a wrong value further down is an error.
    if (!v || is_empty(*v)) {
      warning("Missing recommended field: task_type (one of: " + one_of(VALID_TASK_TYPES) + ")");
      return;
    }
    // Catches a template line copied with its alternatives, such as "feature|bug-fix", before the
    // vocabulary check, so that the message asks for a choice instead of calling the value
    // invalid.
    if (v->is_string() && v->get_ref<const std::string&>().find('|') != std::string::npos) {
      error("task_type is still a list of choices " + shown(*v) + ": replace it with one of " +
            one_of(VALID_TASK_TYPES));
      return;
    }
    if (!v->is_string() || !contains(VALID_TASK_TYPES, v->get_ref<const std::string&>())) {
      error("Invalid task_type " + shown(*v) + " (one of: " + one_of(VALID_TASK_TYPES) + ")");
    }
  }

  void rules(const Json& att) {
    const Json* r = member(att, "rules");
    // Tests for null rather than is_empty(): an empty mapping passes here and then draws the
    // warning about rules.checked, unlike an empty provenance, which counts as missing.
    if (!r || r->is_null()) {
      error("Missing required field: rules");
      return;
    }
    if (!r->is_object()) {
      error("rules must be a mapping with checked and applicable");
      return;
    }
    const Json* checked = member(*r, "checked");
    if (!checked || checked->is_null()) {
      warning("rules.checked is missing: say whether the project rules were reviewed");
    } else if (!checked->is_boolean()) {
      error("rules.checked must be true or false");
    } else if (!checked->get<bool>()) {
      warning("rules.checked is false: review the project rules (vorbix rules show) before committing");
    }
    const Json* applicable = member(*r, "applicable");
    // The list is optional; without it no finding is added.
    if (!applicable || applicable->is_null()) return;
    if (!applicable->is_array()) {
      error("rules.applicable must be a list of {id, status, note}");
      return;
    }
    for (std::size_t i = 0; i < applicable->size(); ++i) {
      const Json& item = (*applicable)[i];
      const std::string where = "rules.applicable[" + std::to_string(i) + "]";
      if (!item.is_object()) {
        error(where + " must be a mapping with id and status");
        continue;
      }
      const Json* id = member(item, "id");
      // A missing id does not skip the item, so its status is still checked below.
      if (!id || is_empty(*id)) error(where + " is missing id");
      if (id && id->is_string()) {
        const std::string& text = id->get_ref<const std::string&>();
        const auto& ids = example_values::RULE_IDS;
        // The project's rules are looked up only for an id that equals one of the example's. Other
        // ids are not compared with the rules file, so a misspelt id passes unnoticed by this
        // test.
        if (std::find(ids.begin(), ids.end(), text) != ids.end() && !project_has_rule(text))
          error(where + ".id is the example's " + shown(*id) +
                ", not a rule of this project: name the rules you checked (vorbix rules show)");
      }
      const Json* status = member(item, "status");
      if (!status || !status->is_string() || !contains(kRuleStatuses, status->get_ref<const std::string&>())) {
        error(where + ".status must be one of: " + one_of(kRuleStatuses));
        // The note rule below depends on a valid status, so the item ends here.
        continue;
      }
      const std::string& s = status->get_ref<const std::string&>();
      const Json* note = member(item, "note");
      // These two statuses say something was or is wrong, so they want an explanation; "compliant"
      // and "not-applicable" pass without a note.
      if ((s == "remediated" || s == "needs-review") && (!note || is_empty(*note))) {
        warning(where + " is " + s + " without a note explaining it");
      }
    }
  }

  // Checks an optional list of mappings under `key`. With `changes` given, items must also carry a
  // change from that vocabulary; null asks for mappings alone, as for a primitive's details.
  // Faults are located as in "changes.architecture.elements[0]".
  void list_of_maps(const Json& parent, const char* key, const std::string& where,
                    const std::vector<std::string>* changes) {
    const Json* list = member(parent, key);
    if (!list || list->is_null()) return;
    if (!list->is_array()) {
      error(where + "." + key + " must be a list");
      return;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& item = (*list)[i];
      const std::string at = where + "." + key + "[" + std::to_string(i) + "]";
      if (!item.is_object()) {
        error(at + " must be a mapping");
        continue;
      }
      if (!changes) continue;
      const Json* change = member(item, "change");
      if (!change || !change->is_string() || !contains(*changes, change->get_ref<const std::string&>())) {
        error(at + ".change must be one of: " + one_of(*changes));
      }
    }
  }

  // Architecture has its own shape: its changes are read from elements and connections, and unlike
  // the other primitives it is not asked for a changed flag.
  void architecture(const Json& a) {
    if (!a.is_object()) {
      error("changes.architecture must be a mapping with elements, connections and decisions");
      return;
    }
    list_of_maps(a, "elements", "changes.architecture", &kElementChanges);
    const Json* elements = member(a, "elements");
    if (elements && elements->is_array()) {
      for (std::size_t i = 0; i < elements->size(); ++i) {
        const Json* name = member((*elements)[i], "name");
        // Items that are not mappings were reported by list_of_maps() above; the is_object() test
        // keeps them from being reported a second time for their name.
        if ((*elements)[i].is_object() && (!name || is_empty(*name))) {
          error("changes.architecture.elements[" + std::to_string(i) + "] is missing name");
        }
      }
    }
    list_of_maps(a, "connections", "changes.architecture", &kElementChanges);
    const Json* decisions = member(a, "decisions");
    // The container's kind is checked, not the kind of its entries.
    if (decisions && !decisions->is_null() && !decisions->is_array()) {
      error("changes.architecture.decisions must be a list of text");
    }
  }

  void primitive(const std::string& name, const Json& p) {
    const std::string where = "changes." + name;
    if (!p.is_object()) {
      error(where + " must be a mapping with changed (true or false)");
      return;
    }
    const Json* changed = member(p, "changed");
    // Without a usable flag the details are not looked at, so a wrong flag hides faults in them
    // until it is corrected.
    if (!changed || !changed->is_boolean()) {
      error(where + ".changed must be true or false");
      return;
    }
    list_of_maps(p, "details", where, nullptr);
    const Json* details = member(p, "details");
    // Works one way only: changed true without details is warned about, while changed false with
    // details passes without a remark.
    if (changed->get<bool>() && (!details || !details->is_array() || details->empty())) {
      warning(where + " is changed but lists no details");
    }
  }

  void changes(const Json& att) {
    const Json* c = member(att, "changes");
    if (!c || c->is_null()) {
      error("Missing required field: changes");
      return;
    }
    if (!c->is_object()) {
      error("changes must be a mapping of the architecture primitives (" + one_of(V2_PRIMITIVES) + ")");
      return;
    }
    std::vector<std::string> missing;
    for (const auto& name : V2_PRIMITIVES) {
      const Json* p = member(*c, name.c_str());
      // Missing means the key is absent. A primitive written with a null value is found, and then
      // fails as not being a mapping.
      if (!p) {
        missing.push_back(name);
        continue;
      }
      if (name == "architecture") {
        architecture(*p);
      } else {
        primitive(name, *p);
      }
    }
    for (auto it = c->begin(); it != c->end(); ++it) {
      // Warned about because keep_statement_only() erases such members from the record.
      if (!contains(V2_PRIMITIVES, it.key())) warning("Unknown primitive in changes: " + shown(it.key()));
    }
    if (!missing.empty())
      warning("changes does not report: " + one_of(missing) +
              " — nothing to do if this change left them alone; else add them (see: vorbix attest --example)");
  }
};

}  // namespace

// Runs the checks in a fixed order, which is also the order of the messages in the report. A value
// that is not a mapping yields a single error, since no field could be looked up in it.
FieldReport validate_attestation_fields(const Json& attestation, const std::optional<std::filesystem::path>& repo_root) {
  Checker check;
  check.root = repo_root;
  try {
    if (!attestation.is_object()) {
      check.error("The attestation must be a YAML mapping of fields");
      return check.report;
    }
    check.hash(attestation);
    check.timestamp(attestation);
    check.required_text(attestation, "agent_model");
    check.provenance(attestation);
    check.task_type(attestation);
    check.rules(attestation);
    check.changes(attestation);
    check.summary(attestation);
    check.placeholders(attestation, "");
  } catch (const std::exception& e) {
    // An unexpected exception becomes one more error. Findings collected before it stay in the
    // report, but the checks after it have not run.
    check.error(std::string("The attestation could not be checked: ") + e.what());
  }
  return check.report;
}

std::vector<std::string> drop_claimed_facts(Json& attestation) {
  std::vector<std::string> dropped;
  if (!attestation.is_object()) return dropped;
  for (std::string_view name : CLAIMED_FACTS) {
    auto it = attestation.find(std::string(name));
    if (it == attestation.end()) continue;
    // An empty claim is removed without being named: there is nothing in it to warn the user
    // about.
    if (!is_empty(*it)) dropped.emplace_back(name);
    attestation.erase(it);
  }
  return dropped;
}

// Narrows the attestation in place to its statement members and returns the claimed facts that
// held a value. Other removed members are mentioned only in the debug log. Being noexcept, it
// swallows a failure midway: the names gathered so far are returned and the attestation may be
// only partly narrowed.
std::vector<std::string> keep_statement_only(Json& attestation) noexcept {
  std::vector<std::string> claims;
  try {
    // Comes before the sweep below, so that claimed facts land in the returned list instead of
    // among the members that are merely logged.
    claims = drop_claimed_facts(attestation);
    if (!attestation.is_object()) return claims;
    std::vector<std::string> others;
    // The loop header has no increment because erase() already returns the next position;
    // advancing again would skip a member.
    for (auto it = attestation.begin(); it != attestation.end();) {
      if (std::find(STATEMENT_MEMBERS.begin(), STATEMENT_MEMBERS.end(), it.key()) != STATEMENT_MEMBERS.end()) {
        ++it;
        continue;
      }
      // The name is copied before the erase, which invalidates the iterator.
      others.push_back(text::repr(platform::terminal::strip_controls(it.key())));
      it = attestation.erase(it);
    }
    if (auto changes = attestation.find("changes"); changes != attestation.end() && changes->is_object()) {
      // The same sweep one level down: under changes only the known primitives stay.
      for (auto it = changes->begin(); it != changes->end();) {
        if (contains(V2_PRIMITIVES, it.key())) {
          ++it;
          continue;
        }
        others.push_back(text::repr("changes." + platform::terminal::strip_controls(it.key())));
        it = changes->erase(it);
      }
    }
    if (!others.empty())
      platform::log::get("vorbix_divedovor.records")
          .debug("The attestation's {} not recorded: an attestation states only its statement",
                 text::join(others, ", ") + (others.size() == 1 ? " is" : " are"));
  } catch (...) {
  }
  return claims;
}

// Joins the names as prose: one gives "a is", three give "a, b and c are". No names give an empty
// text, so a caller can tell that there is nothing to warn about.
std::string ignored_claims_warning(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string list = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) list += (i + 1 == names.size() ? " and " : ", ") + names[i];
  return "The attestation's " + list + (names.size() == 1 ? " is" : " are") +
         " not recorded: the developer comes from git, the session and its telemetry from the agent's own store";
}

// Drops blank lines at both ends and one "---" at each end, then joins the rest with LF. "---\na:
// 1\n---\n" splits into four lines, the last of them empty, and comes out as "a: 1\n".
std::string strip_yaml_delimiters(std::string_view input) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The comparison is <= so that the empty piece after a final line break still counts as a line.
  // The last step sets start to size + 1, which ends the loop.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  // Used for comparisons only; trailing blanks of the lines that are kept survive into the output.
  auto trimmed = [](std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    return l;
  };
  std::size_t first = 0, last = lines.size();
  while (first < last && trimmed(lines[first]).empty()) ++first;
  while (last > first && trimmed(lines[last - 1]).empty()) --last;
  if (first < last && trimmed(lines[first]) == "---") ++first;
  // Tested against the moved `first`, so a text consisting of a single "---" is not counted twice.
  // Delimiters further inside are left for the YAML loader.
  if (last > first && trimmed(lines[last - 1]) == "---") --last;
  std::string out;
  // CRLF line ends (an editor on another system) read as LF ones.
  for (std::size_t i = first; i < last; ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line);
    // The last line gets a line end even if the input had none.
    out += '\n';
  }
  return out;
}

// Returns the slugs in the order given, without duplicates. Malformed entries are skipped silently
// here; validate_attestation_fields() is what reports them.
std::vector<std::string> extract_change_spec_slugs(const Json& attestation) {
  std::vector<std::string> slugs;
  const Json* provenance = member(attestation, "provenance");
  const Json* specs = provenance ? member(*provenance, "vorbix_change_specs") : nullptr;
  if (!specs || !specs->is_array()) return slugs;
  for (const auto& item : *specs) {
    if (!item.is_string()) continue;
    const std::string& slug = item.get_ref<const std::string&>();
    if (is_change_spec_slug(slug) && !contains(slugs, slug)) slugs.push_back(slug);
  }
  return slugs;
}

namespace {

// The object id git gives `bytes` as a blob, in the format of `like` (40
// digits: SHA-1, 64: SHA-256).
std::string blob_id(std::string_view bytes, const std::string& like) {
  // Git hashes a blob as "blob <size>", a NUL and the bytes, so "hi" is hashed as "blob 2\0hi".
  // The NUL is added as a counted string because a literal would end at it.
  const std::string object = "blob " + std::to_string(bytes.size()) + std::string(1, '\0') + std::string(bytes);
  return like.size() == 64 ? platform::crypto::sha256_hex(object) : platform::crypto::sha1_hex(object);
}

// Relative to the repository root with forward slashes, as git's index spells it.
constexpr std::string_view kPendingPath = ".vorbix/.commit-attestation.yaml";

// Most work trees never tracked the file. An index of version 2 or 3 spells
// every path whole, NUL-ended: one that does not hold the path settles it
// without starting git.
bool index_lacks_path(const std::filesystem::path& repo_root) {
  // True is a firm no from the index. Whatever leaves doubt, such as no git folder, an unreadable
  // index or another format, returns false and lets git itself decide.
  const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root);
  if (!dirs) return false;
  const std::filesystem::path index = platform::git::index_file(*dirs);
  try {
    const std::string head = platform::fs::read_range(index, 0, 8);
    // The index starts with "DIRC" and a four-byte big-endian version: three zero bytes, then 2 or
    // 3. Version 4 shortens paths against the preceding entry, so a search for the whole path
    // would prove nothing there.
    if (head.size() < 8 || head.compare(0, 4, "DIRC") != 0 || head.compare(4, 3, std::string(3, '\0')) != 0 ||
        (head[7] != 2 && head[7] != 3))
      return false;
  } catch (const std::exception&) {
    return false;
  }
  // The closing NUL keeps a longer path with the same beginning from matching. A path that merely
  // ends the same way would match, which costs no more than a call to git.
  const std::string needle = std::string(kPendingPath) + '\0';
  const std::optional<bool> found = platform::fs::contains_any(index, {needle});
  // No answer from the search is not taken as absence.
  return found && !*found;
}

// The id of the blob git's index holds for the pending file; none when git
// does not track it.
std::optional<std::string> tracked_blob(const std::filesystem::path& repo_root) {
  if (index_lacks_path(repo_root)) return std::nullopt;
  const auto r = platform::git::run_git({"ls-files", "-s", "-z", "--", std::string(kPendingPath)}, repo_root);
  // "<mode> <id> <stage>\t<path>\0"; nothing when git does not track it.
  if (!r.ok() || r.out.empty()) return std::nullopt;
  // The id lies between the first two spaces of the output. If the file has several stages in the
  // index, the first entry listed is used.
  const std::size_t space = r.out.find(' ');
  const std::size_t end = space == std::string::npos ? space : r.out.find(' ', space + 1);
  if (end == std::string::npos) return std::nullopt;
  return r.out.substr(space + 1, end - space - 1);
}

// Compares the file's bytes with the blob in git's index by hashing them locally; the length of
// the index's id picks the hash. A file that is untracked or cannot be read is not unchanged, so
// pending_attestation_present() reports it as present.
bool tracked_unchanged(const std::filesystem::path& repo_root) {
  const std::optional<std::string> blob = tracked_blob(repo_root);
  if (!blob) return false;
  const std::string& id = *blob;
  try {
    return blob_id(read_record_file(paths::commit_attestation(repo_root)), id) == id;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Clears the pending attestation after use. An untracked file is removed; a tracked one gets the
// index's content back, since deleting it would show up as a change in the work tree. Afterwards
// tracked_unchanged() holds for it, so it no longer counts as pending.
void retire_pending_attestation(const std::filesystem::path& repo_root) {
  const std::filesystem::path file = paths::commit_attestation(repo_root);
  // The run's own list of what git tracks under .vorbix/ answers the common case.
  const std::optional<std::string> blob =
      shared_services::shared::is_tracked(repo_root, file) ? tracked_blob(repo_root) : std::nullopt;
  if (!blob) {
    platform::fs::remove_no_follow(file);
    return;
  }
  const auto r = platform::git::run_git({"cat-file", "blob", *blob}, repo_root);
  // Thrown before anything is written, so the pending file keeps its content when git cannot
  // supply the old one.
  if (!r.ok()) throw OSError("cannot restore the tracked " + std::string(kPendingPath) + ": git cannot read it");
  platform::fs::WriteOptions write;
  write.mode = std::filesystem::perms(0644);
  platform::fs::write_atomic(file, r.out, write);
}

// commits_with_kept_attestations() takes the commit back out of this name, so the prefix and
// suffix must be the same in both places.
std::filesystem::path kept_attestation_path(const std::filesystem::path& repo_root, std::string_view sha) {
  return paths::repo_dir(repo_root) / (".commit-attestation." + std::string(sha) + ".yaml");
}

// Lists the commits with a kept attestation by the file's modification time, oldest first, and by
// hash when times are equal. An error while listing keeps what was found before it.
std::vector<std::string> commits_with_kept_attestations(const std::filesystem::path& repo_root) noexcept {
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
  try {
    std::error_code ec;
    constexpr std::string_view kPrefix = ".commit-attestation.";
    constexpr std::string_view kSuffix = ".yaml";
    // With the error_code a missing folder gives an empty listing instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(paths::repo_dir(repo_root), ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
      // The pending file's own name passes both tests above, because prefix and suffix share its
      // last dot. Its length gives 24 - 20 - 5 = -1, which wraps to the largest count, and the
      // rest is "yaml"; the hash check below is what keeps it out.
      const std::string sha = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
      // is_regular_file() follows links, so a link to a regular file has to be excluded
      // separately.
      if (!is_valid_commit_hash(sha) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
      found.emplace_back(entry.last_write_time(ec), sha);
    }
  } catch (...) {
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> shas;
  for (auto& [when, sha] : found) shas.push_back(std::move(sha));
  return shas;
}

// A file counts as present unless it is merely the tracked copy, unchanged. lstat looks at the
// entry itself, so a dangling link is not taken for an absent file.
bool pending_attestation_present(const std::filesystem::path& repo_root) {
  struct stat st {};
  if (::lstat(paths::commit_attestation(repo_root).c_str(), &st) != 0) return false;
  // The answer holds for as long as the file is the same one: a write over
  // it (always a new file, renamed into place) asks again.
  const std::string key = repo_root.string() + "\n" + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) +
                          " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  static std::mutex mutex;
  static std::map<std::string, bool> asked;
  try {
    // Held while git is asked, so threads with the same question wait for one answer instead of
    // each starting git.
    const std::lock_guard<std::mutex> lock(mutex);
    const auto it = asked.find(key);
    if (it != asked.end()) return it->second;
    // The answer is worked out before it is stored; if that throws, nothing is remembered and the
    // next call asks again.
    return asked.emplace(key, !tracked_unchanged(repo_root)).first->second;
  } catch (...) {
    // In doubt the attestation counts as present, so a failed check does not make it go unnoticed.
    return true;
  }
}

}  // namespace vorbix::records
