#pragma once
// What the fuzz targets share: the input as text, a failed property as a
// crash (so libFuzzer keeps the input), and a scratch directory per process
// for the readers that take a file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vorbix::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` when a property does not hold.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// A directory under the temp directory, made on first use and removed at exit.
inline const std::filesystem::path& scratch_dir() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      std::string templ = (std::filesystem::temp_directory_path() / "vorbix-fuzz-XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
      }
      path = templ;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

// Points HOME at the scratch directory, and the agents' own store variables
// away, so the agent-store readers find only what a target writes there.
inline bool use_scratch_home() {
  ::setenv("HOME", scratch_dir().c_str(), 1);
  for (const char* name : {"CODEX_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "CHISEL_SESSION_DB", "GEMINI_TELEMETRY_OUTFILE"})
    ::unsetenv(name);
  return true;
}

// Replaces `file` with `bytes`, creating its directories.
inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vorbix::fuzz
