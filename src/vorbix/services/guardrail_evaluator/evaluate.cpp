// Which rules are constraints in force, their configuration, check type and
// severity, and the dispatch to the six checks.
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/guardrail_evaluator.hpp"

namespace vorbix::services::guardrail_evaluator {

using platform::value_text::truthy;

namespace {

constexpr const char* kNoConfig = "no evaluable config — this constraint is not checked";
constexpr const char* kNoType = "missing check_type — this constraint is not checked";

// rule.get(key) or else fallback, as the rule map gives it.
const Json& get(const Json& map, const char* key, const Json& fallback) {
  // The reference returned points into `map` or is `fallback` itself, so both must outlive its
  // use. A key that is present with null gives null, not the fallback: a rule with "status": null
  // is not taken as active.
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

const Json& or_else(const Json& first, const Json& second) { return truthy(first) ? first : second; }

// Brings both outcome forms to one shape: outcome() sets no "unevaluated" key, so it is filled in
// here as false.
Json result(const Json& slug, const Json& severity, const Json& outcome) {
  Json out = Json::object();
  out["slug"] = slug;
  out["passed"] = outcome.value("passed", false);
  out["unevaluated"] = outcome.value("unevaluated", false);
  out["severity"] = severity;
  out["message"] = outcome.contains("message") ? outcome["message"] : Json("");
  return out;
}

}  // namespace

namespace detail {

// "passed" is false as well, so a caller that reads nothing but that key does not take an
// unchecked rule for a passed one.
Json unevaluated(std::string message) {
  Json out = Json::object();
  out["passed"] = false;
  out["unevaluated"] = true;
  out["message"] = std::move(message);
  return out;
}

Json outcome(bool passed, std::string message) {
  Json out = Json::object();
  out["passed"] = passed;
  out["message"] = std::move(message);
  return out;
}

// One item of another kind rejects the whole list: ["a", 3] throws instead of checking "a" alone.
// An empty list is returned as it is, without the fallback.
std::vector<std::string> text_list(const Json& config, const char* key, std::vector<std::string> fallback) {
  const Json& value = platform::json::member(config, key);
  if (value.is_null()) return fallback;
  if (!value.is_array()) throw BadConfig{key, "a list of texts"};
  std::vector<std::string> out;
  for (const Json& item : value) {
    if (!item.is_string()) throw BadConfig{key, "a list of texts"};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string text_value(const Json& config, const char* key) {
  const Json& value = platform::json::member(config, key);
  if (value.is_null()) return "";
  if (!value.is_string()) throw BadConfig{key, "a text"};
  return value.get<std::string>();
}

}  // namespace detail

// The first truthy one of checkCondition and invariantCondition decides. A map is copied and a
// text is decoded as JSON; a truthy value of any other kind, such as a number, is passed over for
// defaultConfig.
Json _parse_config(const Json& rule) {
  static const Json none;
  const Json& given = or_else(get(rule, "checkCondition", none), get(rule, "invariantCondition", none));
  if (truthy(given)) {
    if (given.is_string()) {
      std::optional<Json> decoded = platform::json::try_loads(given.get_ref<const std::string&>());
      // A text that does not decode gives null, not defaultConfig, so the rule is reported
      // unevaluated instead of being checked against settings it did not ask for.
      return decoded ? std::move(*decoded) : Json();
    }
    if (given.is_object()) return given;
  }
  static const Json empty = Json::object();
  return get(rule, "defaultConfig", empty);
}

Json _evaluate_check(const Json& check_type, const Json& config, std::string_view diff_text,
                     const std::vector<std::string>& changed_files, const std::filesystem::path& codebase_path,
                     detail::AddedLinesMemo* memo) {
  using namespace detail;
  // A check type that is no text matches no check and ends in the unknown-type message, which
  // prints its value.
  const std::string type = check_type.is_string() ? check_type.get<std::string>() : std::string();
  try {
    if (check_type.is_string()) {
      if (type == "diff_must_not_contain") return _check_diff_must_not_contain(config, diff_text, changed_files, memo);
      if (type == "diff_must_contain") return _check_diff_must_contain(config, diff_text, changed_files, memo);
      if (type == "paths_must_exist") return _check_paths_must_exist(config, codebase_path);
      if (type == "sibling_file_required") return _check_sibling_file_required(config, changed_files, codebase_path);
      if (type == "max_file_lines") return _check_max_file_lines(config, changed_files, codebase_path);
      if (type == "file_must_exist_when") return _check_file_must_exist_when(config, changed_files, codebase_path);
    }
  } catch (const BadConfig& bad) {
    // BadConfig thrown by a check ends here, so one malformed key costs that rule alone and the
    // loop over the rules goes on. With max_lines given as "300" the message reads "config key
    // 'max_lines' must be a number". Other exceptions pass through to the caller.
    return unevaluated("config key '" + bad.key + "' must be " + bad.expected + " — this constraint is not checked");
  }
  return unevaluated("unknown check_type '" + platform::value_text::str(check_type) + "' — this constraint is not checked");
}

Json evaluate_guardrails(const Json& rules, std::string_view diff_text, const std::vector<std::string>& changed_files,
                         const std::filesystem::path& codebase_path) {
  using detail::unevaluated;
  static const Json none;
  static const Json active("active");
  static const Json unknown("unknown");
  static const Json warning("warning");
  Json results = Json::array();
  // The memo is keyed by file patterns alone, so it holds good for a single diff and list of
  // changed files. It must stay local to one evaluation.
  detail::AddedLinesMemo memo;
  if (!rules.is_array()) throw TypeError("rules must be a list of rule maps");
  for (const Json& rule : rules) {
    // Tested before the filters below, so an entry that is no map throws wherever it stands, and
    // no partial results are returned.
    if (!rule.is_object()) throw TypeError("rules must be a list of rule maps");
    const Json& rule_type = get(rule, "ruleType", none);
    if (rule_type != "constraint" && rule_type != "guardrail") continue;
    const Json& status = get(rule, "status", active);
    if (status != "active" && status != "accepted") continue;
    const Json& slug = get(rule, "name", unknown);
    // A copy, unlike slug and status, because the configuration's own severity may replace it
    // further down.
    Json severity = get(rule, "defaultSeverity", warning);

    const Json config = _parse_config(rule);
    if (!truthy(config)) {
      results.push_back(result(slug, severity, unevaluated(kNoConfig)));
      continue;
    }
    if (!config.is_object()) {
      // A decoded configuration or defaultConfig of another kind than a map.
      results.push_back(result(slug, severity, unevaluated("configuration is not a map — this constraint is not checked")));
      continue;
    }
    // The configuration's check_type wins over the rule's checkType, and that over the rule's
    // check_type; a falsy value falls through to the next.
    const Json& check_type =
        or_else(or_else(get(config, "check_type", none), get(rule, "checkType", none)), get(rule, "check_type", none));
    if (const Json& own = get(config, "severity", none); truthy(own)) severity = own;
    if (!truthy(check_type)) {
      results.push_back(result(slug, severity, unevaluated(kNoType)));
      continue;
    }
    results.push_back(result(slug, severity, _evaluate_check(check_type, config, diff_text, changed_files, codebase_path, &memo)));
  }
  return results;
}

}  // namespace vorbix::services::guardrail_evaluator
