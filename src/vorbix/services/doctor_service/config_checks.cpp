// The two files that link a repository to a project: the local
// configuration and the rules cache a sync fetched.
#include <system_error>

#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/doctor_service/internal.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::services::doctor_service::detail {

namespace {

namespace stdfs = std::filesystem;
using internal::row;
using platform::json::member;

// Only the failures of check_project_config carry this fix; a missing file passes there.
constexpr const char* kRecreate = "fix the file or run vorbix setup to recreate it";

}  // namespace

// The tests run from absent file to load error to wrong shape, and project_id is looked up only
// once the value is known to be a map. A document that loads as null is no map and fails here,
// while check_rules_cache lets null pass.
DoctorCheck check_project_config(const Path& repo_root) {
  constexpr const char* id = "project_config";
  constexpr const char* label = "project config";
  const Path file = paths::config_yaml(repo_root);
  if (!internal::is_file(file))
    return row(id, label, CheckStatus::PASS, "no .vorbix/.platform/config.yaml (no project linked)");
  const auto [config, error] = internal::load_yaml_file(file);
  // Tested before the value, so a file that failed to load is reported with its own message and
  // not as a wrong shape.
  if (error) return row(id, label, CheckStatus::FAIL, "config.yaml unreadable or invalid YAML: " + *error, kRecreate);
  if (!config.is_object()) return row(id, label, CheckStatus::FAIL, "config.yaml must be a YAML mapping", kRecreate);
  const Json& project_id = member(config, "project_id");
  // An id that is not truthy, such as null, falls through to the last row and still passes.
  if (platform::value_text::truthy(project_id))
    // The doctor stays offline: it says so rather than pass an id it never asked about.
    return row(id, label, CheckStatus::PASS,
               "project_id=" + platform::value_text::str(project_id) + " (configured; not checked with the service)");
  return row(id, label, CheckStatus::PASS, "readable config, no project_id (harness-only / team-scoped rules)");
}

DoctorCheck check_rules_cache(const Path& repo_root) {
  constexpr const char* id = "rules_cache";
  constexpr const char* label = "rules cache";
  const Path file = paths::rules_yaml(repo_root);
  if (!internal::is_file(file)) {
    // A missing cache fails only when the local configuration names a project; otherwise no sync
    // is expected to have fetched one.
    if (!platform::value_text::truthy(member(shared_services::shared::load_local_config(repo_root), "project_id")))
      return row(id, label, CheckStatus::PASS, "no project linked — sign in and run vorbix sync to add one");
    return row(id, label, CheckStatus::FAIL, "vorbixrules.yaml not found", "vorbix sync");
  }
  const auto [rules, error] = internal::load_yaml_file(file);
  if (error) return row(id, label, CheckStatus::FAIL, "vorbixrules.yaml invalid: " + *error, "vorbix sync");
  // Null is a valid result of a load without error, so it gets its own passing row.
  if (rules.is_null()) return row(id, label, CheckStatus::PASS, "no rules yet");
  return row(id, label, CheckStatus::PASS, file.lexically_relative(repo_root).string());
}

}  // namespace vorbix::services::doctor_service::detail
