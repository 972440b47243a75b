// Which hosted project an unlinked repository belongs to, asked of the
// service by the origin remote and saved once in the local configuration.
// Every failure becomes a reason and a code: the caller is holding commit
// records, and keeping them is the only safe answer to a failed resolution.
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/repo_identity.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/services/sync_service/upload.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace {

namespace http = protocol::http_client;

// Both members are views, so a row must point at text that lasts as long as the static table, such
// as a literal; a temporary string would leave it dangling.
struct RemedyRow {
  std::string_view code;
  std::string_view text;
};

// Built on the first call and shared by reference afterwards. The size is written in both types
// and must follow the number of rows: an extra row does not compile, while a missing one leaves an
// empty row at the end, whose empty code would match an empty code in remedy().
const std::array<RemedyRow, 12>& remedies() {
  static const std::array<RemedyRow, 12> rows{{
      {http::CODE_KEY_REJECTED, "Run `vorbix auth login`."},
      {http::CODE_ACCOUNT_INACTIVE, "Add a payment method to activate the account, then run `vorbix sync`."},
      {http::CODE_AMBIGUOUS_TEAM,
       "You belong to several teams. Retry naming one of the ids above \xE2\x80\x94 `vorbix sync --team-id <id>` on "
       "the CLI, the `team_id` argument on the MCP sync tool. It is saved, so this is asked once."},
      {http::CODE_REPO_AMBIGUOUS,
       "Two projects on your team claim this repository. Someone has to decide which one owns it before this repo "
       "can sync."},
      {http::CODE_REPO_CONFLICT,
       "This repository already has a project. Run `vorbix sync` again; the next resolve should find it."},
      {http::CODE_NOT_A_MEMBER, "Ask a team admin to add you, or pass a `--team-id` you belong to."},
      {http::CODE_CAPACITY,
       "This team is at its project limit. Link this repo to an existing project with `vorbix setup project <id>`, "
       "or contact vorbix."},
      {http::CODE_BAD_REMOTE, "vorbix identifies a repo by its origin remote. Check `git remote -v`."},
      {NOT_SIGNED_IN, "Run `vorbix auth login` and they upload on the next `vorbix sync`."},
      {NO_ORIGIN,
       "vorbix identifies a repo by its origin remote, and this one has none. Add one with `git remote add origin "
       "<url>`."},
      {NOT_SET_UP, "Run `vorbix setup` here to set this repository up on this machine."},
      {CONFIG_UNWRITABLE,
       "The project resolved but the id could not be saved. Fix permissions on .vorbix/.platform/config.yaml "
       "\xE2\x80\x94 until then every sync re-resolves."},
  }};
  return rows;
}

// Sets the reason and the code and leaves the other fields at their defaults. The code is copied
// into the result, so a view into a caught exception may be passed in.
ProjectResolution failure(std::string reason, std::string_view code) {
  ProjectResolution result;
  result.reason = std::move(reason);
  result.code = std::string(code);
  return result;
}

// The id as an integer: integers as they are, text holding a whole number
// parsed, integral floats taken; none for anything else (booleans included:
// true is no project).
std::optional<std::int64_t> integer_project_id(const Json& value) {
  if (value.is_number_integer()) {
    // The JSON library keeps a parsed non-negative integer as unsigned. Without this check
    // 9223372036854775808, one above the signed maximum, would wrap to a negative id.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting NaN, an infinity or a value outside the 64-bit range to an integer is undefined, so
    // the bound sits just under the signed maximum of about 9.22e18.
    if (!std::isfinite(d) || std::abs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  std::string digits = platform::text::strip(value.get<std::string>());
  // from_chars accepts a leading minus but no plus, so "+42" has to become "42" before parsing.
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  std::int64_t parsed = 0;
  const char* begin = digits.data();
  const char* end = begin + digits.size();
  auto [stop, error] = std::from_chars(begin, end, parsed);
  // Parsing must use up the whole text: "42abc" stops at the "a" and "42.0" at the point, so both
  // give none. A number too large for 64 bits comes back as an error.
  if (digits.empty() || error != std::errc() || stop != end) return std::nullopt;
  return parsed;
}

// Null stands for no saved team, whether the member is absent, is null itself or the configuration
// cannot be loaded. A failed load therefore does not stop the resolution, which goes on without a
// team.
Json saved_team_id(const Path& repo_root) {
  try {
    const Json config = shared_services::shared::load_local_config(repo_root);
    if (config.is_object()) {
      if (auto it = config.find("team_id"); it != config.end()) return *it;
    }
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

// Codes are compared exactly. No code, or one without a row, gets the general text for an
// unreachable service.
std::string remedy(const std::optional<std::string>& code) {
  for (const RemedyRow& row : remedies()) {
    if (code && *code == row.code) return std::string(row.text);
  }
  return std::string(_REMEDY_UNREACHABLE);
}

// Runs from the cheapest check to the last side effect: credentials, origin remote, request, id,
// then the save. Nothing is written locally until the service has given a usable id, so a failure
// before that leaves the configuration as it was.
ProjectResolution resolve_project_id(const Path& repo_root, const std::string& api_key, const std::string& api_url,
                                     const Json& team_id) {
  if (api_key.empty() || api_url.empty()) return failure("not signed in", NOT_SIGNED_IN);
  // A team passed by the caller wins over the saved one; the saved one is looked up only when null
  // is passed.
  const Json team = team_id.is_null() ? saved_team_id(repo_root) : team_id;

  const std::optional<std::string> remote = shared_services::repo_identity::origin_remote(repo_root);
  if (!remote || remote->empty()) return failure("this repo has no origin remote", NO_ORIGIN);

  Json answer;
  try {
    // A refusal by the service is caught ahead of the general handler to keep its own code, which
    // remedy() can turn into advice. Other exceptions share the code "unreachable".
    answer = http::resolve_project(api_key, api_url, *remote, team);
  } catch (const http::AgentApiError& refusal) {
    return failure(refusal.what(), refusal.code);
  } catch (const std::exception& e) {
    return failure("could not reach vorbix (" + detail::_short_exc(e) + ")", "unreachable");
  }

  // The pointer looks into answer, which must stay unchanged until the id is converted. The
  // contains test comes first because operator[] on a missing key would insert a null member.
  const Json* raw_id = answer.is_object() && answer.contains("projectId") ? &answer["projectId"] : nullptr;
  const std::optional<std::int64_t> project_id = raw_id ? integer_project_id(*raw_id) : std::nullopt;
  // Past this line answer is known to be an object, since an id was found in it; the lookups of
  // title and created below rely on that.
  if (!project_id) return failure("the server returned no usable project id", "bad_response");

  try {
    // Project and team are saved in one update. A null team leaves any team_id already in the file
    // alone, so a team chosen once serves later calls that pass none.
    shared_services::shared::update_local_config(repo_root, [&](Json& config) {
      config["project_id"] = *project_id;
      if (!team.is_null()) config["team_id"] = team;
    });
  } catch (const std::exception& e) {
    // The id just resolved is not returned here: the result carries only the reason and the code.
    return failure("could not save the project id locally (" + detail::_short_exc(e) + ")", CONFIG_UNWRITABLE);
  }

  ProjectResolution result;
  result.project_id = project_id;
  if (auto title = answer.find("title"); title != answer.end() && !title->is_null()) {
    // A title that is not a string is kept as its JSON text, so the number 42 becomes "42".
    result.title = title->is_string() ? title->get<std::string>() : platform::json::dumps(*title);
  }
  if (auto created = answer.find("created"); created != answer.end()) {
    // Only a real boolean true counts; 1 or "true" gives false.
    result.created = created->is_boolean() && created->get<bool>();
  }
  return result;
}

// The pair holds what was archived and how the resolution went. An empty second member means the
// repository was already linked and the service was not asked; a failure appears there as a filled
// result with a code.
std::pair<AttestationResult, std::optional<ProjectResolution>> resolve_if_unlinked(const Path& repo_root,
                                                                                 const std::string& api_key,
                                                                                 const std::string& api_url,
                                                                                 const Json& team_id) {
  // Only a repository set up on this machine is linked, whatever its files say.
  if (!shared_services::shared::set_up_here(repo_root)) return {AttestationResult(), failure("this repository is not set up on this machine", NOT_SET_UP)};
  // The offline archive never waits behind the network: a commit landing
  // meanwhile would otherwise be matched against the wrong HEAD.
  AttestationResult archived = record_pending_commit(repo_root);
  const Json config = shared_services::shared::load_local_config(repo_root);
  if (records::is_set(config, "project_id")) return {std::move(archived), std::nullopt};
  return {std::move(archived), resolve_project_id(repo_root, api_key, api_url, team_id)};
}

}  // namespace vorbix::services::sync_service
