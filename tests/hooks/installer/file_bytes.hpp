#pragma once
// Test files byte for byte, and their modification times: what shows that an
// agent file was left untouched or written exactly so.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorbix::testing {

inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `content` as it is (parents created), with `mode`.
inline void spit(const std::filesystem::path& file, const std::string& content, unsigned mode = 0644) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  ::chmod(file.c_str(), mode);
}

inline constexpr std::time_t kAged = 1000000000;

// Sets the file's times back to kAged, so that any later write shows.
inline void age(const std::filesystem::path& p) {
  const struct timespec times[2] = {{kAged, 0}, {kAged, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

inline std::time_t mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

}  // namespace vorbix::testing
