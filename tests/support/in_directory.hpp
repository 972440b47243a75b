#pragma once
// Moves the process into a directory for a scope, for the code that looks at
// the current directory (agent detection), and back on the way out.
#include <filesystem>

namespace vorbix::testing {

class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(before_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace vorbix::testing
