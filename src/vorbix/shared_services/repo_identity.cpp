#include "vorbix/shared_services/repo_identity.hpp"

#include <arpa/inet.h>

#include <string_view>
#include <vector>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/tools/git_tools.hpp"

namespace vorbix::shared_services::repo_identity {

namespace {

namespace regex = platform::regex;
namespace text = platform::text;

// A URL scheme followed by "://".
const regex::Regex& SCHEME_RE() { return regex::cached(R"(^[a-zA-Z][a-zA-Z0-9+.\-]*://)"); }
// The scheme and "://" (group 1), then everything up to the last "@" before
// the first "/": the userinfo of a URL.
const regex::Regex& USERINFO_RE() { return regex::cached(R"(^([a-zA-Z][a-zA-Z0-9+.\-]*://)[^/]*@)"); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The scp-like form (user@host:path) rewritten to "ssh://" so that one URL
// splitter handles every shape; nullopt for local and drive-letter paths.
std::optional<std::string> _to_url(const std::string& raw) {
  if (SCHEME_RE().search(raw)) return raw;
  const std::size_t at = raw.rfind('@');
  const std::size_t colon = raw.find(':', at == std::string::npos ? 0 : at + 1);
  const std::size_t slash = raw.find('/');
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return std::nullopt;
  if (at == std::string::npos && colon == 1 && is_ascii_alpha(raw[0])) return std::nullopt;
  return "ssh://" + raw.substr(0, colon) + "/" + raw.substr(colon + 1);
}

bool is_ipv6_literal(const std::string& host) {
  // A zone id ("%eth0") follows the address; it must not be empty.
  const std::size_t pct = host.find('%');
  const std::string addr = host.substr(0, pct);
  if (pct != std::string::npos) {
    const std::string zone = host.substr(pct + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) return false;
  }
  in6_addr out{};
  return inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

bool is_ipvfuture_literal(const std::string& host) {
  static const auto& re = regex::cached(R"(\Av[a-fA-F0-9]+\..+\z)");
  return re.search(host).has_value();
}

// Square brackets must enclose the whole host and hold an IPv6 or IPvFuture
// literal (never an IPv4 address).
bool brackets_valid(std::string_view netloc) {
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return false;
  if (!open) return true;
  const std::size_t at = netloc.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string host;
  const std::size_t br = host_port.find('[');
  if (br != std::string_view::npos) {
    if (br != 0) return false;
    const std::string_view inside = host_port.substr(1);
    const std::size_t end = inside.find(']');
    host = std::string(inside.substr(0, end));
    const std::string_view after = end == std::string_view::npos ? std::string_view() : inside.substr(end + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    host = std::string(host_port.substr(0, host_port.find(':')));
  }
  if (!host.empty() && host.front() == 'v') return is_ipvfuture_literal(host);
  return is_ipv6_literal(host);
}

// A non-ASCII authority must not gain a delimiter under NFKC, or two readers
// could see two different hosts in it.
bool normalization_safe(std::string_view netloc) {
  if (is_ascii(netloc)) return true;
  std::string bare;
  for (char c : netloc)
    if (c != '@' && c != ':' && c != '#' && c != '?') bare += c;
  const std::string normal = text::nfkc(bare);
  if (normal == bare) return true;
  return normal.find_first_of("/?#@:") == std::string::npos;
}

struct HostAndPath {
  std::string host;
  std::string path;
};

// The generic syntax of RFC 3986 for "scheme://authority/path?query#fragment":
// the host is what follows the authority's last "@" (so it never comes from
// the userinfo), without port and brackets. nullopt when the splitter refuses.
std::optional<HostAndPath> split_host_and_path(std::string_view url) {
  std::string cleaned;  // tabs and line breaks inside a URL are dropped, not read
  for (char c : url)
    if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
  const std::size_t sep = cleaned.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(cleaned).substr(sep + 3);
  const std::size_t auth_end = rest.find_first_of("/?#");
  const std::string_view netloc = rest.substr(0, auth_end);
  const std::string_view after = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (!brackets_valid(netloc) || !normalization_safe(netloc)) return std::nullopt;

  const std::size_t at = netloc.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  if (const std::size_t br = host_port.find('['); br != std::string_view::npos) {
    const std::string_view inside = host_port.substr(br + 1);
    host = inside.substr(0, inside.find(']'));
  } else {
    host = host_port.substr(0, host_port.find(':'));
  }
  return HostAndPath{std::string(host), std::string(after.substr(0, after.find_first_of("?#")))};
}

std::vector<std::string> non_empty_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The scp-like "name:token@host:path" keeps only "name@host:path"; text that
// is not a remote stays as it is.
std::string strip_scp_token(const std::string& raw) {
  if (!_to_url(raw)) return raw;
  const std::size_t at = raw.rfind('@');
  if (at == std::string::npos) return raw;
  const std::size_t colon = raw.find(':');
  if (colon >= at) return raw;
  return raw.substr(0, colon) + raw.substr(at);
}

}  // namespace

std::optional<RepoRef> parse_remote(const std::optional<std::string>& url) {
  if (!url || url->empty()) return std::nullopt;
  const std::string raw = text::strip(*url);
  if (raw.empty()) return std::nullopt;
  const std::optional<std::string> as_url = _to_url(raw);
  if (!as_url) return std::nullopt;
  const std::optional<HostAndPath> parts = split_host_and_path(*as_url);
  if (!parts || parts->host.empty()) return std::nullopt;

  std::string_view path = parts->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() >= 4 && path.substr(path.size() - 4) == ".git") path.remove_suffix(4);
  std::vector<std::string> segments = non_empty_segments(path);
  if (segments.size() < 2) return std::nullopt;

  RepoRef ref;
  ref.host = text::lower(parts->host);
  ref.name = text::lower(segments.back());
  segments.pop_back();
  ref.owner = text::lower(text::join(segments, "/"));
  return ref;
}

std::optional<std::string> repo_key_from_remote(const std::optional<std::string>& url) {
  const std::optional<RepoRef> ref = parse_remote(url);
  if (!ref) return std::nullopt;
  return ref->key();
}

namespace {

// The origin's URL from the repository's config file where it is plain,
// else from git.
std::optional<std::string> remote_url(const std::filesystem::path& repo_root) {
  if (const platform::git::LocalValue url = platform::git::read_origin_url(repo_root); url.known) return url.value;
  return tools::git_tools::get_remote_url(repo_root);
}

}  // namespace

std::optional<std::string> repo_key_for(const std::filesystem::path& repo_root) {
  return repo_key_from_remote(remote_url(repo_root));
}

std::optional<std::string> strip_credentials(const std::optional<std::string>& url) {
  if (!url || url->empty()) return std::nullopt;
  std::string raw = text::strip(*url);
  if (const auto m = USERINFO_RE().search(raw)) {
    raw = m->str(1) + raw.substr(m->end);
  } else if (!SCHEME_RE().search(raw)) {
    raw = strip_scp_token(raw);
  }
  if (raw.empty()) return std::nullopt;
  return raw;
}

std::optional<std::string> origin_remote(const std::optional<std::filesystem::path>& repo_root) {
  if (!repo_root) return std::nullopt;
  try {
    return strip_credentials(remote_url(*repo_root));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorbix::shared_services::repo_identity
