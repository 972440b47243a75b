// Change specs the service reports as merged move out of the working set
// into .vorbix/changes/.archived/<slug>/.
#include <set>
#include <system_error>
#include <unistd.h>

#include "vorbix/commands/sync.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/records.hpp"

namespace vorbix::commands::sync::detail {

namespace stdfs = std::filesystem;
namespace out = vorbix::display::output;
using platform::json::member;

namespace {

// A rename, else (across file systems) a copy followed by removal of the
// source. Throws filesystem_error.
void move_tree(const Path& from, const Path& to) {
  try {
    // Tried first. A refused link is rethrown at once, because falling through to the plain rename
    // below would go around that refusal.
    platform::fs::rename_replace(from, to);
    return;
  } catch (const platform::fs::LinkRefused&) {
    throw;
  } catch (const OSError&) {
    // Another device, or gone: told apart below.
  }
  std::error_code ec;
  // The rename is repeated for its error code: a cross-device error leads to the copy, and another
  // error is thrown with both paths.
  stdfs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw stdfs::filesystem_error("cannot move", from, to, ec);
  // Links are copied as links instead of being followed. A failed copy throws before remove_all,
  // so the source is still whole then.
  stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  stdfs::remove_all(from);
}

// Holds the replacement move in a function-local static, which is set through set_move_for_tests.
// An empty function makes move() use move_tree.
MoveFn& move_fn() {
  static MoveFn fn;
  return fn;
}

void move(const Path& from, const Path& to) {
  if (move_fn())
    move_fn()(from, to);
  else
    move_tree(from, to);
}

// The name quoted for a message: single quotes, escapes inside.
std::string quoted(const std::string& name) { return out::escape(platform::value_text::repr(Json(name))); }

// Names starting with a dot are skipped, which keeps .archived itself out of the list. A directory
// that cannot be read ends the loop and returns the names found so far.
std::vector<std::string> local_slugs(const Path& changes) {
  std::vector<std::string> slugs;
  std::error_code ec;
  for (stdfs::directory_iterator it(changes, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code dir_ec;
    if (stdfs::is_directory(it->path(), dir_ec)) slugs.push_back(name);
  }
  return slugs;
}

}  // namespace

void set_move_for_tests(MoveFn fn) { move_fn() = std::move(fn); }

void _archive_locally(const Path& feature_dir) {
  const std::string slug = feature_dir.filename().string();
  // The slug becomes part of the paths built below, so it is checked before anything is created or
  // moved.
  if (!records::is_change_spec_slug(slug)) {
    out::warning("Refusing to archive invalid slug: " + quoted(slug));
    return;
  }
  const Path archive_root = feature_dir.parent_path() / ".archived";
  // Made first, so that a link standing at .archived is refused before the
  // destination is resolved through it.
  try {
    platform::fs::make_dirs(archive_root);
  } catch (const std::exception& e) {
    out::warning("Could not create .archived/ directory: " + out::escape(e.what()));
    return;
  }
  Path root_resolved, destination;
  try {
    root_resolved = stdfs::weakly_canonical(archive_root);
    // Resolving the full destination also follows a link that stands at the slug's place, so the
    // check below sees where the move would really land.
    destination = stdfs::weakly_canonical(root_resolved / slug);
  } catch (const stdfs::filesystem_error& e) {
    out::warning("Could not resolve archive destination for " + quoted(slug) + ": " + out::escape(e.what()));
    return;
  }
  const auto rel = destination.lexically_relative(root_resolved);
  // With the root at /r/.archived, /r/.archived/foo gives \"foo\" and passes, while /r/other gives
  // \"../other\" and is refused. \".\" would mean replacing the archive root itself.
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    out::warning("Refusing to archive " + quoted(slug) + ": destination escapes .archived/");
    return;
  }
  std::error_code ec;
  // An earlier archived copy is set aside, not removed, until the move has
  // succeeded: a failed move puts it back.
  const Path aside = root_resolved / ("." + slug + ".replaced-" + std::to_string(::getpid()));
  const bool had_copy = platform::fs::exists_no_follow(destination);
  if (had_copy) {
    try {
      // Clears a leftover of the same name, so the earlier copy can take that place.
      platform::fs::remove_no_follow(aside);
      platform::fs::rename_replace(destination, aside);
    } catch (const std::exception& e) {
      out::warning("Could not remove pre-existing " + out::escape(destination.string()) + ": " +
                   out::escape(e.what()));
      return;
    }
  }
  try {
    move(feature_dir, destination);
  } catch (const std::exception& e) {
    // The earlier copy goes back before the warning is printed, and the warning carries the error
    // of the move, not of the restore.
    if (had_copy) {
      try {
        platform::fs::rename_replace(aside, destination);
      } catch (const std::exception&) {
      }
    }
    out::warning("Could not archive " + quoted(slug) + " locally: " + out::escape(e.what()));
    return;
  }
  if (had_copy) {
    // The move has already succeeded, so failing to delete the copy set aside does not turn the
    // result into a warning.
    try {
      platform::fs::remove_no_follow(aside);
    } catch (const std::exception&) {
    }
  }
  out::success(out::escape(slug) + " — merged upstream, moved local copy to " + out::escape(destination.string()));
}

void _cleanup_archived_locals(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                              const Json& project_id) {
  if (!platform::value_text::truthy(project_id)) return;
  const Path changes = paths::changes_dir(repo_root);
  std::error_code ec;
  if (!stdfs::is_directory(changes, ec)) return;
  // The names are collected before anything moves, so the directory is not changed while it is
  // being iterated. With no local change specs, no request is sent.
  const std::vector<std::string> slugs = local_slugs(changes);
  if (slugs.empty()) return;

  Json records;
  try {
    // Asks for all statuses because the decision below needs both the archived and the active
    // records.
    records = protocol::http_client::fetch_change_specs(api_key, api_url, project_id, "all");
  } catch (const std::runtime_error& e) {
    out::warning("Could not query change specs: " + out::escape(e.what()));
    return;
  }
  std::set<std::string> active, archived;
  if (records.is_array())
    for (const Json& record : records) {
      const Json& slug = member(record, "feature_slug");
      if (!slug.is_string()) continue;
      const Json& status = member(record, "status");
      if (status == "active") active.insert(slug.get<std::string>());
      if (status == "archived") archived.insert(slug.get<std::string>());
    }
  for (const std::string& slug : slugs)
    if (archived.count(slug) && !active.count(slug)) _archive_locally(changes / slug);
}

}  // namespace vorbix::commands::sync::detail
