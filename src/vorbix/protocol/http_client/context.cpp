// What the local context cache holds about a project: the full context, the
// project's systems, and the declarative artifacts fetched as YAML with
// entity tags so that an unchanged artifact costs one empty 304.
#include <charconv>

#include "vorbix/platform/json.hpp"
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

using platform::http::Failure;

// Gives the id as a JSON integer. One that is already an integer is returned untouched; anything
// else goes through its text form, which must be a whole base 10 number.
Json integer_id(const Json& project_id) {
  if (project_id.is_number_integer()) return project_id;
  std::string text = internal::id_text(project_id);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so 42abc
  // would pass as 42 without the check on `end`. Empty text and values too large for long long are
  // caught by the error code.
  if (error != std::errc() || end != text.data() + text.size()) {
    throw ValueError("invalid literal for int() with base 10: " + internal::quoted(project_id));
  }
  return value;
}

// The fallback stands in only for a missing member. A member that is present but null comes back
// as null.
Json member_or(const Json& object, const char* name, Json fallback) {
  auto it = object.find(name);
  return it != object.end() ? *it : std::move(fallback);
}

// Shared by fetch_context and fetch_system_context. It returns the raw response because the two
// treat failures differently: the first throws, the second mostly returns null.
platform::http::Response get_full_context(const Json& project_id, const std::string& api_key,
                                          const std::string& api_url) {
  std::string url = api_url + "/api/agent/projects/" + _path_id(project_id, "project") + "/context/full";
  return internal::send("GET", url, make_api_headers(api_key));
}

}  // namespace

// Copies a fixed set of members, so every key below is present in the result whatever the service
// left out, and members not named here are dropped. An id that is not an integer throws from
// integer_id.
Json _transform_context_response(const Json& data, const Json& project_id) {
  const Json& body = internal::require_object(data, "as the project context");
  Json out = Json::object();
  out["project_id"] = integer_id(project_id);
  out["schema_version"] = member_or(body, "schema_version", "1.0.0");
  out["context_hash"] = member_or(body, "context_hash", nullptr);
  out["architecture"] = member_or(body, "architecture", Json::array());
  out["capabilities"] = member_or(body, "capabilities", Json::array());
  out["rules"] = member_or(body, "rules", Json::array());
  out["systems"] = member_or(body, "systems", Json::array());
  out["fetched_at"] = member_or(body, "fetched_at", nullptr);
  return out;
}

// Returns either null or an object whose `systems` list has at least one entry, so callers need
// not test for an empty list.
Json _transform_systems_response(const Json& systems) {
  // This test comes before the type check, so an empty value gives null and only a non-empty value
  // of the wrong type throws.
  if (!internal::truthy(systems)) return nullptr;
  if (!systems.is_array()) throw TypeError("expected a list of systems, got " + std::string(systems.type_name()));
  Json entries = Json::array();
  for (const Json& system : systems) {
    const Json& s = internal::require_object(system, "for each system");
    Json id = member_or(s, "id", nullptr);
    // A system without a usable id is skipped and does not fail the whole list: two systems, one
    // lacking an id, give one entry.
    if (!internal::truthy(id)) continue;
    Json context = member_or(s, "context", nullptr);
    Json entry = Json::object();
    entry["id"] = id;
    entry["name"] = member_or(s, "name", "");
    // A null context is turned into "" here, whereas member_or alone would let the null through.
    entry["context"] = internal::truthy(context) ? context : Json("");
    entry["member_projects"] = member_or(s, "memberProjects", Json::array());
    entry["mappings"] = member_or(s, "mappings", Json::array());
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return nullptr;
  return Json{{"systems", std::move(entries)}};
}

// Maps an artifact's name to its last URL segment, for example `vorbixmap` to `map`. An unknown
// name is passed on unchanged, and the caller encodes the result.
std::string _declarative_path(const std::string& artifact_name) {
  if (artifact_name == "vorbixstate") return "declarative";
  if (artifact_name == "vorbixmap") return "map";
  if (artifact_name == "vorbixrules") return "rules";
  if (artifact_name == "vorbixdiagram") return "diagram";
  return artifact_name;
}

Json fetch_context(const Json& project_id, const std::string& api_key, const std::string& api_url) {
  auto response = get_full_context(project_id, api_key, api_url);
  if (response.failure != Failure::none) throw Error("Network error fetching context: " + response.failure_detail);
  // Handled ahead of the general status check so that the user gets advice on access and not just
  // a number.
  if (response.status == 404) {
    throw Error("Project " + internal::id_text(project_id) +
                " not found or not accessible with current API key (HTTP 404). If you expected access, run `vorbix "
                "auth login` to re-authenticate and get a user-scoped key that inherits your full account access.");
  }
  // A refused key is the user's to mend: the refusal's own sentence says
  // how, still raised as this function's runtime error.
  if (response.status == 401 || response.status == 403) {
    try {
      _handle_agent_error(response, project_id);
    } catch (const AgentApiError& refused) {
      throw Error(refused.what());
    }
  }
  // Also stops a 401 or 403 if _handle_agent_error returns without throwing, so only a 200 reaches
  // the parsing below.
  if (response.status != 200) throw Error("API returned status " + std::to_string(response.status));
  Json data;
  try {
    data = platform::json::loads(response.body);
  } catch (const std::exception& e) {
    throw Error(std::string("Invalid JSON response: ") + e.what());
  }
  return _transform_context_response(data, project_id);
}

// The null Json means that the caller holds no systems yet, which makes the overload below fetch
// them.
Json fetch_system_context(const Json& project_id, const std::string& api_key, const std::string& api_url) {
  return fetch_system_context(project_id, api_key, api_url, Json());
}

Json fetch_system_context(const Json& project_id, const std::string& api_key, const std::string& api_url,
                          const Json& systems) {
  // Systems already at hand are only reshaped, with no request sent. An empty array is not null,
  // so it also takes this path and yields null.
  if (!systems.is_null()) return _transform_systems_response(systems);
  auto response = get_full_context(project_id, api_key, api_url);
  std::string failure;
  std::optional<Json> body;
  if (response.failure != Failure::none) {
    failure = response.failure_detail;
  } else if (response.status != 200) {
    // A refusal or other status returns null without a log line; only transport failures and
    // unreadable JSON are logged below.
    return nullptr;
  } else if (body = platform::json::try_loads(response.body); !body) {
    failure = "the answer is not valid JSON";
  }
  // `body` stays empty both when the request failed and when parsing failed, so this one test
  // covers the two cases, with `failure` holding the reason.
  if (!body) {
    internal::logger().warning("Failed to fetch system context for project {}", internal::id_text(project_id));
    internal::logger().debug("{}", failure);
    return nullptr;
  }
  const Json& object = internal::require_object(*body, "as the project context");
  return _transform_systems_response(member_or(object, "systems", Json::array()));
}

// The known artifact names, built once and kept for the whole run, so the returned reference stays
// valid. They serve as the default request list and as the keys of the fetched content.
const std::vector<std::string>& declarative_artifacts() {
  static const std::vector<std::string> names{"vorbixstate", "vorbixmap", "vorbixrules", "vorbixdiagram"};
  return names;
}

DeclarativeState fetch_declarative_state_detailed(const Json& project_id, const std::string& api_key,
                                                  const std::string& api_url) {
  return fetch_declarative_state_detailed(project_id, api_key, api_url, Json());
}

// Requests the artifacts one after another. Without `artifact_names` all known ones are fetched;
// an empty vector fetches none and leaves `statuses` empty. `etags` maps artifact names to stored
// tags, and anything but an object makes every request unconditional.
DeclarativeState fetch_declarative_state_detailed(const Json& project_id, const std::string& api_key,
                                                  const std::string& api_url, const Json& etags,
                                                  const std::optional<std::vector<std::string>>& artifact_names) {
  const auto& names = artifact_names ? *artifact_names : declarative_artifacts();
  std::string base = api_url + "/api/state/" + _path_id(project_id, "project") + "/";
  Json content = Json::object();
  // Each known artifact gets a key up front, so null means that no new text was received:
  // unchanged, failed or not asked for. `statuses` tells which.
  for (const auto& name : declarative_artifacts()) content[name] = nullptr;
  Json new_etags = Json::object();
  Json statuses = Json::object();
  for (const auto& name : names) {
    std::optional<std::string> stored;
    if (etags.is_object()) {
      if (auto it = etags.find(name); it != etags.end() && it->is_string()) stored = it->get<std::string>();
    }
    auto answer =
        _conditional_get(base + internal::encode_segment(_declarative_path(name)), api_key, {{"format", "yaml"}}, stored);
    statuses[name] = answer.status;
    // Only a 200 fills in content and tag. After a 304 the artifact is missing from `new_etags`,
    // so a caller must merge these into its stored tags; replacing them would lose the tags of
    // unchanged artifacts.
    if (answer.status == 200) {
      // A 200 without text is stored as "", which keeps it distinct from the null of an artifact
      // that was not received.
      content[name] = answer.text.value_or("");
      if (answer.etag && !answer.etag->empty()) new_etags[name] = *answer.etag;
    }
  }
  return {std::move(content), std::move(new_etags), std::move(statuses)};
}

std::pair<Json, Json> fetch_declarative_state(const Json& project_id, const std::string& api_key,
                                              const std::string& api_url) {
  return fetch_declarative_state(project_id, api_key, api_url, Json());
}

// Drops the statuses, so here a null content entry does not show whether the artifact was
// unchanged or the request failed. Callers who need that use the detailed form.
std::pair<Json, Json> fetch_declarative_state(const Json& project_id, const std::string& api_key,
                                              const std::string& api_url, const Json& etags,
                                              const std::optional<std::vector<std::string>>& artifact_names) {
  auto [content, new_etags, statuses] =
      fetch_declarative_state_detailed(project_id, api_key, api_url, etags, artifact_names);
  // Structured bindings are not moved implicitly on return, so without std::move both JSON values
  // would be copied.
  return {std::move(content), std::move(new_etags)};
}

}  // namespace vorbix::protocol::http_client
