#pragma once
// The repository key "host/owner/name" derived from the origin remote (the
// same rules hold on the hosted service), and the origin URL with userinfo removed.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorbix::shared_services::repo_identity {

// Where a repository lives, who owns it and what it is called. It stores what
// it is given; parse_remote, its only producer, lower-cases the fields.
struct RepoRef {
  std::string host;
  std::string owner;  // every path segment but the last, joined with "/"
  std::string name;   // the last path segment without one trailing ".git"

  std::string key() const { return host + "/" + owner + "/" + name; }
  bool operator==(const RepoRef&) const = default;
};

// The RepoRef of a remote URL (scp-like, ssh, http(s) or any other scheme),
// or nullopt when the text is not a remote. Never throws for any text.
std::optional<RepoRef> parse_remote(const std::optional<std::string>& url);

// parse_remote(url)->key(), or nullopt.
std::optional<std::string> repo_key_from_remote(const std::optional<std::string>& url);

// The key of the repository's "origin" remote; nullopt without an origin,
// outside a repository, or on any failure the git tools absorb.
std::optional<std::string> repo_key_for(const std::filesystem::path& repo_root);

// The URL with its userinfo (user name, password or token) removed and the
// rest kept exactly as written; nullopt for empty or blank text.
std::optional<std::string> strip_credentials(const std::optional<std::string>& url);

// strip_credentials of the origin URL; nullopt for a null root, no origin, or
// any error (it never throws a std::exception).
std::optional<std::string> origin_remote(const std::optional<std::filesystem::path>& repo_root);

}  // namespace vorbix::shared_services::repo_identity

template <>
struct std::hash<vorbix::shared_services::repo_identity::RepoRef> {
  std::size_t operator()(const vorbix::shared_services::repo_identity::RepoRef& r) const noexcept {
    std::hash<std::string> h;
    std::size_t seed = h(r.host);
    seed ^= h(r.owner) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(r.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};
