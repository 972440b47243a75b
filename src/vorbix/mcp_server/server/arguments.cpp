// The rules a tool's arguments meet before anything is sent: the types,
// choices and ranges its schema states, and the time forms the command it
// stands for accepts, converted as that command converts them.
#include <algorithm>
#include <climits>

#include "vorbix/commands/log_cmd.hpp"
#include "vorbix/mcp_server/server.hpp"
#include "vorbix/mcp_server/server/internal.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/utils/duration.hpp"

namespace vorbix::mcp_server::server::detail {

using platform::json::member;

namespace {

// A list of types holds when one of its members does, found by recursion. The integer test looks
// at how the number was stored, so 3 passes and 3.0 does not. A type name outside the five below,
// or a type that is neither string nor list, accepts the value: such a schema restricts nothing
// here.
bool has_type(const Json& value, const Json& type) {
  if (type.is_array()) return std::any_of(type.begin(), type.end(), [&](const Json& t) { return has_type(value, t); });
  const std::string t = type.is_string() ? type.get<std::string>() : "";
  if (t == "string") return value.is_string();
  if (t == "integer") return value.is_number_integer();
  if (t == "boolean") return value.is_boolean();
  if (t == "object") return value.is_object();
  if (t == "array") return value.is_array();
  return true;
}

// Wording for the type error: a list such as ["string", "integer"] becomes "string or integer".
std::string type_words(const Json& type) {
  if (!type.is_array()) return type.is_string() ? type.get<std::string>() : "value";
  std::vector<std::string> words;
  for (const Json& t : type) words.push_back(type_words(t));
  return platform::text::join(words, " or ");
}

std::string shown(const Json& value) { return platform::value_text::repr(value); }

std::string listed(const Json& choices) {
  std::vector<std::string> words;
  for (const Json& c : choices) words.push_back(c.is_string() ? c.get<std::string>() : c.dump());
  return platform::text::join(words, ", ");
}

// a < b for two integers, each read as it parsed (signed or unsigned), so
// that no value is narrowed on the way.
bool less(const Json& a, const Json& b) {
  using U = unsigned long long;
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<U>() < b.get<U>();
  // With mixed signs a negative signed side settles the answer before the cast. For a = 3 and b =
  // -1, casting first would turn b into the largest unsigned value and make 3 < -1 true. This mix
  // is ordinary: integer_property stores signed bounds, while a parsed non-negative number is
  // unsigned.
  if (a.is_number_unsigned()) return b.get<long long>() >= 0 && a.get<U>() < static_cast<U>(b.get<long long>());
  if (b.is_number_unsigned()) return a.get<long long>() < 0 || static_cast<U>(a.get<long long>()) < b.get<U>();
  return a.get<long long>() < b.get<long long>();
}

// Type, choice and range of one value; `what` names it in the message.
void check_value(const std::string& what, const Json& spec, const Json& value) {
  const Json& type = member(spec, "type");
  if (!type.is_null() && !has_type(value, type))
    throw ToolError("Argument " + what + " has the wrong type: expected " + type_words(type));
  if (const Json& choices = member(spec, "enum"); choices.is_array()) {
    // Choices are compared as whole JSON values, so the string "1" does not match the number 1.
    if (std::find(choices.begin(), choices.end(), value) == choices.end())
      throw ToolError("Invalid " + what + ": " + shown(value) + ". Allowed values: " + listed(choices) + ".");
  }
  if (value.is_number_integer()) {
    const Json& low = member(spec, "minimum");
    const Json& high = member(spec, "maximum");
    // Both bounds are inclusive and either may be missing. With a minimum of 1 and the cap of
    // integer_property, a limit of 0 is below the low bound and gives "Invalid limit: 0. Allowed
    // values: an integer from 1 to 2147483647."
    if ((low.is_number_integer() && less(value, low)) || (high.is_number_integer() && less(high, value))) {
      std::string range = "an integer";
      if (low.is_number_integer()) range += " from " + low.dump();
      if (high.is_number_integer()) range += (low.is_number_integer() ? " to " : " up to ") + high.dump();
      throw ToolError("Invalid " + what + ": " + value.dump() + ". Allowed values: " + range + ".");
    }
  }
  if (value.is_array()) {
    const Json& items = member(spec, "items");
    if (!items.is_object()) return;
    // The first bad item throws, and its name shows the nesting: a wrong entry of source is
    // reported as "item of source".
    for (const Json& item : value) check_value("item of " + what, items, item);
  }
}

const char* const kChangesSince =
    "a duration (7d, 24h, 2w, 30m, 60s) or an ISO 8601 time (2024-05-01, 2024-05-01T09:30:00Z)";
const char* const kFindingsSince = "a duration (7d, 24h, 30d, 2w)";

bool is_iso_time(std::string_view text) {
  // The match must span the whole text. Seconds, fraction and zone are optional, but a zone needs
  // a time before it: 2024-05-01T09:30+0200 passes, 2024-05-01Z does not.
  static const auto& re = platform::regex::cached(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))"
      R"((?:[Tt ]([01]\d|2[0-3]):[0-5]\d(?::[0-5]\d(?:\.\d{1,9})?)?(?:[Zz]|[+-](?:[01]\d|2[0-3]):?[0-5]\d)?)?)");
  return re.full_match(text);
}

}  // namespace

void check_arguments(const Json& schema, const Json& arguments) {
  if (!arguments.is_object()) throw ToolError("The arguments are not an object");
  const Json& properties = member(schema, "properties");
  // Required members are looked for first, so a missing argument is reported ahead of an unknown
  // one. A schema without the list gives null, over which the loop does nothing.
  for (const auto& required : member(schema, "required")) {
    if (!arguments.contains(required.get<std::string>()))
      throw ToolError("Missing argument: " + required.get<std::string>());
  }
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const Json& spec = member(properties, it.key());
    if (spec.is_null()) throw ToolError("Unknown argument: " + it.key());
    // An explicit null counts as present and meets the type test, so {"since": null} is refused as
    // a wrong type instead of being read as absent.
    check_value(it.key(), spec, it.value());
  }
}

Json integer_property(const char* description, long long minimum) {
  // The upper bound matches int_arg, which reads these values as int: a larger number is refused
  // before it could be narrowed.
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", INT_MAX}, {"description", description}};
}

Json choice_property(const char* description, const std::vector<std::string_view>& choices) {
  Json values = Json::array();
  for (auto c : choices) values.push_back(std::string(c));
  return {{"type", "string"}, {"enum", std::move(values)}, {"description", description}};
}

Json choices_property(const char* description, const std::vector<std::string_view>& choices) {
  Json item = choice_property("", choices);
  // The description belongs to the list, so the empty one made for the item is dropped.
  item.erase("description");
  return {{"type", "array"}, {"items", std::move(item)}, {"description", description}};
}

std::string changes_since(const Json& arguments) {
  const Json& since = member(arguments, "since");
  if (since.is_null()) return "";
  // Relies on check_arguments having passed a schema that types since as a string; get_ref throws
  // on another kind.
  const std::string& text = since.get_ref<const std::string&>();
  if (utils::duration::is_duration_string(text)) {
    try {
      return commands::log_cmd::_since_iso(platform::time::now(), utils::duration::parse_duration(text));
    } catch (const std::exception&) {
      // Too long a span to count back from now: refused below like any other.
    }
  } else if (is_iso_time(text)) {
    return text;
  }
  throw ToolError("Invalid since: " + shown(since) + ". Allowed values: " + kChangesSince + ".");
}

std::string findings_since(const Json& arguments) {
  const Json& since = member(arguments, "since");
  if (since.is_null()) return "";
  if (!utils::duration::is_duration_string(since.get_ref<const std::string&>()))
    throw ToolError("Invalid since: " + shown(since) + ". Allowed values: " + kFindingsSince + ".");
  return since.get<std::string>();
}

Json system_id_argument(const Json& arguments) {
  const Json& id = member(arguments, "system_id");
  const bool digits = id.is_string() && platform::text::isdigit_ascii(id.get_ref<const std::string&>());
  // The unsigned test comes first, so an id beyond the range of long long is accepted without
  // being converted; -5 reaches the comparison and is refused.
  if (id == Json("auto") || digits || (id.is_number_integer() && (id.is_number_unsigned() || id.get<long long>() >= 0)))
    return id;
  throw ToolError("Invalid system_id: " + shown(id) + ". Allowed values: a system id (digits) or \"auto\".");
}

}  // namespace vorbix::mcp_server::server::detail
