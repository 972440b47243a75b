// What the skills tool writes is outside input: a package of the day may
// hold thousands of files, huge ones, names with escape sequences, FIFOs,
// links, and hard links to the user's secrets. The copy takes what a skill
// needs and says in one line what it left out.
#include "vorbix/services/sync_service/skills_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/platform_skills.hpp"
#include "vorbix/services/sync_service/upload_internal.hpp"

namespace vorbix::services::sync_service::skills_copy {

namespace {

namespace stdfs = std::filesystem;
using Path = stdfs::path;
using internal::logger;

// Entries looked at before the walk gives up on an install that only
// pretends to be skills.
constexpr std::size_t kMaxEntriesSeen = 100 * SKILLS_COPY_MAX_FILES;

enum Reason { kCount, kBytes, kNotPlain, kName, kLinked, kDepth, kReasons };

// A name that shows as itself wherever it is listed: UTF-8 without C0 or C1
// controls or DEL, and short enough for every file system.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > SKILLS_COPY_MAX_NAME_BYTES || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
  }
  return platform::text::is_valid_utf8(name);
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes of `file` when it is a regular file of one link and at most
// `cap` bytes, read through one descriptor that followed no link; else why
// not. A file of more than one link may be the data of any other file (the
// user's configuration, a key), whose name cannot be known from here.
std::optional<std::string> read_plain(const Path& file, std::uintmax_t cap, Reason& why) {
  Descriptor d{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (d.fd < 0 || ::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = kNotPlain;
    return std::nullopt;
  }
  if (st.st_nlink != 1) {
    why = kLinked;
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > cap) {
    why = kBytes;
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(d.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = kNotPlain;
      return std::nullopt;
    }
    if (n == 0) return bytes;
    // It grew while it was read.
    if (bytes.size() + static_cast<std::size_t>(n) > cap) {
      why = kBytes;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string mib(std::uintmax_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The file that makes a folder a skill; each gets its own before any
// skill's other files, so that the limits never cost a skill its text.
constexpr std::string_view kSkillText = "SKILL.md";

class BoundedCopy {
 public:
  struct Skill {
    std::string name;
    Path from, to;
    std::size_t files = 0;
  };

  void copy(std::vector<Skill>& skills) {
    for (Skill& skill : skills) {
      if (!plain_name(skill.name)) {
        ++left_[kName];
        continue;
      }
      std::error_code ec;
      if (stdfs::symlink_status(skill.from / kSkillText, ec).type() != stdfs::file_type::not_found)
        copy_file(skill.from / kSkillText, skill.to / kSkillText, skill.files);
    }
    for (Skill& skill : skills)
      if (plain_name(skill.name)) walk(skill.from, skill.to, 1, skill.files);
  }

  std::string lock_file(const Path& from) const {
    Reason why = kNotPlain;
    std::optional<std::string> bytes = read_plain(from, SKILLS_COPY_MAX_FILE_BYTES, why);
    if (!bytes) throw OSError("the skills tool's lock file is not a plain file within " + mib(SKILLS_COPY_MAX_FILE_BYTES));
    return std::move(*bytes);
  }

  // The one line, when anything was left out.
  void report() const {
    const std::array<std::string, kReasons> why = {
        "past the file limits (" + std::to_string(SKILLS_COPY_MAX_FILES_PER_SKILL) + " a skill, " +
            std::to_string(SKILLS_COPY_MAX_FILES) + " in all)",
        "over the size limits (" + mib(SKILLS_COPY_MAX_FILE_BYTES) + " a file, " + mib(SKILLS_COPY_MAX_BYTES) +
            " in all)",
        "not regular files (links, FIFOs, devices)",
        "names with control characters, or over " + std::to_string(SKILLS_COPY_MAX_NAME_BYTES) + " bytes",
        "files with more than one link (a hard link may hold another file's data, a secret's)",
        "deeper than " + std::to_string(SKILLS_COPY_MAX_DEPTH) + " folders",
    };
    std::vector<std::string> parts;
    std::size_t total = 0;
    for (int r = 0; r < kReasons; ++r) {
      if (left_[r] == 0) continue;
      total += left_[r];
      parts.push_back(std::to_string(left_[r]) + " " + why[r]);
    }
    if (truncated_) parts.push_back("the rest unread past " + std::to_string(kMaxEntriesSeen) + " entries");
    if (parts.empty()) return;
    logger().warning("Platform skills: copied {} files, left out {}: {}", files_, total,
                     platform::text::join(parts, "; "));
  }

 private:
  void walk(const Path& from, const Path& to, int depth, std::size_t& skill_files) {
    std::vector<stdfs::directory_entry> entries;
    std::error_code ec;
    for (stdfs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      if (++seen_ > kMaxEntriesSeen) {
        truncated_ = true;
        break;
      }
      entries.push_back(*it);
    }
    // Which files fit under the limits does not depend on the order of readdir.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      if (depth == 1 && name == kSkillText) continue;  // taken first
      if (!plain_name(name)) {
        ++left_[kName];
        continue;
      }
      const stdfs::file_status status = entry.symlink_status(ec);
      if (stdfs::is_directory(status)) {
        if (depth >= SKILLS_COPY_MAX_DEPTH) {
          ++left_[kDepth];
        } else {
          walk(entry.path(), to / name, depth + 1, skill_files);
        }
      } else if (!stdfs::is_regular_file(status)) {
        ++left_[kNotPlain];
      } else if (skill_files >= SKILLS_COPY_MAX_FILES_PER_SKILL || files_ >= SKILLS_COPY_MAX_FILES) {
        ++left_[kCount];
      } else {
        copy_file(entry.path(), to / name, skill_files);
      }
    }
  }

  void copy_file(const Path& from, const Path& to, std::size_t& skill_files) {
    Reason why = kNotPlain;
    const std::optional<std::string> bytes =
        read_plain(from, std::min(SKILLS_COPY_MAX_FILE_BYTES, SKILLS_COPY_MAX_BYTES - bytes_), why);
    if (!bytes) {
      ++left_[why];
      return;
    }
    platform::fs::WriteOptions options;
    options.mode = stdfs::perms(0644);
    options.force_mode = true;
    options.durable = false;
    platform::fs::write_atomic(to, *bytes, options);
    ++files_;
    ++skill_files;
    bytes_ += bytes->size();
  }

  std::size_t files_ = 0;
  std::uintmax_t bytes_ = 0;
  std::size_t seen_ = 0;
  bool truncated_ = false;
  std::array<std::size_t, kReasons> left_{};
};

// The tool records in its lock the revision it fetched each skill at: one
// that names another (or none) was not fetched at the pin.
void require_revision(const std::string& lock, const std::vector<std::pair<std::string, Path>>& installed,
                      std::string_view revision) {
  const Json parsed = Json::parse(lock, nullptr, false);
  for (const auto& [slug, dir] : installed) {
    const Json& ref = internal::member(internal::member(internal::member(parsed, "skills"), "vorbix-" + slug), "ref");
    if (ref.is_string() && ref.get_ref<const std::string&>() == revision) continue;
    const auto hex = [](const std::string& text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
    };
    // Shown in a line: only a commit id is shown as itself.
    const std::string named = ref.is_string() && hex(ref.get_ref<const std::string&>())
                                  ? "revision " + ref.get_ref<const std::string&>().substr(0, 12)
                                  : std::string("another revision");
    throw ValueError("the skills tool installed " + std::string(SKILLS_PACKAGE) + " at " + named + ", not at " +
                     std::string(revision.substr(0, 12)));
  }
}

}  // namespace

void copy_installed(const Path& from, const Path& repo_root, std::string_view revision) {
  const auto installed = hooks::agent_guidance::detail::_npx_skill_dirs(from);
  if (installed.empty()) throw OSError("the skills tool installed no skill of " + std::string(SKILLS_PACKAGE));
  BoundedCopy copy;
  const std::string lock = copy.lock_file(from / "skills-lock.json");
  require_revision(lock, installed, revision);
  std::vector<BoundedCopy::Skill> skills;
  for (const auto& [slug, dir] : installed) {
    BoundedCopy::Skill skill{"vorbix-" + slug, dir, repo_root / ".agents" / "skills" / ("vorbix-" + slug)};
    platform::fs::remove_no_follow(skill.to);
    skills.push_back(std::move(skill));
  }
  copy.copy(skills);
  platform::fs::WriteOptions options;
  options.mode = stdfs::perms(0644);
  options.force_mode = true;
  platform::fs::write_atomic(repo_root / "skills-lock.json", lock, options);
  copy.report();
}

}  // namespace vorbix::services::sync_service::skills_copy
