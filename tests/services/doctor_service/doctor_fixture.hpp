#pragma once
// A real repository with its own home for the doctor's checks: files written
// relative to the root, hooks as the installer writes them, and the row of
// one check picked from the report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dirs.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/services/doctor_service.hpp"

namespace vorbix::services::doctor_service {

namespace stdfs = std::filesystem;
namespace installer = hooks::installer;

struct DoctorRepo {
  vorbix::testing::TempHome home;
  vorbix::testing::TempRepo repo;

  const stdfs::path& root() const { return repo.root(); }
  void write(const std::string& rel, const std::string& content) const { repo.write(rel, content); }
  stdfs::path hook(const char* name) const { return root() / ".git" / "hooks" / name; }
  void write_hook(const char* name, const std::string& content) const {
    std::ofstream(hook(name), std::ios::trunc | std::ios::binary) << content;
    ::chmod(hook(name).c_str(), 0755);
  }
  // Both blocks and, as setup writes them, both scripts.
  void install_blocks() const {
    installer::write_missing_scripts(root());
    const auto result = installer::install_hooks(root(), installer::PRE_COMMIT_COMMAND,
                                                 installer::POST_COMMIT_COMMAND, std::vector<std::string>{});
    ASSERT_TRUE(result.pre_commit.hook_path && result.post_commit.hook_path) << result.pre_commit.message;
  }
};

inline DoctorCheck row_of(const std::vector<DoctorCheck>& rows, const std::string& id) {
  for (const auto& row : rows)
    if (row.id == id) return row;
  ADD_FAILURE() << "no row " << id;
  return {};
}

inline std::ostream& operator<<(std::ostream& os, const DoctorCheck& row) {
  return os << row.id << " " << status_value(row.status) << " '" << row.detail << "' fix '" << row.fix << "'";
}

}  // namespace vorbix::services::doctor_service
