// The repository's .mcp.json entry: the launch form, the obsolete forms that
// are replaced, the install that keeps every other member, and its removal.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "vorbix/services/mcp_entries.hpp"
#include "vorbix/services/mcp_entries/internal.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::services::mcp_entries {

namespace installer = vorbix::hooks::installer;
namespace text = vorbix::platform::text;
using platform::json::member;

namespace {

// Missing and null args read as an empty array. A value of another type is passed through, so
// callers still have to test is_array before they index or iterate.
const Json& args_of(const Json& entry) {
  static const Json empty = Json::array();
  const Json& args = member(entry, "args");
  return args.is_null() ? empty : args;
}

bool command_is(const Json& entry, std::string_view command) {
  const Json& c = member(entry, "command");
  return c.is_string() && c.get_ref<const std::string&>() == command;
}

// Length, order and text must all agree, so an entry to which someone added an argument is not
// taken for one of the old forms.
bool args_are(const Json& entry, const std::vector<std::string>& wanted) {
  const Json& args = args_of(entry);
  if (!args.is_array() || args.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!args[i].is_string() || args[i].get_ref<const std::string&>() != wanted[i]) return false;
  }
  return true;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A drive with a root ("C:\", "C:/"), or a UNC prefix "\\server\share".
bool is_windows_absolute(std::string_view s) {
  // The cast is needed because isalpha is undefined for negative values, which bytes above 127
  // become where char is signed.
  if (s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && is_separator(s[2])) return true;
  // Five characters are the shortest UNC form, as in \\s\x.
  if (s.size() < 5 || !is_separator(s[0]) || !is_separator(s[1])) return false;
  const auto server_end = std::find_if(s.begin() + 2, s.end(), is_separator);
  // The server name must not be empty and a separator must follow it: \\server alone names no
  // share and fails.
  if (server_end == s.begin() + 2 || server_end == s.end()) return false;
  const auto share_begin = server_end + 1;
  return share_begin != s.end() && !is_separator(*share_begin);
}

bool names_the_program(std::string_view last) {
  const std::string lowered = text::lower(last);
  return lowered == "vorbix" || lowered == "vorbix.exe";
}

// Null, false, zero, "", [] and {}: a `vorbix` member that holds nothing.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();
}

}  // namespace

LaunchPair _vorbix_mcp_command() { return {"vorbix", {"mcp", "serve"}}; }

// The package name is searched for within each argument, so it is found after options such as -y
// and with a version suffix.
bool _is_old_ts_server(const Json& entry) {
  if (!command_is(entry, "npx")) return false;
  const Json& args = args_of(entry);
  if (!args.is_array()) return false;
  return std::any_of(args.begin(), args.end(), [](const Json& a) {
    return a.is_string() && a.get_ref<const std::string&>().find("@vorbix/mcp-server") != std::string::npos;
  });
}

bool _is_broken_uvx_entry(const Json& entry) {
  return command_is(entry, "uvx") && args_are(entry, {"vorbix[mcp]", "mcp", "serve"});
}

bool _is_zero_install_entry(const Json& entry) {
  return command_is(entry, "uvx") && args_are(entry, {"--with", "vorbix[mcp]", "vorbix", "mcp", "serve"});
}

// Matches an absolute path whose last component is the program: /usr/local/bin/vorbix does, bare
// vorbix and ./vorbix do not. The args are not looked at, so such an entry is replaced whatever it
// passes.
bool _is_machine_specific_vorbix_entry(const Json& entry) {
  const Json& c = member(entry, "command");
  if (!c.is_string()) return false;
  const std::string_view s = c.get_ref<const std::string&>();
  if (!s.empty() && s[0] == '/' && names_the_program(s.substr(s.rfind('/') + 1))) return true;
  if (!is_windows_absolute(s)) return false;
  const auto last = s.find_last_of("/\\");
  // Either separator may come last in a Windows path, and is_windows_absolute has already made
  // sure that there is one.
  return names_the_program(s.substr(last + 1));
}

bool install_vorbix_entry(const Path& repo_root, const Json& /*project_id*/, const std::string& /*api_url*/,
                          const std::optional<std::string>& /*api_key*/) {
  const Path file = repo_root / ".mcp.json";
  // This always throws, so the code after each check can rely on the condition it tested. Thrown
  // inside the callback, the error leaves before the document is changed.
  const auto refuse = [&](const std::string& why) {
    throw ValueError("cannot update " + file.string() + ": " + why + "; it was left as it is");
  };
  const auto outcome = installer::_config_transaction(
      file,
      [&](Json* document) {
        if (!document) refuse("it is not a readable JSON object");
        // This is a copy: the changes reach the document when it is moved back at the end, and a
        // sound entry leaves the document untouched.
        Json servers = document->contains("mcpServers") ? (*document)["mcpServers"] : Json::object();
        if (!servers.is_object()) refuse("its mcpServers is not an object");
        const Json& entry = member(servers, "vorbix");
        // A missing member reads as null and so counts as empty. Missing, null and {} therefore
        // all get a new entry, while a non-empty string or array is refused below.
        const bool empty = is_empty_value(entry);
        if (!empty && !entry.is_object()) refuse("its vorbix server is not an object");
        if (!empty && !_is_old_ts_server(entry) && !_is_broken_uvx_entry(entry) && !_is_zero_install_entry(entry) &&
            !_is_machine_specific_vorbix_entry(entry)) {
          return;  // a sound entry, whatever its form: the user's choice stands
        }
        const LaunchPair launch = _vorbix_mcp_command();
        // The old entry is replaced whole, so members such as env are not carried over. The
        // assignment may change or move what `entry` refers to, so it must not be read after this.
        servers["vorbix"] = Json{{"command", launch.command}, {"args", launch.args}};
        (*document)["mcpServers"] = std::move(servers);
      },
      detail::file_options());
  // A failed write is the one outcome turned into an error; when nothing was written because
  // nothing changed, the result is false.
  if (outcome == installer::TransactionOutcome::write_failed) throw OSError("cannot write " + file.string());
  return outcome == installer::TransactionOutcome::written;
}

std::optional<Path> find_mcp_config(const std::optional<Path>& repo_root) {
  const Path root = repo_root ? *repo_root : std::filesystem::current_path();
  const Path candidate = root / ".mcp.json";
  std::error_code ec;
  // symlink_status does not follow links, so a .mcp.json link whose target is gone is still
  // reported.
  if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  return std::nullopt;
}

// Unlike the install, removal does not ask about the entry's form: one the user wrote under this
// name goes too.
void remove_vorbix_entry(const Path& repo_root) { _remove_mcp_json_entry(repo_root / ".mcp.json", "mcpServers"); }

}  // namespace vorbix::services::mcp_entries
