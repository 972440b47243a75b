#pragma once
// A session file read once per record: the scan for a commit's call keeps
// the walk it made of each file it read, and the record's telemetry takes it.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorbix::agents::session_pass {

// What a file is at one moment; a walk made of it stands while it is so.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  // None when the file cannot be stat'ed (symbolic links followed).
  static std::optional<FileStamp> of(const std::filesystem::path& file) noexcept {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool same_file(const FileStamp& other) const { return device == other.device && inode == other.inode; }
  bool operator==(const FileStamp& other) const {
    return same_file(other) && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec &&
           ctime.tv_nsec == other.ctime.tv_nsec;
  }
};

// Walks kept for the next walk of the same file in this process, each
// taken once and only while the file is unchanged since it was stamped
// (before it was read). At most `Most` are kept: the scan reads the newest
// files first, and a file that held a commit's call is the one a record
// asks for, so such a walk is dropped last. Thread-safe.
template <class Walk, std::size_t Most = 8>
class KeptWalks {
 public:
  void keep(const FileStamp& stamp, bool held_call, Walk walk) {
    const std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Entry& e) { return e.stamp.same_file(stamp); });
    if (kept_.size() >= Most) {
      auto plain = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (!it->held_call) plain = it;
      }
      if (plain == kept_.end() && !held_call) return;
      kept_.erase(plain != kept_.end() ? plain : std::prev(kept_.end()));
    }
    kept_.push_back({stamp, held_call, std::move(walk)});
  }

  // The walk kept of this file as it is now, or none.
  std::optional<Walk> take(const FileStamp& now) {
    const std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!it->stamp.same_file(now)) continue;
      std::optional<Walk> walk;
      if (it->stamp == now) walk.emplace(std::move(it->walk));
      kept_.erase(it);
      return walk;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    FileStamp stamp;
    bool held_call;
    Walk walk;
  };
  std::mutex mutex_;
  std::vector<Entry> kept_;
};

}  // namespace vorbix::agents::session_pass
