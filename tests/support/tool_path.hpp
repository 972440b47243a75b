#pragma once
// A PATH of one directory that offers every program of the current PATH but
// the ones a test takes away, plus the ones it puts first (the built vorbix,
// a stub): how a test shows the behaviour without shasum or without vorbix.
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace vorbix::testing {

// Fills `dir` (created) with links to the programs found on PATH, the first
// of each name, leaving out `without`; `with` adds or replaces names. Returns
// the value to use as PATH.
std::string tool_path(const std::filesystem::path& dir, const std::set<std::string>& without,
                      const std::map<std::string, std::filesystem::path>& with = {});

// Writes an executable shell script (mode 0755) at `path`.
void write_executable(const std::filesystem::path& path, const std::string& content);

}  // namespace vorbix::testing
