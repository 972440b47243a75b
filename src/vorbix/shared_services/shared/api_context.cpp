// The API key and base URL in effect, and the policy that keeps the user's
// key from being sent where the user did not choose.
#include <nlohmann/json.hpp>

#include "vorbix/config/settings.hpp"
#include "vorbix/platform/http.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::shared_services::shared {

namespace http = vorbix::platform::http;

namespace {

std::string env_text(const char* name) {
  auto value = platform::process::getenv(name);
  return value ? platform::text::strip(*value) : std::string();
}

std::string text_member(const Json& map, const char* key) {
  if (!map.is_object()) return {};
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return {};
  return platform::text::strip(it->get<std::string>());
}

int default_port(const std::string& scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : -1; }

// Two spellings of one service: scheme and host compare without case, the
// default port may be left out, and trailing slashes do not count.
bool same_service(const std::string& a, const std::string& b) {
  auto pa = http::split_url(a);
  auto pb = http::split_url(b);
  if (!pa || !pb) {
    auto trim = [](std::string s) {
      while (!s.empty() && s.back() == '/') s.pop_back();
      return s;
    };
    return trim(a) == trim(b);
  }
  auto path = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  return pa->scheme == pb->scheme && pa->host == pb->host &&
         pa->port.value_or(default_port(pa->scheme)) == pb->port.value_or(default_port(pb->scheme)) &&
         path(pa->path) == path(pb->path) && pa->query == pb->query;
}

void require_safe_transport(const std::string& url) {
  auto parts = http::split_url(url);
  const bool ok = parts && (parts->scheme == "https" || (parts->scheme == "http" && http::is_loopback_host(parts->host)));
  if (!ok) {
    throw CommandError("API URL " + http::shown_url(url) +
                       " is not permitted: an API key is sent only over https, or over http to a loopback host.");
  }
}

}  // namespace

std::pair<std::string, std::string> resolve_api_context(const std::optional<Path>& repo_root) {
  const Json global = config::settings::load_config();

  std::string key = env_text("VORBIX_API_KEY");
  std::string url = env_text("VORBIX_API_URL");
  // A file that cannot be read hides the key and URL it holds: that is the
  // cause to name, not what their absence leads to.
  if ((key.empty() || url.empty()) && global.empty()) {
    if (auto error = config::settings::config_read_error()) throw CommandError(*error);
  }
  if (key.empty()) key = text_member(global, "api_key");

  if (url.empty()) {
    url = text_member(global, "api_url");
    if (url.empty()) url = config::settings::settings().default_api_url;
    // The URL set in the environment is the user's choice for this process;
    // otherwise a checkout may only repeat the URL the key belongs to.
    if (repo_root) {
      const std::string local = text_member(load_local_config(*repo_root), "api_url");
      if (!local.empty() && !same_service(local, url)) {
        throw CommandError("API URL " + http::shown_url(local) +
                           " in .vorbix/.platform/config.yaml is not permitted: your API key belongs to " +
                           (url.empty() ? std::string("no configured service") : http::shown_url(url)) +
                           ". Remove api_url from that file, or set VORBIX_API_URL to choose the service.");
      }
    }
  }
  if (!url.empty()) require_safe_transport(url);
  return {key, url};
}

}  // namespace vorbix::shared_services::shared
