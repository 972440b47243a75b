// Codex CLI's entry: a [mcp_servers.vorbix] table appended to
// .codex/config.toml, and removed again with its sub-tables. The rest of the
// file is never rewritten by the append.
#include <toml++/toml.h>

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "vorbix/services/mcp_entries.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/hooks/installer.hpp"

namespace vorbix::services::mcp_entries {

namespace fs = vorbix::platform::fs;
namespace text = vorbix::platform::text;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "[mcp_servers.vorbix]";

// The file as text with CR LF and CR read as LF; throws OSError, and
// UnicodeDecodeError for bytes that are not UTF-8.
std::string read_text(const Path& path) {
  const std::string bytes = fs::read_bytes(path);
  if (!text::is_valid_utf8(bytes)) throw UnicodeDecodeError(path.string() + " is not UTF-8 text");
  return text::universal_newlines(bytes);
}

// Whether appending a table would define the server twice or break the
// file: the server is already there, or mcp_servers is not a table that a
// header may extend. Unparseable text falls back to a text test.
bool table_present_or_blocked(const std::string& existing) {
  try {
    const toml::table document = toml::parse(existing);
    const toml::node_view servers = document["mcp_servers"];
    if (!servers) return false;
    const toml::table* table = servers.as_table();
    return !table || table->is_inline() || table->contains("vorbix");
  } catch (const std::exception&) {
    return existing.find(kHeader) != std::string::npos;
  }
}

std::string quoted(const std::string& s) { return platform::json::dumps(Json(s)); }

bool append(const Path& path, const std::string& data) {
  // A repository's link that leads out of it is never written through.
  const auto target = fs::write_target(path);
  if (!target) return false;
  const int fd = fs::open_file(*target, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return false;
  bool ok = true;
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

bool _install_mcp_codex_toml(const Path& config_path, const std::string& command, const std::vector<std::string>& args) {
  hooks::installer::AgentFileLock lock(config_path);
  std::error_code ec;
  const bool exists = stdfs::exists(config_path, ec);
  std::string existing;
  if (exists) {
    try {
      existing = read_text(config_path);
    } catch (const OSError&) {
      return false;
    }
    if (table_present_or_blocked(existing)) return false;
  }
  std::string block = "\n" + std::string(kHeader) + "\ncommand = " + quoted(command) + "\nargs = [";
  for (std::size_t i = 0; i < args.size(); ++i) block += (i ? ", " : "") + quoted(args[i]);
  block += "]\n";
  if (!existing.empty() && existing.back() != '\n') block = "\n" + block;
  try {
    fs::make_dirs(config_path.parent_path());
  } catch (const std::exception&) {
    return false;
  }
  return append(config_path, block);
}

void _remove_mcp_codex_toml(const Path& config_path) {
  std::error_code ec;
  if (!stdfs::exists(config_path, ec)) return;
  hooks::installer::AgentFileLock lock(config_path);
  std::string content;
  try {
    content = read_text(config_path);
  } catch (const OSError&) {
    return;
  }
  if (content.find(kHeader) == std::string::npos) return;
  std::vector<std::string> kept;
  bool in_block = false;
  for (const auto& line : text::split(content, "\n")) {
    const std::string stripped = text::strip(line);
    if (stripped == kHeader) {
      in_block = true;
    } else if (in_block) {
      if (text::starts_with(stripped, "[") && !text::starts_with(stripped.substr(1), "mcp_servers.vorbix.")) {
        in_block = false;
        kept.push_back(line);
      }
    } else {
      kept.push_back(line);
    }
  }
  try {
    const auto target = fs::write_target(config_path);
    if (!target) return;
    fs::WriteOptions options;
    options.mode = stdfs::perms(0644);
    options.make_parents = false;
    fs::write_atomic(*target, text::join(kept, "\n"), options);
  } catch (const std::exception&) {
  }
}

}  // namespace vorbix::services::mcp_entries
