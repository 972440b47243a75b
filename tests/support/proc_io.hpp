#pragma once
// What this process has read so far, as the kernel counts it
// (/proc/self/io's rchar): a test's measure of how often a file was read.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace vorbix::testing {

inline std::optional<std::uint64_t> bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

}  // namespace vorbix::testing
