// `vorbix rules add`: one rule written to the hosted scope the target names,
// or to the personal rules file without network access.
#include "vorbix/commands/rules_cmd.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_scope.hpp"

namespace vorbix::commands::rules_cmd {

namespace contract = _json_contract;
namespace output = display::output;
namespace pc = config::personal_context;
using platform::json::member;
using platform::value_text::str;
using platform::value_text::truthy;

namespace {

// An absent option becomes JSON null, so its key stays in the record, while an empty but given
// text stays an empty text.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Shared by the personal and the hosted path, so both answer a JSON caller in the same shape; only
// the operation word and the item differ.
void emit_mutation(const std::string& operation, const contract::RuleItem& item) {
  contract::ContextMutationData data;
  data.primitive = "rule";
  data.operation = operation;
  data.item = contract::by_key_map(item);
  contract::emit(data);
}

// Saves through the personal rules file, then builds the public record from the options and the
// slug the save returned, not by reading the file back.
void add_personal(const AddOptions& o, bool fell_back) {
  const std::string candidate = pc::slugify_rule_name(o.name);
  bool existed = false;
  // This look-up has to run before the save, because afterwards the rule is in the list either way
  // and "created" could not be told from "updated". Type and slug must both match: a "check" and a
  // "constraint" with the same slug are two rules.
  for (const Json& rule : pc::personal_rules_as_list())
    if (member(rule, "ruleType") == o.rule_type && member(rule, "slug") == candidate) {
      existed = true;
      break;
    }
  pc::AddRuleArgs args;
  args.rule_type = o.rule_type;
  args.name = o.name;
  args.description = o.description;
  args.rationale = o.rationale;
  args.status = o.status;
  args.force = o.force;
  args.command_pattern = o.command_pattern;
  // An empty enforcement means the option was not given, so the field is left unset rather than
  // stored as an empty text.
  if (!o.enforcement.empty()) args.enforcement = o.enforcement;
  args.applies_at = o.applies_at;
  std::string slug;
  // Only Error is turned into a message here; an exception of another type passes on to the
  // caller.
  try {
    slug = pc::add_personal_rule(args);
  } catch (const Error& e) {  // a refusal, or a file that cannot be written
    output::fail(e.what(), o.as_json);
  }
  Json raw = Json::object();
  raw["slug"] = slug;
  raw["ruleType"] = o.rule_type;
  raw["name"] = o.name;
  raw["description"] = o.description;
  raw["rationale"] = optional_text(o.rationale);
  raw["status"] = o.status;
  raw["commandPattern"] = optional_text(o.command_pattern);
  raw["enforcement"] = o.enforcement.empty() ? Json(nullptr) : Json(o.enforcement);
  raw["appliesAt"] = o.applies_at;
  const contract::RuleItem item = _public_rule(raw, "personal", nullptr);
  // The notice follows the save because its text says the rule has been saved.
  if (fell_back)
    output::notice(
        "No API key found — saved to your personal (local) context only. Sign in to save it to the project.",
        o.as_json);
  // JSON output ends here, so the lines for the terminal below are not mixed into it.
  if (o.as_json) return emit_mutation(existed ? "updated" : "created", item);
  output::success("Rule saved: " + output::escape(o.name) + " [dim](" + output::escape(slug) + ")[/dim]");
  output::console().print("  [dim]saved to your personal (local) context — " + output::escape(pc::rules_file().string()) +
                          "[/dim]");
}

// Optional fields go into the body only when they hold something. A rationale given as an empty
// text is therefore left out here, while add_personal keeps it in its record.
void add_hosted(const AddOptions& o, const services::context_scope::ContextTarget& target) {
  Json body = Json::object();
  body["ruleType"] = o.rule_type;
  body["name"] = o.name;
  body["description"] = o.description;
  body["status"] = o.status;
  if (o.rationale && !o.rationale->empty()) body["rationale"] = *o.rationale;
  if (o.command_pattern && !o.command_pattern->empty()) body["commandPattern"] = *o.command_pattern;
  if (!o.enforcement.empty()) body["enforcement"] = o.enforcement;
  if (!o.applies_at.empty()) body["appliesAt"] = o.applies_at;
  if (!o.as_json) output::info("Creating " + output::escape(o.rule_type) + ": " + output::escape(o.name));
  if (o.force) body["force"] = true;
  try {
    const Json answer = protocol::http_client::write_scoped_rule(target.scope, target.scope_id,
                                                                 target.api_key.value_or(""), target.api_url, body);
    const contract::RuleItem item = _public_rule(answer, target.scope, target.scope_id);
    // The service's own word for the operation is passed on when it gives one; a missing or empty
    // one is reported as "created".
    const Json& operation = member(answer, "operation");
    if (o.as_json) return emit_mutation(truthy(operation) ? str(operation) : "created", item);
    output::success("Rule created: " + output::escape(o.name));
    output::console().print("  [dim]vorbix sync to update your local cache[/dim]");
  } catch (const Error& e) {
    output::fail("Failed to create rule: " + std::string(e.what()), o.as_json);
  }
}

}  // namespace

// The target is resolved first because it alone decides the path: scope "personal" writes the
// local file, and every other scope goes to the service.
void add(const AddOptions& o) {
  const auto target =
      services::context_scope::resolve_context_target(o.scope, o.local, o.team_id, o.system_id);
  // AddOptions has no field for a check type or its parameters, so a constraint added here cannot
  // carry them. The notice says so, and the rule is still saved.
  if (o.rule_type == "constraint")
    output::notice(
        "constraint rules need an evaluable config (check_type + params) to be checked by vorbix rules check — this "
        "one will show as unevaluated until configured (e.g. edit it in vorbixrules.yaml).",
        o.as_json);
  if (target.scope == "personal") return add_personal(o, target.fell_back_to_local());
  add_hosted(o, target);
}

}  // namespace vorbix::commands::rules_cmd
