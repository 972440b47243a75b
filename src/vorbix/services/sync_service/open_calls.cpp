// The commits an agent's call made while it still runs. Where git runs no
// hooks (an agent's shell), the call's before-row notes HEAD and the branch
// tips and its after-row records what appeared meanwhile; until then, no
// other capture or walk takes those commits or their attestation.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::services::sync_service {

namespace stdfs = std::filesystem;
namespace text = vorbix::platform::text;

Path call_notes_dir(const Path& repo_root) { return paths::repo_dir(repo_root) / ".calls"; }

namespace {

constexpr std::string_view kOwner = "owner";

using platform::process::process_stat;
using platform::process::ProcessStat;

bool is_shell(const std::string& name) {
  return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
}

}  // namespace

std::optional<std::string> read_call_note(const Path& note) noexcept {
  return platform::fs::try_read_data(note, CALL_NOTE_MOST_BYTES);
}

CallNote parse_call_note(std::string_view bytes) {
  const std::vector<std::string> lines = text::splitlines(std::string(bytes));
  CallNote note;
  if (!lines.empty()) note.head = text::strip(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> words = text::split_whitespace(lines[i]);
    if (words.size() == 2) note.tips[words[1]] = words[0];
    if (words.size() == 1 && words[0] == CALL_DENIED) note.denied = true;
    if (words.size() == 3 && words[0] == kOwner && text::isdigit_ascii(words[1]) && text::isdigit_ascii(words[2])) {
      try {
        note.owner.emplace(std::stoll(words[1]), std::stoull(words[2]));
      } catch (const std::exception&) {
      }
    }
  }
  return note;
}

std::string call_owner_line() noexcept {
  try {
    long long pid = static_cast<long long>(::getppid());
    for (int hops = 0; hops < 4; ++hops) {
      const std::optional<ProcessStat> stat = process_stat(pid);
      if (!stat) return "";
      if (!is_shell(stat->name) || stat->parent <= 1) {
        return std::string(kOwner) + " " + std::to_string(pid) + " " + std::to_string(stat->start) + "\n";
      }
      pid = stat->parent;
    }
  } catch (const std::exception&) {
  }
  return "";
}

bool call_still_open(const CallNote& note, std::chrono::nanoseconds age) noexcept {
  try {
    if (note.denied || age > CALL_NOTE_HORIZON) return false;
    if (!note.owner) return true;
    // Where the system tells nothing of processes, the horizon alone ends it.
    if (!process_stat(static_cast<long long>(::getpid()))) return true;
    const std::optional<ProcessStat> owner = process_stat(note.owner->first);
    return owner && owner->start == note.owner->second;
  } catch (const std::exception&) {
    return true;
  }
}

std::unordered_set<std::string> commits_of_open_calls(const Path& repo_root) noexcept {
  std::unordered_set<std::string> made;
  try {
    const Path dir = call_notes_dir(repo_root);
    std::error_code ec;
    if (platform::fs::is_symlink(dir)) {
      platform::log::warn_once("Not following the symbolic link " + dir.string() + "; the calls' notes there are not read.");
      return made;
    }
    if (!stdfs::is_directory(dir, ec)) return made;
    const auto now = stdfs::file_time_type::clock::now();
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
      std::error_code ec2;
      // A call whose after-row never came (a killed session, a cancelled
      // call) leaves its note: it ends with its agent's process, or at the
      // horizon.
      const stdfs::file_type type = entry.symlink_status(ec2).type();
      if (ec2 || type == stdfs::file_type::directory) continue;
      // A note git tracks came with a clone: no call of this machine's.
      if (shared_services::shared::is_tracked_record(entry.path())) continue;
      // What is no regular file is no note: reading it as data names it.
      if (type != stdfs::file_type::regular) {
        read_call_note(entry.path());
        continue;
      }
      const auto when = entry.last_write_time(ec2);
      if (ec2) continue;
      const std::optional<std::string> bytes = read_call_note(entry.path());
      if (!bytes) continue;
      const CallNote note = parse_call_note(*bytes);
      if (!call_still_open(note, std::chrono::duration_cast<std::chrono::nanoseconds>(now - when))) continue;
      std::vector<std::string> args{"rev-list", "-n", std::to_string(CATCH_UP_LIMIT), "HEAD", "--not"};
      if (records::is_valid_commit_hash(note.head)) args.push_back(note.head);
      for (const auto& [ref, tip] : note.tips)
        if (records::is_valid_commit_hash(tip)) args.push_back(tip);
      if (args.size() == 5) continue;
      args.emplace_back("--");
      for (const std::string& sha : text::splitlines(_git(args, repo_root))) made.insert(sha);
    }
  } catch (const std::exception&) {
  }
  return made;
}

}  // namespace vorbix::services::sync_service
