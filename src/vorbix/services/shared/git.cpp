// The staged-diff hash and the git identity, read through git itself.
#include <nlohmann/json.hpp>

#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/shared.hpp"

namespace vorbix::services::shared {

namespace process = vorbix::platform::process;

namespace {

constexpr double kGitTimeout = 10.0;

process::RunOptions git_read_options(const std::optional<Path>& repo_root) {
  process::RunOptions options;
  if (repo_root) options.cwd = *repo_root;
  options.timeout = kGitTimeout;
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  return options;
}

std::string git_failure(const std::string& what, const process::RunResult& r) {
  if (!r.started) return what + " failed: git could not be run";
  if (r.timed_out) return what + " timed out";
  const auto lines = platform::text::splitlines(r.err);
  return what + " failed" + (lines.empty() ? std::string() : ": " + platform::text::strip(lines.front()));
}

std::string git_config_value(const Path& repo_root, const char* key) {
  auto r = process::run({"git", "config", "--get", key}, git_read_options(repo_root));
  return r.ok() ? platform::text::strip(r.out) : std::string();
}

}  // namespace

namespace {

// Streams `git diff --staged` into the hash, every CR dropped; `blank` tells
// whether the output held nothing but ASCII whitespace.
process::RunResult hash_staged_diff(const std::optional<Path>& repo_root, platform::crypto::Sha256& sha, bool& blank) {
  // The same bytes the pre-commit script and the agents hash: plain
  // `git diff --staged`, every CR dropped, so CRLF work trees hash alike.
  std::string chunk_without_cr;
  blank = true;
  return process::run_streaming({"git", "diff", "--staged"}, git_read_options(repo_root),
                                [&](std::string_view chunk) {
                                  chunk_without_cr.clear();
                                  for (char c : chunk) {
                                    if (c != '\r') chunk_without_cr += c;
                                    if (blank && c != ' ' && (c < '\t' || c > '\r')) blank = false;
                                  }
                                  sha.update(chunk_without_cr);
                                  return true;
                                });
}

}  // namespace

std::string get_staged_diff_hash(const std::optional<Path>& repo_root) {
  platform::crypto::Sha256 sha;
  bool blank = true;
  auto r = hash_staged_diff(repo_root, sha, blank);
  if (!r.ok()) throw Error(git_failure("git diff --staged", r));
  return sha.hex_digest();
}

std::optional<std::string> find_staged_diff_hash(const std::optional<Path>& repo_root) {
  try {
    platform::crypto::Sha256 sha;
    bool blank = true;
    auto r = hash_staged_diff(repo_root, sha, blank);
    if (!r.ok() || blank) return std::nullopt;
    return sha.hex_digest();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json detect_git_author(const Path& repo_root) {
  Json author = Json::object();
  if (auto name = git_config_value(repo_root, "user.name"); !name.empty()) author["name"] = name;
  if (auto email = git_config_value(repo_root, "user.email"); !email.empty()) author["email"] = email;
  return author;
}

}  // namespace vorbix::services::shared
