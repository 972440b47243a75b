// The two sides of a failed sync step: a short, safe type name for results
// and the terminal, and on request a full report in a local debug log.
#include <cstdlib>

#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/sync_service/upload.hpp"

namespace vorbix::services::sync_service {

namespace {

namespace fs = platform::fs;

// A log past this size is cut to its tail before the next record.
constexpr std::uintmax_t SYNC_LOG_MAX_BYTES = 256000;
constexpr std::size_t SYNC_LOG_KEEP_BYTES = 128000;

// The report of an exception: its causes first, then its own type and message.
void append_report(std::string& out, const std::exception& exc) {
  try {
    std::rethrow_if_nested(exc);
  } catch (const std::exception& cause) {
    append_report(out, cause);
    out += "\nThe above exception was the direct cause of the following exception:\n\n";
  } catch (...) {
  }
  out += detail::_short_exc(exc);
  out += ": ";
  out += exc.what();
  out += '\n';
}

void trim_log(const Path& log) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(log, ec);
  if (ec || size <= SYNC_LOG_MAX_BYTES) return;
  const std::string content = fs::read_bytes(log);
  fs::WriteOptions options;
  options.make_parents = false;
  options.force_mode = true;
  fs::write_atomic(log, std::string_view(content).substr(content.size() - SYNC_LOG_KEEP_BYTES), options);
}

}  // namespace

bool vorbix_debug_enabled() {
  const char* raw = std::getenv("VORBIX_DEBUG");
  const std::string value = platform::text::lower(platform::text::strip(raw != nullptr ? raw : ""));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

namespace detail {

std::string _short_exc(const std::exception& exc) { return platform::errors::kind_name(exc); }

namespace {

// Appends one timestamped record of `body` (which ends in a newline) to the
// debug log, created 0600; the path when written.
std::optional<Path> append_record(const Path& repo_root, std::string_view stage, std::string body) {
  const Path log = paths::platform_dir(repo_root) / "logs" / "sync.log";
  fs::make_dirs(log.parent_path());
  trim_log(log);
  std::string record = "\n--- " + platform::time::utc_now_text() + " stage=" + std::string(stage) + " ---\n";
  record += body;
  record.pop_back();  // append_line ends the record with its own newline
  constexpr auto private_mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  fs::append_line(log, record, private_mode);
  // The append refused a link at the log, so the mode is the log's own.
  if (!fs::is_symlink(log)) {
    std::error_code ignored;
    std::filesystem::permissions(log, private_mode, std::filesystem::perm_options::replace, ignored);
  }
  return log;
}

}  // namespace

std::optional<Path> _write_sync_debug_log(const Path& repo_root, std::string_view stage,
                                          const std::exception& exc) noexcept {
  try {
    std::string report;
    append_report(report, exc);
    return append_record(repo_root, stage, std::move(report));
  } catch (...) {
    return std::nullopt;
  }
}

void _note_in_sync_debug_log(const Path& repo_root, std::string_view stage, std::string_view line) noexcept {
  try {
    if (vorbix_debug_enabled()) append_record(repo_root, stage, std::string(line) + "\n");
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace vorbix::services::sync_service
