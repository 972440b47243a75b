// The delta files of the change specs a matched attestation names, sent one
// request per file; untouched scaffolds stay home.
#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "vorbix/commands/sync.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/spec_templates.hpp"
#include "vorbix/tools/git_tools.hpp"

namespace vorbix::commands::sync::detail {

namespace stdfs = std::filesystem;
namespace out = vorbix::display::output;
namespace text = vorbix::platform::text;
namespace templates = vorbix::services::spec_templates;
using platform::json::member;
using platform::value_text::truthy;

namespace {

std::string _plural(std::size_t n) { return n == 1 ? "delta" : "deltas"; }

// A file that may be sent: a regular file, no link, inside the repository,
// holding UTF-8 text. Throws Error with the reason otherwise.
std::string read_sendable(const Path& file, const Path& repo_root) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link named like a delta file reports as a link
  // and is refused even when its target is a regular file. A missing file or a failed query is
  // refused with the same message.
  const auto status = stdfs::symlink_status(file, ec);
  if (ec || status.type() != stdfs::file_type::regular)
    throw Error(file.filename().string() + " is not a regular file");
  // The check above covers only the last path component. A folder higher up may still be a link,
  // so the location is tested separately.
  if (!platform::fs::is_within(file, repo_root))
    throw Error(file.filename().string() + " lies outside the repository");
  std::string bytes = platform::fs::read_bytes(file);
  if (!text::is_valid_utf8(bytes)) throw Error(file.filename().string() + " is not UTF-8 text");
  return text::universal_newlines(bytes);
}

// The delta files of the source folder, in listing order.
std::vector<Path> delta_files(const Path& source) {
  std::vector<Path> files;
  std::error_code ec;
  // Errors go to ec instead of being thrown: a folder that cannot be opened gives an empty list,
  // and a failure halfway keeps the files found so far. Subfolders are not entered.
  for (stdfs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
    if (text::ends_with(it->path().filename().string(), ".md")) files.push_back(it->path());
  return files;
}

// Outcomes for one change spec, by domain. Each file sent or failed lands in exactly one list; an
// untouched scaffold lands in none. `unexpected` keeps the whole reply and `failed` the
// exception's text, for the warnings.
struct Tallies {
  std::vector<std::string> uploaded, unchanged, archived;
  std::vector<std::pair<std::string, Json>> unexpected;
  std::vector<std::pair<std::string, std::string>> failed;
};

// The order of the tests decides when a reply carries several marks: {"status": "active",
// "skipped": true} counts as unchanged, not uploaded, and "archived" wins over both. A reply that
// fits no test is kept for a warning, never counted as success.
void classify(const std::string& domain, const Json& reply, Tallies& t) {
  if (!reply.is_object()) {
    t.unexpected.emplace_back(domain, reply);
    return;
  }
  const Json& status = member(reply, "status");
  if (status == "archived")
    t.archived.push_back(domain);
  else if (truthy(member(reply, "skipped")))
    t.unchanged.push_back(domain);
  else if (status == "active" || truthy(member(reply, "merged")))
    t.uploaded.push_back(domain);
  else
    t.unexpected.emplace_back(domain, reply);
}

void print_slug(const std::string& slug, const Tallies& t) {
  const std::string shown = out::escape(slug);
  // Each non-empty list adds 1. Two uploaded and one unchanged give kinds = 2 and the line "2
  // uploaded, 1 tracked"; a single kind gets its own fuller sentence. With 0, only the warnings
  // below can print, so a change made up of scaffolds prints nothing here.
  const int kinds = !t.uploaded.empty() + !t.unchanged.empty() + !t.archived.empty();
  if (kinds > 1) {
    std::vector<std::string> parts;
    if (!t.uploaded.empty()) parts.push_back(std::to_string(t.uploaded.size()) + " uploaded");
    if (!t.unchanged.empty()) parts.push_back(std::to_string(t.unchanged.size()) + " tracked");
    if (!t.archived.empty()) parts.push_back(std::to_string(t.archived.size()) + " already merged");
    out::success(shown + " — " + text::join(parts, ", "));
  } else if (!t.uploaded.empty()) {
    out::success(shown + " — uploaded " + std::to_string(t.uploaded.size()) + " " + _plural(t.uploaded.size()) +
                 " (pending PR merge)");
  } else if (!t.unchanged.empty()) {
    out::success(shown + " — " + std::to_string(t.unchanged.size()) + " " + _plural(t.unchanged.size()) + " tracked");
  } else if (!t.archived.empty()) {
    out::success(shown + " — already merged (" + std::to_string(t.archived.size()) + " " +
                 _plural(t.archived.size()) + ")");
  }
  for (const auto& [domain, error] : t.failed)
    out::warning("  " + shown + "/" + out::escape(domain) + ": upload failed — " + out::escape(error));
  for (const auto& [domain, reply] : t.unexpected)
    out::warning("  " + shown + "/" + out::escape(domain) + ": unexpected response " +
                 out::escape(platform::json::dumps(reply)));
}

}  // namespace

// Rebuilds the template that belongs to this stem and compares. Technical templates are looked up
// first, then the plain "delta" one; any other stem, such as "billing", is filled in as the domain
// of the capability template.
bool _is_stub(const std::string& stem, const std::string& content) {
  std::string template_text;
  if (const std::string* technical = templates::technical_delta_template(stem))
    template_text = *technical;
  else if (stem == "delta")
    template_text = templates::DELTA_SPEC_TEMPLATE;
  else
    template_text = templates::fill(templates::CAPABILITY_DELTA_TEMPLATE, "domain", stem);
  // Line endings and outer whitespace do not count as edits; any other difference makes the file
  // sendable.
  return text::strip(text::universal_newlines(content)) == text::strip(template_text);
}

// Problems with a folder or file become warnings, and nothing is returned, so a failed delta does
// not change the exit status that _linked_road takes from the attestation upload.
void _upload_pending_deltas(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                            const Json& project_id, const std::vector<std::string>& change_spec_slugs) {
  if (change_spec_slugs.empty()) return;
  const Path changes = paths::changes_dir(repo_root);
  std::error_code ec;
  if (!stdfs::exists(changes, ec)) return;
  const std::optional<std::string> branch = tools::git_tools::get_current_branch(repo_root);
  out::console().print("  [dim]change specs[/dim]");

  for (const std::string& slug : change_spec_slugs) {
    const std::string shown = out::escape(slug);
    const Path change = changes / slug;
    if (!stdfs::is_directory(change, ec)) {
      out::warning("Referenced change spec '" + shown + "' not found in .vorbix/changes/ — skipping");
      continue;
    }
    // "deltas" wins as soon as it exists: if it is empty, the change is skipped with a warning and
    // "specs" is not consulted.
    Path source;
    if (stdfs::exists(change / "deltas", ec)) {
      source = change / "deltas";
    } else if (stdfs::exists(change / "specs", ec)) {
      out::warning("Change spec '" + shown +
                   "' uses legacy 'specs/' folder — rename it to 'deltas/' (vorbix sync auto-migrates when no "
                   "'deltas/' folder already exists)");
      source = change / "specs";
    } else {
      out::warning("Change spec '" + shown + "' has no delta specs — skipping");
      continue;
    }
    const std::vector<Path> files = delta_files(source);
    if (files.empty()) {
      out::warning("Change spec '" + shown + "' has no delta specs in " +
                   out::escape(source.lexically_relative(repo_root).string()) + " — skipping");
      continue;
    }

    Tallies tallies;
    for (const Path& file : files) {
      const std::string name = file.filename().string();
      // Dropping three characters is safe because delta_files returns only names ending in ".md":
      // "billing.md" becomes "billing".
      const std::string stem = name.substr(0, name.size() - 3);
      // Only the domain sent and shown is renamed; _is_stub still needs the stem "delta" to pick
      // its template.
      const std::string domain = stem == "delta" ? "general" : stem;
      // The try encloses a single file, so one unreadable file or failed request leaves the rest
      // to be sent.
      try {
        const std::string delta = read_sendable(file, repo_root);
        if (_is_stub(stem, delta)) continue;
        Json payload = Json::object();
        payload["domain"] = domain;
        payload["delta"] = delta;
        if (branch && !branch->empty()) payload["branch_name"] = *branch;
        // Companions go along with every delta of the change. One that read_sendable refuses
        // throws before the request, so each edited delta of this change is then listed as failed
        // rather than sent without it.
        for (const char* companion : {"proposal", "design", "tasks"}) {
          const Path companion_file = change / (std::string(companion) + ".md");
          if (platform::fs::exists_no_follow(companion_file))
            payload[companion] = read_sendable(companion_file, repo_root);
        }
        classify(domain, protocol::http_client::upload_change_spec_deltas(api_key, api_url, project_id, slug, payload),
                 tallies);
      } catch (const std::exception& e) {
        tallies.failed.emplace_back(domain, e.what());
      }
    }
    print_slug(slug, tallies);
  }
  out::console().print();
}

}  // namespace vorbix::commands::sync::detail
