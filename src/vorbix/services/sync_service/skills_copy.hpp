#pragma once
// The bounded copy of what the platform-skills tool installed: only small,
// plain files of one link, under plain names, reach the repository.
#include <filesystem>
#include <string_view>

namespace vorbix::services::sync_service::skills_copy {

// Copies each skill directory the lock file in `from` vouches for, then that
// lock file, into `repo_root`, within the SKILLS_COPY_ bounds and with this
// tool's own modes; logs one warning line saying what was left out and why.
// Throws ValueError, copying nothing, when the lock names for any of them a
// revision other than `revision`; OSError when the tool installed no skill
// or its lock file is not a plain file within the bounds.
void copy_installed(const std::filesystem::path& from, const std::filesystem::path& repo_root,
                    std::string_view revision);

}  // namespace vorbix::services::sync_service::skills_copy
