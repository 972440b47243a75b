/*
 * Builds a directory of symlinks that can serve as the whole PATH, and writes executable files
 * such as stubs to link into it.
 */
#include "support/tool_path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace vorbix::testing {

namespace stdfs = std::filesystem;

std::string tool_path(const stdfs::path& dir, const std::set<std::string>& without,
                      const std::map<std::string, stdfs::path>& with) {
  stdfs::create_directories(dir);
  // Linked before PATH is searched, and without an error code, so a name already present in dir
  // throws.
  for (const auto& [name, target] : with) stdfs::create_symlink(target, dir / name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const stdfs::path entry_dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    for (stdfs::directory_iterator it(entry_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (without.count(name) || with.count(name)) continue;
      // Directories can pass the X_OK check too, since for them it means they may be searched.
      if (::access(it->path().c_str(), X_OK) != 0 || stdfs::is_directory(it->path())) continue;
      // A name already linked from an earlier PATH entry fails with an error that is dropped here;
      // the throwing overload would end the search.
      std::error_code link_ec;
      stdfs::create_symlink(it->path(), dir / name, link_ec);  // the first of a name wins
    }
  }
  return dir.string();
}

void write_executable(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  stdfs::permissions(path, stdfs::perms(0755));
}

}  // namespace vorbix::testing
