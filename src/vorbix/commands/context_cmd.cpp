/*
 * Reports whether the session works locally or connected, and uploads the local personal context
 * into the personal team. The import stops early if the meta file already holds an import time;
 * otherwise it fetches the team's rules, memories and skills, reduces them to sets of identities,
 * and sends the local entries whose identity is absent. Small helpers build the identities and
 * request bodies, so both sides of a comparison are normalised alike. The meta file is the shared
 * state: status reads its mode, and the import writes it last, after the uploads.
 */
#include "vorbix/commands/context_cmd.hpp"

#include <set>
#include <utility>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_scope.hpp"
#include "vorbix/services/memory_service.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::context_cmd {

namespace {

namespace pc = config::personal_context;
namespace contract = _json_contract;
namespace http = protocol::http_client;
namespace text = platform::text;
namespace value_text = platform::value_text;
using platform::json::member;

constexpr const char* kPrimitive = "personal-context";

void line(const std::string& s) { display::output::echo(s); }

// Null becomes the empty text rather than a printed form of null, so a missing field gives the
// same identity on the local and the team side.
std::string text_of(const Json& v) { return v.is_null() ? std::string() : value_text::str(v); }

// A value that is present and neither null nor empty text.
bool filled(const Json& v) { return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty()); }

// Strips one leading prefix: "skill:review" gives "review", while "review" and "my-skill:x" come
// back unchanged. Local and team slugs both pass through here, so the two spellings compare equal.
std::string without_skill_prefix(std::string s) {
  if (s.rfind("skill:", 0) == 0) s.erase(0, 6);
  return s;
}

// Two rules are the same when the type matches exactly and the name matches after trimming and
// lowercasing: " No Eval " and "no eval" of one type are one rule.
std::pair<std::string, std::string> rule_identity(const Json& rule_type, const Json& name) {
  return {text_of(rule_type), text::lower(text::strip(text_of(name)))};
}

// The fallback array is static because the function returns a reference, which must stay valid
// after the call. A value under the key that is not an array counts as no entries, so the callers
// can loop without a check.
const Json& list_member(const Json& answer, const char* key) {
  static const Json empty = Json::array();
  const Json& v = member(answer, key);
  return v.is_array() ? v : empty;
}

// Null content is sent as empty text and metadata of another kind as an empty object, so the three
// keys always have a usable value.
Json memory_body(const Json& memory) {
  const Json& metadata = member(memory, "metadata");
  return Json{{"key", services::memory_service::memory_key(memory)},
              {"content", member(memory, "content").is_null() ? Json("") : member(memory, "content")},
              {"metadata", metadata.is_object() ? metadata : Json::object()}};
}

// Name, description and the optional keys come from the skill's metadata, while content comes from
// the skill itself. The slug is expected without its prefix, since it also serves as the name when
// the metadata has none or an empty one.
Json skill_body(const std::string& slug, const Json& skill) {
  const Json& raw = member(skill, "metadata");
  const Json metadata = raw.is_object() ? raw : Json::object();
  Json body{{"slug", slug},
            {"name", filled(member(metadata, "name")) ? member(metadata, "name") : Json(slug)},
            {"description", filled(member(metadata, "description")) ? member(metadata, "description") : Json("")},
            {"content", member(skill, "content").is_null() ? Json("") : member(skill, "content")}};
  // These keys are left out when absent or null instead of being sent as null.
  for (const char* key : {"category", "personas", "triggers"})
    if (!member(metadata, key).is_null()) body[key] = metadata.at(key);
  return body;
}

// Shared by the skipped and the imported outcome, so a JSON reader meets one envelope and tells
// the two apart by the operation.
void print_mutation(const std::string& operation, const Json& item) {
  contract::ContextMutationData data;
  data.primitive = kPrimitive;
  data.operation = operation;
  data.item = item;
  contract::emit(data);
}

}  // namespace

Json rule_body(const Json& rule) {
  Json body = Json::object();
  // A missing key reads as null here, so one test covers both cases and at() is reached only for a
  // key that exists. Other fields of the local rule, such as its own bookkeeping, are not sent.
  for (const char* key : {"ruleType", "name", "description", "rationale", "status", "commandPattern", "enforcement",
                          "appliesAt", "applicableFilePatterns", "checkType"})
    if (!member(rule, key).is_null()) body[key] = rule.at(key);
  return body;
}

void status(bool as_json) {
  const pc::PersonalCounts counts = pc::personal_counts();
  const auto context = shared_services::shared::resolve_context_mode();
  std::string mode = context.mode;
  const Json meta = pc::read_meta();
  // A session resolved as local is still reported as connected when the meta file says so and an
  // API key can be resolved. Without the key the stored mode alone is not enough, and the answer
  // stays local.
  if (mode == "local" && member(meta, "mode") == "connected") {
    if (!shared_services::shared::resolve_api_context(context.repo_root).first.empty()) mode = "connected";
  }
  contract::ContextStatusData data;
  data.mode = mode;
  data.personal_counts = {counts.rules, counts.memories, counts.skills};
  // Filled only in connected mode; otherwise the field keeps its default.
  if (mode == "connected") data.connected = contract::ConnectedInfo{};
  if (as_json) {
    contract::emit(data);
    return;
  }
  line("mode: " + mode);
  line("personal: " + std::to_string(counts.rules) + " rules \xC2\xB7 " + std::to_string(counts.memories) +
       " memories \xC2\xB7 " + std::to_string(counts.skills) + " skills");
}

void import_personal(bool as_json) {
  const Json meta = pc::read_meta();
  const Json& stored = member(meta, "imported_at");
  // This check comes before the target is resolved and before any request, so a repeated import
  // needs neither a key nor the network. It reports zero counts with the stored time.
  if (value_text::truthy(stored)) {
    if (as_json) {
      print_mutation("skipped", Json{{"status", "already-imported"},
                                     {"imported_at", stored},
                                     {"rules", 0},
                                     {"memories", 0},
                                     {"skills", 0}});
    } else {
      line("Personal context was already imported.");
    }
    return;
  }

  const auto target = services::context_scope::resolve_context_target("team");
  const std::string api_key = target.api_key.value_or("");
  const std::string& api_url = target.api_url;
  const Json team = nullptr;

  // The three reads come before the first write. If one of them throws, the function ends with
  // nothing uploaded and nothing recorded.
  const Json rules_answer = http::fetch_scoped_rules("team", team, api_key, api_url);
  const Json memories_answer = http::fetch_scoped_memories_with_facets("team", team, api_key, api_url);
  const Json skills_answer = http::fetch_scoped_skills("team", team, api_key, api_url);

  std::set<std::pair<std::string, std::string>> rule_ids;
  for (const Json& r : list_member(rules_answer, "rules")) {
    // A team rule may carry its type under either key; "type" is used when "ruleType" is missing,
    // null or empty. Local rules below are read by "ruleType" alone.
    const Json& type = filled(member(r, "ruleType")) ? member(r, "ruleType") : member(r, "type");
    rule_ids.insert(rule_identity(type, member(r, "name")));
  }
  std::set<std::string> memory_ids;
  for (const Json& m : list_member(memories_answer, "memories")) memory_ids.insert(services::memory_service::memory_key(m));
  std::set<std::string> skill_ids;
  // Accepts a bare array as well as an object with a "skills" array; any other answer counts as no
  // skills on the team.
  const Json& skills = skills_answer.is_array() ? skills_answer : list_member(skills_answer, "skills");
  for (const Json& s : skills) {
    const Json& slug = filled(member(s, "slug")) ? member(s, "slug") : member(s, "contextType");
    skill_ids.insert(without_skill_prefix(text_of(slug)));
  }

  long long rules = 0, memories = 0, skills_written = 0;
  for (const Json& rule : pc::personal_rules_as_list()) {
    const Json& status_value = member(rule, "status");
    // A rule without a status key is imported, but one whose status is present and differs from
    // "active", null included, is passed over and not counted.
    if (rule.contains("status") && status_value != "active") continue;
    if (rule_ids.count(rule_identity(member(rule, "ruleType"), member(rule, "name")))) continue;
    http::write_scoped_rule("team", team, api_key, api_url, rule_body(rule));
    ++rules;
  }
  for (const Json& memory : pc::load_personal_memories()) {
    if (memory_ids.count(services::memory_service::memory_key(memory))) continue;
    http::upload_scoped_memory("team", team, api_key, api_url, memory_body(memory));
    ++memories;
  }
  for (const Json& skill : pc::load_personal_skills()) {
    // The prefix is removed before both the lookup and the upload, so "skill:review" is compared
    // and sent as "review".
    const std::string slug = without_skill_prefix(text_of(member(skill, "contextType")));
    if (skill_ids.count(slug)) continue;
    http::write_scoped_skill("team", team, api_key, api_url, skill_body(slug, skill));
    ++skills_written;
  }

  const std::string imported_at = pc::_now_iso();
  // Must stay after the loops. If an upload throws, no import time is recorded, and the next run
  // fetches the team again and skips what already arrived.
  pc::write_meta("connected", imported_at);
  if (as_json) {
    print_mutation("imported", Json{{"status", "imported"},
                                    {"imported_at", imported_at},
                                    {"rules", rules},
                                    {"memories", memories},
                                    {"skills", skills_written}});
    return;
  }
  line("Imported personal context: " + std::to_string(rules) + " rules, " + std::to_string(memories) +
       " memories, " + std::to_string(skills_written) + " skills");
}

}  // namespace vorbix::commands::context_cmd

namespace vorbix::cli {

void attach_context_cmd(CLI::App& root) {
  namespace context_cmd = commands::context_cmd;
  CLI::App* group = add_group(root, "context", "vorbix context \xE2\x80\x94 context mode and personal counts.");

  // The flag lives in shared storage because the parser writes to it and the callback reads it
  // after this function has returned. The callback's captured pointer keeps it alive; a plain
  // local would dangle.
  auto status_json = std::make_shared<bool>(false);
  CLI::App* status = add_command(
      *group, "status",
      "Show whether this session is signed in and linked, plus personal counts.\n\n"
      "Personal context (`~/.vorbix/user/`) always applies. Connected = signed in with a linked project on top of "
      "it; offline reads fall back to personal.",
      [status_json] { context_cmd::status(*status_json); });
  status->add_flag("--json", *status_json, "Machine-readable JSON for the desktop app / piping.");

  auto import_json = std::make_shared<bool>(false);
  CLI::App* import = add_command(*group, "import-personal",
                                 "Import active local personal context into the authenticated personal team once.",
                                 [import_json] { context_cmd::import_personal(*import_json); });
  import->add_flag("--json", *import_json);
}

}  // namespace vorbix::cli
