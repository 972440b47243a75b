// Session pointers: small YAML files binding an agent session (or the whole
// repository, under "default") to a change slug, ad hoc slugs for sessions
// bound to nothing, and the order in which the active slug is resolved.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vorbix/agents/registry.hpp"
#include "vorbix/agents/session_resolution.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/ledger_service/internal.hpp"

namespace vorbix::services::ledger_service {

using internal::member;

namespace {

constexpr std::string_view DEFAULT_KEY = "default";
constexpr std::string_view POINTER_PREFIX = ".active-";
constexpr std::size_t MAX_KEY_LENGTH = 128;
// ".reserved-<ad hoc slug>" in the ledger directory: neither a pointer nor a
// ledger to whoever lists that directory.
constexpr std::string_view RESERVATION_PREFIX = ".reserved-";

// A variable that is set but empty counts as unset.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string key_of(const SessionIdentity& identity) {
  static const auto& unsafe = platform::regex::cached(R"([^\w-])");
  return platform::text::prefix(unsafe.replace_all(identity.provider + "-" + identity.session_id, "-"), MAX_KEY_LENGTH);
}

// The slug a pointer mapping carries; nullopt when it has none.
std::optional<std::string> slug_of(const Json& pointer) {
  const Json& slug = member(pointer, "slug");
  if (!slug.is_string() || slug.get_ref<const std::string&>().empty()) return std::nullopt;
  return slug.get<std::string>();
}

std::optional<std::string> pointer_slug(const stdfs::path& repo_root, const std::string& key) {
  auto pointer = detail::_read_pointer(repo_root, key);
  return pointer ? slug_of(*pointer) : std::nullopt;
}

std::optional<Json> load_pointer_file(const stdfs::path& file) {
  const std::string content = platform::fs::read_bytes(file);
  if (!platform::text::is_valid_utf8(content)) return std::nullopt;
  return platform::yaml::load(content);
}

// True when this call created `file`, false when something was there already:
// among concurrent callers exactly one gets true.
bool create_exclusive(const stdfs::path& file) {
  const int fd = platform::fs::open_file(file, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  throw OSError("cannot create " + file.string() + ": " + std::strerror(errno));
}

// Reservations only guard today's numbers; earlier days' go with the next mint.
void drop_reservations_of_other_days(const stdfs::path& dir, const std::string& stamp) {
  const std::string any_day = std::string(RESERVATION_PREFIX) + "adhoc-";
  const std::string today = any_day + stamp + "-";
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!platform::text::starts_with(name, any_day) || platform::text::starts_with(name, today)) continue;
    try {
      platform::fs::remove_no_follow(entry.path());
    } catch (const std::exception&) {
      // Left for the next mint; it guards nothing today.
    }
  }
}

}  // namespace

std::optional<SessionIdentity> session_identity(const SessionArgs& args) {
  std::optional<std::string> raw_agent = non_empty(args.agent);
  if (!raw_agent) raw_agent = env("VORBIX_AGENT");
  // A loop harness's session outranks whatever session id the caller holds.
  std::optional<std::string> raw_session = env("VORBIX_LOOP_SESSION_ID");
  if (!raw_session) raw_session = non_empty(args.session_id);
  if (!raw_session) raw_session = env("VORBIX_SESSION_ID");
  if (raw_agent && !raw_session) {
    raw_session = agents::session_resolution::native_session_id(agents::registry::normalize_agent_name(*raw_agent));
  }
  if (!raw_agent || !raw_session) return std::nullopt;
  return SessionIdentity{agents::registry::normalize_agent_name(*raw_agent), *raw_session};
}

std::string resolve_pointer_key(const std::optional<std::string>& session_id, const std::optional<std::string>& agent) {
  auto identity = session_identity(SessionArgs{agent, session_id});
  return identity ? key_of(*identity) : std::string(DEFAULT_KEY);
}

namespace detail {

std::optional<Json> _read_pointer(const stdfs::path& repo_root, const std::string& key) {
  try {
    const auto file = paths::ledger_pointer(repo_root, key);
    auto modified = platform::fs::mtime(file);
    if (!modified) return std::nullopt;
    if (platform::time::now_seconds() - *modified > POINTER_TTL_SECONDS) {
      platform::fs::remove_no_follow(file);
      return std::nullopt;
    }
    auto pointer = load_pointer_file(file);
    if (!pointer || !pointer->is_object() || !slug_of(*pointer)) return std::nullopt;
    return pointer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void _write_pointer(const stdfs::path& repo_root, const std::string& key, const std::string& slug,
                    const std::optional<std::string>& session_id) {
  platform::fs::make_dirs(paths::ledger_dir(repo_root));
  Json pointer = Json::object();
  pointer["created_at"] = _utc_now();
  pointer["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  pointer["slug"] = slug;
  platform::yaml::EmitOptions emit;
  emit.sort_keys = true;
  platform::fs::WriteOptions write;
  write.mode = stdfs::perms(0644);
  platform::fs::write_atomic(paths::ledger_pointer(repo_root, key), platform::yaml::dump(pointer, emit), write);
}

std::string _mint_adhoc_slug(const stdfs::path& repo_root) {
  const std::string stamp = platform::time::format_utc(platform::time::now(), "%Y%m%d");
  const auto dir = paths::ledger_dir(repo_root);
  platform::fs::make_dirs(dir);
  drop_reservations_of_other_days(dir, stamp);
  const auto taken = in_flight_slugs(repo_root);
  for (int n = 1;; ++n) {
    std::string candidate = "adhoc-" + stamp + "-" + std::to_string(n);
    if (std::find(taken.begin(), taken.end(), candidate) != taken.end()) continue;
    // A sealed ledger whose commit failed is out of flight yet still on disk;
    // reusing its slug would chain a new change after its "sealed".
    std::error_code ec;
    if (stdfs::exists(paths::ledger_jsonl(repo_root, candidate), ec)) continue;
    // Two sessions minting at once must not share a change, and a change
    // archived earlier today must not lend its name to the next one: the
    // number is taken by creating its reservation, which stays all day.
    if (create_exclusive(dir / (std::string(RESERVATION_PREFIX) + candidate))) return candidate;
  }
}

}  // namespace detail

void clear_pointers_for_slug(const stdfs::path& repo_root, std::string_view slug) {
  const auto dir = paths::ledger_dir(repo_root);
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    if (!platform::text::starts_with(entry.path().filename().string(), POINTER_PREFIX)) continue;
    try {
      auto pointer = load_pointer_file(entry.path());
      if (pointer && internal::text_equals(member(*pointer, "slug"), slug)) platform::fs::remove_no_follow(entry.path());
    } catch (const std::exception&) {
      // An unreadable pointer is skipped; the walk goes on.
    }
  }
}

std::optional<std::string> resolve_slug(const stdfs::path& repo_root, const SlugArgs& args) {
  if (auto slug = non_empty(args.explicit_slug)) return slug;
  const std::string key = resolve_pointer_key(args.session_id, args.agent);
  if (auto slug = pointer_slug(repo_root, key)) return slug;
  if (key != DEFAULT_KEY) {
    if (auto slug = pointer_slug(repo_root, std::string(DEFAULT_KEY))) return slug;
  }
  const auto flying = in_flight_slugs(repo_root);
  if (flying.size() == 1) return flying.front();
  if (!args.allow_mint) return std::nullopt;
  const std::string slug = detail::_mint_adhoc_slug(repo_root);
  detail::_write_pointer(repo_root, key, slug, args.session_id);
  return slug;
}

std::optional<std::string> resolve_session_slug(const stdfs::path& repo_root, const SessionSlugArgs& args) {
  if (auto slug = non_empty(args.explicit_slug)) return slug;
  auto identity = session_identity(SessionArgs{args.agent, args.session_id});
  if (!identity) return std::nullopt;
  return pointer_slug(repo_root, key_of(*identity));
}

std::optional<std::string> bind_session_slug(const stdfs::path& repo_root, const SessionArgs& args) {
  auto identity = session_identity(args);
  if (!identity) return std::nullopt;
  const std::string slug = detail::_mint_adhoc_slug(repo_root);
  detail::_write_pointer(repo_root, key_of(*identity), slug, identity->session_id);
  return slug;
}

}  // namespace vorbix::services::ledger_service
