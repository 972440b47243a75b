// The runner of the doctor's table, and the git and file readers its checks
// share.
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/doctor_service/internal.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::services::doctor_service {

namespace {

namespace stdfs = std::filesystem;
namespace text = platform::text;

struct Entry {
  const char* id;
  const char* label;
  DoctorCheck (*check)(const Path&);
};

// The report, in its order.
constexpr Entry kChecks[] = {
    {"git_config", "git config", detail::check_git_config},
    {"git_hooks", "git hooks", detail::check_git_hooks},
    {"project_config", "project config", detail::check_project_config},
    {"rules_cache", "rules cache", detail::check_rules_cache},
    {"agent_hooks", "agent hooks", detail::check_agent_hooks},
    {"hook_manager", "hook manager", detail::check_hook_manager},
    {"shareable_harness", "shareable harness", detail::check_shareable_harness},
};

// Offset and reason of the first byte that breaks UTF-8, as a decoder
// reports it.
std::string decode_failure(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                     : lead >= 0xF0 && lead < 0xF5       ? 4
                                                                         : 0;
    if (length == 0)
      return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid start byte", lead, i);
    if (!text::is_valid_utf8(bytes.substr(i, length)))
      return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid continuation byte", lead,
                         i);
    i += length;
  }
  return "'utf-8' codec can't decode the text";
}

}  // namespace

std::string_view status_value(CheckStatus status) noexcept {
  switch (status) {
    case CheckStatus::PASS: return "pass";
    case CheckStatus::FAIL: return "fail";
    case CheckStatus::WARN: return "warn";
  }
  return "fail";
}

std::string internal::read_utf8(const Path& file) {
  std::string content = platform::fs::read_bytes(file);
  if (!text::is_valid_utf8(content)) throw UnicodeDecodeError(decode_failure(content));
  return content;
}

internal::Loaded internal::load_yaml_file(const Path& file) {
  try {
    return {platform::yaml::load(read_utf8(file)), std::nullopt};
  } catch (const OSError& e) {
    return {nullptr, e.what()};
  } catch (const ValueError& e) {  // UnicodeDecodeError and the YAML reader's errors
    return {nullptr, e.what()};
  }
}

std::optional<Json> internal::parse_json_file(const Path& file) {
  const std::string content = read_utf8(file);
  // A byte-order mark is no JSON; the installer leaves such a file alone.
  if (text::starts_with(content, "\xEF\xBB\xBF")) return std::nullopt;
  return platform::json::try_loads(content);
}

platform::process::RunResult internal::git(const Path& repo_root, const std::vector<std::string>& args) {
  std::error_code ec;
  // A missing directory is git that cannot start.
  if (!stdfs::is_directory(repo_root, ec)) return {};
  return platform::git::run_git(args, repo_root);
}

namespace detail {

std::optional<std::string> _git_config(const Path& repo_root, const std::string& key) {
  const auto result = internal::git(repo_root, {"config", key});
  if (!result.ok()) return std::nullopt;
  std::string value = text::strip(text::decode_lossy(result.out));
  if (value.empty()) return std::nullopt;
  return value;
}

bool _is_git_repo(const Path& repo_root) {
  if (platform::fs::exists_no_follow(repo_root / ".git")) return true;
  return _git_config(repo_root, "core.bare").has_value();
}

}  // namespace detail

std::vector<DoctorCheck> run_doctor_checks(const Path& repo_root) {
  // An earlier version's set-up is told as set up, and recorded by the
  // next run that may write.
  const shared_services::shared::ReadOnlyAnswers read_only;
  std::vector<DoctorCheck> rows;
  for (const Entry& entry : kChecks) {
    try {
      rows.push_back(entry.check(repo_root));
    } catch (const std::exception& e) {
      rows.push_back(internal::row(entry.id, entry.label, CheckStatus::FAIL,
                                   "check crashed: " + platform::errors::kind_name(e) + ": " + e.what()));
    }
  }
  // A row only where Aider is at work: elsewhere it would be noise.
  try {
    if (auto aider = detail::check_aider(repo_root)) rows.push_back(std::move(*aider));
  } catch (const std::exception& e) {
    rows.push_back(internal::row("aider", "aider commits", CheckStatus::FAIL,
                                 "check crashed: " + platform::errors::kind_name(e) + ": " + e.what()));
  }
  // A row only where another vorbix is the one the hooks find (asked by
  // the vorbix executable, not a program that links the checks).
  try {
    const char* path = std::getenv("PATH");
    const Path self = platform::process::self_executable();
    if (self.filename() != "vorbix") return rows;
    if (auto shadow = detail::check_path_shadow(path != nullptr ? path : "", self)) rows.push_back(std::move(*shadow));
  } catch (const std::exception& e) {
    rows.push_back(internal::row("vorbix_on_path", "vorbix on PATH", CheckStatus::FAIL,
                                 "check crashed: " + platform::errors::kind_name(e) + ": " + e.what()));
  }
  return rows;
}

}  // namespace vorbix::services::doctor_service
