#pragma once
// The service steps of the commands: the URL they need, checking the API key
// and choosing the project a repository links to.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::_api {

// Stops a command that needs the service before its first request when no
// URL names it (a build without a default URL, nothing in the environment or
// the global configuration): one error line on stderr, exit status 1.
void require_api_url(const std::string& api_url);

// The base URL the user named for the service: VORBIX_API_URL, else the
// global configuration's api_url, else the build's default; empty when none
// names one. Only reads; the key's transport policy is the caller's.
std::string configured_api_url();

// (accepted, detail): detail is empty when the key works, else a short
// explanation fit to print after "API key verification failed — ".
std::pair<bool, std::string> verify_api_key(const std::string& api_key, const std::string& api_url);

// Lists the account's projects and lets the user choose one (or skip, when
// allow_skip), printing its own lines and prompts. A project that the global
// configuration already records for `repo_path` is taken without asking.
// Returns {"id", "name"?, "clone_context"?}, or none when nothing was chosen:
// skipped, no projects, no terminal to ask on, or the service unreachable.
std::optional<Json> discover_or_select_project(const std::filesystem::path& repo_path, const std::string& api_key,
                                               const std::string& api_url, bool allow_skip = true);

}  // namespace vorbix::commands::_api
