#pragma once
// Whole-file writes and reads for fixture trees (parents created, bytes as
// given).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorbix::testing {

inline void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vorbix::testing
